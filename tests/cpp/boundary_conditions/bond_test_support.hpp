#pragma once
// Shared by the cable and bond tests: hand-made lifts, the dense Hessian a
// term pushes into the coupled assembler, and central differences.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "core/coupled_scalar_assembler.hpp"
#include "core/energy_term.hpp"
#include "core/state_layout.hpp"
#include "fem/fem_test_util.hpp"
#include "geometry/lift.hpp"

namespace quoril::test {

struct RowEntry {
    std::int32_t node = 0;
    double c0 = 1.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
};

// A lift over a block of dofs_per_node 3 or 12 starting at dof_offset, one row per list.
inline Lift sparse_lift(std::int32_t dofs_per_node, std::int32_t dof_offset,
                        const std::vector<std::vector<RowEntry>>& rows) {
    Lift l;
    l.dofs_per_node = dofs_per_node;
    l.dof_offset = dof_offset;
    l.num_points = static_cast<std::int32_t>(rows.size());
    l.row_starts.push_back(0);
    for (const auto& row : rows) {
        for (const RowEntry& e : row) l.entries.push_back({e.node, e.c0, Eigen::Vector3d(e.c1, e.c2, e.c3)});
        l.row_starts.push_back(static_cast<std::int32_t>(l.entries.size()));
    }
    return l;
}

// A lift of dense 3 x width rows over the reduced DOFs [dof_offset, dof_offset + width).
inline Lift dense_lift(std::int32_t dof_offset, const std::vector<Eigen::Matrix<double, 3, Eigen::Dynamic>>& rows) {
    Lift l;
    l.dofs_per_node = rows.empty() ? 3 : static_cast<std::int32_t>(rows.front().cols());
    l.dof_offset = dof_offset;
    l.num_points = static_cast<std::int32_t>(rows.size());
    l.dense = rows;
    l.body_row.assign(rows.size(), 0);
    return l;
}

// One Reduced block of n scalar DOFs: every accumulator lands on plain scalar indices.
inline StateLayout scalar_layout(std::int32_t n) {
    StateLayout layout;
    layout.add_block({"probe", n, 1, BlockKind::Reduced, 1.0});
    layout.allocate_state();
    return layout;
}

// The Hessian the term pushes at x, summed over every accumulator and the
// coupled scalar sink.
inline Eigen::MatrixXd coupled_dense_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    const StateLayout layout = scalar_layout(static_cast<std::int32_t>(x.size()));
    CoupledScalarAssembler assembler;
    assembler.analyze(layout);
    assembler.begin(term.hessian_nnz_estimate());
    term.hessian(x, assembler);
    assembler.finalize({});
    return Eigen::MatrixXd(assembler.matrix);
}

// |a - b| within tol relative to the larger magnitude of the two (at least 1).
inline void expect_close(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double tol) {
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    const double scale = std::max({1.0, a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff()});
    EXPECT_LE((a - b).cwiseAbs().maxCoeff(), tol * scale) << "a:\n" << a << "\nb:\n" << b;
}

inline Eigen::VectorXd random_vector(Eigen::Index n, unsigned seed, double scale = 1.0) {
    std::srand(seed);
    return scale * Eigen::VectorXd::Random(n);
}

}  // namespace quoril::test
