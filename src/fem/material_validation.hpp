#pragma once
// Refusal of material parameters the elastic laws cannot use: a Young's
// modulus and Poisson's ratio conversion at nu = 0.5 or nu = -1 yields an
// infinite or NaN Lame parameter, which would poison every energy of the body.
// Body-adding functions call these before they create anything.

#include <string_view>

#include "geometry/grid_field.hpp"
#include "geometry/material_params.hpp"

namespace quoril::fem {

// Throw std::invalid_argument "<scope>: material parameter <name> is not
// finite at grid value <i> (a Poisson ratio of 0.5 or -1 gives an infinite
// Lame parameter)" for the first non-finite channel of the first offending
// grid value.
void check_material_finite(std::string_view scope, const GridField<LameParams>& field);
void check_material_finite(std::string_view scope, const GridField<FungParams>& field);

}  // namespace quoril::fem
