/*
 * Assembles a Hessian of 12x12 blocks into one sparse matrix. analyze() records size and padding,
 * begin() empties the accumulator for the terms to fill, and finalize() comes last. It hands whole
 * blocks to the block builder when the DOF count divides by 12, and otherwise expands them into
 * scalar triplets.
 */
#include "core/block12_spmat_assembler.hpp"

#include <stdexcept>

#include "core/state_layout.hpp"

namespace quoril {

void Block12SpMatAssembler::analyze(const StateLayout& layout) {
    n = layout.num_dofs();
    padding_ = layout.padding_ranges();
    check_layout_alignment("Block12SpMatAssembler", layout);
}

void Block12SpMatAssembler::begin(std::int64_t count) {
    acc12_.grow_to(count);
    acc12_.reset();
}

void Block12SpMatAssembler::finalize(std::span<const std::uint8_t> fixed_mask) {
    // A layout without DOFs ends here too, since it leaves n at 0.
    if (n < 1) throw std::runtime_error("Block12SpMatAssembler::finalize: analyze() not called");
    constexpr const char* scope = "Block12SpMatAssembler::finalize";
    fixed_.build(n, fixed_mask, padding_);
    if (n % 12 == 0) {
        fixed_.block_nodes(12, diag_);
        const auto& blocks = acc12_.blocks;
        // The builder gets pointers into the accumulator's storage, so no slot may be reserved
        // until it returns: a reservation can move the blocks.
        blocks_.build(
            scope, n, acc12_.count,
            [&blocks](std::int64_t i) {
                const auto& b = blocks[static_cast<std::size_t>(i)];
                return std::pair<std::int32_t, std::int32_t>(b.row, b.col);
            },
            [&blocks](std::int64_t i) { return blocks[static_cast<std::size_t>(i)].values.data(); }, diag_,
            fixed_.bytes(), matrix);
        return;
    }
    detail::check_index_range(scope, acc12_.count * 144, "Hessian entries");
    // 144 triplets per block: 10 blocks list 1440 entries.
    triplets_.resize(static_cast<std::size_t>(acc12_.count) * 144);
    detail::expand_blocks(acc12_, triplets_, 0);
    scalars_.build(
        scope, n, static_cast<std::int64_t>(triplets_.size()),
        [this](std::int64_t i) {
            const ScalarTriplet& t = triplets_[static_cast<std::size_t>(i)];
            return std::pair<std::int32_t, std::int32_t>(t.row, t.col);
        },
        [this](std::int64_t i) { return &triplets_[static_cast<std::size_t>(i)].value; }, fixed_.list(),
        fixed_.bytes(), matrix);
}

}  // namespace quoril
