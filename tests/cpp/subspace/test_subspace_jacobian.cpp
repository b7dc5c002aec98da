// Lifts of subspace bodies: the two Jacobian builders (refusals, headers,
// rows, empty bodies) and the PointProlongation the module installs, whose
// node and point lifts must reproduce x0 + B z exactly on both paths.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/registry.hpp"
#include "fem/point_prolongation.hpp"
#include "subspace/subspace_jacobian.hpp"
#include "subspace/subspace_module_support.hpp"
#include "subspace/subspace_point_prolongation.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

using subspace::SubspaceLift;
using Lists = std::vector<std::vector<std::int32_t>>;

// A rest shape and basis held by value: x0 has 3N entries and B has 3N rows, three per node.
// SubspaceLift takes pointers to both, so a Body has to outlive the lifts made from it.
struct Body {
    Eigen::VectorXd x0;
    Eigen::MatrixXd B;
};

// Fills x0 and B from closed formulas in which neighbouring rows and columns take different
// values, so a builder that picked a wrong node or column would give different numbers. The same
// seed gives the same body on each run.
Body body_of(int nodes, int cols, double seed) {
    Body b;
    b.x0.resize(3 * nodes);
    b.B.resize(3 * nodes, cols);
    for (int i = 0; i < 3 * nodes; ++i) {
        b.x0[i] = std::sin(seed + 0.37 * i);
        for (int j = 0; j < cols; ++j) b.B(i, j) = std::cos(seed + 0.21 * i + 0.9 * j);
    }
    return b;
}

Eigen::VectorXd full_state(int n, double seed) {
    Eigen::VectorXd x(n);
    for (int i = 0; i < n; ++i) x[i] = std::sin(seed + 1.3 * i);
    return x;
}

TEST(SubspaceJacobian, GenericRefusalsInOrder) {
    const Body a = body_of(3, 4, 0.1);
    const Eigen::MatrixXd B13 = Eigen::MatrixXd::Zero(9, 13);
    const SubspaceLift ok{&a.x0, &a.B};
    const Eigen::VectorXd short_x0 = Eigen::VectorXd::Zero(6);
    struct Case {
        std::vector<SubspaceLift> lifts;
        Lists surf;
        std::vector<std::int32_t> offsets;
        std::vector<std::int32_t> rows;
        std::int32_t r;
        std::string message;
    };
    const std::string p = "build_subspace_jacobian: ";
    // Apart from the empty list, each row spoils one input of a valid one- or two-body call.
    // Offsets {1, 2} still span one point, which leaves the nonzero start as the fault; {0, 1}
    // with surface nodes {0, 1} claims one point for a list of two.
    const std::vector<Case> cases = {
        {{}, {}, {0}, {}, 4, p + "empty body list"},
        {{ok}, {{0}}, {0}, {0}, 4, p + "lifts / surf_to_full / body_node / v_offsets shapes disagree"},
        {{ok}, {{0}}, {0, 1}, {}, 4, p + "lifts / surf_to_full / body_node / v_offsets shapes disagree"},
        {{ok}, {{0}}, {1, 2}, {0}, 4, p + "v_offsets must start at 0"},
        {{ok, {nullptr, &a.B}}, {{0}, {0}}, {0, 1, 2}, {0, 1}, 4, p + "lift 1 has null x0 or B"},
        {{{&short_x0, &a.B}}, {{0}}, {0, 1}, {0}, 4, p + "lift 0 B rows != x0 size"},
        {{ok}, {{0}}, {0, 1}, {0}, 5, p + "lift 0 B cols != group r"},
        {{ok}, {{0, 1}}, {0, 1}, {0}, 4, p + "body 0 surf_to_full size != v_offsets-derived count"},
    };
    for (const Case& c : cases)
        expect_throw_message<std::invalid_argument>(
            [&] { subspace::build_subspace_jacobian(c.lifts, c.surf, c.offsets, c.rows, c.r, 0); }, c.message);
    const std::string q = "build_subspace_affine_jacobian: ";
    expect_throw_message<std::invalid_argument>(
        [&] { subspace::build_subspace_affine_jacobian({{&a.x0, &B13}}, {{0}}, {0, 1}, {0}, 0); },
        q + "lift 0 B cols (13) is not a multiple of 12 (not a handles basis)");
    expect_throw_message<std::invalid_argument>(
        [&] { subspace::build_subspace_affine_jacobian({ok}, {{0}}, {0, 1}, {}, 0); },
        q + "lifts / surf_to_full / handle_node_base / v_offsets shapes disagree");
    expect_throw_message<std::invalid_argument>(
        [&] { subspace::build_subspace_affine_jacobian({}, {}, {0}, {}, 0); }, q + "empty body list");
}

// Three bodies give offsets {0, 3, 3, 5}: points 0 to 2 belong to the first, none to the second,
// and 3 and 4 to the third. Node 3 is listed twice and must yield two separate points, and the
// empty body must not shift the points after it.
TEST(SubspaceJacobian, GenericRowsSkipEmptyBodiesAndReproduceTheBasis) {
    const Body a = body_of(4, 3, 0.1), empty = body_of(2, 3, 0.5), c = body_of(5, 3, 0.9);
    const Lists surf = {{3, 0, 3}, {}, {4, 1}};
    const std::vector<std::int32_t> offsets = {0, 3, 3, 5}, rows = {2, 7, 0};
    const Lift L = subspace::build_subspace_jacobian({{&a.x0, &a.B}, {&empty.x0, &empty.B}, {&c.x0, &c.B}}, surf,
                                                     offsets, rows, 3, 11);
    EXPECT_EQ(L.block_id, -1);
    EXPECT_EQ(L.dofs_per_node, 3);
    EXPECT_EQ(L.dof_offset, 11);
    ASSERT_EQ(L.num_points, 5);
    // A dense lift keeps one 3 x r block and one body row per point; the sparse row_starts and
    // entries stay empty.
    EXPECT_TRUE(L.row_starts.empty() && L.entries.empty());
    const std::vector<std::pair<const Body*, int>> expect = {{&a, 3}, {&a, 0}, {&a, 3}, {&c, 4}, {&c, 1}};
    const std::vector<int> body_rows = {2, 2, 2, 0, 0};
    const Eigen::VectorXd x = full_state(11 + 3 * 8, 0.3);
    for (int j = 0; j < 5; ++j) {
        const Body& b = *expect[static_cast<std::size_t>(j)].first;
        const int n = expect[static_cast<std::size_t>(j)].second;
        EXPECT_EQ(L.body_row[static_cast<std::size_t>(j)], body_rows[static_cast<std::size_t>(j)]);
        EXPECT_EQ(L.dense[static_cast<std::size_t>(j)], b.B.middleRows(3 * n, 3));
        EXPECT_EQ(L.vertex_const[static_cast<std::size_t>(j)], b.x0.segment<3>(3 * n));
        // The row picks the body's segment of the state: row 2 starts at 11 + 3 * 2 = 17, row 0 at
        // 11.
        const Eigen::VectorXd z = x.segment(11 + 3 * body_rows[static_cast<std::size_t>(j)], 3);
        const Eigen::Vector3d expected = b.x0.segment<3>(3 * n) + b.B.middleRows(3 * n, 3) * z;
        EXPECT_LT((L.position(j, x) - expected).norm(), 1e-14);
    }
    // No points at all: the header only.
    const Lift none = subspace::build_subspace_jacobian({{&a.x0, &a.B}}, {{}}, {0, 0}, {0}, 3, 4);
    // One body with offsets {0, 0} is valid input, unlike an empty body list: the sizes are still
    // set while the per-point arrays stay empty.
    EXPECT_EQ(none.num_points, 0);
    EXPECT_EQ(none.dofs_per_node, 3);
    EXPECT_EQ(none.dof_offset, 4);
    EXPECT_TRUE(none.dense.empty() && none.body_row.empty() && none.vertex_const.empty() && none.row_starts.empty());
}

// A body with one handle gives one entry per point and a body with two gives two, so three points
// have row starts {0, 1, 2, 4}. An entry's node is the body's handle base plus the handle number:
// the last point belongs to the body with base 1 and gets nodes 1 and 2.
TEST(SubspaceJacobian, HandlesEntriesReproduceTheBasisOnTheHandleNodes) {
    const HexMesh hex = two_hexes();
    const Basis one = handles_basis(hex.vertices, 1), two = handles_basis(hex.vertices, 2);
    const Lift L = subspace::build_subspace_affine_jacobian({{&one.x0, &one.B}, {&two.x0, &two.B}}, {{5, 2}, {7}},
                                                            {0, 2, 3}, {4, 1}, 24);
    EXPECT_EQ(L.dofs_per_node, 12);
    EXPECT_EQ(L.dof_offset, 24);
    ASSERT_EQ(L.num_points, 3);
    EXPECT_EQ(L.row_starts, (std::vector<std::int32_t>{0, 1, 2, 4}));
    EXPECT_EQ(L.entries[2].node, 1);
    EXPECT_EQ(L.entries[3].node, 2);
    const Eigen::VectorXd x = full_state(24 + 12 * 5, 0.7);
    const std::vector<std::tuple<const Basis*, int, int>> points = {{&one, 5, 4}, {&one, 2, 4}, {&two, 7, 1}};
    for (int j = 0; j < 3; ++j) {
        const auto& [b, n, base] = points[static_cast<std::size_t>(j)];
        // A body's handles lie next to one another, so its z is one segment: base 4 gives 12
        // values from 24 + 48 = 72, base 1 gives 24 values from 36.
        const Eigen::VectorXd z = x.segment(24 + 12 * base, b->B.cols());
        const Eigen::Vector3d expected = b->x0.segment<3>(3 * n) + b->B.middleRows(3 * n, 3) * z;
        EXPECT_LT((L.position(j, x) - expected).norm(), 1e-13) << j;
    }
}

// A world whose one subspace body is built by the module, with its prolongation.
struct ProlongedBody {
    // Members are destroyed in reverse order, so built goes before the world it was made from;
    // keep it declared after world.
    World world = make_world(gravity_config());
    Entity body = null_entity;
    std::unique_ptr<BuiltModule> built;

    ProlongedBody(const HexMesh& hex, Basis basis) {
        body = add_body_any_rank(world, hex, snh(), 900.0, std::move(basis));
        built = std::make_unique<BuiltModule>(world);
    }
    const PointProlongation& prolongation() { return world.registry.get<PointProlongation>(body); }
};

// x0 + B z at the rest-space point p of a Q1 hex mesh, through trilinear interpolation of the nodes.
Eigen::Vector3d interpolated(const HexMesh& hex, const Basis& b, const Eigen::VectorXd& z, const Eigen::Vector3d& p) {
    // The element of a unit-cell beam containing p, and p's local coordinates.
    const Eigen::Vector3d cell = p.array().floor().matrix();
    // Finds the element whose first corner equals floor(p). A point on the shared face, such as x
    // = 1.0, goes to the second element; a point on the beam's far face, such as x = 2.0, matches
    // none.
    for (Eigen::Index e = 0; e < hex.hexes.rows(); ++e) {
        const Eigen::Vector3d lo = hex.vertices.row(hex.hexes(e, 0)).transpose();
        if ((lo - cell).norm() > 1e-12) continue;
        const Eigen::Vector3d t = p - lo;
        Eigen::Vector3d out = Eigen::Vector3d::Zero();
        for (int a = 0; a < 8; ++a) {
            const Eigen::Index n = hex.hexes(e, a);
            const Eigen::Vector3d d = hex.vertices.row(n).transpose() - lo;
            // The trilinear weight is a product over the axes of t on a corner's upper side and 1
            // - t on its lower side. For p = (0.3, 0.6, 0.2) the lowest corner gets 0.7 * 0.4 *
            // 0.8 = 0.224.
            double w = 1.0;
            for (int c = 0; c < 3; ++c) w *= d[c] > 0.5 ? t[c] : 1.0 - t[c];
            out += w * (b.x0.segment<3>(3 * n) + b.B.middleRows(3 * n, 3) * z);
        }
        return out;
    }
    ADD_FAILURE() << "no element holds the point";
    return Eigen::Vector3d::Zero();
}

TEST(SubspaceProlongation, NodeAndPointLiftsAreExactOnBothPaths) {
    const HexMesh hex = two_hexes();
    RowMatX3d points(4, 3);
    // The third point lies on the face shared by the two hexes, the others inside one of them.
    points << 0.3, 0.6, 0.2, 1.7, 0.1, 0.9, 1.0, 0.5, 0.25, 0.5, 0.5, 0.5;
    for (const bool handles : {false, true}) {
        SCOPED_TRACE(handles ? "handles" : "generic");
        const Basis basis = handles ? handles_basis(hex.vertices, 2) : modal_basis(hex.vertices, 5);
        ProlongedBody pb(hex, basis);
        const SubspaceModuleData& data = pb.built->module.data();
        const std::int32_t offset = data.dof_offset[0];
        const PointProlongation& pp = pb.prolongation();
        ASSERT_TRUE(pp.build && pp.build_nodes);
        const Eigen::VectorXd x = full_state(pb.built->layout.num_dofs(), 0.4);
        const Eigen::VectorXd z = x.segment(offset, basis.B.cols());

        // Ids out of order and repeated: rows must follow the request, not the sorted or unique
        // nodes.
        const Lift nodes = pp.build_nodes({9, 2, 2});
        // On the handles path the unit is one handle of 12 dofs, not the 24 columns of the basis;
        // the generic path uses the whole reduced size, 5.
        EXPECT_EQ(nodes.dofs_per_node, handles ? 12 : basis.B.cols());
        ASSERT_EQ(nodes.num_points, 3);
        const std::vector<int> ids = {9, 2, 2};
        for (int j = 0; j < 3; ++j) {
            const int n = ids[static_cast<std::size_t>(j)];
            const Eigen::Vector3d expected = basis.x0.segment<3>(3 * n) + basis.B.middleRows(3 * n, 3) * z;
            EXPECT_LT((nodes.position(j, x) - expected).norm(), 1e-12);
        }
        EXPECT_EQ(nodes.position(1, x), nodes.position(2, x));  // a repeated node gives identical rows

        const Lift lifted = pp.build(points);
        ASSERT_EQ(lifted.num_points, 4);
        for (int j = 0; j < 4; ++j) {
            const Eigen::Vector3d p = points.row(j).transpose();
            EXPECT_LT((lifted.position(j, x) - interpolated(hex, basis, z, p)).norm(), 1e-12) << j;
            // At z = 0 every point sits at its rest position.
            EXPECT_LT((lifted.position(j, Eigen::VectorXd::Zero(x.size())) - p).norm(), 1e-12);
        }
        if (handles) {  // merged: one entry per handle, whatever the stencil
            for (int j = 0; j < 4; ++j) EXPECT_EQ(lifted.row_end(j) - lifted.row_begin(j), 2);
        } else {
            EXPECT_EQ(lifted.body_row, (std::vector<std::int32_t>(4, 0)));
        }
        // An empty request returns a lift with no points, whereas a point outside the mesh throws.
        EXPECT_EQ(pp.build(RowMatX3d(0, 3)).num_points, 0);
        RowMatX3d outside(1, 3);
        outside << 5.0, 0.5, 0.5;
        expect_throw_message<std::runtime_error>(
            [&] { pp.build(outside); }, "fem::locate_rest_points: point 0 lies inside no rest element of the body");
    }
}

TEST(SubspaceProlongation, BlendMergesEntriesOnOneNode) {
    Lift source;
    source.dofs_per_node = 12;
    source.dof_offset = 0;
    source.num_points = 2;
    source.row_starts = {0, 2, 3};
    source.entries = {{0, 1.0, Eigen::Vector3d(1, 2, 3)}, {1, 2.0, Eigen::Vector3d(0, 0, 1)},
                      {0, 3.0, Eigen::Vector3d(1, 1, 1)}};
    source.vertex_const = {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)};
    PointStencils st;
    st.row_starts = {0, 2, 3};
    st.nodes = {0, 1, 1};
    st.weights = {0.25, 0.75, 0.0};
    // Stencil row 0 takes 0.25 of source point 0 and 0.75 of point 1, and row 1 takes point 1 with
    // weight 0. Node 0 occurs in both source points, so its parts must be added into one entry.
    const Lift out = subspace::blend_merged_entries(source, st);
    // The zero-weight stencil leaves its point with no entries at all, hence the repeated 2.
    ASSERT_EQ(out.row_starts, (std::vector<std::int32_t>{0, 2, 2}));
    EXPECT_EQ(out.entries[0].node, 0);
    EXPECT_DOUBLE_EQ(out.entries[0].weight, 0.25 + 0.75 * 3.0);
    // Offsets are scaled by the stencil weight alone, not by the entry's own weight, which gives
    // (1, 1.25, 1.5).
    EXPECT_TRUE(out.entries[0].offset.isApprox(Eigen::Vector3d(0.25 + 0.75, 0.5 + 0.75, 0.75 + 0.75)));
    EXPECT_EQ(out.entries[1].node, 1);
    EXPECT_DOUBLE_EQ(out.entries[1].weight, 0.5);
    EXPECT_TRUE(out.vertex_const[0].isApprox(Eigen::Vector3d(0.25, 0.75, 0.0)));
    EXPECT_TRUE(out.vertex_const[1].isZero());
}

}  // namespace
}  // namespace quoril::test
