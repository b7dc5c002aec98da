#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fem/fem_test_util.hpp"
#include "fem/material_sampling.hpp"
#include "fem/mesh_promotion.hpp"
#include "fem/tet_p2_quadrature.hpp"
#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril {
namespace {

// A 4 x 3 x 2 grid over [0, 4] x [0, 3] x [0, 2] whose mu is linear in the
// voxel centre (so trilinear blends reproduce it inside the centre box) and
// whose lam is the voxel's linear index.
GridField<LameParams> linear_grid(GridInterpolation mode) {
    std::vector<LameParams> values;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i) {
                const double x = i + 0.5, y = j + 0.5, z = k + 0.5;
                values.push_back({1.0 + 2.0 * x + 3.0 * y + 5.0 * z, double(i + 4 * (j + 3 * k))});
            }
    return GridField<LameParams>({4, 3, 2}, {0, 0, 0}, {1, 1, 1}, values, mode);
}

double mu_of(const Eigen::Vector3d& p) { return 1.0 + 2.0 * p.x() + 3.0 * p.y() + 5.0 * p.z(); }

TEST(MaterialSampling, OneVoxelGridIsConstantInBothModes) {
    for (auto mode : {GridInterpolation::Linear, GridInterpolation::Nearest}) {
        GridField<FungParams> g({1, 1, 1}, {0, 0, 0}, {1, 1, 1}, std::vector<FungParams>{{1, 2, 3, 4}}, mode);
        for (const Eigen::Vector3d& p : {Eigen::Vector3d(0.5, 0.5, 0.5), Eigen::Vector3d(-100, 3, 1e9)}) {
            const FungParams s = g.sample(p);
            EXPECT_EQ(s.mu0, 1);
            EXPECT_EQ(s.lam, 2);
            EXPECT_EQ(s.mu1, 3);
            EXPECT_EQ(s.gamma, 4);
        }
    }
}

TEST(MaterialSampling, NearestTakesTheContainingVoxelClamped) {
    const auto g = linear_grid(GridInterpolation::Nearest);
    const struct {
        Eigen::Vector3d p;
        double lam;
    } cases[] = {
        {{1.0, 0.2, 0.2}, 1.0},     // on the boundary between voxels 0 and 1: voxel 1
        {{-5.0, 0.2, 0.2}, 0.0},    // below the origin: voxel 0
        {{99.0, 0.2, 0.2}, 3.0},    // beyond the last voxel
        {{3.99, 2.5, 1.5}, 3 + 4 * (2 + 3 * 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(g.sample(c.p).lam, c.lam) << c.p.transpose();
}

TEST(MaterialSampling, LinearBlendsCentresAndClampsOutside) {
    const auto g = linear_grid(GridInterpolation::Linear);
    // Centres return their value exactly; inside the centre box a linear field is reproduced.
    EXPECT_EQ(g.sample({2.5, 1.5, 0.5}).lam, 2 + 4 * 1);
    EXPECT_DOUBLE_EQ(g.sample({1.0, 1.5, 0.5}).lam, 0.5 * ((0 + 4) + (1 + 4)));
    EXPECT_NEAR(g.sample({1.3, 2.2, 1.1}).mu, mu_of({1.3, 2.2, 1.1}), 1e-12);
    // Below the first centre along x the x-coordinate is clamped to it.
    EXPECT_NEAR(g.sample({-7.0, 2.2, 1.1}).mu, mu_of({0.5, 2.2, 1.1}), 1e-12);
    EXPECT_NEAR(g.sample({8.0, 9.0, -3.0}).mu, mu_of({3.5, 2.5, 0.5}), 1e-12);
    // Linear and Nearest agree at centres only.
    const auto n = linear_grid(GridInterpolation::Nearest);
    EXPECT_EQ(g.sample({0.5, 0.5, 0.5}).mu, n.sample({0.5, 0.5, 0.5}).mu);
    EXPECT_NE(g.sample({0.9, 0.5, 0.5}).mu, n.sample({0.9, 0.5, 0.5}).mu);
}

TEST(MaterialSampling, ZeroWeightCornersAreNotRead) {
    auto g = linear_grid(GridInterpolation::Linear);
    g.values[g.voxel_index(3, 2, 1)].mu = std::numeric_limits<double>::quiet_NaN();
    // On the centre plane x = 2.5 the corners at i = 3 have zero weight.
    EXPECT_TRUE(std::isfinite(g.sample({2.5, 2.2, 1.1}).mu));
    EXPECT_TRUE(std::isnan(g.sample({2.7, 2.2, 1.1}).mu));
}

TEST(MaterialSampling, TetP1SamplesOnceAtTheCentroid) {
    const auto g = linear_grid(GridInterpolation::Linear);
    Eigen::Matrix<double, 4, 3> X;
    X << 0.6, 0.6, 0.6, 3.2, 0.7, 0.6, 0.8, 2.3, 0.9, 1.0, 1.0, 1.4;
    const Eigen::Vector3d c = X.colwise().mean().transpose();
    EXPECT_NEAR(sample_lame_grid_tet_p1(X, g).mu, mu_of(c), 1e-12);
    EXPECT_EQ(tet_p1_centroid(X), 0.25 * X.row(0).transpose() + 0.25 * X.row(1).transpose() +
                                      0.25 * X.row(2).transpose() + 0.25 * X.row(3).transpose());
}

TEST(MaterialSampling, QuadraticKindsSampleAtMappedQuadraturePoints) {
    const auto g = linear_grid(GridInterpolation::Linear);
    // Straight-sided elements inside the centre box: mapped points follow the linear map of the corners.
    HexMesh hm;
    hm.vertices.resize(8, 3);
    hm.vertices << 0.6, 0.6, 0.6, 3.1, 0.7, 0.6, 3.3, 2.4, 0.7, 0.7, 2.2, 0.6, 0.6, 0.6, 1.4, 3.0, 0.6, 1.3, 3.2,
        2.3, 1.4, 0.8, 2.4, 1.3;
    hm.hexes.resize(1, 8);
    hm.hexes << 0, 1, 2, 3, 4, 5, 6, 7;
    const auto pts = gauss_legendre_3x3x3();
    const Eigen::Matrix<double, 8, 3> corners = hm.vertices;
    {
        const PromotedMesh p = promote_hex_q1_to_q2(hm);
        Eigen::Matrix<double, 27, 3> X;
        for (int a = 0; a < 27; ++a) X.row(a) = p.nodes.row(p.elements(0, a));
        const auto s = sample_lame_grid_hex_q2(X, g);
        for (int q = 0; q < 27; ++q) {
            const Eigen::Vector3d x = corners.transpose() * hex_q1_shape_values(pts[q].xi, pts[q].eta, pts[q].zeta);
            EXPECT_NEAR(s[q].mu, mu_of(x), 1e-12) << q;
        }
    }
    {
        const PromotedMesh p = promote_hex_q1_to_serendipity(hm);
        Eigen::Matrix<double, 20, 3> X;
        for (int a = 0; a < 20; ++a) X.row(a) = p.nodes.row(p.elements(0, a));
        std::vector<FungParams> fv;
        for (const auto& v : g.values) fv.push_back({v.mu, v.lam, 2.0 * v.mu, 0.0});
        GridField<FungParams> fg({4, 3, 2}, {0, 0, 0}, {1, 1, 1}, fv);
        const auto s = sample_fung_grid_hex_q2_serendipity(X, fg);
        for (int q = 0; q < 27; ++q) {
            const Eigen::Vector3d x = corners.transpose() * hex_q1_shape_values(pts[q].xi, pts[q].eta, pts[q].zeta);
            EXPECT_NEAR(s[q].mu0, mu_of(x), 1e-12) << q;
            EXPECT_NEAR(s[q].mu1, 2.0 * mu_of(x), 1e-12) << q;
        }
    }
    {
        Eigen::Matrix<double, 4, 3> T;
        T << 0.6, 0.6, 0.6, 3.2, 0.7, 0.6, 0.8, 2.3, 0.9, 1.0, 1.0, 1.4;
        TetMesh tm;
        tm.vertices = T;
        tm.tets.resize(1, 4);
        tm.tets << 0, 1, 2, 3;
        const PromotedMesh p = promote_tet_p1_to_p2(tm);
        Eigen::Matrix<double, 10, 3> X;
        for (int a = 0; a < 10; ++a) X.row(a) = p.nodes.row(p.elements(0, a));
        const auto s = sample_lame_grid_tet_p2(X, g);
        for (int q = 0; q < 4; ++q) {
            const auto& r = tet_p2_quadrature[q];
            const Eigen::Vector3d x = T.transpose() * tet_p1_shape_values(r.a, r.b, r.c);
            EXPECT_NEAR(s[q].mu, mu_of(x), 1e-12) << q;
        }
        // The four points are distinct, so a graded grid gives four different samples.
        EXPECT_NE(s[0].mu, s[1].mu);
    }
}

}  // namespace
}  // namespace quoril
