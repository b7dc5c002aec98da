/*
 * Builds a bounding tree over boxes in two stages and refits it when the boxes move. Box centres
 * become Morton codes, the sorted codes give a binary tree through their shared prefixes, and its
 * boxes are merged from the leaves up. That tree is then folded recursively into nodes of up to
 * eight children, which take over its topology but not its boxes. The single-precision bounds come
 * from refit, so build ends by calling it, and a later refit needs the boxes in the same primitive
 * order.
 */
#include "geometry/qbvh.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include "core/task_grain.hpp"

namespace quoril {

namespace {

constexpr std::uint32_t kMortonCells = 1u << 21;

// Spreads the low 21 bits of v so that bit b lands on bit 3b.
std::uint64_t spread_bits_by_3(std::uint64_t v) {
    // Each step copies the upper half of every bit group further up and masks off the duplicates,
    // halving the groups until single bits stand three apart: 0b11 becomes 0b1001.
    v &= 0x1FFFFFull;
    v = (v | (v << 32)) & 0x001F00000000FFFFull;
    v = (v | (v << 16)) & 0x001F0000FF0000FFull;
    v = (v | (v << 8)) & 0x100F00F00F00F00Full;
    v = (v | (v << 4)) & 0x10C30C30C30C30C3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

std::uint32_t quantize(double c, double lo, double extent) {
    const double t = (c - lo) / extent * static_cast<double>(kMortonCells);
    if (!(t > 0.0)) return 0;  // also NaN
    // The largest centre gives t = 2^21, one past the last cell, so it is clamped to 2^21 - 1 to
    // stay within 21 bits.
    if (t >= static_cast<double>(kMortonCells - 1)) return kMortonCells - 1;
    return static_cast<std::uint32_t>(t);
}

// Starts inverted, so that it is the neutral element of the min/max reduction and a range without
// finite centres changes nothing.
struct CentreBounds {
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d hi = Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity());
};

Eigen::Vector3d centre_of(const Aabb& b) { return (b.min + b.max) * 0.5; }

}  // namespace

BinaryBvh::BinaryBvh(const BinaryBvh& other)
    : nodes(other.nodes), primitive_count(other.primitive_count), parents(other.parents), sorted(other.sorted) {}

// The target keeps its own arrival buffer and capacity, which still match each other; the next
// build enlarges the buffer if needed and zeroes it.
BinaryBvh& BinaryBvh::operator=(const BinaryBvh& other) {
    if (this != &other) {
        nodes = other.nodes;
        primitive_count = other.primitive_count;
        parents = other.parents;
        sorted = other.sorted;
    }
    return *this;
}

std::uint64_t morton_code(const Eigen::Vector3d& centre, const Eigen::Vector3d& lo,
                          const Eigen::Vector3d& extent) {
    if (!centre.allFinite()) return 0;
    const std::uint64_t qx = quantize(centre.x(), lo.x(), extent.x());
    const std::uint64_t qy = quantize(centre.y(), lo.y(), extent.y());
    const std::uint64_t qz = quantize(centre.z(), lo.z(), extent.z());
    // Cell (1, 0, 1) gives 0b101 = 5. Three times 21 bits leave the top bit of the code clear.
    return (spread_bits_by_3(qx) << 2) | (spread_bits_by_3(qy) << 1) | spread_bits_by_3(qz);
}

// Node numbers run up to 2n - 2 and are held in 32 bits, so n may not exceed 2^30; Qbvh::build
// checks this before calling, a direct caller has to see to it.
void build_binary_bvh(BinaryBvh& bvh, std::span<const Aabb> boxes) {
    const auto n = static_cast<std::int32_t>(boxes.size());
    bvh.nodes.clear();
    bvh.parents.clear();
    bvh.sorted.clear();
    bvh.primitive_count = n;
    if (n == 0) return;
    if (n == 1) {
        bvh.nodes.push_back({boxes[0], -1, -1, 0});
        bvh.parents.push_back(0);
        return;
    }

    // Centre bounds over the finite centres (min/max are exact, so the
    // reduction order does not matter).
    const CentreBounds cb = tbb::parallel_reduce(
        tbb::blocked_range<std::int32_t>(0, n, 4096), CentreBounds{},
        [&](const tbb::blocked_range<std::int32_t>& r, CentreBounds acc) {
            for (std::int32_t k = r.begin(); k != r.end(); ++k) {
                const Eigen::Vector3d c = centre_of(boxes[static_cast<std::size_t>(k)]);
                if (!c.allFinite()) continue;
                acc.lo = acc.lo.cwiseMin(c);
                acc.hi = acc.hi.cwiseMax(c);
            }
            return acc;
        },
        [](CentreBounds a, const CentreBounds& b) {
            a.lo = a.lo.cwiseMin(b.lo);
            a.hi = a.hi.cwiseMax(b.hi);
            return a;
        });
    Eigen::Vector3d extent;
    // The floor keeps quantize from dividing by zero when the centres share a coordinate. It also
    // replaces the -inf that results when no centre is finite.
    for (int d = 0; d < 3; ++d) extent[d] = std::max(1e-10, cb.hi[d] - cb.lo[d]);

    bvh.sorted.resize(static_cast<std::size_t>(n));
    MortonPair* pairs = bvh.sorted.data();
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, cheap_grain(n)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t k = r.begin(); k != r.end(); ++k) {
                              pairs[k] = {morton_code(centre_of(boxes[static_cast<std::size_t>(k)]),
                                                      cb.lo, extent),
                                          k};
                          }
                      });
    // The index breaks ties between equal codes, so the order is total and the unstable parallel
    // sort has a single possible result.
    tbb::parallel_sort(bvh.sorted.begin(), bvh.sorted.end());

    const std::size_t total = 2 * static_cast<std::size_t>(n) - 1;
    // Every node is written in full below (leaves and links by the hierarchy
    // loop, inner boxes by the bottom-up pass), so stale entries need no clearing.
    bvh.nodes.resize(total);
    bvh.parents.resize(total);
    BinaryBvhNode* nodes = bvh.nodes.data();
    std::int32_t* parents = bvh.parents.data();

    // Common-prefix length of the (code, position) keys at sorted positions a, b.
    auto delta = [pairs, n](std::int32_t a, std::int32_t b) -> int {
        // Positions outside the array compare below any real prefix length, which ends the
        // searches below at both ends without separate bounds checks.
        if (b < 0 || b > n - 1) return -1;
        const std::uint64_t ca = pairs[a].code;
        const std::uint64_t cbb = pairs[b].code;
        if (ca != cbb) return std::countl_zero(ca ^ cbb);
        // Equal codes are told apart by their positions, so duplicates still split: positions 4
        // and 5 differ in the lowest bit and give 64 + 31 = 95.
        return 64 + std::countl_zero(static_cast<std::uint32_t>(a ^ b));
    };

    tbb::parallel_for(
        tbb::blocked_range<std::int32_t>(0, n, cheap_grain(n)), [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t i = r.begin(); i != r.end(); ++i) {
                const std::int32_t p = pairs[i].index;
                nodes[n - 1 + i] = {boxes[static_cast<std::size_t>(p)], -1, -1, p};
                // There are n leaves but n - 1 inner nodes, so the last position contributes a
                // leaf alone.
                if (i >= n - 1) continue;

                // Inner node i covers a run of sorted keys with i at one end. The run extends
                // towards the neighbour sharing the longer prefix, and the prefix shared with the
                // other neighbour is the length its members must exceed.
                const int d = delta(i, i + 1) >= delta(i, i - 1) ? 1 : -1;
                const int dmin = delta(i, i - d);
                // Doubling finds an upper bound for the run length, then halving steps fix the
                // exact far end j. For codes 0, 1, 2, 3 and i = 0, lmax grows to 4 and l becomes
                // 2, then 3, so the run is 0 .. 3.
                std::int32_t lmax = 2;
                while (delta(i, i + lmax * d) > dmin) lmax *= 2;
                std::int32_t l = 0;
                for (std::int32_t t = lmax / 2; t >= 1; t /= 2) {
                    if (delta(i, i + (l + t) * d) > dmin) l += t;
                }
                const std::int32_t j = i + l * d;
                const std::int32_t first = std::min(i, j);
                const std::int32_t last = std::max(i, j);
                const int dnode = delta(first, last);

                // Binary search for the last key that shares more than the run's common prefix
                // with the first one. With codes 0, 1, 2, 3 the whole run shares 62 bits and keys
                // 0 and 1 share 63, so the split is 1.
                std::int32_t split = first;
                std::int32_t step = last - first;
                do {
                    step = (step + 1) / 2;
                    if (split + step < last && delta(first, split + step) > dnode) split += step;
                } while (step > 1);

                // A half holding one key is a leaf, stored at offset n - 1; a longer half is the
                // inner node numbered by its end at the split. Splitting 0 .. 3 after 1 gives
                // inner nodes 1 and 2, while splitting 0 .. 1 gives leaves 3 and 4 for n = 4.
                const std::int32_t left = split != first ? split : n - 1 + split;
                const std::int32_t right = split + 1 != last ? split + 1 : n + split;
                nodes[i].left = left;
                nodes[i].right = right;
                nodes[i].primitive = -1;
                // Each node has one parent, so no two iterations write the same entry.
                parents[left] = i;
                parents[right] = i;
            }
        });
    parents[0] = 0;

    if (static_cast<std::size_t>(bvh.arrival_capacity) < total) {
        bvh.arrival = std::make_unique<std::atomic<std::int32_t>[]>(total);
        bvh.arrival_capacity = static_cast<std::int32_t>(total);
    }
    std::atomic<std::int32_t>* arrival = bvh.arrival.get();
    // Counts left from an earlier build would let the first walker pass before the sibling box is
    // ready.
    for (std::size_t k = 0; k < total; ++k) arrival[k].store(0, std::memory_order_relaxed);

    // Bottom-up boxes: the second walker to reach a node finds both children
    // final, computes the node's box and climbs on; the first one stops.
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, cheap_grain(n)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t i = r.begin(); i != r.end(); ++i) {
                              std::int32_t p = parents[n - 1 + i];
                              for (;;) {
                                  // The atomic increment also orders memory: the second walker
                                  // sees the box that the first one wrote before arriving.
                                  if (arrival[p].fetch_add(1, std::memory_order_seq_cst) == 0) break;
                                  BinaryBvhNode& nd = nodes[p];
                                  const Aabb& a = nodes[nd.left].box;
                                  const Aabb& b = nodes[nd.right].box;
                                  nd.box.min = a.min.cwiseMin(b.min);
                                  nd.box.max = a.max.cwiseMax(b.max);
                                  // The root is its own parent, so without this exit the climb
                                  // would never end.
                                  if (p == 0) break;
                                  p = parents[p];
                              }
                          }
                      });
}

// Node b must be inner, since its two children seed the list. The node is appended before its
// descendants, so children get higher indices than their parent, which refit relies on.
std::int32_t Qbvh::collapse_to_qbvh(const BinaryBvhNode* binary_nodes, std::int32_t binary_count,
                                    std::int32_t b) {
    (void)binary_count;
    const auto k = static_cast<std::int32_t>(nodes_.size());
    nodes_.emplace_back();

    std::int32_t list[8];
    int len = 2;
    list[0] = binary_nodes[b].left;
    list[1] = binary_nodes[b].right;
    while (len < 8) {
        int inner = -1;
        for (int s = 0; s < len; ++s) {
            if (binary_nodes[list[s]].left >= 0) {
                inner = s;
                break;
            }
        }
        // With leaves alone left in the list nothing can be opened, and the node keeps fewer than
        // eight children.
        if (inner < 0) break;
        const BinaryBvhNode& nd = binary_nodes[list[inner]];
        // The opened node is replaced in place by its two children, which preserves the sorted
        // left-to-right order: [A, B] with A opened becomes [A.left, A.right, B].
        for (int s = len; s > inner + 1; --s) list[s] = list[s - 1];
        list[inner] = nd.left;
        list[inner + 1] = nd.right;
        ++len;
    }

    std::int32_t child[8];
    for (int s = 0; s < len; ++s) {
        const BinaryBvhNode& nd = binary_nodes[list[s]];
        // The complement keeps primitive 0 distinct from node 0: primitive 0 is stored as -1,
        // primitive 5 as -6.
        child[s] = nd.left < 0 ? ~nd.primitive : collapse_to_qbvh(binary_nodes, binary_count, list[s]);
    }
    // Written by index: the recursive appends may have moved the sequence.
    QbvhNode& out = nodes_[static_cast<std::size_t>(k)];
    for (int s = 0; s < len; ++s) out.child[s] = child[s];
    out.count = len;
    return k;
}

void Qbvh::build(std::span<const Aabb> boxes) {
    constexpr std::size_t max_primitives = std::size_t{1} << 30;
    // At 2^30 primitives the binary tree has 2^31 - 1 nodes, the largest 32-bit count. The check
    // precedes any change, so the old tree survives the throw.
    if (boxes.size() > max_primitives) {
        throw std::invalid_argument("Qbvh::build: " + std::to_string(boxes.size()) +
                                    " primitives exceed the limit of 1073741824");
    }
    const auto n = static_cast<std::int32_t>(boxes.size());
    nodes_.clear();
    primitive_count_ = n;
    if (n == 0) return;
    if (n == 1) {
        QbvhNode nd;
        nd.count = 1;
        // This is ~0, the leaf of primitive 0; a single box has no inner binary node to collapse.
        nd.child[0] = -1;
        nodes_.push_back(nd);
    } else {
        build_binary_bvh(binary_, boxes);
        nodes_.reserve(2 * static_cast<std::size_t>(n) - 1);
        collapse_to_qbvh(binary_.nodes.data(), static_cast<std::int32_t>(binary_.nodes.size()), 0);
    }
    refit(boxes);
}

void Qbvh::refit(std::span<const Aabb> boxes) {
    if (boxes.size() != static_cast<std::size_t>(primitive_count_)) {
        throw std::invalid_argument("Qbvh::refit: got " + std::to_string(boxes.size()) +
                                    " boxes for a tree built over " +
                                    std::to_string(primitive_count_) +
                                    " primitives; call build instead");
    }
    constexpr float big = 3.4028235e38f;
    constexpr float rel = 2.4e-7f;
    constexpr float abs_pad = 1e-30f;
    // Going backwards handles children before their parent, so the node bounds read below are
    // already new.
    for (std::size_t idx = nodes_.size(); idx-- > 0;) {
        QbvhNode& nd = nodes_[idx];
        float lo[3] = {big, big, big};
        float hi[3] = {-big, -big, -big};
        for (int s = 0; s < nd.count; ++s) {
            float mn[3], mx[3];
            const std::int32_t c = nd.child[s];
            if (c < 0) {
                const Aabb& b = boxes[static_cast<std::size_t>(~c)];
                for (int d = 0; d < 3; ++d) {
                    const float fl = static_cast<float>(b.min[d]);
                    const float fu = static_cast<float>(b.max[d]);
                    // Conversion to float may round a bound inwards. The relative pad, about four
                    // times the largest rounding error for normal values, pushes it back out, and
                    // the absolute one covers bounds at zero.
                    mn[d] = fl - (std::fabs(fl) * rel + abs_pad);
                    mx[d] = fu + (std::fabs(fu) * rel + abs_pad);
                }
            } else {
                const QbvhNode& ch = nodes_[static_cast<std::size_t>(c)];
                for (int d = 0; d < 3; ++d) {
                    mn[d] = ch.node_min[d];
                    mx[d] = ch.node_max[d];
                }
            }
            nd.child_min_x[s] = mn[0];
            nd.child_min_y[s] = mn[1];
            nd.child_min_z[s] = mn[2];
            nd.child_max_x[s] = mx[0];
            nd.child_max_y[s] = mx[1];
            nd.child_max_z[s] = mx[2];
            for (int d = 0; d < 3; ++d) {
                // The running bound comes first because std::min and std::max return their first
                // argument when the other is NaN, so a NaN bound does not spread to the parent.
                lo[d] = std::min(lo[d], mn[d]);
                hi[d] = std::max(hi[d], mx[d]);
            }
        }
        for (int d = 0; d < 3; ++d) {
            nd.node_min[d] = lo[d];
            nd.node_max[d] = hi[d];
        }
    }
}

}  // namespace quoril
