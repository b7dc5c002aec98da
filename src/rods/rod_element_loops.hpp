#pragma once
// The parallel loops of the rod energy terms. Sums run over fixed chunks of
// elements and are joined in chunk order, and gradients are gathered node by
// node from per-element slots, so results do not depend on the number of
// worker threads.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/task_grain.hpp"

namespace quoril::rods::detail {

inline constexpr std::int32_t sum_chunk = 64;

// Sums f(i) over [0, n): each chunk of sum_chunk elements in order into its
// own slot of partial, then the slots in order.
template <class F>
double chunked_sum(std::int32_t n, std::vector<double>& partial, F&& f) {
    if (n <= 0) return 0.0;
    const std::int32_t chunks = (n + sum_chunk - 1) / sum_chunk;
    partial.assign(static_cast<std::size_t>(chunks), 0.0);
    const std::size_t grain = chunk_grain(n, chunks, kCostlyLoopItems);
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, chunks, grain), [&](const tbb::blocked_range<std::int32_t>& r) {
        for (std::int32_t c = r.begin(); c != r.end(); ++c) {
            const std::int32_t end = std::min(n, (c + 1) * sum_chunk);
            double s = 0.0;
            for (std::int32_t i = c * sum_chunk; i < end; ++i) s += f(i);
            partial[static_cast<std::size_t>(c)] = s;
        }
    });
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

template <class F>
void for_each_element(std::int32_t n, F&& f) {
    if (n <= 0) return;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, costly_grain(n)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t i = r.begin(); i != r.end(); ++i) f(i);
                      });
}

}  // namespace quoril::rods::detail
