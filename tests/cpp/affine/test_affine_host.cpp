// Gathering affine bodies into the host: order, mass data, rest state.

#include <array>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_host.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"

namespace quoril::affine {
namespace {

TEST(AffineHost, FreshHostDefaults) {
    const AffineHost host;
    // A host that nothing has been gathered into has no bodies and no history, so its effective
    // timestep equals its timestep, 1/60 s as a double.
    EXPECT_EQ(host.body_count, 0);
    EXPECT_FALSE(host.has_history);
    EXPECT_EQ(host.timestep, 0.016666666666666666);
    EXPECT_EQ(host.effective_timestep, 0.016666666666666666);
    EXPECT_EQ(host.gravity, Eigen::Vector3d(0.0, 0.0, -9.81));
    EXPECT_EQ(host.time_stepping, TimeStepping::BackwardEuler);
}

TEST(AffineHost, GathersInCreationOrderWhateverThePoolOrder) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    const Entity b0 = add_affine_body(world, cube.V, cube.F);
    const Entity b1 = add_affine_body(world, cube.V, cube.F);
    const Entity b2 = add_affine_body(world, cube.V, cube.F);
    // Swap-and-pop puts b2 first in the pool and b0 last.
    const AffineBody body = world.registry.get<AffineBody>(b0);
    // The component is copied above because remove destroys the stored one. The pool goes from
    // [b0, b1, b2] to [b2, b1], and emplace then appends b0.
    world.registry.remove<AffineBody>(b0);
    world.registry.emplace<AffineBody>(b0, body);
    ASSERT_EQ(world.registry.storage<AffineBody>().packed(), (std::vector<Entity>{b2, b1, b0}));

    AffineHost host;
    EXPECT_EQ(gather_affine_bodies(world.registry, host), 3);
    EXPECT_EQ(host.body_count, 3);
    EXPECT_EQ(host.bodies.entities, (std::vector<Entity>{b0, b1, b2}));
    for (std::int32_t b = 0; b < 3; ++b) {
        // find is the inverse of the entities list, so body indices do not depend on the pool
        // order.
        EXPECT_EQ(host.bodies.find(host.bodies.entities[static_cast<std::size_t>(b)]), b);
        EXPECT_EQ(host.body_slots[b], b);
    }
}

TEST(AffineHost, MassDataAndRestStatePerBody) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube(Eigen::Vector3d(1.0, 2.0, 3.0));
    const auto box = test::box_surface(Eigen::Vector3d(2.0, 1.0, 0.5), Eigen::Vector3d(-1.0, 0.0, 4.0));
    const Entity c = add_affine_body(world, cube.V, cube.F, 1000.0, 2e6);
    const Entity b = add_affine_body(world, box.V, box.F, 300.0, 5e7);

    AffineHost host;
    ASSERT_EQ(gather_affine_bodies(world.registry, host), 2);
    EXPECT_EQ(host.bodies.entities, (std::vector<Entity>{c, b}));

    Matrix12d cube_mass = Matrix12d::Zero();
    for (int i = 0; i < 3; ++i) cube_mass(i, i) = 1000.0;
    // The unit cube weighs 1000 and its second moment about its centre is m/12 times the squared
    // side, 83.33 on each of the nine A entries. Taking moments about the centre of mass removes
    // the coupling between translation and A.
    for (int i = 3; i < 12; ++i) cube_mass(i, i) = 1000.0 / 12.0;
    EXPECT_TRUE(host.mass_matrices[0].isApprox(cube_mass, 1e-12));
    EXPECT_NEAR(host.orthogonality_weights[0], 2e6, 1e-6);
    // The weight is stiffness times volume. The box measures 2 by 1 by 0.5, so its volume is 1 as
    // well.
    EXPECT_NEAR(host.orthogonality_weights[1], 1.0 * 5e7, 1e-4);
    const double m_box = 300.0;
    EXPECT_NEAR(host.mass_matrices[1](0, 0), m_box, 1e-10);
    // Each column of A uses the squared side along its own axis, 4, 1 and 0.25, which gives 100,
    // 25 and 6.25.
    EXPECT_NEAR(host.mass_matrices[1](3, 3), m_box / 12.0 * 4.0, 1e-10);
    EXPECT_NEAR(host.mass_matrices[1](6, 6), m_box / 12.0 * 1.0, 1e-10);
    EXPECT_NEAR(host.mass_matrices[1](9, 9), m_box / 12.0 * 0.25, 1e-10);

    const Eigen::Vector3d centres[2] = {Eigen::Vector3d(1.5, 2.5, 3.5), Eigen::Vector3d(0.0, 0.5, 4.25)};
    const std::array<const test::TestSurface*, 2> surfaces = {&cube, &box};
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(host.centers_of_mass[static_cast<std::size_t>(k)].isApprox(centres[k], 1e-14));
        Vector12d rest;
        // The translation entries hold the world position of the centre of mass, not a
        // displacement, so the rest state is not zero there. The columns of A follow, here the
        // identity.
        rest << centres[k], 1, 0, 0, 0, 1, 0, 0, 0, 1;
        EXPECT_TRUE(host.rest_state.col(k).isApprox(rest, 1e-14));
        const Eigen::VectorXd& off = host.rest_offsets[static_cast<std::size_t>(k)];
        // Eight vertices with three coordinates each, stored vertex by vertex relative to the
        // centre of mass.
        ASSERT_EQ(off.size(), 24);
        for (int v = 0; v < 8; ++v)
            EXPECT_TRUE(off.segment<3>(3 * v).isApprox(
                surfaces[static_cast<std::size_t>(k)]->V.row(v).transpose() - host.centers_of_mass[static_cast<std::size_t>(k)], 1e-14));
    }
}

TEST(AffineHost, EmptyWorldGathersNothing) {
    World world = make_world(WorldConfig{});
    AffineHost host;
    // A world without bodies is not an error; the gather returns zero and leaves the per-body
    // lists empty.
    EXPECT_EQ(gather_affine_bodies(world.registry, host), 0);
    EXPECT_EQ(host.body_count, 0);
    EXPECT_TRUE(host.bodies.entities.empty());
    EXPECT_TRUE(host.mass_matrices.empty());
}

TEST(AffineHost, MissingMaterialNamesTheBody) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    add_affine_body(world, cube.V, cube.F);
    const Entity b = add_affine_body(world, cube.V, cube.F);
    // The first body keeps its material, so the message has to name the entity that really lacks
    // one, not simply the first in the list.
    world.registry.remove<AffineBodyMaterial>(b);
    AffineHost host;
    try {
        gather_affine_bodies(world.registry, host);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), entity_to_string(b) + " has no AffineBodyMaterial");
    }
}

}  // namespace
}  // namespace quoril::affine
