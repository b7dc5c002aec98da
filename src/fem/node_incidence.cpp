/*
 * Inverts element connectivity into per-node lists with a counting sort, then uses those lists to
 * sum element forces in parallel. build must run before add_to, which only reads the lists. Each
 * touched node is listed once, so no two tasks write the same entries of out and no locking is
 * needed.
 */
#include "fem/node_incidence.hpp"

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/task_grain.hpp"

namespace quoril::detail {

// Two elements {2, 0} and {3, 2} with n = 2 give nodes_ {0, 2, 3}, offsets_ {0, 1, 3, 4} and
// slots_ {1, 0, 3, 2}.
void NodeIncidence::build(const std::int32_t* connectivity, std::int32_t element_count, int n,
                          std::int32_t node_count) {
    // Widened before multiplying, since the product can exceed int32.
    const std::int64_t entries = std::int64_t(element_count) * n;
    std::vector<std::int64_t> count(std::size_t(node_count), 0);
    for (std::int64_t k = 0; k < entries; ++k) ++count[std::size_t(connectivity[k])];
    std::vector<std::int64_t> cursor(std::size_t(node_count), -1);
    nodes_.clear();
    offsets_.assign(1, 0);
    for (std::int32_t v = 0; v < node_count; ++v) {
        // A skipped node keeps cursor -1, which is never used because no entry names that node.
        if (count[std::size_t(v)] == 0) continue;
        cursor[std::size_t(v)] = offsets_.back();
        nodes_.push_back(v);
        offsets_.push_back(offsets_.back() + count[std::size_t(v)]);
    }
    // Filled in element order, so each node sums its contributions in that order.
    slots_.resize(std::size_t(entries));
    for (std::int64_t k = 0; k < entries; ++k) slots_[std::size_t(cursor[std::size_t(connectivity[k])]++)] = k;
    built_ = true;
}

void NodeIncidence::add_to(const double* forces, double* out) const {
    const std::int64_t* offsets = offsets_.data();
    const std::int64_t* slots = slots_.data();
    const std::int32_t* nodes = nodes_.data();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nodes_.size(), cheap_grain(std::int64_t(nodes_.size()))),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t u = r.begin(); u < r.end(); ++u) {
                              double s0 = 0.0, s1 = 0.0, s2 = 0.0;
                              for (std::int64_t k = offsets[u]; k < offsets[u + 1]; ++k) {
                                  const double* c = forces + 3 * slots[k];
                                  s0 += c[0];
                                  s1 += c[1];
                                  s2 += c[2];
                              }
                              double* o = out + 3 * std::int64_t(nodes[u]);
                              // Added to, not assigned, so what out already holds is kept.
                              o[0] += s0;
                              o[1] += s1;
                              o[2] += s2;
                          }
                      });
}

}  // namespace quoril::detail
