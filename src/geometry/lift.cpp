/*
 * Evaluates one lifted point from the state vector, through its dense matrix or its sparse row,
 * and builds the lift that reproduces chosen nodes unchanged.
 */
#include "geometry/lift.hpp"

#include <algorithm>

namespace quoril {

Eigen::Vector3d Lift::position(std::int32_t p, const Eigen::Ref<const Eigen::VectorXd>& x) const {
    const auto pi = static_cast<std::size_t>(p);
    Eigen::Vector3d out = vertex_const.empty() ? Eigen::Vector3d::Zero() : vertex_const[pi];
    if (!dense.empty()) {
        const auto& J = dense[pi];
        // With dof_offset 12, six DOFs per node and body row 2, the segment starts at 24.
        const Eigen::Index d = static_cast<Eigen::Index>(dof_offset) +
                               static_cast<Eigen::Index>(dofs_per_node) * body_row[pi];
        out += J * x.segment(d, J.cols());
        return out;
    }
    // One translation and at most three offset coefficients per entry.
    const int g = std::min(dofs_per_node / 3, 4);
    for (std::int32_t k = row_begin(p); k < row_end(p); ++k) {
        const LiftEntry& e = entries[static_cast<std::size_t>(k)];
        const Eigen::Index d = static_cast<Eigen::Index>(dof_offset) +
                               static_cast<Eigen::Index>(dofs_per_node) * e.node;
        out += e.weight * x.segment<3>(d);
        // For 3-DOF nodes g is 1, so this loop is empty and offset is ignored; 12-DOF nodes use
        // all three offset coefficients.
        for (int m = 1; m < g; ++m) out += e.offset[m - 1] * x.segment<3>(d + 3 * m);
    }
    return out;
}

Lift identity_lift(const std::vector<std::int32_t>& nodes, std::int32_t dof_offset) {
    Lift lift;
    lift.block_id = -1;
    lift.dofs_per_node = 3;
    lift.dof_offset = dof_offset;
    lift.num_points = static_cast<std::int32_t>(nodes.size());
    lift.row_starts.resize(nodes.size() + 1);
    lift.entries.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        lift.row_starts[i] = static_cast<std::int32_t>(i);
        lift.entries[i] = {nodes[i], 1.0, Eigen::Vector3d::Zero()};
    }
    // Closing bound of the last row: nodes {7, 2} give row_starts {0, 1, 2}, and an empty list
    // gives {0}.
    lift.row_starts[nodes.size()] = static_cast<std::int32_t>(nodes.size());
    return lift;
}

}  // namespace quoril
