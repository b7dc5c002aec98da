/*
 * Drives World through building, stepping, failing, rebuilding and moving, with stub simulators in
 * place of a real solver so that the outcome depends on World's own bookkeeping. A World is given
 * a factory; a step calls it while no simulator exists, and later steps reuse the one it returned.
 * The factories count their calls in g_factory_calls, which tells a kept simulator from one built
 * anew. The globals outlive a test, so a test that compares the count zeroes it first. The last
 * tests check which Newton settings and backends are refused before any step is taken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/factorization_note.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "test_support/exception_message.hpp"

using namespace quoril;

namespace {

// An empty tag: body_factory asks only whether some entity carries it.
struct Body {};

}  // namespace

namespace labels {
// Kept in a named namespace because the missing-component message spells out the type, and the
// expected text is plain labels::Pin.
struct Pin {};
// Gives a label with a template argument, to show that the library's namespace is dropped inside
// the angle brackets too.
template <class T>
struct Grid {};
}  // namespace labels

namespace {

// A simulator that counts its steps and records the observer it was given.
struct CountingSimulator final : Simulator {
    int steps = 0;
    std::shared_ptr<SolverObserver> obs;
    SolveReport report;
    SimDataRegistry data;
    void step(World&) override {
        ++steps;
        // Copies the count into the report, so a test can tell through World::last_report which
        // step the report belongs to.
        report.iterations = steps;
    }
    Backend backend() const override { return Backend::CPU; }
    const SolveReport& last_report() const override { return report; }
    void set_observer(std::shared_ptr<SolverObserver> o) override { obs = std::move(o); }
    SimDataRegistry& published_data() override { return data; }
};

// Shared by the factories below and never reset by them.
int g_factory_calls = 0;

// Refuses to build until the world holds a body, like the default factory.
std::unique_ptr<Simulator> body_factory(Registry& reg, const WorldConfig&) {
    // Counted before the check, so a refused build counts as a call too.
    ++g_factory_calls;
    if (!reg.any_of_type<Body>()) throw std::runtime_error("World::step: nothing to simulate. Add a body.");
    return std::make_unique<CountingSimulator>();
}

// Call this only after a step has built the simulator: before that the pointer is null. A
// simulator of another type makes the cast throw std::bad_cast.
CountingSimulator& sim_of(World& w) { return dynamic_cast<CountingSimulator&>(*w.simulator); }

}  // namespace

TEST(World, NeedsAFactory) {
    try {
        World w(WorldConfig{}, nullptr);
        // Reached only if the constructor did not throw. FAIL records the failure and returns from
        // the test; it is not an exception, so the catch below does not see it.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "World: needs a simulator factory; construct one with quoril::make_world(cfg)");
    }
}

TEST(World, DefaultReportBeforeTheFirstStep) {
    World w(WorldConfig{}, &body_factory);
    // No simulator exists yet, so World has to answer with a report of default values instead of
    // forwarding the call.
    const SolveReport& r = w.last_report();
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.final_residual, 0.0);
    EXPECT_TRUE(r.per_iteration.empty());
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(w.simulator_data(), nullptr);
}

TEST(World, CreationOrderAndStructureStamp) {
    World w(WorldConfig{}, &body_factory);
    const Entity a = w.registry.create();
    const Entity b = w.registry.create();
    const Entity c = w.registry.create();
    EXPECT_EQ(w.registry.get<CreationOrder>(a).value, 0u);
    EXPECT_EQ(w.registry.get<CreationOrder>(b).value, 1u);
    EXPECT_EQ(w.registry.get<CreationOrder>(c).value, 2u);
    w.registry.destroy(b);
    const Entity d = w.registry.create();
    // Order values are not handed out twice: 0, 1 and 2 are taken and b is gone, yet d gets 3, not
    // b's old 1.
    EXPECT_EQ(w.registry.get<CreationOrder>(d).value, 3u);

    const std::uint64_t s0 = structure_stamp(w.registry);
    // Creation and destruction each add one, so a pair that leaves the same entities alive still
    // moves the stamp by 2.
    w.registry.destroy(w.registry.create());
    EXPECT_EQ(structure_stamp(w.registry), s0 + 2);
    bump_structure_stamp(w.registry);
    EXPECT_EQ(structure_stamp(w.registry), s0 + 3);

    // A registry that belongs to no World has a stamp as well: it reads 0 until something bumps
    // it.
    Registry bare;
    EXPECT_EQ(structure_stamp(bare), 0u);
    bump_structure_stamp(bare);
    EXPECT_EQ(structure_stamp(bare), 1u);
}

TEST(World, FactoryIsRetriedAfterAFailedBuild) {
    g_factory_calls = 0;
    World w(WorldConfig{}, &body_factory);
    // The factory throws inside this step, so no simulator is stored and the next step asks the
    // factory again.
    EXPECT_THROW(w.step(), std::runtime_error);
    EXPECT_EQ(w.simulator, nullptr);
    w.registry.emplace<Body>(w.registry.create());
    w.step();
    w.step();
    // One refused call and one that built; the second successful step reuses the simulator and
    // adds no call.
    EXPECT_EQ(g_factory_calls, 2);
    EXPECT_EQ(sim_of(w).steps, 2);
    EXPECT_EQ(w.last_report().iterations, 2);
    EXPECT_NE(w.simulator_data(), nullptr);
}

// A simulator whose steps raise while the registry holds a Body marked bad.
struct BadStart {};
struct RaisingSimulator final : Simulator {
    SolveReport report;
    SimDataRegistry data;
    void step(World& w) override {
        if (w.registry.any_of_type<BadStart>()) throw std::runtime_error("the step was not taken");
    }
    Backend backend() const override { return Backend::CPU; }
    const SolveReport& last_report() const override { return report; }
    void set_observer(std::shared_ptr<SolverObserver>) override {}
    SimDataRegistry& published_data() override { return data; }
};

// Accepts any registry, so in tests with this factory a failure comes from the step and not from
// the build.
std::unique_ptr<Simulator> raising_factory(Registry&, const WorldConfig&) {
    ++g_factory_calls;
    return std::make_unique<RaisingSimulator>();
}

// The start state stays open while no step has returned: a first step that
// raised counts as none, and mending the start state drops its simulator, so
// the next step is built again. The structure stays fixed all along.
TEST(World, AFirstStepThatRaisedLeavesTheStartStateOpen) {
    g_factory_calls = 0;
    World w(WorldConfig{}, &raising_factory);
    const Entity body = w.registry.create();
    w.registry.emplace<BadStart>(body);
    EXPECT_FALSE(start_state_taken(w));
    EXPECT_THROW(w.step(), std::runtime_error);
    EXPECT_THROW(w.step(), std::runtime_error);
    // Both failed steps ran on the one simulator: a step that raises does not by itself make World
    // discard it.
    EXPECT_EQ(g_factory_calls, 1);
    EXPECT_EQ(w.completed_steps, 0u);
    EXPECT_FALSE(start_state_taken(w));
    // The structure is fixed by the build, not by a completed step, so it is closed here although
    // no step has returned.
    EXPECT_TRUE(structure_fixed(w.registry));

    w.registry.remove<BadStart>(body);  // the mend
    // Drops the simulator only while completed_steps is 0. The next step then calls the factory a
    // second time, on the mended registry.
    rebuild_from_start_state(w);
    EXPECT_EQ(w.simulator, nullptr);
    EXPECT_TRUE(structure_fixed(w.registry));
    w.step();
    EXPECT_EQ(g_factory_calls, 2);
    EXPECT_EQ(w.completed_steps, 1u);
    EXPECT_TRUE(start_state_taken(w));

    // Once a step has returned, the simulator stays.
    rebuild_from_start_state(w);
    EXPECT_NE(w.simulator, nullptr);
    w.step();
    EXPECT_EQ(g_factory_calls, 2);
    EXPECT_EQ(w.completed_steps, 2u);

    World moved(std::move(w));
    EXPECT_EQ(moved.completed_steps, 2u);
    // The move takes the count along and zeroes the source, so the moved-from world does not claim
    // the 2 steps as its own.
    EXPECT_EQ(w.completed_steps, 0u);
}

// A simulator whose steps fail to factor while the registry holds a
// BadStart, and that says what a rebuild of it would lose.
struct Unfactorable {};
// Globals, because the simulator is made inside the factory and replaced on a rebuild: a test sets
// the answers beforehand and can still read what a later simulator was told.
std::string g_rebuild_loses;
std::uint64_t g_continued_after = 0;
bool g_last_uncertified = false, g_continued_uncertified = false;
struct UnfactorableSimulator final : Simulator {
    SolveReport report;
    SimDataRegistry data;
    void step(World& w) override {
        // The exception type matters: this failure can open the structure again, while the plain
        // runtime_error of RaisingSimulator leaves it fixed.
        if (w.registry.any_of_type<Unfactorable>()) throw FactorizationFailure("factorize failed");
    }
    Backend backend() const override { return Backend::CPU; }
    const SolveReport& last_report() const override { return report; }
    void set_observer(std::shared_ptr<SolverObserver>) override {}
    SimDataRegistry& published_data() override { return data; }
    // Decides what World does when a later step fails to factor: with the text cleared the
    // structure opens; otherwise it stays fixed and the text is quoted in the message.
    std::string state_a_rebuild_loses() const override { return g_rebuild_loses; }
    bool last_solve_uncertified() const override { return g_last_uncertified; }
    // Records what World hands to a simulator that takes over from an earlier one.
    void continue_after(std::uint64_t steps, bool uncertified) override {
        g_continued_after = steps;
        g_continued_uncertified = uncertified;
    }
};

std::unique_ptr<Simulator> unfactorable_factory(Registry&, const WorldConfig&) {
    ++g_factory_calls;
    return std::make_unique<UnfactorableSimulator>();
}

// A step that fails to factor after others opens the structure again, as a
// first one does, where a rebuilt simulator carries every body's state: a
// structural edit (the cure) then builds the next step's simulator anew, told
// how many steps came before and whether the last one's solve left its state
// unproven; a plain retry keeps it and fixes the structure.
TEST(World, ALaterStepThatCannotFactorOpensTheStructureWhereARebuildLosesNothing) {
    g_factory_calls = 0;
    g_rebuild_loses.clear();
    g_continued_after = 0;
    // The outgoing simulator answers true while the recorded value starts false, so a true at the
    // end can only have been passed on through continue_after.
    g_last_uncertified = true;
    g_continued_uncertified = false;
    World w(WorldConfig{}, &unfactorable_factory);
    const Entity body = w.registry.create();
    // The note's two parts become the end of the error message: the first says what is wrong in
    // the body, the second what to do about it.
    w.registry.emplace<FactorizationNote>(body, FactorizationNote{"its element 0 is thin; ", "pin it"});
    w.step();
    w.step();
    w.registry.emplace<Unfactorable>(body);
    EXPECT_EQ(test::message_of([&] { w.step(); }),
              "factorize failed; in body " + std::to_string(to_integral(body)) + ", its element 0 is thin; pin it");
    EXPECT_FALSE(structure_fixed(w.registry));
    // The failed step is not counted: two steps had returned before it.
    EXPECT_EQ(w.completed_steps, 2u);
    w.registry.remove<Unfactorable>(body);
    w.step();  // a plain retry: the same simulator, and the structure fixed again
    EXPECT_EQ(g_factory_calls, 1);
    EXPECT_TRUE(structure_fixed(w.registry));

    w.registry.emplace<Unfactorable>(body);
    EXPECT_THROW(w.step(), FactorizationFailure);
    w.registry.remove<Unfactorable>(body);
    // Goes through only because the failure opened the structure; on a fixed one, create throws.
    w.registry.create();  // the cure: a structural edit
    w.step();
    EXPECT_EQ(g_factory_calls, 2);
    // Three steps had returned by then: two before the first failure, and the plain retry. The
    // step on the new simulator makes the total 4.
    EXPECT_EQ(g_continued_after, 3u);
    EXPECT_TRUE(g_continued_uncertified);
    EXPECT_EQ(w.completed_steps, 4u);
    EXPECT_TRUE(structure_fixed(w.registry));
    // Put back for the tests that follow, since the global keeps its value.
    g_last_uncertified = false;
}

TEST(World, ALaterStepThatCannotFactorKeepsTheStructureFixedWhereARebuildWouldLoseState) {
    g_factory_calls = 0;
    g_rebuild_loses = "the rods' twists";
    World w(WorldConfig{}, &unfactorable_factory);
    const Entity body = w.registry.create();
    w.registry.emplace<FactorizationNote>(body, FactorizationNote{"its element 0 is thin; ", "pin it"});
    w.registry.emplace<Unfactorable>(body);
    // A first step has no state to lose: the structure opens.
    EXPECT_EQ(test::message_of([&] { w.step(); }),
              "factorize failed; in body " + std::to_string(to_integral(body)) + ", its element 0 is thin; pin it");
    EXPECT_FALSE(structure_fixed(w.registry));
    w.registry.remove<Unfactorable>(body);
    // The retry succeeds, so one step is now complete and there is state that a rebuild would
    // lose.
    w.step();
    w.registry.emplace<Unfactorable>(body);
    // The same failure as before, but the advice changes: the note's remedy is wrapped in an
    // instruction to build a new world, with the lost state named as the reason.
    EXPECT_EQ(test::message_of([&] { w.step(); }),
              "factorize failed; in body " + std::to_string(to_integral(body)) +
                  ", its element 0 is thin; to pin it, build the world again from its current state (its structure "
                  "stays fixed after its first step: a simulator built anew would lose the rods' twists)");
    EXPECT_TRUE(structure_fixed(w.registry));
    EXPECT_THROW(w.registry.create(), std::runtime_error);
    // One build served the failure, the retry and the second failure.
    EXPECT_EQ(g_factory_calls, 1);
    // Cleared so that the text does not carry over into later tests.
    g_rebuild_loses.clear();
}

TEST(World, ObserverReachesTheSimulator) {
    World w(WorldConfig{}, &body_factory);
    w.registry.emplace<Body>(w.registry.create());
    // Plain base observers are enough here, since only the pointers are compared.
    auto before = std::make_shared<SolverObserver>();
    // Set before a simulator exists, so World must hold the observer and pass it on when the first
    // step builds one.
    w.set_observer(before);
    w.step();
    EXPECT_EQ(sim_of(w).obs, before);
    auto after = std::make_shared<SolverObserver>();
    // With a simulator in place, the change reaches it at once, without another step; null is
    // passed on the same way and detaches the observer.
    w.set_observer(after);
    EXPECT_EQ(sim_of(w).obs, after);
    w.set_observer(nullptr);
    EXPECT_EQ(sim_of(w).obs, nullptr);
    EXPECT_EQ(w.observer, nullptr);
}

TEST(World, MovedFromWorldRefusesToStep) {
    WorldConfig cfg;
    cfg.timestep = 0.01;
    World a(cfg, &body_factory);
    const Entity body = a.registry.create();
    a.registry.emplace<Body>(body);
    World b(std::move(a));
    try {
        // Steps the moved-from world on purpose: it must raise a clear error instead of calling a
        // factory it no longer has.
        a.step();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "World::step: this world has no simulator factory -- it was moved from. Step the world that "
                     "was moved into.");
    }
    // The source loses its factory but keeps a readable configuration.
    EXPECT_EQ(a.config.timestep, 0.01);
    // Listeners keep working in the new world.
    const Entity next = b.registry.create();
    // The creation counter moved too: body took 0 in the old world, so the next entity gets 1 and
    // not a second 0.
    EXPECT_EQ(b.registry.get<CreationOrder>(next).value, 1u);
    b.step();
    EXPECT_TRUE(b.registry.valid(body));
    // So does the guard: the stepped world's structure is fixed.
    EXPECT_THROW(b.registry.create(), std::runtime_error);
    // Only body and next are alive; the refused create added nothing.
    EXPECT_EQ(b.registry.alive(), 2u);

    // Move assignment must carry the built simulator across: its count is 1 on arrival and 2 after
    // the next step, where a rebuilt one would start from 0.
    World c(WorldConfig{}, &body_factory);
    c = std::move(b);
    EXPECT_EQ(sim_of(c).steps, 1);
    c.step();
    EXPECT_EQ(sim_of(c).steps, 2);
    EXPECT_THROW(b.step(), std::runtime_error);
    // The reference keeps compilers from warning about the self-move. Assigning a world to itself
    // must leave its simulator in place, so the count goes on to 3.
    World& self = c;
    c = std::move(self);
    c.step();
    EXPECT_EQ(sim_of(c).steps, 3);
}

TEST(World, MissingComponentMessages) {
    World w(WorldConfig{}, &body_factory);
    const Entity e = w.registry.create();
    try {
        component_or_throw<labels::Pin>(w.registry, e);
        FAIL();
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), entity_to_string(e) + " has no labels::Pin");
    }
    // The library's own namespace is left out; others are kept.
    EXPECT_EQ(test::message_of([&] { component_or_throw<CreationCounter>(w.registry, e); }),
              entity_to_string(e) + " has no CreationCounter");
    // A lookup through a const registry must give the same words.
    EXPECT_EQ(test::message_of([&] { component_or_throw<labels::Pin>(std::as_const(w.registry), e); }),
              entity_to_string(e) + " has no labels::Pin");
    // The label is cut from a compiler's function signature: the text after "T = " up to the
    // closing bracket, less the leading quoril::, so the inner fem:: stays.
    EXPECT_EQ(component_label_from("f() [T = quoril::fem::RestPositions]"), "fem::RestPositions");
    EXPECT_EQ(test::message_of([&] { component_or_throw<labels::Grid<CreationOrder>>(w.registry, e); }),
              entity_to_string(e) + " has no labels::Grid<CreationOrder>");
    // For a destroyed entity the message is about the entity itself, not about the component it
    // lacks.
    w.registry.destroy(e);
    try {
        component_or_throw<Body>(w.registry, e);
        FAIL();
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), "Entity{0} is not an entity of this world");
    }
    EXPECT_THROW(throw_missing_component(w.registry, null_entity, "x"), std::runtime_error);
}

TEST(World, RefusesNewtonSettingsNoSolveCanRunWith) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::function<void(NewtonConfig&)> set;
        std::string message;
    };
    // Each case spoils one field of an otherwise default NewtonConfig. The last one therefore
    // relies on line_search being on by default, since 0 line search iterations are refused only
    // then.
    const std::vector<Case> cases = {
        {[](NewtonConfig& c) { c.max_iters = 0; }, "NewtonConfig: max_iters must be >= 1, got 0"},
        {[](NewtonConfig& c) { c.max_iters = -1; }, "NewtonConfig: max_iters must be >= 1, got -1"},
        {[](NewtonConfig& c) { c.max_line_search_iterations = -5; },
         "NewtonConfig: max_line_search_iterations must be >= 0, got -5"},
        {[](NewtonConfig& c) { c.pcg_max_iters = 0; },
         "NewtonConfig: pcg_max_iters must not be 0 (a negative value caps the iterations at twice the system's "
         "dimension, at least 1000)"},
        {[&](NewtonConfig& c) { c.tolerance = nan; }, "NewtonConfig: tolerance must be finite and > 0, got nan"},
        {[](NewtonConfig& c) { c.tolerance = 0.0; }, "NewtonConfig: tolerance must be finite and > 0, got 0"},
        {[](NewtonConfig& c) { c.tolerance = -1.0; }, "NewtonConfig: tolerance must be finite and > 0, got -1"},
        {[&](NewtonConfig& c) { c.tolerance = inf; }, "NewtonConfig: tolerance must be finite and > 0, got inf"},
        {[&](NewtonConfig& c) { c.pcg_tolerance = nan; },
         "NewtonConfig: pcg_tolerance must be finite and > 0, got nan"},
        {[](NewtonConfig& c) { c.pcg_tolerance = 0.0; }, "NewtonConfig: pcg_tolerance must be finite and > 0, got 0"},
        // A relative residual the zero vector already meets.
        {[](NewtonConfig& c) { c.pcg_tolerance = 1.0; },
         "NewtonConfig: pcg_tolerance is a relative residual and must be below 1, got 1"},
        {[](NewtonConfig& c) { c.pcg_tolerance = 1.5; },
         "NewtonConfig: pcg_tolerance is a relative residual and must be below 1, got 1.5"},
        {[](NewtonConfig& c) { c.pcg_tolerance = 1e300; },
         "NewtonConfig: pcg_tolerance is a relative residual and must be below 1, got 1e+300"},
        {[](NewtonConfig& c) { c.max_line_search_iterations = 0; },
         "NewtonConfig: max_line_search_iterations must be >= 1 while line_search is on (0 tries no step and holds "
         "every body still); to take full Newton steps, switch the line search off instead (line_search=False)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        WorldConfig cfg;
        c.set(cfg.newton);
        EXPECT_EQ(test::message_of([&] { check_newton_config(cfg.newton); }), c.message);
        // Both ways of making a world must refuse the settings at construction, so the error does
        // not wait for the first step.
        EXPECT_THROW(World(cfg, &body_factory), std::invalid_argument);
        EXPECT_THROW(make_world(cfg), std::invalid_argument);
    }
    // The edges that stay accepted: one iteration, no bisection without line
    // search, a negative conjugate-gradient cap (twice the dimension, at least
    // 1000), the smallest tolerances, the largest relative residual below 1.
    WorldConfig edge;
    edge.newton.max_iters = 1;
    edge.newton.line_search = false;
    edge.newton.max_line_search_iterations = 0;
    edge.newton.pcg_max_iters = -1;
    // The smallest positive double, a subnormal: the bound is "above 0", with no larger floor.
    edge.newton.tolerance = std::numeric_limits<double>::denorm_min();
    edge.newton.pcg_tolerance = std::numeric_limits<double>::min();
    EXPECT_NO_THROW(World(edge, &body_factory));
    // The largest double below 1, one step away from the refused 1.0.
    edge.newton.pcg_tolerance = std::nextafter(1.0, 0.0);
    edge.newton.line_search = true;
    edge.newton.max_line_search_iterations = 1;
    EXPECT_NO_THROW(World(edge, &body_factory));
    EXPECT_NO_THROW(check_newton_config(NewtonConfig{}));
}

TEST(World, MakeWorldRefusesABackendThisBuildLacks) {
    struct Case {
        Backend backend;
        std::string message;
    };
    // The first two cases hold only in a build configured without those backends. The value 7 is
    // cast in to reach the branch for a backend the factory does not know.
    const Case cases[] = {
        {Backend::CUDA, "sim::make_simulator: this build does not include the CUDA backend"},
        {Backend::ACCELERATE,
         "sim::make_simulator: Accelerate backend not compiled (configure with -DQUORIL_BUILD_ACCELERATE=ON)"},
        {static_cast<Backend>(7), "sim::make_simulator: unknown backend"},
    };
    for (const Case& c : cases) {
        WorldConfig cfg;
        cfg.backend = c.backend;
        EXPECT_EQ(test::message_of([&] { make_world(cfg); }), c.message);
    }
    for (Backend ok : {Backend::AUTO, Backend::CPU}) {
        WorldConfig cfg;
        cfg.backend = ok;
        // AUTO must stay AUTO in the stored configuration, not be replaced by the backend it
        // resolves to.
        EXPECT_EQ(make_world(cfg).config.backend, ok);
    }
}
