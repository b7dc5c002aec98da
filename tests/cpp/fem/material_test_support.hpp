#pragma once
// Helpers for the point-function tests of the material laws.

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "geometry/mat3_kernels.hpp"

namespace quoril::test {

inline Mat3 diag3(double a, double b, double c) { return Eigen::Vector3d(a, b, c).asDiagonal(); }

// A deformation gradient with the energy density and stress a law must give
// there.
struct WorkedPoint {
    const char* what;
    Mat3 F;
    double psi;
    Mat3 P;
};

// Law's energy density and stress at every point of the table, to 1e-13.
template <class Law, class Params>
void expect_worked_points(std::span<const WorkedPoint> table, const Params& params) {
    for (const WorkedPoint& t : table) {
        EXPECT_NEAR(Law::energy_density(t.F, params), t.psi, 1e-13) << t.what;
        EXPECT_LT((Law::stress(t.F, params) - t.P).cwiseAbs().maxCoeff(), 1e-13) << t.what;
    }
}

// Sorted eigenvalues of a symmetric 9x9 matrix.
inline std::vector<double> sorted_eigenvalues(const Mat9& D) {
    const Eigen::SelfAdjointEigenSolver<Mat9> eig(D, Eigen::EigenvaluesOnly);
    std::vector<double> v(eig.eigenvalues().data(), eig.eigenvalues().data() + 9);
    std::sort(v.begin(), v.end());
    return v;
}

inline std::vector<double> sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The positive part of D by a general symmetric eigen-solver.
inline Mat9 eigen_clamp(const Mat9& D) {
    const Eigen::SelfAdjointEigenSolver<Mat9> eig(D);
    return eig.eigenvectors() * eig.eigenvalues().cwiseMax(0.0).asDiagonal() * eig.eigenvectors().transpose();
}

// The linear-elastic tangent: C vec(E) = vec(mu (E + E^T) + lam tr(E) I).
inline Mat9 linear_elastic_tangent(double mu, double lam) {
    Mat9 C = Mat9::Zero();
    for (int c = 0; c < 9; ++c) {
        Mat3 E = Mat3::Zero();
        E.data()[c] = 1.0;
        const Mat3 S = mu * (E + E.transpose()) + lam * E.trace() * Mat3::Identity();
        C.col(c) = Eigen::Map<const Vec9>(S.data());
    }
    return C;
}

// Central differences of a scalar f(F) (as a 3x3 gradient) and of a matrix
// function P(F) (as a 9x9 Jacobian on vec(F)).
template <class Fn>
Mat3 fd_gradient(const Fn& f, const Mat3& F, double h = 1e-6) {
    Mat3 G;
    for (int k = 0; k < 9; ++k) {
        Mat3 Fp = F, Fm = F;
        Fp.data()[k] += h;
        Fm.data()[k] -= h;
        G.data()[k] = (f(Fp) - f(Fm)) / (2 * h);
    }
    return G;
}

template <class Fn>
Mat9 fd_jacobian(const Fn& P, const Mat3& F, double h = 1e-6) {
    Mat9 D;
    for (int k = 0; k < 9; ++k) {
        Mat3 Fp = F, Fm = F;
        Fp.data()[k] += h;
        Fm.data()[k] -= h;
        const Mat3 dP = (P(Fp) - P(Fm)) / (2 * h);
        D.col(k) = Eigen::Map<const Vec9>(dP.data());
    }
    return D;
}

// U diag(s) V^T with random rotations; flip makes det F < 0.
inline Mat3 random_deformation(std::mt19937& rng, double smin, double smax, bool flip) {
    std::uniform_real_distribution<double> u(smin, smax);
    std::normal_distribution<double> g;
    auto rot = [&] { return Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix(); };
    Eigen::Vector3d s(u(rng), u(rng), u(rng));
    if (flip) s[2] = -s[2];
    return rot() * s.asDiagonal() * rot().transpose();
}

}  // namespace quoril::test
