#pragma once
// The fem module's one record of all the solids it simulates: global node
// numbering, element groups with their rest data, per-node masses and
// volumes, pinned DOFs, time-integration state and step parameters.
//
// Per-node three-vectors are N x 3 row-major, the layout of the
// "fem_displacement" block. Terms and stages hold plain pointers into the
// record (x_hat, dt, masses): its owner writes them in place and never
// reallocates them while a simulator lives.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/world_config.hpp"
#include "fem/elastic_group.hpp"
#include "geometry/mesh.hpp"

namespace quoril {

struct FemBodyRange {
    Entity entity = null_entity;
    std::int32_t first_node = 0;     // global index of the body's first node
    std::int32_t node_count = 0;     // rows of its RestPositions
    std::int32_t group = 0;          // its ElasticGroup in elastic_groups
    std::int32_t first_element = 0;  // its first element inside that group
    std::int32_t element_count = 0;  // rows of its element component
};

namespace fem {

struct SolidData {
    SolidData() = default;
    SolidData(SolidData&&) noexcept = default;
    SolidData& operator=(SolidData&&) noexcept = default;
    SolidData(const SolidData&) = delete;
    SolidData& operator=(const SolidData&) = delete;

    RowMatX3d rest_positions;
    std::vector<std::unique_ptr<ElasticGroup>> elastic_groups;
    std::vector<std::unique_ptr<ConsistentInertiaGroup>> inertia_groups;
    std::vector<FemBodyRange> bodies;
    std::vector<Entity> entities;
    // Indexed by an entity's index bits: its body index, or -1.
    std::vector<std::int32_t> body_of_entity;
    Eigen::VectorXd lumped_mass;   // kg per node
    Eigen::VectorXd nodal_volume;  // m^3 per node
    // lumped_mass with 0 on every node of a consistent-mass element.
    Eigen::VectorXd inertia_mass;
    // The masses gravity weighs: lumped_mass, except on nodes of
    // consistent-mass elements, which take the row sums of their element mass
    // matrices (the consistent load rho * integral of N_i), so that gravity
    // and consistent inertia agree on rigid motion.
    Eigen::VectorXd gravity_mass;
    std::vector<std::int32_t> pinned_nodes;
    std::vector<std::int32_t> pinned_dofs;  // within the block: 3g, 3g+1, 3g+2
    // DOFs of nodes no element of their body uses: fixed, so that they keep
    // their positions (within the block, ascending).
    std::vector<std::int32_t> unused_dofs;
    RowMatX3d x;
    RowMatX3d v;
    RowMatX3d x_prev;
    RowMatX3d v_prev;
    bool has_history = false;
    RowMatX3d x_hat;   // predicted positions of the current step
    RowMatX3d x_base;  // base of the current step's velocity update
    double dt = 1.0 / 60.0;        // effective step size of the current step
    double timestep = 1.0 / 60.0;  // configured time step
    std::array<double, 3> gravity{0.0, 0.0, -9.81};
    TimeStepping time_stepping = TimeStepping::BackwardEuler;

    std::int32_t node_count() const { return static_cast<std::int32_t>(rest_positions.rows()); }

    // The body index of e, or -1 when e is not one of the record's bodies (a
    // recycled index with another version does not match).
    std::int32_t find_body(Entity e) const;
};

}  // namespace fem
}  // namespace quoril
