// Surface prolongation: locating points in voxel meshes and the weights of
// the three hex orders, their exactness and its limits.

#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "embedded/embedded_api.hpp"
#include "embedded/surface_prolongation.hpp"
#include "embedded_test_support.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

using embedded::locate_in_voxel_mesh;

// With h dividing 1 the faces fall on lattice planes: h = 0.5 gives two cells along each axis,
// centred at 0.25 and 0.75, the coordinates the lookups below pass to find.
VoxelMesh unit_cube_mesh(double h) {
    const Surface s = box_surface({0, 0, 0}, {1, 1, 1});
    return embedded::voxelize_trimesh(s.V, s.F, h);
}

TEST(LocateInVoxelMesh, LatticeNodesUpperFacesAndClamping) {
    const VoxelMesh m = unit_cube_mesh(0.5);
    // One counter runs through the whole test: the calls add to it and nothing resets it, so each
    // expected count includes the earlier calls.
    std::int32_t clamped = 0;
    // A node shared by eight hexes lies at s = 0 of its floor cell.
    auto loc = locate_in_voxel_mesh(m, {0.5, 0.5, 0.5}, clamped);
    EXPECT_EQ(loc.hex, m.cell_index.find({0.75, 0.75, 0.75}, 0.5));
    EXPECT_EQ(loc.xi, -1.0);
    EXPECT_EQ(loc.eta, -1.0);
    EXPECT_EQ(loc.zeta, -1.0);
    // The top corner passes seven empty candidates; its hex takes it at corner 6.
    loc = locate_in_voxel_mesh(m, {1.0, 1.0, 1.0}, clamped);
    EXPECT_EQ(loc.hex, m.cell_index.find({0.75, 0.75, 0.75}, 0.5));
    EXPECT_EQ(loc.xi, 1.0);
    EXPECT_EQ(loc.eta, 1.0);
    EXPECT_EQ(loc.zeta, 1.0);
    EXPECT_EQ(clamped, 0);
    // Outside: clamped onto the nearest hex's boundary and counted.
    loc = locate_in_voxel_mesh(m, {1.3, 0.25, 0.2}, clamped);
    EXPECT_EQ(clamped, 1);
    EXPECT_EQ(loc.hex, m.cell_index.find({0.75, 0.25, 0.25}, 0.5));
    // x is cut back from 1.3 to the face at 1.0. The others keep their place: eta = 2 * 0.25 / 0.5
    // - 1 = 0 and zeta = 2 * 0.2 / 0.5 - 1 = -0.2.
    EXPECT_EQ(loc.xi, 1.0);
    EXPECT_DOUBLE_EQ(loc.eta, 0.0);
    EXPECT_NEAR(loc.zeta, -0.2, 1e-12);
    // Non-finite: no hex, not counted.
    loc = locate_in_voxel_mesh(m, {std::nan(""), 0, 0}, clamped);
    EXPECT_EQ(loc.hex, -1);
    EXPECT_EQ(clamped, 1);
}

// 0.3 / 0.1 floors into the dropped cell below the box: the cells across
// the nearest plane take the vertices, none is clamped.
TEST(LocateInVoxelMesh, VerticesFlooredAcrossTheirPlaneByRounding) {
    const Surface s = box_surface({0.3, 0.3, 0.3}, {0.7, 0.7, 0.7});
    const VoxelMesh m = embedded::voxelize_trimesh(s.V, s.F, 0.1);
    std::int32_t clamped = 0;
    for (Eigen::Index i = 0; i < s.V.rows(); ++i) {
        const auto loc = locate_in_voxel_mesh(m, s.V.row(i).transpose(), clamped);
        ASSERT_GE(loc.hex, 0);
        // Every box vertex is also a corner of its hex, so each local coordinate is -1 or +1; the
        // tolerance takes up the rounding of quotients such as 0.3 / 0.1.
        for (double c : {loc.xi, loc.eta, loc.zeta}) EXPECT_NEAR(std::abs(c), 1.0, 1e-9);
    }
    EXPECT_EQ(clamped, 0);
}

TEST(SurfaceProlongation, WeightsAtTheHexCentre) {
    const Surface s = box_surface({0, 0, 0}, {1, 1, 1});
    const VoxelMesh one = embedded::voxelize_trimesh(s.V, s.F, 1.0);
    ASSERT_EQ(one.hexes.rows(), 1);
    RowMatX3d centre(1, 3);
    centre << 0.5, 0.5, 0.5;
    embedded::IndexRows conn8 = one.hexes;
    const SurfaceProlongation q1 = embedded::build_q1_prolongation(centre, one, conn8, 8);
    for (const WeightedNode& w : q1.entries) EXPECT_DOUBLE_EQ(w.weight, 0.125);
    embedded::IndexRows conn27(1, 27), conn20(1, 20);
    // Each node is numbered by its slot, which is enough here because only the weights are
    // compared; with a single point, entry r is slot r.
    for (int r = 0; r < 27; ++r) conn27(0, r) = r;
    for (int r = 0; r < 20; ++r) conn20(0, r) = r;
    const SurfaceProlongation q2 = embedded::build_q2_prolongation(centre, one, conn27, 27);
    for (int r = 0; r < 27; ++r) EXPECT_DOUBLE_EQ(q2.entries[std::size_t(r)].weight, r == 26 ? 1.0 : 0.0);
    const SurfaceProlongation se = embedded::build_serendipity_prolongation(centre, one, conn20, 20);
    // The corners weigh negative at the centre, yet the sum stays one: 8 * -0.25 + 12 * 0.25 = 1.
    for (int r = 0; r < 20; ++r) EXPECT_DOUBLE_EQ(se.entries[std::size_t(r)].weight, r < 8 ? -0.25 : 0.25);
    EXPECT_EQ(q1.nodes_per_point, 8);
    EXPECT_EQ(q2.nodes_per_point, 27);
    EXPECT_EQ(se.nodes_per_point, 20);
}

// Random points of a sphere's body; a field evaluated at the body's rest nodes
// and carried to the points against the field evaluated there directly.
struct Exactness {
    ElementOrder order;
    std::function<double(const Eigen::Vector3d&)> field;
    // Picks the check: true asks for an error below 1e-12, false for one above 1e-7, so a field
    // outside the span has to miss visibly.
    bool exact;
    const char* what;
};

TEST(SurfaceProlongation, ExactForTheFieldsEachOrderSpansAndNotBeyond) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double a0 = u(rng), a1 = u(rng), a2 = u(rng), a3 = u(rng);
    auto linear = [=](const Eigen::Vector3d& p) { return a0 + a1 * p.x() + a2 * p.y() + a3 * p.z(); };
    auto quadratic = [=](const Eigen::Vector3d& p) {
        return linear(p) + a1 * p.x() * p.x() - a2 * p.x() * p.y() + a3 * p.z() * p.z() + a0 * p.y() * p.z();
    };
    // Degree five in total but at most two along each axis, which is what the 27-node element
    // spans.
    auto triquadratic = [=](const Eigen::Vector3d& p) { return quadratic(p) + a2 * p.x() * p.x() * p.y() * p.y() * p.z(); };
    auto cubic = [=](const Eigen::Vector3d& p) { return p.x() * p.x() * p.x(); };
    // x^2 y^2 is among the products the 27-node element spans but not among those of the 20-node
    // one, so it tells the two apart.
    auto biquad = [=](const Eigen::Vector3d& p) { return p.x() * p.x() * p.y() * p.y(); };
    auto square = [=](const Eigen::Vector3d& p) { return p.x() * p.x(); };
    const Exactness cases[] = {
        {ElementOrder::Linear, linear, true, "Q1 linear"},
        {ElementOrder::Linear, square, false, "Q1 x^2"},
        {ElementOrder::QuadraticSerendipity, linear, true, "serendipity linear"},
        {ElementOrder::QuadraticSerendipity, quadratic, true, "serendipity quadratic"},
        {ElementOrder::QuadraticSerendipity, biquad, false, "serendipity x^2 y^2"},
        {ElementOrder::Quadratic, quadratic, true, "Q2 quadratic"},
        {ElementOrder::Quadratic, triquadratic, true, "Q2 triquadratic"},
        {ElementOrder::Quadratic, cubic, false, "Q2 x^3"},
    };
    // The vertices double as sample points. The inexact cases need some of them off the nodes,
    // since interpolation reproduces any field at a node itself.
    const Surface s = icosphere({0.05, 0.02, -0.03}, 0.4, 1);
    for (const Exactness& c : cases) {
        World world = make_world(WorldConfig{});
        const Entity body = embedded::add_embedded_solid(world, s.V, s.F, {0.2, {}, 0}, soft_material(), 1000.0, c.order);
        const RowMatX3d& rest = world.registry.get<RestPositions>(body).value;
        Eigen::VectorXd nodal(rest.rows());
        for (Eigen::Index i = 0; i < rest.rows(); ++i) nodal[i] = c.field(rest.row(i).transpose());
        const Eigen::VectorXd carried = embedded::prolong_nodal_field(world, body, nodal);
        ASSERT_EQ(carried.size(), s.V.rows());
        double err = 0.0;
        for (Eigen::Index i = 0; i < s.V.rows(); ++i)
            err = std::max(err, std::abs(carried[i] - c.field(s.V.row(i).transpose())));
        if (c.exact) {
            EXPECT_LT(err, 1e-12) << c.what;
        } else {
            EXPECT_GT(err, 1e-7) << c.what;
        }
        // Partition of unity and the rest surface.
        const SurfaceProlongation& p = *world.registry.get<EmbeddedSurface>(body).prolongation;
        for (Eigen::Index i = 0; i < s.V.rows(); ++i) {
            double sum = 0.0;
            // Entries are stored point after point: with 20 nodes per point, point 2 owns entries
            // 40 to 59.
            for (int r = 0; r < p.nodes_per_point; ++r) sum += p.entries[std::size_t(i * p.nodes_per_point + r)].weight;
            EXPECT_NEAR(sum, 1.0, 1e-13);
        }
        // Nothing has moved the body, so the surface carried from its current nodes has to be the
        // input surface again.
        const RowMatX3d surf = embedded::read_embedded_surface(world, body);
        EXPECT_LT((surf - RowMatX3d(s.V)).cwiseAbs().maxCoeff(), 1e-13) << c.what;
    }
}

TEST(SurfaceProlongation, ApplyOnPositions) {
    SurfaceProlongation p;
    p.nodes_per_point = 2;
    p.hex_node_count = 3;
    // Two entries make a point. The first is 0.25 * (0, 0, 0) + 0.75 * (4, 8, 12) = (3, 6, 9), the
    // second is node 1 alone; the weights are exact in binary, so the rows can be compared with
    // ==.
    p.entries = {{0, 0.25}, {2, 0.75}, {1, 1.0}, {0, 0.0}};
    RowMatX3d pos(3, 3);
    pos << 0, 0, 0, 1, 2, 3, 4, 8, 12;
    const RowMatX3d out = embedded::apply_surface_prolongation(p, pos);
    ASSERT_EQ(out.rows(), 2);
    EXPECT_EQ(out.row(0), Eigen::RowVector3d(3, 6, 9));
    EXPECT_EQ(out.row(1), Eigen::RowVector3d(1, 2, 3));
    // Zero nodes per point must give no rows rather than a division by zero, even with entries
    // present.
    p.nodes_per_point = 0;
    EXPECT_EQ(embedded::apply_surface_prolongation(p, pos).rows(), 0);
}

}  // namespace
}  // namespace quoril::test
