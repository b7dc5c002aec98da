#pragma once
// The deterministic parallel sum of the MPM terms: fixed chunks summed in
// index order, joined in chunk order, so totals do not depend on the number
// of worker threads.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quoril::mpm_detail {

template <class F>
double chunked_sum(std::int32_t n, std::int32_t chunk, F&& f) {
    if (n <= 0) return 0.0;
    const std::int32_t chunks = (n + chunk - 1) / chunk;
    std::vector<double> partial(static_cast<std::size_t>(chunks), 0.0);
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, chunks, 1), [&](const tbb::blocked_range<std::int32_t>& r) {
        for (std::int32_t c = r.begin(); c != r.end(); ++c) {
            const std::int32_t end = std::min(n, (c + 1) * chunk);
            double s = 0.0;
            for (std::int32_t i = c * chunk; i < end; ++i) s += f(i);
            partial[static_cast<std::size_t>(c)] = s;
        }
    });
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

}  // namespace quoril::mpm_detail
