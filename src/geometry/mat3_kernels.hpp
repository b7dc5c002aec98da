#pragma once
// Small dense kernels evaluated per quadrature point. Layouts are column-major
// throughout: a 3x3 matrix has entry (i, j) at i + 3j, vec(F) uses that order,
// and a 9x9 matrix acting on vec(F) has entry (r, c) at r + 9c (row r belongs to
// F entry (r mod 3, r div 3)). Per-node n x 3 matrices are column-major too.
// Everything is fixed-size, allocation-free and thread-safe.

#include <Eigen/Core>

namespace quoril {

using Mat3 = Eigen::Matrix3d;
using Vec9 = Eigen::Matrix<double, 9, 1>;
using Mat9 = Eigen::Matrix<double, 9, 9>;

inline Eigen::Map<const Vec9> vec9(const Mat3& F) { return Eigen::Map<const Vec9>(F.data()); }
inline Eigen::Map<Vec9> vec9(Mat3& F) { return Eigen::Map<Vec9>(F.data()); }

// Expanded along the first row.
inline double det3(const Mat3& F) {
    return F(0, 0) * (F(1, 1) * F(2, 2) - F(1, 2) * F(2, 1)) -
           F(0, 1) * (F(1, 0) * F(2, 2) - F(1, 2) * F(2, 0)) +
           F(0, 2) * (F(1, 0) * F(2, 1) - F(1, 1) * F(2, 0));
}

// cof F = d(det F)/dF = det F * F^-T.
inline Mat3 cofactor3(const Mat3& F) {
    Mat3 C;
    C(0, 0) = F(1, 1) * F(2, 2) - F(1, 2) * F(2, 1);
    C(0, 1) = F(1, 2) * F(2, 0) - F(1, 0) * F(2, 2);
    C(0, 2) = F(1, 0) * F(2, 1) - F(1, 1) * F(2, 0);
    C(1, 0) = F(0, 2) * F(2, 1) - F(0, 1) * F(2, 2);
    C(1, 1) = F(0, 0) * F(2, 2) - F(0, 2) * F(2, 0);
    C(1, 2) = F(0, 1) * F(2, 0) - F(0, 0) * F(2, 1);
    C(2, 0) = F(0, 1) * F(1, 2) - F(0, 2) * F(1, 1);
    C(2, 1) = F(0, 2) * F(1, 0) - F(0, 0) * F(1, 2);
    C(2, 2) = F(0, 0) * F(1, 1) - F(0, 1) * F(1, 0);
    return C;
}

// d^2(det F)/dF^2: symmetric, linear in F, zero diagonal 3x3 blocks. Block
// (row l, column j) indexed by (k, i) holds eps_jln [f_n]x with f_n column n of F.
inline Mat9 det_hessian3(const Mat3& F) {
    Mat9 H = Mat9::Zero();
    // [f]x y = f x y.
    auto put = [&H](int bl, int bj, const Eigen::Vector3d& f, double s) {
        const int r0 = 3 * bl, c0 = 3 * bj;
        H(r0 + 0, c0 + 1) = -s * f[2];
        H(r0 + 0, c0 + 2) = s * f[1];
        H(r0 + 1, c0 + 0) = s * f[2];
        H(r0 + 1, c0 + 2) = -s * f[0];
        H(r0 + 2, c0 + 0) = -s * f[1];
        H(r0 + 2, c0 + 1) = s * f[0];
    };
    const Eigen::Vector3d f0 = F.col(0), f1 = F.col(1), f2 = F.col(2);
    put(0, 1, f2, -1.0);
    put(0, 2, f1, 1.0);
    put(1, 0, f2, 1.0);
    put(1, 2, f0, -1.0);
    put(2, 0, f1, -1.0);
    put(2, 1, f0, 1.0);
    return H;
}

// U M V^T.
inline Mat3 rotate3(const Mat3& U, const Mat3& M, const Mat3& V) { return U * M * V.transpose(); }

// X^T G: entry (i, j) = sum_a X(a, i) G(a, j). With rest positions and reference
// gradients this is the Jacobian J of the reference map; with current positions
// and physical gradients it is the deformation gradient F.
inline Mat3 hex_q1_deformation_gradient(const Eigen::Matrix<double, 8, 3>& X, const Eigen::Matrix<double, 8, 3>& G) {
    return X.transpose() * G;
}

// D J^-1 with J^-1 = cof(J)^T / det J; callers guarantee det J > 0.
inline Eigen::Matrix<double, 8, 3> hex_q1_physical_gradients(const Eigen::Matrix<double, 8, 3>& D, const Mat3& J) {
    const Mat3 Jinv = cofactor3(J).transpose() / det3(J);
    return D * Jinv;
}

// H += s a b^T.
inline void accumulate_rank1_9x9(Mat9& H, double s, const Vec9& a, const Vec9& b) { H.noalias() += (s * a) * b.transpose(); }

// s a b^T.
inline Mat9 scaled_outer_9x9(double s, const Vec9& a, const Vec9& b) { return (s * a) * b.transpose(); }

// H += s A.
inline void add_scaled_9x9(Mat9& H, double s, const Mat9& A) { H += s * A; }

}  // namespace quoril
