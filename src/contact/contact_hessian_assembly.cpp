/*
 * Collects 3x3 point blocks from a set of energy terms and pushes them through a lift into an
 * assembler. Positions are gathered first, the terms then write into the collector's list, and
 * that list goes on either as it stands or after a merge into a second list. The merge sorts small
 * (key, index) records instead of the blocks, then sums runs of equal keys. The input and output
 * of the merge must be different accumulators, because the output is emptied before the input is
 * read.
 */
#include "contact/contact_hessian_assembly.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "contact/ipc_contact_term.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/energy_term.hpp"
#include "core/lift_hessian_push.hpp"
#include "core/task_grain.hpp"
#include "geometry/lifted_point_gather.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril::contact {

namespace {

// Below this many keys a sequential sort is quicker than a parallel one.
constexpr std::size_t kParallelSortThreshold = 500;

// Calls body(begin, end) on disjoint chunks that together cover [0, n), with cheap_grain(n) as the
// grain size. Chunks may run in any order and at the same time, so body must write only to slots
// that follow from its own indices.
template <class Body>
void run_blocks(std::int64_t n, Body&& body) {
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, n, cheap_grain(n)),
        [&](const tbb::blocked_range<std::int64_t>& r) { body(r.begin(), r.end()); }, tbb::auto_partitioner(),
        context);
}

}  // namespace

// Row 2, column 5 gives the key 2 * 2^32 + 5 = 8589934597. The block's position is kept in 32
// bits, which bounds the length of the list this can index.
void make_block_sort_keys(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, BlockSortKey* keys) {
    for (std::int64_t i = begin; i < end; ++i)
        keys[i] = {block_sort_key(blocks[i].row, blocks[i].col), static_cast<std::int32_t>(i)};
}

// With starts = {0, 2, 3} and first = 0, run 0 adds up the blocks behind keys 0 and 1 into out[0],
// and run 1 copies the block behind key 2 to out[1]. Since starts[u + 1] is read, starts needs one
// entry past the last run.
void merge_duplicate_blocks(const HessianBlock3* blocks, const BlockSortKey* keys, const std::int64_t* starts,
                            std::int64_t begin, std::int64_t end, std::int64_t first, HessianBlock3* out) {
    for (std::int64_t u = begin; u < end; ++u) {
        const std::int64_t s = starts[u], e = starts[u + 1];
        HessianBlock3& o = out[first + u];
        // Copying the whole block also sets the row and column; a run has at least one key, so
        // keys[s] exists.
        o = blocks[keys[s].index];
        for (std::int64_t j = s + 1; j < e; ++j) {
            const HessianBlock3& b = blocks[keys[j].index];
            // Floating-point sums depend on their order. The index tie-break in the sort fixes
            // that order, so the result does not vary with the thread count.
            for (int k = 0; k < 9; ++k) o.values[static_cast<std::size_t>(k)] += b.values[static_cast<std::size_t>(k)];
        }
    }
}

void merge_hessian_blocks(const BlockAccumulator<3, 3>& input, BlockAccumulator<3, 3>& output,
                          HessianMergeScratch& scratch) {
    // Done before the early return, so an empty input does not leave the previous call's blocks in
    // output.
    output.reset();
    const std::int64_t n = input.count;
    if (n <= 0) return;
    const HessianBlock3* in = input.blocks.data();

    std::vector<BlockSortKey>& keys = scratch.keys;
    keys.resize(static_cast<std::size_t>(n));
    BlockSortKey* k = keys.data();
    run_blocks(n, [&](std::int64_t b, std::int64_t e) { make_block_sort_keys(in, b, e, k); });
    // (key, index) pairs are distinct, so any sort gives the same order.
    if (keys.size() >= kParallelSortThreshold) {
        tbb::parallel_sort(keys.begin(), keys.end());
    } else {
        std::sort(keys.begin(), keys.end());
    }

    // Sorted keys 3, 7, 7 give the starts 0 and 1, so two output blocks.
    std::vector<std::int64_t>& starts = scratch.run_starts;
    starts.clear();
    for (std::int64_t i = 0; i < n; ++i)
        if (i == 0 || keys[static_cast<std::size_t>(i)].key != keys[static_cast<std::size_t>(i) - 1].key)
            starts.push_back(i);
    const auto runs = static_cast<std::int64_t>(starts.size());
    // End marker: it closes the last run. It is added after runs is taken, so it is not counted as
    // a run.
    starts.push_back(n);

    const std::int64_t first = output.reserve_hessian_blocks(runs);
    // Fetched after the reservation, which may move the block storage.
    HessianBlock3* out = output.blocks.data();
    const std::int64_t* st = starts.data();
    run_blocks(runs, [&](std::int64_t b, std::int64_t e) { merge_duplicate_blocks(in, k, st, b, e, first, out); });
}

bool merges_before_push(const StackedLift& lift) { return lift.max_entries_per_point > 1 || lift.has_dense; }

void assemble_point_hessian(std::span<EnergyTerm* const> subterms, const Eigen::VectorXd& positions,
                            const StackedLift& lift, BlockSpMatAssembler& collector, BlockAccumulator<3, 3>& merged,
                            Assembler& assembler, std::string_view name, HessianMergeScratch& scratch) {
    // This is the collector's own list, so whatever the sub-terms write through collector shows up
    // here.
    BlockAccumulator<3, 3>& points = *collector.accumulator3();
    std::int64_t estimate = 0;
    for (const EnergyTerm* t : subterms) estimate += t->hessian_nnz_estimate();
    points.reset();
    points.grow_to(estimate);
    for (EnergyTerm* t : subterms) t->hessian(positions, collector);

    const BlockAccumulator<3, 3>* list = &points;
    if (merges_before_push(lift)) {
        merge_hessian_blocks(points, merged, scratch);
        list = &merged;
    }
    if (list->count == 0) return;
    lift_hessian_push(lift, *list, assembler, name);
}

void assemble_contact_hessian(IpcContactTerm& term, const Eigen::VectorXd& x, Assembler& assembler,
                              HessianMergeScratch& scratch) {
    const StackedLift& lift = *term.lift;
    // Must come first: the sub-terms are evaluated at term.positions, which would otherwise still
    // belong to an earlier x.
    gather_lifted_points(lift, x, term.positions);
    const std::array<EnergyTerm*, 10> subterms = term.subterms();
    assemble_point_hessian(subterms, term.positions, lift, term.collector, term.dof_blocks, assembler, term.name(),
                           scratch);
}

void assemble_contact_hessian(IpcContactTerm& term, const Eigen::VectorXd& x, Assembler& assembler) {
    HessianMergeScratch scratch;
    assemble_contact_hessian(term, x, assembler, scratch);
}

}  // namespace quoril::contact
