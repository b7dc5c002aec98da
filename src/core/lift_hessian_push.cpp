#include "core/lift_hessian_push.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <Eigen/Core>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/accumulator_access.hpp"
#include "core/jacobian_coupling.hpp"

namespace quoril {

namespace {

inline std::int32_t row_begin(const StackedLift& lift, std::int32_t p) {
    return lift.row_starts[static_cast<std::size_t>(p)];
}
inline std::int32_t row_end(const StackedLift& lift, std::int32_t p) {
    return lift.row_starts[static_cast<std::size_t>(p) + 1];
}
inline const StackedLiftEntry& entry(const StackedLift& lift, std::int32_t k) {
    return lift.entries[static_cast<std::size_t>(k)];
}

// c0 .. c3 of an entry: the weight of the node's first three DOFs, then the
// three offsets.
inline std::array<double, 4> coefficients(const StackedLiftEntry& e) {
    return {e.weight, e.offset[0], e.offset[1], e.offset[2]};
}

inline void write3(const StackedLiftEntry& ea, const StackedLiftEntry& eb, const HessianBlock3& in, HessianBlock3& out) {
    const double w = ea.weight * eb.weight;
    out.row = ea.first_dof / 3;
    out.col = eb.first_dof / 3;
    for (int r = 0; r < 9; ++r) out.values[static_cast<std::size_t>(r)] = w * in.values[static_cast<std::size_t>(r)];
}

// out += J_a^T H J_b with J = [c0 I | c1 I | c2 I | c3 I]: sub-block (m, l)
// is (c_m(a) c_l(b)) H. Row 3 m + r is the entrywise product of
// (w_0 w_0 w_0 w_1 .. w_3), w_l = c_m(a) c_l(b), with H's row r repeated
// four times: whole-row products the compiler cannot leave scalar.
inline void add12(const StackedLiftEntry& ea, const StackedLiftEntry& eb, const HessianBlock3& in,
                  HessianBlock12& out) {
    using Row = Eigen::Matrix<double, 12, 1>;
    const std::array<double, 4> ca = coefficients(ea), cb = coefficients(eb);
    Row h[3];
    for (int r = 0; r < 3; ++r)
        for (int l = 0; l < 4; ++l)
            for (int c = 0; c < 3; ++c) h[r][3 * l + c] = in.values[static_cast<std::size_t>(3 * r + c)];
    double* dst = out.values.data();
    for (int m = 0; m < 4; ++m) {
        Row w;
        for (int l = 0; l < 4; ++l) {
            const double wl = ca[static_cast<std::size_t>(m)] * cb[static_cast<std::size_t>(l)];
            for (int c = 0; c < 3; ++c) w[3 * l + c] = wl;
        }
        for (int r = 0; r < 3; ++r, dst += 12) {
            Eigen::Map<Row> row(dst);
            row += w.cwiseProduct(h[r]);
        }
    }
}

// out = J_a^T H J_b, at the nodes of the two entries.
inline void write12(const StackedLiftEntry& ea, const StackedLiftEntry& eb, const HessianBlock3& in,
                    HessianBlock12& out) {
    out.row = ea.first_dof / 12;
    out.col = eb.first_dof / 12;
    out.values.fill(0.0);
    add12(ea, eb, in, out);
}

// The grouping of point blocks by the node pair they land on, reused from
// call to call.
struct NodePairGroups {
    std::vector<std::int32_t> row_node, col_node;  // per point block
    std::vector<std::int32_t> start;               // per row node: its blocks' start in by_row; then scratch
    std::vector<std::int32_t> by_row;              // point blocks by row node, ascending within
    std::vector<std::int32_t> slot_of_col;         // per column node: its group in the current row, or -1
    std::vector<std::int32_t> group_of;            // per point block
    std::vector<std::int32_t> members;             // point blocks by group, ascending within
    std::vector<std::int32_t> group_start;         // per group, plus the end
    std::vector<std::array<std::int32_t, 2>> pair; // per group: (row node, column node)
};

// Sorts point blocks [0, n) into groups of one node pair each: groups by row
// node ascending, then by the first block that reaches each column node;
// every group's blocks ascending. Serial and O(n + nodes).
void group_by_node_pair(const StackedLift& lift, const HessianBlock3* blocks, std::int64_t n, NodePairGroups& g) {
    using Index = std::size_t;
    const auto N = static_cast<Index>(n);
    g.row_node.resize(N);
    g.col_node.resize(N);
    std::int32_t nodes = 0;
    for (Index k = 0; k < N; ++k) {
        g.row_node[k] = entry(lift, row_begin(lift, blocks[k].row)).first_dof / 12;
        g.col_node[k] = entry(lift, row_begin(lift, blocks[k].col)).first_dof / 12;
        nodes = std::max({nodes, g.row_node[k] + 1, g.col_node[k] + 1});
    }
    const auto M = static_cast<Index>(nodes);
    // Counting sort by row node: start[r] .. start[r + 1] in by_row.
    g.start.assign(M + 1, 0);
    for (Index k = 0; k < N; ++k) ++g.start[static_cast<Index>(g.row_node[k]) + 1];
    for (Index r = 0; r < M; ++r) g.start[r + 1] += g.start[r];
    g.by_row.resize(N);
    g.group_start.assign(g.start.begin(), g.start.end() - 1);  // next free place per row, for now
    for (Index k = 0; k < N; ++k)
        g.by_row[static_cast<Index>(g.group_start[static_cast<Index>(g.row_node[k])]++)] = static_cast<std::int32_t>(k);
    // Within a row, a group per column node, numbered as they first appear.
    if (g.slot_of_col.size() < M) g.slot_of_col.resize(M, -1);
    g.group_of.resize(N);
    g.pair.clear();
    for (Index r = 0; r < M; ++r) {
        const auto b0 = static_cast<Index>(g.start[r]), b1 = static_cast<Index>(g.start[r + 1]);
        for (Index i = b0; i < b1; ++i) {
            const auto k = static_cast<Index>(g.by_row[i]);
            std::int32_t& slot = g.slot_of_col[static_cast<Index>(g.col_node[k])];
            if (slot < 0) {
                slot = static_cast<std::int32_t>(g.pair.size());
                g.pair.push_back({static_cast<std::int32_t>(r), g.col_node[k]});
            }
            g.group_of[k] = slot;
        }
        for (Index i = b0; i < b1; ++i) {
            const auto k = static_cast<Index>(g.by_row[i]);
            g.slot_of_col[static_cast<Index>(g.col_node[k])] = -1;
        }
    }
    // Counting sort by group: group_start[q] .. group_start[q + 1] in members.
    const Index G = g.pair.size();
    g.group_start.assign(G + 1, 0);
    for (Index k = 0; k < N; ++k) ++g.group_start[static_cast<Index>(g.group_of[k]) + 1];
    for (Index q = 0; q < G; ++q) g.group_start[q + 1] += g.group_start[q];
    g.members.resize(N);
    g.start.assign(g.group_start.begin(), g.group_start.end() - 1);  // next free place per group
    for (Index k = 0; k < N; ++k)
        g.members[static_cast<Index>(g.start[static_cast<Index>(g.group_of[k])]++)] = static_cast<std::int32_t>(k);
}

// Exclusive prefix sums of r_a r_b over the blocks, then the total.
void slot_offsets(const StackedLift& lift, const HessianBlock3* blocks, std::int64_t n, std::vector<std::int64_t>& out) {
    out.resize(static_cast<std::size_t>(n) + 1);
    out[0] = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        const HessianBlock3& b = blocks[k];
        const std::int64_t ra = row_end(lift, b.row) - row_begin(lift, b.row);
        const std::int64_t rb = row_end(lift, b.col) - row_begin(lift, b.col);
        out[static_cast<std::size_t>(k) + 1] = out[static_cast<std::size_t>(k)] + ra * rb;
    }
}

// One entry per point on both sides: block k fills slot first + k.
template <auto Write, class Accumulator>
void lift_blocks_single(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                        std::int64_t first, Accumulator& out) {
    for (std::int64_t k = begin; k < end; ++k) {
        const HessianBlock3& b = blocks[k];
        Write(entry(lift, row_begin(lift, b.row)), entry(lift, row_begin(lift, b.col)), b,
              out.blocks[static_cast<std::size_t>(first + k)]);
    }
}

// Any entry counts: block k fills r_a r_b slots from first + offsets[k].
template <auto Write, class Accumulator>
void lift_blocks_ragged(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                        std::int64_t first, const std::int64_t* offsets, Accumulator& out) {
    for (std::int64_t k = begin; k < end; ++k) {
        const HessianBlock3& b = blocks[k];
        auto* slot = out.blocks.data() + first + offsets[k];
        const std::int32_t a0 = row_begin(lift, b.row), a1 = row_end(lift, b.row);
        const std::int32_t b0 = row_begin(lift, b.col), b1 = row_end(lift, b.col);
        for (std::int32_t i = a0; i < a1; ++i)
            for (std::int32_t j = b0; j < b1; ++j) Write(entry(lift, i), entry(lift, j), b, *slot++);
    }
}

template <class Body>
void run_blocks(std::int64_t n, Body&& body) {
    // One grain's worth is run here: a task and its context would cost more
    // than the blocks.
    if (n <= kLiftPushGrain) {
        body(std::int64_t{0}, n);
        return;
    }
    // A context of its own: a cancellation elsewhere cannot leave reserved
    // slots half written.
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, n, kLiftPushGrain),
        [&](const tbb::blocked_range<std::int64_t>& r) { body(r.begin(), r.end()); }, tbb::auto_partitioner(),
        context);
}

}  // namespace

void lift_blocks3_single(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                         std::int64_t first, BlockAccumulator<3, 3>& out) {
    lift_blocks_single<write3>(blocks, begin, end, lift, first, out);
}

void lift_blocks3_eight(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                        std::int64_t first, BlockAccumulator<3, 3>& out) {
    for (std::int64_t k = begin; k < end; ++k) {
        const HessianBlock3& b = blocks[k];
        const std::int32_t a0 = row_begin(lift, b.row), b0 = row_begin(lift, b.col);
        HessianBlock3* slot = out.blocks.data() + first + 64 * k;
        for (std::int32_t i = 0; i < 8; ++i)
            for (std::int32_t j = 0; j < 8; ++j) write3(entry(lift, a0 + i), entry(lift, b0 + j), b, slot[8 * i + j]);
    }
}

void lift_blocks3(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                  std::int64_t first, const std::int64_t* offsets, BlockAccumulator<3, 3>& out) {
    lift_blocks_ragged<write3>(blocks, begin, end, lift, first, offsets, out);
}

void lift_blocks12(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                   std::int64_t first, const std::int64_t* offsets, BlockAccumulator<12, 12>& out) {
    lift_blocks_ragged<write12>(blocks, begin, end, lift, first, offsets, out);
}

void lift_hessian_push(const StackedLift& lift, const BlockAccumulator<3, 3>& blocks, Assembler& assembler,
                       std::string_view name) {
    const std::int64_t n = blocks.count;
    if (n <= 0) return;
    const HessianBlock3* in = blocks.blocks.data();
    const std::int32_t uniform = lift.uniform_entries_per_point;

    switch (lift.uniform_dofs_per_node) {
        case 3: {
            BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name, false);
            if (uniform == 1) {
                const std::int64_t first = acc.reserve_overwritten_blocks(n);
                run_blocks(n, [&](std::int64_t b, std::int64_t e) { lift_blocks3_single(in, b, e, lift, first, acc); });
            } else if (uniform == 8) {
                const std::int64_t first = acc.reserve_overwritten_blocks(64 * n);
                run_blocks(n, [&](std::int64_t b, std::int64_t e) { lift_blocks3_eight(in, b, e, lift, first, acc); });
            } else {
                std::vector<std::int64_t> offsets;
                slot_offsets(lift, in, n, offsets);
                const std::int64_t first = acc.reserve_overwritten_blocks(offsets.back());
                const std::int64_t* off = offsets.data();
                run_blocks(n, [&](std::int64_t b, std::int64_t e) { lift_blocks3(in, b, e, lift, first, off, acc); });
            }
            return;
        }
        case 12: {
            BlockAccumulator<12, 12>& acc = accumulator12_or_throw(assembler, name, false);
            if (uniform == 1) {
                // Contacts between two bodies put many point blocks on one
                // node pair: summed here into one block per pair, instead of
                // a 12x12 block per point block for the assembler to sum.
                // The calling thread's scratch, by a reference the workers
                // share (the name alone would be each worker's own).
                thread_local NodePairGroups scratch;
                NodePairGroups& groups = scratch;
                group_by_node_pair(lift, in, n, groups);
                const auto G = static_cast<std::int64_t>(groups.pair.size());
                const std::int64_t first = acc.reserve_overwritten_blocks(G);
                // Isolated: while it waits, this thread takes no other push
                // that would reuse its groups.
                tbb::this_task_arena::isolate([&] {
                    run_blocks(G, [&](std::int64_t b, std::int64_t e) {
                        for (std::int64_t q = b; q < e; ++q) {
                            HessianBlock12& out = acc.blocks[static_cast<std::size_t>(first + q)];
                            out.row = groups.pair[static_cast<std::size_t>(q)][0];
                            out.col = groups.pair[static_cast<std::size_t>(q)][1];
                            out.values.fill(0.0);
                            for (std::int32_t i = groups.group_start[static_cast<std::size_t>(q)];
                                 i < groups.group_start[static_cast<std::size_t>(q) + 1]; ++i) {
                                const HessianBlock3& pb = in[groups.members[static_cast<std::size_t>(i)]];
                                add12(entry(lift, row_begin(lift, pb.row)), entry(lift, row_begin(lift, pb.col)), pb,
                                      out);
                            }
                        }
                    });
                });
            } else {
                std::vector<std::int64_t> offsets;
                slot_offsets(lift, in, n, offsets);
                const std::int64_t first = acc.reserve_overwritten_blocks(offsets.back());
                const std::int64_t* off = offsets.data();
                run_blocks(n, [&](std::int64_t b, std::int64_t e) { lift_blocks12(in, b, e, lift, first, off, acc); });
            }
            return;
        }
        default:
            JacobianCoupling::apply(lift, blocks, static_cast<std::int32_t>(n), assembler);
            return;
    }
}

}  // namespace quoril
