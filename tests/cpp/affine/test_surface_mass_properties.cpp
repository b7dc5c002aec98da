// Volume integrals from closed surfaces against closed-form solids.

#include <array>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "affine/affine_host.hpp"
#include "affine/surface_mass_properties.hpp"
#include "affine_test_meshes.hpp"

namespace quoril::affine {
namespace {

// The common form in which the two routes are compared: from_sums fills it from the surface sums,
// and tetra_integrals fills it from the corner points. Both moments are taken about the origin,
// not the centroid.
struct Integrals {
    double volume;
    Eigen::Vector3d first;   // integral of X
    Eigen::Matrix3d second;  // integral of X X^T
};

// Undoes the factors the divergence theorem leaves in the sums. The field (x^2, 0, 0) has
// divergence 2x, so s[1] is twice the integral of x. In the same way s[4] is three times that of
// x^2 and s[7] twice that of xy. The mixed terms come in the order xy, yz, zx, and each fills two
// mirrored entries.
Integrals from_sums(const SurfaceMassSums& s) {
    Integrals r;
    r.volume = s[0];
    r.first = 0.5 * Eigen::Vector3d(s[1], s[2], s[3]);
    r.second(0, 0) = s[4] / 3.0;
    r.second(1, 1) = s[5] / 3.0;
    r.second(2, 2) = s[6] / 3.0;
    r.second(0, 1) = r.second(1, 0) = 0.5 * s[7];
    r.second(1, 2) = r.second(2, 1) = 0.5 * s[8];
    r.second(2, 0) = r.second(0, 2) = 0.5 * s[9];
    return r;
}

// Exact integrals over a tetrahedron: V, V mean, V/20 (sum p p^T + s s^T).
Integrals tetra_integrals(const std::array<Eigen::Vector3d, 4>& p) {
    Integrals r;
    Eigen::Matrix3d E;
    E << p[1] - p[0], p[2] - p[0], p[3] - p[0];
    // The absolute value makes the result independent of corner order. For the unit corner
    // tetrahedron the volume is 1/6, each first moment 1/24, each diagonal second moment 1/60 and
    // each off-diagonal one 1/120.
    r.volume = std::abs(E.determinant()) / 6.0;
    const Eigen::Vector3d s = p[0] + p[1] + p[2] + p[3];
    r.first = r.volume * s / 4.0;
    Eigen::Matrix3d acc = s * s.transpose();
    for (const auto& q : p) acc += q * q.transpose();
    r.second = r.volume / 20.0 * acc;
    return r;
}

TEST(SurfaceMassProperties, TetrahedraMatchClosedForms) {
    const std::array<std::array<Eigen::Vector3d, 4>, 3> tets = {{
        {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1)},
        {Eigen::Vector3d(1.2, -0.3, 2.0), Eigen::Vector3d(2.5, 0.4, 1.7), Eigen::Vector3d(0.9, 1.8, 2.6),
         Eigen::Vector3d(1.5, 0.2, 3.9)},
        {Eigen::Vector3d(-4, -3, -2), Eigen::Vector3d(-3.1, -3.2, -2.2), Eigen::Vector3d(-4.2, -1.5, -2.1),
         Eigen::Vector3d(-3.7, -2.6, -0.4)},
    }};
    for (const auto& p : tets) {
        const auto s = test::tetrahedron(p);
        const Integrals got = from_sums(surface_mass_sums(s.V, s.F));
        const Integrals want = tetra_integrals(p);
        // The bound is absolute for volumes below 1 and relative above. The isApprox checks are
        // relative to the norm of the whole vector or matrix, not to single entries.
        EXPECT_NEAR(got.volume, want.volume, 1e-12 * std::max(1.0, want.volume));
        EXPECT_TRUE(got.first.isApprox(want.first, 1e-11));
        EXPECT_TRUE(got.second.isApprox(want.second, 1e-11));
    }
}

TEST(SurfaceMassProperties, RotatedShiftedBoxGivesItsInertia) {
    const Eigen::Vector3d sides(0.5, 1.5, 2.0), shift(3.0, -1.0, 0.25);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    const auto box = test::box_surface(sides, shift, R);
    const SurfaceMassSums sums = surface_mass_sums(box.V, box.F);
    const double vol = sides.prod();
    EXPECT_NEAR(sums[0], vol, 1e-12);
    // The unrotated box spans from the origin to sides, so its centre is half the sides, then
    // rotated and shifted.
    const Eigen::Vector3d c = R * (0.5 * sides) + shift;
    EXPECT_TRUE((0.5 * Eigen::Vector3d(sums[1], sums[2], sums[3]) / vol).isApprox(c, 1e-12));

    // About the centre: vol / 12 R diag(a^2, b^2, c^2) R^T.
    const double rho = 800.0;
    // With these numbers rho * vol / 12 is 100, so S has the principal values 25, 225 and 400
    // whatever R is.
    const Eigen::Matrix3d S = rho * vol / 12.0 * R * sides.cwiseProduct(sides).asDiagonal() * R.transpose();
    const Matrix12d M = affine_mass_matrix(sums, rho);
    EXPECT_TRUE((M.topLeftCorner<3, 3>().isApprox(rho * vol * Eigen::Matrix3d::Identity(), 1e-12)));
    // A tolerance of zero demands exact zeros. The blocks coupling translation to the affine part
    // vanish only because the moments are taken about the centre of mass.
    EXPECT_TRUE((M.topRightCorner<3, 9>().isZero(0.0)));
    EXPECT_TRUE((M.bottomLeftCorner<9, 3>().isZero(0.0)));
    // The 9 x 9 block is S with each entry spread over a 3 x 3 identity. For example a = 0, b = 1,
    // i = j = 2 reads M(5, 8), which must be S(0, 1), while i != j must give zero.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(M(3 + 3 * a + i, 3 + 3 * b + j), i == j ? S(a, b) : 0.0, 1e-9 * S.norm());
}

TEST(SurfaceMassProperties, UnitCubeMassMatrix) {
    const auto cube = test::unit_cube(Eigen::Vector3d(-7.0, 2.0, 11.0));
    const Matrix12d M = affine_mass_matrix(surface_mass_sums(cube.V, cube.F), 1000.0);
    Matrix12d want = Matrix12d::Zero();
    for (int i = 0; i < 3; ++i) want(i, i) = 1000.0;
    for (int i = 3; i < 12; ++i) want(i, i) = 1000.0 / 12.0;
    // The expected matrix holds no trace of the offset, so the large moments about the origin have
    // to cancel down to 1000 / 12.
    EXPECT_TRUE(M.isApprox(want, 1e-10));
}

TEST(SurfaceMassProperties, DegenerateTriangleAddsNothing) {
    RowMatX3d V(3, 3);
    V << 0, 0, 0, 1, 1, 1, 2, 2, 2;
    AffineTriangles F(1, 3);
    F << 0, 1, 2;
    SurfaceMassSums sums{};
    // A nonzero start shows that the call adds to the sums instead of overwriting them. The three
    // points are collinear, so the cross product of the edges is exactly zero and exact comparison
    // is fair.
    sums.fill(0.5);
    surface_mass_properties(V, F, 0, sums);
    for (double s : sums) EXPECT_EQ(s, 0.5);
}

TEST(SurfaceMassProperties, SameSumsForAnyThreadCount) {
    // A finely split closed surface: a box made of many sliver fans.
    const auto box = test::box_surface(Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Vector3d(0.1, 0.2, 0.3));
    RowMatX3d V = box.V;
    AffineTriangles F(box.F.rows() * 200, 3);
    // Repeat every triangle 200 times: volume times 200, same for every split.
    for (Eigen::Index r = 0; r < F.rows(); ++r) F.row(r) = box.F.row(r % box.F.rows());
    SurfaceMassSums one, many;
    {
        // The cap lasts only until the end of this block, so the second call runs with the default
        // parallelism. The results are declared outside so that both outlive it.
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
        one = surface_mass_sums(V, F);
    }
    many = surface_mass_sums(V, F);
    // Floating-point addition depends on grouping, so bitwise equality holds only if the way
    // partial sums are split and joined does not depend on the thread count.
    for (std::size_t k = 0; k < one.size(); ++k) EXPECT_EQ(one[k], many[k]);
    EXPECT_NEAR(one[0], 200.0 * 6.0, 1e-9);
}

}  // namespace
}  // namespace quoril::affine
