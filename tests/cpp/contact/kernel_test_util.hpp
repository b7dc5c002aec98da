#pragma once
// Finite differences, random configurations and an independent symmetric
// eigen-solver for the contact kernel tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "test_support/finite_difference.hpp"

namespace quoril::contact::test {

using VecX = Eigen::VectorXd;
using MatX = Eigen::MatrixXd;

using quoril::test::fd_gradient;
using quoril::test::fd_hessian;
using quoril::test::fd_jacobian;

// max |a - b| / max(1, max |b|).
inline double rel_error(const MatX& a, const MatX& b) {
    const double scale = std::max(1.0, b.cwiseAbs().maxCoeff());
    return (a - b).cwiseAbs().maxCoeff() / scale;
}

// Cyclic Jacobi eigen-decomposition of a symmetric matrix: eigenvalues in
// w, eigenvectors in the columns of V. Written out here so the tests do not
// check a projection against the solver it is built on.
inline void jacobi_eigen(MatX A, VecX& w, MatX& V) {
    const Eigen::Index n = A.rows();
    V = MatX::Identity(n, n);
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (Eigen::Index p = 0; p < n; ++p)
            for (Eigen::Index q = p + 1; q < n; ++q) off += A(p, q) * A(p, q);
        if (off < 1e-30 * std::max(1.0, A.squaredNorm())) break;
        for (Eigen::Index p = 0; p < n; ++p) {
            for (Eigen::Index q = p + 1; q < n; ++q) {
                if (A(p, q) == 0.0) continue;
                const double theta = (A(q, q) - A(p, p)) / (2.0 * A(p, q));
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (Eigen::Index k = 0; k < n; ++k) {
                    const double akp = A(k, p), akq = A(k, q);
                    A(k, p) = c * akp - s * akq;
                    A(k, q) = s * akp + c * akq;
                }
                for (Eigen::Index k = 0; k < n; ++k) {
                    const double apk = A(p, k), aqk = A(q, k);
                    A(p, k) = c * apk - s * aqk;
                    A(q, k) = s * apk + c * aqk;
                }
                for (Eigen::Index k = 0; k < n; ++k) {
                    const double vkp = V(k, p), vkq = V(k, q);
                    V(k, p) = c * vkp - s * vkq;
                    V(k, q) = s * vkp + c * vkq;
                }
            }
        }
    }
    w = A.diagonal();
}

inline MatX jacobi_clamp(const MatX& H) {
    VecX w;
    MatX V;
    jacobi_eigen(0.5 * (H + H.transpose()), w, V);
    for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = std::max(w[i], 0.0);
    return V * w.asDiagonal() * V.transpose();
}

inline double min_eigenvalue(const MatX& H) {
    VecX w;
    MatX V;
    jacobi_eigen(0.5 * (H + H.transpose()), w, V);
    return w.minCoeff();
}

inline int negative_eigenvalues(const MatX& H, double tol) {
    VecX w;
    MatX V;
    jacobi_eigen(0.5 * (H + H.transpose()), w, V);
    int k = 0;
    for (Eigen::Index i = 0; i < w.size(); ++i)
        if (w[i] < -tol) ++k;
    return k;
}

// The points of a `Points`-point stencil at scattered rows of a larger
// position array, so that indexing mistakes show.
template <int Points>
struct ScatteredPoints {
    std::vector<double> positions;
    std::vector<std::int32_t> row;

    // The stencil's own coordinates, point-major.
    VecX local() const {
        VecX x(3 * Points);
        for (int j = 0; j < Points; ++j)
            for (int c = 0; c < 3; ++c) x[3 * j + c] = positions[3 * row[j] + c];
        return x;
    }
    // The position array with the stencil's points replaced by x.
    std::vector<double> with(const VecX& x) const {
        std::vector<double> P = positions;
        for (int j = 0; j < Points; ++j)
            for (int c = 0; c < 3; ++c) P[3 * row[j] + c] = x[3 * j + c];
        return P;
    }
};

struct Rng {
    std::mt19937 gen;
    explicit Rng(unsigned seed) : gen(seed) {}
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); }
    Eigen::Vector3d vec(double a = -1.0, double b = 1.0) { return {uniform(a, b), uniform(a, b), uniform(a, b)}; }
};

}  // namespace quoril::contact::test
