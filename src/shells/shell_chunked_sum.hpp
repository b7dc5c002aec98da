#pragma once
// The deterministic energy sum of the shell terms: fixed chunks of elements,
// each summed in element order into its own slot, the slots then joined in
// chunk order, so the total does not depend on the number of worker threads.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/task_grain.hpp"

namespace quoril::shells::detail {

// Sum of f(i) over [0, n) in chunks of `chunk` elements; partial is reused
// scratch holding one slot per chunk.
template <class Index, class F>
double chunked_sum(Index n, Index chunk, std::vector<double>& partial, F&& f) {
    if (n <= 0) return 0.0;
    const Index chunks = (n + chunk - 1) / chunk;
    partial.assign(static_cast<std::size_t>(chunks), 0.0);
    const std::size_t grain = chunk_grain(std::int64_t(n), std::int64_t(chunks), kCostlyLoopItems);
    tbb::parallel_for(tbb::blocked_range<Index>(0, chunks, grain), [&](const tbb::blocked_range<Index>& r) {
        for (Index c = r.begin(); c != r.end(); ++c) {
            const Index end = std::min(n, (c + 1) * chunk);
            double s = 0.0;
            for (Index i = c * chunk; i < end; ++i) s += f(i);
            partial[static_cast<std::size_t>(c)] = s;
        }
    });
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

}  // namespace quoril::shells::detail
