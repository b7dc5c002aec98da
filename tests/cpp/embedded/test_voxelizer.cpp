// The uniform voxelizer against independent constructions, its lattice and
// cell-index arithmetic, and its input checks.

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "embedded/adaptive_voxelizer.hpp"
#include "embedded/voxelizer.hpp"
#include "embedded_test_support.hpp"

namespace quoril::test {
namespace {

using embedded::voxelize_trimesh;

TEST(UniformVoxelizer, LatticeAlignedCubeGivesItsInnerCellsExactly) {
    // Faces on lattice planes only touch cells: the outer ones are dropped.
    const Surface s = box_surface({0, 0, 0}, {1, 1, 1});
    const VoxelMesh m = voxelize_trimesh(s.V, s.F, 0.5);
    // Two cells along each axis give 2^3 hexes and 3^3 nodes; had the touched cells been kept,
    // there would be 4^3 hexes.
    ASSERT_EQ(m.hexes.rows(), 8);
    ASSERT_EQ(m.nodes.rows(), 27);
    EXPECT_EQ(m.node_count, 27);
    EXPECT_DOUBLE_EQ(m.voxel_size, 0.5);
    EXPECT_TRUE(m.hanging_nodes.empty());
    EXPECT_TRUE(m.hex_levels.empty());
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                // Nodes are numbered with x fastest and z slowest, so the middle node (1, 1, 1) is
                // 1 + 3 + 9 = 13. Multiples of 0.5 are exact, which allows the == on positions.
                const int id = x + 3 * y + 9 * z;
                EXPECT_EQ(m.nodes.row(id), Eigen::RowVector3d(0.5 * x, 0.5 * y, 0.5 * z));
            }
    // Corners go round the lower face, then round the upper one: 0, 1, 4, 3 and the same plus 9.
    // Later tests rely on corner 0 being the lowest and corner 6 the highest.
    const std::int32_t row0[8] = {0, 1, 4, 3, 9, 10, 13, 12};
    for (int c = 0; c < 8; ++c) EXPECT_EQ(m.hexes(0, c), row0[c]);
    // Every hex row: the corners of its own cell, in corner order.
    for (Eigen::Index e = 0; e < 8; ++e) {
        const Eigen::RowVector3d lo = m.nodes.row(m.hexes(e, 0));
        for (int c = 0; c < 8; ++c) {
            const Eigen::RowVector3d d(0.5 * ((c == 1 || c == 2 || c == 5 || c == 6) ? 1 : 0),
                                       0.5 * ((c == 2 || c == 3 || c == 6 || c == 7) ? 1 : 0), 0.5 * (c >= 4 ? 1 : 0));
            EXPECT_EQ(m.nodes.row(m.hexes(e, c)), lo + d) << e << " " << c;
        }
    }
}

TEST(UniformVoxelizer, LatticeAlignedBoxAtFinerSpacing) {
    const Surface s = box_surface({-0.5, 0, 0.25}, {0.5, 0.75, 1.0});
    const double h = 0.25;
    const VoxelMesh m = voxelize_trimesh(s.V, s.F, h);
    ASSERT_EQ(m.hexes.rows(), 4 * 3 * 3);
    ASSERT_EQ(m.nodes.rows(), 5 * 4 * 4);
    // Cells in lattice order, z outermost.
    Eigen::Index e = 0;
    // The bounds are the box in cell units: z starts at 0.25 / 0.25 = 1 and x at -0.5 / 0.25 = -2.
    // Since e advances with the innermost loop, the rows must come with x fastest.
    for (int k = 1; k < 4; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = -2; i < 2; ++i, ++e) {
                EXPECT_EQ(m.nodes.row(m.hexes(e, 0)), Eigen::RowVector3d(i * h, j * h, k * h));
                EXPECT_EQ(m.nodes.row(m.hexes(e, 6)), Eigen::RowVector3d((i + 1) * h, (j + 1) * h, (k + 1) * h));
            }
}

TEST(UniformVoxelizer, SurfaceInsideOneCellGivesOneHex) {
    const Surface s = icosphere({0.5, 0.5, 0.5}, 0.3, 1);
    const VoxelMesh m = voxelize_trimesh(s.V, s.F, 1.0);
    ASSERT_EQ(m.hexes.rows(), 1);
    ASSERT_EQ(m.nodes.rows(), 8);
    const std::int32_t row[8] = {0, 1, 3, 2, 4, 5, 7, 6};
    for (int c = 0; c < 8; ++c) EXPECT_EQ(m.hexes(0, c), row[c]);
}

// Every cell whose centre lies inside is kept, every kept cell lies within
// half a cell diagonal of the inside, and the kept volume covers the solid.
TEST(UniformVoxelizer, SphereAgainstWindingNumberAndDistance) {
    const Surface s = icosphere({0.13, -0.07, 0.21}, 0.5, 2);
    const double h = 0.1;
    const VoxelMesh m = voxelize_trimesh(s.V, s.F, h);
    ASSERT_GT(m.hexes.rows(), 0);
    const VoxelCellIndex& idx = m.cell_index;
    std::int64_t inside_cells = 0;
    for (std::int32_t z = 0; z < idx.dims[2]; ++z)
        for (std::int32_t y = 0; y < idx.dims[1]; ++y)
            for (std::int32_t x = 0; x < idx.dims[0]; ++x) {
                // origin holds whole cell numbers, not lengths; adding the window position and one
                // half, then scaling by h, gives the cell's centre.
                const Eigen::Vector3d c((idx.origin[0] + x + 0.5) * h, (idx.origin[1] + y + 0.5) * h,
                                        (idx.origin[2] + z + 0.5) * h);
                // The winding number is near 1 inside a closed outward surface and near 0 outside,
                // so one half separates them without using the voxelizer's own fill.
                const bool inside = winding_number(s, c) > 0.5;
                const bool kept = idx.at(x, y, z) >= 0;
                if (inside) {
                    ++inside_cells;
                    EXPECT_TRUE(kept) << x << " " << y << " " << z;
                } else if (kept) {
                    // A cell kept although its centre is outside must be cut by the surface, and
                    // no point of a cell is farther from its centre than half its diagonal, about
                    // 0.0866 here.
                    EXPECT_LE(surface_distance(s, c), 0.5 * std::sqrt(3.0) * h + 1e-12);
                }
            }
    EXPECT_GT(inside_cells, 0);
    EXPECT_GE(static_cast<double>(m.hexes.rows()) * h * h * h, enclosed_volume(s));
    // A hex's cell index entry points at itself.
    for (Eigen::Index e = 0; e < m.hexes.rows(); ++e) {
        const Eigen::Vector3d centre = 0.5 * (m.nodes.row(m.hexes(e, 0)) + m.nodes.row(m.hexes(e, 6))).transpose();
        EXPECT_EQ(idx.find(centre, h), e);
    }
}

TEST(UniformVoxelizer, SameMeshForAnyThreadCount) {
    const Surface s = icosphere({0, 0, 0}, 0.5, 3);
    const embedded::LevelField level = [](const Eigen::Vector3d& p) { return p.x() > 0.1 ? 2 : 0; };
    VoxelMesh one, many, adaptive_one, adaptive_many;
    {
        // The limit lasts as long as this object, hence the block. If it were still alive below,
        // TBB would apply the smaller of the two limits and the second run would use one thread
        // too.
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
        one = voxelize_trimesh(s.V, s.F, 0.05);
        adaptive_one = embedded::adaptive_voxelize_trimesh(s.V, s.F, level, 2, 0.1);
    }
    {
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, 4);
        many = voxelize_trimesh(s.V, s.F, 0.05);
        adaptive_many = embedded::adaptive_voxelize_trimesh(s.V, s.F, level, 2, 0.1);
    }
    // Compared bit for bit, order of rows included: a numbering that depended on which thread
    // finished first would show here.
    EXPECT_EQ(one.nodes, many.nodes);
    EXPECT_EQ(one.hexes, many.hexes);
    EXPECT_EQ(one.cell_index.cells, many.cell_index.cells);
    EXPECT_EQ(adaptive_one.nodes, adaptive_many.nodes);
    EXPECT_EQ(adaptive_one.hexes, adaptive_many.hexes);
    EXPECT_EQ(adaptive_one.hanging_nodes.size(), adaptive_many.hanging_nodes.size());
}

TEST(UniformVoxelizer, EmptyAndDegenerateInputsGiveEmptyMeshes) {
    VertexMatrix V(0, 3);
    TriangleMatrix F(0, 3);
    VoxelMesh m = voxelize_trimesh(V, F, 0.5);
    EXPECT_EQ(m.hexes.rows(), 0);
    EXPECT_EQ(m.nodes.rows(), 0);
    EXPECT_DOUBLE_EQ(m.voxel_size, 0.5);

    const Surface s = box_surface({0, 0, 0}, {1, 1, 1});
    m = voxelize_trimesh(s.V, F, 0.5);  // no triangle: all exterior
    EXPECT_EQ(m.hexes.rows(), 0);
    EXPECT_TRUE(m.cell_index.cells.empty());

    // A zero-area triangle only touches cells.
    VertexMatrix P(3, 3);
    // The vertices step by exactly (0.125, 0.0625, 0.03125) twice, with no rounding, so the
    // triangle's area is truly zero.
    P << 0.3125, 0.296875, 0.328125, 0.4375, 0.359375, 0.359375, 0.5625, 0.421875, 0.390625;  // exactly collinear
    TriangleMatrix T(1, 3);
    T << 0, 1, 2;
    EXPECT_EQ(voxelize_trimesh(P, T, 0.25).hexes.rows(), 0);
}

TEST(UniformVoxelizer, OpenSurfaceKeepsOnlyTheCellsItCuts) {
    Surface s = box_surface({0.1, 0.1, 0.1}, {0.9, 0.9, 0.9});
    s.F.conservativeResize(10, 3);  // drop the two +x triangles
    const VoxelMesh m = voxelize_trimesh(s.V, s.F, 0.2);
    for (Eigen::Index e = 0; e < m.hexes.rows(); ++e) {
        const Eigen::Vector3d c = 0.5 * (m.nodes.row(m.hexes(e, 0)) + m.nodes.row(m.hexes(e, 6))).transpose();
        // A filled interior would fail this: the cell centred at (0.5, 0.5, 0.5) is 0.4 from the
        // nearest face, while the bound is about 0.173.
        EXPECT_LT(surface_distance(s, c), 0.5 * std::sqrt(3.0) * 0.2 + 1e-12);
    }
    EXPECT_GT(m.hexes.rows(), 0);
}

TEST(TriangleCellOverlap, CutTouchedSeparated) {
    using embedded::CellOverlap;
    using embedded::triangle_cell_overlap;
    // The cell spans 0 to 1 along each axis and the triangles are given in cell units, so no voxel
    // size enters.
    const std::array<std::int64_t, 3> cell{0, 0, 0};
    // Through the middle: cut.
    EXPECT_EQ(triangle_cell_overlap({-1, -1, 0.5}, {3, -1, 0.5}, {-1, 3, 0.5}, cell), CellOverlap::cut);
    // In the cell's top face plane: touched, not cut.
    EXPECT_EQ(triangle_cell_overlap({-1, -1, 1.0}, {3, -1, 1.0}, {-1, 3, 1.0}, cell), CellOverlap::touched);
    // 1e-10 outside: still touched; 1e-6 outside: separated.
    EXPECT_EQ(triangle_cell_overlap({-1, -1, 1 + 1e-10}, {3, -1, 1 + 1e-10}, {-1, 3, 1 + 1e-10}, cell),
              CellOverlap::touched);
    // Together with the case above, this places the tolerance between 1e-10 and 1e-6 of a cell.
    EXPECT_EQ(triangle_cell_overlap({-1, -1, 1 + 1e-6}, {3, -1, 1 + 1e-6}, {-1, 3, 1 + 1e-6}, cell),
              CellOverlap::separated);
    // Bounding boxes overlap, but the plane x + y = 2.1 passes the cell by.
    EXPECT_EQ(triangle_cell_overlap({2.6, -0.5, -1}, {2.6, -0.5, 2}, {-0.5, 2.6, 0.5}, cell), CellOverlap::separated);
    // Moved in to x + y = 2, the plane meets the cell along its edge x = y = 1 alone, which counts
    // as touched.
    EXPECT_EQ(triangle_cell_overlap({2.5, -0.5, -1}, {2.5, -0.5, 2}, {-0.5, 2.5, 0.5}, cell), CellOverlap::touched);
}

TEST(LatticeBox, MarginsCapAndThirtyTwoBitWindow) {
    VertexMatrix V(2, 3);
    V << -0.3, 0.0, 0.1, 0.7, 0.5, 0.1;
    const LatticeBox box = embedded::compute_lattice_box(V, 0.5);
    // In cells, x runs from -0.6 to 1.4, widened to -1 and 2. The origin lies two cells lower, at
    // -3, and the size is 2 + 1 + 5 = 8. For y, from 0 to 1, it is 1 + 5 = 6.
    EXPECT_EQ(box.origin, (std::array<std::int32_t, 3>{-3, -2, -2}));
    EXPECT_EQ(box.dims, (std::array<std::int32_t, 3>{8, 6, 6}));

    // 500 x 400 x 1000 cells is exactly the cap.
    VertexMatrix W(2, 3);
    // The margins add five cells to each extent: 495 + 5, 395 + 5 and 995 + 5 make 2e8 cells. One
    // more layer in z gives 1001 and must throw.
    W << 0, 0, 0, 495, 395, 995;
    EXPECT_NO_THROW(embedded::compute_lattice_box(W, 1.0));
    W(1, 2) = 996;
    EXPECT_THROW(embedded::compute_lattice_box(W, 1.0), std::runtime_error);
    // Far from the origin: the cell coordinates would not fit int32.
    VertexMatrix X(1, 3);
    // 1e9 / 0.01 = 1e11 is past the int32 limit of about 2.1e9. A single vertex needs a tiny
    // window, so the cell cap cannot be what throws, and the exception type differs.
    X << 1e9, 0, 0;
    EXPECT_THROW(embedded::compute_lattice_box(X, 0.01), std::invalid_argument);
}

TEST(UniformVoxelizer, BadInputTable) {
    const Surface s = box_surface({0, 0, 0}, {1, 1, 1});
    struct Case {
        const char* what;
        VertexMatrix V;
        TriangleMatrix F;
        double h;
        const char* message;
    };
    VertexMatrix nan_v = s.V;
    nan_v(3, 1) = std::numeric_limits<double>::quiet_NaN();
    TriangleMatrix bad_index = s.F;
    // The surface has eight vertices, so 8 is the first index past the end.
    bad_index(5, 2) = 8;
    TriangleMatrix negative_index = s.F;
    negative_index(0, 0) = -1;
    const Case cases[] = {
        {"two columns", s.V.leftCols(2), s.F, 0.5, "voxelize_trimesh: V must be Nx3 and F must be Nx3"},
        {"zero size", s.V, s.F, 0.0, "voxelize_trimesh: voxel_size must be > 0"},
        {"negative size", s.V, s.F, -1.0, "voxelize_trimesh: voxel_size must be > 0"},
        {"NaN size", s.V, s.F, std::nan(""), "voxelize_trimesh: voxel_size must be > 0"},
        {"infinite size", s.V, s.F, INFINITY, "voxelize_trimesh: voxel_size must be finite"},
        {"NaN vertex", nan_v, s.F, 0.5, "voxelize_trimesh: vertex 3 of V has a non-finite coordinate"},
        {"index N", s.V, bad_index, 0.5, "voxelize_trimesh: triangle 5 of F refers to vertex 8, outside [0, 8)"},
        {"index -1", s.V, negative_index, 0.5,
         "voxelize_trimesh: triangle 0 of F refers to vertex -1, outside [0, 8)"},
    };
    for (const Case& c : cases) {
        try {
            voxelize_trimesh(c.V, c.F, c.h);
            // Reached when nothing was thrown. An exception of another type is not caught here and
            // fails the test through gtest.
            ADD_FAILURE() << c.what;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
}

TEST(VoxelCellIndex, FindOnPlanesOutsideAndNonFinite) {
    const Surface s = box_surface({0, 0, 0}, {1, 1, 1});
    const VoxelMesh m = voxelize_trimesh(s.V, s.F, 0.5);
    const VoxelCellIndex& idx = m.cell_index;
    // On the top face: the empty cell above, then the hex below.
    EXPECT_EQ(idx.find({0.25, 0.25, 1.0}, 0.5), idx.find({0.25, 0.25, 0.75}, 0.5));
    EXPECT_GE(idx.find({1.0, 1.0, 1.0}, 0.5), 0);
    EXPECT_EQ(idx.find({0.25, 0.25, 1.2}, 0.5), -1);   // empty cell, off every plane
    EXPECT_EQ(idx.find({50.0, 0.25, 0.25}, 0.5), -1);  // outside the window
    // Finite, but its cell number fits no integer type, so it has to be turned down before any
    // conversion.
    EXPECT_EQ(idx.find({1e300, 0.25, 0.25}, 0.5), -1);
    EXPECT_EQ(idx.find({std::nan(""), 0.25, 0.25}, 0.5), -1);
    EXPECT_EQ(idx.find({INFINITY, 0.25, 0.25}, 0.5), -1);
}

// 0.3 / 0.1 rounds just below 3 and floors into the dropped cell 2: the
// lookup also tries the cell across the nearest plane.
TEST(VoxelCellIndex, PointFlooredAcrossItsPlaneByRounding) {
    const Surface s = box_surface({0.3, 0.3, 0.3}, {0.7, 0.7, 0.7});
    const VoxelMesh m = voxelize_trimesh(s.V, s.F, 0.1);
    ASSERT_EQ(m.hexes.rows(), 4 * 4 * 4);
    // Checks the premise: if the quotient rounded to 3 or above, the test would no longer reach
    // the case it is named for.
    ASSERT_LT(0.3 / 0.1, 3.0);
    for (Eigen::Index i = 0; i < s.V.rows(); ++i) {
        const std::int32_t e = m.cell_index.find(s.V.row(i).transpose(), 0.1);
        ASSERT_GE(e, 0) << i;
        const Eigen::Vector3d lo = m.nodes.row(m.hexes(e, 0)).transpose(), hi = m.nodes.row(m.hexes(e, 6)).transpose();
        // The slack is needed because a node at 3 * 0.1 and a vertex at 0.3 can differ in the last
        // bit.
        EXPECT_TRUE(((s.V.row(i).transpose() - lo).array() >= -1e-12).all() &&
                    ((hi - s.V.row(i).transpose()).array() >= -1e-12).all());
    }
}

}  // namespace
}  // namespace quoril::test
