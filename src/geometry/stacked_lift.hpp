#pragma once
// Several lifts laid end to end as one compressed-row map over all their points.
// Every entry carries its global first DOF, so evaluation is a flat loop.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "geometry/lift.hpp"

namespace quoril {

struct StackedLiftEntry {
    std::int32_t first_dof = 0;    // global index of the entry's first DOF
    std::int32_t block_id = -1;    // the member's block_id
    std::int32_t group_count = 1;  // dofs_per_node / 3 (sparse), 1 (dense)
    double weight = 0.0;
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    std::int32_t dense_index = -1; // -1 sparse; else index into StackedLift::dense
    std::int32_t width = 3;        // dofs_per_node (sparse), column count (dense)
};

struct StackedLift {
    std::vector<Lift> members;
    bool has_refresh = false;
    std::int32_t num_points = 0;
    std::vector<std::int32_t> row_starts;
    std::vector<StackedLiftEntry> entries;
    std::vector<Eigen::Vector3d> vertex_const;  // empty when no member has one
    std::vector<Eigen::Matrix<double, 3, Eigen::Dynamic>> dense;
    std::int32_t max_entries_per_point = 1;
    // Common row length; -1 when lengths differ; -2 without points.
    std::int32_t uniform_entries_per_point = -2;
    // 3 or 12 when no member is dense and all members with entries share it; else 0.
    std::int32_t uniform_dofs_per_node = 0;
    bool has_dense = false;

    StackedLift();
    explicit StackedLift(std::vector<Lift> lifts);

    // Recomputes every derived member from members.
    void rebuild();

    // Runs every member's refresh callback and rebuilds when any reported a change.
    // Returns whether it rebuilt.
    bool refresh_members();

    Eigen::Vector3d position(std::int32_t p, const Eigen::Ref<const Eigen::VectorXd>& x) const;
};

}  // namespace quoril
