#pragma once
// Which per-element node contributions land on which node, so that a gradient
// can sum its element forces node by node: each node sums its contributions
// in element order, one task per node, and the result does not depend on the
// number of worker threads.

#include <cstdint>
#include <vector>

namespace quoril::detail {

class NodeIncidence {
public:
    // connectivity: element_count rows of n node ids, element by element, each
    // in [0, node_count).
    void build(const std::int32_t* connectivity, std::int32_t element_count, int n, std::int32_t node_count);
    bool built() const { return built_; }

    // out[3 v + c] += the sum, in element order, of forces[3 k + c] over the
    // contributions k = e n + a of node v (element e, local node a).
    void add_to(const double* forces, double* out) const;

private:
    std::vector<std::int32_t> nodes_;    // the touched nodes, ascending
    std::vector<std::int64_t> offsets_;  // per touched node: its first entry in slots_
    std::vector<std::int64_t> slots_;    // contributions e n + a, node by node
    bool built_ = false;
};

}  // namespace quoril::detail
