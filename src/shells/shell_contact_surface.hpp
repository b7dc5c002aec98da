#pragma once
// A shell body as contact and boundary conditions see it: its own triangles
// and edges, lifted by the identity from its "shell_position" nodes, thickened
// by half the shell thickness on each side of the midsurface.

#include <cstdint>

#include "geometry/contact_surface.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {

// Vertices are the body's rest positions (the lift carries the state), edges
// and triangles are body-local. parent_block_id stays -1: the module stamps it.
ContactSurface make_shell_contact_surface(const ShellHost& host, const ShellBodyRange& body,
                                          std::int32_t position_offset);

}  // namespace quoril::shells
