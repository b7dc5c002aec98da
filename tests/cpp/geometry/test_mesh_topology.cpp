/*
 * Checks the topology helpers on small hand-written meshes and on generated beam meshes.
 * Connectivity goes in, boundary faces, edges, labels or volumes come out, and the results are
 * compared with literal tables, counting identities or a brute-force recount. Boundary extraction
 * comes first because later tests feed its triangles into the volume, closedness and labelling
 * checks. Row order and winding are part of what is compared, so a helper that returned the right
 * set in another order would fail. Error cases compare the text returned by error_of, mostly in
 * full, which makes the message wording part of the contract.
 */
#include "geometry/mesh_topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "geometry/geometry_test_util.hpp"
#include "geometry/mesh.hpp"

using namespace quoril;

namespace {

using test::error_of;

// The matrix is sized before filling because the comma initializer writes into existing rows and
// does not grow them. An empty list gives a 0 x 3 matrix.
RowMatX3i tris(std::initializer_list<std::array<int, 3>> rows) {
    RowMatX3i F(Eigen::Index(rows.size()), 3);
    Eigen::Index r = 0;
    for (const auto& t : rows) F.row(r++) << t[0], t[1], t[2];
    return F;
}

// Same scheme as tris with two columns. Rows are stored as given, neither sorted nor deduplicated,
// so an expected table must already be in the order that the tested function returns.
RowMatX2i edges(std::initializer_list<std::array<int, 2>> rows) {
    RowMatX2i E(Eigen::Index(rows.size()), 2);
    Eigen::Index r = 0;
    for (const auto& e : rows) E.row(r++) << e[0], e[1];
    return E;
}

// Boundary faces by brute force: a face is on the boundary when no other element
// face has the same node set. Returns sorted keys.
template <class Elems, std::size_t K, std::size_t NF>
std::set<std::vector<int>> brute_boundary_keys(const Elems& el, const std::array<std::array<int, K>, NF>& table) {
    // Holds one sorted key per local face of each element, duplicates included. Sorting removes
    // winding and starting corner, so the two copies of an interior face, seen from opposite
    // sides, become equal.
    std::vector<std::vector<int>> all;
    for (Eigen::Index e = 0; e < el.rows(); ++e)
        for (const auto& f : table) {
            std::vector<int> key;
            for (int v : f) key.push_back(el(e, v));
            std::sort(key.begin(), key.end());
            all.push_back(key);
        }
    std::set<std::vector<int>> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        int count = 0;
        // The inner loop also compares entry i with itself, so a count of 1 means that no other
        // element has the face. The cost is quadratic in the number of faces, which is why this
        // serves small meshes only.
        for (std::size_t j = 0; j < all.size(); ++j) count += all[i] == all[j];
        if (count == 1) out.insert(all[i]);
    }
    return out;
}

// Number of distinct vertices referenced by F.
int used_vertices(const RowMatX3i& F) {
    // Reads the matrix as one flat run of indices, so row boundaries do not matter. Vertices that
    // no triangle uses, such as interior mesh nodes, are not counted.
    std::set<int> v(F.data(), F.data() + F.size());
    return int(v.size());
}

}  // namespace

TEST(MeshTopology, SingleHexFacesTrianglesAndEdges) {
    RowMatX8i hex(1, 8);
    hex << 0, 1, 2, 3, 4, 5, 6, 7;
    const auto quads = hex_boundary_faces(hex);
    // Rows follow the ascending order of their sorted node sets: 0123, 0145, 0347, 1256, 2367,
    // 4567. Within a row the nodes keep their winding, so (0, 3, 2, 1) must not come back as (0,
    // 1, 2, 3).
    const std::vector<std::array<int, 4>> expected_quads = {
        {0, 3, 2, 1}, {0, 1, 5, 4}, {0, 4, 7, 3}, {1, 2, 6, 5}, {2, 3, 7, 6}, {4, 5, 6, 7}};
    ASSERT_EQ(quads.size(), expected_quads.size());
    for (std::size_t i = 0; i < quads.size(); ++i)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(quads[i][k], expected_quads[i][k]) << "quad " << i;

    const BoundaryTopology bt = hex_boundary_triangles(hex);
    // Each quad (a, b, c, d) yields (a, b, c) and then (a, c, d), cut along the diagonal from its
    // first node. The first quad (0, 3, 2, 1) gives (0, 3, 2) and (0, 2, 1).
    const RowMatX3i F = tris({{0, 3, 2}, {0, 2, 1}, {0, 1, 5}, {0, 5, 4}, {0, 4, 7}, {0, 7, 3},
                              {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {4, 5, 6}, {4, 6, 7}});
    EXPECT_EQ(bt.F, F);
    // Twelve triangles have 36 sides and each edge is shared by two of them, which leaves 18: the
    // 12 edges of the cube plus one diagonal on each of its 6 quads.
    ASSERT_EQ(bt.E.rows(), 18);
    // Vertex 0 meets three cube edges and the diagonals to 2, 5 and 7. The pair (0, 6) would run
    // through the interior, so it must not appear before (1, 2).
    const RowMatX2i head = edges({{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 7}, {1, 2}});
    EXPECT_EQ(RowMatX2i(bt.E.topRows(7)), head);
    EXPECT_EQ(bt.E, triangle_edges(bt.F));
}

TEST(MeshTopology, SingleTetTrianglesAndEdges) {
    RowMatX4i tet(1, 4);
    tet << 0, 1, 2, 3;
    const BoundaryTopology bt = tet_boundary_triangles(tet);
    // The faces again come in the order of their sorted keys, 012, 013, 023, 123, while each row
    // keeps its own winding. The six edges below are all the pairs of four vertices.
    EXPECT_EQ(bt.F, tris({{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}));
    EXPECT_EQ(bt.E, edges({{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
}

TEST(MeshTopology, TwoCellBeamDropsTheSharedFace) {
    const HexMesh m = make_beam_hex_mesh({2, 1, 1}, {2, 1, 1});
    const auto quads = hex_boundary_faces(m.hexes);
    // Two cells have 12 faces. The shared one occurs twice and both copies go, which leaves 10.
    // Cut into triangles that makes 20, and 20 * 3 / 2 = 30 edges.
    ASSERT_EQ(quads.size(), 10u);
    EXPECT_EQ(quads[0], (std::array<std::int32_t, 4>{0, 3, 4, 1}));
    const BoundaryTopology bt = hex_boundary_triangles(m.hexes);
    EXPECT_EQ(bt.F.rows(), 20);
    EXPECT_EQ(bt.E.rows(), 30);
}

TEST(MeshTopology, BeamBoundariesSatisfyEulerAndMatchBruteForce) {
    // Only {3, 2, 2} has interior nodes, (3-1)(2-1)(2-1) = 2 of them. The other resolutions have a
    // single cell along some axis, so all their nodes lie on the surface.
    const Eigen::Vector3i resolutions[] = {{1, 1, 1}, {2, 1, 1}, {3, 2, 2}, {4, 1, 3}};
    for (const auto& res : resolutions) {
        const HexMesh h = make_beam_hex_mesh({1.0, 0.8, 0.6}, res);
        const TetMesh t = make_beam_tet_mesh({1.0, 0.8, 0.6}, res);
        const BoundaryTopology bh = hex_boundary_triangles(h.hexes);
        const BoundaryTopology bt = tet_boundary_triangles(t.tets);
        const int nx = res[0], ny = res[1], nz = res[2];
        const int quads = 2 * (nx * ny + ny * nz + nx * nz);
        EXPECT_EQ(bh.F.rows(), 2 * quads);
        EXPECT_EQ(bt.F.rows(), 2 * quads);  // the split faces match the quad diagonals
        for (const BoundaryTopology* b : {&bh, &bt}) {
            const int V = used_vertices(b->F);
            // Grid nodes minus interior nodes. For {3, 2, 2} this is 36 - 2 = 34. With 64
            // triangles and 96 edges the next check gives 34 - 96 + 64 = 2.
            EXPECT_EQ(V, (nx + 1) * (ny + 1) * (nz + 1) - (nx - 1) * (ny - 1) * (nz - 1));
            EXPECT_EQ(V - b->E.rows() + b->F.rows(), 2) << "Euler characteristic of a sphere";
            // In a closed surface each triangle brings three sides and each edge uses up two, so
            // the counts must balance exactly. An open or branching surface would generally break
            // this.
            EXPECT_EQ(3 * b->F.rows(), 2 * b->E.rows());
            EXPECT_EQ(b->E, triangle_edges(b->F));
            EXPECT_NO_THROW(require_closed_oriented(b->F));
            // The hex mesh's vertices are used for the tet surface too, so this check also depends
            // on both beam generators numbering their nodes alike. The positive result shows that
            // the triangles are wound outward.
            const Eigen::VectorXd vol = component_volumes(h.vertices, b->F, triangle_components(b->F));
            ASSERT_EQ(vol.size(), 1);
            EXPECT_NEAR(vol[0], 1.0 * 0.8 * 0.6, 1e-12);
        }
        // Same set of faces as the brute-force count, in ascending key order.
        const auto keys = brute_boundary_keys(t.tets, tet_local_faces);
        // The keys are collected in the order returned and not sorted as a list. The set below
        // iterates in ascending order, so equality checks the order as well as the content, and a
        // face reported twice would fail.
        std::vector<std::vector<int>> got;
        for (const auto& f : tet_boundary_faces(t.tets)) {
            std::vector<int> k(f.begin(), f.end());
            std::sort(k.begin(), k.end());
            got.push_back(k);
        }
        EXPECT_EQ(got, std::vector<std::vector<int>>(keys.begin(), keys.end()));
        const auto hkeys = brute_boundary_keys(h.hexes, hex_local_faces);
        std::vector<std::vector<int>> hgot;
        for (const auto& f : hex_boundary_faces(h.hexes)) {
            // Sorts a copy, since the returned face itself carries the winding and only its node
            // set matters for this comparison.
            std::vector<int> k(f.begin(), f.end());
            std::sort(k.begin(), k.end());
            hgot.push_back(k);
        }
        EXPECT_EQ(hgot, std::vector<std::vector<int>>(hkeys.begin(), hkeys.end()));
    }
}

TEST(MeshTopology, NonManifoldFacesAreDropped) {
    // Three tets sharing face (1, 2, 3): it is met three times and is no boundary.
    RowMatX4i tets(3, 4);
    tets << 0, 1, 2, 3, 4, 1, 3, 2, 5, 1, 2, 3;
    const auto faces = tet_boundary_faces(tets);
    // Three tets have 12 faces. The three copies of the shared face disappear together, and each
    // tet keeps the three faces that contain its own apex 0, 4 or 5, hence 9.
    EXPECT_EQ(faces.size(), 9u);
    for (const auto& f : faces) {
        std::array<int, 3> k = {f[0], f[1], f[2]};
        std::sort(k.begin(), k.end());
        EXPECT_NE(k, (std::array<int, 3>{1, 2, 3}));
    }
}

TEST(MeshTopology, TriangleEdgesAreUniqueAndSorted) {
    // The two triangles share side (0, 2), so six sides reduce to five edges. Each edge is stored
    // with its smaller vertex first, whatever direction the triangle runs in.
    EXPECT_EQ(triangle_edges(tris({{2, 1, 0}, {0, 2, 3}})), edges({{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}}));
    // A repeated corner is not filtered out here: sides 4-4, 4-1 and 1-4 become the loop (4, 4)
    // and a single (1, 4). Functions that ignore collapsed triangles have to do so themselves.
    EXPECT_EQ(triangle_edges(tris({{4, 4, 1}})), edges({{1, 4}, {4, 4}}));
    EXPECT_EQ(triangle_edges(RowMatX3i(0, 3)).rows(), 0);
}

TEST(MeshTopology, VertexComponentsUnionsUnderTheSecondRoot) {
    const RowMatX2i E = edges({{0, 1}, {2, 3}, {1, 3}});
    // The result holds final roots, not direct parents: vertex 0 was first put under 1 and must
    // still report 3. Vertices 4 and 5 touch no edge and remain their own roots.
    const auto roots = vertex_components(6, E);
    // (0,1): 0 under 1; (2,3): 2 under 3; (1,3): root 1 under root 3.
    EXPECT_EQ(roots, (std::vector<std::int32_t>{3, 3, 3, 3, 4, 5}));
    EXPECT_EQ(vertex_components(0, RowMatX2i(0, 2)).size(), 0u);
    // Three vertices allow the indices 0 to 2, so 3 is the first value past the end. The next case
    // covers the negative side of the same range.
    EXPECT_EQ(error_of([&] { vertex_components(3, edges({{0, 3}})); }),
              "vertex_components: edge 0 has a vertex outside [0, 3)");
    EXPECT_EQ(error_of([&] { vertex_components(3, edges({{-1, 2}})); }),
              "vertex_components: edge 0 has a vertex outside [0, 3)");
}

TEST(MeshTopology, TriangleComponentsFollowFirstAppearance) {
    // Labels count up in row order and not by vertex index: the triangle on 3, 4, 5 comes first
    // and gets 0, although the other one holds smaller vertices.
    Eigen::VectorXi l = triangle_components(tris({{3, 4, 5}, {0, 1, 2}}));
    EXPECT_EQ(l, Eigen::Vector2i(0, 1));
    l = triangle_components(tris({{0, 1, 2}, {2, 3, 4}}));  // a shared vertex suffices
    EXPECT_EQ(l, Eigen::Vector2i(0, 0));
    // Row 2 joins row 0 through vertex 9 and row 4 joins row 1 through vertex 2. Row 3 touches
    // neither and takes the next free label, 2, which gives 0, 1, 0, 2, 1.
    l = triangle_components(tris({{7, 8, 9}, {0, 1, 2}, {9, 10, 11}, {5, 6, 4}, {2, 12, 13}}));
    Eigen::VectorXi expected(5);
    expected << 0, 1, 0, 2, 1;
    EXPECT_EQ(l, expected);
    EXPECT_EQ(triangle_components(RowMatX3i(0, 3)).size(), 0);
    EXPECT_EQ(error_of([&] { triangle_components(tris({{0, 1, 2}, {0, -4, 1}})); }),
              "triangle_components: triangle 1 has a negative vertex index");
    // This is the largest 32-bit int. A vertex count of index plus one would no longer fit in that
    // type, so the index is refused although it is not negative.
    EXPECT_EQ(error_of([&] { triangle_components(tris({{0, 1, 2147483647}})); }),
              "triangle_components: vertex index out of range");
}

TEST(MeshTopology, ComponentVolumes) {
    const HexMesh cube = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    const BoundaryTopology bt = hex_boundary_triangles(cube.hexes);
    const Eigen::VectorXi zero = Eigen::VectorXi::Zero(bt.F.rows());
    EXPECT_NEAR(component_volumes(cube.vertices, bt.F, zero)[0], 1.0, 1e-15);
    RowMatX3i reversed = bt.F;
    // Exchanging two corners in each row reverses the winding of the whole surface. The volume is
    // signed, so it turns from 1 to -1 while its size stays the same.
    reversed.col(1).swap(reversed.col(2));
    EXPECT_NEAR(component_volumes(cube.vertices, reversed, zero)[0], -1.0, 1e-15);

    RowMatX3d X(4, 3);
    X << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    RowMatX4i tet(1, 4);
    tet << 0, 1, 2, 3;
    const RowMatX3i tf = tet_boundary_triangles(tet).F;
    EXPECT_NEAR(component_volumes(X, tf, Eigen::VectorXi::Zero(4))[0], 1.0 / 6.0, 1e-16);

    // Labels pick the slot; unused labels stay zero; no labels give an empty result.
    Eigen::VectorXi labels = Eigen::VectorXi::Constant(4, 2);
    // The result has one slot more than the largest label. With every label equal to 2 that makes
    // three slots, and the volume lands in the last.
    const Eigen::VectorXd v = component_volumes(X, tf, labels);
    ASSERT_EQ(v.size(), 3);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_NEAR(v[2], 1.0 / 6.0, 1e-16);
    EXPECT_EQ(component_volumes(X, RowMatX3i(0, 3), Eigen::VectorXi(0)).size(), 0);

    labels[1] = -1;
    EXPECT_EQ(error_of([&] { component_volumes(X, tf, labels); }), "component_volumes: negative label at triangle 1");
    EXPECT_EQ(error_of([&] { component_volumes(X, tf, Eigen::VectorXi::Zero(3)); }),
              "component_volumes: got 3 labels for 4 triangles");
    // Four positions allow the vertices 0 to 3, so index 4 must be caught before it is used to
    // read the position array.
    EXPECT_EQ(error_of([&] { component_volumes(X, tris({{0, 1, 4}}), Eigen::VectorXi::Zero(1)); }),
              "component_volumes: triangle 0 has a vertex outside the position array");
}

TEST(MeshTopology, EdgesOnFaces) {
    const RowMatX2i E = edges({{0, 1}, {1, 2}, {2, 0}, {1, 0}, {2, 3}});
    // Direction is ignored: row (2, 0) is marked although the triangle may list that side either
    // way. Row (2, 3) touches the face at vertex 2 only and stays unmarked.
    const auto on = edges_on_faces(E, tris({{0, 1, 2}}));
    EXPECT_EQ(on, (std::vector<std::uint8_t>{1, 1, 1, 0, 0}));  // the duplicate row is never marked
    // Any face width: a quad marks its four sides.
    ColMatXi quad(1, 4);
    quad << 0, 1, 2, 3;
    // Side (3, 0) closes the quad from its last node to its first and counts as a side. The
    // diagonal (0, 2) joins two of its nodes but is none of its sides.
    const auto onq = edges_on_faces(edges({{3, 0}, {0, 1}, {1, 2}, {2, 3}, {0, 2}}), quad);
    EXPECT_EQ(onq, (std::vector<std::uint8_t>{1, 1, 1, 1, 0}));
    // Each face side must be present in the edge list. A face without its edges is an error and is
    // not skipped silently.
    EXPECT_EQ(error_of([&] { edges_on_faces(RowMatX2i(0, 2), tris({{0, 1, 2}})); }),
              "edges_on_faces: face edge not in edge list");
}

TEST(MeshTopology, CurveArcLength) {
    Eigen::MatrixXd X(3, 3);
    X << 0, 0, 0, 1, 0, 0, 3, 0, 0;
    Eigen::VectorXi idx;
    Eigen::VectorXd s;
    // The values accumulate along the chain: 0 at the start, then 1, then 1 + 2 = 3. All three
    // vertices belong to curve 0.
    curve_arc_length(X, edges({{0, 1}, {1, 2}}), ColMatXi(0, 3), idx, s);
    EXPECT_EQ(idx, Eigen::Vector3i(0, 0, 0));
    EXPECT_EQ(s, Eigen::Vector3d(0, 1, 3));

    // Two curves, numbered by their smaller end, measured from it, in any dimension;
    // a face's edges and an isolated vertex take no part.
    Eigen::MatrixXd Y(9, 2);
    Y << 0, 0, 3, 4, 10, 10, 11, 10, 0, 1, 0, 3, 5, 5, 6, 5, 5, 6;
    const RowMatX2i E = edges({{5, 4}, {1, 5}, {3, 2}, {6, 7}, {7, 8}, {8, 6}});
    // Edges (5, 4) and (1, 5) form the chain 1-5-4, which starts at its smaller end 1 and is curve
    // 0. Edge (3, 2) starts at 2 and is curve 1. The loop 6-7-8 is allowed here because the face
    // claims its three edges.
    curve_arc_length(Y, E, tris({{6, 7, 8}}), idx, s);
    Eigen::VectorXi ei(9);
    ei << -1, 0, 1, 1, 0, 0, -1, -1, -1;
    EXPECT_EQ(idx, ei);
    EXPECT_NEAR(s[1], 0.0, 0);
    // From vertex 1 at (3, 4) to vertex 5 at (0, 3) the step is (3, 1). Vertex 4 at (0, 1) lies
    // another 2 further on.
    EXPECT_NEAR(s[5], std::hypot(3.0, 1.0), 1e-15);
    EXPECT_NEAR(s[4], std::hypot(3.0, 1.0) + 2.0, 1e-15);
    EXPECT_EQ(s[2], 0.0);
    EXPECT_EQ(s[3], 1.0);
    EXPECT_EQ(s[0], 0.0);

    // The same kind of loop as 6-7-8 above, but with no face to claim it. It has no end to measure
    // from, so it is refused.
    EXPECT_EQ(error_of([&] { curve_arc_length(X, edges({{0, 1}, {1, 2}, {2, 0}}), ColMatXi(0, 3), idx, s); }),
              "curve_arc_length: a curve closes on itself");
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(4, 3);
    // Vertex 0 has three neighbours. All positions coincide here, so the refusal has to come from
    // connectivity and not from lengths.
    EXPECT_EQ(error_of([&] { curve_arc_length(Z, edges({{0, 1}, {0, 2}, {0, 3}}), ColMatXi(0, 3), idx, s); }),
              "curve_arc_length: a curve branches at a vertex");
    curve_arc_length(Eigen::MatrixXd(0, 3), RowMatX2i(0, 2), ColMatXi(0, 3), idx, s);
    EXPECT_EQ(idx.size(), 0);
    EXPECT_EQ(s.size(), 0);
}

TEST(MeshTopology, RequireClosedOriented) {
    const HexMesh cube = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    const RowMatX3i F = hex_boundary_triangles(cube.hexes).F;
    EXPECT_NO_THROW(require_closed_oriented(F));
    EXPECT_NO_THROW(require_closed_oriented(RowMatX3i(0, 3)));

    // Remove triangle 5: the first directed side without partner names its owner.
    RowMatX3i open(11, 3);
    // Keeps rows 0 to 4 and 6 to 11, eleven in all. Only the start of the message is compared
    // below, so the number of the reported triangle is left open.
    open << F.topRows(5), F.bottomRows(6);
    const std::string msg = error_of([&] { require_closed_oriented(open); });
    EXPECT_EQ(msg.rfind("require_closed_oriented: the faces do not close -- an edge borders only one triangle (triangle ", 0),
              0u)
        << msg;

    RowMatX3i flipped = F;
    // Turning one triangle over makes its sides run the same way as those of its neighbours. The
    // surface still has no hole, so the winding error must be reported and not the open one.
    std::swap(flipped(3, 1), flipped(3, 2));
    EXPECT_EQ(error_of([&] { require_closed_oriented(flipped); }),
              "require_closed_oriented: an edge is crossed twice in the same direction -- the faces are not "
              "consistently wound, repeat a triangle, or meet non-manifoldly");
    EXPECT_EQ(error_of([&] { require_closed_oriented(tris({{0, 0, 1}})); }),
              "require_closed_oriented: triangle 0 repeats a vertex");
    EXPECT_EQ(error_of([&] { require_closed_oriented(tris({{0, 1, 2}})); }),
              "require_closed_oriented: the faces do not close -- an edge borders only one triangle (triangle 0)");
}

TEST(MeshTopology, OpenSurfaceNamesTheTriangleOfTheSmallestUnpairedSide) {
    // Tet boundary minus face (1, 2, 3): unpaired sides (1,3), (2,1), (3,2) belong to
    // the remaining triangles; the smallest directed side (1, 3) is in (0, 1, 3), row 1.
    RowMatX3i F = tris({{0, 2, 1}, {0, 1, 3}, {0, 3, 2}});
    // Row 0 holds the unpaired side (2, 1) and comes earlier in the list, so the answer 1 shows
    // that the order of the sides decides and not the order of the rows.
    EXPECT_EQ(error_of([&] { require_closed_oriented(F); }),
              "require_closed_oriented: the faces do not close -- an edge borders only one triangle (triangle 1)");
}

TEST(MeshTopology, ClosedSurfacesAreLabelledByEdgeConnectedTriangles) {
    const RowMatX3i box = hex_boundary_triangles(make_beam_hex_mesh({1, 1, 1}, {1, 1, 1}).hexes).F;
    const Eigen::Index m = box.rows();
    // A second box on vertices 8..15, a third touching the first only at its vertex 0 (a shared vertex joins no
    // edge), and collapsed triangles, which belong to no surface.
    RowMatX3i touching = box;
    // Moves each vertex except 0 into the range 16 to 22, clear of the second box, so that vertex
    // 0 stays the single contact with the first one.
    for (Eigen::Index i = 0; i < touching.size(); ++i)
        if (touching.data()[i] != 0) touching.data()[i] += 15;
    RowMatX3i F(3 * m + 2, 3);
    F << box, (box.array() + 8).matrix(), tris({{3, 3, 4}}), touching, tris({{1, 1, 1}});
    std::vector<std::int32_t> label;
    EXPECT_EQ(label_closed_surfaces(F, label), 3);
    ASSERT_EQ(label.size(), static_cast<std::size_t>(F.rows()));
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        // With m = 12 the rows are 0-11 first box, 12-23 second box, 24 collapsed, 25-36 touching
        // box and 37 collapsed. Collapsed rows get -1 and use up no label, so the touching box is
        // 2 and not 3.
        const std::int32_t expected = t < m ? 0 : t < 2 * m ? 1 : t == 2 * m ? -1 : t < 3 * m + 1 ? 2 : -1;
        EXPECT_EQ(label[static_cast<std::size_t>(t)], expected) << "triangle " << t;
    }
    // The vector still holds the 38 labels of the call above and must be emptied, not left as it
    // was.
    EXPECT_EQ(label_closed_surfaces(RowMatX3i(0, 3), label), 0);
    EXPECT_TRUE(label.empty());
}

TEST(MeshTopology, FirstUnpairedEdgeNamesTheSmallestEdgeThatDoesNotPairUp) {
    using Found = std::optional<std::array<std::int32_t, 4>>;  // a, b, uses, forward
    const HexMesh box = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    const RowMatX3i closed = hex_boundary_triangles(box.hexes).F;
    RowMatX3i with_collapsed(closed.rows() + 2, 3);
    with_collapsed << closed, tris({{2, 2, 5}, {4, 4, 4}});
    // Row 0 flipped, or collapsed onto its first corner (which leaves its hole):
    // its smallest edge (lo, hi) no longer pairs up.
    RowMatX3i flipped = closed, collapsed = closed;
    std::swap(flipped(0, 1), flipped(0, 2));
    // A collapsed triangle is ignored, so its former neighbour is left alone on the shared edge.
    // The flipped variant keeps both uses but makes them run the same way.
    collapsed.row(0) << closed(0, 0), closed(0, 0), closed(0, 1);
    // Finds the smallest side of row 0 by comparing (lo, hi) pairs, starting from a pair larger
    // than any real one. It also records whether row 0 runs from lo to hi, since the neighbour
    // runs the opposite way and fixes the expected forward count.
    std::array<std::int32_t, 2> lo_hi{std::numeric_limits<std::int32_t>::max(), 0};
    bool row0_runs_up = false;
    for (int j = 0; j < 3; ++j) {
        const std::int32_t p = closed(0, j), r = closed(0, (j + 1) % 3);
        const std::array<std::int32_t, 2> e{std::min(p, r), std::max(p, r)};
        if (e < lo_hi) {
            lo_hi = e;
            row0_runs_up = p < r;
        }
    }
    struct Case {
        const char* what;
        RowMatX3i F;
        Found expected;
    };
    // An edge pairs up when it has two uses, one of them forward. Triangles (0, 1, 2), (1, 0, 3)
    // and (0, 1, 4) cross edge (0, 1) three times, twice upward, hence {0, 1, 3, 2}. The flipped
    // row runs along with its neighbour, so forward is 0 or 2.
    const Case cases[] = {
        {"closed box", closed, std::nullopt},
        {"no triangles", RowMatX3i(0, 3), std::nullopt},
        {"closed box and collapsed triangles", with_collapsed, std::nullopt},
        {"one triangle", tris({{2, 0, 1}}), Found{{0, 1, 1, 1}}},
        {"tet missing a face", tris({{0, 2, 1}, {0, 1, 3}, {0, 3, 2}}), Found{{1, 2, 1, 0}}},
        {"two triangles wound alike", tris({{0, 1, 2}, {0, 1, 3}}), Found{{0, 1, 2, 2}}},
        {"three triangles on an edge", tris({{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}), Found{{0, 1, 3, 2}}},
        {"box with a triangle flipped", flipped, Found{{lo_hi[0], lo_hi[1], 2, row0_runs_up ? 0 : 2}}},
        {"box with a triangle collapsed", collapsed, Found{{lo_hi[0], lo_hi[1], 1, row0_runs_up ? 0 : 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<UnpairedEdge> got = first_unpaired_edge(c.F);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ((std::array<std::int32_t, 4>{got->a, got->b, got->uses, got->forward}), *c.expected);
        }
    }
    // Against a brute-force count over every undirected edge of random triangle soups.
    std::mt19937 rng(7);
    // Just six vertices for up to seven triangles, so that shared edges, repeated windings and
    // collapsed triangles turn up often.
    std::uniform_int_distribution<int> vertex(0, 5);
    for (int trial = 0; trial < 200; ++trial) {
        RowMatX3i F(1 + trial % 7, 3);
        for (Eigen::Index i = 0; i < F.size(); ++i) F.data()[i] = vertex(rng);
        Found brute;
        // Pairs are visited in ascending (a, b) order and both loops stop at the first hit, so the
        // result is the smallest unpaired edge.
        for (int a = 0; a < 6 && !brute; ++a)
            for (int b = a + 1; b < 6 && !brute; ++b) {
                int uses = 0, forward = 0;
                for (Eigen::Index t = 0; t < F.rows(); ++t) {
                    if (F(t, 0) == F(t, 1) || F(t, 1) == F(t, 2) || F(t, 2) == F(t, 0)) continue;
                    for (int j = 0; j < 3; ++j) {
                        const int p = F(t, j), r = F(t, (j + 1) % 3);
                        if (std::min(p, r) == a && std::max(p, r) == b) {
                            ++uses;
                            forward += p < r;
                        }
                    }
                }
                // Zero uses means that the edge does not occur, which is no defect. Two uses with
                // forward 0 or 2 are still reported, because both triangles cross in the same
                // direction.
                if (uses > 0 && (uses != 2 || forward != 1)) brute = Found{{a, b, uses, forward}};
            }
        const std::optional<UnpairedEdge> got = first_unpaired_edge(F);
        ASSERT_EQ(got.has_value(), brute.has_value()) << F;
        if (got) {
            EXPECT_EQ((std::array<std::int32_t, 4>{got->a, got->b, got->uses, got->forward}), *brute) << F;
        }
    }
    EXPECT_THROW(first_unpaired_edge(tris({{0, -1, 2}})), std::runtime_error);
}
