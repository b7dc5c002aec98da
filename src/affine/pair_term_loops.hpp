#pragma once
// Parallel loops shared by the affine terms whose records each couple a pair
// of bodies (joints, actuators). Sums run over fixed chunks joined in chunk
// order, gradients go through per-record slots scattered in record order,
// and Hessians fill reserved slots, so results do not depend on the number
// of worker threads.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "affine/affine_compiled_records.hpp"
#include "core/accumulator_access.hpp"

namespace quoril::affine::detail {

// Runs f(k) for every k in [0, n), in chunks of grain.
template <class F>
void record_loop(std::int32_t n, std::int32_t grain, F&& f) {
    if (n <= 0) return;
    const std::int32_t g = std::max<std::int32_t>(grain, 1);
    if (n <= g) {
        for (std::int32_t k = 0; k < n; ++k) f(k);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, g), [&](const tbb::blocked_range<std::int32_t>& r) {
        for (std::int32_t k = r.begin(); k != r.end(); ++k) f(k);
    });
}

// Sum of f(k) over [0, n): chunk sums in record order, joined in chunk order.
template <class F>
double record_sum(std::int32_t n, std::int32_t grain, std::vector<double>& partial, F&& f) {
    if (n <= 0) return 0.0;
    const std::int32_t g = std::max<std::int32_t>(grain, 1);
    const std::int32_t chunks = (n + g - 1) / g;
    partial.assign(static_cast<std::size_t>(chunks), 0.0);
    auto chunk = [&](std::int32_t c) {
        const std::int32_t end = std::min(n, (c + 1) * g);
        double s = 0.0;
        for (std::int32_t k = c * g; k < end; ++k) s += f(k);
        partial[static_cast<std::size_t>(c)] = s;
    };
    if (chunks == 1) {
        chunk(0);
    } else {
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, chunks, 1),
                          [&](const tbb::blocked_range<std::int32_t>& r) {
                              for (std::int32_t c = r.begin(); c != r.end(); ++c) chunk(c);
                          });
    }
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

// f(k, out) writes record k's 24-gradient over (q_i, q_j) into out; the
// results are added into g at o + 12 s_i and o + 12 s_j in record order.
template <class F>
void pair_gradient(const BodySlotPairs& slots, std::int32_t grain, std::int32_t block_offset,
                   std::vector<Vector24d>& scratch, Eigen::VectorXd& g, F&& f) {
    const std::int32_t n = static_cast<std::int32_t>(slots.cols());
    if (n <= 0) return;
    if (scratch.size() < static_cast<std::size_t>(n)) scratch.resize(static_cast<std::size_t>(n));
    record_loop(n, grain, [&](std::int32_t k) { f(k, scratch[static_cast<std::size_t>(k)]); });
    double* out = g.data() + block_offset;
    for (std::int32_t k = 0; k < n; ++k) {
        const Vector24d& v = scratch[static_cast<std::size_t>(k)];
        double* gi = out + 12 * std::int64_t(slots(0, k));
        double* gj = out + 12 * std::int64_t(slots(1, k));
        for (int m = 0; m < 12; ++m) gi[m] += v[m];
        for (int m = 0; m < 12; ++m) gj[m] += v[12 + m];
    }
}

// Reserves four 12x12 slots per record and lets f(k, H) build record k's
// 24x24 Hessian over (q_i, q_j); its four quarters land at
// (s_i, s_i), (s_i, s_j), (s_j, s_i), (s_j, s_j).
template <class F>
void pair_hessian(Assembler& assembler, std::string_view term_name, const BodySlotPairs& slots,
                  std::int32_t grain, std::int32_t block_offset, F&& f) {
    BlockAccumulator12& acc = accumulator12_or_throw(assembler, term_name, true);
    const std::int32_t n = static_cast<std::int32_t>(slots.cols());
    const std::int64_t first = acc.reserve_hessian_blocks(4 * std::int64_t(n));
    const std::int32_t r0 = block_offset / 12;
    HessianBlock12* blocks = acc.blocks.data() + first;
    record_loop(n, grain, [&](std::int32_t k) {
        Matrix24d H;
        f(k, H);
        const std::int32_t node[2] = {r0 + slots(0, k), r0 + slots(1, k)};
        for (int q = 0; q < 4; ++q) {
            const int bi = q / 2;
            const int bj = q % 2;
            HessianBlock12& b = blocks[4 * std::int64_t(k) + q];
            b.row = node[bi];
            b.col = node[bj];
            for (int a = 0; a < 12; ++a)
                for (int c = 0; c < 12; ++c) b.values[static_cast<std::size_t>(12 * a + c)] = H(12 * bi + a, 12 * bj + c);
        }
    });
}

// The 12 DOFs of the body in slot s.
inline Vector12d body_dofs(const Eigen::VectorXd& x, std::int32_t block_offset, std::int32_t s) {
    return x.segment<12>(block_offset + 12 * std::int64_t(s));
}

}  // namespace quoril::affine::detail
