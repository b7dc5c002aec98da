/*
 * Checks the cable functions against the registry alone, without taking a step. add_cable creates
 * an entity carrying ParentBody, Cable and CableState, the setters change the set-point in Cable,
 * and the readers return the mode from Cable and the measured values from CableState. Several
 * tests record the structure stamp, and in one case the count of live entities, before the calls
 * and compare afterwards. Creating a cable raises the stamp by one, while setters and refused
 * calls must leave it as it was.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/cable_api.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

// Sizes the matrix first and then copies one row per point, so the order of the list becomes the
// order of points along the cable.
RowMatX3d rows(std::initializer_list<Eigen::RowVector3d> r) {
    RowMatX3d m(static_cast<Eigen::Index>(r.size()), 3);
    Eigen::Index i = 0;
    for (const auto& v : r) m.row(i++) = v;
    return m;
}

// The body is large enough to hold every path below: points outside it are
// refused at the call.
struct ApiWorld {
    // Members are initialised in declaration order and body is created inside world, so world has
    // to stay first.
    World world = make_bare_world();
    Entity body = fem::add_hex_solid(world, make_beam_hex_mesh({4, 4, 4}, {1, 1, 1}), snh(), 1.0);
    // The segments measure 1 and 2, giving a rest length of exactly 3. Their unequal lengths would
    // expose code that assumes even spacing.
    RowMatX3d path = rows({{0, 0.5, 0.5}, {1, 0.5, 0.5}, {3, 0.5, 0.5}});
};

TEST(CableApi, CreationStoresTheRestState) {
    for (const CableMode mode : {CableMode::Tension, CableMode::Length}) {
        ApiWorld w;
        // Read before the cable is added, so the test sees exactly one structural change for the
        // whole creation rather than one per component.
        const std::uint64_t stamp = structure_stamp(w.world.registry);
        const Entity c = bc::add_cable(w.world, w.body, w.path, mode, 250.0);
        EXPECT_EQ(structure_stamp(w.world.registry), stamp + 1);
        EXPECT_EQ(bc::cable_mode(w.world, c), mode);
        // Exact comparison is possible because 1 + 2 has no rounding. The state is filled at
        // creation, so the readers work before any step: rest length, zero tension and the rest
        // points.
        EXPECT_EQ(bc::cable_length(w.world, c), 3.0);
        EXPECT_EQ(bc::cable_tension(w.world, c), 0.0);
        EXPECT_EQ(bc::cable_points(w.world, c), w.path);
        const Registry& reg = w.world.registry;
        EXPECT_EQ(reg.get<ParentBody>(c).body, w.body);
        const Cable& cable = reg.get<Cable>(c);
        EXPECT_EQ(cable.stiffness, 250.0);
        // A Length cable starts slack at its rest length, a Tension cable at 0.
        EXPECT_EQ(cable.setpoint, mode == CableMode::Length ? 3.0 : 0.0);
    }
}

TEST(CableApi, DefaultsAndTwoPointLength) {
    ApiWorld w;
    const Entity c = bc::add_cable(w.world, w.body, rows({{0, 0, 0}, {1, 2, 2}}));
    EXPECT_EQ(bc::cable_mode(w.world, c), CableMode::Tension);
    EXPECT_EQ(w.world.registry.get<Cable>(c).stiffness, 10000.0);
    // sqrt(1 + 4 + 4) = 3. The comparison allows a few units of rounding because the length comes
    // through a square root.
    EXPECT_DOUBLE_EQ(bc::cable_length(w.world, c), 3.0);
}

TEST(CableApi, ComponentsAreEmplacedParentFirst) {
    ApiWorld w;
    const Entity c = bc::add_cable(w.world, w.body, w.path);
    // Storages list their most recent entity first; the cable is the last
    // ParentBody, Cable and CableState to be added.
    EXPECT_EQ(*w.world.registry.storage<ParentBody>().begin(), c);
    EXPECT_EQ(*w.world.registry.storage<CableState>().begin(), c);
}

TEST(CableApi, RefusalsLeaveTheWorldUnchanged) {
    ApiWorld w;
    const Entity not_a_body = w.world.registry.create();
    // Created and then destroyed, so the handle refers to nothing. This must happen before the
    // live count and the stamp are recorded, or the comparisons at the end would start from the
    // wrong values.
    const Entity dead = w.world.registry.create();
    w.world.registry.destroy(dead);
    const std::size_t alive = w.world.registry.alive();
    const std::uint64_t stamp = structure_stamp(w.world.registry);
    const double nan = std::numeric_limits<double>::quiet_NaN();

    expect_throw_message<std::runtime_error>([&] { bc::add_cable(w.world, not_a_body, w.path); },
                                             entity_to_string(not_a_body) + " has no BodyTag");
    expect_throw_message<std::runtime_error>([&] { bc::add_cable(w.world, dead, w.path); },
                                             entity_to_string(dead) + " is not an entity of this world");
    // Zero points and one point: both sides of the limit that still lack a segment.
    for (const RowMatX3d& few : {RowMatX3d(0, 3), rows({{1, 2, 3}})}) {
        expect_throw_message<std::invalid_argument>(
            [&] { bc::add_cable(w.world, w.body, few); },
            "boundary_conditions::add_cable: points must have shape (n >= 2, 3)");
    }
    // NaN fails every ordered comparison, so a test written as k <= 0 would let it through. The
    // requirement has to be phrased as k > 0 being true.
    for (const double k : {0.0, -1.0, nan}) {
        for (const CableMode mode : {CableMode::Tension, CableMode::Length}) {
            expect_throw_message<std::invalid_argument>([&] { bc::add_cable(w.world, w.body, w.path, mode, k); },
                                                        "boundary_conditions::add_cable: stiffness must be > 0");
        }
    }
    // An entity created before a check threw would show up in this count, so the refusals must
    // come before anything is added to the registry.
    EXPECT_EQ(w.world.registry.alive(), alive);
    EXPECT_EQ(structure_stamp(w.world.registry), stamp);
    EXPECT_EQ(bc::num_cables(w.world, w.body), 0);
}

TEST(CableApi, SettersCheckTheValueThenTheCableThenTheMode) {
    ApiWorld w;
    const Entity tension = bc::add_cable(w.world, w.body, w.path, CableMode::Tension);
    const Entity length = bc::add_cable(w.world, w.body, w.path, CableMode::Length);
    const Entity other = w.world.registry.create();
    const std::uint64_t stamp = structure_stamp(w.world.registry);
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Zero is the lowest accepted value for both setters, and the bad values below start under it.
    bc::set_cable_tension(w.world, tension, 0.0);
    EXPECT_EQ(w.world.registry.get<Cable>(tension).setpoint, 0.0);
    bc::set_cable_tension(w.world, tension, 12.5);
    EXPECT_EQ(w.world.registry.get<Cable>(tension).setpoint, 12.5);
    bc::set_cable_length(w.world, length, 0.0);
    EXPECT_EQ(w.world.registry.get<Cable>(length).setpoint, 0.0);
    bc::set_cable_length(w.world, length, 2.25);
    EXPECT_EQ(w.world.registry.get<Cable>(length).setpoint, 2.25);

    // Each bad value is tried on a cable of the right mode, on one of the wrong mode and on an
    // entity with no cable. The message about the value must win in all three cases, which fixes
    // the order of the checks.
    for (const double bad : {-1.0, nan}) {
        // The sign is tested before the cable and its mode.
        for (const Entity e : {tension, length, other}) {
            expect_throw_message<std::invalid_argument>(
                [&] { bc::set_cable_tension(w.world, e, bad); },
                "boundary_conditions::set_cable_tension: tension must be >= 0 (a cable only pulls)");
            expect_throw_message<std::invalid_argument>(
                [&] { bc::set_cable_length(w.world, e, bad); },
                "boundary_conditions::set_cable_length: target_length must be >= 0");
        }
    }
    // With a valid value the lookup of the cable is reached, and it fails before any mode can be
    // compared.
    expect_throw_message<std::runtime_error>([&] { bc::set_cable_tension(w.world, other, 1.0); },
                                             entity_to_string(other) + " has no Cable");
    expect_throw_message<std::runtime_error>([&] { bc::set_cable_length(w.world, other, 1.0); },
                                             entity_to_string(other) + " has no Cable");
    // A valid value and an existing cable leave the mode as the last check. The message names the
    // setter that fits the cable.
    expect_throw_message<std::invalid_argument>(
        [&] { bc::set_cable_tension(w.world, length, 1.0); },
        "boundary_conditions::set_cable_tension: " + entity_to_string(length) +
            " is a Length cable; drive it with set_cable_length");
    expect_throw_message<std::invalid_argument>(
        [&] { bc::set_cable_length(w.world, tension, 1.0); },
        "boundary_conditions::set_cable_length: " + entity_to_string(tension) +
            " is a Tension cable; drive it with set_cable_tension");
    // The last accepted set-points survive all the refusals, so a setter must finish its checks
    // before it writes.
    EXPECT_EQ(w.world.registry.get<Cable>(tension).setpoint, 12.5);
    EXPECT_EQ(w.world.registry.get<Cable>(length).setpoint, 2.25);
    // Set-points are not part of the structure, so changing one does not move the stamp.
    EXPECT_EQ(structure_stamp(w.world.registry), stamp);
}

TEST(CableApi, ReadersNeedTheirComponents) {
    ApiWorld w;
    const Entity other = w.world.registry.create();
    // The shared start of the messages; each call adds the component it looked for. The mode is
    // read from Cable, while length, tension and points come from CableState.
    const std::string msg = entity_to_string(other) + " has no ";
    expect_throw_message<std::runtime_error>([&] { bc::cable_mode(w.world, other); }, msg + "Cable");
    expect_throw_message<std::runtime_error>([&] { bc::cable_length(w.world, other); }, msg + "CableState");
    expect_throw_message<std::runtime_error>([&] { bc::cable_tension(w.world, other); }, msg + "CableState");
    expect_throw_message<std::runtime_error>([&] { bc::cable_points(w.world, other); }, msg + "CableState");
}

TEST(CableApi, CountsCablesPerBody) {
    World world = make_bare_world();
    const Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity b = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const RowMatX3d path = rows({{0, 0, 0}, {1, 1, 1}});
    EXPECT_EQ(bc::num_cables(world, a), 0);
    const Entity stray = world.registry.create();
    // An entity that is not a body counts as having zero cables and does not throw, unlike
    // add_cable, which insists on a BodyTag.
    EXPECT_EQ(bc::num_cables(world, stray), 0);
    bc::add_cable(world, a, path);
    bc::add_cable(world, b, path, CableMode::Length);
    // Added after b's cable, so a's two cables are not neighbours in creation order. Counting has
    // to go by parent, and both modes count.
    bc::add_cable(world, a, path, CableMode::Length);
    EXPECT_EQ(bc::num_cables(world, a), 2);
    EXPECT_EQ(bc::num_cables(world, b), 1);
    EXPECT_EQ(bc::num_cables(world, stray), 0);
}

}  // namespace
}  // namespace quoril::test
