// Creating subspace bodies and reading them back; refusals leave the world as
// it was.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "mpm/mpm_api.hpp"
#include "mpm/mpm_components.hpp"
#include "subspace/subspace_api.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

// Two hex bodies share one basis, a tet body has a modal one, and a plain solid on the same hex
// mesh serves as the counterexample that must not be taken for a subspace body.
TEST(SubspaceApi, AddersAttachTheSolidTheTagTheBasisAndZeroState) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = two_hexes();
    const TetMesh tet = make_beam_tet_mesh(Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(1, 1, 1));
    const Basis shared = generic_handles_basis(hex.vertices, 2);
    EXPECT_EQ(subspace::num_bodies(world), 0);
    // The trailing arguments are the positive-definite projection and the friction coefficient,
    // read back below as false and 0.25. The next body leaves both out and shows that projection
    // is on by default.
    const Entity a = subspace::add_hex_body(world, hex, snh(), 1000.0, shared, false, 0.25);
    const Entity b = subspace::add_hex_body(world, hex, Corotational(LameParams{1e4, 4e4}), 500.0, shared);
    const Entity c = subspace::add_tet_body(world, tet, ARAP(LameParams{1e4, 4e4}), 800.0,
                                            modal_basis(tet.vertices, 5));
    const Entity plain = fem::add_hex_solid(world, hex, snh(), 1000.0);
    // The world now holds four solids, but the plain one is not counted.
    EXPECT_EQ(subspace::num_bodies(world), 3);
    const Registry& reg = world.registry;
    for (Entity e : {a, b, c}) {
        EXPECT_TRUE(reg.all_of<SubspaceOwned>(e));
        EXPECT_FALSE(reg.all_of<LumpedMass>(e));  // consistent mass
        EXPECT_TRUE(reg.all_of<HexElements>(e) || reg.all_of<TetElements>(e));
    }
    EXPECT_FALSE(reg.all_of<SubspaceOwned>(plain));
    EXPECT_TRUE(reg.get<SubspaceBody>(a).basis == shared);
    EXPECT_TRUE(reg.get<SubspaceBody>(b).basis == shared);
    EXPECT_FALSE(reg.get<SubspaceBody>(a).project_positive_definite);
    EXPECT_TRUE(reg.get<SubspaceBody>(b).project_positive_definite);
    EXPECT_EQ(reg.get<FrictionCoefficient>(a).value, 0.25);
    EXPECT_EQ(reg.get<BodyMaterialModel>(b).value, static_cast<std::int32_t>(MaterialModel::Corotational));
    // The state has one entry per basis column: two handles of 12 columns give 24, and the modal
    // basis of the tet body gives 5.
    EXPECT_EQ(subspace::read_state(world, a).z, Eigen::VectorXd::Zero(24));
    EXPECT_EQ(subspace::read_state(world, c).z, Eigen::VectorXd::Zero(5));
    // Exact equality is right here: positions are x0 + B z, and with z zero the product adds
    // nothing, so no rounding can creep in.
    EXPECT_EQ(subspace::deformed_positions(world, a).value, hex.vertices);
    EXPECT_EQ(subspace::deformed_positions(world, c).value, tet.vertices);
    // Both bodies hold their own copy.
    EXPECT_NE(reg.get<SubspaceBody>(a).basis.B.data(), reg.get<SubspaceBody>(b).basis.B.data());
}

// Two different failures are kept apart: an entity that is alive but has no reduced state, and a
// handle whose entity is gone. The second is reported as such by both read functions.
TEST(SubspaceApi, ReadBackOfAPlainSolidOrADeadHandleIsTheMissingComponentError) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    const Entity plain = fem::add_hex_solid(world, hex, snh(), 1000.0);
    const Entity body = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    expect_throw_message<std::runtime_error>([&] { (void)subspace::read_state(world, plain); },
                                             entity_to_string(plain) + " has no ReducedState");
    // The handle is kept after the entity is destroyed. It can still be printed, which lets the
    // expected message name it.
    world.registry.destroy(body);
    expect_throw_message<std::runtime_error>([&] { (void)subspace::read_state(world, body); },
                                             entity_to_string(body) + " is not an entity of this world");
    expect_throw_message<std::runtime_error>([&] { (void)subspace::deformed_positions(world, body); },
                                             entity_to_string(body) + " is not an entity of this world");
}

// A table of bad calls runs against one world that already holds a valid body. After each refusal
// that body and the registry are compared with their earlier state, so a call that fails halfway
// through and leaves something behind is caught at its own case.
TEST(SubspaceApi, BadInputIsRefusedAtTheCallWithTheWorldUnchanged) {
    World world = make_world(gravity_config());
    const HexMesh hex = unit_cube_hex();
    const Entity control = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    const Basis good = translation_basis(hex.vertices);
    // One node short: 21 entries, while num_nodes still says 8 and so calls for 24.
    Basis short_x0 = good;
    short_x0.x0.conservativeResize(21);
    Basis wrong_cols = good;
    wrong_cols.r_modal = 4;
    // Row 5 is the z component of node 1, as rows run 3 * node + component. The message reports
    // the matrix indices, not the node.
    Basis nan_B = good;
    nan_B.B(5, 1) = std::numeric_limits<double>::quiet_NaN();
    Basis inf_x0 = good;
    inf_x0.x0[3] = std::numeric_limits<double>::infinity();
    // This basis is consistent in itself, with 12 nodes throughout, so the only thing wrong is
    // that the cube it is attached to has 8.
    Basis more_nodes = modal_basis(two_hexes().vertices, 3);
    more_nodes.num_nodes = 12;
    const RowMatX3d seven = hex.vertices.topRows(7);
    Basis zero_B = good;
    zero_B.B.setZero();
    // The entry is finite and passes the non-finite check, but its square, 1e400, is beyond the
    // largest double of about 1.8e308, so the column's squared norm becomes infinite.
    Basis huge_B = good;
    huge_B.B(4, 2) = 1e200;
    // The other two columns stay intact, so this reaches the check on single columns instead of
    // the one for an all-zero B.
    Basis zero_col = good;
    zero_col.B.col(1).setZero();
    // A fourth column is added as an almost exact copy of the first. The resize keeps the three
    // old columns but leaves the new one uninitialized, so it must be assigned before use.
    // Strictly the four are independent; the refusal comes from the relative threshold, as
    // 3.31e-10 is below 1e-07.
    Basis dependent = good;
    dependent.r_modal = 4;
    dependent.B.conservativeResize(Eigen::NoChange, 4);
    // Off column 0 by 1e-9 in one entry: sqrt(7/8) 1e-9 of it lies outside the
    // translations, sqrt(7) / 8 1e-9 = 3.31e-10 of its length.
    dependent.B.col(3) = good.B.col(0);
    dependent.B(1, 3) += 1e-9;
    // Every nonzero entry survives the scaling, so B is not all zeros, but a square of about
    // 1e-600 is far below the smallest double and rounds to 0. The first column already fails,
    // hence column 0 in the message.
    Basis tiny = good;
    tiny.B *= 1e-300;
    HexMesh empty;
    // B is resized along with r_modal so that the declared and actual shapes agree at 24 x 0.
    // Otherwise the shape mismatch would be a second reason to refuse it.
    Basis no_cols = good;
    no_cols.r_modal = 0;
    no_cols.B.resize(24, 0);
    // Declared handles, off the group-major layout the handles path reads.
    Basis broken_handles = handles_basis(hex.vertices, 2);
    // Row 18 is node 6, component 0; column 13 is 12 * 1 + 3 * 0 + 1, so handle 1, component 1.
    // The layout couples a row only to columns of its own component, so this entry has to be zero.
    broken_handles.B(3 * 6, 12 + 1) = 0.5;
    Basis broken_tet_handles = handles_basis(unit_tet().vertices, 1);
    // Row 7 is node 2, component 1, and column 7 is handle 0, j = 2, component 1. The entry lies
    // where the layout allows one, but w_k(i) * aug_j(i) must be the same for all three
    // components, and scaling one of them breaks that.
    broken_tet_handles.B(3 * 2 + 1, 3 * 2 + 1) *= 1.5;

    // The name goes into the failure trace, since the assertions in the loop are shared by all
    // cases and a line number alone would not tell which one failed.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // The lambdas capture by reference and run only in the loop below, so the meshes, the bases
    // and the world must outlive the table. The solid checks on mesh, density and friction come
    // first, then those on the basis, and last the fem calls that a subspace body refuses.
    const std::vector<Case> cases = {
        {"empty mesh", [&] { subspace::add_hex_body(world, empty, snh(), 1000.0, good); },
         "fem: a hex_q1 body needs a non-empty mesh"},
        {"zero density", [&] { subspace::add_hex_body(world, hex, snh(), 0.0, good); },
         "fem: a hex_q1 body needs a positive density"},
        {"NaN density", [&] { subspace::add_tet_body(world, unit_tet(), snh(), std::nan(""), translation_basis(unit_tet().vertices)); },
         "fem: a tet_p1 body needs a positive density"},
        {"negative friction", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, good, true, -0.1); },
         "fem::add_hex_solid: friction_mu must be >= 0"},
        {"short x0", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, short_x0); },
         "subspace::add_hex_body: basis x0 has 21 entries, but 3 * num_nodes = 24"},
        {"NaN in B", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, nan_B); },
         "subspace::add_hex_body: basis B has a non-finite entry at (5, 1)"},
        {"infinite x0", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, inf_x0); },
         "subspace::add_hex_body: basis x0 has a non-finite entry at 3"},
        {"basis for fewer nodes",
         [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(seven)); },
         "subspace::add_hex_body: basis num_nodes (7) does not match world body num_nodes (8)"},
        {"basis for more nodes", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, more_nodes); },
         "subspace::add_hex_body: basis num_nodes (12) does not match world body num_nodes (8)"},
        {"tet basis for more nodes",
         [&] { subspace::add_tet_body(world, unit_tet(), snh(), 1000.0, good); },
         "subspace::add_tet_body: basis num_nodes (8) does not match world body num_nodes (4)"},
        {"all-zero B", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, zero_B); },
         "subspace::add_hex_body: basis B is all zeros, so the body could not move"},
        {"no columns", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, no_cols); },
         "subspace::add_hex_body: basis has reduced size r_modal + 12 * num_handles = 0; a basis must have at least "
         "one column"},
        {"B overflowing", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, huge_B); },
         "subspace::add_hex_body: basis B column 2 is too large (its squared norm overflows)"},
        {"zero column", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, zero_col); },
         "subspace::add_hex_body: basis B column 1 is zero on every node of the mesh's elements; a rank-deficient "
         "basis leaves the reduced mass B^T M B singular"},
        {"nearly dependent column", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, dependent); },
         "subspace::add_hex_body: basis B column 3 depends linearly on the columns before it (only 3.31e-10 of its "
         "length lies outside their span, below 1e-07); a rank-deficient basis leaves the reduced mass B^T M B "
         "singular"},
        {"B scaled by 1e-300", [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, tiny); },
         "subspace::add_hex_body: basis B column 0 is too small (its squared norm underflows), so the reduced mass "
         "B^T M B would be singular; scale the basis up"},
        {"handles basis off the group-major layout",
         [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, broken_handles); },
         "subspace::add_hex_body: handles basis is not group-major B[3i+c, 12k+3j+c] = w_k(i) * aug_j(i) (node 6, "
         "handle 1)"},
        {"tet handles basis off the group-major layout",
         [&] { subspace::add_tet_body(world, unit_tet(), snh(), 1000.0, broken_tet_handles); },
         "subspace::add_tet_body: handles basis is not group-major B[3i+c, 12k+3j+c] = w_k(i) * aug_j(i) (node 2, "
         "handle 0)"},
        {"pin_face", [&] { fem::pin_face(world, control, 2, 0.0, 1e-6); },
         "fem::pin_face: " + entity_to_string(control) +
             " is a subspace body: it moves as x0 + B z, so pin it in its basis (zero rows of B at the held nodes, "
             "as a basis built from a pinned precompute world has) or hold it with boundary_conditions.attach"},
        {"set_velocity", [&] { fem::set_velocity(world, control, RowMatX3d::Ones(8, 3)); },
         "fem::set_velocity: " + entity_to_string(control) +
             " is a subspace body: it starts at rest and moves through its reduced coordinates, driven by forces "
             "(gravity, muscles, boundary conditions, contact)"},
        {"apply_affine_transform",
         [&] { fem::apply_affine_transform(world, control, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 1)); },
         "fem::apply_affine_transform: " + entity_to_string(control) +
             " is a subspace body: it starts from the rest mesh it was added with, so transform that mesh before "
             "subspace.add_hex_body / add_tet_body"},
    };
    // Taken once before the loop and not renewed, so each case is held against the state before
    // the first refusal.
    const std::size_t alive = world.registry.alive();
    const std::uint64_t stamp = structure_stamp(world.registry);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_throw_message<std::invalid_argument>(c.call, c.message);
        EXPECT_EQ(world.registry.alive(), alive);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(subspace::num_bodies(world), 1);
        // These three lines answer to the last three cases, which act on the control body itself:
        // pin_face would fill the pinned nodes, apply_affine_transform would lift the positions by
        // 1 in z, and set_velocity would leave ones in the velocities.
        EXPECT_EQ(world.registry.get<PinnedNode>(control).value, std::vector<std::int32_t>{});
        EXPECT_EQ(world.registry.get<Positions>(control).value, hex.vertices);
        EXPECT_TRUE(world.registry.get<Velocities>(control).value.isZero());
    }
    // With r_modal set to 4 and no handles, the declared size is 4 + 12 * 0 = 4 columns, while B
    // still has the 3 of the translation basis.
    expect_throw_message<std::invalid_argument>(
        [&] { subspace::add_hex_body(world, hex, snh(), 1000.0, wrong_cols); },
        "subspace::add_hex_body: basis B is 24 x 3, but its num_nodes and r_modal + 12 * num_handles call for 24 x 4");
    EXPECT_EQ(world.registry.alive(), alive);
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    // The control body still falls.
    world.step();
    // Column 2 of the translation basis moves the body along z, so a fall shows as a negative
    // third coordinate. The next line checks that it also reaches the full positions, on a node
    // that rests at height 0.
    EXPECT_LT(subspace::read_state(world, control).z[2], 0.0);
    EXPECT_LT(subspace::deformed_positions(world, control).value(0, 2), 0.0);
}

// The particle grid resizes before every step, which the generic path's
// reduced blocks cannot follow: whichever of the two comes second is refused
// at its adder, the world unchanged and its first body still moving. A
// handles basis takes the other path and shares the world.
TEST(SubspaceApi, GenericBodiesAndParticlesAreRefusedAtTheSecondAdd) {
    const HexMesh hex = unit_cube_hex();
    const TetMesh tet = unit_tet();
    RowMatX3d particles(8, 3);
    // The bits of i give a 2 x 2 x 2 block with spacing 0.05: i = 5 is binary 101, so x = 3.05, y
    // = 0 and z = 1.05. Starting at x = 3 keeps the particles away from the body near the origin.
    for (int i = 0; i < 8; ++i) particles.row(i) << 3.0 + 0.05 * (i & 1), 0.05 * ((i >> 1) & 1), 1.0 + 0.05 * (i >> 2);
    MpmMaterial material;
    material.model = MaterialModel::StableNeoHookean;
    material.mu = 1e4;
    material.lam = 1e4;
    // It returns the particle entity, so it can serve directly as the first adder of a case, where
    // the entity is tracked afterwards. As the second adder it is wrapped in a lambda that drops
    // the result.
    const auto add_particles = [&](World& w) {
        return mpm::add_mpm_particles(w, particles, material, MpmConfig{}, 1e-4, 0.0);
    };
    // This part of the message is common to both adders, so the wording is tested as one string
    // whichever side refuses.
    const std::string grid = "the particle grid is resized before every step, which moves the reduced coordinates";
    // The first adder must succeed and returns the entity whose fall is measured; the second is
    // the one under test.
    struct Case {
        const char* name;
        std::function<Entity(World&)> first;
        std::function<void(World&)> second;
        std::string message;  // empty: both are accepted and the world steps
    };
    // Both orders of adding are covered for a modal basis, which is refused, and for a handles
    // basis, which is accepted. The messages can name Entity{0} because each case starts from a
    // fresh world in which the first adder creates the first entity.
    const std::vector<Case> cases = {
        {"modal hex body beside particles", add_particles,
         [&](World& w) { subspace::add_hex_body(w, hex, snh(), 1000.0, translation_basis(hex.vertices)); },
         "subspace::add_hex_body: this basis (basis_kind \"modal\", r_modal 3, num_handles 0) puts the body on the "
         "generic (reduced-block) path, which cannot share a world with MPM particles (the world already has "
         "Entity{0}): " + grid + " that the body's contact surface, lifts and boundary conditions address. Simulate "
         "them in separate worlds, or give the subspace body a handles basis (basis_kind \"handles\")."},
        {"modal tet body beside particles", add_particles,
         [&](World& w) { subspace::add_tet_body(w, tet, snh(), 1000.0, translation_basis(tet.vertices)); },
         "subspace::add_tet_body: this basis (basis_kind \"modal\", r_modal 3, num_handles 0) puts the body on the "
         "generic (reduced-block) path, which cannot share a world with MPM particles (the world already has "
         "Entity{0}): " + grid + " that the body's contact surface, lifts and boundary conditions address. Simulate "
         "them in separate worlds, or give the subspace body a handles basis (basis_kind \"handles\")."},
        {"particles beside a modal body",
         [&](World& w) { return subspace::add_hex_body(w, hex, snh(), 1000.0, translation_basis(hex.vertices)); },
         [&](World& w) { add_particles(w); },
         "mpm::add_mpm_particles: MPM particles cannot share a world with a subspace body on the generic "
         "(reduced-block) path (the world already has Entity{0}, whose basis_kind is \"modal\" with r_modal 3 and "
         "num_handles 0): " + grid + " that its contact surface, lifts and boundary conditions address. Simulate "
         "them in separate worlds, or give the subspace body a handles basis (basis_kind \"handles\")."},
        {"handles hex body beside particles", add_particles,
         [&](World& w) { subspace::add_hex_body(w, hex, snh(), 1000.0, handles_basis(hex.vertices, 1)); }, ""},
        {"particles beside a handles body",
         [&](World& w) { return subspace::add_hex_body(w, hex, snh(), 1000.0, handles_basis(hex.vertices, 1)); },
         [&](World& w) { add_particles(w); }, ""},
    };
    // Gives the lowest z of either kind of body, so one check serves all cases. Particle positions
    // are a flat x, y, z array, so the heights sit at 2, 5, 8 and so on; a subspace body keeps
    // them in column 2 of its node matrix. The particle set must not be empty, as element 2 is
    // read first.
    const auto lowest = [](const World& w, Entity e) {
        if (const MpmParticles* p = w.registry.try_get<MpmParticles>(e)) {
            double z = p->positions[2];
            for (std::size_t i = 2; i < p->positions.size(); i += 3) z = std::min(z, p->positions[i]);
            return z;
        }
        return subspace::deformed_positions(w, e).value.col(2).minCoeff();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = make_world(gravity_config());
        const Entity first = c.first(world);
        // Measured after the first adder and before the second, so it is the height at rest before
        // any step has run.
        const double z0 = lowest(world, first);
        const std::size_t alive = world.registry.alive();
        const std::uint64_t stamp = structure_stamp(world.registry);
        // An accepted second body adds exactly one entity. A refused one must leave both the count
        // and the structure stamp as they were.
        if (c.message.empty()) {
            c.second(world);
            EXPECT_EQ(world.registry.alive(), alive + 1);
        } else {
            expect_throw_message<std::invalid_argument>([&] { c.second(world); }, c.message);
            EXPECT_EQ(world.registry.alive(), alive);
            EXPECT_EQ(structure_stamp(world.registry), stamp);
        }
        // The step runs on both branches: after a refusal it shows that the world is still usable,
        // and after an acceptance that the two kinds of body can be simulated together.
        world.step();
        EXPECT_LT(lowest(world, first), z0);  // it falls
    }
}

}  // namespace
}  // namespace quoril::test
