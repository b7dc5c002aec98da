/*
 * Decomposes a 3x2 deformation gradient into singular values and directions, then builds the
 * stress and the stiffness of an isotropic energy from them. The decomposition comes first; its
 * result is combined with the partial derivatives of the energy in the three invariants. The
 * stiffness is assembled from six eigenpairs, so making it semidefinite only means dropping
 * negative eigenvalues.
 */
#include "shells/membrane_kernels.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace quoril::shells {

SymEigen2x2 sym_eigen_2x2(double a, double b, double d) {
    SymEigen2x2 r;
    const double m = 0.5 * (a + d);
    // Half the gap between the eigenvalues, so they are m + g and m - g and l1 >= l2 holds by
    // construction.
    const double g = std::sqrt(0.25 * (a - d) * (a - d) + b * b);
    r.l1 = m + g;
    r.l2 = m - g;
    // Both candidates are multiples of the eigenvector of l1, but either can vanish. For a = 1, b
    // = 0, d = 2 the first is (0, 0) and the second (0, 1), so the longer one is used.
    const Eigen::Vector2d c1(r.l1 - d, b), c2(b, r.l1 - a);
    const Eigen::Vector2d c = c1.squaredNorm() >= c2.squaredNorm() ? c1 : c2;
    const double len = c.norm();
    // For a near multiple of the identity every direction is an eigenvector, and the coordinate
    // axes are taken.
    if (len < (std::abs(a) + std::abs(d) + 1.0) * 1e-12) {
        r.q1 = Eigen::Vector2d(1, 0);
        r.q2 = Eigen::Vector2d(0, 1);
    } else {
        r.q1 = c / len;
        r.q2 = Eigen::Vector2d(-r.q1.y(), r.q1.x());
    }
    return r;
}

// Takes the right singular vectors from F^T F, then maps them through F for the left ones. Columns
// (2,0,0) and (0,1,0) give s1 = 2, s2 = 1 and a normal along z.
MembraneSvd thin_svd_3x2(const Mat32& F) {
    MembraneSvd s;
    const Eigen::Vector3d f0 = F.col(0), f1 = F.col(1);
    const SymEigen2x2 eig = sym_eigen_2x2(f0.dot(f0), f0.dot(f1), f1.dot(f1));
    s.r1 = eig.q1;
    s.r2 = eig.q2;
    // Rounding can make an eigenvalue of F^T F slightly negative, which sqrt would turn into NaN.
    s.s1 = std::sqrt(std::max(eig.l1, 0.0));
    s.s2 = std::sqrt(std::max(eig.l2, 0.0));
    Eigen::Vector3d u1 = F * s.r1;
    const double n1 = u1.norm();
    s.u1 = n1 > 1e-12 ? Eigen::Vector3d(u1 / n1) : Eigen::Vector3d(1, 0, 0);
    const Eigen::Vector3d fr2 = F * s.r2;
    // Removes the remaining u1 component, which rounding can make significant when s2 is small.
    Eigen::Vector3d w = fr2 - fr2.dot(s.u1) * s.u1;
    const double nw = w.norm();
    if (nw > 1e-12) {
        s.u2 = w / nw;
    } else {
        // Rank-deficient F: any unit vector normal to u1 will do. If |u1.x| is at least 0.9,
        // |u1.y| is below 0.44, so the chosen axis is not parallel to u1.
        const Eigen::Vector3d e = std::abs(s.u1.x()) < 0.9 ? Eigen::Vector3d(1, 0, 0) : Eigen::Vector3d(0, 1, 0);
        w = e - e.dot(s.u1) * s.u1;
        const double sq = w.squaredNorm();
        s.u2 = sq > 0.0 ? Eigen::Vector3d(w / std::sqrt(sq)) : w;
    }
    Eigen::Vector3d n = s.u1.cross(s.u2);
    const double nn = n.squaredNorm();
    s.normal = nn > 0.0 ? Eigen::Vector3d(n / std::sqrt(nn)) : n;
    s.f = F;
    return s;
}

// The gradients of the invariants are D1 + D2 for I1, 2 F for I2 and s2 D1 + s1 D2 for I3.
Mat32 membrane_first_piola(const MembraneSvd& s, const MembraneInvariantDerivatives& dw) {
    const Mat32 D1 = s.u1 * s.r1.transpose();
    const Mat32 D2 = s.u2 * s.r2.transpose();
    return dw.d1 * (D1 + D2) + 2.0 * dw.d2 * s.f + dw.d3 * (s.s2 * D1 + s.s1 * D2);
}

std::array<Mat32, 6> membrane_eigenmatrices(const MembraneSvd& s) {
    constexpr double inv_sqrt2 = 0.7071067811865475;
    std::array<Mat32, 6> m;
    m[0] = s.u1 * s.r1.transpose();
    m[1] = s.u2 * s.r2.transpose();
    m[2] = (s.u2 * s.r1.transpose() - s.u1 * s.r2.transpose()) * inv_sqrt2;
    m[3] = (s.u2 * s.r1.transpose() + s.u1 * s.r2.transpose()) * inv_sqrt2;
    m[4] = s.normal * s.r1.transpose();
    m[5] = s.normal * s.r2.transpose();
    return m;
}

MembraneEigensystem membrane_hessian_eigensystem(const MembraneSvd& s, const MembraneInvariantDerivatives& dw) {
    const double s1 = s.s1, s2 = s.s2;
    // Second derivative of W in s1 through the invariants; the trailing 2 d2 comes from the
    // curvature of s1^2. W22 is the same with s1 and s2 exchanged, and W12 gains d3 from the
    // product s1 s2.
    const double W11 = dw.d11 + 4 * s1 * dw.d12 + 2 * s2 * dw.d13 + 4 * s1 * s1 * dw.d22 + 4 * s1 * s2 * dw.d23 +
                       s2 * s2 * dw.d33 + 2 * dw.d2;
    const double W22 = dw.d11 + 4 * s2 * dw.d12 + 2 * s1 * dw.d13 + 4 * s2 * s2 * dw.d22 + 4 * s1 * s2 * dw.d23 +
                       s1 * s1 * dw.d33 + 2 * dw.d2;
    // Two arrangements of the same expression, averaged.
    const double W12a = dw.d11 + 2 * (s1 + s2) * dw.d12 + (s1 + s2) * dw.d13 + 4 * s1 * s2 * dw.d22 +
                        2 * (s1 * s1 + s2 * s2) * dw.d23 + s1 * s2 * dw.d33 + dw.d3;
    const double W12b = dw.d3 + s2 * s1 * dw.d33 + 2 * (s2 * s2 + s1 * s1) * dw.d23 + 4 * s2 * s1 * dw.d22 +
                        (s2 + s1) * dw.d13 + 2 * (s2 + s1) * dw.d12 + dw.d11;
    const double W12 = 0.5 * (W12a + W12b);

    const std::array<Mat32, 6> m = membrane_eigenmatrices(s);
    const SymEigen2x2 eig = sym_eigen_2x2(W11, W12, W22);
    const Eigen::Vector2d y = eig.q1;
    MembraneEigensystem r;
    r.eigenvalues[0] = eig.l1;
    r.eigenmatrices[0] = y.x() * m[0] + y.y() * m[1];
    r.eigenvalues[1] = eig.l2;
    // Uses q2 = (-y.y, y.x), so the pair stays orthonormal.
    r.eigenmatrices[1] = y.x() * m[1] - y.y() * m[0];
    r.eigenvalues[2] = 2 * dw.d2 + dw.d3 + (s1 + s2 > 1e-12 ? 2 * dw.d1 / (s1 + s2) : 0.0);
    r.eigenmatrices[2] = m[2];
    // d1 cancels and no division by s1 - s2 remains, so equal stretches need no special case.
    r.eigenvalues[3] = 2 * dw.d2 - dw.d3;
    r.eigenmatrices[3] = m[3];
    const double t1 = std::max(s1, 1e-12), t2 = std::max(s2, 1e-12);
    // The tilt eigenvalues are principal stress over stretch, so compression makes them negative.
    // The floor avoids dividing by zero when F collapses.
    r.eigenvalues[4] = dw.d1 / t1 + 2 * dw.d2 + dw.d3 * s2 / t1;
    r.eigenmatrices[4] = m[4];
    r.eigenvalues[5] = dw.d1 / t2 + 2 * dw.d2 + dw.d3 * s1 / t2;
    r.eigenmatrices[5] = m[5];
    return r;
}

Mat6 membrane_hessian_6x6(const MembraneSvd& s, const MembraneInvariantDerivatives& dw, bool project) {
    const MembraneEigensystem eig = membrane_hessian_eigensystem(s, dw);
    Mat6 H = Mat6::Zero();
    for (int k = 0; k < 6; ++k) {
        double lambda = eig.eigenvalues[static_cast<std::size_t>(k)];
        // The eigenmatrices are orthonormal, so each eigenvalue can be clamped without affecting
        // the others.
        if (project && lambda < 0.0) lambda = 0.0;
        if (lambda == 0.0) continue;
        const Eigen::Matrix<double, 6, 1> v = membrane_vec(eig.eigenmatrices[static_cast<std::size_t>(k)]);
        H.noalias() += lambda * v * v.transpose();
    }
    return H;
}

}  // namespace quoril::shells
