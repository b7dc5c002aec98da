#pragma once
// Material-grid samples at the eight 2x2x2 Gauss points of a hex_q1 element.

#include <array>

#include <Eigen/Core>

#include "geometry/grid_field.hpp"
#include "geometry/material_params.hpp"

namespace quoril {

// X: the eight corner rest positions (8 x 3, column-major). Sample k is the
// grid's value at sum_a N_a(point k) X_a, point k of gauss_legendre_2x2x2().
std::array<LameParams, 8> sample_lame_grid_hex_q1(const Eigen::Matrix<double, 8, 3>& X,
                                                  const GridField<LameParams>& grid);
std::array<FungParams, 8> sample_fung_grid_hex_q1(const Eigen::Matrix<double, 8, 3>& X,
                                                  const GridField<FungParams>& grid);

}  // namespace quoril
