#pragma once
// The CDPI particle-grid transfers: particle mass and momentum to the active
// nodes through each particle's domain corners, the per-particle elastic
// stencils, and the solved node motion back to the particles.

#include <cstdint>

#include "mpm/mpm_grid.hpp"

namespace quoril {

// Corner cells and weights, node masses, velocities, rest and predicted
// positions, the starting iterate and the mask of too-light nodes. The
// scatter goes through fixed particle chunks, so the node sums are the same
// for any number of threads.
void cdpi_particle_to_grid(MpmGrid& grid);

// Corner gradients and the per-particle stencils of the elastic term. Throws
// std::runtime_error when a particle touches more than 27 nodes.
void build_cdpi_stencils(MpmGrid& grid);

// Builds particle p's stencil from its corner data; returns the number of
// distinct nodes, or -1 when there are more than 27 (nothing written then).
std::int32_t build_particle_stencil(const MpmGrid& grid, std::int32_t p, std::int32_t* nodes, CdpiStencil& stencil);

// The volume the corner gradients of particle p are divided by: its current
// domain volume det D_p, or its rest volume when the domain is degenerate.
double particle_gradient_volume(const MpmGrid& grid, std::int32_t p);

// Velocity gradient of particle p from the solved nodes (node_iterate).
void particle_velocity_gradient(const MpmGrid& grid, std::int32_t p, double L[9]);

// Advances deformation gradients and domains with the velocity gradient.
void cdpi_update_deformation(MpmGrid& grid);

// New particle velocities, affine velocities and positions.
void cdpi_grid_to_particle(MpmGrid& grid);

void zero_particle_velocities(MpmGrid& grid);

}  // namespace quoril
