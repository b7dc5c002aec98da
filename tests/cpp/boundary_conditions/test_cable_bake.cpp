/*
 * Checks how bake_cables flattens the cable entities of a registry into parallel arrays plus one
 * Lift per cable. The fixture replaces real interpolation with tagged prolongations, so each lift
 * reveals which body and which point it came from. Cables are added directly to the registry or
 * through add_cable, then baked, and the arrays are compared entry by entry. A body that cannot
 * interpolate points, or has no DOF location, is accepted by add_cable and refused at the bake.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/cable_api.hpp"
#include "boundary_conditions/cable_bake.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

// A prolongation whose rows name node (10 * point + first) with weight 1 on a
// block at dof_offset, so the bake's lifts can be told apart.
PointProlongation tagged_prolongation(std::int32_t first, std::int32_t dof_offset) {
    // For first = 2, point 0 names node 2, point 1 names node 12 and point 2 names node 22. The
    // lambda captures by value because it is called long after this function has returned.
    PointProlongation p;
    p.build = [first, dof_offset](const Eigen::Ref<const RowMatX3d>& pts) {
        std::vector<std::int32_t> nodes;
        for (Eigen::Index i = 0; i < pts.rows(); ++i) nodes.push_back(first + 10 * static_cast<std::int32_t>(i));
        return identity_lift(nodes, dof_offset);
    };
    return p;
}

// Points at x = 0 to n - 1. The largest use here is n = 4, which ends at x = 3, inside the bars of
// length 4.
RowMatX3d line(std::int32_t n) {
    RowMatX3d m(n, 3);
    for (std::int32_t i = 0; i < n; ++i) m.row(i) << i, 0, 0;
    return m;
}

// Two one-element bars along x, long enough to hold every line below: points
// outside a body are refused at the call.
struct BakeWorld {
    World world = make_bare_world();
    Entity a = fem::add_hex_solid(world, make_beam_hex_mesh({4, 1, 1}, {1, 1, 1}), snh(), 1.0);
    Entity b = fem::add_hex_solid(world, make_beam_hex_mesh({4, 1, 1}, {1, 1, 1}), snh(), 1.0);
    // Runs after the member initialisers, so both bodies exist. They get different first nodes,
    // DOF offsets (0 and 30) and blocks (4 and 7), so mixing up the bodies changes a checked
    // number.
    BakeWorld() {
        Registry& reg = world.registry;
        reg.emplace<PointProlongation>(a, tagged_prolongation(1, 0));
        reg.emplace<PointProlongation>(b, tagged_prolongation(2, 30));
        reg.emplace<BodyDofLocation>(a, BodyDofLocation{4, 0, 8});
        reg.emplace<BodyDofLocation>(b, BodyDofLocation{7, 8, 8});
    }
};

TEST(CableBake, NoCablesGiveAnEmptyBake) {
    BakeWorld w;
    const bc::BakedCables baked = bc::bake_cables(w.world.registry);
    EXPECT_TRUE(baked.cables.entities.empty());
    // With no cables even the leading 0 is absent, so code that reads the offsets must not assume
    // a first element.
    EXPECT_TRUE(baked.cables.point_offsets.empty());
    EXPECT_TRUE(baked.cables.setpoints.empty());
    EXPECT_EQ(baked.cables.world_points.rows(), 0);
    EXPECT_TRUE(baked.cable_lifts.empty());
}

TEST(CableBake, RecordsEveryCableInCreationOrder) {
    BakeWorld w;
    Registry& reg = w.world.registry;
    // Two entities created in order but given their cables in reverse, so the
    // storage order differs from the creation order.
    const Entity first = reg.create();
    // Neither hand-built cable has a CableState, so the bake must work from ParentBody and Cable
    // alone.
    const Entity second = reg.create();
    reg.emplace<ParentBody>(second, ParentBody{w.b});
    reg.emplace<Cable>(second, Cable{line(3), CableMode::Length, 40.0, 1.5});
    reg.emplace<ParentBody>(first, ParentBody{w.a});
    reg.emplace<Cable>(first, Cable{line(2), CableMode::Tension, 30.0, 7.0});
    // A Cable without ParentBody is no cable of any body.
    reg.emplace<Cable>(reg.create(), Cable{line(2), CableMode::Tension, 1.0, 1.0});
    const Entity third = bc::add_cable(w.world, w.a, line(4), CableMode::Tension, 20.0);
    bc::set_cable_tension(w.world, third, 3.0);

    const bc::BakedCables baked = bc::bake_cables(reg);
    const bc::CableBake& bake = baked.cables;
    EXPECT_EQ(bake.entities, (std::vector<Entity>{first, second, third}));
    // The cables have 2, 3 and 4 points, so the running sums are 0, 2, 5 and 9. Cable i owns the
    // world_points rows from offset i up to offset i + 1.
    EXPECT_EQ(bake.point_offsets, (std::vector<std::int32_t>{0, 2, 5, 9}));
    // Tension is stored as 0 and Length as 1.
    EXPECT_EQ(bake.modes, (std::vector<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(bake.setpoints, (std::vector<double>{7.0, 1.5, 3.0}));
    EXPECT_EQ(bake.stiffnesses, (std::vector<double>{30.0, 40.0, 20.0}));
    // Measured values start at zero here, even for the third cable, whose rest length is 3. The
    // bake reserves the space without evaluating anything.
    EXPECT_EQ(bake.lengths, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(bake.tensions, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(bake.world_points, RowMatX3d::Zero(9, 3));

    ASSERT_EQ(baked.cable_lifts.size(), 3u);
    // The second cable hangs on b, so its lift must show b's block 7 and offset 30. Its last
    // point, index 2, names node 2 + 20 = 22.
    const Lift& l1 = baked.cable_lifts[1];
    EXPECT_EQ(l1.block_id, 7);
    EXPECT_EQ(l1.dof_offset, 30);
    EXPECT_EQ(l1.num_points, 3);
    EXPECT_EQ(l1.entries[2].node, 22);
    EXPECT_EQ(baked.cable_lifts[0].block_id, 4);
    EXPECT_EQ(baked.cable_lifts[2].num_points, 4);
}

TEST(CableBake, RefusesBodiesThatCannotCarryACable) {
    {
        BakeWorld w;
        w.world.registry.remove<PointProlongation>(w.b);
        // A valid cable on a comes first, so the error must name the body that failed and not
        // simply the first one baked.
        bc::add_cable(w.world, w.a, line(2));
        bc::add_cable(w.world, w.b, line(2));
        expect_throw_message<std::runtime_error>(
            [&] { bc::bake_cables(w.world.registry); },
            "boundary_conditions::add_cable: " + entity_to_string(w.b) +
                " does not interpolate rest-space points (no PointProlongation), so it cannot carry a cable");
    }
    {
        BakeWorld w;
        // The component is present but its function is empty. That has to count as no
        // prolongation, with the same message, since calling an empty std::function would throw
        // its own error.
        w.world.registry.get<PointProlongation>(w.a).build = nullptr;
        bc::add_cable(w.world, w.a, line(2));
        expect_throw_message<std::runtime_error>(
            [&] { bc::bake_cables(w.world.registry); },
            "boundary_conditions::add_cable: " + entity_to_string(w.a) +
                " does not interpolate rest-space points (no PointProlongation), so it cannot carry a cable");
    }
    {
        BakeWorld w;
        // The prolongation is intact here, so the failure comes from the separate lookup that
        // supplies the lift's block.
        w.world.registry.remove<BodyDofLocation>(w.a);
        bc::add_cable(w.world, w.a, line(2));
        expect_throw_message<std::runtime_error>([&] { bc::bake_cables(w.world.registry); },
                                                 entity_to_string(w.a) + " has no BodyDofLocation");
    }
}

}  // namespace
}  // namespace quoril::test
