#pragma once
// Finite differences, random configurations and an independent symmetric
// eigen-solver for the contact kernel tests.

#include <cmath>
#include <functional>
#include <random>

#include <Eigen/Dense>

namespace quoril::contact::test {

using VecX = Eigen::VectorXd;
using MatX = Eigen::MatrixXd;

// Central differences of a scalar function.
inline VecX fd_gradient(const std::function<double(const VecX&)>& f, const VecX& x, double h) {
    VecX g(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        VecX xp = x, xm = x;
        xp[i] += h;
        xm[i] -= h;
        g[i] = (f(xp) - f(xm)) / (2.0 * h);
    }
    return g;
}

// Central differences of a gradient: column j is d grad / d x_j.
inline MatX fd_jacobian(const std::function<VecX(const VecX&)>& g, const VecX& x, double h) {
    const VecX g0 = g(x);
    MatX J(g0.size(), x.size());
    for (Eigen::Index j = 0; j < x.size(); ++j) {
        VecX xp = x, xm = x;
        xp[j] += h;
        xm[j] -= h;
        J.col(j) = (g(xp) - g(xm)) / (2.0 * h);
    }
    return J;
}

// Second differences of a scalar function, independent of any gradient.
inline MatX fd_hessian(const std::function<double(const VecX&)>& f, const VecX& x, double h) {
    const Eigen::Index n = x.size();
    MatX H(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = i; j < n; ++j) {
            auto at = [&](double si, double sj) {
                VecX y = x;
                y[i] += si * h;
                y[j] += sj * h;
                return f(y);
            };
            const double v = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * h * h);
            H(i, j) = v;
            H(j, i) = v;
        }
    }
    return H;
}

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

struct Rng {
    std::mt19937 gen;
    explicit Rng(unsigned seed) : gen(seed) {}
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); }
    Eigen::Vector3d vec(double a = -1.0, double b = 1.0) { return {uniform(a, b), uniform(a, b), uniform(a, b)}; }
};

}  // namespace quoril::contact::test
