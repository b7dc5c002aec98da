#pragma once
// The rest points that a pin by coordinate selects.

#include <cstdint>
#include <string_view>
#include <vector>

#include "geometry/mesh.hpp"

namespace quoril {

// Indices of the rows of `rest` within `tol` of `coord` along `axis`, in
// order. An empty selection would leave the body to fall unpinned, so it is
// refused: "<scope>: no <point> lies within tol = ... of coord = ... on axis
// ...; the body's rest extent along axis ... is [lo, hi]".
std::vector<std::int32_t> select_face(const RowMatX3d& rest, int axis, double coord, double tol,
                                      std::string_view scope, std::string_view point);

}  // namespace quoril
