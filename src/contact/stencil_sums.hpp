#pragma once
// Parallel sums over a list of contact stencils of one kind: energy, gradient
// and Hessian blocks. A kind is a kernel bundle (barrier_stencils.hpp,
// friction_kernels.hpp) with
//   points, Params, Gradient, Hessian,
//   energy(P, s, prm), gradient(P, s, prm, g) -> bool,
//   hessian(P, s, prm, project, H).
// Stencil i has the point indices indices[points * i ...] and the record
// params[i]; positions are point-major, three doubles per point.
//
// Results do not depend on the number of threads: energies are reduced over
// a fixed split of the stencil range, gradients are computed per stencil in
// parallel and added in stencil order, Hessian blocks go to slots fixed
// before the loop.

#include <cstdint>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "core/block_accumulator.hpp"
#include "core/task_grain.hpp"

namespace quoril::contact {

inline constexpr std::int64_t kStencilEnergyGrain = 256;
inline constexpr std::int64_t kStencilGradientGrain = 64;

template <class Kind>
std::int64_t stencil_count(std::span<const typename Kind::Params> params) {
    return static_cast<std::int64_t>(params.size());
}

// running + the energies of stencils [begin, end), in stencil order.
template <class Kind>
double sum_stencil_energy(const double* positions, const std::int32_t* indices,
                          const typename Kind::Params* params, std::int64_t begin, std::int64_t end,
                          double running) {
    for (std::int64_t i = begin; i < end; ++i)
        running += Kind::energy(positions, indices + Kind::points * i, params[i]);
    return running;
}

// Sum of the stencil energies; 0 for no stencil, +infinity when a barrier
// stencil has x <= 0.
template <class Kind>
double stencil_energy(const double* positions, std::span<const std::int32_t> indices,
                      std::span<const typename Kind::Params> params) {
    const std::int64_t n = stencil_count<Kind>(params);
    if (n <= 0) return 0.0;
    const std::int32_t* idx = indices.data();
    const typename Kind::Params* prm = params.data();
    if (n <= kStencilEnergyGrain) return sum_stencil_energy<Kind>(positions, idx, prm, 0, n, 0.0);
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::int64_t>(0, n, kStencilEnergyGrain), 0.0,
        [&](const tbb::blocked_range<std::int64_t>& r, double running) {
            return sum_stencil_energy<Kind>(positions, idx, prm, r.begin(), r.end(), running);
        },
        [](double left, double right) { return left + right; });
}

// Adds the stencil gradients into g (three doubles per point, point v at
// 3v). scratch holds one local gradient per stencil and is reused between
// calls.
template <class Kind>
void add_stencil_gradient(const double* positions, std::span<const std::int32_t> indices,
                          std::span<const typename Kind::Params> params, double* g, std::vector<double>& scratch,
                          std::vector<unsigned char>& touched) {
    constexpr int k = Kind::points;
    constexpr int len = 3 * k;
    const std::int64_t n = stencil_count<Kind>(params);
    if (n <= 0) return;
    const std::int32_t* idx = indices.data();
    const typename Kind::Params* prm = params.data();
    scratch.resize(static_cast<std::size_t>(n * len));
    touched.resize(static_cast<std::size_t>(n));
    double* local = scratch.data();
    unsigned char* hit = touched.data();
    // A stencil's gradient takes about as long as a box's query.
    const std::size_t grain = loop_grain(n, kQueryLoopItems, kStencilGradientGrain);
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::int64_t>& r) {
                          typename Kind::Gradient gi;
                          gi.setZero();  // written by every stencil that reports a hit
                          for (std::int64_t i = r.begin(); i < r.end(); ++i) {
                              hit[i] = Kind::gradient(positions, idx + k * i, prm[i], gi) ? 1 : 0;
                              if (hit[i])
                                  for (int j = 0; j < len; ++j) local[i * len + j] = gi[j];
                          }
                      });
    for (std::int64_t i = 0; i < n; ++i) {
        if (!hit[i]) continue;
        const std::int32_t* s = idx + k * i;
        const double* gi = local + i * len;
        for (int p = 0; p < k; ++p) {
            double* gp = g + 3 * static_cast<std::int64_t>(s[p]);
            gp[0] += gi[3 * p];
            gp[1] += gi[3 * p + 1];
            gp[2] += gi[3 * p + 2];
        }
    }
}

template <class Kind>
void add_stencil_gradient(const double* positions, std::span<const std::int32_t> indices,
                          std::span<const typename Kind::Params> params, double* g) {
    std::vector<double> scratch;
    std::vector<unsigned char> touched;
    add_stencil_gradient<Kind>(positions, indices, params, g, scratch, touched);
}

// Writes the points^2 blocks of every stencil into slots first + points^2 i
// + (points p + q) of acc, block row base + point p, block column base +
// point q, 3x3 values row by row. The slots must have been reserved.
// hessian(positions, stencil, params, H) writes one stencil's Hessian.
template <class Kind, class StencilHessian>
void write_stencil_hessian_with(const double* positions, std::span<const std::int32_t> indices,
                                std::span<const typename Kind::Params> params, BlockAccumulator3& acc,
                                std::int64_t first, std::int32_t base, const StencilHessian& hessian) {
    constexpr int k = Kind::points;
    const std::int64_t n = stencil_count<Kind>(params);
    if (n <= 0) return;
    const std::int32_t* idx = indices.data();
    const typename Kind::Params* prm = params.data();
    HessianBlock3* blocks = acc.blocks.data() + first;
    // A context of its own: a cancellation elsewhere cannot leave reserved
    // slots half written.
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, n, costly_grain(n)),
        [&](const tbb::blocked_range<std::int64_t>& r) {
            typename Kind::Hessian H;
            for (std::int64_t i = r.begin(); i < r.end(); ++i) {
                const std::int32_t* s = idx + k * i;
                hessian(positions, s, prm[i], H);
                HessianBlock3* out = blocks + k * k * i;
                for (int p = 0; p < k; ++p)
                    for (int q = 0; q < k; ++q) {
                        HessianBlock3& b = out[k * p + q];
                        b.row = base + s[p];
                        b.col = base + s[q];
                        for (int a = 0; a < 3; ++a)
                            for (int c = 0; c < 3; ++c) b.values[3 * a + c] = H(3 * p + a, 3 * q + c);
                    }
            }
        },
        tbb::auto_partitioner(), context);
}

template <class Kind>
void write_stencil_hessian(const double* positions, std::span<const std::int32_t> indices,
                           std::span<const typename Kind::Params> params, bool project, BlockAccumulator3& acc,
                           std::int64_t first, std::int32_t base) {
    write_stencil_hessian_with<Kind>(positions, indices, params, acc, first, base,
                                     [project](const double* P, const std::int32_t* s,
                                               const typename Kind::Params& r, typename Kind::Hessian& H) {
                                         Kind::hessian(P, s, r, project, H);
                                     });
}

// Reserves points^2 blocks per stencil in acc and fills them; returns the
// first slot.
template <class Kind>
std::int64_t push_stencil_hessian(const double* positions, std::span<const std::int32_t> indices,
                                  std::span<const typename Kind::Params> params, bool project, BlockAccumulator3& acc,
                                  std::int32_t base) {
    const std::int64_t n = stencil_count<Kind>(params);
    const std::int64_t first = acc.reserve_hessian_blocks(n * Kind::points * Kind::points);
    write_stencil_hessian<Kind>(positions, indices, params, project, acc, first, base);
    return first;
}

}  // namespace quoril::contact
