/*
 * Drives ImplicitSimulator through scripted modules and a mass-spring model and compares call
 * order, state, reports and error texts with expected values. A world gets its simulator either
 * from the test, through sim::make_simulator, or from scripted_factory, which reads g_specs during
 * the first step. Modules declare blocks, initialize, make energy terms and then stages; a step
 * runs sync-in, predictor, nonlinear solve, integrate and sync-out. Modules, terms, stages and
 * observers append to a CallLog owned by the test, which therefore has to outlive them. The
 * closing tests check steps against closed-form solutions and feed non-finite values to the
 * solver.
 */
#include "core/implicit_simulator.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dof_constraint.hpp"
#include "core/newton_solver.hpp"
#include "core/simulator_factory.hpp"
#include "simulation_test_support.hpp"

namespace quoril::test {
namespace {

// Fails loudly if a world tries to build its own simulator. Tests that use it step a separate
// simulator or assign world.simulator before the first step.
std::unique_ptr<Simulator> unused_factory(Registry&, const WorldConfig&) {
    throw std::logic_error("this world is stepped through a simulator built by the test");
}

// Worlds whose factory builds the modules the current test installs.
std::function<std::vector<ModuleSpec>()> g_specs;
// g_specs is called anew at each build, so a test can swap it between a failed build and the
// retry. The installed lambdas capture locals of the running test by reference, so a test has to
// set g_specs before its first step and must not rely on the value left by another test.
std::unique_ptr<Simulator> scripted_factory(Registry& registry, const WorldConfig& config) {
    return sim::make_simulator(registry, config, g_specs());
}

// Needs world.simulator to be set, which for worlds on scripted_factory means after the first
// successful step. The reference cast throws std::bad_cast if the simulator has another type.
ImplicitSimulator& implicit(World& world) { return dynamic_cast<ImplicitSimulator&>(*world.simulator); }

// The factory lambda copies name, make and log, because it runs after this call has returned. The
// entry is logged before make() runs, so it marks the call of the factory even if making the
// module throws. A null log skips the entry.
ModuleSpec spec_of(std::string name, std::function<std::unique_ptr<SimModule>()> make, CallLog* log = nullptr) {
    return {name, [=](const WorldConfig&) -> std::unique_ptr<SimModule> {
                if (log) log->push_back(name + ":factory");
                return make();
            }};
}

// A module owning one 3-DOF node in block `block`, pulled towards `target` by
// a recording term named `term`, with all four stages.
std::unique_ptr<ScriptedModule> node_module(const std::string& name, const std::string& block,
                                            const std::string& term, Eigen::Vector3d target, CallLog* log) {
    auto m = std::make_unique<ScriptedModule>(name, log);
    m->on_declare = [block](StateLayout& layout, Registry&, const WorldConfig&) {
        layout.add_block({block, 1, 3, BlockKind::Nodal, 1.0});
    };
    // Terms are made after all modules have declared their blocks, so the offset is known here but
    // could still be incomplete inside on_declare. With blocks "a" and "b" of three DOFs each, the
    // term of "b" receives offset 3.
    m->on_terms = [=](const StateLayout& layout, SimDataRegistry&, const WorldConfig&) {
        std::vector<std::unique_ptr<EnergyTerm>> t;
        t.push_back(std::make_unique<RecordingTerm>(term, log, layout.block_offset(block), target));
        return t;
    };
    m->add_all_stages();
    return m;
}

// Keeps the order of the log. rfind(p, 0) == 0 is a starts-with test, and the break stops an entry
// that matches several prefixes from being copied twice.
CallLog only_prefixed(const CallLog& log, const std::vector<std::string>& prefixes) {
    CallLog out;
    for (const std::string& s : log)
        for (const std::string& p : prefixes)
            if (s.rfind(p, 0) == 0) {
                out.push_back(s);
                break;
            }
    return out;
}

TEST(ImplicitSimulator, BuildsStepsAndDestroysInTheFixedOrder) {
    CallLog log;
    World world(WorldConfig{}, &unused_factory);
    std::vector<ModuleSpec> specs = {
        spec_of("A", [&] { return node_module("A", "a", "ta", {1, 2, 3}, &log); }, &log),
        spec_of("B", [&] { return node_module("B", "b", "tb", {4, 5, 6}, &log); }, &log)};
    std::unique_ptr<Simulator> s = sim::make_simulator(world.registry, world.config, specs);
    // Each phase visits the modules in spec order and finishes before the next phase begins. So
    // when A initializes, the blocks of B are already declared, and terms see the blocks of both
    // modules.
    const CallLog built = {
        "A:factory", "B:factory", "A:declare_state", "B:declare_state", "A:initialize", "B:initialize",
        "A:make_energy_terms", "B:make_energy_terms", "A:make_sync_in_stage", "B:make_sync_in_stage",
        "A:make_predictor_stage", "B:make_predictor_stage", "A:make_integrate_stage", "B:make_integrate_stage",
        "A:make_sync_out_stage", "B:make_sync_out_stage"};
    EXPECT_EQ(log, built);

    auto& sim = dynamic_cast<ImplicitSimulator&>(*s);
    std::vector<std::string> names;
    for (const auto& st : sim.stages()) names.emplace_back(st->name());
    EXPECT_EQ(names, (std::vector<std::string>{"A.sync_in", "B.sync_in", "A.predictor", "B.predictor",
                                               "nonlinear_solve", "A.integrate", "B.integrate", "A.sync_out",
                                               "B.sync_out"}));
    EXPECT_EQ(sim.nonlinear_stage(), sim.stages()[4].get());

    log.clear();
    auto obs = std::make_shared<RecordingObserver>(&log);
    s->set_observer(obs);
    s->step(world);
    // Updates: start of the solve, the accepted trial, the converged direction.
    EXPECT_EQ(only_prefixed(log, {"stage:", "obs:on_step_end", "ta:update", "ta:end_solve"}),
              (CallLog{"stage:A.sync_in", "stage:B.sync_in", "stage:A.predictor", "stage:B.predictor", "ta:update",
                       "ta:update", "ta:update", "ta:end_solve", "stage:A.integrate", "stage:B.integrate", "stage:A.sync_out",
                       "stage:B.sync_out", "obs:on_step_end"}));
    EXPECT_TRUE(s->last_report().converged);
    EXPECT_TRUE(sim.state().x.isApprox((Eigen::VectorXd(6) << 1, 2, 3, 4, 5, 6).finished()));

    log.clear();
    s.reset();
    // Stages are destroyed in the order in which they run. The terms belong to the solve stage, so
    // they go between predictor and integrate. Modules come last and thus outlive the stages and
    // terms they made.
    EXPECT_EQ(log, (CallLog{"~stage:A.sync_in", "~stage:B.sync_in", "~stage:A.predictor", "~stage:B.predictor",
                            "~term:ta", "~term:tb", "~stage:A.integrate", "~stage:B.integrate", "~stage:A.sync_out",
                            "~stage:B.sync_out", "~module:A", "~module:B"}));
}

TEST(ImplicitSimulator, ModuleWithEveryDefaultOnlyInitializes) {
    CallLog log;
    World world(WorldConfig{}, &unused_factory);
    std::unique_ptr<Simulator> s = sim::make_simulator(
        world.registry, world.config, {spec_of("M", [&] { return std::make_unique<ScriptedModule>("M", &log); })});
    auto& sim = dynamic_cast<ImplicitSimulator&>(*s);
    ASSERT_EQ(sim.stages().size(), 1u);
    EXPECT_EQ(sim.stages()[0]->name(), "nonlinear_solve");
    EXPECT_EQ(sim.state().num_dofs(), 0);
    EXPECT_EQ(sim.state().x.size(), 0);
    EXPECT_TRUE(sim.state().fixed_mask.empty());
    // Without blocks there are no DOFs, but the solve stage still runs. It has to report
    // convergence after 0 iterations instead of failing on empty vectors.
    s->step(world);
    EXPECT_TRUE(s->last_report().converged);
    EXPECT_EQ(s->last_report().iterations, 0);
}

TEST(ImplicitSimulator, PublishesItsOwnEntriesBeforeModulesInitialize) {
    CallLog log;
    World world(WorldConfig{}, &unused_factory);
    const void* seen_layout = nullptr;
    // The callback runs inside make_simulator, so its findings are kept in locals and checked
    // afterwards. They start as false and null, which fails the test if the callback never runs.
    bool saw_surfaces = false, saw_requests = false;
    auto make = [&] {
        auto m = std::make_unique<ScriptedModule>("M", &log);
        m->on_initialize = [&](Registry&, const WorldConfig&, StateLayout& layout, SimDataRegistry& published) {
            saw_surfaces = published.find<SurfaceRegistry>() != nullptr && published.find<SurfaceRegistry>()->empty();
            saw_requests = published.find<DofConstraintRequests>() != nullptr;
            seen_layout = &published.require<StateLayout>("M");
            EXPECT_EQ(seen_layout, &layout);
        };
        return m;
    };
    std::unique_ptr<Simulator> s = sim::make_simulator(world.registry, world.config, {spec_of("M", make)});
    auto& sim = dynamic_cast<ImplicitSimulator&>(*s);
    EXPECT_TRUE(saw_surfaces);
    EXPECT_TRUE(saw_requests);
    // Equal addresses show that the published layout is the simulator's own object and not a copy,
    // so later changes to the state are visible through it.
    EXPECT_EQ(seen_layout, &sim.state());
    EXPECT_EQ(s->published_data().find<StateLayout>(), &sim.state());
}

TEST(ImplicitSimulator, SecondPublisherOfALayoutIsRefused) {
    CallLog log;
    World world(WorldConfig{}, &unused_factory);
    StateLayout other;
    auto make = [&] {
        auto m = std::make_unique<ScriptedModule>("M", &log);
        // The simulator has already published its own layout when modules initialize, so this
        // publish is the second one. The error leaves through make_simulator, where message_of
        // picks it up.
        m->on_initialize = [&](Registry&, const WorldConfig&, StateLayout&, SimDataRegistry& published) {
            published.publish(&other);
        };
        return m;
    };
    EXPECT_EQ(message_of([&] { sim::make_simulator(world.registry, world.config, {spec_of("M", make)}); }),
              "SimDataRegistry:  is published by two modules; exactly one may own it");
}

// Block "p": one node at `x0`; "q": one follower node eliminated onto p.
std::unique_ptr<ScriptedModule> stitched_module(CallLog* log, Eigen::Vector3d p0, Eigen::Vector3d q0,
                                                std::shared_ptr<DofConstraint> c) {
    auto m = std::make_unique<ScriptedModule>("stitch", log);
    // p takes DOFs 0 to 2 and q takes 3 to 5. follow_constraint and the six-entry vectors below
    // rely on this numbering; swapping the blocks would make p the follower.
    m->on_declare = [](StateLayout& layout, Registry&, const WorldConfig&) {
        layout.add_block({"p", 1, 3, BlockKind::Nodal, 1.0});
        layout.add_block({"q", 1, 3, BlockKind::Nodal, 1.0});
    };
    // publish receives a raw pointer. The lambda holds its own copy of the shared_ptr, so the
    // constraint lives at least as long as this callback does.
    m->on_initialize = [=](Registry&, const WorldConfig&, StateLayout& layout, SimDataRegistry& published) {
        layout.x << p0, q0;
        published.publish(c.get());
    };
    m->on_terms = [](const StateLayout&, SimDataRegistry&, const WorldConfig&) {
        // With t = (4, 8, 12), the energy is 1/2 |p|^2 + 3/2 |q - t|^2. Left free, p would go to 0
        // and q to t, so a result with p equal to q shows that the constraint was applied.
        Eigen::VectorXd d(6), t(6);
        d << 1, 1, 1, 3, 3, 3;
        t << 0, 0, 0, 4, 8, 12;
        std::vector<std::unique_ptr<EnergyTerm>> terms;
        terms.push_back(make_diagonal_quadratic("pull", 0, d, t));
        return terms;
    };
    return m;
}

// Rows are compressed: row r owns the entries from row_offsets[r] up to, but not including,
// row_offsets[r + 1]. Row 1, for example, eliminates DOF 4 and owns the single entry {1, 1.0}, so
// DOF 4 equals DOF 1. The node arrays say the same per node: node 1 follows node 0.
std::shared_ptr<DofConstraint> follow_constraint() {
    auto c = std::make_shared<DofConstraint>();
    c->eliminated_dofs = {3, 4, 5};
    c->row_offsets = {0, 1, 2, 3};
    c->entries = {{0, 1.0}, {1, 1.0}, {2, 1.0}};
    // Inverse of eliminated_dofs: DOF 4 is row 1, and -1 marks a DOF that is kept. The two arrays
    // have to change together, or validate refuses the record.
    c->dof_row = {-1, -1, -1, 0, 1, 2};
    c->eliminated_nodes = {1};
    c->node_row_offsets = {0, 1};
    c->node_entries = {{0, 1.0}};
    c->node_row = {-1, 0};
    c->has_eliminations = true;
    return c;
}

TEST(ImplicitSimulator, ChecksAndSolvesWithThePublishedConstraint) {
    CallLog log;
    auto c = follow_constraint();
    {
        World world(WorldConfig{}, &scripted_factory);
        g_specs = [&] { return std::vector<ModuleSpec>{spec_of("stitch", [&] {
                            return stitched_module(&log, {1, 1, 1}, {1, 2, 1}, c);
                        })}; };
        // DOF 4 starts at 2 while its anchor, DOF 1, is at 1, hence the gap of 1. The check is
        // part of the build, so the failed step leaves the world without a simulator.
        EXPECT_EQ(message_of([&] { world.step(); }),
                  "DofConstraint: eliminated DOF 4 starts 1.000000 from where its anchor carries it. A stitched "
                  "follower rides its anchor, so place (or transform) the two together.");
        EXPECT_EQ(world.simulator, nullptr);
    }
    {
        World world(WorldConfig{}, &scripted_factory);
        g_specs = [&] { return std::vector<ModuleSpec>{spec_of("stitch", [&] {
                            return stitched_module(&log, {1, 1, 1}, {1, 1, 1}, c);
                        })}; };
        world.step();
        const Eigen::VectorXd& x = implicit(world).state().x;
        // min 1/2|p|^2 + 3/2|p - t|^2 with q = p: p = 3t/4.
        const Eigen::Vector3d expected(3, 6, 9);
        // The combined gradient p + 3(p - t) is zero at this point: 3 + 3(3 - 4) = 0 for the first
        // coordinate.
        EXPECT_TRUE(x.head<3>().isApprox(expected, 1e-12));
        EXPECT_TRUE(x.tail<3>().isApprox(expected, 1e-12));
    }
}

TEST(ImplicitSimulator, EntityCreatedWhileInitializingIsPartOfTheBakedStructure) {
    CallLog log;
    World world(WorldConfig{}, &scripted_factory);
    g_specs = [&] {
        return std::vector<ModuleSpec>{spec_of("M", [&] {
            auto m = node_module("M", "m", "t", {0, 0, 0}, &log);
            // Creating an entity is a structural edit. The structure that later steps are compared
            // with must be recorded after the modules have initialized; recorded earlier, it would
            // make the simulator refuse an entity its own module created.
            m->on_initialize = [](Registry& r, const WorldConfig&, StateLayout&, SimDataRegistry&) { r.create(); };
            return m;
        })};
    };
    world.step();
    world.step();
    EXPECT_EQ(implicit(world).step_count(), 2);
}

TEST(ImplicitSimulator, StructuralEditAfterTheFirstStepIsRefused) {
    const std::string message =
        "ImplicitSimulator: the world was structurally edited after its first step. The DOF layout, terms, and "
        "per-body slices are baked then; build the world's structure before stepping it";
    const std::string at_call =
        "World: the world's structure is fixed after its first step. The DOF layout, terms, and per-body slices "
        "are baked then; build the world's structure before stepping it";
    // refused_at_call separates two guards. Create, destroy and a stamp bump are rejected by the
    // call itself, without any effect, and the world can go on stepping. A stamp changed directly
    // is noticed by the simulator at the next step and gives a different message.
    struct Case {
        const char* what;
        std::function<void(World&, Entity)> edit;
        bool refused_at_call;
    };
    const Case cases[] = {
        {"create", [](World& w, Entity) { w.registry.create(); }, true},
        {"destroy", [](World& w, Entity e) { w.registry.destroy(e); }, true},
        {"bump", [](World& w, Entity) { bump_structure_stamp(w.registry); }, true},
        // Past every check at the call: the simulator still refuses.
        {"stamp moved directly", [](World& w, Entity) { ++w.registry.ctx().get<StructureStamp>().value; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallLog log;
        World world(WorldConfig{}, &scripted_factory);
        const Entity e = world.registry.create();
        g_specs = [&] {
            return std::vector<ModuleSpec>{spec_of("M", [&] { return node_module("M", "m", "t", {1, 1, 1}, &log); })};
        };
        world.step();
        const Eigen::VectorXd x = implicit(world).state().x;
        const SolveReport before = world.last_report();
        const std::uint64_t stamp = structure_stamp(world.registry);
        if (c.refused_at_call) {
            EXPECT_EQ(message_of([&] { c.edit(world, e); }), at_call);
            EXPECT_EQ(structure_stamp(world.registry), stamp);
            EXPECT_EQ(world.registry.alive(), 1u);
            EXPECT_TRUE(world.registry.valid(e));
            world.step();
            EXPECT_EQ(implicit(world).step_count(), 2);
            continue;
        }
        c.edit(world, e);
        log.clear();
        EXPECT_EQ(message_of([&] { world.step(); }), message);
        // The second attempt shows that a refusal does not adopt the new stamp. If step stored it
        // on the way out, only the first of the two calls would fail.
        EXPECT_EQ(message_of([&] { world.step(); }), message);
        EXPECT_TRUE(log.empty());  // no stage, no query, no term
        EXPECT_EQ(implicit(world).step_count(), 1);
        EXPECT_EQ(implicit(world).state().x, x);
        EXPECT_EQ(world.last_report().iterations, before.iterations);
    }
}

TEST(ImplicitSimulator, StepContextCarriesTheStepsData) {
    struct Case {
        TimeStepping scheme;
        bool quasi_static;
    };
    for (const Case& c : {Case{TimeStepping::BackwardEuler, false}, Case{TimeStepping::BDF2, false},
                          Case{TimeStepping::QuasiStatic, true}, Case{TimeStepping::Static, false}}) {
        CallLog log;
        WorldConfig cfg;
        cfg.timestep = 0.125;
        cfg.time_stepping = c.scheme;
        World world(cfg, &scripted_factory);
        std::vector<StepContext> seen;  // copies taken by sync-in
        // Holds one flag per step: 1 if the report that integrate sees is already converged,
        // otherwise 0. This shows that the solve's result reaches the later stages through the
        // context.
        std::vector<std::int32_t> iterations_at_integrate;
        g_specs = [&] {
            return std::vector<ModuleSpec>{spec_of("M", [&] {
                auto m = node_module("M", "m", "t", {1, 1, 1}, &log);
                // Sync-in runs before the solve and the context is copied here, so the copy keeps
                // the report as it was at that moment. What the solve writes later does not reach
                // it.
                m->sync_in.fn = [&](StepContext& ctx) { seen.push_back(ctx); };
                m->integrate.fn = [&](StepContext& ctx) {
                    iterations_at_integrate.push_back(ctx.report.converged ? 1 : 0);
                };
                return m;
            })};
        };
        for (int i = 0; i < 3; ++i) world.step();
        ASSERT_EQ(seen.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const StepContext& ctx = seen[static_cast<std::size_t>(i)];
            EXPECT_EQ(ctx.step_index, i);
            EXPECT_EQ(ctx.dt, 0.125);
            EXPECT_EQ(ctx.quasi_static, c.quasi_static);
            EXPECT_EQ(ctx.world, &world);
            EXPECT_EQ(ctx.state, &implicit(world).state());
            // The report is blank at the start of each step: steps 1 and 2 follow a converged step
            // and still show 0 iterations and converged false here.
            EXPECT_EQ(ctx.report.iterations, 0);
            EXPECT_FALSE(ctx.report.converged);
        }
        EXPECT_EQ(iterations_at_integrate, (std::vector<std::int32_t>{1, 1, 1}));
        EXPECT_EQ(implicit(world).step_count(), 3);
    }
}

TEST(ImplicitSimulator, ObserverChangesTakeEffectAsSpecified) {
    CallLog log;
    World world(WorldConfig{}, &scripted_factory);
    g_specs = [&] {
        return std::vector<ModuleSpec>{spec_of("M", [&] { return node_module("M", "m", "t", {1, 1, 1}, &log); })};
    };
    CallLog first_log, second_log;
    auto first = std::make_shared<RecordingObserver>(&first_log);
    world.set_observer(first);
    world.step();
    EXPECT_EQ(first->steps.size(), 1u);

    // Set between steps: the next step's callbacks all go to the new one.
    auto second = std::make_shared<RecordingObserver>(&second_log);
    world.set_observer(second);
    first_log.clear();
    world.step();
    EXPECT_TRUE(first_log.empty());
    EXPECT_EQ(second->steps.size(), 1u);
    EXPECT_FALSE(second_log.empty());

    // Removed from inside the solve: the rest of the step's solver callbacks
    // still arrive, on_step_end does not.
    class Remover : public RecordingObserver {
    public:
        Remover(CallLog* l, World* w) : RecordingObserver(l), world_(w) {}
        bool wants_linear_system() override {
            // Drops the world's reference while the solver is calling this object. The next line
            // still uses the object, so the step has to hold an owner of its own until the solve
            // is over.
            world_->set_observer(nullptr);
            return RecordingObserver::wants_linear_system();
        }

    private:
        World* world_;
    };
    CallLog remover_log;
    auto remover = std::make_shared<Remover>(&remover_log, &world);
    // Start away from the target so that the solve iterates.
    world.set_observer(remover);
    implicit(world).state().x.setZero();
    std::weak_ptr<Remover> weak = remover;
    // Gives up the test's own reference. If weak has expired after the step, neither the simulator
    // nor the solver has kept the removed observer.
    remover.reset();
    world.step();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(only_prefixed(remover_log, {"obs:"}),
              (CallLog{"obs:wants_linear_system", "obs:wants_term_energy", "obs:on_iteration",
                       "obs:wants_linear_system"}));
    EXPECT_EQ(world.observer, nullptr);
}

TEST(ImplicitSimulator, ObserverReplacingItselfAtStepEndIsKeptAliveForTheCall) {
    CallLog log;
    World world(WorldConfig{}, &scripted_factory);
    g_specs = [&] {
        return std::vector<ModuleSpec>{spec_of("M", [&] { return node_module("M", "m", "t", {1, 1, 1}, &log); })};
    };
    class SelfRemover : public SolverObserver {
    public:
        explicit SelfRemover(World* w) : world_(w) {}
        // The caller has to hold its own shared_ptr during this call. Without it,
        // set_observer(nullptr) would delete this object and the write to calls would touch freed
        // memory.
        void on_step_end(const SolveReport&) override {
            world_->set_observer(nullptr);
            calls = 1;  // touches this object after it lost its last owner
        }
        int calls = 0;

    private:
        World* world_;
    };
    world.step();
    // Installed after the step began would be the hazard: set it now, it is
    // the simulator's only owner besides the world.
    world.set_observer(std::make_shared<SelfRemover>(&world));
    world.step();
    EXPECT_EQ(world.observer, nullptr);
}

TEST(ImplicitSimulator, FailingStageLeavesTheLastReport) {
    CallLog log;
    World world(WorldConfig{}, &scripted_factory);
    bool fail = false;
    g_specs = [&] {
        return std::vector<ModuleSpec>{spec_of("M", [&] {
            auto m = node_module("M", "m", "t", {1, 1, 1}, &log);
            // Integrate runs after the solve, so when it throws, x has already moved from -3
            // towards 1 and restoring it is real work. The flag is read at each call, which lets
            // the same simulator fail once and then recover.
            m->integrate.fn = [&](StepContext&) {
                if (fail) throw std::runtime_error("integrate failed");
            };
            return m;
        })};
    };
    auto obs = std::make_shared<RecordingObserver>(&log);
    world.set_observer(obs);
    world.step();
    const SolveReport first = world.last_report();
    ASSERT_EQ(first.iterations, 1);
    implicit(world).state().x.setConstant(-3.0);
    fail = true;
    EXPECT_EQ(message_of([&] { world.step(); }), "integrate failed");
    EXPECT_EQ(world.last_report().iterations, first.iterations);
    EXPECT_EQ(world.last_report().per_iteration[0].energy, first.per_iteration[0].energy);
    EXPECT_EQ(implicit(world).step_count(), 1);
    EXPECT_EQ(obs->steps.size(), 1u);
    // The state is put back to where the step started, whatever the stages
    // before the failure wrote.
    EXPECT_EQ(implicit(world).state().x, Eigen::Vector3d::Constant(-3.0));
    fail = false;
    world.step();
    EXPECT_EQ(implicit(world).step_count(), 2);
}

// A block whose node count its module decides before every step, with a term
// that re-reads its offset and size when told the layout changed.
class GridTerm : public EnergyTerm {
public:
    GridTerm(CallLog* log, const StateLayout& layout) : log_(log) { read(layout); }
    std::string_view name() const override { return "grid"; }
    double energy(const Eigen::VectorXd& x) override {
        // Half the squared distance of each DOF from 5, so the gradient is x - 5 and the Hessian
        // is the identity. One full Newton step reaches 5 from wherever a new node starts.
        return 0.5 * (x.segment(offset_, size_).array() - 5.0).square().sum();
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        g.segment(offset_, size_).array() += x.segment(offset_, size_).array() - 5.0;
    }
    // Counted in 3x3 blocks, one per node: a size of 6 gives 2.
    std::int64_t hessian_nnz_estimate() const override { return size_ / 3; }
    void hessian(const Eigen::VectorXd&, Assembler& a) override {
        push_diagonal(a, name(), offset_, Eigen::VectorXd::Ones(size_));
    }
    void on_dofs_resized(const StateLayout& layout) override {
        log_->push_back("grid:on_dofs_resized:" + std::to_string(layout.block("grid").count));
        read(layout);
    }

private:
    // The constructor and on_dofs_resized both come through here, so offset and size are refreshed
    // together. Without the second call the term would go on using its old slice of x. For an
    // empty block the size is 0, and energy and gradient work on empty segments.
    void read(const StateLayout& layout) {
        offset_ = layout.block_offset("grid");
        size_ = layout.block_size("grid");
    }
    CallLog* log_;
    std::int32_t offset_ = 0;
    std::int32_t size_ = 0;
};

TEST(ImplicitSimulator, ResizesBlocksTheirModulesReport) {
    CallLog log;
    World world(WorldConfig{}, &scripted_factory);
    // Counts the grid module reports before steps 0, 1, 2, 3 (-1: no opinion).
    const std::vector<std::int32_t> schedule = {2, 2, -1, 3};
    int step = 0;
    g_specs = [&] {
        auto grid = [&] {
            auto m = std::make_unique<ScriptedModule>("G", &log);
            m->on_declare = [](StateLayout& layout, Registry&, const WorldConfig&) {
                layout.add_block({"grid", 0, 3, BlockKind::Nodal, 1.0});
            };
            // A module is asked about each block, including those of other modules; -1 leaves the
            // count alone. step is read by reference, so it has to be set before world.step() is
            // called.
            m->on_query = [&](std::string_view block) -> std::int32_t {
                log.push_back("G:query:" + std::string(block));
                return block == "grid" ? schedule[static_cast<std::size_t>(step)] : -1;
            };
            m->on_terms = [&](const StateLayout& layout, SimDataRegistry&, const WorldConfig&) {
                std::vector<std::unique_ptr<EnergyTerm>> t;
                t.push_back(std::make_unique<GridTerm>(&log, layout));
                return t;
            };
            return m;
        };
        // The grid block comes last, so the fixed-offset term of "pos" keeps
        // its slice.
        return std::vector<ModuleSpec>{
            spec_of("P", [&] { return node_module("P", "pos", "tp", {1, 2, 3}, &log); }), spec_of("G", grid)};
    };
    world.step();  // builds, then grows the grid 0 -> 2
    ImplicitSimulator& sim = implicit(world);
    EXPECT_EQ(only_prefixed(log, {"G:query", "grid:"}),
              (CallLog{"G:query:pos", "G:query:grid", "grid:on_dofs_resized:2"}));
    // pos holds DOFs 0 to 2, so grid starts at 3, and its two nodes bring x to nine entries. The
    // new nodes are solved onto 5 in the same step that adds them.
    EXPECT_EQ(sim.state().block_offset("grid"), 3);
    EXPECT_TRUE(sim.state().x.isApprox((Eigen::VectorXd(9) << 1, 2, 3, 5, 5, 5, 5, 5, 5).finished()));

    for (step = 1; step <= 2; ++step) {
        log.clear();
        world.step();  // same count, then no opinion: no relayout
        EXPECT_TRUE(only_prefixed(log, {"grid:"}).empty());
    }
    step = 3;
    log.clear();
    // Mark the grid's first node to see that it keeps its place.
    sim.state().fixed_mask[3] = 1;
    // 7 differs from the target 5, so a value still at 7 after the resize and the solve proves
    // that both it and its fixed flag were carried over. DOFs 4 and 5 of the same node stay free
    // and go to 5.
    sim.state().x[3] = 7.0;
    world.step();
    EXPECT_EQ(only_prefixed(log, {"grid:"}), (CallLog{"grid:on_dofs_resized:3"}));
    EXPECT_EQ(sim.state().x.size(), 12);
    ASSERT_EQ(sim.state().fixed_mask.size(), 12u);
    EXPECT_EQ(sim.state().fixed_mask[3], 1);
    EXPECT_TRUE(sim.state().x.isApprox((Eigen::VectorXd(12) << 1, 2, 3, 7, 5, 5, 5, 5, 5, 5, 5, 5).finished()));
}

// Two modules answering for one block: the second sees, and compares with,
// the count the first set in the same pass; the solver hears of the change
// once per step whatever the number of resizes.
TEST(ImplicitSimulator, LaterModulesSeeTheCountsEarlierModulesSet) {
    CallLog log;
    World world(WorldConfig{}, &scripted_factory);
    struct Answers {
        std::int32_t first, second;
    };
    // Per step: what G and H answer for "grid" (-1: no opinion).
    const std::vector<Answers> schedule = {{2, 4}, {-1, 4}, {3, 3}, {5, 3}};
    std::size_t step = 0;
    std::vector<std::int32_t> seen_by_second;  // the grid's count when H is asked
    // Points to the simulator's own layout, stored when H declares its state. H's query reads the
    // live count through it, which is how the test sees the count in the middle of a pass.
    const StateLayout* layout_seen = nullptr;
    g_specs = [&] {
        auto first = [&] {
            auto m = std::make_unique<ScriptedModule>("G", &log);
            m->on_declare = [](StateLayout& layout, Registry&, const WorldConfig&) {
                layout.add_block({"grid", 0, 3, BlockKind::Nodal, 1.0});
            };
            m->on_query = [&](std::string_view block) -> std::int32_t {
                return block == "grid" ? schedule[step].first : -1;
            };
            m->on_terms = [&](const StateLayout& layout, SimDataRegistry&, const WorldConfig&) {
                std::vector<std::unique_ptr<EnergyTerm>> t;
                t.push_back(std::make_unique<GridTerm>(&log, layout));
                return t;
            };
            return m;
        };
        auto second = [&] {
            auto m = std::make_unique<ScriptedModule>("H", &log);
            m->on_declare = [&](StateLayout& layout, Registry&, const WorldConfig&) { layout_seen = &layout; };
            m->on_query = [&](std::string_view block) -> std::int32_t {
                if (block != "grid") return -1;
                seen_by_second.push_back(layout_seen->block("grid").count);
                return schedule[step].second;
            };
            return m;
        };
        return std::vector<ModuleSpec>{spec_of("G", first), spec_of("H", second)};
    };
    // Step 0 goes from 0 to 2 to 4 and is reported once, as 4. Step 1 changes nothing. In step 2,
    // G sets 3 and H agrees. Step 3 goes from 3 to 5 and back to 3: the count ends where it began,
    // yet the term is told, because the block was resized in between.
    const std::vector<CallLog> resized = {{"grid:on_dofs_resized:4"}, {}, {"grid:on_dofs_resized:3"},
                                          {"grid:on_dofs_resized:3"}};
    for (step = 0; step < schedule.size(); ++step) {
        SCOPED_TRACE(step);
        log.clear();
        world.step();
        EXPECT_EQ(only_prefixed(log, {"grid:"}), resized[step]);
        EXPECT_EQ(implicit(world).state().block("grid").count, schedule[step].second);
    }
    // H saw G's count of the same pass, not the count the step began with.
    EXPECT_EQ(seen_by_second, (std::vector<std::int32_t>{2, 4, 3, 5}));
    // Every grid node was solved onto its target.
    EXPECT_TRUE(implicit(world).state().x.isApprox(Eigen::VectorXd::Constant(9, 5.0)));
}

// A failed build leaves nothing behind that stops the next step from building
// again; what modules attach while initializing replaces the failed attempt's.
TEST(ImplicitSimulator, FailedBuildIsRetriedCleanly) {
    struct Marker {
        int attempt = 0;
    };
    CallLog log;
    World world(WorldConfig{}, &scripted_factory);
    const Entity body = world.registry.create();
    int attempt = 0;
    g_specs = [&] {
        return std::vector<ModuleSpec>{spec_of("M", [&] {
            auto m = node_module("M", "m", "t", {1, 1, 1}, &log);
            m->on_initialize = [&](Registry& r, const WorldConfig&, StateLayout&, SimDataRegistry&) {
                ++attempt;
                // The entity belongs to the world and outlives the failed build, so the first
                // Marker is still attached on the retry. emplace_or_replace overwrites it, while a
                // plain emplace requires that the entity has no such component yet.
                r.emplace_or_replace<Marker>(body, Marker{attempt});
            };
            m->predictor.fn = {};
            return m;
        })};
    };
    // The first attempt fails after its terms and first stages exist.
    auto failing = g_specs;
    // failing is captured by value and holds the module list without the broken module. Calling
    // g_specs from inside this lambda would recurse without end, because g_specs is now the lambda
    // itself.
    g_specs = [&, failing] {
        std::vector<ModuleSpec> specs = failing();
        specs.push_back({"broken", [&](const WorldConfig&) -> std::unique_ptr<SimModule> {
                             auto m = std::make_unique<ScriptedModule>("broken", &log);
                             m->on_terms = [](const StateLayout&, SimDataRegistry&,
                                              const WorldConfig&) -> std::vector<std::unique_ptr<EnergyTerm>> {
                                 throw std::runtime_error("broken: cannot make terms");
                             };
                             return m;
                         }});
        return specs;
    };
    EXPECT_EQ(message_of([&] { world.step(); }), "broken: cannot make terms");
    EXPECT_EQ(world.simulator, nullptr);
    EXPECT_EQ(world.registry.get<Marker>(body).attempt, 1);
    // Everything the failed attempt built is gone.
    const CallLog destroyed = only_prefixed(log, {"~"});
    // M's term existed when the broken module threw. Terms are made for all modules before any
    // stage, so no stage appears in the list. As in a normal teardown, the term goes before the
    // modules.
    EXPECT_EQ(destroyed, (CallLog{"~term:t", "~module:M", "~module:broken"}));

    g_specs = failing;
    log.clear();
    world.step();
    ASSERT_NE(world.simulator, nullptr);
    EXPECT_EQ(world.registry.get<Marker>(body).attempt, 2);
    EXPECT_TRUE(world.last_report().converged);
}

// --- The whole pipeline on particles with springs -------------------------

struct MassSpringWorld {
    World world;
    // Shared with the module, which itself moves into the simulator. Through it the tests read
    // velocities and change parameters such as k between steps.
    std::shared_ptr<MassSpringModule::Data> data;
    Entity sink;

    MassSpringWorld(WorldConfig cfg, MassSpringModule::Data d) : world(cfg, &unused_factory) {
        sink = world.registry.create();
        world.registry.emplace<MassSpringState>(sink);
        d.sink = sink;
        auto module = std::make_unique<MassSpringModule>(std::move(d));
        data = module->data();
        // A lambda that owned a unique_ptr could not be copied; the shared_ptr around it keeps the
        // factory copyable. The factory can hand the module out once, and a second call would
        // return null.
        auto shared = std::make_shared<std::unique_ptr<MassSpringModule>>(std::move(module));
        world.simulator = sim::make_simulator(world.registry, world.config,
                                              {{"mass_spring", [shared](const WorldConfig&) -> std::unique_ptr<SimModule> {
                                                    return std::move(*shared);
                                                }}});
    }
    // Particle i occupies DOFs 3i to 3i + 2, so the particles have to be the first block of the
    // state.
    Eigen::Vector3d position(int i) { return implicit(world).state().x.segment<3>(3 * i); }
};

TEST(ImplicitSimulatorPipeline, BackwardEulerSpringStepIsExact) {
    WorldConfig cfg;
    cfg.timestep = 0.01;
    MassSpringModule::Data d;
    d.mass = 2.0;
    d.k = 500.0;
    d.x0 = {{1.0, -2.0, 0.5}, {0.25, 0.0, 3.0}};
    d.pinned = {0, 1};
    MassSpringWorld w(cfg, d);
    w.world.step();

    // A backward Euler step from rest solves m(x - x0)/h^2 + k x = 0, so x = x0 / (1 + k h^2 / m).
    // Here k h^2 / m = 500 * 0.0001 / 2 = 0.025, which gives a factor of 1 / 1.025, about 0.9756.
    const double factor = 1.0 / (1.0 + d.k * cfg.timestep * cfg.timestep / d.mass);
    EXPECT_TRUE(w.position(0).isApprox(d.x0[0] * factor, 1e-13));
    EXPECT_EQ(w.position(1), d.x0[1]);  // pinned
    const SolveReport& r = w.world.last_report();
    EXPECT_TRUE(r.converged);
    // The energy is quadratic, so a single Newton step of full length reaches the minimum.
    ASSERT_EQ(r.iterations, 1);
    EXPECT_EQ(r.per_iteration[0].step_size, 1.0);
    // The sync-out stage wrote the accepted state into the world.
    const auto& out = w.world.registry.get<MassSpringState>(w.sink).positions;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], w.position(0));
    EXPECT_TRUE(w.data->v.head<3>().isApprox((w.position(0) - d.x0[0]) / cfg.timestep, 1e-12));
}

TEST(ImplicitSimulatorPipeline, Bdf2MatchesTheScalarRecurrence) {
    WorldConfig cfg;
    cfg.timestep = 0.02;
    cfg.time_stepping = TimeStepping::BDF2;
    cfg.newton.tolerance = 1e-9;
    MassSpringModule::Data d;
    d.mass = 0.5;
    d.k = 80.0;
    d.x0 = {{1.0, 0.0, -1.0}};
    d.v0 = {{0.0, 3.0, 0.5}};
    MassSpringWorld w(cfg, d);

    // Per coordinate: a backward Euler start, then BDF2 with its own history.
    const double h = cfg.timestep, m = d.mass, k = d.k;
    Eigen::Vector3d x = d.x0[0], v = d.v0[0], x_prev, v_prev;
    for (int n = 0; n < 6; ++n) {
        Eigen::Vector3d x_new, v_new;
        // BDF2 needs two past states and the first step has only one, so it is a backward Euler
        // step. x_prev and v_prev hold no values until the end of this pass.
        if (n == 0) {
            x_new = (x + h * v) / (1.0 + k * h * h / m);
            v_new = (x_new - x) / h;
        } else {
            // With he = 2h/3, BDF2 sets x_new = (4x - x_prev)/3 + he v_new and v_new = (4v -
            // v_prev)/3 - he (k/m) x_new. Inserting the second into the first gives x_new (1 + k
            // he^2 / m) = x_hat. Here k he^2 / m is about 0.0284, against 0.064 for k h^2 / m in
            // the first step.
            const Eigen::Vector3d x_hat = (4 * x - x_prev) / 3 + (2 * h / 3) * (4 * v - v_prev) / 3;
            const double he = 2 * h / 3;
            x_new = x_hat / (1.0 + k * he * he / m);
            v_new = (3 * x_new - 4 * x + x_prev) / (2 * h);
        }
        // The old values have to be saved before x and v are overwritten; in the other order the
        // history would equal the new state.
        x_prev = x;
        v_prev = v;
        x = x_new;
        v = v_new;
        w.world.step();
        SCOPED_TRACE(n);
        EXPECT_TRUE(w.position(0).isApprox(x, 1e-12));
        EXPECT_TRUE(w.data->v.isApprox(v, 1e-10));
    }
}

TEST(ImplicitSimulatorPipeline, QuasiStaticRestartsFromRestEveryStep) {
    WorldConfig cfg;
    cfg.timestep = 0.1;
    cfg.time_stepping = TimeStepping::QuasiStatic;
    MassSpringModule::Data d;
    d.mass = 1.0;
    d.k = 10.0;
    d.force = Eigen::Vector3d(0, 0, -9.81);
    d.x0 = {{0, 0, 0}};
    d.v0 = {{5, 5, 5}};  // ignored after the first step
    MassSpringWorld w(cfg, d);
    const double c = d.mass / (cfg.timestep * cfg.timestep);
    // Here c = 1 / 0.01 = 100. The first step still uses v0: the predicted position is 0.1 * 5 =
    // 0.5 per coordinate, so x ends at 50 / 110, about 0.4545, and z at (50 - 9.81) / 110, about
    // 0.3654.
    Eigen::Vector3d x = (c * (d.x0[0] + cfg.timestep * d.v0[0]) + d.force) / (c + d.k);
    for (int n = 0; n < 4; ++n) {
        w.world.step();
        EXPECT_TRUE(w.position(0).isApprox(x, 1e-12));
        EXPECT_TRUE(w.data->v.isZero(0.0));
        // With the velocity at zero, the next step starts its prediction from the current
        // position. Each pass shrinks the distance to the equilibrium force / k by the factor c /
        // (c + k) = 100 / 110.
        x = (c * x + d.force) / (c + d.k);
    }
}

TEST(ImplicitSimulatorPipeline, StaticSolvesForEquilibriumWithoutInertia) {
    WorldConfig cfg;
    cfg.time_stepping = TimeStepping::Static;
    cfg.newton.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.newton.tolerance = 1e-10;
    MassSpringModule::Data d;
    d.k = 4.0;
    // With k = 4 the equilibrium is (0.25, -0.5, 2). At the start the spring holds 0.5 * 4 * 27 =
    // 54 and the force takes off 3 - 6 + 24 = 21, which leaves an energy of 33. An inertia term
    // would hold the result back towards (3, 3, 3).
    d.force = Eigen::Vector3d(1, -2, 8);
    d.x0 = {{3, 3, 3}};
    MassSpringWorld w(cfg, d);
    w.world.step();
    EXPECT_TRUE(w.position(0).isApprox(d.force / d.k, 1e-14));
    const SolveReport& r = w.world.last_report();
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 1);
    // Only the spring energy: 1/2 k |x0|^2 - f.x0 at the start.
    EXPECT_DOUBLE_EQ(r.per_iteration[0].energy, 0.5 * 4.0 * 27.0 - d.force.dot(Eigen::Vector3d(3, 3, 3)));
}

}  // namespace
}  // namespace quoril::test

namespace quoril::test {
namespace {

// A NaN parameter poisons the energy: the next step raises, naming the term,
// and leaves the world and the simulator as the last completed step left
// them; once mended, the world steps on exactly like one never poisoned.
TEST(ImplicitSimulatorPipeline, NonFiniteStateRaisesNamingTheTermAndKeepsTheLastStep) {
    WorldConfig cfg;
    cfg.timestep = 0.01;
    cfg.gravity = {0.0, 0.0, 0.0};
    MassSpringModule::Data d;
    d.mass = 2.0;
    d.k = 500.0;
    d.force = Eigen::Vector3d(0.0, 0.0, -3.0);
    d.x0 = {{1.0, -2.0, 0.5}, {0.25, 0.0, 3.0}};
    d.v0 = {{0.5, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    MassSpringWorld poisoned(cfg, d);
    // Gets the same input but is never poisoned. Both worlds have to complete the same number of
    // steps for the exact comparison at the end.
    MassSpringWorld control(cfg, d);
    for (int n = 0; n < 3; ++n) {
        poisoned.world.step();
        control.world.step();
    }
    const auto& sim = implicit(poisoned.world);
    const Eigen::VectorXd x_before = sim.state().x;
    const std::vector<Eigen::Vector3d> out_before =
        poisoned.world.registry.get<MassSpringState>(poisoned.sink).positions;
    const std::int32_t steps_before = sim.step_count();
    const SolveReport report_before = sim.last_report();

    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        poisoned.data->k = bad;
        const std::string message = message_of([&] { poisoned.world.step(); });
        EXPECT_NE(message.find("NewtonSolver: the energy or its gradient is not finite at the start of iteration 0"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("\"spring\":"), std::string::npos) << message;
        // Only the spring uses the changed k, so the error must not blame the inertia term as
        // well.
        EXPECT_EQ(message.find("\"inertia\""), std::string::npos) << message;
        EXPECT_EQ(sim.state().x, x_before);
        EXPECT_EQ(poisoned.world.registry.get<MassSpringState>(poisoned.sink).positions, out_before);
        EXPECT_EQ(sim.step_count(), steps_before);
        EXPECT_EQ(sim.last_report().iterations, report_before.iterations);
    }

    poisoned.data->k = d.k;
    for (int n = 0; n < 3; ++n) {
        poisoned.world.step();
        control.world.step();
        // Compared exactly, without a tolerance. A velocity or history value altered by one of the
        // two failed steps would show up here as a difference.
        EXPECT_EQ(implicit(poisoned.world).state().x, implicit(control.world).state().x);
    }
    EXPECT_TRUE(poisoned.world.last_report().converged);
}

// Every term whose energy or gradient is not finite is named, each once.
TEST(NewtonSolver, NonFiniteStartNamesEveryPoisonedTerm) {
    StateLayout layout;
    layout.add_block({"p", 2, 3, BlockKind::Nodal, 1.0});
    layout.allocate_state();
    layout.x.setOnes();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    terms.push_back(make_diagonal_quadratic("fine", 0, Eigen::VectorXd::Ones(6), Eigen::VectorXd::Zero(6)));
    // Finite energy, a NaN gradient entry.
    terms.push_back(std::make_unique<FunctionTerm>(
        "bad_gradient", 0, 6, [](const Eigen::VectorXd&) { return 1.0; },
        [nan](const Eigen::VectorXd&) {
            Eigen::VectorXd g = Eigen::VectorXd::Zero(6);
            g[4] = nan;
            return g;
        },
        [](const Eigen::VectorXd&) { return Eigen::VectorXd(Eigen::VectorXd::Ones(6)); }));
    // An infinite energy with a finite gradient.
    terms.push_back(std::make_unique<FunctionTerm>(
        "bad_energy", 0, 6, [](const Eigen::VectorXd&) { return std::numeric_limits<double>::infinity(); },
        [](const Eigen::VectorXd&) { return Eigen::VectorXd(Eigen::VectorXd::Zero(6)); },
        [](const Eigen::VectorXd&) { return Eigen::VectorXd(Eigen::VectorXd::Ones(6)); }));
    WorldConfig cfg;
    NewtonSolver solver(std::move(terms), cfg, &layout, nullptr);
    const std::string message =
        message_of([&] { solver.solve(layout.x, layout.num_dofs(), layout.fixed_mask, nullptr); });
    // The terms are listed in the order they were added, each with its own reason, and "fine" does
    // not appear.
    EXPECT_NE(message.find("(\"bad_gradient\": gradient not finite; \"bad_energy\": energy inf)"), std::string::npos)
        << message;
    EXPECT_TRUE(layout.x.isOnes(0.0));

    // A non-finite entry at a fixed DOF is masked out like every other.
    layout.fixed_mask[4] = 1;
    // The same solver runs again after its failure. The mask hides the gradient entry of DOF 4,
    // but an energy is one number for the whole term, which a mask over DOFs cannot remove, so
    // "bad_energy" is still reported.
    const std::string masked =
        message_of([&] { solver.solve(layout.x, layout.num_dofs(), layout.fixed_mask, nullptr); });
    EXPECT_NE(masked.find("(\"bad_energy\": energy inf)"), std::string::npos) << masked;
}

}  // namespace
}  // namespace quoril::test
