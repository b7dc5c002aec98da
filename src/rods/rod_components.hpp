#pragma once
// Components of rod bodies and rod muscles. Every component is a plain record
// owned by the world's registry; matrices are row-major, one row per vertex.

#include <cstdint>
#include <vector>

#include "geometry/mesh.hpp"

namespace quoril {

enum class RodDiscretization : std::int32_t { DiscreteElasticRods = 0 };

struct RodMaterial {
    double youngs_modulus = 1e6;  // Pa
    double poisson_ratio = 0.3;
    double radius = 0.01;    // m
    double density = 1000.0;  // kg/m^3
    RodDiscretization discretization = RodDiscretization::DiscreteElasticRods;
};

// Marks a rod body and carries its material.
struct RodBody {
    RodMaterial material;
};

// N x 3 current vertex positions.
struct RodPositions {
    RowMatX3d value;
};

// N x 3 vertex velocities.
struct RodVelocities {
    RowMatX3d value;
};

// Local vertex indices, ascending, no duplicates.
struct RodPinnedVertices {
    std::vector<std::int32_t> value;
};

// Local edge indices whose twist is fixed, ascending, no duplicates.
struct RodPinnedTwists {
    std::vector<std::int32_t> value;
};

// A Hill-type muscle along an ordered list of its rod's vertices.
struct RodMuscle {
    std::vector<std::int32_t> path_vertices;  // local vertex indices, duplicates kept
    double f_max = 0.0;                       // N
    double l_opt = 0.0;                       // m
    double l_tendon_slack = 0.0;              // m
    double cos_pennation = 1.0;
    double activation = 0.0;
};

// A rod's twist state after its last accepted step, for a simulator built
// anew after the world has stepped (positions and velocities are in
// RodPositions and RodVelocities): per edge its twist, twist rate and the
// tangent its reference frame was last carried to; per interior vertex the
// reference twist accumulated between its two edges.
struct RodTwistState {
    Eigen::VectorXd twists;
    Eigen::VectorXd twist_velocities;
    std::vector<Eigen::Vector3d> edge_tangents;
    Eigen::VectorXd reference_twists;
};

// What the last accepted step gave a muscle.
struct RodMuscleState {
    double length = 0.0;  // m, path length
    double force = 0.0;   // N, Hill tension
};

}  // namespace quoril
