#pragma once
// Refusal of material parameters the elastic laws cannot use: a Young's
// modulus and Poisson's ratio conversion at nu = 0.5 or nu = -1 yields an
// infinite or NaN Lame parameter, which would poison every energy of the body.
// Body-adding functions call these before they create anything.

#include <string_view>

#include "core/material_model.hpp"
#include "geometry/grid_field.hpp"
#include "geometry/material_params.hpp"

namespace quoril::fem {

// Throw std::invalid_argument "<scope>: material parameter <name> is not
// finite at grid value <i> (a Poisson ratio of 0.5 or -1 gives an infinite
// Lame parameter)" for the first non-finite channel of the first offending
// grid value.
void check_material_finite(std::string_view scope, const GridField<LameParams>& field);
void check_material_finite(std::string_view scope, const GridField<FungParams>& field);

// Throw std::invalid_argument "<scope>: youngs_modulus must be finite and > 0,
// got <E>" or "<scope>: poisson_ratio must lie in (-1, 0.5), got <nu>", or when
// the pair gives a Lame parameter whose square overflows (largest_squarable).
void check_young_poisson(std::string_view scope, double E, double nu);

// Throw std::invalid_argument when a grid value gives the model a negative or
// non-finite stiffness, naming the parameter, its range and the grid value.
// Zero is kept: a zero modulus stores no energy. A Lame pair needs mu >= 0 and
// a bulk modulus lam + 2 mu / 3 >= 0 (ARAP reads only mu, QuadraticVolume only
// lam, which is then the bulk modulus); StableFung needs the same of (mu0,
// lam) and mu1, gamma >= 0. Every modulus must also stay within
// largest_squarable(), and the grid's origin must be finite.
void check_material_stiffness(std::string_view scope, MaterialModel model, const GridField<LameParams>& field);
void check_material_stiffness(std::string_view scope, const GridField<FungParams>& field);

}  // namespace quoril::fem
