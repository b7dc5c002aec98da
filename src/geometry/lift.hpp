#pragma once
// Lift: the per-point linear map from the DOFs of one DOF block to 3D positions.
//
// Position of point p for a state vector x:
//   x_p = c_p + sum over entries e of row p of sum_{m < g} coef_m(e) X(e, m) + J_p q_p
// with c_p = vertex_const[p] (zero when empty), g = dofs_per_node / 3,
// coef_0 = weight, coef_1..3 = offset, X(e, m) = x[d + 3m .. d + 3m + 2] where
// d = dof_offset + dofs_per_node * node, and, for dense lifts only,
// J_p = dense[p], q_p = x[d_p .. d_p + r - 1] with d_p = dof_offset + dofs_per_node * body_row[p].
// A lift whose dense list is non-empty is evaluated through its dense part alone.

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

namespace quoril {

struct LiftEntry {
    std::int32_t node = 0;     // node within the lift's DOF block
    double weight = 0.0;       // coefficient of the node's DOFs 0..2
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();  // coefficients of DOFs 3..5, 6..8, 9..11 (12-DOF nodes)
};

struct Lift {
    std::int32_t block_id = -1;     // BlockId of the DOF block; -1 = unset
    std::int32_t dofs_per_node = 3; // 3 nodal, 12 affine, the reduced size for dense lifts
    std::int32_t dof_offset = 0;    // global index of the block's first DOF
    std::int32_t num_points = 0;
    std::vector<std::int32_t> row_starts;  // num_points + 1 entries when rows exist
    std::vector<LiftEntry> entries;
    std::vector<Eigen::Matrix<double, 3, Eigen::Dynamic>> dense;  // dense lifts: per point, 3 x r
    std::vector<std::int32_t> body_row;                           // dense lifts: per point
    std::vector<Eigen::Vector3d> vertex_const;                    // per point; empty means zero
    // Rebuilds the rows in place from moving data; returns whether anything changed.
    std::function<bool(Lift&)> refresh;

    // Entries of point p's row (empty when the lift has no rows).
    std::int32_t row_begin(std::int32_t p) const {
        return row_starts.empty() ? 0 : row_starts[static_cast<std::size_t>(p)];
    }
    std::int32_t row_end(std::int32_t p) const {
        return row_starts.empty() ? 0 : row_starts[static_cast<std::size_t>(p) + 1];
    }

    bool has_rows() const { return !entries.empty() || !dense.empty(); }

    // Position of point p for the state vector x.
    Eigen::Vector3d position(std::int32_t p, const Eigen::Ref<const Eigen::VectorXd>& x) const;
};

// One row per node, weight 1, on the 3-DOF block starting at dof_offset.
Lift identity_lift(const std::vector<std::int32_t>& nodes, std::int32_t dof_offset);

}  // namespace quoril
