#pragma once
// The solver-side gather of every rod of a world: global numbering of
// vertices, edges and interior vertices (rods in creation order), rest data,
// stiffnesses, masses, pins, muscles and the per-step state that the rods
// module, its stages and its terms share. Built once per simulator; nothing
// resizes its arrays afterwards, so terms may keep pointers into it.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/entity.hpp"
#include "core/world_config.hpp"
#include "geometry/mesh.hpp"
#include "rods/rod_components.hpp"

namespace quoril {
class Registry;
}

namespace quoril::rods {

using RowMatX5i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 5, Eigen::RowMajor>;

struct RodRange {
    Entity entity = null_entity;
    std::int32_t first_vertex = 0;
    std::int32_t vertex_count = 0;
    std::int32_t first_edge = 0;
    std::int32_t edge_count = 0;
    double radius = 0.0;  // m, the rod's own cross-section radius
};

struct RodStretchElement {
    double rest_length = 0.0;  // m
    double stiffness = 0.0;    // N: Young's modulus x area
};

struct RodBendElement {
    Eigen::Vector3d rest_curvature_binormal = Eigen::Vector3d::Zero();  // 1/m
    double stiffness = 0.0;       // N m^2: Young's modulus x second moment of area
    double voronoi_length = 0.0;  // m
};

struct RodTwistElement {
    Eigen::Vector3d tangent_before = Eigen::Vector3d::Zero();
    Eigen::Vector3d tangent_after = Eigen::Vector3d::Zero();
    double stiffness = 0.0;       // N m^2: shear modulus x polar moment
    double voronoi_length = 0.0;  // m
    double rest_twist = 0.0;      // rad
    // Twist of the reference frames between the two edges, accumulated over
    // the accepted steps (rad); the solid angle of the current step adds to it.
    double reference_twist = 0.0;
};

struct RodHostMuscle {
    Entity entity = null_entity;
    std::vector<std::int32_t> path;  // global vertex numbers
    double f_max = 0.0;
    double l_opt = 0.0;
    double l_tendon_slack = 0.0;
    double cos_pennation = 1.0;
    double activation = 0.0;
};

struct RodHost {
    RowMatX3d rest_positions;
    RowMatX3d initial_positions;
    std::vector<RodRange> rods;
    RowMatX2i edges;
    std::vector<RodStretchElement> stretch_elements;
    RowMatX3i bend_stencils;
    std::vector<RodBendElement> bend_elements;
    RowMatX5i twist_stencils;
    std::vector<RodTwistElement> twist_elements;
    std::vector<Eigen::Vector3d> edge_tangents;
    Eigen::VectorXd vertex_masses;
    Eigen::VectorXd vertex_volumes;
    Eigen::VectorXd twist_inertias;
    std::vector<std::int32_t> pinned_vertices;
    std::vector<std::int32_t> pinned_twists;
    std::vector<RodHostMuscle> muscles;
    RowMatX3d positions;
    RowMatX3d velocities;
    Eigen::VectorXd twists;
    Eigen::VectorXd twist_velocities;
    RowMatX3d prev_positions;
    RowMatX3d prev_velocities;
    Eigen::VectorXd prev_twists;
    Eigen::VectorXd prev_twist_velocities;
    bool has_history = false;
    RowMatX3d predicted_positions;
    RowMatX3d step_start_positions;
    Eigen::VectorXd predicted_twists;
    Eigen::VectorXd step_start_twists;
    double dt = 1.0 / 60.0;
    TimeStepping time_stepping = TimeStepping::BackwardEuler;
    std::array<double, 3> gravity{0.0, 0.0, -9.81};
    RodMaterial material{};
    std::int32_t position_offset = 0;

    std::int32_t vertex_count() const { return static_cast<std::int32_t>(rest_positions.rows()); }
    std::int32_t edge_count() const { return static_cast<std::int32_t>(edges.rows()); }
    std::int32_t element_count() const { return static_cast<std::int32_t>(bend_stencils.rows()); }
    bool has_twist_dofs() const { return material.discretization == RodDiscretization::DiscreteElasticRods; }
};

// Gathers every rod body and rod muscle of the registry. Writes nothing into
// the world.
RodHost extract_rod_host(Registry& registry);

}  // namespace quoril::rods
