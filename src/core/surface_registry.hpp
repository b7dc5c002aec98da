#pragma once
// The contact surfaces of a simulator: published empty before any module
// initializes; producer modules append their bodies' surfaces (moved) in
// their initialize, so the list is in module order.

#include <vector>

#include "geometry/contact_surface.hpp"

namespace quoril {

struct SurfaceRegistry : std::vector<ContactSurface> {
    using std::vector<ContactSurface>::vector;
};

}  // namespace quoril
