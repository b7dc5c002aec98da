/*
 * Checks that sampling a voxel grid of material parameters on a trilinear hex gives the grid's
 * value at the eight quadrature points. The expected values are worked out independently, from an
 * affine field, from voxel indices or from a constant. The hexes come from affine_hex, so a
 * quadrature point's physical position is simply A xi + b and needs no shape functions.
 */
#include "geometry/grid_sampling.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <Eigen/Dense>

#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"

using namespace quoril;

namespace {

// Corners of the affine image A xi + b of the reference hex.
Eigen::Matrix<double, 8, 3> affine_hex(const Eigen::Matrix3d& A, const Eigen::Vector3d& b) {
    Eigen::Matrix<double, 8, 3> X;
    for (int k = 0; k < 8; ++k) {
        const Eigen::Vector3d xi(hex_reference_nodes[k][0], hex_reference_nodes[k][1], hex_reference_nodes[k][2]);
        X.row(k) = (A * xi + b).transpose();
    }
    return X;
}

}  // namespace

TEST(GridSampling, LinearGridReproducesAffineFieldsAtGaussPoints) {
    // Voxel-centre values of an affine field; Linear sampling inside the centre box is exact.
    const int n[3] = {6, 5, 7};
    const std::array<double, 3> origin = {-1.0, -2.0, -1.5}, spacing = {0.5, 0.8, 0.5};
    const Eigen::Vector3d alpha(2.0, -1.0, 0.5), beta(-0.25, 3.0, 1.5);
    std::vector<LameParams> lame;
    std::vector<FungParams> fung;
    // x runs fastest, then y, then z, so voxel (i, j, k) sits at i + 6 (j + 5 k): (0, 1, 0) is
    // entry 6 and (0, 0, 1) is entry 30. Another nesting would attach the values to the wrong
    // centres.
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                const Eigen::Vector3d c(origin[0] + (i + 0.5) * spacing[0], origin[1] + (j + 0.5) * spacing[1],
                                        origin[2] + (k + 0.5) * spacing[2]);
                lame.push_back({alpha.dot(c) + 10, beta.dot(c)});
                fung.push_back({alpha.dot(c), beta.dot(c), 1.0, -alpha.dot(c)});
            }
    const GridField<LameParams> gl({n[0], n[1], n[2]}, origin, spacing, lame);
    const GridField<FungParams> gf({n[0], n[1], n[2]}, origin, spacing, fung);

    Eigen::Matrix3d A;
    // The hex has to stay inside the box of voxel centres for linear sampling to be exact. In x
    // the centres span -0.75 to 1.75 and the corners 0.3 +- 0.45, that is -0.15 to 0.75.
    A << 0.4, 0.05, 0.0, -0.1, 0.6, 0.1, 0.02, 0.0, 0.5;
    const Eigen::Vector3d b(0.3, 0.1, 0.2);
    const auto X = affine_hex(A, b);
    const auto sl = sample_lame_grid_hex_q1(X, gl);
    const auto sf = sample_fung_grid_hex_q1(X, gf);
    const auto q = gauss_legendre_2x2x2();
    for (int k = 0; k < 8; ++k) {
        const Eigen::Vector3d p = A * Eigen::Vector3d(q[k].xi, q[k].eta, q[k].zeta) + b;
        EXPECT_NEAR(sl[k].mu, alpha.dot(p) + 10, 1e-12) << k;
        EXPECT_NEAR(sl[k].lam, beta.dot(p), 1e-12) << k;
        EXPECT_NEAR(sf[k].mu0, alpha.dot(p), 1e-12) << k;
        EXPECT_NEAR(sf[k].lam, beta.dot(p), 1e-12) << k;
        EXPECT_NEAR(sf[k].mu1, 1.0, 1e-12) << k;
        EXPECT_NEAR(sf[k].gamma, -alpha.dot(p), 1e-12) << k;
    }
}

TEST(GridSampling, SamplesFollowTheGaussPointOrder) {
    // A 2 x 2 x 2 Nearest grid split at the hex centre: Gauss point k lies in the
    // voxel of corner k's octant.
    std::vector<LameParams> v(8);
    // mu holds the voxel's own flat index, so a sample tells which voxel it came from.
    for (int i = 0; i < 8; ++i) v[i] = {double(i), 0.0};
    const GridField<LameParams> g({2, 2, 2}, {-1, -1, -1}, {1, 1, 1}, v, GridInterpolation::Nearest);
    const auto s = sample_lame_grid_hex_q1(affine_hex(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()), g);
    for (int k = 0; k < 8; ++k) {
        // A corner coordinate of -1 picks voxel 0 on that axis and +1 picks voxel 1.
        const int i = hex_reference_nodes[k][0] > 0, j = hex_reference_nodes[k][1] > 0, l = hex_reference_nodes[k][2] > 0;
        EXPECT_EQ(s[k].mu, double(g.voxel_index(i, j, l))) << k;
    }
}

TEST(GridSampling, UniformGridGivesItsValueEverywhere) {
    const GridField<LameParams> g(LameParams{5.0, 7.0});
    Eigen::Matrix3d A = Eigen::Matrix3d::Identity() * 30.0;
    // The hex is 60 wide and centred far from the origin, so a result that depended on position
    // would show.
    const auto s = sample_lame_grid_hex_q1(affine_hex(A, Eigen::Vector3d(-100, 50, 3)), g);
    for (const auto& p : s) {
        EXPECT_EQ(p.mu, 5.0);
        EXPECT_EQ(p.lam, 7.0);
    }
}
