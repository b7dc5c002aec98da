#pragma once
// Helpers of the shell kernel tests: central differences, an independent
// eigenvalue clamp, and small triangle meshes.

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "geometry/mesh.hpp"
#include "test_support/finite_difference.hpp"

namespace quoril::shells::kernel_test {

template <class E = std::runtime_error, class Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// Central-difference gradient of f at x.
inline Eigen::VectorXd fd_gradient(const std::function<double(const Eigen::VectorXd&)>& f, const Eigen::VectorXd& x,
                                   double h = 1e-6) {
    return quoril::test::fd_gradient(f, x, h);
}

// Central-difference Jacobian of a vector function (column i = d/dx_i).
inline Eigen::MatrixXd fd_jacobian(const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f,
                                   const Eigen::VectorXd& x, double h = 1e-6) {
    return quoril::test::fd_jacobian(f, x, h);
}

// Eigen-decomposition with negative eigenvalues set to zero.
inline Eigen::MatrixXd eigen_clamp(const Eigen::MatrixXd& m) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (m + m.transpose()));
    const Eigen::VectorXd l = eig.eigenvalues().cwiseMax(0.0);
    return eig.eigenvectors() * l.asDiagonal() * eig.eigenvectors().transpose();
}

inline double min_eigenvalue(const Eigen::MatrixXd& m) {
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(0.5 * (m + m.transpose())).eigenvalues().minCoeff();
}

// Relative max-norm distance, scaled by the larger of the two magnitudes.
inline double rel_err(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    const double scale = std::max({a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff(), 1e-300});
    return (a - b).cwiseAbs().maxCoeff() / scale;
}

// An nx x ny grid of the rectangle [0, sx] x [0, sy] in z = 0, each cell cut
// into two consistently wound triangles; the diagonal direction alternates
// from cell to cell, or is the same everywhere (every interior vertex then
// has six triangles).
struct GridMesh {
    RowMatX3d V;
    RowMatX3i F;
};

inline GridMesh grid_mesh(int nx, int ny, double sx = 1.0, double sy = 1.0, bool alternate = true) {
    GridMesh g;
    g.V.resize((nx + 1) * (ny + 1), 3);
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i) g.V.row(j * (nx + 1) + i) << sx * i / nx, sy * j / ny, 0.0;
    g.F.resize(2 * nx * ny, 3);
    int t = 0;
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const int a = j * (nx + 1) + i, b = a + 1, c = a + nx + 1, d = c + 1;
            if (!alternate || (i + j) % 2 == 0) {
                g.F.row(t++) << a, b, d;
                g.F.row(t++) << a, d, c;
            } else {
                g.F.row(t++) << a, b, c;
                g.F.row(t++) << b, d, c;
            }
        }
    }
    return g;
}

}  // namespace quoril::shells::kernel_test
