#pragma once
// A rod's edge-only contact surface: its rest polyline, lifted identically
// from its "rod_position" vertices, thickened by the host material's radius.

#include <cstdint>

#include "geometry/contact_surface.hpp"
#include "rods/rod_host.hpp"

namespace quoril::rods {

ContactSurface make_rod_contact_surface(const RodHost& host, const RodRange& rod, std::int32_t position_offset);

}  // namespace quoril::rods
