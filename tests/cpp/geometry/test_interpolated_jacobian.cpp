/*
 * Exercises the composition of a lift, which maps DOFs to source points, with point stencils,
 * which blend source points into new ones. The result must be a lift that goes straight from DOFs
 * to the blended points. Tests build stencils with a small helper, compose, check the stored
 * arrays, and in the main cases let expect_blend compare positions for a random DOF vector. Sparse
 * and dense sources are covered, along with the inputs that must be refused.
 */
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/interpolated_jacobian.hpp"

namespace quoril {
namespace {

// Packs (source point, weight) rows into compressed form: row i covers row_starts[i] up to
// row_starts[i + 1]. One row of two pairs gives row_starts {0, 2}; no rows at all still give {0}.
PointStencils stencils(std::vector<std::vector<std::pair<int, double>>> rows) {
    PointStencils s;
    s.row_starts.push_back(0);
    for (const auto& r : rows) {
        for (const auto& [m, w] : r) {
            s.nodes.push_back(m);
            s.weights.push_back(w);
        }
        s.row_starts.push_back(static_cast<std::int32_t>(s.nodes.size()));
    }
    return s;
}

// The composed point must be the stencil blend of the source points.
void expect_blend(const Lift& src, const PointStencils& st, const Lift& out) {
    ASSERT_EQ(out.num_points, st.num_points());
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-1, 1);
    // Long enough for the largest DOF index used by a caller: the 12-DOF lift with offset 12 and
    // node 3 ends at 12 + 3 * 12 + 11 = 59.
    Eigen::VectorXd x(200);
    for (auto& v : x) v = u(rng);
    for (std::int32_t i = 0; i < out.num_points; ++i) {
        Eigen::Vector3d expected = Eigen::Vector3d::Zero();
        for (auto s = st.row_starts[static_cast<std::size_t>(i)]; s < st.row_starts[static_cast<std::size_t>(i) + 1]; ++s)
            expected += st.weights[static_cast<std::size_t>(s)] * src.position(st.nodes[static_cast<std::size_t>(s)], x);
        EXPECT_NEAR((out.position(i, x) - expected).norm(), 0.0, 1e-13) << i;
    }
}

TEST(InterpolatedJacobian, BlendsIdentityLift) {
    Lift src = identity_lift({4, 11, 2}, 9);
    src.block_id = 3;
    // Set only so that the composed lift can be seen not to inherit it.
    src.refresh = [](Lift&) { return false; };
    // Stencil indices name source points, not DOF nodes: point 0 is node 4 and point 1 is node 11.
    const auto st = stencils({{{0, 0.25}, {1, 0.75}}});
    const Lift out = surface::build_interpolated_jacobian(src, st);
    EXPECT_EQ(out.block_id, 3);
    EXPECT_EQ(out.dofs_per_node, 3);
    EXPECT_EQ(out.dof_offset, 9);
    EXPECT_FALSE(out.refresh);
    EXPECT_EQ(out.row_starts, (std::vector<std::int32_t>{0, 2}));
    ASSERT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(out.entries[0].node, 4);
    EXPECT_EQ(out.entries[0].weight, 0.25);
    EXPECT_EQ(out.entries[1].node, 11);
    EXPECT_EQ(out.entries[1].weight, 0.75);
    EXPECT_TRUE(out.vertex_const.empty());
    expect_blend(src, st, out);

    // The second row lists point 1 first, and the composed entries must keep that order, node 11
    // before node 4.
    const auto two = stencils({{{0, 0.25}, {1, 0.75}}, {{1, 0.5}, {0, 0.5}}});
    const Lift out2 = surface::build_interpolated_jacobian(src, two);
    EXPECT_EQ(out2.row_starts, (std::vector<std::int32_t>{0, 2, 4}));
    EXPECT_EQ(out2.entries[2].node, 11);
    EXPECT_EQ(out2.entries[3].node, 4);
    expect_blend(src, two, out2);
}

TEST(InterpolatedJacobian, BlendsWeightedAffineRowsAndConstants) {
    Lift src;
    src.dofs_per_node = 12;
    src.dof_offset = 12;
    src.num_points = 3;
    // Source point 1 owns two entries, nodes 1 and 2, so blending it adds two entries to the
    // composed row.
    src.row_starts = {0, 1, 3, 4};
    src.entries = {{0, 1.0, {0.1, 0.2, 0.3}}, {1, 0.5, {1, 2, 3}}, {2, 0.5, {-1, 0, 1}}, {3, 1.0, {0, 0, 0.5}}};
    src.vertex_const = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const auto st = stencils({{{0, 0.2}, {1, 0.3}, {2, 0.5}}, {{2, 1.0}}});
    const Lift out = surface::build_interpolated_jacobian(src, st);
    // Row 0 collects 1 + 2 + 1 entries from its three source points and row 1 a single one, hence
    // 4 and then 5.
    EXPECT_EQ(out.row_starts, (std::vector<std::int32_t>{0, 4, 5}));
    ASSERT_EQ(out.vertex_const.size(), 2u);
    EXPECT_NEAR((out.vertex_const[0] - Eigen::Vector3d(0.2, 0.3, 0.5)).norm(), 0.0, 1e-15);
    // The offset must be scaled by the stencil weight separately from the entry weight, because a
    // lift's position does not multiply the offset by that weight. Entry 1 is the first one of
    // source point 1, whose stencil weight is 0.3.
    EXPECT_EQ(out.entries[1].offset, 0.3 * Eigen::Vector3d(1, 2, 3));
    expect_blend(src, st, out);
}

TEST(InterpolatedJacobian, ZeroWeightAddsNoEntry) {
    const Lift src = identity_lift({0, 1, 2}, 0);
    // Row 1 has nothing but a zero weight, so it stays as an empty row, seen as the repeated 1 in
    // {0, 1, 1}.
    const auto st = stencils({{{0, 0.0}, {2, 1.0}}, {{1, 0.0}}});
    const Lift out = surface::build_interpolated_jacobian(src, st);
    EXPECT_EQ(out.row_starts, (std::vector<std::int32_t>{0, 1, 1}));
    EXPECT_EQ(out.entries[0].node, 2);
    // A NaN weight counts as non-zero.
    const auto nan = stencils({{{1, std::numeric_limits<double>::quiet_NaN()}}});
    EXPECT_EQ(surface::build_interpolated_jacobian(src, nan).entries.size(), 1u);
}

TEST(InterpolatedJacobian, SharedParentNodeFails) {
    // Points 0 and 2 share node 6. The first stencil row touches only point 1 and is fine, so the
    // error has to name point 1 of the output, the second row.
    const Lift src = identity_lift({6, 8, 6}, 0);
    const auto st = stencils({{{1, 0.5}}, {{0, 0.5}, {1, 0.25}, {2, 0.25}}});
    try {
        surface::build_interpolated_jacobian(src, st);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "surface::build_interpolated_jacobian: point 1 reaches parent node 6 through two source "
                     "vertices; the source vertices of a point must have distinct parent nodes");
    }
}

TEST(InterpolatedJacobian, DenseSourceBlendsMatrices) {
    Lift src;
    src.dofs_per_node = 4;
    src.dof_offset = 5;
    src.num_points = 4;
    for (int i = 0; i < 4; ++i) {
        Eigen::Matrix<double, 3, Eigen::Dynamic> J(3, 4);
        J.setRandom();
        src.dense.push_back(J);
        // Points 0 to 2 hang on body 2 and point 3 on body 0, so the first stencil row below stays
        // within one body.
        src.body_row.push_back(i < 3 ? 2 : 0);
        src.vertex_const.push_back(Eigen::Vector3d::Random());
    }
    const auto st = stencils({{{0, 0.5}, {1, 0.0}, {2, 0.5}}, {{3, 1.0}}});
    const Lift out = surface::build_interpolated_jacobian(src, st);
    EXPECT_EQ(out.body_row, (std::vector<std::int32_t>{2, 0}));
    ASSERT_EQ(out.dense.size(), 2u);
    EXPECT_TRUE(out.entries.empty());
    expect_blend(src, st, out);

    // A dense point multiplies one body's DOFs by one matrix, so points of bodies 2 and 0 cannot
    // be merged into it.
    const auto mixed = stencils({{{0, 0.5}, {3, 0.5}}});
    try {
        surface::build_interpolated_jacobian(src, mixed);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "surface::build_interpolated_jacobian: point 0 blends dense vertices of different body rows");
    }
    // With a dense source an empty row is an error: it names no source vertex to take a body row
    // from.
    const auto empty_row = stencils({{{0, 1.0}}, {}});
    EXPECT_THROW(surface::build_interpolated_jacobian(src, empty_row), std::runtime_error);
}

TEST(InterpolatedJacobian, NoStencilRows) {
    const Lift out = surface::build_interpolated_jacobian(identity_lift({1, 2}, 0), stencils({}));
    EXPECT_EQ(out.num_points, 0);
    EXPECT_EQ(out.row_starts, std::vector<std::int32_t>{0});
}

}  // namespace
}  // namespace quoril
