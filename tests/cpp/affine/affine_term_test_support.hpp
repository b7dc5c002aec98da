#pragma once
// Helpers of the affine term tests: a hand-filled host, a layout whose
// "affine" block does not start at DOF 0, and the dense Hessian a term pushes
// through the 12x12 block assembler.

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "affine/affine_host.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/energy_term.hpp"
#include "core/state_layout.hpp"
#include "test_support/term_gradient.hpp"

namespace quoril::affine::test {

// One padding node of 12 DOFs, then "affine" with n bodies: offset 12.
inline StateLayout padded_affine_layout(std::int32_t bodies) {
    StateLayout l;
    l.add_block({"pad", 1, 12, BlockKind::Nodal, 1.0});
    l.add_block({"affine", bodies, 12, BlockKind::Nodal, 1.0});
    l.allocate_state();
    return l;
}

inline Eigen::Matrix3d random_matrix(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::Matrix3d M;
    for (int i = 0; i < 9; ++i) M.data()[i] = u(rng);
    return M;
}

inline Eigen::Matrix3d random_rotation(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
    q.normalize();
    return q.toRotationMatrix();
}

// m I_3 on the translation, S kron I_3 on the linear part.
inline Matrix12d affine_mass(double m, const Eigen::Matrix3d& S) {
    Matrix12d M = Matrix12d::Zero();
    M.topLeftCorner<3, 3>() = m * Eigen::Matrix3d::Identity();
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < 3; ++i) M(3 + 3 * a + i, 3 + 3 * b + i) = S(a, b);
    return M;
}

// n bodies with random masses, second moments, predictions and weights.
inline AffineHost random_host(std::int32_t n, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    AffineHost host;
    host.body_count = n;
    host.body_slots.resize(n);
    host.predicted_state.resize(12, n);
    for (std::int32_t b = 0; b < n; ++b) {
        host.body_slots[b] = b;
        const Eigen::Matrix3d L = random_matrix(rng);
        const Eigen::Matrix3d S = L * L.transpose() + 0.5 * Eigen::Matrix3d::Identity();
        host.mass_matrices.push_back(affine_mass(1.0 + 0.5 * (u(rng) + 1.0), S));
        for (int k = 0; k < 12; ++k) host.predicted_state(k, b) = u(rng);
        host.orthogonality_weights.push_back(0.5 + 0.25 * (u(rng) + 1.0));
        host.centers_of_mass.emplace_back(u(rng), u(rng), u(rng));
    }
    host.effective_timestep = 0.05;
    host.gravity = Eigen::Vector3d(0.3, -0.7, -9.81);
    return host;
}

// A state of the padded layout: padding DOFs random, body b's A = A_b, t random.
inline Eigen::VectorXd padded_state(std::int32_t n, std::mt19937& rng, double spread) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd x(12 + 12 * n);
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = u(rng);
    for (std::int32_t b = 0; b < n; ++b) {
        Eigen::Map<Eigen::Matrix3d> A(x.data() + 12 + 12 * b + 3);
        A = Eigen::Matrix3d::Identity() + spread * random_matrix(rng);
    }
    return x;
}

using quoril::test::term_gradient;

// The Hessian the term pushes, summed by the block assembler.
inline Eigen::MatrixXd assembled_hessian(EnergyTerm& term, const StateLayout& layout, const Eigen::VectorXd& x) {
    Block12SpMatAssembler a;
    a.analyze(layout);
    const std::int64_t estimate = term.hessian_nnz_estimate();
    a.begin(estimate);
    term.hessian(x, a);
    EXPECT_EQ(a.accumulator12()->count, estimate);
    const std::vector<std::uint8_t> mask(static_cast<std::size_t>(layout.num_dofs()), 0);
    a.finalize(mask);
    return Eigen::MatrixXd(a.matrix);
}

}  // namespace quoril::affine::test
