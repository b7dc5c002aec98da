#pragma once
// What one weak-pin quadrature point contributes. With u the gap between the
// point's interpolated position and its target, F the deformation gradient
// there and t = P(F) n the traction of the body's material on the triangle's
// normal, the point energy is
//     e = w (beta/2 |u|^2 - t . psi(u)),   beta = (2 mu + lam) k gamma s f / h,
// s the element's penalty scale, f >= 1 the near-incompressible factor (see
// near_incompressible_factor; s f / h is the point's penalty_factor) and k
// the point's stiffening (see point_stiffening), fixed through a solve; past
// a gap of a quarter voxel the penalty also grows with the gap (gap_growth),
// and guard points at the pieces' corners carry that growth alone; psi(u) = u
// within two hex edges of the target and saturates beyond (traction_gap).
// The gradient is exact; the Hessian keeps the penalty and both
// first-derivative traction terms and, unless asked for it (point_hessian
// with curvature), drops -w sum_r u_r d2 t_r, which needs the second
// derivative of P (it vanishes on target); point_hessian_projected is the
// positive semi-definite part of the matrix without it. The term projects only the material's
// dP/dF (point_hessian with project_material). Nothing is validated: inverted points
// are evaluated by the same formulas. The stress and its derivative are the FEM material laws'.
//
// X holds the point's n node positions as columns; matrices on vec(F) are
// column-major (entry (r, c) of F at r + 3c).

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "core/material_model.hpp"
#include "embedded/nitsche_quad_point.hpp"
#include "fem/constitutive_law.hpp"
#include "geometry/mat3_kernels.hpp"

namespace quoril::nitsche {

// The penalty of a nearly incompressible body: past r = (2 mu + lam) / 2 mu
// = r0, the point's penalty factor grows by r / r0, so that beta grows as
// (2 mu + lam)^2 / mu. Its traction carries lam div u, which the shear energy
// of its soft modes hardly bounds, so the point's traction terms outgrow a
// penalty scaled by 2 mu + lam alone: there, the stretched nu 0.49 column
// ended a quarter of its dynamic steps unconverged and its static solve did
// not converge in 1500 iterations. A dynamic step's Newton matrix also
// carries the mass over dt^2, which holds part of what the penalty leaves, so
// steps take the growth from nu 0.451 (r0 5.6; at nu 0.45 and below beta is
// as before, bit for bit), static solves from nu 0.4 (r0 3; growing from
// 5.6 there, the nu 0.49 column still did not converge in 3000 iterations).
inline constexpr double near_incompressible_ratio_dynamic = 5.6;
inline constexpr double near_incompressible_ratio_static = 3.0;
inline double near_incompressible_factor(double mu, double lam, bool static_world) {
    const double r0 = static_world ? near_incompressible_ratio_static : near_incompressible_ratio_dynamic;
    const double r = ((mu + mu) + lam) / (mu + mu);
    return std::isfinite(r) && r > r0 ? r / r0 : 1.0;
}

template <MaterialModel M>
struct PointMaterial {
    using Law = typename ConstitutiveLaw<M>::type;
    using Params = typename Law::Params;

    template <std::size_t NP>
    static Params params(const std::array<double, NP>& a) {
        if constexpr (M == MaterialModel::StableFung) {
            static_assert(NP == 4);
            return Params{a[0], a[1], a[2], a[3]};
        } else {
            static_assert(NP == 2);
            return Params{a[0], a[1]};
        }
    }
    // (2 mu + lam) times the point's penalty factor; StableFung uses its
    // ground-state pair (mu0, lam).
    template <std::size_t NP>
    static double beta(const std::array<double, NP>& a, double gamma_over_h) {
        return ((a[0] + a[0]) + a[1]) * gamma_over_h;
    }
};

template <int N>
using NodeColumns = Eigen::Matrix<double, 3, N>;
template <int N>
using LocalHessian = Eigen::Matrix<double, 3 * N, 3 * N>;

struct PointKinematics {
    Eigen::Vector3d u;
    Mat3 F;
};

template <int N, int NP>
PointKinematics point_kinematics(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X) {
    const Eigen::Map<const Eigen::Matrix<double, N, 1>> Nv(q.N_values.data());
    const Eigen::Map<const Eigen::Matrix<double, N, 3>> G(q.grad_N.data());
    PointKinematics k;
    k.u = X * Nv - Eigen::Vector3d(q.x_bar[0], q.x_bar[1], q.x_bar[2]);
    k.F = X * G;
    return k;
}

template <int N, int NP>
Mat3 point_deformation_gradient(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X) {
    const Eigen::Map<const Eigen::Matrix<double, N, 3>> G(q.grad_N.data());
    return X * G;
}

// The point's penalty beta.
template <MaterialModel M, int N, int NP>
double point_beta(const NitscheQuadPoint<N, NP>& q) {
    return PointMaterial<M>::beta(q.material_params, q.penalty_factor) * q.stiffening;
}

// Spectral norm of dt/dF, the traction's 3 x 9 derivative, at F.
template <MaterialModel M, std::size_t NP>
double traction_tangent_norm(const Mat3& F, const std::array<double, NP>& material_params,
                             const std::array<double, 3>& normal) {
    using Mat = PointMaterial<M>;
    Mat9 D;
    Mat::Law::stress_derivative(F, Mat::params(material_params), false, D);
    Eigen::Matrix<double, 3, 9> T;
    for (int a = 0; a < 3; ++a)
        T.row(a) = normal[0] * D.row(a) + normal[1] * D.row(a + 3) + normal[2] * D.row(a + 6);
    const Mat3 TT = T * T.transpose();
    const Eigen::SelfAdjointEigenSolver<Mat3> es(TT, Eigen::EigenvaluesOnly);
    return std::sqrt(std::max(es.eigenvalues()[2], 0.0));
}

// The stiffening k of the point at X: how many times the norm of dt/dF has
// grown since rest (F = I), never below 1. Minimising the pin over the gap
// leaves -w |t|^2 / (2 beta), whose Hessian is -w (dt/dx)^T (dt/dx) / beta:
// with beta fixed at the rest modulus, a stretched neo-Hookean layer, whose
// traction tangent grows many times over, outgrows the elastic energy that
// must hold it. Scaling beta with the tangent's norm, as Nitsche penalties
// scale with the stiffness they bound through the inverse trace estimate,
// keeps that ratio as at rest. The tangent of a stretched neo-Hookean layer
// levels off while its traction keeps growing, and the gap the penalty lets
// open grows with |t| / beta; so k is also at least traction_stiffening
// |t| / |dt/dF(I)|, which keeps |t| / beta under h / (traction_stiffening
// gamma s). Growth up to stiffening_onset is left to gamma's margin (k = 1
// there), so that small strains keep the rest penalty exactly and a state
// balanced in one solve stays balanced when re-frozen. Past it, k is
// multiplied by margin (stiffening_margin of the pin's gamma).
inline constexpr double stiffening_onset = 1.5;
inline constexpr double traction_stiffening = 2.0;
// Within a solve the stiffening is retaken once a point's has grown past this
// many times the one it holds (GatedNitscheTerm::refresh_within_solve).
inline constexpr double stiffening_refresh_ratio = 2.0;

template <MaterialModel M, int N, int NP>
double point_stiffening(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X, double margin = 1.0) {
    const double rest = traction_tangent_norm<M>(Mat3::Identity(), q.material_params, q.normal);
    using Mat = PointMaterial<M>;
    const Mat3 F = point_deformation_gradient(q, X);
    const double now = traction_tangent_norm<M>(F, q.material_params, q.normal);
    const Eigen::Vector3d nrm(q.normal[0], q.normal[1], q.normal[2]);
    const double t = (Mat::Law::stress(F, Mat::params(q.material_params)) * nrm).norm();
    const double k = std::max(now, traction_stiffening * t) / rest;
    // Not finite (a law that cannot take an inverted point, or no stiffness at rest): the rest penalty.
    return std::isfinite(k) && k > stiffening_onset ? k * margin : 1.0;
}

// The margin of a stiffened penalty (see point_stiffening) at a given gamma.
// gamma's margin over the rest bound (least_weak_pin_gamma) holds
// small strains, but a stretched, thinning layer needs more than the growth
// of its tangent alone: the columns measured held at stiffened_gamma and let
// go below it (at 3, corners 2.7 voxels off). So once a point stiffens, its
// penalty is never below that gamma's.
inline constexpr double stiffened_gamma = 10.0;
inline double stiffening_margin(double gamma) { return gamma < stiffened_gamma ? stiffened_gamma / gamma : 1.0; }

// Past gap_onset a = q.gap_onset, the penalty's energy beta/2 |u|^2 gains
// beta/2 (|u| - a)^3 / a: twice differentiable at a, convex, and growing
// faster than any traction can pull. A stretched layer whose Nitsche term
// outgrows the elastic energy holding it (a soft body near
// incompressibility, a target thrown far) would otherwise let its pin go;
// a gap within a (small strains) keeps the plain energy. With d = |u| and
// phi = 3/2 (d - a)^2 / a, the gradient adds beta phi u / d and the Hessian
// beta (phi / d (I - u u^T / d^2) + phi' u u^T / d^2), phi' = 3 (d - a) / a.
struct GapGrowth {
    bool active = false;
    double d = 0.0;    // |u|
    double excess = 0.0;  // d - a
    double a = 0.0;
};

template <int N, int NP>
GapGrowth gap_growth(const NitscheQuadPoint<N, NP>& q, const Eigen::Vector3d& u) {
    GapGrowth g;
    if (!(q.gap_onset > 0.0)) return g;
    g.d = u.norm();
    // A gap the solve started with past the onset (targets moved away)
    // moves the onset out to it.
    g.a = std::max(q.gap_onset, q.gap_start);
    g.excess = g.d - g.a;
    g.active = g.excess > 0.0;
    return g;
}

// The 3 x 3 penalty block on u: beta I, plus the growth past the onset.
inline Mat3 penalty_block(double beta, const GapGrowth& g, const Eigen::Vector3d& u, bool plain = true) {
    Mat3 P = plain ? Mat3(beta * Mat3::Identity()) : Mat3(Mat3::Zero());
    if (!g.active) return P;
    const double phi_over_d = 1.5 * g.excess * g.excess / (g.a * g.d);
    const double dphi = 3.0 * g.excess / g.a;
    const Eigen::Vector3d e = u / g.d;
    P += beta * (phi_over_d * Mat3::Identity() + (dphi - phi_over_d) * (e * e.transpose()));
    return P;
}

template <int N, int NP>
bool is_guard(const NitscheQuadPoint<N, NP>& q) {
    return q.plain == 0.0;
}

// The gap the traction term reads, psi(u) = rho(|u|) u / |u|. The term
// -t . u is Nitsche's consistency correction: within a hex edge of the
// target it is what makes the pin exact, but its pull on the pinned layer's
// strain grows with the gap, so a gap of many voxels (targets thrown far, a
// body carried far by its momentum) drives the layer to a strain of about
// gap / h before the penalty has moved the body, and the stiffening that
// follows that strain runs away. So psi = u within traction_gap_reach hex
// edges a of the target (the gap past which a step counts the pin as let
// go, GatedNitscheTerm::let_go_voxels, so that every state a pin holds keeps
// the plain term), and beyond rho(d) = a (1 + tanh((d - a) / a)): twice
// differentiable at a, never above 2a. Since |psi| <= |u|, the
// penalty's bound on the pin, beta / 2 |u|^2 - t . psi >= -|t|^2 / (2 beta),
// stands. A point with no gap_onset reads u itself.
inline constexpr double traction_gap_reach = 2.0;

struct TractionGap {
    bool saturated = false;
    Eigen::Vector3d psi = Eigen::Vector3d::Zero();
    Mat3 J = Mat3::Identity();  // d psi / d u, symmetric
    double d = 0.0, s = 1.0, ds = 0.0, dds = 0.0;  // |u|, s = rho / d and its derivatives in d
    Eigen::Vector3d e = Eigen::Vector3d::Zero();   // u / |u|

    // The Hessian of t . psi in u.
    Mat3 curvature(const Eigen::Vector3d& t) const {
        if (!saturated) return Mat3::Zero();
        const double tu = d * t.dot(e);
        const Mat3 ee = e * e.transpose();
        return tu * (dds * ee + (ds / d) * (Mat3::Identity() - ee)) + ds * (t * e.transpose() + e * t.transpose());
    }
};

template <int N, int NP>
TractionGap traction_gap(const NitscheQuadPoint<N, NP>& q, const Eigen::Vector3d& u) {
    TractionGap g;
    g.psi = u;
    const double a = q.gap_onset * (traction_gap_reach / gap_onset);
    g.d = u.norm();
    if (!(a > 0.0) || !(g.d > a)) return g;
    g.saturated = true;
    g.e = u / g.d;
    const double th = std::tanh((g.d - a) / a);
    const double rho = a * (1.0 + th);
    const double drho = 1.0 - th * th;
    const double ddrho = -2.0 * drho * th / a;
    g.s = rho / g.d;
    g.ds = (drho - g.s) / g.d;
    g.dds = (ddrho - 2.0 * g.ds) / g.d;
    g.psi = g.s * u;
    g.J = g.s * Mat3::Identity() + (g.d * g.ds) * (g.e * g.e.transpose());
    return g;
}

// A guard point's energy, gradient and matrix: the gap growth alone.
template <MaterialModel M, int N, int NP>
double guard_energy(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X) {
    const PointKinematics k = point_kinematics(q, X);
    const GapGrowth g = gap_growth(q, k.u);
    if (!g.active) return 0.0;
    return q.weight * (0.5 * point_beta<M>(q) * (g.excess * g.excess * g.excess / g.a));
}

template <MaterialModel M, int N, int NP>
void guard_gradient(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X, NodeColumns<N>& out) {
    const PointKinematics k = point_kinematics(q, X);
    const GapGrowth g = gap_growth(q, k.u);
    if (!g.active) {
        out.setZero();
        return;
    }
    const Eigen::Map<const Eigen::Matrix<double, N, 1>> Nv(q.N_values.data());
    out.noalias() = (q.weight * point_beta<M>(q) * 1.5 * g.excess * g.excess / (g.a * g.d) * k.u) * Nv.transpose();
}

template <MaterialModel M, int N, int NP>
void guard_hessian(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X, LocalHessian<N>& H) {
    const Eigen::Vector3d u = point_kinematics(q, X).u;
    const GapGrowth g = gap_growth(q, u);
    if (!g.active) {
        H.setZero();
        return;
    }
    const Mat3 P = q.weight * penalty_block(point_beta<M>(q), g, u, false);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) H.template block<3, 3>(3 * i, 3 * j) = (q.N_values[i] * q.N_values[j]) * P;
}

template <MaterialModel M, int N, int NP>
double point_energy(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X) {
    if (is_guard(q)) return guard_energy<M>(q, X);
    using Mat = PointMaterial<M>;
    const PointKinematics k = point_kinematics(q, X);
    const Eigen::Vector3d n(q.normal[0], q.normal[1], q.normal[2]);
    const Eigen::Vector3d t = Mat::Law::stress(k.F, Mat::params(q.material_params)) * n;
    const double beta = point_beta<M>(q);
    const GapGrowth g = gap_growth(q, k.u);
    const Eigen::Vector3d psi = traction_gap(q, k.u).psi;
    if (g.active)
        return q.weight * (0.5 * beta * (k.u.squaredNorm() + g.excess * g.excess * g.excess / g.a) - t.dot(psi));
    return q.weight * (0.5 * beta * k.u.squaredNorm() - t.dot(psi));
}

// The point's contribution to the gradient, one column per node slot.
template <MaterialModel M, int N, int NP>
void point_gradient(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X, NodeColumns<N>& out) {
    if (is_guard(q)) return guard_gradient<M>(q, X, out);
    using Mat = PointMaterial<M>;
    const PointKinematics k = point_kinematics(q, X);
    const typename Mat::Params p = Mat::params(q.material_params);
    const Eigen::Vector3d n(q.normal[0], q.normal[1], q.normal[2]);
    const Eigen::Vector3d t = Mat::Law::stress(k.F, p) * n;
    const double beta = point_beta<M>(q);
    Mat9 D;
    Mat::Law::stress_derivative(k.F, p, false, D);
    const TractionGap tg = traction_gap(q, k.u);
    // M = d(t . psi)/dF at fixed u: vec(M) = D^T vec(psi n^T).
    const Mat3 un = tg.psi * n.transpose();
    Mat3 Mt;
    Eigen::Map<Vec9>(Mt.data()).noalias() = D.transpose() * Eigen::Map<const Vec9>(un.data());
    const Eigen::Map<const Eigen::Matrix<double, N, 1>> Nv(q.N_values.data());
    const Eigen::Map<const Eigen::Matrix<double, N, 3>> G(q.grad_N.data());
    const GapGrowth g = gap_growth(q, k.u);
    const Eigen::Vector3d Jt = tg.saturated ? Eigen::Vector3d(tg.J * t) : t;
    if (g.active)
        out.noalias() = (q.weight * ((beta * (1.0 + 1.5 * g.excess * g.excess / (g.a * g.d))) * k.u - Jt)) *
                        Nv.transpose();
    else
        out.noalias() = (q.weight * (beta * k.u - Jt)) * Nv.transpose();
    out.noalias() -= q.weight * (Mt * G.transpose());
}

// T_j(a, b) = sum_c sum_s dP(a,s)/dF(b,c) n_s grad_j[c]: how node j's
// position moves the traction t.
// With project_material the material's dP/dF is its positive semi-definite
// projection, as the elastic terms take it.
template <MaterialModel M, int N, int NP>
void traction_derivatives(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X,
                          std::array<Mat3, static_cast<std::size_t>(N)>& T, bool project_material = false) {
    using Mat = PointMaterial<M>;
    const Mat3 F = point_deformation_gradient(q, X);
    Mat9 D;
    Mat::Law::stress_derivative(F, Mat::params(q.material_params), project_material, D);
    // K[c](a, b) = sum_s dP(a,s)/dF(b,c) n_s, so T_j(a, b) = sum_c K[c](a, b) grad_j[c].
    std::array<Mat3, 3> K;
    for (int c = 0; c < 3; ++c)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                K[c](a, b) = D(a, b + 3 * c) * q.normal[0] + D(a + 3, b + 3 * c) * q.normal[1] +
                             D(a + 6, b + 3 * c) * q.normal[2];
    for (int j = 0; j < N; ++j)
        T[j] = K[0] * q.grad_N[j] + K[1] * q.grad_N[N + j] + K[2] * q.grad_N[2 * N + j];
}

// point_hessian without the curvature term.
template <MaterialModel M, int N, int NP>
void point_hessian_terms(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X, LocalHessian<N>& H,
                         bool project_material) {
    const double beta = point_beta<M>(q);
    const double w = q.weight;
    std::array<Mat3, N> T;
    traction_derivatives<M>(q, X, T, project_material);
    const PointKinematics k = point_kinematics(q, X);
    const Eigen::Vector3d& u = k.u;
    const GapGrowth g = gap_growth(q, u);
    const TractionGap tg = traction_gap(q, u);
    if (g.active || tg.saturated) {
        Mat3 P = penalty_block(beta, g, u);
        if (tg.saturated) {
            // t . psi: its curvature in u, and J T_j for T_j.
            using Mat = PointMaterial<M>;
            const Eigen::Vector3d n(q.normal[0], q.normal[1], q.normal[2]);
            P -= tg.curvature(Mat::Law::stress(k.F, Mat::params(q.material_params)) * n);
            for (int j = 0; j < N; ++j) T[j] = tg.J * T[j];
        }
        for (int i = 0; i < N; ++i) {
            const double Ni = q.N_values[i];
            for (int j = i; j < N; ++j) {
                const double Nj = q.N_values[j];
                for (int a = 0; a < 3; ++a)
                    for (int b = (i == j ? a : 0); b < 3; ++b) {
                        const double v = w * (Ni * Nj * P(a, b) - Ni * T[j](a, b) - Nj * T[i](b, a));
                        H(3 * i + a, 3 * j + b) = v;
                        H(3 * j + b, 3 * i + a) = v;
                    }
            }
        }
        return;
    }
    for (int i = 0; i < N; ++i) {
        const double Ni = q.N_values[i];
        for (int j = i; j < N; ++j) {
            const double Nj = q.N_values[j];
            for (int a = 0; a < 3; ++a)
                for (int b = (i == j ? a : 0); b < 3; ++b) {
                    const double v = w * ((a == b ? beta * Ni * Nj : 0.0) - Ni * T[j](a, b) - Nj * T[i](b, a));
                    H(3 * i + a, 3 * j + b) = v;
                    H(3 * j + b, 3 * i + a) = v;
                }
        }
    }
}

// The curvature of the traction along the gap, the term point_hessian
// otherwise drops: S = d2(u . t)/dF2 at fixed u, the material's third
// derivative taken along A = u n^T. dP/dF is the Hessian of the strain
// energy density, so S is its derivative along A, taken here by central
// differences of the exact dP/dF at F +- eps A (eps relative to |F| / |A|:
// the difference quotient's error is second order, its round-off about
// 1e-16 / eps of |dP/dF|). S is symmetric; zero where u is.
template <MaterialModel M, int N, int NP>
Mat9 traction_curvature(const NitscheQuadPoint<N, NP>& q, const Mat3& F, const Eigen::Vector3d& u) {
    using Mat = PointMaterial<M>;
    const Eigen::Vector3d n(q.normal[0], q.normal[1], q.normal[2]);
    const Mat3 A = u * n.transpose();
    const double a = A.norm();
    if (!(a > 0.0)) return Mat9::Zero();
    const double eps = 1e-5 * std::max(F.norm(), 1.0) / a;
    const typename Mat::Params p = Mat::params(q.material_params);
    Mat9 Dp, Dm;
    Mat::Law::stress_derivative(F + eps * A, p, false, Dp);
    Mat::Law::stress_derivative(F - eps * A, p, false, Dm);
    const Mat9 S = (Dp - Dm) / (2.0 * eps);
    return 0.5 * (S + S.transpose());
}

// The point's local 3n x 3n matrix, exactly symmetric. project_material
// projects only the material's dP/dF: the rest of the matrix is indefinite
// at every point by design (the penalty pairs with the traction terms), and
// the body's elastic energy carries it wherever the penalty is strong enough.
// With curvature it also carries -w G^T S G (traction_curvature), the
// second derivative of the traction along the gap, which makes it the exact
// Hessian when project_material is off.
template <MaterialModel M, int N, int NP>
void point_hessian(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X, LocalHessian<N>& H,
                   bool project_material = false, bool curvature = false) {
    if (is_guard(q)) return guard_hessian<M>(q, X, H);
    point_hessian_terms<M>(q, X, H, project_material);
    if (!curvature) return;
    const PointKinematics k = point_kinematics(q, X);
    const Mat9 S = q.weight * traction_curvature<M>(q, k.F, traction_gap(q, k.u).psi);
    // d2/dX(a,i) dX(b,j) = sum_cd G(i,c) S(a + 3c, b + 3d) G(j,d), G(i,c) = grad_N[c N + i].
    const double* G = q.grad_N.data();
    std::array<double, static_cast<std::size_t>(27 * N)> W;  // W(i, a, e) = sum_c G(i,c) S(a + 3c, e)
    for (int i = 0; i < N; ++i)
        for (int a = 0; a < 3; ++a)
            for (int e = 0; e < 9; ++e)
                W[std::size_t(27 * i + 9 * a + e)] =
                    G[i] * S(a, e) + G[N + i] * S(a + 3, e) + G[2 * N + i] * S(a + 6, e);
    for (int i = 0; i < N; ++i)
        for (int j = i; j < N; ++j)
            for (int a = 0; a < 3; ++a)
                for (int b = (i == j ? a : 0); b < 3; ++b) {
                    const double* w = &W[std::size_t(27 * i + 9 * a)];
                    const double v = w[b] * G[j] + w[b + 3] * G[N + j] + w[b + 6] * G[2 * N + j];
                    H(3 * i + a, 3 * j + b) -= v;
                    if (3 * i + a != 3 * j + b) H(3 * j + b, 3 * i + a) -= v;
                }
}

// The positive semi-definite part of point_hessian, exactly symmetric. That
// matrix is w (beta A A^T - A C^T - C A^T) with A the 3n x 3 stack of N_i I
// and C the stack of T_i^T, so it has rank six at most: it is projected
// through a 6 x 6 eigenproblem on an orthonormal basis Q of [A C] instead of
// a 3n x 3n one.
template <MaterialModel M, int N, int NP>
void point_hessian_projected(const NitscheQuadPoint<N, NP>& q, const NodeColumns<N>& X, LocalHessian<N>& H) {
    if (is_guard(q)) return guard_hessian<M>(q, X, H);
    using Frame = Eigen::Matrix<double, 3 * N, 6>;
    using Mat6 = Eigen::Matrix<double, 6, 6>;
    const double beta = point_beta<M>(q);
    const double w = q.weight;
    std::array<Mat3, N> T;
    traction_derivatives<M>(q, X, T);
    Frame W = Frame::Zero();
    for (int i = 0; i < N; ++i) {
        W.template block<3, 3>(3 * i, 0).diagonal().setConstant(q.N_values[i]);
        W.template block<3, 3>(3 * i, 3) = T[i].transpose();
    }
    Mat6 core = Mat6::Zero();
    const PointKinematics k = point_kinematics(q, X);
    const Eigen::Vector3d& u = k.u;
    const TractionGap tg = traction_gap(q, u);
    Mat3 P = penalty_block(beta, gap_growth(q, u), u);
    if (tg.saturated) {
        using Mat = PointMaterial<M>;
        const Eigen::Vector3d n(q.normal[0], q.normal[1], q.normal[2]);
        P -= tg.curvature(Mat::Law::stress(k.F, Mat::params(q.material_params)) * n);
    }
    core.template topLeftCorner<3, 3>() = w * P;
    core.template topRightCorner<3, 3>() = -w * tg.J;
    core.template bottomLeftCorner<3, 3>() = -w * tg.J;
    // W = Q R, so H = Q (R core R^T) Q^T.
    const Eigen::HouseholderQR<Frame> qr(W);
    const Mat6 R = qr.matrixQR().template topRows<6>().template triangularView<Eigen::Upper>();
    const Frame Q = qr.householderQ() * Frame::Identity();
    const Mat6 S = R * core * R.transpose();
    const Eigen::SelfAdjointEigenSolver<Mat6> es(0.5 * (S + S.transpose()));
    // H = K K^T with K = Q V sqrt(max(lambda, 0)).
    Eigen::Matrix<double, 6, 1> root = es.eigenvalues();
    for (int k = 0; k < 6; ++k) root[k] = root[k] > 0.0 ? std::sqrt(root[k]) : 0.0;
    const Frame K = (Q * es.eigenvectors()) * root.asDiagonal();
    for (int r = 0; r < 3 * N; ++r)
        for (int c = r; c < 3 * N; ++c) {
            const double v = K.row(r).dot(K.row(c));
            H(r, c) = v;
            H(c, r) = v;
        }
}

}  // namespace quoril::nitsche
