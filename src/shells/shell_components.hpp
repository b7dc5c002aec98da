#pragma once
// Components of a shell body. A shell body is an entity carrying these plain
// records (plus BodyTag, RestPositions and FrictionCoefficient shared with the
// other body kinds); the shells module reads them once, when the simulator is
// built at the first step.

#include <cstdint>
#include <vector>

#include "core/registry.hpp"
#include "geometry/mesh.hpp"

namespace quoril {
namespace shells {

enum class MembraneModel : std::int32_t { Koiter = 0, NeoHookean = 1 };

// Bac carries one director DOF per edge; QuadraticLagrange is a constant
// quadratic form that assumes a flat rest midsurface.
enum class BendingModel : std::int32_t { Bac = 0, QuadraticLagrange = 1 };

// Copied whole onto the body by shells::add_shell.
struct ShellConfig {
    double youngs_modulus = 1e5;  // Pa
    double poisson_ratio = 0.3;
    double thickness = 0.001;  // m
    double density = 1000.0;   // kg/m^3
    MembraneModel membrane_model = MembraneModel::Koiter;
    BendingModel bending_model = BendingModel::Bac;
    bool strain_limit = false;
    double strain_limit_ratio = 1.1;
};

// The placed state: the start state before the first step, the last solved
// state after each step. N x 3, one row per vertex.
struct ShellPositions {
    RowMatX3d value;
};

// N x 3 vertex velocities.
struct ShellVelocities {
    RowMatX3d value;
};

// A body's director angles and their rates after its last accepted step
// (bending on directors only), for a simulator built anew after the world has
// stepped; absent before the first step.
struct ShellDirectorState {
    Eigen::VectorXd alpha;
    Eigen::VectorXd alpha_velocity;
};

// M x 3 triangles, vertex indices local to the body.
struct ShellTriangles {
    RowMatX3i value;
};

// Pinned body-local vertices, ascending, no duplicates.
struct ShellPinnedVertices {
    std::vector<std::int32_t> value;
};

// Edges whose director DOF is pinned (edge ids of the body's own mesh).
struct ShellPinnedAlphaEdges {
    std::vector<std::int32_t> value;
};

}  // namespace shells

// The core names the record unqualified when it lists modules.
using shells::ShellConfig;

// What the simulator factory tests to include the shells module.
inline bool world_has_shell_bodies(const Registry& registry) { return registry.any_of_type<ShellConfig>(); }

}  // namespace quoril
