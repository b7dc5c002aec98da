#pragma once
// Material grids sampled at the rest positions of an element's quadrature
// points (GridField::sample is the one sampling rule). hex_q1 samplers live
// with the grid sampling of the geometry utilities.

#include <array>

#include <Eigen/Core>

#include "geometry/grid_field.hpp"
#include "geometry/material_params.hpp"

namespace quoril {

// tet_p1: the centroid 0.25 X_0 + 0.25 X_1 + 0.25 X_2 + 0.25 X_3.
Eigen::Vector3d tet_p1_centroid(const Eigen::Matrix<double, 4, 3>& X);
LameParams sample_lame_grid_tet_p1(const Eigen::Matrix<double, 4, 3>& X, const GridField<LameParams>& grid);

// Quadratic kinds: each point mapped through all n nodes, x = sum N_k X_k.
std::array<LameParams, 4> sample_lame_grid_tet_p2(const Eigen::Matrix<double, 10, 3>& X,
                                                  const GridField<LameParams>& grid);
std::array<FungParams, 4> sample_fung_grid_tet_p2(const Eigen::Matrix<double, 10, 3>& X,
                                                  const GridField<FungParams>& grid);
std::array<LameParams, 27> sample_lame_grid_hex_q2_serendipity(const Eigen::Matrix<double, 20, 3>& X,
                                                               const GridField<LameParams>& grid);
std::array<FungParams, 27> sample_fung_grid_hex_q2_serendipity(const Eigen::Matrix<double, 20, 3>& X,
                                                               const GridField<FungParams>& grid);
std::array<LameParams, 27> sample_lame_grid_hex_q2(const Eigen::Matrix<double, 27, 3>& X,
                                                   const GridField<LameParams>& grid);
std::array<FungParams, 27> sample_fung_grid_hex_q2(const Eigen::Matrix<double, 27, 3>& X,
                                                   const GridField<FungParams>& grid);

}  // namespace quoril
