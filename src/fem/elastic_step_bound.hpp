#pragma once
// The inversion-free step bound of the log-volume elastic terms: the first
// step t > 0 along dF at which det(F + t dF) reaches zero at some quadrature
// point, scaled by a safety factor.

#include <array>
#include <cstdint>
#include <limits>

#include <Eigen/Core>

#include "fem/elastic_element_data.hpp"
#include "fem/element_kinematics.hpp"
#include "geometry/cubic_root.hpp"
#include "geometry/mat3_kernels.hpp"

namespace quoril {

inline constexpr double elastic_step_safety = 0.9;
// Roots at or below this do not stop a step: a point already at det F = 0
// may leave it.
inline constexpr double elastic_step_min_root = 1e-12;

// (c0, c1, c2, c3) with det(F + t dF) = c0 + c1 t + c2 t^2 + c3 t^3.
std::array<double, 4> det_step_cubic(const Mat3& F, const Mat3& dF);

// Folds the bounds of elements [begin, end) into running: for each element,
// 0.9 times the smallest root over its points, if lower. x and dx are the
// position and direction views at the block's offset.
template <int N, int Q, class P>
double element_step_bound(const double* x, const double* dx, const std::int32_t* connectivity,
                          const ElasticElementData<N, Q, P>* data, std::int32_t begin, std::int32_t end,
                          double running) {
    Eigen::Matrix<double, 3, N> X;
    Eigen::Matrix<double, 3, N> dX;
    for (std::int32_t e = begin; e < end; ++e) {
        const std::int32_t* nodes = connectivity + std::int64_t(e) * N;
        detail::gather_positions<N>(x, nodes, X);
        detail::gather_positions<N>(dx, nodes, dX);
        const ElasticElementData<N, Q, P>& d = data[e];
        double m = std::numeric_limits<double>::infinity();
        for (int q = 0; q < Q; ++q) {
            Mat3 F, dF;
            detail::deformation_gradient<N>(X, d.dN_dX[q].data(), F);
            detail::deformation_gradient<N>(dX, d.dN_dX[q].data(), dF);
            const std::array<double, 4> c = det_step_cubic(F, dF);
            const double t = smallest_positive_cubic_root(c[0], c[1], c[2], c[3], elastic_step_min_root);
            if (t < m) m = t;
        }
        const double bound = elastic_step_safety * m;
        if (bound < running) running = bound;
    }
    return running;
}

}  // namespace quoril
