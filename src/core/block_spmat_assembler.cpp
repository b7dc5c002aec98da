/*
 * Assembles a Hessian of 3x3 node blocks into one sparse matrix. A solve calls analyze() for the
 * size and padding; an assembly then runs begin(), the terms' pushes and finalize(), in that
 * order. The blocks go whole to the block builder if the DOF count is a multiple of 3, otherwise
 * through a scalar triplet list.
 */
#include "core/block_spmat_assembler.hpp"

#include <stdexcept>

#include "core/state_layout.hpp"

namespace quoril {

void BlockSpMatAssembler::analyze(const StateLayout& layout) {
    n = layout.num_dofs();
    padding_ = layout.padding_ranges();
    check_layout_alignment("BlockSpMatAssembler", layout);
}

void BlockSpMatAssembler::begin(std::int64_t count) {
    acc3_.grow_to(count);
    acc3_.reset();
}

void BlockSpMatAssembler::finalize(std::span<const std::uint8_t> fixed_mask) {
    if (n < 1) throw std::runtime_error("BlockSpMatAssembler::finalize: analyze() not called");
    constexpr const char* scope = "BlockSpMatAssembler::finalize";
    fixed_.build(n, fixed_mask, padding_);
    // Whole blocks need a matrix that splits into 3-DOF nodes: n = 12 gives four of them, while n
    // = 13 leaves one DOF over and takes the scalar route.
    if (n % 3 == 0) {
        fixed_.block_nodes(3, diag_);
        const auto& blocks = acc3_.blocks;
        blocks_.build(
            scope, n, acc3_.count,
            [&blocks](std::int64_t i) {
                const auto& b = blocks[static_cast<std::size_t>(i)];
                return std::pair<std::int32_t, std::int32_t>(b.row, b.col);
            },
            [&blocks](std::int64_t i) { return blocks[static_cast<std::size_t>(i)].values.data(); }, diag_,
            fixed_.bytes(), matrix);
        return;
    }
    // A layout with blocks of other sizes: assemble scalar by scalar.
    detail::check_index_range(scope, acc3_.count * 9, "Hessian entries");
    // A block with row 2 and column 5 covers scalar rows 6 to 8 and columns 15 to 17, hence nine
    // triplets per block.
    triplets_.resize(static_cast<std::size_t>(acc3_.count) * 9);
    detail::expand_blocks(acc3_, triplets_, 0);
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
