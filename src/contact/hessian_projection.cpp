/*
 * Makes contact Hessians positive semi-definite in two ways. A small dense matrix is symmetrised,
 * decomposed and rebuilt in place without its negative eigenvalues. The two barrier routines skip
 * the decomposition: they test the offset squared distance against the activation range, then
 * write closed-form pairs into the caller's list, which stays empty outside that range.
 */
#include "contact/hessian_projection.hpp"

#include <cmath>

#include <Eigen/Eigenvalues>

#include "contact/barrier_function.hpp"

namespace quoril::contact {

namespace {

template <int N>
void project_psd(Eigen::Matrix<double, N, N>& H) {
    using Mat = Eigen::Matrix<double, N, N>;
    // Eigen's self-adjoint solver reads one triangle, so half of an unsymmetric H would be ignored
    // without this. Example: [1 2; 2 1] has eigenvalues 3 and -1 and is rebuilt as [1.5 1.5; 1.5
    // 1.5].
    const Mat S = 0.5 * (H + H.transpose());
    const Eigen::SelfAdjointEigenSolver<Mat> es(S);
    Eigen::Matrix<double, N, 1> lambda = es.eigenvalues();
    for (int k = 0; k < N; ++k)
        if (lambda[k] < 0.0) lambda[k] = 0.0;
    H.noalias() = es.eigenvectors() * lambda.asDiagonal() * es.eigenvectors().transpose();
}

}  // namespace

void project_psd_12x12(Mat12& H) { project_psd<12>(H); }

void project_psd_2x2(Eigen::Matrix2d& H) { project_psd<2>(H); }

void vertex_vertex_barrier_eigensystem(const Vec3& xa, const Vec3& xb, double weight, double activation,
                                       double offset_sq, BarrierEigensystem6& list) {
    list.count = 0;
    const Vec3 t = xa - xb;
    const double d2 = t.squaredNorm();
    const double x = d2 - offset_sq;
    if (!(x > 0.0 && x < activation)) return;
    const BarrierValues bv = barrier_values(x, activation);
    const double lambda = weight * (4.0 * d2 * bv.d2 + 2.0 * bv.d1);
    if (!(lambda > 0.0)) return;
    const Vec3 n = t / std::sqrt(d2);
    auto& v = list.eigenvectors[0];
    // Left at squared length 2: lambda is the curvature in t = xa - xb, so lambda v v^T gives the
    // blocks +-lambda n n^T directly.
    v << n, -n;
    list.eigenvalues[0] = lambda;
    list.count = 1;
}

void point_edge_barrier_eigensystem(const Vec3& p, const Vec3& e0, const Vec3& e1, double weight, double activation,
                                    double offset_sq, BarrierEigensystem9& list) {
    list.count = 0;
    const Vec3 e = e1 - e0;
    const Vec3 r = p - e0;
    const double ee = e.squaredNorm();
    const double tau = r.dot(e) / ee;
    const Vec3 q = r - tau * e;
    const double d2 = q.squaredNorm();
    const double x = d2 - offset_sq;
    if (!(x > 0.0 && x < activation)) return;
    const BarrierValues bv = barrier_values(x, activation);

    const double d = std::sqrt(d2);
    const double len = std::sqrt(ee);
    const Vec3 n = q / d;
    const Vec3 eh = e / len;
    const double rho = d / len;
    const double J = rho + std::sqrt(rho * rho + 4.0);
    // Equals (sqrt(rho^2 + 4) - rho) / 2 without the subtraction, which would lose digits at large
    // rho: rho = 1.5 gives J = 4 and alpha = 0.5.
    const double alpha = 2.0 / J;

    // Rows: how p, e0, e1 enter the two relative vectors.
    EigenFactor3x2 T;
    T << 0.0, 1.0, -1.0, tau - 1.0, 1.0, -tau;

    EigenFactor3x2 U;
    U.col(0) = n;
    U.col(1) = alpha * eh;
    append_eigenpair(T, U, list, -weight * bv.d1 * rho * J);

    const double lambda2 = weight * (4.0 * d2 * bv.d2 + 2.0 * bv.d1);
    if (lambda2 > 0.0) {
        U.col(0).setZero();
        U.col(1) = n;
        append_eigenpair(T, U, list, lambda2);
    }
}

}  // namespace quoril::contact
