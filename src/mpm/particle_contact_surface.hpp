#pragma once
// The contact surface of an MPM body: one vertex per particle, no edges or
// triangles. The particles are not DOFs, so the surface's lift has no fixed
// rows: its refresh callback rebuilds every particle's row (a weighted sum of
// grid node positions) after each particle-to-grid transfer.

#include <cstdint>

#include "core/state_layout.hpp"
#include "geometry/contact_surface.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

// The surface of the grid's particles at their current positions; owner null.
// Each copy of the lift keeps its own stamp of the transfer its rows belong
// to, so every copy (contact, boundary conditions) rebuilds after a transfer.
ContactSurface make_particle_contact_surface(const MpmGrid& grid, const StateLayout& layout);

// Rewrites lift's rows from the grid's last transfer (no rows before the
// first). Throws std::runtime_error when a particle touches more than 27 nodes.
void fill_particle_lift_rows(const MpmGrid& grid, Lift& lift);

}  // namespace quoril
