/*
 * Applies a stacked lift forward, from DOFs to point positions, and in transpose, from point
 * gradients to DOFs. Both walk the same rows and read each entry alike, as groups of three DOFs or
 * as a dense block, so a change to one must be mirrored in the other to keep them transposes. The
 * forward pass can run in parallel because points own separate output slots; the transpose is
 * serial, as points may share DOFs.
 */
#include "geometry/lifted_point_gather.hpp"

#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace quoril {

// Overwrites out, which must not overlap x: points are written while others still read their DOFs.
// A range of 20000 points halves to 10000 and then to four chunks of 5000, each within the grain.
void gather_lifted_points(const StackedLift& lift, const Eigen::Ref<const Eigen::VectorXd>& x,
                          Eigen::Ref<Eigen::VectorXd> out) {
    const std::int32_t n = lift.num_points;
    if (n <= 0) return;
    const bool has_constants = !lift.vertex_const.empty();
    const double* xd = x.data();
    double* o = out.data();
    // Halving down to at most kLiftedPointGrain points per chunk.
    tbb::parallel_for(
        tbb::blocked_range<std::int32_t>(0, n, kLiftedPointGrain),
        [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t i = r.begin(); i < r.end(); ++i) {
                const auto ii = static_cast<std::size_t>(i);
                double p0 = 0.0, p1 = 0.0, p2 = 0.0;
                if (has_constants) {
                    const Eigen::Vector3d& c = lift.vertex_const[ii];
                    p0 = c[0];
                    p1 = c[1];
                    p2 = c[2];
                }
                for (std::int32_t k = lift.row_starts[ii]; k < lift.row_starts[ii + 1]; ++k) {
                    const StackedLiftEntry& e = lift.entries[static_cast<std::size_t>(k)];
                    // A negative dense_index marks an entry of three-DOF groups; the test is made
                    // per entry, so one row may mix both kinds.
                    if (e.dense_index < 0) {
                        const int groups = std::min(e.group_count, 4);
                        for (int m = 0; m < groups; ++m) {
                            const double c = m == 0 ? e.weight : e.offset[m - 1];
                            const double* xs = xd + e.first_dof + 3 * m;
                            p0 += c * xs[0];
                            p1 += c * xs[1];
                            p2 += c * xs[2];
                        }
                    } else {
                        const auto& J = lift.dense[static_cast<std::size_t>(e.dense_index)];
                        for (std::int32_t c = 0; c < e.width; ++c) {
                            // first_dof indexes x directly, with no block offset to add, unlike
                            // the node index in Lift::position.
                            const double q = xd[e.first_dof + c];
                            p0 += q * J(0, c);
                            p1 += q * J(1, c);
                            p2 += q * J(2, c);
                        }
                    }
                }
                o[3 * static_cast<std::int64_t>(i)] = p0;
                o[3 * static_cast<std::int64_t>(i) + 1] = p1;
                o[3 * static_cast<std::int64_t>(i) + 2] = p2;
            }
        },
        tbb::simple_partitioner());
}

// g is not cleared first, so several terms can accumulate into it; the fixed point order also
// keeps the rounding of the sums repeatable.
void scatter_point_gradient(const StackedLift& lift, const Eigen::Ref<const Eigen::VectorXd>& G,
                            Eigen::Ref<Eigen::VectorXd> g) {
    const std::int32_t n = lift.num_points;
    double* gd = g.data();
    for (std::int32_t i = 0; i < n; ++i) {
        const auto ii = static_cast<std::size_t>(i);
        const double G0 = G[3 * i], G1 = G[3 * i + 1], G2 = G[3 * i + 2];
        // A NaN component is carried on.
        if (G0 == 0.0 && G1 == 0.0 && G2 == 0.0) continue;
        for (std::int32_t k = lift.row_starts[ii]; k < lift.row_starts[ii + 1]; ++k) {
            const StackedLiftEntry& e = lift.entries[static_cast<std::size_t>(k)];
            if (e.dense_index < 0) {
                const int groups = std::min(e.group_count, 4);
                for (int m = 0; m < groups; ++m) {
                    const double c = m == 0 ? e.weight : e.offset[m - 1];
                    double* gs = gd + e.first_dof + 3 * m;
                    gs[0] += c * G0;
                    gs[1] += c * G1;
                    gs[2] += c * G2;
                }
            } else {
                const auto& J = lift.dense[static_cast<std::size_t>(e.dense_index)];
                // Transpose of the dense product: DOF c receives column c of J dotted with the
                // point gradient.
                for (std::int32_t c = 0; c < e.width; ++c)
                    gd[e.first_dof + c] += (J(0, c) * G0 + J(1, c) * G1) + J(2, c) * G2;
            }
        }
    }
}

}  // namespace quoril
