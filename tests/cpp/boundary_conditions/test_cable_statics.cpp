// Cables on FEM solids stepped through the default simulator: tension and
// length control against the closed-form statics of a bar.
//
// The bar is a row of unit hexes along x, pinned at x = 0, of corotational
// material with lam = 0: under a uniform axial load its first Piola stress is
// exactly 2 mu eps (no lateral contraction, so the pinned face does not
// disturb the uniform state), and a point load at the centre of the free end
// face reaches that face's four nodes in equal quarters, the consistent
// loads of the uniform stress. A cable along the axis therefore shortens the
// bar to L = L0 (1 - f / (2 mu)) for a pulling force f.

#include <algorithm>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/bc_test_support.hpp"
#include "boundary_conditions/cable_api.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

constexpr double mu = 1e4;
constexpr double bar_length = 3.0;

struct Bar {
    World world = make_world(static_config());
    Entity body = fem::add_hex_solid(world, make_beam_hex_mesh({bar_length, 1, 1}, {3, 1, 1}),
                                     Corotational(LameParams{mu, 0.0}), 1000.0);
    Bar() { fem::pin_face(world, body, 0, 0.0); }

    // The cable along the bar's axis, with a point in the middle.
    Entity cable(CableMode mode, double stiffness = 10000.0) {
        RowMatX3d pts(3, 3);
        pts << 0, 0.5, 0.5, 1.5, 0.5, 0.5, bar_length, 0.5, 0.5;
        return bc::add_cable(world, body, pts, mode, stiffness);
    }
    void step() {
        world.step();
        ASSERT_TRUE(world.last_report().converged);
    }
};

void expect_axial_points(const RowMatX3d& points, double length) {
    ASSERT_EQ(points.rows(), 3);
    const double scale = length / bar_length;
    const double x[3] = {0.0, 1.5 * scale, bar_length * scale};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(points(i, 0), x[i], 1e-9) << i;
        EXPECT_NEAR(points(i, 1), 0.5, 1e-9) << i;
        EXPECT_NEAR(points(i, 2), 0.5, 1e-9) << i;
    }
}

TEST(CableStatics, TensionShortensTheBarByTheClosedForm) {
    Bar bar;
    const Entity c = bar.cable(CableMode::Tension);
    bc::set_cable_tension(bar.world, c, 100.0);
    // Nothing is measured before the first step.
    EXPECT_EQ(bc::cable_tension(bar.world, c), 0.0);
    EXPECT_EQ(bc::cable_length(bar.world, c), bar_length);

    bar.step();
    const double expected = bar_length * (1.0 - 100.0 / (2.0 * mu));
    EXPECT_NEAR(bc::cable_length(bar.world, c), expected, 1e-9);
    EXPECT_EQ(bc::cable_tension(bar.world, c), 100.0);
    expect_axial_points(bc::cable_points(bar.world, c), expected);

    // A new set-point acts from the next step on.
    bc::set_cable_tension(bar.world, c, 300.0);
    EXPECT_EQ(bc::cable_tension(bar.world, c), 100.0);
    bar.step();
    EXPECT_NEAR(bc::cable_length(bar.world, c), bar_length * (1.0 - 300.0 / (2.0 * mu)), 1e-9);
    EXPECT_EQ(bc::cable_tension(bar.world, c), 300.0);
}

TEST(CableStatics, LengthControlBalancesTheWinchAgainstTheBar) {
    Bar bar;
    const double k = 2000.0, target = 2.9;
    const Entity c = bar.cable(CableMode::Length, k);

    // Created slack at its rest length: nothing pulls.
    bar.step();
    EXPECT_NEAR(bc::cable_length(bar.world, c), bar_length, 1e-12);
    EXPECT_EQ(bc::cable_tension(bar.world, c), 0.0);

    // k (L - l) = 2 mu (L0 - L) / L0 per unit cross-section.
    bc::set_cable_length(bar.world, c, target);
    bar.step();
    const double L = (k * target + 2.0 * mu) / (k + 2.0 * mu / bar_length);
    EXPECT_NEAR(bc::cable_length(bar.world, c), L, 1e-9);
    EXPECT_NEAR(bc::cable_tension(bar.world, c), k * (L - target), 1e-5);
    expect_axial_points(bc::cable_points(bar.world, c), L);

    // Reeled out past the bar's length: slack again, the bar springs back.
    bc::set_cable_length(bar.world, c, 3.5);
    bar.step();
    EXPECT_NEAR(bc::cable_length(bar.world, c), bar_length, 1e-9);
    EXPECT_EQ(bc::cable_tension(bar.world, c), 0.0);
}

TEST(CableStatics, TensionAndLengthCablesOnTwoBodies) {
    World world = make_world(static_config());
    const Entity a = fem::add_hex_solid(world, make_beam_hex_mesh({bar_length, 1, 1}, {3, 1, 1}),
                                        Corotational(LameParams{mu, 0.0}), 1000.0);
    HexMesh second = make_beam_hex_mesh({bar_length, 1, 1}, {3, 1, 1});
    second.vertices.col(1).array() += 5.0;
    const Entity b = fem::add_hex_solid(world, second, Corotational(LameParams{2 * mu, 0.0}), 1000.0);
    fem::pin_face(world, a, 0, 0.0);
    fem::pin_face(world, b, 0, 0.0);
    RowMatX3d pa(2, 3), pb(2, 3);
    pa << 0, 0.5, 0.5, bar_length, 0.5, 0.5;
    pb << 0, 5.5, 0.5, bar_length, 5.5, 0.5;
    const Entity ca = bc::add_cable(world, a, pa, CableMode::Length, 1000.0);
    const Entity cb = bc::add_cable(world, b, pb, CableMode::Tension);
    bc::set_cable_length(world, ca, 2.0);
    bc::set_cable_tension(world, cb, 400.0);
    world.step();
    ASSERT_TRUE(world.last_report().converged);
    const std::vector<std::string> names = term_names(world);
    EXPECT_EQ(std::count(names.begin(), names.end(), "boundary_conditions.cable"), 2);
    const double La = (1000.0 * 2.0 + 2.0 * mu) / (1000.0 + 2.0 * mu / bar_length);
    EXPECT_NEAR(bc::cable_length(world, ca), La, 1e-9);
    EXPECT_NEAR(bc::cable_length(world, cb), bar_length * (1.0 - 400.0 / (4.0 * mu)), 1e-9);
    EXPECT_EQ(bc::cable_tension(world, cb), 400.0);
}

TEST(CableStatics, ABodyWithoutPointInterpolationFailsTheFirstStep) {
    Bar bar;
    const Entity bare = bar.world.registry.create();
    bar.world.registry.emplace<BodyTag>(bare);
    bar.cable(CableMode::Tension);
    RowMatX3d pts(2, 3);
    pts << 0, 0, 0, 1, 0, 0;
    bc::add_cable(bar.world, bare, pts);
    expect_throw_message<std::runtime_error>(
        [&] { bar.world.step(); },
        "boundary_conditions::add_cable: " + entity_to_string(bare) +
            " does not interpolate rest-space points (no PointProlongation), so it cannot carry a cable");
}

TEST(CableStatics, ACableAddedAfterTheFirstStepIsRefused) {
    Bar bar;
    bar.cable(CableMode::Tension);
    bar.step();
    const std::uint64_t stamp = structure_stamp(bar.world.registry);
    const std::size_t alive = bar.world.registry.alive();
    expect_throw_message<std::runtime_error>(
        [&] { bar.cable(CableMode::Length); },
        "boundary_conditions::add_cable: the world's structure is fixed after its first step. The DOF layout, "
        "terms, and per-body slices are baked then; build the world's structure before stepping it");
    EXPECT_EQ(structure_stamp(bar.world.registry), stamp);
    EXPECT_EQ(bar.world.registry.alive(), alive);
    bar.step();
}

}  // namespace
}  // namespace quoril::test
