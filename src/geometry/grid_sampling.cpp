/*
 * Evaluates a graded material at the Gauss points of one hexahedron, mapping each point to rest
 * space through the shape functions and sampling the grid there; one template serves both
 * parameter types.
 */
#include "geometry/grid_sampling.hpp"

#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril {

namespace {

template <class P>
std::array<P, 8> sample_hex_q1(const Eigen::Matrix<double, 8, 3>& X, const GridField<P>& grid) {
    const auto points = gauss_legendre_2x2x2();
    std::array<P, 8> out{};
    for (int k = 0; k < 8; ++k) {
        const Eigen::Matrix<double, 8, 1> N = hex_q1_shape_values(points[k].xi, points[k].eta, points[k].zeta);
        // Corners are the rows of X, so the transpose times N gives the weighted corner sum as a
        // 3-vector.
        const Eigen::Vector3d p = X.transpose() * N;
        out[k] = grid.sample(p);
    }
    return out;
}

}  // namespace

std::array<LameParams, 8> sample_lame_grid_hex_q1(const Eigen::Matrix<double, 8, 3>& X,
                                                  const GridField<LameParams>& grid) {
    return sample_hex_q1(X, grid);
}

std::array<FungParams, 8> sample_fung_grid_hex_q1(const Eigen::Matrix<double, 8, 3>& X,
                                                  const GridField<FungParams>& grid) {
    return sample_hex_q1(X, grid);
}

}  // namespace quoril
