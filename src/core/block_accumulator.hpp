#pragma once
// The store of dense Hessian blocks of one shape that energy terms reserve
// and fill, usually from parallel worker tasks.
//
// Protocol: on the calling thread, reserve k slots with
// reserve_hessian_blocks(k); then write the row, col and values of slots
// first .. first + k - 1, each slot from one task. Reserved slots are handed
// out empty (unwritten marker, zero values), so a slot a term leaves alone
// contributes nothing, never a block of an earlier assembly. A reservation
// may move the storage: keep indices, not pointers, across reservations.
//
// Storage grows as slots are reserved, by doubling, and is kept from one
// assembly to the next; an estimate given up front only sets aside address
// space, so one far above what the terms push costs no resident memory.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/hessian_block.hpp"

namespace quoril {

template <int R, int C = R>
class BlockAccumulator {
public:
    using Block = HessianBlock<R, C>;

    // The most blocks one accumulator may hold: their scalar entries must be
    // countable by the sparse matrix's 32-bit indices.
    static constexpr std::int64_t max_blocks = std::numeric_limits<std::int32_t>::max() / (R * C);

    // Only grows; entries at and beyond count are leftovers and ignored.
    std::vector<Block> blocks;
    // Slots reserved since the last reset.
    std::int64_t count = 0;

    // Reserves k slots and returns the index of the first.
    std::int64_t reserve_hessian_blocks(std::int64_t k) {
        if (k < 0) {
            throw std::invalid_argument("BlockAccumulator::reserve_hessian_blocks: cannot reserve a negative number (" +
                                        std::to_string(k) + ") of blocks");
        }
        const std::int64_t first = count;
        const std::int64_t end = first + k;
        if (end > max_blocks) {
            throw std::length_error("BlockAccumulator::reserve_hessian_blocks: " + std::to_string(end) + " blocks of " +
                                    std::to_string(R) + "x" + std::to_string(C) +
                                    " exceed the 32-bit index range of the sparse matrix");
        }
        const std::int64_t old_size = static_cast<std::int64_t>(blocks.size());
        // Slots left from an earlier assembly are cleared; grown ones are new.
        clear_range(first, std::min(end, old_size));
        if (old_size < end) {
            // Doubling keeps an assembly's many small reservations amortised.
            const auto capacity = static_cast<std::int64_t>(blocks.capacity());
            if (end > capacity) blocks.reserve(static_cast<std::size_t>(std::min(std::max(end, 2 * capacity), max_blocks)));
            blocks.resize(static_cast<std::size_t>(end));
        }
        count = end;
        return first;
    }

    // Reserves k slots that the caller writes whole (row, col and every value)
    // before the assembly reads them: slots left from an earlier assembly are
    // handed out as they are rather than cleared first.
    std::int64_t reserve_overwritten_blocks(std::int64_t k) {
        const std::int64_t first = count;
        if (k >= 0 && first + k <= static_cast<std::int64_t>(blocks.size())) {
            count = first + k;
            return first;
        }
        return reserve_hessian_blocks(k);
    }

    // Sets aside address space for n slots without reserving or touching any:
    // an estimate above what is pushed costs no resident memory. Growth
    // doubles, so that an estimate creeping up from step to step moves the
    // store rarely; with nothing reserved, the old store goes first.
    void grow_to(std::int64_t n) {
        if (n > max_blocks) {
            throw std::length_error("BlockAccumulator: an estimate of " + std::to_string(n) + " blocks of " +
                                    std::to_string(R) + "x" + std::to_string(C) +
                                    " exceeds the 32-bit index range of the sparse matrix");
        }
        const auto capacity = static_cast<std::int64_t>(blocks.capacity());
        if (n <= capacity) return;
        if (count == 0) std::vector<Block>().swap(blocks);
        blocks.reserve(static_cast<std::size_t>(std::min(std::max(n, 2 * capacity), max_blocks)));
    }

    // Starts a new assembly: nothing is reserved, storage is kept.
    void reset() { count = 0; }

private:
    void clear_range(std::int64_t begin, std::int64_t end) {
        if (end <= begin) return;
        constexpr std::int64_t grain = 4096;
        if (end - begin <= grain) {
            std::fill(blocks.begin() + begin, blocks.begin() + end, Block{});
            return;
        }
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(begin, end, grain),
                          [this](const tbb::blocked_range<std::int64_t>& r) {
                              std::fill(blocks.begin() + r.begin(), blocks.begin() + r.end(), Block{});
                          });
    }
};

using BlockAccumulator3 = BlockAccumulator<3, 3>;
using BlockAccumulator1 = BlockAccumulator<1, 1>;
using BlockAccumulator12 = BlockAccumulator<12, 12>;

}  // namespace quoril
