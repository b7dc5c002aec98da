#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/parent_body.hpp"
#include "fem/solid_components.hpp"
#include "rods/rod_test_support.hpp"

namespace quoril::rods {
namespace {

using test::message_of;

TEST(RodApi, AddRodStoresComponentsAndAdvancesTheStamp) {
    World world = make_world(WorldConfig{});
    const Eigen::MatrixXd X = test::straight_polyline(4, 0.3);
    RodMaterial mat;
    mat.radius = 0.02;
    const std::uint64_t before = structure_stamp(world.registry);
    const Entity e = add_rod(world, X, mat, 0.25);
    EXPECT_EQ(structure_stamp(world.registry), before + 1);
    const Registry& reg = world.registry;
    EXPECT_TRUE((reg.all_of<BodyTag, RestPositions, RodPositions, RodVelocities, RodBody, RodPinnedVertices,
                            RodPinnedTwists, FrictionCoefficient>(e)));
    EXPECT_TRUE(reg.get<RestPositions>(e).value.isApprox(X));
    EXPECT_TRUE(reg.get<RodPositions>(e).value.isApprox(X));
    EXPECT_TRUE(reg.get<RodVelocities>(e).value.isZero());
    EXPECT_EQ(reg.get<RodBody>(e).material.radius, 0.02);
    EXPECT_EQ(reg.get<FrictionCoefficient>(e).value, 0.25);
    EXPECT_TRUE(read_positions(world, e).isApprox(X));
}

TEST(RodApi, AddRodRefusesBadShapesAndCreatesNothing) {
    World world = make_world(WorldConfig{});
    for (const auto& X : {Eigen::MatrixXd(1, 3), Eigen::MatrixXd(5, 2), Eigen::MatrixXd(0, 3)}) {
        EXPECT_EQ(message_of([&] { add_rod(world, X, RodMaterial{}); }), "rods::add_rod: X must be (num_verts >= 2, 3)");
    }
    EXPECT_EQ(world.registry.alive(), 0u);
    EXPECT_EQ(structure_stamp(world.registry), 0u);
    add_rod(world, test::straight_polyline(2, 1.0), RodMaterial{});  // two vertices are enough
    EXPECT_EQ(world.registry.alive(), 1u);
}

TEST(RodApi, AddRodRefusesCoincidentOrNonFiniteVertices) {
    World world = make_world(WorldConfig{});
    Eigen::MatrixXd X = test::straight_polyline(3, 1.0);
    X.row(2) = X.row(1);
    EXPECT_EQ(message_of([&] { add_rod(world, X, RodMaterial{}); }),
              "rods::add_rod: every edge of X must have a positive finite length");
    X = test::straight_polyline(3, 1.0);
    X(1, 2) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(message_of([&] { add_rod(world, X, RodMaterial{}); }),
              "rods::add_rod: every edge of X must have a positive finite length");
    EXPECT_EQ(world.registry.alive(), 0u);
}

TEST(RodApi, NegativeOrNanFrictionLeavesABodyWithoutFriction) {
    for (double mu : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
        World world = make_world(WorldConfig{});
        try {
            add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{}, mu);
            FAIL() << "expected invalid_argument";
        } catch (const std::invalid_argument& ex) {
            EXPECT_STREQ(ex.what(), "rods::add_rod: friction_mu must be >= 0");
        }
        ASSERT_EQ(world.registry.alive(), 1u);
        const Entity e = *world.registry.storage<RodBody>().begin();
        EXPECT_TRUE(world.registry.all_of<RodPinnedTwists>(e));
        EXPECT_FALSE(world.registry.all_of<FrictionCoefficient>(e));
    }
}

TEST(RodApi, PinsMergeSortedAndBumpTheStamp) {
    World world = make_world(WorldConfig{});
    const Entity e = add_rod(world, test::straight_polyline(5, 1.0), RodMaterial{});
    std::uint64_t s = structure_stamp(world.registry);
    pin_vertices(world, e, {4, 1, 4});
    EXPECT_EQ(structure_stamp(world.registry), ++s);
    pin_vertices(world, e, {2});
    EXPECT_EQ(structure_stamp(world.registry), ++s);
    EXPECT_EQ(world.registry.get<RodPinnedVertices>(e).value, (std::vector<std::int32_t>{1, 2, 4}));
    pin_twist(world, e, {3, 0, 3, 99});
    EXPECT_EQ(structure_stamp(world.registry), ++s);
    EXPECT_EQ(world.registry.get<RodPinnedTwists>(e).value, (std::vector<std::int32_t>{0, 3, 99}));
    // An index beyond 32 bits stays out of range instead of wrapping.
    pin_vertices(world, e, {(std::int64_t(1) << 32) + 1});
    EXPECT_EQ(world.registry.get<RodPinnedVertices>(e).value.back(), std::numeric_limits<std::int32_t>::max());
}

TEST(RodApi, MissingComponentMessages) {
    World world = make_world(WorldConfig{});
    const Entity rod = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    const Entity muscle = add_rod_muscle(world, rod, {0, 2}, 10.0, 1.0, 0.0);
    const Entity plain = world.registry.create();
    const std::uint64_t stamp = structure_stamp(world.registry);
    const std::string m = entity_to_string(muscle);
    EXPECT_EQ(message_of([&] { read_positions(world, muscle); }), m + " has no ");
    EXPECT_EQ(message_of([&] { pin_vertices(world, plain, {0}); }), entity_to_string(plain) + " has no ");
    EXPECT_EQ(message_of([&] { pin_twist(world, muscle, {0}); }), m + " has no ");
    EXPECT_EQ(message_of([&] { muscle_length(world, rod); }), entity_to_string(rod) + " has no ");
    EXPECT_EQ(message_of([&] { set_muscle_activation(world, rod, 1.0); }), entity_to_string(rod) + " has no ");
    world.registry.destroy(plain);
    EXPECT_EQ(message_of([&] { read_positions(world, plain); }),
              entity_to_string(plain) + " is not an entity of this world");
    // Failed pins left the lists and the stamp alone (destroy added one).
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    EXPECT_TRUE(world.registry.get<RodPinnedTwists>(rod).value.empty());
}

TEST(RodApi, MusclesStoreTheirPathAndRestLength) {
    World world = make_world(WorldConfig{});
    const Entity rod = add_rod(world, test::curved_polyline(5), RodMaterial{});
    const Eigen::MatrixXd P = read_positions(world, rod);
    const std::uint64_t before = structure_stamp(world.registry);
    const Entity m = add_rod_muscle(world, rod, {0, 2, 4, 2}, 50.0, 0.3, 0.05, 0.2, 0.5);
    EXPECT_EQ(structure_stamp(world.registry), before + 1);
    const RodMuscle& rm = world.registry.get<RodMuscle>(m);
    EXPECT_EQ(rm.path_vertices, (std::vector<std::int32_t>{0, 2, 4, 2}));
    EXPECT_EQ(rm.cos_pennation, std::cos(0.2));
    EXPECT_EQ(world.registry.get<ParentBody>(m).body, rod);
    const double L0 = (P.row(2) - P.row(0)).norm() + 2 * (P.row(4) - P.row(2)).norm();
    EXPECT_NEAR(muscle_length(world, m), L0, 1e-14);
    EXPECT_EQ(muscle_force(world, m), 0.0);
    EXPECT_EQ(muscle_activation(world, m), 0.5);

    const Entity same = add_rod_muscle(world, rod, {3, 3}, 1.0, 1.0, 0.0);
    EXPECT_EQ(muscle_length(world, same), 0.0);

    const std::uint64_t s = structure_stamp(world.registry);
    set_muscle_activation(world, m, 2.0);
    EXPECT_EQ(muscle_activation(world, m), 2.0);
    EXPECT_EQ(structure_stamp(world.registry), s);
}

TEST(RodApi, MuscleRefusalsCreateNothing) {
    World world = make_world(WorldConfig{});
    const Entity rod = add_rod(world, test::straight_polyline(5, 1.0), RodMaterial{});
    const std::size_t alive = world.registry.alive();
    const std::uint64_t stamp = structure_stamp(world.registry);
    struct Case {
        std::vector<std::int64_t> path;
        const char* message;
    };
    const Case cases[] = {
        {{}, "rods::add_rod_muscle: path_vertices must have >= 2 vertices"},
        {{1}, "rods::add_rod_muscle: path_vertices must have >= 2 vertices"},
        {{0, 5}, "rods::add_rod_muscle: path vertex out of range for its rod"},
        {{-1, 2}, "rods::add_rod_muscle: path vertex out of range for its rod"},
        {{0, std::int64_t(1) << 32}, "rods::add_rod_muscle: path vertex out of range for its rod"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_of([&] { add_rod_muscle(world, rod, c.path, 1.0, 1.0, 0.0); }), c.message);
    const Entity plain = world.registry.create();
    EXPECT_EQ(message_of([&] { add_rod_muscle(world, plain, {0, 1}, 1.0, 1.0, 0.0); }),
              entity_to_string(plain) + " has no ");
    EXPECT_EQ(world.registry.alive(), alive + 1);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
}

TEST(RodApi, NumMusclesCountsOnlyTheBodysMuscles) {
    World world = make_world(WorldConfig{});
    const Entity a = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    const Entity b = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    EXPECT_EQ(num_muscles(world, a), 0);  // no muscle pool yet
    add_rod_muscle(world, a, {0, 1}, 1.0, 1.0, 0.0);
    add_rod_muscle(world, a, {1, 2}, 1.0, 1.0, 0.0);
    add_rod_muscle(world, b, {0, 2}, 1.0, 1.0, 0.0);
    EXPECT_EQ(num_muscles(world, a), 2);
    EXPECT_EQ(num_muscles(world, b), 1);
    const Entity plain = world.registry.create();
    EXPECT_EQ(num_muscles(world, plain), 0);
    EXPECT_EQ(num_muscles(world, make_entity(1000, 0)), 0);
}

}  // namespace
}  // namespace quoril::rods
