// A triangle soup read as the closed surface it describes.

#include <gtest/gtest.h>

#include "embedded/surface_weld.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::test {
namespace {

using embedded::TriangleMatrix;
using embedded::VertexMatrix;
using embedded::weld_surface;

// A unit cube: 8 corners (a + 2b + 4c at offsets a, b, c), 12 outward triangles.
void cube(VertexMatrix& V, TriangleMatrix& F) {
    V.resize(8, 3);
    for (int k = 0; k < 8; ++k) V.row(k) << (k & 1), (k & 2) >> 1, (k & 4) >> 2;
    F.resize(12, 3);
    F << 0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5;
}

// Each triangle with vertices of its own, each moved by `jitter` times its index.
void soup(const VertexMatrix& V, const TriangleMatrix& F, double jitter, VertexMatrix& SV, TriangleMatrix& SF) {
    SV.resize(3 * F.rows(), 3);
    SF.resize(F.rows(), 3);
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
            SV.row(3 * t + k) = V.row(F(t, k)).array() + jitter * static_cast<double>(3 * t + k);
            SF(t, k) = static_cast<std::int32_t>(3 * t + k);
        }
}

TEST(SurfaceWeld, ASoupWeldsToTheClosedSurfaceItDescribes) {
    VertexMatrix V, SV;
    TriangleMatrix F, SF;
    cube(V, F);
    for (const double jitter : {0.0, 1e-13}) {  // exact, and within the tolerance (below 4e-11 here)
        soup(V, F, jitter, SV, SF);
        ASSERT_TRUE(first_unpaired_edge(SF).has_value());
        const auto welded = weld_surface(SV, SF);
        EXPECT_TRUE(welded.changed);
        EXPECT_EQ(welded.F.rows(), 12);
        EXPECT_FALSE(first_unpaired_edge(welded.F).has_value()) << jitter;
        // Each point keeps the first input vertex there.
        for (Eigen::Index i = 0; i < SV.rows(); ++i)
            EXPECT_LE(welded.vertex[static_cast<std::size_t>(i)], i);
    }
    // Apart by more than the tolerance, the corners stay apart.
    soup(V, F, 1e-6, SV, SF);
    EXPECT_TRUE(first_unpaired_edge(weld_surface(SV, SF).F).has_value());
}

TEST(SurfaceWeld, ARepeatedTriangleIsDroppedFromAnyStartButNotReversed) {
    VertexMatrix V;
    TriangleMatrix F;
    cube(V, F);
    TriangleMatrix twice(14, 3);
    twice << F, F(3, 1), F(3, 2), F(3, 0), F(5, 0), F(5, 2), F(5, 1);
    const auto welded = weld_surface(V, twice);
    EXPECT_TRUE(welded.changed);
    ASSERT_EQ(welded.F.rows(), 13);  // the rotated copy goes, the reversed one stays
    EXPECT_EQ(welded.source.back(), 13);
    EXPECT_TRUE(first_unpaired_edge(welded.F).has_value());
    const auto plain = weld_surface(V, F);
    EXPECT_FALSE(plain.changed);
    EXPECT_EQ(plain.F, F);
}

}  // namespace
}  // namespace quoril::test
