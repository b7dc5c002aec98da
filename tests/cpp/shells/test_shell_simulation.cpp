// Shell worlds stepped through the default simulator factory.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "contact/contact_world.hpp"
#include "core/implicit_simulator.hpp"
#include "core/newton_solver.hpp"
#include "core/simulator_factory.hpp"
#include "core/surface_registry.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "shell_term_test_support.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_components.hpp"
#include "shells/shells_module.hpp"

namespace quoril::shells {
namespace {

using test::grid_mesh;

// A positive magnitude, so formulas below put the minus sign in themselves. config_with leaves
// gravity untouched, so the falling tests also rely on the default world gravity being this value
// along -z.
constexpr double g = 9.81;

// Starts from strict Newton settings, a largest gradient entry of 1e-9 within 50 iterations, so
// that closed-form motions can be checked to about 1e-10. Tests with stiff plates or contact
// loosen the tolerance on the returned copy.
WorldConfig config_with(TimeStepping scheme, double h) {
    WorldConfig c;
    c.timestep = h;
    c.time_stepping = scheme;
    c.newton.max_iters = 50;
    c.newton.tolerance = 1e-9;
    c.newton.criterion = ConvergenceCriterion::GradientInfNorm;
    return c;
}

// Casting to a reference makes a simulator of another type throw std::bad_cast instead of yielding
// null. The simulator pointer is dereferenced unchecked, so callers step the world at least once
// first.
ImplicitSimulator& simulator_of(World& world) { return dynamic_cast<ImplicitSimulator&>(*world.simulator); }

// Finds the module by its name and then downcasts without a runtime check, so the name "shells"
// must belong to ShellsModule alone. The returned reference points into the simulator and must not
// outlive the world.
const ShellHost& host_of(World& world) {
    for (const auto& m : simulator_of(world).modules())
        if (m->name() == "shells") return *static_cast<const ShellsModule&>(*m).host;
    throw std::logic_error("no shells module");
}

// Kinetic energy of vertices and directors plus every non-inertial term.
double total_energy(World& world) {
    // Must be called after a step: the solver's terms and the host's velocities are then both
    // those of the accepted state x.
    ImplicitSimulator& sim = simulator_of(world);
    const ShellHost& host = host_of(world);
    auto& solver = dynamic_cast<NewtonSolver&>(sim.nonlinear_stage()->solver());
    const Eigen::VectorXd& x = sim.state().x;
    double e = 0.0;
    for (const auto& t : solver.terms()) {
        // The inertia terms belong to the time-step objective, where they measure the distance to
        // a predicted state. They are not kinetic energy, so they are skipped here and replaced by
        // the half m v squared sums below.
        if (t->name() == "position_inertia" || t->name() == "alpha_inertia") continue;
        // The term is brought to x before it is evaluated, so the energy does not depend on
        // whichever iterate the solver visited last.
        t->update(x);
        e += t->energy(x);
    }
    for (Eigen::Index v = 0; v < host.v.rows(); ++v) e += 0.5 * host.vertex_mass[v] * host.v.row(v).squaredNorm();
    // Directors have one scalar velocity apiece, unlike the three-component vertex rows. With a
    // bending model that has no directors and an empty velocity array, this loop adds nothing.
    for (Eigen::Index d = 0; d < host.alpha_velocity.size(); ++d)
        e += 0.5 * host.director_mass[d] * host.alpha_velocity[d] * host.alpha_velocity[d];
    return e;
}

// The label goes to SCOPED_TRACE, so a failure inside a loop over bodies names the configuration
// that caused it.
struct BodyCase {
    std::string label;
    ShellConfig config;
};

// One config object is edited and pushed as it goes, so settings carry over from one entry to the
// next unless it is reset.
std::vector<BodyCase> body_cases() {
    std::vector<BodyCase> out;
    ShellConfig c;
    out.push_back({"koiter bac", c});
    c.membrane_model = MembraneModel::NeoHookean;
    c.bending_model = BendingModel::QuadraticLagrange;
    out.push_back({"neo-Hookean quadratic", c});
    // The reset drops the neo-Hookean and quadratic choices. Without it the third case would be a
    // strain-limited quadratic sheet, not the bac one its label promises.
    c = ShellConfig{};
    c.strain_limit = true;
    out.push_back({"strain-limited bac", c});
    return out;
}

// A free sheet falls rigidly: z_n - z_0 = -g h^2 n (n + 1) / 2 under backward
// Euler, nothing moves sideways, the directors stay at 0.
TEST(ShellSimulation, FreeFallUnderBackwardEuler) {
    const double h = 0.01;
    for (const BodyCase& c : body_cases()) {
        SCOPED_TRACE(c.label);
        World world = make_world(config_with(TimeStepping::BackwardEuler, h));
        const test::TriMesh m = grid_mesh(3, false);
        const Entity body = add_shell(world, m.V, m.F, c.config);
        const RowMatX3d rest = m.V;
        // Backward Euler updates velocity first, v_n = -g h n, and then adds h v_n to the
        // position, which gives the sum 1 + 2 + ... + n. After step 3 the drop is 9.81 * 1e-4 * 6
        // = 0.005886 m, slightly more than the continuous g t^2 / 2 = 0.0044145 m.
        for (int n = 1; n <= 5; ++n) {
            world.step();
            EXPECT_TRUE(world.last_report().converged);
            const RowMatX3d p = read_positions(world, body);
            // The product runs left to right starting from a double, so n * (n + 1) / 2.0 never
            // becomes an integer division.
            const double dz = -g * h * h * n * (n + 1) / 2.0;
            EXPECT_LT((p.leftCols(2) - rest.leftCols(2)).cwiseAbs().maxCoeff(), 1e-10);
            EXPECT_LT(((p.col(2) - rest.col(2)).array() - dz).abs().maxCoeff(), 1e-10) << "step " << n;
            const RowMatX3d v = world.registry.get<ShellVelocities>(body).value;
            // The expected velocity is -g h n, so adding g h n must leave zero. The bound is 100
            // times looser than for positions because a velocity is a position difference divided
            // by h = 0.01, which magnifies round-off by the same factor.
            EXPECT_LT((v.col(2).array() + g * h * n).abs().maxCoeff(), 1e-8) << "step " << n;
            const Eigen::VectorXd& alpha = host_of(world).alpha;
            // Bac bending carries one director angle per mesh edge. A 3 by 3 grid has 16 vertices
            // and 18 triangles, hence 16 + 18 - 1 = 33 edges. The quadratic model has no such
            // unknowns, so its array is empty.
            EXPECT_EQ(alpha.size(), c.config.bending_model == BendingModel::Bac ? 33 : 0);
            if (alpha.size() > 0) {
                // The last Newton direction is applied too; on the directors, whose
                // block scale is tiny, its round-off reaches about 1e-9.
                EXPECT_LT(alpha.cwiseAbs().maxCoeff(), 1e-8);
            }
        }
        // An assertion that stops the test, because the next line indexes the first module.
        ASSERT_EQ(simulator_of(world).modules().size(), 1u);
        EXPECT_EQ(simulator_of(world).modules()[0]->name(), "shells");
    }
}

// Beside a FEM solid the shell block follows the solid's: both fall alike.
TEST(ShellSimulation, FallsBesideASolid) {
    const double h = 0.01;
    World world = make_world(config_with(TimeStepping::BackwardEuler, h));
    // Contact is not enabled in this world, so the cube and the sheet cannot push on each other
    // and the same free-fall formula applies to both.
    const HexMesh cube = make_beam_hex_mesh({0.5, 0.5, 0.5}, {1, 1, 1}, {0.0, 0.0, 3.0});
    const Entity solid = fem::add_hex_solid(world, cube, StableNeoHookean(LameParams{1e4, 4e4}), 500.0);
    const test::TriMesh m = grid_mesh(2, false);
    const Entity shell = add_shell(world, m.V, m.F, ShellConfig{});
    for (int n = 1; n <= 3; ++n) {
        world.step();
        const double dz = -g * h * h * n * (n + 1) / 2.0;
        const RowMatX3d ps = read_positions(world, shell);
        const RowMatX3d pf = fem::read_positions(world, solid);
        EXPECT_LT(((ps.col(2) - m.V.col(2)).array() - dz).abs().maxCoeff(), 1e-10) << "step " << n;
        EXPECT_LT(((pf.col(2) - cube.vertices.col(2)).array() - dz).abs().maxCoeff(), 1e-10) << "step " << n;
    }
    std::vector<std::string> modules;
    for (const auto& mod : simulator_of(world).modules()) modules.emplace_back(mod->name());
    // The comparison includes the order of the modules, which goes with the block layout checked
    // next: the solid's unknowns come before the shell's.
    EXPECT_EQ(modules, (std::vector<std::string>{"fem", "shells"}));
    // A positive offset shows that the shell positions do not start the global vector. Code that
    // indexed the state from zero for a shell would read the solid's unknowns here.
    EXPECT_GT(simulator_of(world).state().block_offset("shell_position"), 0);
    const BodyDofLocation& loc = world.registry.get<BodyDofLocation>(shell);
    EXPECT_EQ(loc.block, simulator_of(world).state().block_id_required("shell_position"));
    // first_node counts inside the shell block, not in the global vector, so it is 0 for the first
    // shell even though the block itself starts later. The 9 nodes are the 3 by 3 vertices of a
    // grid of resolution 2.
    EXPECT_EQ(loc.first_node, 0);
    EXPECT_EQ(loc.node_count, 9);
}

// BDF2 without gravity: a sheet translating rigidly keeps its velocity.
TEST(ShellSimulation, Bdf2KeepsARigidTranslation) {
    WorldConfig config = config_with(TimeStepping::BDF2, 0.02);
    // Gravity has to be off: a uniform translation strains nothing, so no force remains and the
    // velocity must stay constant.
    config.gravity = {0.0, 0.0, 0.0};
    World world = make_world(config);
    const test::TriMesh m = grid_mesh(2, true);
    const Entity body = add_shell(world, m.V, m.F, ShellConfig{});
    // Three different components, one of them negative, so that a swapped axis or a lost sign
    // would show.
    const Eigen::RowVector3d c(0.4, -0.1, 0.25);
    RowMatX3d v0 = RowMatX3d::Zero(m.V.rows(), 3);
    v0.rowwise() += c;
    // Set before the first step, since the simulator reads start velocities when it is built and
    // later calls are refused.
    set_velocity(world, body, v0);
    for (int n = 1; n <= 4; ++n) {
        world.step();
        const RowMatX3d p = read_positions(world, body);
        RowMatX3d expected = m.V;
        // Motion linear in time is reproduced exactly by BDF2, so the offset is n * 0.02 * c, for
        // example (0.032, -0.008, 0.02) after step 4. Checking from n = 1 also covers the first
        // step, which has no earlier step to use as history.
        expected.rowwise() += (0.02 * n) * c;
        EXPECT_LT((p - expected).cwiseAbs().maxCoeff(), 1e-10) << "step " << n;
        const RowMatX3d v = world.registry.get<ShellVelocities>(body).value;
        EXPECT_LT((v.rowwise() - c).cwiseAbs().maxCoeff(), 1e-8) << "step " << n;
    }
}

// A plate clamped along its edge x = 0 (the first two rows of vertices
// pinned) sags under gravity: every solve converges, the pinned vertices
// never move, the total energy never rises and the plate comes to rest in
// the equilibrium a Static step finds, near the tip deflection of a clamped
// plate strip, q L^4 / (8 D).
TEST(ShellSimulation, ClampedPlateSagsToRest) {
    // A lambda called on the spot, so the list can be const although one config is edited between
    // the two entries. The second keeps the same modulus and thickness and differs in its bending
    // model alone.
    const std::vector<BodyCase> cases = [] {
        std::vector<BodyCase> out;
        ShellConfig c;
        c.youngs_modulus = 1e7;
        c.thickness = 0.01;
        out.push_back({"bac", c});
        c.bending_model = BendingModel::QuadraticLagrange;
        out.push_back({"quadratic", c});
        return out;
    }();
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.label);
        WorldConfig config = config_with(TimeStepping::BackwardEuler, 0.02);
        // Looser than the 1e-9 of config_with. This bound limits how precisely rest is reached,
        // and the checks at the end of the test are set with that in mind.
        config.newton.tolerance = 1e-5;
        World world = make_world(config);
        const double side = 0.2;
        const int res = 6;
        test::TriMesh m = grid_mesh(res, false);
        m.V *= side;
        const Entity body = add_shell(world, m.V, m.F, c.config);
        // The grid spacing is 0.2 / 6 = 0.0333, so a tolerance of 0.04 catches the vertex rows at
        // x = 0 and 0.0333 but not the one at 0.0667. Two rows are needed: pinning a single row
        // would hold the edge in place yet let the plate rotate about it like a hinge.
        pin_face(world, body, 0, 0.0, 1.2 * side / res);
        const std::vector<std::int32_t> pinned = world.registry.get<ShellPinnedVertices>(body).value;
        // Two rows of 7 vertices make 14. This catches a tolerance that selects too few or too
        // many rows before the loop relies on the list.
        ASSERT_EQ(pinned.size(), 2u * (res + 1));

        // Starting from infinity lets the first energy pass whatever its value, since the slack
        // added below leaves the bound infinite.
        double previous = std::numeric_limits<double>::infinity();
        RowMatX3d p;
        for (int step = 0; step < 150; ++step) {
            world.step();
            ASSERT_TRUE(world.last_report().converged) << "step " << step;
            p = read_positions(world, body);
            // Exact equality, not a tolerance: pinned vertices must keep the very bits of their
            // starting coordinates over all 150 steps.
            for (std::int32_t v : pinned) EXPECT_EQ(RowMatX3d(p.row(v)), RowMatX3d(m.V.row(v)));
            // Backward Euler damps motion by itself, so the total of kinetic, elastic and
            // gravitational energy should fall steadily until the plate rests. 150 steps of 0.02 s
            // cover 3 s of motion.
            const double e = total_energy(world);
            // Near rest the plate still moves by steps below the tolerance, and
            // the energy then changes at its own round-off (about 1e-12 relative).
            EXPECT_LE(e, previous + 1e-10 * std::abs(previous)) << "step " << step;
            previous = e;
        }
        const RowMatX3d v = world.registry.get<ShellVelocities>(body).value;
        EXPECT_LT(v.cwiseAbs().maxCoeff(), 1e-6);
        // One further step confirms rest from the positions as well, so a small velocity at a
        // turning point of an oscillation would not be enough to pass.
        world.step();
        EXPECT_LT((read_positions(world, body) - p).cwiseAbs().maxCoeff(), 1e-8);

        // One Static step of the same plate finds the same equilibrium.
        WorldConfig static_config = config;
        // Every other setting, the mesh and the pins match the dynamic run, so both solves look
        // for a minimum of the same potential energy and may differ only by solver tolerance.
        static_config.time_stepping = TimeStepping::Static;
        World still = make_world(static_config);
        const Entity twin = add_shell(still, m.V, m.F, c.config);
        pin_face(still, twin, 0, 0.0, 1.2 * side / res);
        still.step();
        EXPECT_TRUE(still.last_report().converged);
        EXPECT_LT((read_positions(still, twin) - p).cwiseAbs().maxCoeff(), 1e-5);

        // From here on h is the shell thickness, not the time step.
        const double nu = c.config.poisson_ratio, h = c.config.thickness;
        // Bending stiffness of a plate per unit width. With a modulus of 1e7 and a thickness of
        // 0.01 the numerator is 10, so D is 0.8333 / (1 - nu^2).
        const double D = c.config.youngs_modulus * h * h * h / (12.0 * (1.0 - nu * nu));
        // Weight per unit area: density times thickness times gravity.
        const double q = c.config.density * h * g;
        // The clamp ends at the second pinned row, so the free length is 0.2 - 0.0333 = 0.1667,
        // not the full side. Since L enters to the fourth power, using 0.2 would more than double
        // the predicted sag.
        const double L = side - side / res;
        const double strip = q * L * L * L * L / (8.0 * D);
        // The plate starts flat at z = 0, so the lowest z with its sign flipped is the largest
        // deflection.
        const double tip = -p.col(2).minCoeff();
        // A coarse mesh clamps softly and the squared-Laplacian form relaxes
        // at free edges, so both models sag more than the strip, but within
        // a factor of two (a misplaced factor in the stiffness would not).
        EXPECT_GT(tip, 1.0 * strip) << "strip theory " << strip;
        EXPECT_LT(tip, 2.0 * strip) << "strip theory " << strip;
    }
}

// The same world stepped on one worker thread and on eight ends in the same
// state, bit for bit.
TEST(ShellSimulation, ResultDoesNotDependOnTheThreadCount) {
    // The world is built, stepped and read back inside the lambda, so the whole run happens under
    // the thread count that on_threads sets.
    auto run = [] {
        World world = make_world(config_with(TimeStepping::BDF2, 0.01));
        test::TriMesh m = grid_mesh(10, true);
        // The two bodies differ in membrane model, bending model and strain limiting, so one run
        // covers the parallel assembly of both kinds of shell.
        ShellConfig bac;
        bac.strain_limit = true;
        const Entity a = add_shell(world, m.V, m.F, bac);
        ShellConfig quad;
        quad.bending_model = BendingModel::QuadraticLagrange;
        quad.membrane_model = MembraneModel::NeoHookean;
        m.V.col(2).array() += 2.0;
        const Entity b = add_shell(world, m.V, m.F, quad);
        pin_face(world, a, 0, 0.0);
        pin_face(world, b, 1, 0.0);
        for (int step = 0; step < 8; ++step) world.step();
        // Each grid has 11 * 11 = 121 vertices, so the result has 242 rows, with body a stacked
        // above body b by the comma initializer.
        RowMatX3d out(2 * m.V.rows(), 3);
        out << read_positions(world, a), read_positions(world, b);
        return out;
    };
    const RowMatX3d one = test::on_threads(1, run);
    const RowMatX3d eight = test::on_threads(8, run);
    // Floating-point addition is not associative, so bitwise equality holds only if partial sums
    // are combined in an order that does not depend on the number of threads. Any reduction added
    // to the solver or the terms must keep to that.
    EXPECT_EQ(one, eight);
}

// A sheet dropped onto a contact plane stays above it and comes to rest on it.
TEST(ShellSimulation, SheetLandsOnAContactPlane) {
    WorldConfig config = config_with(TimeStepping::BackwardEuler, 0.01);
    config.newton.tolerance = 1e-4;
    config.newton.criterion = ConvergenceCriterion::VelocityInfNorm;
    World world = make_world(config);
    test::TriMesh m = grid_mesh(4, false);
    m.V *= 0.5;
    // The sheet starts 0.03 above the plane, well outside the contact range dhat of 0.005, so it
    // must first fall and then be caught.
    m.V.col(2).array() += 0.03;
    ShellConfig sc;
    sc.youngs_modulus = 1e6;
    sc.thickness = 0.002;
    const Entity body = add_shell(world, m.V, m.F, sc);
    contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    contact::Config cc;
    cc.dhat = 0.005;
    cc.kappa = 1e3;
    contact::enable(world, cc);

    double lowest = std::numeric_limits<double>::infinity();
    RowMatX3d last;
    for (int step = 0; step < 80; ++step) {
        world.step();
        last = read_positions(world, body);
        // The minimum is taken over all steps, so a brief dip through the plane during impact
        // fails the test even if the sheet recovers by the end.
        lowest = std::min(lowest, last.col(2).minCoeff());
    }
    // The midsurface keeps half the thickness off the plane.
    EXPECT_GT(lowest, 0.5 * sc.thickness);
    // Free fall alone would have carried it 3 m down.
    EXPECT_LT(last.col(2).maxCoeff(), cc.dhat + 0.5 * sc.thickness);

    ImplicitSimulator& sim = simulator_of(world);
    std::vector<std::string> modules;
    for (const auto& mod : sim.modules()) modules.emplace_back(mod->name());
    // Only the two ends of the list are fixed here, so other modules may sit between contact and
    // shells.
    EXPECT_EQ(modules.front(), "contact");
    EXPECT_EQ(modules.back(), "shells");
    const SurfaceRegistry* surfaces = sim.published_data().find<SurfaceRegistry>();
    ASSERT_NE(surfaces, nullptr);
    int shell_surfaces = 0;
    for (const ContactSurface& s : *surfaces) {
        // The registry may hold surfaces of other owners, so those of this body are filtered out
        // and counted. The count checked after the loop also keeps the expectations inside from
        // being skipped unnoticed.
        if (s.owner != body) continue;
        ++shell_surfaces;
        EXPECT_EQ(s.parent_block_id, sim.state().block_id_required("shell_position"));
        // Half the thickness of 0.002. This offset is what keeps the midsurface 0.001 above the
        // plane in the check on the lowest point.
        EXPECT_DOUBLE_EQ(s.contact_offset, 0.001);
    }
    EXPECT_EQ(shell_surfaces, 1);
    auto& solver = dynamic_cast<NewtonSolver&>(sim.nonlinear_stage()->solver());
    bool has_contact_term = false;
    for (const auto& t : solver.terms()) has_contact_term |= t->name() == "ipc_contact";
    EXPECT_TRUE(has_contact_term);
}

// Structure is baked at the first step: new pins and new bodies are refused
// at the call, start-state edits are accepted and then overwritten by the
// next step.
// Structural edits and writes of the start state the simulator has read are
// refused once a step has been taken (a start-state write would be lost).
TEST(ShellSimulation, EditsAfterTheFirstStep) {
    const std::string refused =
        ": the world's structure is fixed after its first step. The DOF layout, terms, and per-body slices are "
        "baked then; build the world's structure before stepping it";
    const test::TriMesh m = grid_mesh(2, false);
    // apply is a plain function pointer, which accepts only lambdas without captures. That is why
    // the mesh is handed in as an argument.
    struct Edit {
        std::string label;
        void (*apply)(World&, Entity, const test::TriMesh&);
        std::string message;
    };
    // All five calls must throw, the two start-state setters included. The empty pin list shows
    // that the refusal depends on the world having stepped and not on what the call would change.
    const std::vector<Edit> edits = {
        {"shells::pin_vertices", [](World& w, Entity e, const test::TriMesh&) { pin_vertices(w, e, {}); },
         "shells::pin_vertices" + refused},
        {"shells::pin_face", [](World& w, Entity e, const test::TriMesh&) { pin_face(w, e, 1, 0.0); },
         "shells::pin_face" + refused},
        {"shells::add_shell",
         [](World& w, Entity, const test::TriMesh& mm) { add_shell(w, mm.V, mm.F, ShellConfig{}); },
         "shells::add_shell" + refused},
        {"set_initial_positions",
         [](World& w, Entity e, const test::TriMesh& mm) {
             set_initial_positions(w, e, RowMatX3d::Constant(mm.V.rows(), 3, 7.0));
         },
         "shells::set_initial_positions: the world has already stepped; a shell body's positions are read when the "
         "simulator is built, so set them before the first step"},
        {"set_velocity",
         [](World& w, Entity e, const test::TriMesh& mm) {
             set_velocity(w, e, RowMatX3d::Constant(mm.V.rows(), 3, 1.0));
         },
         "shells::set_velocity: the world has already stepped; a shell body's velocities are read when the "
         "simulator is built, so set them before the first step"},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.label);
        // A fresh world for each edit, so one refused call cannot influence the next case.
        World world = make_world(config_with(TimeStepping::BackwardEuler, 0.01));
        const Entity body = add_shell(world, m.V, m.F, ShellConfig{});
        world.step();
        const RowMatX3d after_one = read_positions(world, body);
        const RowMatX3d v_after_one = world.registry.get<ShellVelocities>(body).value;
        const std::uint64_t stamp = structure_stamp(world.registry);
        const std::size_t alive = world.registry.alive();
        // These refusals are std::runtime_error, while bad arguments give std::invalid_argument.
        // Neither type derives from the other, so throwing the wrong one escapes the catch and
        // fails the test.
        try {
            edit.apply(world, body, m);
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), edit.message);
        }
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(world.registry.alive(), alive);
        EXPECT_TRUE(world.registry.get<ShellPinnedVertices>(body).value.empty());
        EXPECT_EQ(read_positions(world, body), after_one);
        EXPECT_EQ(world.registry.get<ShellVelocities>(body).value, v_after_one);
        world.step();
        const RowMatX3d p = read_positions(world, body);
        // The sheet must go on falling as if nothing had happened: from -0.000981 after one step
        // to -0.002943 after two, so even its highest vertex is now below the earlier lowest one.
        EXPECT_LT(p.col(2).maxCoeff(), after_one.col(2).minCoeff());
        // Compared with the original mesh: positions of 7 would show here at once, and a velocity
        // of 1 m/s would shift x and y by 0.01 in a single step.
        EXPECT_LT((p.leftCols(2) - m.V.leftCols(2)).cwiseAbs().maxCoeff(), 1e-10);
    }
}

// A refused call leaves the world as it was (entities, stamp, the body's
// components) and its bodies fall exactly as in a world that never saw it.
TEST(ShellSimulation, RefusedCallsLeaveTheWorldSteppable) {
    // Being constexpr, nan and inf can be read inside the captureless lambdas of the case table,
    // which must convert to function pointers.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const test::TriMesh m = grid_mesh(2, false);  // 9 vertices, 8 triangles; 0, 1, 2 on one line
    struct Scene {
        World world = make_world(config_with(TimeStepping::BackwardEuler, 0.01));
        Entity control, target;
    };
    // Builds the same two sheets every time. The target receives the bad call, and the control
    // shows whether a refused call disturbs an unrelated body. The 2 m shift in x keeps them
    // apart.
    auto scene = [&] {
        Scene s;
        s.control = add_shell(s.world, m.V, m.F, ShellConfig{});
        RowMatXd V = m.V;
        V.col(0).array() += 2.0;
        s.target = add_shell(s.world, V, m.F, ShellConfig{});
        return s;
    };
    // Flattens what a half-finished call could have changed into one vector that can be compared
    // exactly: the target's positions, velocities and pins, then the number of shell configs. For
    // an untouched scene that is 27 + 27 + 0 + 1 = 55 numbers.
    auto values = [](const Scene& s) {
        const Registry& r = s.world.registry;
        const RowMatX3d& x = r.get<ShellPositions>(s.target).value;
        const RowMatX3d& v = r.get<ShellVelocities>(s.target).value;
        std::vector<double> out(x.data(), x.data() + x.size());
        out.insert(out.end(), v.data(), v.data() + v.size());
        for (std::int32_t p : r.get<ShellPinnedVertices>(s.target).value) out.push_back(p);
        out.push_back(static_cast<double>(r.find_storage<ShellConfig>()->size()));
        return out;
    };
    auto V_with = [&](Eigen::Index row, int col, double value) {
        RowMatXd V = m.V;
        V(row, col) = value;
        return V;
    };
    // Without replace the extra triangles are appended, so the first one has index 8. With
    // replace, the last row is moved over the given row and the tail is cut off: {4, 4, 5} with
    // replace 3 leaves 8 triangles, and the error must name triangle 3.
    auto F_with = [&](std::vector<std::array<std::int32_t, 3>> extra, Eigen::Index replace = -1) {
        RowMatX3i F(m.F.rows() + static_cast<Eigen::Index>(extra.size()), 3);
        F.topRows(m.F.rows()) = m.F;
        for (std::size_t k = 0; k < extra.size(); ++k)
            F.row(m.F.rows() + static_cast<Eigen::Index>(k)) << extra[k][0], extra[k][1], extra[k][2];
        if (replace >= 0) {
            F.row(replace) = F.row(F.rows() - 1);
            // conservativeResize keeps the remaining rows, where a plain resize could discard
            // them.
            F.conservativeResize(F.rows() - 1, 3);
        }
        return F;
    };
    auto config = [](void (*edit)(ShellConfig&)) {
        ShellConfig c;
        edit(c);
        return c;
    };
    struct Case {
        std::string name;
        std::function<void(World&, Entity)> call;
        std::string message;
    };
    // Captures by value because the returned callable outlives these parameters; references would
    // dangle by the time the case runs.
    auto add = [&](RowMatXd V, RowMatX3i F, ShellConfig c = ShellConfig{}, double mu = 0.0) {
        return [=](World& w, Entity) { add_shell(w, V, F, c, mu); };
    };
    const std::string A = "shells::add_shell: ";
    const std::string pin_range = "extract_shell_host: pinned vertex index out of range (per-body)";
    const std::string E = A + "config.youngs_modulus must be finite and > 0";
    const std::string nu = A + "config.poisson_ratio must lie in (-1, 1)";
    const std::string h = A + "config.thickness must be finite and > 0";
    const std::string rho = A + "config.density must be finite and > 0";
    const std::string ratio = A + "config.strain_limit_ratio must be finite and > 1 when strain_limit is on";
    // Many cases sit right at a limit. Two extra triangles on the border edge 0-1 make three in
    // total, one above the two allowed. Index 9 is the first past 9 vertices, and the valid 0
    // before it must not stay pinned. -1.4e154 squared is 1.96e308, just above the largest double
    // of about 1.798e308.
    const std::vector<Case> cases = {
        {"vertex NaN", add(V_with(4, 1, nan), m.F), A + "vertex 4 has a non-finite coordinate"},
        {"vertex inf", add(V_with(8, 2, -inf), m.F), A + "vertex 8 has a non-finite coordinate"},
        {"collinear triangle", add(m.V, F_with({{0, 1, 2}})), A + "triangle 8 has zero rest area"},
        {"repeated corner", add(m.V, F_with({{4, 4, 5}}, 3)), A + "triangle 3 has zero rest area"},
        {"coincident vertices", add(V_with(4, 0, 0.0), m.F), A + "triangle 1 has zero rest area"},
        {"non-manifold edge", add(m.V, F_with({{0, 1, 4}, {0, 1, 4}})),
         A + "build_shell_topology: non-manifold edge (>2 incident triangles)"},
        {"E 0", add(m.V, m.F, config([](ShellConfig& c) { c.youngs_modulus = 0.0; })), E},
        {"E inf", add(m.V, m.F, config([](ShellConfig& c) { c.youngs_modulus = inf; })), E},
        {"E NaN", add(m.V, m.F, config([](ShellConfig& c) { c.youngs_modulus = nan; })), E},
        {"nu -1", add(m.V, m.F, config([](ShellConfig& c) { c.poisson_ratio = -1.0; })), nu},
        {"nu 1", add(m.V, m.F, config([](ShellConfig& c) { c.poisson_ratio = 1.0; })), nu},
        {"nu NaN", add(m.V, m.F, config([](ShellConfig& c) { c.poisson_ratio = nan; })), nu},
        {"thickness 0", add(m.V, m.F, config([](ShellConfig& c) { c.thickness = 0.0; })), h},
        {"thickness inf", add(m.V, m.F, config([](ShellConfig& c) { c.thickness = inf; })), h},
        {"density -1", add(m.V, m.F, config([](ShellConfig& c) { c.density = -1.0; })), rho},
        {"density NaN", add(m.V, m.F, config([](ShellConfig& c) { c.density = nan; })), rho},
        {"membrane model 7",
         add(m.V, m.F, config([](ShellConfig& c) { c.membrane_model = static_cast<MembraneModel>(7); })),
         A + "config.membrane_model 7 is not a MembraneModel"},
        {"bending model -1",
         add(m.V, m.F, config([](ShellConfig& c) { c.bending_model = static_cast<BendingModel>(-1); })),
         A + "config.bending_model -1 is not a BendingModel"},
        {"strain-limit ratio 1",
         add(m.V, m.F, config([](ShellConfig& c) { c.strain_limit = true, c.strain_limit_ratio = 1.0; })), ratio},
        {"strain-limit ratio 0.9",
         add(m.V, m.F, config([](ShellConfig& c) { c.strain_limit = true, c.strain_limit_ratio = 0.9; })), ratio},
        {"strain-limit ratio NaN",
         add(m.V, m.F, config([](ShellConfig& c) { c.strain_limit = true, c.strain_limit_ratio = nan; })), ratio},
        {"strain-limit ratio inf",
         add(m.V, m.F, config([](ShellConfig& c) { c.strain_limit = true, c.strain_limit_ratio = inf; })), ratio},
        {"friction inf", add(m.V, m.F, ShellConfig{}, inf), A + "friction_mu must be finite"},
        {"initial positions NaN",
         [&](World& w, Entity b) { set_initial_positions(w, b, RowMatX3d(V_with(2, 0, nan))); },
         "shells::set_initial_positions: X must be finite (row 2 is not)"},
        {"velocity inf",
         [&](World& w, Entity b) { set_velocity(w, b, RowMatX3d(V_with(0, 2, inf))); },
         "shells::set_velocity: v must be finite (row 0 is not)"},
        // Finite values whose square overflows the first step's energy.
        {"initial positions 1e200",
         [&](World& w, Entity b) { set_initial_positions(w, b, RowMatX3d(V_with(3, 2, 1e200))); },
         "shells::set_initial_positions: X row 3 has a component of 1e+200 m, whose square overflows the energy "
         "(every component must stay below 1.341e+154 m)"},
        {"initial positions -1.4e154",
         [&](World& w, Entity b) { set_initial_positions(w, b, RowMatX3d(V_with(1, 0, -1.4e154))); },
         "shells::set_initial_positions: X row 1 has a component of -1.4e+154 m, whose square overflows the "
         "energy (every component must stay below 1.341e+154 m)"},
        {"velocity 1e200",
         [&](World& w, Entity b) { set_velocity(w, b, RowMatX3d(V_with(2, 1, -1e200))); },
         "shells::set_velocity: v row 2 has a component of -1e+200 m/s, whose square overflows the energy (every "
         "component must stay below 1.341e+154 m/s)"},
        {"pin past the vertices", [](World& w, Entity b) { pin_vertices(w, b, {0, 9}); }, pin_range},
        {"negative pin", [](World& w, Entity b) { pin_vertices(w, b, {-1}); }, pin_range},
        {"pin_face coord NaN", [](World& w, Entity b) { pin_face(w, b, 0, nan, 1.0); },
         "shells::pin_face: coord must be finite"},
        {"pin_face tol NaN", [](World& w, Entity b) { pin_face(w, b, 0, 0.0, nan); },
         "shells::pin_face: tol must be >= 0"},
        {"pin_face tol -1", [](World& w, Entity b) { pin_face(w, b, 0, 0.0, -1.0); },
         "shells::pin_face: tol must be >= 0"},
    };

    // A world that never sees a bad call provides the expected positions for all cases.
    Scene reference = scene();
    reference.world.step();
    reference.world.step();
    const RowMatX3d control = read_positions(reference.world, reference.control);
    const RowMatX3d target = read_positions(reference.world, reference.target);
    // Two steps drop the sheet by 0.002943 m. Without this check the comparisons below would also
    // hold for worlds in which nothing moves.
    ASSERT_LT(control.col(2).maxCoeff(), -1e-4);  // it fell

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = scene();
        const std::size_t alive = s.world.registry.alive();
        const std::uint64_t stamp = structure_stamp(s.world.registry);
        // Taken after the scene is complete and before the call, so any difference found
        // afterwards was caused by the call.
        const std::vector<double> before = values(s);
        try {
            c.call(s.world, s.target);
            ADD_FAILURE() << "expected an error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(s.world.registry.alive(), alive);
        EXPECT_EQ(structure_stamp(s.world.registry), stamp);
        EXPECT_EQ(values(s), before);
        s.world.step();
        s.world.step();
        // Exact equality is possible because identical worlds step to identical bits. Even a
        // leftover that the snapshot does not cover, if it influenced the solve, would show up
        // here.
        EXPECT_EQ(read_positions(s.world, s.control), control);
        EXPECT_EQ(read_positions(s.world, s.target), target);
    }
}

// The edges of each range are accepted.
TEST(ShellSimulation, ValuesInsideTheRangesAreAccepted) {
    const test::TriMesh m = grid_mesh(1, false);
    // Values close to both open ends of (-1, 1), plus 0 and 0.49. The ends themselves are refused,
    // as the test above checks.
    for (const double nu : {-0.99, 0.0, 0.49, 0.99}) {
        World world = make_world(config_with(TimeStepping::BackwardEuler, 0.01));
        ShellConfig c;
        c.poisson_ratio = nu;
        c.strain_limit = true;
        c.strain_limit_ratio = 1.05;
        const Entity body = add_shell(world, m.V, m.F, c);
        // Together with the face x = 0 below, this holds vertices 0, 2 and 3 of the four and
        // leaves vertex 1 free. Vertex 0 is named by both calls, so overlapping selections must be
        // accepted.
        pin_vertices(world, body, {0, 3});
        pin_face(world, body, 0, 0.0, 1e-12);  // the smallest tolerance still selects the vertices at 0
        world.step();
        const RowMatX3d x = read_positions(world, body);
        EXPECT_TRUE(x.allFinite()) << nu;
        EXPECT_LT(x(1, 2), 0.0) << nu;  // the free corner sags
        // Exactly zero: a pinned vertex keeps its starting height without any round-off.
        EXPECT_EQ(x(0, 2), 0.0) << nu;
    }
    // Without strain limiting the ratio is never read.
    World world = make_world(config_with(TimeStepping::BackwardEuler, 0.01));
    ShellConfig c;
    // The same kind of value is rejected when strain_limit is on, where the ratio must exceed 1.
    // With the default of off, both add_shell and the step must accept it.
    c.strain_limit_ratio = 0.5;
    add_shell(world, m.V, m.F, c);
    world.step();
    EXPECT_TRUE(world.last_report().converged);
}

}  // namespace
}  // namespace quoril::shells
