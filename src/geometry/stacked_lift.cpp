/*
 * Flattens several lifts into one row-compressed entry list, from which a point's position is
 * summed. rebuild derives rows, dense blocks, constants and uniformity values from members;
 * construction runs it once, and refresh_members runs it again after a callback reports a change.
 * A dense member's point becomes a single entry that refers to its matrix, while a sparse one
 * keeps its weighted node entries. After any other edit of members, rebuild has to run before
 * position is called.
 */
#include "geometry/stacked_lift.hpp"

#include <algorithm>
#include <cstddef>

namespace quoril {

// Even an empty stack needs the leading 0 in row_starts, which rebuild supplies.
StackedLift::StackedLift() { rebuild(); }

StackedLift::StackedLift(std::vector<Lift> lifts) : members(std::move(lifts)) {
    has_refresh = std::any_of(members.begin(), members.end(),
                              [](const Lift& l) { return static_cast<bool>(l.refresh); });
    rebuild();
}

void StackedLift::rebuild() {
    row_starts.clear();
    entries.clear();
    vertex_const.clear();
    dense.clear();
    uniform_dofs_per_node = 0;
    has_dense = false;
    max_entries_per_point = 1;
    uniform_entries_per_point = -2;

    std::size_t total_points = 0, total_entries = 0;
    for (const Lift& m : members) {
        total_points += static_cast<std::size_t>(m.num_points);
        // A dense point takes one entry however many columns its matrix has, so dense members are
        // counted by points.
        total_entries += m.dense.empty() ? m.entries.size() : static_cast<std::size_t>(m.num_points);
    }
    num_points = static_cast<std::int32_t>(total_points);
    row_starts.reserve(total_points + 1);
    entries.reserve(total_entries);
    row_starts.push_back(0);
    if (members.empty()) return;

    std::int32_t shared_dpn = 0;  // dofs_per_node of the first member with entries
    bool dpn_shared = true;
    std::size_t g0 = 0;
    for (const Lift& m : members) {
        const bool is_dense = !m.dense.empty();
        if (is_dense) {
            has_dense = true;
        } else if (!m.entries.empty()) {
            // Zero means no sparse member with entries has been met. Members without entries are
            // passed over, so they cannot spoil the shared width.
            if (shared_dpn == 0) {
                shared_dpn = m.dofs_per_node;
            } else if (m.dofs_per_node != shared_dpn) {
                dpn_shared = false;
            }
        }
        if (!m.vertex_const.empty() && vertex_const.empty()) {
            // Sized for the whole stack at the first member with constants; points of members
            // without any keep zero.
            vertex_const.assign(total_points, Eigen::Vector3d::Zero());
        }
        for (std::int32_t i = 0; i < m.num_points; ++i) {
            const auto ii = static_cast<std::size_t>(i);
            std::int32_t len = 0;
            if (is_dense) {
                dense.push_back(m.dense[ii]);
                StackedLiftEntry e;
                e.first_dof = m.dof_offset + m.dofs_per_node * m.body_row[ii];
                e.block_id = m.block_id;
                e.group_count = 1;
                e.weight = 0.0;
                e.offset.setZero();
                e.dense_index = static_cast<std::int32_t>(dense.size()) - 1;
                e.width = static_cast<std::int32_t>(m.dense[ii].cols());
                entries.push_back(e);
                len = 1;
            } else {
                for (std::int32_t k = m.row_begin(i); k < m.row_end(i); ++k) {
                    const LiftEntry& le = m.entries[static_cast<std::size_t>(k)];
                    // The member's node index becomes a global DOF: with dof_offset 30, 12 DOFs
                    // per node and node 2, first_dof is 54 and group_count is 4.
                    entries.push_back({m.dof_offset + m.dofs_per_node * le.node, m.block_id,
                                       m.dofs_per_node / 3, le.weight, le.offset, -1, m.dofs_per_node});
                }
                len = m.row_end(i) - m.row_begin(i);
            }
            if (!m.vertex_const.empty()) vertex_const[g0 + ii] = m.vertex_const[ii];
            row_starts.push_back(static_cast<std::int32_t>(entries.size()));
            max_entries_per_point = std::max(max_entries_per_point, len);
            // Row lengths 4, 4, 3 take this from -2 to 4, 4 and then -1, where it stays.
            if (uniform_entries_per_point == -2) {
                uniform_entries_per_point = len;
            } else if (uniform_entries_per_point != len) {
                uniform_entries_per_point = -1;
            }
        }
        g0 += static_cast<std::size_t>(m.num_points);
    }
    if (!has_dense && dpn_shared && (shared_dpn == 3 || shared_dpn == 12)) {
        uniform_dofs_per_node = shared_dpn;
    }
}

bool StackedLift::refresh_members() {
    if (!has_refresh) return false;
    bool changed = false;
    for (Lift& m : members) {
        // There is no early exit, so a change in one member does not keep later callbacks from
        // running, and one rebuild covers them all.
        if (m.refresh && m.refresh(m)) changed = true;
    }
    if (changed) rebuild();
    return changed;
}

Eigen::Vector3d StackedLift::position(std::int32_t p, const Eigen::Ref<const Eigen::VectorXd>& x) const {
    const auto pi = static_cast<std::size_t>(p);
    Eigen::Vector3d out = vertex_const.empty() ? Eigen::Vector3d::Zero() : vertex_const[pi];
    for (std::int32_t k = row_starts[pi]; k < row_starts[pi + 1]; ++k) {
        const StackedLiftEntry& e = entries[static_cast<std::size_t>(k)];
        if (e.dense_index >= 0) {
            const auto& J = dense[static_cast<std::size_t>(e.dense_index)];
            out += J * x.segment(e.first_dof, J.cols());
            continue;
        }
        // The first DOF triple is scaled by weight and the next ones by the components of offset.
        // The cap of 4 keeps offset[m - 1] within its three components.
        out += e.weight * x.segment<3>(e.first_dof);
        for (int m = 1; m < std::min(e.group_count, 4); ++m) {
            out += e.offset[m - 1] * x.segment<3>(e.first_dof + 3 * m);
        }
    }
    return out;
}

}  // namespace quoril
