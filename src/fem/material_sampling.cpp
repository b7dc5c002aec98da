/*
 * Gives an element's quadrature points their material parameters by mapping each point to its rest
 * position and sampling the grid there. Two templates do this for quadratic tets and hexes, and
 * the public functions fix the node count, shape functions and parameter type. The linear tet
 * takes a single sample at its centroid.
 */
#include "fem/material_sampling.hpp"

#include "fem/tet_p2_quadrature.hpp"
#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril {
namespace {

// Entry q of the result belongs to entry q of tet_p2_quadrature, so code that pairs the two must
// keep that order.
template <class P>
std::array<P, 4> sample_tet_p2(const Eigen::Matrix<double, 10, 3>& X, const GridField<P>& grid) {
    std::array<P, 4> out{};
    for (int q = 0; q < 4; ++q) {
        const auto& pt = tet_p2_quadrature[q];
        const Eigen::Matrix<double, 10, 1> N = tet_p2_shape_values(pt.a, pt.b, pt.c);
        // X holds one node per row, so the transpose times N is the sum of N_k X_k.
        const Eigen::Vector3d p = X.transpose() * N;
        out[q] = grid.sample(p);
    }
    return out;
}

// Serves 20- and 27-node hexes alike: the node count changes only the mapping, while both take 27
// samples in the order of gauss_legendre_3x3x3.
template <int NodeCount, class P, class ShapeValues>
std::array<P, 27> sample_hex_q2(const Eigen::Matrix<double, NodeCount, 3>& X, const GridField<P>& grid,
                                ShapeValues shape_values) {
    const auto points = gauss_legendre_3x3x3();
    std::array<P, 27> out{};
    for (int q = 0; q < 27; ++q) {
        const Eigen::Matrix<double, NodeCount, 1> N = shape_values(points[q].xi, points[q].eta, points[q].zeta);
        const Eigen::Vector3d p = X.transpose() * N;
        out[q] = grid.sample(p);
    }
    return out;
}

}  // namespace

Eigen::Vector3d tet_p1_centroid(const Eigen::Matrix<double, 4, 3>& X) {
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    // Equal weights: nodes at the origin and the three unit points give (0.25, 0.25, 0.25).
    for (int a = 0; a < 4; ++a) c += 0.25 * X.row(a).transpose();
    return c;
}

// One sample stands for the whole element, so grid variation within it is not seen.
LameParams sample_lame_grid_tet_p1(const Eigen::Matrix<double, 4, 3>& X, const GridField<LameParams>& grid) {
    return grid.sample(tet_p1_centroid(X));
}

std::array<LameParams, 4> sample_lame_grid_tet_p2(const Eigen::Matrix<double, 10, 3>& X,
                                                  const GridField<LameParams>& grid) {
    return sample_tet_p2(X, grid);
}
std::array<FungParams, 4> sample_fung_grid_tet_p2(const Eigen::Matrix<double, 10, 3>& X,
                                                  const GridField<FungParams>& grid) {
    return sample_tet_p2(X, grid);
}
std::array<LameParams, 27> sample_lame_grid_hex_q2_serendipity(const Eigen::Matrix<double, 20, 3>& X,
                                                               const GridField<LameParams>& grid) {
    return sample_hex_q2<20>(X, grid, &hex_q2_serendipity_shape_values);
}
std::array<FungParams, 27> sample_fung_grid_hex_q2_serendipity(const Eigen::Matrix<double, 20, 3>& X,
                                                               const GridField<FungParams>& grid) {
    return sample_hex_q2<20>(X, grid, &hex_q2_serendipity_shape_values);
}
// Here the face and body-centre nodes also shift the sample positions.
std::array<LameParams, 27> sample_lame_grid_hex_q2(const Eigen::Matrix<double, 27, 3>& X,
                                                   const GridField<LameParams>& grid) {
    return sample_hex_q2<27>(X, grid, &hex_q2_shape_values);
}
std::array<FungParams, 27> sample_fung_grid_hex_q2(const Eigen::Matrix<double, 27, 3>& X,
                                                   const GridField<FungParams>& grid) {
    return sample_hex_q2<27>(X, grid, &hex_q2_shape_values);
}

}  // namespace quoril
