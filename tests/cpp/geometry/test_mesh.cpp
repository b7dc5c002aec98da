/*
 * Tests the structured beam builders that cut a box into hexes, or into six tets per hex cell.
 * They fix node numbering, corner order, exact coordinates and element orientation, since code
 * that indexes nodes or takes signed volumes depends on these. The remaining tests cover negative
 * sizes, which mirror the mesh, and the resolutions, sizes and counts that must be refused with
 * std::invalid_argument.
 */
#include "geometry/mesh.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <utility>
#include <string>

#include <Eigen/Dense>

using namespace quoril;

namespace {

// The edges from vertex 0 form the columns of D, and a sixth of its determinant is the volume. It
// is positive when the edges are right-handed: the origin with the three unit axis points gives
// 1/6, and swapping two vertices gives -1/6.
double signed_volume(const RowMatX3d& X, const Eigen::Ref<const Eigen::RowVector4i>& t) {
    Eigen::Matrix3d D;
    for (int c = 0; c < 3; ++c) D.col(c) = (X.row(t[c + 1]) - X.row(t[0])).transpose();
    return D.determinant() / 6.0;
}

}  // namespace

// Nodes are numbered x fastest, then y, then z, so the single cell's corners in
// local order are nodes (0, 1, 3, 2, 4, 5, 7, 6).
TEST(Mesh, UnitCubeHexFollowsLocalNodeOrder) {
    const HexMesh m = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    ASSERT_EQ(m.num_nodes(), 8);
    ASSERT_EQ(m.num_elems(), 1);
    // Node i + 2 j + 4 k lies at (i, j, k); node 6, for instance, is (0, 1, 1).
    const double lattice[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                  {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    for (int n = 0; n < 8; ++n)
        for (int d = 0; d < 3; ++d) EXPECT_EQ(m.vertices(n, d), lattice[n][d]) << "node " << n;
    const double corners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                  {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    const int row[8] = {0, 1, 3, 2, 4, 5, 7, 6};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(m.hexes(0, k), row[k]);
        for (int d = 0; d < 3; ++d) EXPECT_EQ(m.vertices(m.hexes(0, k), d), corners[k][d]) << "corner " << k;
    }
}

TEST(Mesh, UnitCubeTetSplit) {
    const TetMesh m = make_beam_tet_mesh({1, 1, 1}, {1, 1, 1});
    ASSERT_EQ(m.num_nodes(), 8);
    ASSERT_EQ(m.num_elems(), 6);
    // The six tets share the diagonal from corner 0 to corner 6. Vertex order within a row
    // matters, as it sets the sign of the volume.
    const int local[6][4] = {{0, 1, 2, 6}, {0, 5, 1, 6}, {0, 2, 3, 6}, {0, 3, 7, 6}, {0, 4, 5, 6}, {0, 7, 4, 6}};
    const int p[8] = {0, 1, 3, 2, 4, 5, 7, 6};  // local corner -> node
    // Goes through the corner map first: tet 1 has corners (0, 5, 1, 6) and so nodes (0, 5, 1, 7).
    for (int t = 0; t < 6; ++t)
        for (int v = 0; v < 4; ++v) EXPECT_EQ(m.tets(t, v), p[local[t][v]]) << "tet " << t;
}

TEST(Mesh, TwoCellBeamNumbering) {
    const double Ly = 0.7;
    const HexMesh m = make_beam_hex_mesh({2.0, Ly, 0.5}, {2, 1, 1});
    ASSERT_EQ(m.num_nodes(), 12);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.vertices(i, 0), double(i));
        EXPECT_EQ(m.vertices(i, 1), 0.0);
        EXPECT_EQ(m.vertices(i, 2), 0.0);
    }
    // A row in x has 2 + 1 = 3 nodes, so node 3 is the first one of the next row in y.
    EXPECT_EQ(m.vertices(3, 0), 0.0);
    EXPECT_EQ(m.vertices(3, 1), Ly);
    EXPECT_EQ(m.vertices(3, 2), 0.0);
    // The cell at i = 1 takes nodes i + 3 j + 6 k: its lower face is 1, 2, 5, 4 and the upper face
    // adds 6 to each.
    const int second[8] = {1, 2, 5, 4, 7, 8, 11, 10};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(m.hexes(1, k), second[k]);
}

TEST(Mesh, CoordinatesAreIndexTimesSpacingPlusOrigin) {
    const HexMesh m = make_beam_hex_mesh({1, 1, 1}, {10, 1, 1});
    // Pins the order of operations: the spacing is computed first and then multiplied. Dividing
    // 3.0 by 10 would give 0.3, which is a different double from the value on the next line.
    EXPECT_EQ(m.vertices(3, 0), 3 * (1.0 / 10));
    EXPECT_EQ(m.vertices(3, 0), 0.30000000000000004);
    const Eigen::Vector3d origin(-1.5, 2.0, 0.25);
    const HexMesh o = make_beam_hex_mesh({3, 2, 1}, {3, 2, 4}, origin);
    for (Eigen::Index n = 0; n < o.num_nodes(); ++n) {
        // Inverts the numbering for 4 nodes in x and 3 in y, so 12 per layer: node 17 = 1 + 1 * 4
        // + 1 * 12 is (1, 1, 1).
        const int i = int(n % 4), j = int((n / 4) % 3), k = int(n / 12);
        EXPECT_EQ(o.vertices(n, 0), origin[0] + i * (3.0 / 3));
        EXPECT_EQ(o.vertices(n, 1), origin[1] + j * (2.0 / 2));
        EXPECT_EQ(o.vertices(n, 2), origin[2] + k * (1.0 / 4));
    }
}

TEST(Mesh, CountsAndOrientationOnLargerBeams) {
    struct Case {
        Eigen::Vector3d size;
        Eigen::Vector3i res;
    };
    const Case cases[] = {{{1, 1, 1}, {1, 1, 1}}, {{4, 1, 0.5}, {5, 2, 3}}, {{0.1, 2, 3}, {1, 7, 2}}};
    for (const Case& c : cases) {
        const HexMesh h = make_beam_hex_mesh(c.size, c.res);
        const TetMesh t = make_beam_tet_mesh(c.size, c.res);
        const int nx = c.res[0], ny = c.res[1], nz = c.res[2];
        EXPECT_EQ(h.num_nodes(), (nx + 1) * (ny + 1) * (nz + 1));
        EXPECT_EQ(h.num_elems(), nx * ny * nz);
        EXPECT_EQ(t.num_elems(), 6 * nx * ny * nz);
        // Both builders must produce the same vertex array, so node indices carry over between a
        // hex mesh and its tet split.
        EXPECT_EQ(t.vertices, h.vertices);
        const double cell = c.size.prod() / (nx * ny * nz);
        double total = 0.0;
        for (Eigen::Index e = 0; e < t.num_elems(); ++e) {
            const double v = signed_volume(t.vertices, t.tets.row(e));
            // The expected value is positive, so this checks orientation as well as the equal
            // split of a cell.
            EXPECT_NEAR(v, cell / 6.0, 1e-12 * cell);
            total += v;
        }
        EXPECT_NEAR(total, c.size.prod(), 1e-12 * c.size.prod());
    }
}

TEST(Mesh, NegativeSizeMirrorsAndOddCountInverts) {
    // One negative length reflects the box and turns the tets inside out; a second reflection, as
    // in the next mesh, restores their orientation.
    const TetMesh one = make_beam_tet_mesh({-1, 1, 1}, {2, 2, 2});
    const TetMesh two = make_beam_tet_mesh({-1, -1, 1}, {2, 2, 2});
    for (Eigen::Index e = 0; e < one.num_elems(); ++e) {
        EXPECT_LT(signed_volume(one.vertices, one.tets.row(e)), 0.0);
        EXPECT_GT(signed_volume(two.vertices, two.tets.row(e)), 0.0);
    }
    // The spacing is -1 / 2, so node 1 lies at -0.5: nodes run from the origin towards negative x
    // and are not reordered.
    EXPECT_EQ(one.vertices(1, 0), -0.5);
}

TEST(Mesh, BadResolutionIsRefused) {
    const Eigen::Vector3i bad[] = {{0, 4, 4}, {4, 0, 4}, {4, 4, -1}, {-3, -3, -3}};
    for (const auto& r : bad) {
        for (int which = 0; which < 2; ++which) {
            try {
                if (which == 0) make_beam_hex_mesh({1, 1, 1}, r);
                else make_beam_tet_mesh({1, 1, 1}, r);
                // Records the failure without leaving the test, so the remaining resolutions are
                // still tried.
                ADD_FAILURE() << "accepted " << r.transpose();
            } catch (const std::invalid_argument& e) {
                // Both builders report a bad resolution under the hex builder's name, whereas a
                // non-finite size or origin is reported under the name of the builder called.
                EXPECT_STREQ(e.what(), "make_beam_hex_mesh: resolution must be positive");
            }
        }
    }
}

TEST(Mesh, NonFiniteSizeOrOriginIsRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Eigen::Vector3d ok(1, 1, 1), zero = Eigen::Vector3d::Zero();
    // Covers NaN and infinity in the size and a negative infinity in the origin alone, so both
    // arguments need their own check.
    const std::pair<Eigen::Vector3d, Eigen::Vector3d> cases[] = {
        {Eigen::Vector3d(nan, 1, 1), zero}, {Eigen::Vector3d(1, inf, 1), zero}, {ok, Eigen::Vector3d(0, 0, -inf)}};
    for (const auto& [size, origin] : cases) {
        for (bool tets : {false, true}) {
            const std::string who = tets ? "make_beam_tet_mesh" : "make_beam_hex_mesh";
            try {
                if (tets) make_beam_tet_mesh(size, {1, 1, 1}, origin);
                else make_beam_hex_mesh(size, {1, 1, 1}, origin);
                ADD_FAILURE() << "accepted " << size.transpose() << " at " << origin.transpose();
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), who + ": size and origin must be finite");
            }
        }
    }
}

TEST(Mesh, CountsBeyondInt32AreRefusedBeforeAllocating) {
    // 2000^3 hexes overflow int32; 720^3 hexes fit but 6x as many tets do not.
    EXPECT_THROW(make_beam_hex_mesh({1, 1, 1}, {2000, 2000, 2000}), std::invalid_argument);
    // 720^3 = 373,248,000 cells are within range, but six tets per cell make 2,239,488,000, above
    // the limit of 2,147,483,647.
    EXPECT_THROW(make_beam_tet_mesh({1, 1, 1}, {720, 720, 720}), std::invalid_argument);
    // The cell count is exactly the largest int32, yet the nodes number 2^31 * 2 * 2. Even adding
    // 1 to this resolution overflows a 32-bit int, so the counting has to be done in a wider type.
    EXPECT_THROW(make_beam_hex_mesh({1, 1, 1}, {2147483647, 1, 1}), std::invalid_argument);
}
