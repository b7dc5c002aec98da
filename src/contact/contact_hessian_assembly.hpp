#pragma once
// The contact term's Hessian: the sub-terms' point blocks, merged where
// points ride on several nodes, carried through the term's lift into the
// solver's assembler under the name "ipc_contact".
//
// IpcContactTerm::hessian calls assemble_contact_hessian. The steps:
//   1. gather the point positions from x through the lift;
//   2. size the collector's block list to the sub-terms' summed estimate and
//      let the ten sub-terms fill it (point-indexed 3x3 blocks);
//   3. when a point rides on more than one node (or on dense rows), sum the
//      blocks of equal point pairs first, so that a pair shared by many
//      stencils fans out over the DOFs once;
//   4. push the list through the lift (lift_hessian_push).
// Every step writes slots fixed before its loop: the result is the same for
// any number of threads.
//
// The merge sorts one key per block; a caller that keeps a
// HessianMergeScratch across calls (the four-argument overload) reuses its
// buffers instead of allocating them per call.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/block_accumulator.hpp"
#include "core/hessian_block.hpp"

namespace quoril {
class Assembler;
class BlockSpMatAssembler;
class EnergyTerm;
struct StackedLift;
}  // namespace quoril

namespace quoril::contact {

class IpcContactTerm;

struct HessianMergeScratch;

void assemble_contact_hessian(IpcContactTerm& term, const Eigen::VectorXd& x, Assembler& assembler);
void assemble_contact_hessian(IpcContactTerm& term, const Eigen::VectorXd& x, Assembler& assembler,
                              HessianMergeScratch& scratch);

// Steps 2 to 4 on positions already gathered: the sub-terms write into
// collector, merged receives the merged list when merging applies, and the
// result goes to assembler under name. scratch holds the merge's buffers.
void assemble_point_hessian(std::span<EnergyTerm* const> subterms, const Eigen::VectorXd& positions,
                            const StackedLift& lift, BlockSpMatAssembler& collector, BlockAccumulator<3, 3>& merged,
                            Assembler& assembler, std::string_view name, HessianMergeScratch& scratch);

// Whether blocks must be merged before the push: some point has more than
// one entry, or the lift has dense rows.
bool merges_before_push(const StackedLift& lift);

// A block's place in the merge order: row in the high 32 bits, column in the
// low 32 bits, ties broken by the block's position in its list.
struct BlockSortKey {
    std::uint64_t key = 0;
    std::int32_t index = 0;

    friend bool operator<(const BlockSortKey& a, const BlockSortKey& b) {
        return a.key < b.key || (a.key == b.key && a.index < b.index);
    }
    friend bool operator==(const BlockSortKey&, const BlockSortKey&) = default;
};

inline std::uint64_t block_sort_key(std::int32_t row, std::int32_t col) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(col));
}

// Loop body: keys[i] for blocks [begin, end).
void make_block_sort_keys(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, BlockSortKey* keys);

// Loop body over runs [begin, end) of equal keys in the sorted keys; run u
// covers keys[starts[u] .. starts[u + 1]). out[first + u] gets the row and
// column of the run's first block and the sum of its blocks in key order.
void merge_duplicate_blocks(const HessianBlock3* blocks, const BlockSortKey* keys, const std::int64_t* starts,
                            std::int64_t begin, std::int64_t end, std::int64_t first, HessianBlock3* out);

// Scratch of a merge, kept by the caller between calls.
struct HessianMergeScratch {
    std::vector<BlockSortKey> keys;
    std::vector<std::int64_t> run_starts;
};

// Empties output, then writes one block per distinct (row, col) of the first
// input.count blocks of input, ordered by row, then column; equal pairs are
// summed in their input order.
void merge_hessian_blocks(const BlockAccumulator<3, 3>& input, BlockAccumulator<3, 3>& output,
                          HessianMergeScratch& scratch);

}  // namespace quoril::contact
