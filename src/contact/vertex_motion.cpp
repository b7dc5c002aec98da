/*
 * Walks the points in parallel and stores the length of each step and, on request, the distance
 * between the end position and the place the surface's rigid fit predicts. Iteration i writes only
 * element i of the outputs, so the tasks need no locking.
 */
#include "contact/vertex_motion.hpp"

#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/task_grain.hpp"

namespace quoril::contact {

void measure_vertex_motion(const PositionsView& X0, const PositionsView& X1,
                           std::span<const std::int32_t> vertex_surface, std::span<const SurfaceRigidFit> fits,
                           bool rigid_fit, std::span<double> displacement, std::span<double> rigid_residual) {
    const auto n = static_cast<std::int32_t>(X0.rows());
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, cheap_grain(n)), [&](const tbb::blocked_range<std::int32_t>& r) {
        for (std::int32_t i = r.begin(); i != r.end(); ++i) {
            const Eigen::Vector3d x0(X0(i, 0), X0(i, 1), X0(i, 2));
            const Eigen::Vector3d x1(X1(i, 0), X1(i, 1), X1(i, 2));
            displacement[static_cast<std::size_t>(i)] = (x1 - x0).norm();
            if (rigid_fit) {
                // vertex_surface and fits are read only under rigid_fit, so both may be empty
                // without it. With R the identity, c0 zero and c1 = (1, 0, 0), a point going from
                // the origin to (1, 0, 2) has residual 2.
                const SurfaceRigidFit& f = fits[static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(i)])];
                rigid_residual[static_cast<std::size_t>(i)] = (x1 - (f.R * (x0 - f.c0) + f.c1)).norm();
            }
        }
    });
}

}  // namespace quoril::contact
