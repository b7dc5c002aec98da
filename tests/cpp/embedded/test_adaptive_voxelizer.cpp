// The adaptive voxelizer: levels, 2:1 balance, octant refinement, hanging
// nodes and their records, and the level of a sizing field.

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "embedded/adaptive_voxelizer.hpp"
#include "embedded_test_support.hpp"

namespace quoril::test {
namespace {

using embedded::adaptive_voxelize_trimesh;
using embedded::LevelField;

// Every hanging node sits at its masters' weighted sum; masters are regular.
void expect_consistent_hanging(const VoxelMesh& m) {
    for (const HangingNode& h : m.hanging_nodes) {
        // Regular nodes come first and hanging ones from node_count on. A failed ASSERT here
        // returns from this helper only; the calling test carries on.
        ASSERT_GE(h.node, m.node_count);
        Eigen::RowVector3d x = Eigen::RowVector3d::Zero();
        double sum = 0.0;
        for (std::size_t j = 0; j < h.masters.size(); ++j) {
            EXPECT_LT(h.masters[j], m.node_count);
            x += h.weights[j] * m.nodes.row(h.masters[j]);
            sum += h.weights[j];
        }
        // Weights that sum to 1 reproduce a constant, and so a translation of the masters moves
        // the hanging node by the same amount.
        EXPECT_NEAR(sum, 1.0, 1e-14);
        EXPECT_LT((x - m.nodes.row(h.node)).norm(), 1e-12);
    }
}

// Base cells [0,1] and [1,2] share the face x = 1. The cut at 0.99 lies just below that face, so a
// sample on it counts as coarse.
TEST(AdaptiveVoxelizer, TwoCellsOfLevelsOneAndZero) {
    const Surface s = box_surface({0, 0, 0}, {2, 1, 1});
    const LevelField field = [](const Eigen::Vector3d& p) { return p.x() < 0.99 ? 1 : 0; };
    const VoxelMesh m = adaptive_voxelize_trimesh(s.V, s.F, field, 3, 1.0);
    // The left cell splits into 8 and the right one stays whole, making 9 hexes. The split cell
    // has 27 nodes and the coarse cell adds 4 at x = 2, so 31 in all. Of the 9 nodes on the shared
    // face 4 are coarse corners and 5 hang, which leaves 26 regular.
    ASSERT_EQ(m.hexes.rows(), 9);
    EXPECT_EQ(m.nodes.rows(), 31);
    EXPECT_EQ(m.node_count, 26);
    // The reported size is that of the finest level in use, 1.0 / 2, although max_level would
    // allow 1.0 / 8.
    EXPECT_DOUBLE_EQ(m.voxel_size, 0.5);
    int ones = 0;
    for (std::int32_t l : m.hex_levels) ones += l == 1;
    EXPECT_EQ(ones, 8);
    ASSERT_EQ(m.hanging_nodes.size(), 5u);
    int edge_mids = 0, centres = 0;
    for (std::size_t k = 0; k < 5; ++k) {
        const HangingNode& h = m.hanging_nodes[k];
        EXPECT_EQ(h.node, 26 + static_cast<std::int32_t>(k));
        EXPECT_EQ(m.nodes(h.node, 0), 1.0);  // on the shared face
        ASSERT_EQ(h.masters.size(), 4u);
        // A multiset makes the comparison independent of the order of the masters. An edge
        // midpoint still has four entries, two of them with weight zero, and the values are exact
        // in binary, so plain equality works.
        std::multiset<double> w(h.weights.begin(), h.weights.end());
        if (w == std::multiset<double>{0.0, 0.0, 0.5, 0.5}) ++edge_mids;
        if (w == std::multiset<double>{0.25, 0.25, 0.25, 0.25}) ++centres;
    }
    EXPECT_EQ(edge_mids, 4);
    EXPECT_EQ(centres, 1);
    expect_consistent_hanging(m);
    // Every finest cell of a leaf maps to that leaf.
    for (Eigen::Index e = 0; e < m.hexes.rows(); ++e) {
        // Corners 0 and 6 are the low and high ends of the cell's diagonal. In the coarse cell the
        // fractions give x = 1.25 and 1.75, which lie in different finest cells of size 0.5, yet
        // both lookups must return the same leaf.
        const Eigen::Vector3d lo = m.nodes.row(m.hexes(e, 0)).transpose(), hi = m.nodes.row(m.hexes(e, 6)).transpose();
        for (double fx : {0.25, 0.75})
            for (double fz : {0.25, 0.75})
                EXPECT_EQ(m.cell_index.find(lo + (hi - lo).cwiseProduct(Eigen::Vector3d(fx, 0.5, fz)), m.voxel_size), e);
    }
    // A point outside the mesh gives -1, not the nearest leaf.
    EXPECT_EQ(m.cell_index.find({5.0, 0.5, 0.5}, m.voxel_size), -1);
}

// A fine cell whose same-size neighbour key is the coarse cell's own key (the
// only occupied octant of its base cell): its face still hangs on the coarse
// face instead of being taken for a conforming one.
TEST(AdaptiveVoxelizer, LoneFineOctantAgainstTheCoarseCellAtItsNeighbourKey) {
    // Ending at 0.4 keeps the box clear of the octant plane at 0.5, so the left base cell has just
    // the octant [0.5, 1] x [0, 0.5] x [0, 0.5].
    const Surface s = box_surface({0.6, 0, 0}, {2, 0.4, 0.4});
    const VoxelMesh m = adaptive_voxelize_trimesh(s.V, s.F, [](const Eigen::Vector3d& p) { return p.x() < 0.99 ? 1 : 0; },
                                                  1, 1.0);
    ASSERT_EQ(m.hexes.rows(), 2);  // one fine octant, one coarse cell
    // The fine face has four nodes at x = 1. The one at y = z = 0 is also a corner of the coarse
    // cell; the other two edge nodes and the centre of the coarse face hang.
    ASSERT_EQ(m.hanging_nodes.size(), 3u);
    for (const HangingNode& h : m.hanging_nodes) EXPECT_EQ(m.nodes(h.node, 0), 1.0);
    expect_consistent_hanging(m);
}

TEST(AdaptiveVoxelizer, LevelZeroEverywhereIsTheUniformMesh) {
    const Surface s = icosphere({0.1, 0.0, -0.2}, 0.4, 1);
    const VoxelMesh u = embedded::voxelize_trimesh(s.V, s.F, 0.2);
    for (std::int32_t max_level : {0, 3}) {
        // A negative level counts as 0. With max_level 3 the voxel size still has to be 0.2, since
        // no cell uses the finer levels.
        const VoxelMesh a = adaptive_voxelize_trimesh(s.V, s.F, [](const Eigen::Vector3d&) { return -2; }, max_level, 0.2);
        EXPECT_EQ(a.hexes.rows(), u.hexes.rows());
        EXPECT_EQ(a.nodes.rows(), u.nodes.rows());
        EXPECT_EQ(a.node_count, a.nodes.rows());
        EXPECT_TRUE(a.hanging_nodes.empty());
        EXPECT_DOUBLE_EQ(a.voxel_size, 0.2);
        for (std::int32_t l : a.hex_levels) EXPECT_EQ(l, 0);
    }
}

TEST(AdaptiveVoxelizer, BalanceAcrossFacesOnly) {
    // A row of four base cells sampled 3, 0, 0, 0 ends 3, 2, 1, 0.
    const Surface row = box_surface({0, 0, 0}, {4, 1, 1});
    // Only the first cell asks for refinement, so levels 2 and 1 in the next two cells can come
    // from balancing alone: neighbours across a face may differ by at most one level.
    const VoxelMesh m = adaptive_voxelize_trimesh(row.V, row.F, [](const Eigen::Vector3d& p) { return p.x() < 0.99 ? 3 : 0; },
                                                  3, 1.0);
    std::map<int, std::int32_t> level_of_cell;
    // The low corner's x, rounded down, names the base cell: a level 3 leaf at 0.875 belongs to
    // cell 0. Later leaves overwrite earlier ones, so the map alone would miss mixed levels within
    // a cell; the hex count below catches them.
    for (Eigen::Index e = 0; e < m.hexes.rows(); ++e)
        level_of_cell[static_cast<int>(std::floor(m.nodes(m.hexes(e, 0), 0)))] = m.hex_levels[std::size_t(e)];
    EXPECT_EQ(level_of_cell, (std::map<int, std::int32_t>{{0, 3}, {1, 2}, {2, 1}, {3, 0}}));
    // A base cell at level L holds 8^L leaves, so levels 3, 2, 1 and 0 give 512, 64, 8 and 1.
    EXPECT_EQ(m.hexes.rows(), 512 + 64 + 8 + 1);
    expect_consistent_hanging(m);
}

TEST(AdaptiveVoxelizer, RefinedSphereHasResolvedChainsAndCoversTheSolid) {
    const Surface s = icosphere({-0.3, 0.2, 0.1}, 0.5, 2);
    const LevelField field = [](const Eigen::Vector3d& p) { return p.x() > -0.3 ? 2 : 0; };
    const VoxelMesh m = adaptive_voxelize_trimesh(s.V, s.F, field, 2, 0.25);
    // Two halvings of the base size: 0.25 / 4.
    EXPECT_DOUBLE_EQ(m.voxel_size, 0.0625);
    EXPECT_FALSE(m.hanging_nodes.empty());
    // With levels 0 to 2 a node could hang on one that hangs itself. The helper accepts regular
    // masters only, so such chains must already be resolved in the records.
    expect_consistent_hanging(m);
    double volume = 0.0;
    for (Eigen::Index e = 0; e < m.hexes.rows(); ++e)
        volume += std::pow(m.nodes(m.hexes(e, 6), 0) - m.nodes(m.hexes(e, 0), 0), 3);
    // The leaves are cubes, so the x extent cubed is the volume. Together they cover the solid and
    // stick out past its surface, hence a lower bound.
    EXPECT_GE(volume, enclosed_volume(s));
    // Every point inside the surface lies in a leaf.
    for (double x = -0.75; x <= 0.15; x += 0.09)
        for (double y = -0.25; y <= 0.65; y += 0.09)
            for (double z = -0.35; z <= 0.55; z += 0.09) {
                const Eigen::Vector3d p(x, y, z);
                // The grid spans the centre plus or minus 0.45 on each axis, and its corners lie
                // outside the sphere. The winding number drops those points without relying on the
                // voxelizer.
                if (winding_number(s, p) > 0.5) {
                    EXPECT_GE(m.cell_index.find(p, m.voxel_size), 0);
                }
            }
    // Negative keys: the same mesh shifted far into negative coordinates.
    Surface shifted = s;
    // A shift by 8 is 32 base cells of 0.25, so the surface sits in the lattice as before. The
    // field's cut has to move along, from -0.3 to -8.3, or the counts below could not be expected
    // to match.
    shifted.V.col(0).array() -= 8.0;
    shifted.V.col(1).array() -= 8.0;
    const VoxelMesh n = adaptive_voxelize_trimesh(
        shifted.V, shifted.F, [](const Eigen::Vector3d& p) { return p.x() > -8.3 ? 2 : 0; }, 2, 0.25);
    EXPECT_EQ(n.hexes.rows(), m.hexes.rows());
    EXPECT_EQ(n.hanging_nodes.size(), m.hanging_nodes.size());
    expect_consistent_hanging(n);
}

// A random affine map of the regular nodes carries every hanging node to its
// own image: the records reproduce linear fields, so no face gapes.
TEST(AdaptiveVoxelizer, HangingNodesFollowARandomAffineMapOfTheRegularNodes) {
    const Surface s = icosphere({0.2, -0.1, 0.05}, 0.45, 2);
    const VoxelMesh m = adaptive_voxelize_trimesh(
        s.V, s.F, [](const Eigen::Vector3d& p) { return p.y() > 0.0 ? 2 : (p.y() > -0.2 ? 1 : 0); }, 2, 0.2);
    ASSERT_GT(m.hanging_nodes.size(), 10u);
    // The fixed seed repeats the same map on each run, so a failure can be reproduced.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::Matrix3d A;
    for (int i = 0; i < 9; ++i) A(i / 3, i % 3) = u(rng);
    const Eigen::RowVector3d b(u(rng), u(rng), u(rng));
    // Nodes are rows, so the matrix is applied transposed from the right. The hanging rows are
    // mapped directly here as well, which gives the value to compare the weighted sum of mapped
    // masters with.
    const RowMatX3d mapped = (m.nodes * A.transpose()).rowwise() + b;
    for (const HangingNode& h : m.hanging_nodes) {
        Eigen::RowVector3d x = Eigen::RowVector3d::Zero();
        for (std::size_t j = 0; j < h.masters.size(); ++j) {
            ASSERT_LT(h.masters[j], m.node_count);
            x += h.weights[j] * mapped.row(h.masters[j]);
        }
        EXPECT_LT((x - mapped.row(h.node)).norm(), 1e-12);
    }
}

TEST(SizingToLevel, RoundedLogarithmClampedAndNonPositiveSizes) {
    // With a base size of 1.0 the expected level is log2(1 / size), rounded to the nearest integer
    // and clamped to [0, max_level].
    auto level = [](double size, std::int32_t max_level) {
        return embedded::sizing_to_level([size](const Eigen::Vector3d&) { return size; }, 1.0, max_level)(
            Eigen::Vector3d::Zero());
    };
    EXPECT_EQ(level(0.25, 5), 2);
    // The size asks for level 2, and the clamp brings it down to 1.
    EXPECT_EQ(level(0.25, 1), 1);
    EXPECT_EQ(level(0.5, 5), 1);
    EXPECT_EQ(level(0.4, 5), 1);   // log2 2.5 = 1.32
    EXPECT_EQ(level(0.3, 5), 2);   // log2 3.33 = 1.74
    // Sizes above the base size give a negative logarithm, here -1, and end at level 0; infinity
    // does the same.
    EXPECT_EQ(level(2.0, 5), 0);
    EXPECT_EQ(level(INFINITY, 5), 0);
    // Zero and negative sizes have no usable logarithm and mean the finest level allowed.
    EXPECT_EQ(level(0.0, 4), 4);
    EXPECT_EQ(level(-1.0, 4), 4);
    // NaN is no size: refused with the value and the point, not taken as the finest level.
    try {
        (void)embedded::sizing_to_level([](const Eigen::Vector3d&) { return std::nan(""); }, 1.0, 3)(
            Eigen::Vector3d(0.5, -0.25, 2.0));
        ADD_FAILURE() << "NaN accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "embedded::add_embedded_solid: sizing_field returned nan at (0.5, -0.25, 2); it must return a "
                     "target edge length");
    }
    // The logarithm is near 997 here, so the clamp has to act on a value far outside the range.
    EXPECT_EQ(level(1e-300, 6), 6);
    // Wrapping and calling stand in one expression, so the test passes whichever of the two
    // throws.
    EXPECT_THROW(embedded::sizing_to_level({}, 1.0, 2)(Eigen::Vector3d::Zero()), std::bad_function_call);
}

TEST(AdaptiveVoxelizer, ChecksAndEmptyInputs) {
    const Surface s = box_surface({0, 0, 0}, {1, 1, 1});
    const LevelField zero = [](const Eigen::Vector3d&) { return 0; };
    struct Case {
        VertexMatrix V;
        LevelField field;
        std::int32_t max_level;
        double h;
        const char* message;
    };
    // Each case breaks one argument and leaves the others valid, so the message can come from one
    // check only. NaN has its own row because a comparison such as h <= 0 is false for it.
    const Case cases[] = {
        {s.V.leftCols(2), zero, 1, 0.5, "adaptive_voxelize_trimesh: V and F must be Nx3"},
        {s.V, zero, 1, 0.0, "adaptive_voxelize_trimesh: base_voxel_size must be > 0"},
        {s.V, zero, 1, std::nan(""), "adaptive_voxelize_trimesh: base_voxel_size must be > 0"},
        {s.V, zero, -1, 0.5, "adaptive_voxelize_trimesh: max_level must be >= 0"},
        {s.V, LevelField{}, 1, 0.5, "adaptive_voxelize_trimesh: level_field is empty"},
    };
    for (const Case& c : cases) {
        try {
            adaptive_voxelize_trimesh(c.V, s.F, c.field, c.max_level, c.h);
            // Reached only if the call returned without throwing; the message names the check that
            // did not fire.
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    int calls = 0;
    // The comma operator counts the call and then returns level 0.
    const LevelField counting = [&calls](const Eigen::Vector3d&) { return ++calls, 0; };
    EXPECT_EQ(adaptive_voxelize_trimesh(VertexMatrix(0, 3), TriangleMatrix(0, 3), counting, 2, 0.5).hexes.rows(), 0);
    EXPECT_EQ(adaptive_voxelize_trimesh(s.V, TriangleMatrix(0, 3), counting, 2, 0.5).hexes.rows(), 0);
    // Without triangles there are no cells, so the field must not be consulted, even when vertices
    // are present.
    EXPECT_EQ(calls, 0);
    // A deep refinement of a tiny mesh far from the origin does not fit int32 keys.
    Surface far = box_surface({1e6, 0, 0}, {1e6 + 1e-3, 1e-3, 1e-3});
    EXPECT_THROW(adaptive_voxelize_trimesh(far.V, far.F, [](const Eigen::Vector3d&) { return 40; }, 40, 1e-3),
                 std::invalid_argument);
}

// One call per base cell, plus eight per touched cell, on this thread.
TEST(AdaptiveVoxelizer, LevelFieldCallsPerBaseCell) {
    // The box reaches into both halves of [0, 1] on each axis, giving 2 x 2 x 2 base cells, and
    // its surface passes through every one.
    const Surface s = box_surface({0.1, 0.1, 0.1}, {0.9, 0.9, 0.9});
    int calls = 0;
    const VoxelMesh m = adaptive_voxelize_trimesh(s.V, s.F, [&calls](const Eigen::Vector3d&) { return ++calls, 0; },
                                                  1, 0.5);
    EXPECT_EQ(m.hexes.rows(), 8);
    // One call plus eight for each of the 8 cells makes 72. The plain int counter relies on the
    // calls not running concurrently.
    EXPECT_EQ(calls, 8 * 9);  // every cell is touched
}

}  // namespace
}  // namespace quoril::test
