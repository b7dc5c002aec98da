/*
 * Promotes small linear meshes to quadratic ones and compares numbering, node sharing and
 * positions with values counted by hand. Hexes with 8 nodes become 27-node or 20-node elements,
 * tets with 4 nodes become 10-node ones, and expect_nodes_on_linear_map recomputes the element
 * nodes from the corners. Input vertices keep their numbers and come first, new nodes follow them,
 * and an edge or face shared by two elements gets a single node.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "fem/fem_test_util.hpp"
#include "fem/mesh_promotion.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril::test {
namespace {

// Every promoted node must sit where the isoparametric map of its element's
// corners puts its reference coordinates (straight edges, flat faces).
void expect_nodes_on_linear_map(const PromotedMesh& p, const RowMatX3d& vertices, bool hex) {
    for (Eigen::Index e = 0; e < p.elements.rows(); ++e) {
        for (Eigen::Index a = 0; a < p.elements.cols(); ++a) {
            Eigen::Vector3d expected = Eigen::Vector3d::Zero();
            if (hex) {
                // The 20-node element reads the same table as the 27-node one: its slots are the
                // first 20 entries, corners and then edges.
                const auto& r = hex_reference_nodes[a];
                const auto N = hex_q1_shape_values(r[0], r[1], r[2]);
                // Slots 0 to 7 hold node numbers of the promoted mesh yet index the input
                // vertices, which works only while promotion keeps the input numbering.
                for (int c = 0; c < 8; ++c) expected += N[c] * vertices.row(p.elements(e, c)).transpose();
            } else {
                const auto& r = tet_reference_nodes[a];
                const auto N = tet_p1_shape_values(r[0], r[1], r[2]);
                for (int c = 0; c < 4; ++c) expected += N[c] * vertices.row(p.elements(e, c)).transpose();
            }
            const Eigen::Vector3d got = p.nodes.row(p.elements(e, a)).transpose();
            EXPECT_LT((got - expected).norm(), 1e-14) << "element " << e << " slot " << a;
        }
    }
}

TEST(MeshPromotion, SingleHexNumbersSlotsInOrder) {
    const HexMesh m = unit_cube_hex();
    const PromotedMesh q2 = promote_hex_q1_to_q2(m);
    // 8 corners + 12 edges + 6 faces + 1 centre = 27, with the centre in slot 26. The serendipity
    // element below stops after the edges, at 20.
    ASSERT_EQ(q2.nodes.rows(), 27);
    ASSERT_EQ(q2.elements.cols(), 27);
    for (int a = 0; a < 27; ++a) EXPECT_EQ(q2.elements(0, a), a);
    EXPECT_EQ(q2.nodes.row(26), Eigen::RowVector3d(0.5, 0.5, 0.5));
    expect_nodes_on_linear_map(q2, m.vertices, true);

    const PromotedMesh s = promote_hex_q1_to_serendipity(m);
    ASSERT_EQ(s.nodes.rows(), 20);
    ASSERT_EQ(s.elements.cols(), 20);
    for (int a = 0; a < 20; ++a) EXPECT_EQ(s.elements(0, a), a);
    expect_nodes_on_linear_map(s, m.vertices, true);
}

TEST(MeshPromotion, TwoHexesShareEdgesAndFace) {
    const HexMesh m = two_hexes();
    const PromotedMesh q2 = promote_hex_q1_to_q2(m);
    // 12 vertices + 20 edges + 11 faces + 2 centres = 45. Serendipity has no face or centre nodes,
    // which leaves 32.
    EXPECT_EQ(q2.nodes.rows(), 45);
    // The shared face is slot 25 of the first hex and slot 24 of the second.
    EXPECT_EQ(q2.elements(0, 25), q2.elements(1, 24));
    EXPECT_EQ(q2.elements(1, 26), 44);
    expect_nodes_on_linear_map(q2, m.vertices, true);

    const PromotedMesh s = promote_hex_q1_to_serendipity(m);
    EXPECT_EQ(s.nodes.rows(), 32);
    expect_nodes_on_linear_map(s, m.vertices, true);
}

TEST(MeshPromotion, StructuredBlockNodeCount) {
    const struct {
        int a, b, c;
    } cases[] = {{1, 1, 1}, {2, 3, 1}, {3, 2, 4}};
    for (const auto& k : cases) {
        const HexMesh m = make_beam_hex_mesh(Eigen::Vector3d(1, 2, 3), Eigen::Vector3i(k.a, k.b, k.c));
        const PromotedMesh q2 = promote_hex_q1_to_q2(m);
        // New nodes halve the spacing in each direction: 2 x 3 x 1 cells give 5 x 7 x 3 = 105
        // nodes.
        EXPECT_EQ(q2.nodes.rows(), (2 * k.a + 1) * (2 * k.b + 1) * (2 * k.c + 1));
        // No two nodes coincide: sharing worked.
        std::set<std::tuple<double, double, double>> distinct;
        for (Eigen::Index i = 0; i < q2.nodes.rows(); ++i)
            distinct.emplace(q2.nodes(i, 0), q2.nodes(i, 1), q2.nodes(i, 2));
        EXPECT_EQ(static_cast<Eigen::Index>(distinct.size()), q2.nodes.rows());
    }
}

TEST(MeshPromotion, TetEdgesInTableOrder) {
    const TetMesh m = unit_tet();
    const PromotedMesh p = promote_tet_p1_to_p2(m);
    ASSERT_EQ(p.nodes.rows(), 10);
    for (int a = 0; a < 10; ++a) EXPECT_EQ(p.elements(0, a), a);
    EXPECT_EQ(p.nodes.row(4), Eigen::RowVector3d(0.5, 0, 0));  // edge 0-1
    EXPECT_EQ(p.nodes.row(6), Eigen::RowVector3d(0, 0.5, 0));  // edge 2-0
    expect_nodes_on_linear_map(p, m.vertices, false);
}

TEST(MeshPromotion, TwoTetsShareTheirFace) {
    TetMesh m;
    m.vertices.resize(5, 3);
    m.vertices << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1;
    m.tets.resize(2, 4);
    // The tets share face 1, 2, 3 and with it three edges, so there are 5 vertices + (6 + 6 - 3)
    // edges = 14 nodes.
    m.tets << 0, 1, 2, 3, 1, 2, 3, 4;
    const PromotedMesh p = promote_tet_p1_to_p2(m);
    EXPECT_EQ(p.nodes.rows(), 14);
    expect_nodes_on_linear_map(p, m.vertices, false);
}

TEST(MeshPromotion, UnusedVertexStaysAndEmptyMeshGivesNoElements) {
    HexMesh m = unit_cube_hex();
    // conservativeResize keeps the eight existing rows, which a plain resize need not do.
    m.vertices.conservativeResize(9, 3);
    m.vertices.row(8) << 5, 5, 5;
    const PromotedMesh p = promote_hex_q1_to_q2(m);
    EXPECT_EQ(p.nodes.rows(), 28);
    EXPECT_EQ(p.nodes.row(8), Eigen::RowVector3d(5, 5, 5));
    EXPECT_EQ(p.elements(0, 8), 9);  // first new node follows every input vertex

    HexMesh bare;
    bare.vertices = m.vertices;
    const PromotedMesh q = promote_hex_q1_to_q2(bare);
    EXPECT_EQ(q.nodes.rows(), 9);
    EXPECT_EQ(q.elements.rows(), 0);
}

TEST(MeshPromotion, SwappingElementsOnlyRenumbersNewNodes) {
    const HexMesh m = two_hexes();
    HexMesh swapped = m;
    swapped.hexes.row(0) = m.hexes.row(1);
    swapped.hexes.row(1) = m.hexes.row(0);
    const PromotedMesh a = promote_hex_q1_to_q2(m);
    const PromotedMesh b = promote_hex_q1_to_q2(swapped);
    ASSERT_EQ(a.nodes.rows(), b.nodes.rows());
    // Positions are compared through the connectivity, since the numbers of new nodes may differ.
    // Equality is exact, so the position of a shared node may not depend on which element created
    // it.
    for (int e = 0; e < 2; ++e)
        for (int s = 0; s < 27; ++s)
            EXPECT_EQ(a.nodes.row(a.elements(e, s)), b.nodes.row(b.elements(1 - e, s)));
}

}  // namespace
}  // namespace quoril::test
