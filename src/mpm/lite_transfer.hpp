#pragma once
// The Lite scheme's transfers: particles hand mass, momentum and pressure to
// the centres of the active cells, the cells hand mass and momentum on to
// their corner nodes; after the solve the node motion comes back through the
// cells to the particles.

#include <cstdint>

#include "mpm/mpm_grid.hpp"

namespace quoril {

// Needs P > 0, a grid rebuilt by rebuild_lite_grid for the current positions,
// node fields reset to N nodes and fixed_mask sized 3N. Fills the Lite
// buffers, the node fields, the cell stencils and fixed_mask, then advances
// transfer_stamp. Throws std::runtime_error naming the first particle whose
// J = det F is not a positive finite number, before anything is written.
void lite_particle_to_grid(MpmGrid& grid);

// Particle velocities, affine velocities, deformation gradients and
// positions from the solved nodes (node_iterate).
void lite_grid_to_particle(MpmGrid& grid);

// The stencil of cell c from its deformation gradient.
void fill_center_stencil(MpmGrid& grid, std::int32_t c);

// The gradient of corner i's trilinear shape function at a cell centre.
inline void lite_corner_gradient(int i, double h, double d[3]) {
    const double s = 0.25 / h;
    d[0] = (i & 1) ? s : -s;
    d[1] = (i & 2) ? s : -s;
    d[2] = (i & 4) ? s : -s;
}

}  // namespace quoril
