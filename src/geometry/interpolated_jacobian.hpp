#pragma once
// Composition of a lift with interpolation stencils: the lifted points become
// weighted blends of the source lift's points.

#include "geometry/lift.hpp"
#include "geometry/point_stencils.hpp"

namespace quoril::surface {

// Point i of the result blends the source points stencils names for row i, with
// its weights. The source's refresh callback is not carried over. Throws
// std::runtime_error when a point reaches one parent node through two source
// points, or blends dense points of different body rows.
Lift build_interpolated_jacobian(const Lift& source, const PointStencils& stencils);

}  // namespace quoril::surface
