#pragma once
// Eliminated DOFs: each one a fixed weighted sum of anchor DOFs,
// x[e] = sum_k w_k x[a_k], in compressed rows at DOF level and, for whole
// 3-DOF nodes, at node level. The linear system solves only for the free
// DOFs and expands the eliminated ones from their anchors.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace quoril {

class DofConstraint {
public:
    struct Entry {
        std::int32_t dof = 0;
        double weight = 0.0;
    };
    struct NodeEntry {
        std::int32_t node = 0;
        double weight = 0.0;
    };

    std::vector<std::int32_t> eliminated_dofs;  // one per row
    std::vector<std::int32_t> row_offsets;      // rows + 1
    std::vector<Entry> entries;
    std::vector<std::int32_t> dof_row;          // per scalar DOF: its row or -1

    std::vector<std::int32_t> eliminated_nodes;  // node = scalar DOF / 3
    std::vector<std::int32_t> node_row_offsets;
    std::vector<NodeEntry> node_entries;
    std::vector<std::int32_t> node_row;  // per node: its node row or -1

    bool has_eliminations = false;

    // Throws std::runtime_error at the first row that x does not satisfy
    // within 1e-9 * max(1, max |x_i|).
    void check_state(const Eigen::VectorXd& x) const;

    // Throws std::invalid_argument unless the DOF-level rows are consistent
    // over num_dofs DOFs: offsets ascending and closed by the entry count,
    // indices in range, dof_row the inverse of eliminated_dofs, no anchor
    // eliminated, and no eliminated DOF fixed in fixed_mask.
    void validate(std::int32_t num_dofs, std::span<const std::uint8_t> fixed_mask = {}) const;
};

}  // namespace quoril
