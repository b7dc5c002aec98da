#pragma once
// The world side of shell bodies: creating them, editing their start state
// and pins, and reading them back.
//
// Bodies are read once, when the world's simulator is built at the first
// step; from then on every step overwrites ShellPositions and ShellVelocities.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/world.hpp"
#include "geometry/mesh.hpp"
#include "shells/shell_components.hpp"

namespace quoril::shells {

using RowMatXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// V is N x C (C must be 3), F is M x 3 (at least one row). Components are
// emplaced in the order BodyTag, RestPositions, ShellPositions,
// ShellVelocities, ShellTriangles, ShellConfig, ShellPinnedVertices,
// ShellPinnedAlphaEdges, FrictionCoefficient. A QuadraticLagrange body whose
// rest mesh is not flat is added with a warning. Every check (finite vertices,
// triangle indices, non-zero rest areas, a manifold mesh, the config's
// material ranges, friction) runs before the entity is created.
Entity add_shell(World& world, const RowMatXd& V, const RowMatX3i& F, const ShellConfig& config,
                 double friction_mu = 0.0);

// Overwrites ShellPositions (X must have the body's vertex count of rows and
// be finite, every component squarable); RestPositions and the structure
// stamp are untouched. Refused (std::runtime_error) once a step has returned:
// the simulator reads the start state when it is built.
void set_initial_positions(World& world, Entity body, const RowMatX3d& X);

// Overwrites ShellVelocities (v must have the body's vertex count of rows, be
// finite and squarable, and give a kinetic energy below a quarter of the
// largest double); refused once a step has returned, as set_initial_positions.
void set_velocity(World& world, Entity body, const RowMatX3d& v);

RowMatX3d read_positions(const World& world, Entity body);
RowMatX3i read_triangles(const World& world, Entity body);

// Merges indices (each in [0, vertex count)) into the sorted pin list and
// advances the structure stamp, also when indices is empty.
void pin_vertices(World& world, Entity body, const std::vector<std::int32_t>& indices);

// Pins every vertex whose rest coordinate along axis lies strictly within tol
// of coord (through pin_vertices). coord must be finite and tol >= 0.
void pin_face(World& world, Entity body, std::int32_t axis, double coord, double tol = 1e-6);

// Largest distance of a point from the best-fit plane of all points, relative
// to the bounding-box diagonal; 0 for 3 or fewer points or a zero diagonal.
double shell_plane_deviation(const RowMatX3d& P);

}  // namespace quoril::shells
