#pragma once
// Lifts for tests of Hessian pushes: hand-written and random rows, and the
// Jacobian d position / d x written out densely from the member lifts, as
// an independent reference for J^T H J.

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "geometry/lift.hpp"

namespace quoril::test {

// A lift on one DOF block: row i gets entries[i] = {(node, c0, c1, c2, c3)}.
struct E {
    std::int32_t node;
    double c0;
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
};
inline Lift make_lift(std::int32_t block, std::int32_t dofs_per_node, std::int32_t dof_offset,
                      const std::vector<std::vector<E>>& rows) {
    Lift l;
    l.block_id = block;
    l.dofs_per_node = dofs_per_node;
    l.dof_offset = dof_offset;
    l.num_points = static_cast<std::int32_t>(rows.size());
    l.row_starts.push_back(0);
    for (const auto& r : rows) {
        for (const E& e : r) l.entries.push_back({e.node, e.c0, e.offset});
        l.row_starts.push_back(static_cast<std::int32_t>(l.entries.size()));
    }
    return l;
}

// Random rows of `lengths[i]` entries on a block of `nodes` nodes.
inline Lift random_lift(std::mt19937& rng, std::int32_t block, std::int32_t dofs_per_node, std::int32_t dof_offset,
                        std::int32_t nodes, const std::vector<int>& lengths) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> node(0, nodes - 1);
    std::vector<std::vector<E>> rows;
    for (int len : lengths) {
        std::vector<E> r;
        for (int k = 0; k < len; ++k) r.push_back({node(rng), u(rng), {u(rng), u(rng), u(rng)}});
        rows.push_back(r);
    }
    return make_lift(block, dofs_per_node, dof_offset, rows);
}

// d position / d x written out from the member lifts, 3P x n.
inline Eigen::MatrixXd dense_jacobian(const std::vector<Lift>& members, int n) {
    int points = 0;
    for (const Lift& m : members) points += m.num_points;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(3 * points, n);
    int g0 = 0;
    for (const Lift& m : members) {
        for (int i = 0; i < m.num_points; ++i) {
            const int row = 3 * (g0 + i);
            if (!m.dense.empty()) {
                const int d = m.dof_offset + m.dofs_per_node * m.body_row[static_cast<std::size_t>(i)];
                J.block(row, d, 3, m.dense[static_cast<std::size_t>(i)].cols()) += m.dense[static_cast<std::size_t>(i)];
                continue;
            }
            for (int k = m.row_begin(i); k < m.row_end(i); ++k) {
                const LiftEntry& e = m.entries[static_cast<std::size_t>(k)];
                const int d = m.dof_offset + m.dofs_per_node * e.node;
                const double c[4] = {e.weight, e.offset[0], e.offset[1], e.offset[2]};
                for (int q = 0; q < m.dofs_per_node / 3; ++q)
                    for (int r = 0; r < 3; ++r) J(row + r, d + 3 * q + r) += c[q];
            }
        }
        g0 += m.num_points;
    }
    return J;
}

}  // namespace quoril::test
