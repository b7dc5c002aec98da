/*
 * Checks SurfaceWinding, a hierarchy that reports how many times a closed triangle surface winds
 * about a point, against the direct sum of signed solid angles. bumpy_sphere supplies the surface
 * by stitching six gridded cube faces into one mesh and projecting it on to a sphere. An outward
 * surface must give 1 inside and 0 outside, and reversing its triangles must turn the 1 into -1.
 */
#include <cmath>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "geometry/surface_winding.hpp"

namespace quoril {
namespace {

// A closed, outward-wound sphere of radius r: a cube's faces, m x m each, pushed out, with a bump of height b on one
// side so it is not convex.
void bumpy_sphere(int m, double r, double bump, RowMatX3d& V, std::vector<Eigen::Vector3i>& F) {
    // Keys are integer lattice coordinates, so points on cube edges match exactly between faces
    // and become one shared vertex. Without that the mesh would not be joined along those edges.
    // For m = 12 it yields 6 * 144 + 2 = 866 vertices.
    std::map<std::tuple<int, int, int>, int> index;
    std::vector<Eigen::Vector3d> points;
    for (int axis = 0; axis < 3; ++axis)
        for (const int sign : {-1, 1}) {
            std::vector<std::vector<int>> ids(m + 1, std::vector<int>(m + 1));
            for (int i = 0; i <= m; ++i)
                for (int j = 0; j <= m; ++j) {
                    int g[3];
                    g[axis] = sign * m;
                    // Steps of 2 from -m to m keep the centred grid integral for odd m too: m = 5
                    // gives -5, -3, -1, 1, 3, 5.
                    g[(axis + 1) % 3] = -m + 2 * i;
                    g[(axis + 2) % 3] = -m + 2 * j;
                    const auto key = std::make_tuple(g[0], g[1], g[2]);
                    auto it = index.find(key);
                    if (it == index.end()) {
                        Eigen::Vector3d p(g[0], g[1], g[2]);
                        p.normalize();
                        // Vertices whose unit direction has x above 0.8 are raised by bump, which
                        // leaves a step around that cap.
                        const double lift = p.x() > 0.8 ? bump : 0.0;
                        it = index.emplace(key, static_cast<int>(points.size())).first;
                        points.push_back(p * (r + lift));
                    }
                    ids[i][j] = it->second;
                }
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < m; ++j) {
                    const int a = ids[i][j], b = ids[i + 1][j], c = ids[i + 1][j + 1], d = ids[i][j + 1];
                    // The two grid directions follow axis in cyclic order, so their cross product
                    // points along +axis. The order a, b, c therefore faces outward on the
                    // positive side and must be reversed on the negative one.
                    if (sign > 0) {
                        F.emplace_back(a, b, c);
                        F.emplace_back(a, c, d);
                    } else {
                        F.emplace_back(a, c, b);
                        F.emplace_back(a, d, c);
                    }
                }
        }
    // V is replaced, whereas F has only been appended to, so callers pass an empty F.
    V.resize(static_cast<Eigen::Index>(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) V.row(static_cast<Eigen::Index>(i)) = points[i].transpose();
}

// The hierarchy against the plain sum over every triangle, at points inside, outside within the bounding box, near
// the surface and far away: both integers, equal to rounding.
TEST(SurfaceWinding, AgreesWithTheSumOverEveryTriangle) {
    RowMatX3d V;
    std::vector<Eigen::Vector3i> F;
    bumpy_sphere(12, 1.0, 0.3, V, F);
    const SurfaceWinding hierarchy(V, F);
    std::mt19937 rng(3);
    // The unit ball fills about 13 percent of this box, or some 50 of 400 points, which is why the
    // test can demand more than 40 inside.
    std::uniform_real_distribution<double> u(-1.6, 1.6);
    int inside = 0, outside = 0;
    for (int k = 0; k < 400; ++k) {
        const Eigen::Vector3d p(u(rng), u(rng), u(rng));
        double direct = 0.0;
        for (const Eigen::Vector3i& f : F)
            direct += signed_solid_angle(p, V.row(f[0]).transpose(), V.row(f[1]).transpose(), V.row(f[2]).transpose());
        // A full turn of solid angle is 4 pi, so dividing by it converts the sum to a winding
        // number.
        direct /= 4.0 * std::acos(-1.0);
        const double fast = hierarchy.winding(p);
        EXPECT_NEAR(fast, direct, 1e-9) << p.transpose();
        EXPECT_NEAR(fast, std::round(fast), 1e-9);
        (std::round(direct) == 1.0 ? inside : outside) += 1;
    }
    EXPECT_GT(inside, 40);
    EXPECT_GT(outside, 40);
    EXPECT_NEAR(hierarchy.winding(Eigen::Vector3d(100.0, -3.0, 7.0)), 0.0, 1e-12);
}

// Reversed triangles wind the other way.
TEST(SurfaceWinding, AnInwardSurfaceWindsMinusOnceAboutItsInside) {
    RowMatX3d V;
    std::vector<Eigen::Vector3i> F;
    bumpy_sphere(5, 2.0, 0.0, V, F);
    for (Eigen::Vector3i& f : F) std::swap(f[1], f[2]);
    const SurfaceWinding hierarchy(V, F);
    EXPECT_NEAR(hierarchy.winding(Eigen::Vector3d(0.3, -0.2, 0.1)), -1.0, 1e-9);
    // This point is 2.69 from the centre, outside the radius of 2, although neither coordinate
    // exceeds 2; a bounding box alone would not exclude it.
    EXPECT_NEAR(hierarchy.winding(Eigen::Vector3d(1.9, 1.9, 0.0)), 0.0, 1e-9);
}

}  // namespace
}  // namespace quoril
