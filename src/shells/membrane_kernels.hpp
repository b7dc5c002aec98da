#pragma once
// Per-triangle membrane mathematics: the thin SVD of a 3x2 deformation
// gradient, the first Piola-Kirchhoff stress of an isotropic energy density
// W(I1, I2, I3) of the singular values s1 >= s2 >= 0, and the analytic
// eigensystem of d2W/dvec(F)^2, with I1 = s1 + s2, I2 = s1^2 + s2^2,
// I3 = s1 s2. vec(F) stacks column 0 then column 1.
//
// Pure, allocation-free and thread-safe.

#include <array>

#include <Eigen/Core>

namespace quoril::shells {

using Mat32 = Eigen::Matrix<double, 3, 2>;
using Mat6 = Eigen::Matrix<double, 6, 6>;

struct SymEigen2x2 {
    double l1 = 0.0;                            // larger eigenvalue
    double l2 = 0.0;                            // smaller eigenvalue
    Eigen::Vector2d q1 = Eigen::Vector2d(1, 0);  // unit eigenvector of l1
    Eigen::Vector2d q2 = Eigen::Vector2d(0, 1);  // (-q1.y, q1.x)
};

struct MembraneSvd {
    Eigen::Vector3d u1 = Eigen::Vector3d::Zero();
    Eigen::Vector3d u2 = Eigen::Vector3d::Zero();
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    double s1 = 0.0;
    double s2 = 0.0;
    Eigen::Vector2d r1 = Eigen::Vector2d::Zero();
    Eigen::Vector2d r2 = Eigen::Vector2d::Zero();
    Mat32 f = Mat32::Zero();
};

// First and second partial derivatives of W in the invariants; a model sets
// the ones it has and leaves the others 0.
struct MembraneInvariantDerivatives {
    double d1 = 0.0, d2 = 0.0, d3 = 0.0;
    double d11 = 0.0, d12 = 0.0, d13 = 0.0, d22 = 0.0, d23 = 0.0, d33 = 0.0;
};

struct MembraneEigensystem {
    std::array<double, 6> eigenvalues{};
    std::array<Mat32, 6> eigenmatrices{};  // unit Frobenius norm, mutually orthogonal
};

// Eigen-decomposition of [[a, b], [b, d]].
SymEigen2x2 sym_eigen_2x2(double a, double b, double d);

MembraneSvd thin_svd_3x2(const Mat32& F);

// P = dW/dF.
Mat32 membrane_first_piola(const MembraneSvd& svd, const MembraneInvariantDerivatives& dw);

// Stretch r1, stretch r2, twist, flip, tilt r1, tilt r2 (before the rotation
// of the first two by the 2x2 singular-value Hessian).
std::array<Mat32, 6> membrane_eigenmatrices(const MembraneSvd& svd);

MembraneEigensystem membrane_hessian_eigensystem(const MembraneSvd& svd, const MembraneInvariantDerivatives& dw);

// d2W/dvec(F)^2; with project, negative eigenvalues are dropped (the nearest
// positive semidefinite matrix).
Mat6 membrane_hessian_6x6(const MembraneSvd& svd, const MembraneInvariantDerivatives& dw, bool project);

// vec(F) of a 3x2 matrix: column 0 first.
inline Eigen::Matrix<double, 6, 1> membrane_vec(const Mat32& m) {
    Eigen::Matrix<double, 6, 1> v;
    v << m.col(0), m.col(1);
    return v;
}

}  // namespace quoril::shells
