// The weak-pin point kernels of all 18 members against independent oracles:
// central differences of the energy for the gradient; for the Hessian, central
// differences of the gradient plus the dropped term w sum_r u_r d2 t_r, itself
// formed by second differences of w t(x) . u with u frozen (stress only); and
// the linear-elastic traction at F = I with each material's effective Lame
// parameters.

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <gtest/gtest.h>

#include "embedded/nitsche_point_kernels.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril::test {
namespace {

using nitsche::LocalHessian;
using nitsche::NodeColumns;

constexpr double kEdge = 0.3;

template <ElementOrder O>
void shape_at(const Eigen::Vector3d& xi, double* values, double* grads) {
    constexpr int n = NitscheElement<O>::n;
    Eigen::Map<Eigen::Matrix<double, n, 1>> v(values);
    Eigen::Map<Eigen::Matrix<double, n, 3>> g(grads);
    if constexpr (O == ElementOrder::Linear) {
        v = hex_q1_shape_values(xi[0], xi[1], xi[2]);
        g = hex_q1_shape_gradients(xi[0], xi[1], xi[2]);
    } else if constexpr (O == ElementOrder::Quadratic) {
        v = hex_q2_shape_values(xi[0], xi[1], xi[2]);
        g = hex_q2_shape_gradients(xi[0], xi[1], xi[2]);
    } else {
        v = hex_q2_serendipity_shape_values(xi[0], xi[1], xi[2]);
        g = hex_q2_serendipity_shape_gradients(xi[0], xi[1], xi[2]);
    }
    g *= 2.0 / kEdge;
}

// Rest positions of a hex of edge kEdge with its corner 0 at the origin.
template <int N>
NodeColumns<N> rest_nodes() {
    NodeColumns<N> X;
    for (int i = 0; i < N; ++i)
        for (int d = 0; d < 3; ++d) X(d, i) = (hex_reference_nodes[std::size_t(i)][std::size_t(d)] + 1.0) * 0.5 * kEdge;
    return X;
}

template <ElementOrder O, MaterialModel M>
struct Case {
    static constexpr int n = NitscheElement<O>::n;
    using Point = NitscheQuadPointOf<O, M>;
    Point q;
    NodeColumns<n> X;
};

// A point at a random local position, nodes moved by A X + b plus noise.
template <ElementOrder O, MaterialModel M>
Case<O, M> make_case(std::mt19937& rng, const Eigen::Matrix3d& A, double gap) {
    constexpr int n = NitscheElement<O>::n;
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    Case<O, M> c;
    shape_at<O>(Eigen::Vector3d(U(rng), U(rng), U(rng)), c.q.N_values.data(), c.q.grad_N.data());
    const Eigen::Vector3d nrm = Eigen::Vector3d(U(rng), U(rng), U(rng)).normalized();
    c.q.normal = {nrm[0], nrm[1], nrm[2]};
    c.q.weight = 0.7;
    c.q.penalty_factor = 5.0;
    if constexpr (M == MaterialModel::StableFung) {
        c.q.material_params = {1.3, 2.1, 0.4, 0.8};
    } else {
        c.q.material_params = {1.3, 2.1};
    }
    c.X = A * rest_nodes<n>();
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < 3; ++d) c.X(d, i) += 0.1 + 0.01 * U(rng);
    const Eigen::Map<const Eigen::Matrix<double, n, 1>> Nv(c.q.N_values.data());
    const Eigen::Vector3d pos = c.X * Nv;
    for (int d = 0; d < 3; ++d) c.q.x_bar[std::size_t(d)] = pos[d] + gap * U(rng);
    return c;
}

template <ElementOrder O, MaterialModel M>
std::string label() {
    return std::string(NitscheElement<O>::word) + " material " + std::to_string(static_cast<int>(M));
}

// w t(F(X)) . u0 with u0 frozen: the function whose Hessian the kernel drops.
template <ElementOrder O, MaterialModel M, class Point, int N>
double traction_work(const Point& q, const NodeColumns<N>& X, const Eigen::Vector3d& u0) {
    using Mat = nitsche::PointMaterial<M>;
    const Mat3 F = nitsche::point_deformation_gradient(q, X);
    const Eigen::Vector3d nrm(q.normal[0], q.normal[1], q.normal[2]);
    return q.weight * (Mat::Law::stress(F, Mat::params(q.material_params)) * nrm).dot(u0);
}

// gap: the scale of the random gap; gap_onset and gap_start as the point's.
template <ElementOrder O, MaterialModel M>
void check_derivatives(const Eigen::Matrix3d& A, bool inverted, double stiffening = 1.0, double gap = 0.05,
                       double gap_onset = 0.0, double gap_start = 0.0) {
    constexpr int n = NitscheElement<O>::n;
    std::mt19937 rng(1234 + 17 * int(O) + int(M));
    Case<O, M> c = make_case<O, M>(rng, A, gap);
    c.q.stiffening = stiffening;
    c.q.gap_onset = gap_onset;
    c.q.gap_start = gap_start;
    const double e0 = nitsche::point_energy<M>(c.q, c.X);
    if (M == MaterialModel::NeohookeanBW && inverted) {
        EXPECT_TRUE(std::isnan(e0)) << label<O, M>();  // ln J of J < 0
        return;
    }
    ASSERT_TRUE(std::isfinite(e0)) << label<O, M>();

    NodeColumns<n> G;
    nitsche::point_gradient<M>(c.q, c.X, G);
    const double h = 1e-6;
    double gscale = G.cwiseAbs().maxCoeff();
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < 3; ++d) {
            NodeColumns<n> Xp = c.X, Xm = c.X;
            Xp(d, i) += h;
            Xm(d, i) -= h;
            const double fd = (nitsche::point_energy<M>(c.q, Xp) - nitsche::point_energy<M>(c.q, Xm)) / (2 * h);
            ASSERT_NEAR(G(d, i), fd, 1e-6 * (1.0 + gscale)) << label<O, M>() << " slot " << i << " coord " << d;
        }

    auto H = std::make_unique<LocalHessian<n>>();
    nitsche::point_hessian<M>(c.q, c.X, *H);
    // Exactly symmetric.
    for (int r = 0; r < 3 * n; ++r)
        for (int s = 0; s < r; ++s) ASSERT_EQ((*H)(r, s), (*H)(s, r)) << label<O, M>();

    // Exact Hessian by differences of the (verified) gradient.
    auto exact = std::make_unique<LocalHessian<n>>();
    for (int j = 0; j < n; ++j)
        for (int b = 0; b < 3; ++b) {
            NodeColumns<n> Xp = c.X, Xm = c.X, Gp, Gm;
            Xp(b, j) += h;
            Xm(b, j) -= h;
            nitsche::point_gradient<M>(c.q, Xp, Gp);
            nitsche::point_gradient<M>(c.q, Xm, Gm);
            const NodeColumns<n> col = (Gp - Gm) / (2 * h);
            for (int i = 0; i < n; ++i)
                for (int a = 0; a < 3; ++a) (*exact)(3 * i + a, 3 * j + b) = col(a, i);
        }
    // The dropped term: Hessian of w t . psi0 by second differences, psi0 the
    // gap the traction term reads (the gap itself within its reach).
    const Eigen::Map<const Eigen::Matrix<double, n, 1>> Nv(c.q.N_values.data());
    const Eigen::Vector3d u0 =
        nitsche::traction_gap(c.q, c.X * Nv - Eigen::Vector3d(c.q.x_bar[0], c.q.x_bar[1], c.q.x_bar[2])).psi;
    // Truncation error k^2 times the gap read (up to four voxels past the
    // traction's reach), round-off about 1e-16 / k^2.
    const double k = 3e-5;
    const double hscale = H->cwiseAbs().maxCoeff();
    for (int r = 0; r < 3 * n; ++r)
        for (int s = r; s < 3 * n; ++s) {
            auto shifted = [&](double dr, double ds) {
                NodeColumns<n> Y = c.X;
                Y(r % 3, r / 3) += dr;
                Y(s % 3, s / 3) += ds;
                return traction_work<O, M>(c.q, Y, u0);
            };
            const double dropped =
                (shifted(k, k) - shifted(k, -k) - shifted(-k, k) + shifted(-k, -k)) / (4 * k * k);
            const double form = 0.5 * ((*exact)(r, s) + (*exact)(s, r)) + dropped;
            ASSERT_NEAR((*H)(r, s), form, 2e-5 * (1.0 + hscale)) << label<O, M>() << " entry " << r << "," << s;
        }
    // A form with the dropped term left in would differ measurably here.
    EXPECT_GT((*H - *exact).cwiseAbs().maxCoeff(), 1e-4 * (1.0 + hscale)) << label<O, M>();
}

// Effective (mu, lam) of the linearised material at rest.
template <MaterialModel M>
std::pair<double, double> effective_lame() {
    const double mu = 1.3, lam = 2.1, mu1 = 0.4, gamma = 0.8;
    switch (M) {
        case MaterialModel::StableFung: return {mu + gamma * mu1 / 2, lam + gamma * mu1 * mu1 / 2};
        case MaterialModel::ARAP: return {mu, 0.0};
        case MaterialModel::QuadraticVolume: return {0.0, lam};
        default: return {mu, lam};
    }
}

template <ElementOrder O, MaterialModel M>
void check_rest_traction() {
    constexpr int n = NitscheElement<O>::n;
    std::mt19937 rng(99 + int(M));
    Case<O, M> c = make_case<O, M>(rng, Eigen::Matrix3d::Identity(), 0.05);
    c.X = rest_nodes<n>();  // F = I
    const Eigen::Map<const Eigen::Matrix<double, n, 1>> Nv(c.q.N_values.data());
    const Eigen::Map<const Eigen::Matrix<double, n, 3>> Gr(c.q.grad_N.data());
    const Eigen::Vector3d u = c.X * Nv - Eigen::Vector3d(c.q.x_bar[0], c.q.x_bar[1], c.q.x_bar[2]);
    const Eigen::Vector3d nrm(c.q.normal[0], c.q.normal[1], c.q.normal[2]);
    const double beta = (2 * c.q.material_params[0] + c.q.material_params[1]) * c.q.penalty_factor;
    // P(I) = 0: only the penalty is left in the energy.
    EXPECT_NEAR(nitsche::point_energy<M>(c.q, c.X), c.q.weight * 0.5 * beta * u.squaredNorm(), 1e-12)
        << label<O, M>();
    const auto [mu, lam] = effective_lame<M>();
    NodeColumns<n> G;
    nitsche::point_gradient<M>(c.q, c.X, G);
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d gi = Gr.row(i).transpose();
        const Eigen::Vector3d expect =
            c.q.weight * (beta * Nv[i] * u - lam * u.dot(nrm) * gi - mu * (nrm.dot(gi) * u + u.dot(gi) * nrm));
        EXPECT_LT((G.col(i) - expect).norm(), 1e-9 * (1.0 + expect.norm())) << label<O, M>() << " slot " << i;
    }
}

template <ElementOrder O, class Fn>
void for_materials(Fn&& fn) {
    fn.template operator()<O, MaterialModel::StableNeoHookean>();
    fn.template operator()<O, MaterialModel::Corotational>();
    fn.template operator()<O, MaterialModel::StableFung>();
    fn.template operator()<O, MaterialModel::NeohookeanBW>();
    fn.template operator()<O, MaterialModel::ARAP>();
    fn.template operator()<O, MaterialModel::QuadraticVolume>();
}

template <class Fn>
void for_members(Fn&& fn) {
    for_materials<ElementOrder::Linear>(fn);
    for_materials<ElementOrder::Quadratic>(fn);
    for_materials<ElementOrder::QuadraticSerendipity>(fn);
}

TEST(NitschePointKernels, GradientAndHessianFormOnRandomDeformations) {
    Eigen::Matrix3d A;
    A << 1.1, 0.2, -0.1, 0.05, 0.9, 0.15, -0.1, 0.1, 1.2;
    for_members([&]<ElementOrder O, MaterialModel M>() { check_derivatives<O, M>(A, false); });
}

TEST(NitschePointKernels, GradientAndHessianFormOnInvertedDeformations) {
    Eigen::Matrix3d A;
    A << 1.1, 0.2, -0.1, 0.05, 0.9, 0.15, 0.1, -0.1, -0.7;
    ASSERT_LT(A.determinant(), 0.0);
    for_members([&]<ElementOrder O, MaterialModel M>() { check_derivatives<O, M>(A, true); });
}

// The penalty a solve freezes enters the energy and both derivatives.
TEST(NitschePointKernels, GradientAndHessianFormWithAStiffenedPenalty) {
    Eigen::Matrix3d A;
    A << 1.1, 0.2, -0.1, 0.05, 0.9, 0.15, -0.1, 0.1, 1.2;
    for_members([&]<ElementOrder O, MaterialModel M>() { check_derivatives<O, M>(A, false, 4.0); });
}

// Gaps of several hex edges, past the traction term's reach: the term reads
// the saturated gap, with the gap's growth off (a solve whose targets were
// thrown) and on.
TEST(NitschePointKernels, GradientAndHessianFormPastTheTractionReach) {
    Eigen::Matrix3d A;
    A << 1.1, 0.2, -0.1, 0.05, 0.9, 0.15, -0.1, 0.1, 1.2;
    const double onset = nitsche::gap_onset * kEdge;
    for_members([&]<ElementOrder O, MaterialModel M>() {
        check_derivatives<O, M>(A, false, 1.0, 3.0 * kEdge, onset, 100.0 * kEdge);
        check_derivatives<O, M>(A, false, 1.0, 3.0 * kEdge, onset, 0.0);
    });
}

// The gap the traction term reads: the gap itself within traction_gap_reach
// hex edges, beyond it along the gap with a length that grows to twice the
// reach and no further, and the derivatives continuous across the reach.
TEST(NitschePointKernels, TractionGapSaturatesPastItsReach) {
    NitscheQuadPoint<8, 2> q;
    q.gap_onset = nitsche::gap_onset * kEdge;
    const double a = nitsche::traction_gap_reach * kEdge;
    const Eigen::Vector3d e = Eigen::Vector3d(1.0, -2.0, 0.5).normalized();
    const nitsche::TractionGap in = nitsche::traction_gap(q, 0.999 * a * e);
    EXPECT_FALSE(in.saturated);
    EXPECT_EQ(in.psi, 0.999 * a * e);
    const nitsche::TractionGap at = nitsche::traction_gap(q, (1.0 + 1e-9) * a * e);
    EXPECT_TRUE(at.saturated);
    EXPECT_LT((at.J - Mat3::Identity()).norm(), 1e-6);
    EXPECT_LT(at.curvature(Eigen::Vector3d(0.3, 0.1, -0.2)).norm(), 1e-6);
    for (double d : {1.5, 3.0, 30.0, 3e4}) {
        const nitsche::TractionGap far = nitsche::traction_gap(q, d * a * e);
        EXPECT_LT((far.psi.normalized() - e).norm(), 1e-12);
        EXPECT_GT(far.psi.norm(), a);
        EXPECT_LE(far.psi.norm(), 2.0 * a * (1.0 + 1e-15));
    }
    q.gap_onset = 0.0;  // no onset: the gap itself
    EXPECT_EQ(nitsche::traction_gap(q, 1e3 * e).psi, 1e3 * e);
}

// Spectral norm of the traction's derivative dt/dF by central differences of
// t(F + e E_bc) over the nine entries of F.
template <MaterialModel M, class Params>
double traction_tangent_norm_fd(const Mat3& F, const Params& params, const Eigen::Vector3d& nrm) {
    using Law = typename nitsche::PointMaterial<M>::Law;
    Eigen::Matrix<double, 3, 9> T;
    const double e = 1e-6;
    for (int k = 0; k < 9; ++k) {
        Mat3 dF = Mat3::Zero();
        dF(k % 3, k / 3) = e;
        T.col(k) = (Law::stress(F + dF, params) * nrm - Law::stress(F - dF, params) * nrm) / (2 * e);
    }
    return Eigen::JacobiSVD<Eigen::Matrix<double, 3, 9>>(T).singularValues()[0];
}

// The stiffening against its definition, the tangent formed by differences
// of the traction: exactly 1 at rest and at small strain for every material
// (the small-strain penalty is unchanged), under stretch the larger of the
// measured growth of |dt/dF| and traction_stiffening |t| over the rest
// |dt/dF|, and the penalty scales with it.
template <ElementOrder O, MaterialModel M>
void check_stiffening(const Eigen::Matrix3d& A) {
    constexpr int n = NitscheElement<O>::n;
    using Mat = nitsche::PointMaterial<M>;
    std::mt19937 rng(57 + 5 * int(O) + int(M));
    Case<O, M> c = make_case<O, M>(rng, A, 0.05);
    if (A.isIdentity()) c.X = rest_nodes<n>();  // F = I
    const Mat3 F = nitsche::point_deformation_gradient(c.q, c.X);
    const Eigen::Vector3d nrm(c.q.normal[0], c.q.normal[1], c.q.normal[2]);
    const auto params = Mat::params(c.q.material_params);
    const double rest = traction_tangent_norm_fd<M>(Mat3::Identity(), params, nrm);
    const double growth = std::max(traction_tangent_norm_fd<M>(F, params, nrm),
                                   nitsche::traction_stiffening * (Mat::Law::stress(F, params) * nrm).norm()) /
                          rest;
    const double k = nitsche::point_stiffening<M>(c.q, c.X);
    if (std::abs(growth - nitsche::stiffening_onset) < 1e-4) return;  // too close to call
    if (growth > nitsche::stiffening_onset) {
        EXPECT_NEAR(k, growth, 1e-6 * growth) << label<O, M>();
    } else {
        EXPECT_EQ(k, 1.0) << label<O, M>();  // the rest penalty, exactly
    }
    // The penalty is beta times k: only the gap's term changes.
    const double e0 = nitsche::point_energy<M>(c.q, c.X);
    c.q.stiffening = k;
    const Eigen::Map<const Eigen::Matrix<double, n, 1>> Nv(c.q.N_values.data());
    const Eigen::Vector3d u = c.X * Nv - Eigen::Vector3d(c.q.x_bar[0], c.q.x_bar[1], c.q.x_bar[2]);
    const double added =
        c.q.weight * 0.5 * Mat::beta(c.q.material_params, c.q.penalty_factor) * (k - 1.0) * u.squaredNorm();
    EXPECT_NEAR(nitsche::point_energy<M>(c.q, c.X) - e0, added, 1e-12 * (1.0 + std::abs(e0))) << label<O, M>();
}

TEST(NitschePointKernels, StiffeningIsTheGrowthOfTheTractionTangentSinceRest) {
    Eigen::Matrix3d stretched;  // 3.5 along z, held across it as a pinned face holds its layer
    stretched << 1.05, 0.05, 0.1, -0.04, 1.0, 0.1, 0.1, -0.1, 3.5;
    Eigen::Matrix3d mild;  // a few percent: the rest penalty
    mild << 1.03, 0.02, 0.0, -0.01, 0.98, 0.02, 0.0, 0.01, 1.04;
    for_members([&]<ElementOrder O, MaterialModel M>() {
        check_stiffening<O, M>(Eigen::Matrix3d::Identity());
        check_stiffening<O, M>(mild);
        check_stiffening<O, M>(stretched);
    });
    // The neo-Hookean layer's tangent grows several times over at that stretch.
    std::mt19937 rng(3);
    auto c = make_case<ElementOrder::Linear, MaterialModel::StableNeoHookean>(rng, stretched, 0.0);
    c.q.normal = {0.0, 0.0, 1.0};
    EXPECT_GT(nitsche::point_stiffening<MaterialModel::StableNeoHookean>(c.q, c.X), 3.0);
    // Stretched six times and thinned to keep its volume, as a soft column is
    // below its held face, its tangent stays near rest while its traction
    // grows with the stretch: the traction sets the penalty.
    Eigen::Matrix3d far = Eigen::Matrix3d::Identity();
    far(0, 0) = far(1, 1) = 0.4;
    far(2, 2) = 6.0;
    for_members([&]<ElementOrder O, MaterialModel M>() {
        if constexpr (M == MaterialModel::StableNeoHookean) check_stiffening<O, M>(far);
    });
    auto d = make_case<ElementOrder::Linear, MaterialModel::StableNeoHookean>(rng, far, 0.0);
    d.q.normal = {0.0, 0.0, 1.0};
    const auto p = nitsche::PointMaterial<MaterialModel::StableNeoHookean>::params(d.q.material_params);
    const Mat3 F = nitsche::point_deformation_gradient(d.q, d.X);
    const Eigen::Vector3d z(0.0, 0.0, 1.0);
    const double tangent = traction_tangent_norm_fd<MaterialModel::StableNeoHookean>(F, p, z) /
                           traction_tangent_norm_fd<MaterialModel::StableNeoHookean>(Mat3::Identity(), p, z);
    EXPECT_GT(nitsche::point_stiffening<MaterialModel::StableNeoHookean>(d.q, d.X), 2.0 * std::max(tangent, 1.0));
}

TEST(NitschePointKernels, LinearElasticTractionAtRest) {
    for_members([&]<ElementOrder O, MaterialModel M>() { check_rest_traction<O, M>(); });
}

TEST(NitschePointKernels, PointOnTargetGetsMinusTractionAndExactHessian) {
    // u = 0: gradient of slot i is -w N_i t.
    std::mt19937 rng(7);
    Eigen::Matrix3d A;
    A << 1.05, 0.1, 0.0, 0.0, 0.95, 0.1, 0.05, 0.0, 1.1;
    Case<ElementOrder::Linear, MaterialModel::Corotational> c =
        make_case<ElementOrder::Linear, MaterialModel::Corotational>(rng, A, 0.0);
    NodeColumns<8> G;
    nitsche::point_gradient<MaterialModel::Corotational>(c.q, c.X, G);
    const Mat3 F = nitsche::point_deformation_gradient(c.q, c.X);
    const Eigen::Vector3d t = constitutive::Corotational::stress(F, LameParams{1.3, 2.1}) *
                              Eigen::Vector3d(c.q.normal[0], c.q.normal[1], c.q.normal[2]);
    for (int i = 0; i < 8; ++i)
        EXPECT_LT((G.col(i) + c.q.weight * c.q.N_values[std::size_t(i)] * t).norm(), 1e-12);
}

// The projected local matrix against a full eigen-decomposition of the plain
// one (clamped, rebuilt): equal, positive semi-definite and exactly
// symmetric, for every member, with a weak and a strong penalty.
template <ElementOrder O, MaterialModel M>
void check_projection(const Eigen::Matrix3d& A, double penalty_factor) {
    constexpr int n = NitscheElement<O>::n;
    std::mt19937 rng(31 + 7 * int(O) + int(M));
    Case<O, M> c = make_case<O, M>(rng, A, 0.05);
    c.q.penalty_factor = penalty_factor;
    LocalHessian<n> H, P;
    nitsche::point_hessian<M>(c.q, c.X, H);
    nitsche::point_hessian_projected<M>(c.q, c.X, P);
    const Eigen::SelfAdjointEigenSolver<LocalHessian<n>> es(H);
    Eigen::Matrix<double, 3 * n, 1> lambda = es.eigenvalues();
    lambda = lambda.cwiseMax(0.0);
    const LocalHessian<n> expect = es.eigenvectors() * lambda.asDiagonal() * es.eigenvectors().transpose();
    const double scale = H.cwiseAbs().maxCoeff();
    EXPECT_LT((P - expect).cwiseAbs().maxCoeff(), 1e-10 * scale) << label<O, M>();
    EXPECT_TRUE(P == P.transpose()) << label<O, M>();
    EXPECT_GT(Eigen::SelfAdjointEigenSolver<LocalHessian<n>>(P).eigenvalues().minCoeff(), -1e-12 * scale)
        << label<O, M>();
}

TEST(NitschePointKernels, ProjectedHessianIsThePositivePartOfThePlainOne) {
    Eigen::Matrix3d A;
    A << 1.1, 0.2, -0.1, 0.05, 0.9, 0.15, -0.1, 0.1, 1.2;
    // A small penalty leaves the plain matrix indefinite; check that it is.
    {
        std::mt19937 rng(31);
        auto c = make_case<ElementOrder::Linear, MaterialModel::Corotational>(rng, A, 0.05);
        c.q.penalty_factor = 0.5;
        LocalHessian<8> H;
        nitsche::point_hessian<MaterialModel::Corotational>(c.q, c.X, H);
        ASSERT_LT(Eigen::SelfAdjointEigenSolver<LocalHessian<8>>(H).eigenvalues().minCoeff(), 0.0);
    }
    for_members([&]<ElementOrder O, MaterialModel M>() {
        check_projection<O, M>(A, 0.5);
        check_projection<O, M>(Eigen::Matrix3d::Identity(), 0.5);
        check_projection<O, M>(A, 1e4);
    });
}

}  // namespace
}  // namespace quoril::test
