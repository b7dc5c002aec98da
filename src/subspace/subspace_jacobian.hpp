#pragma once
// Lifts of subspace-body nodes onto the state vector, x_n = x0_n + B_n z:
// dense 3 x r rows over a body's reduced coordinates (generic path) or
// entries on its 12-DOF handle nodes (handles path).

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "geometry/lift.hpp"

namespace quoril::subspace {

// Non-owning views of one body's rest positions (3N) and basis (3N x r).
struct SubspaceLift {
    const Eigen::VectorXd* x0 = nullptr;
    const Eigen::MatrixXd* B = nullptr;
};

// Body b's points are rows v_offsets[b] .. v_offsets[b + 1] - 1, lifting the
// body-local nodes surf_to_full[b]; its coordinates start at
// dof_offset + r * body_node[b]. std::invalid_argument on inconsistent lists.
Lift build_subspace_jacobian(const std::vector<SubspaceLift>& lifts,
                             const std::vector<std::vector<std::int32_t>>& surf_to_full,
                             const std::vector<std::int32_t>& v_offsets, const std::vector<std::int32_t>& body_node,
                             std::int32_t r, std::int32_t dof_offset);

// As above over handles bases: every point gets one entry per handle of its
// body, on nodes handle_node_base[b] + k of the 12-DOF block at dof_offset.
Lift build_subspace_affine_jacobian(const std::vector<SubspaceLift>& lifts,
                                    const std::vector<std::vector<std::int32_t>>& surf_to_full,
                                    const std::vector<std::int32_t>& v_offsets,
                                    const std::vector<std::int32_t>& handle_node_base, std::int32_t dof_offset);

}  // namespace quoril::subspace
