#pragma once
// Per point, a compressed row of (node, weight) pairs.

#include <cstdint>
#include <vector>

namespace quoril {

struct PointStencils {
    std::vector<std::int32_t> row_starts;  // P + 1 entries, row_starts[0] = 0
    std::vector<std::int32_t> nodes;       // entries of point i: [row_starts[i], row_starts[i + 1])
    std::vector<double> weights;           // parallel to nodes

    std::int32_t num_points() const {
        return row_starts.empty() ? 0 : static_cast<std::int32_t>(row_starts.size()) - 1;
    }
};

}  // namespace quoril
