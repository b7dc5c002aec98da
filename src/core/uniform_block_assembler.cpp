/*
 * Turns accumulated B x B blocks into one sparse matrix. analyze() records the layout's size and
 * padding, begin() readies the accumulator for a pass, and finalize() reads both, so they run in
 * that order.
 */
#include "core/uniform_block_assembler.hpp"

#include <stdexcept>

#include "core/state_layout.hpp"

namespace quoril::detail {

template <int B>
void UniformBlockAssembler<B>::analyze(const StateLayout& layout) {
    n = layout.num_dofs();
    padding_ = layout.padding_ranges();
    check_layout_alignment(name_, layout);
}

template <int B>
void UniformBlockAssembler<B>::begin(std::int64_t count) {
    acc_.reset();
    acc_.grow_to(count);
}

template <int B>
void UniformBlockAssembler<B>::finalize(std::span<const std::uint8_t> fixed_mask) {
    if (n < 1) throw std::runtime_error(scope_ + ": analyze() not called");
    const std::string_view scope = scope_;
    // Rebuilt on every call, so the mask may change between finalizes without a new analyze();
    // both paths below read it.
    fixed_.build(n, fixed_mask, padding_);
    // With B = 12, n = 24 takes the block path, while n = 30 leaves a remainder of 6 and goes
    // scalar by scalar.
    if (n % B == 0) {
        fixed_.block_nodes(B, diag_);
        const auto& blocks = acc_.blocks;
        blocks_.build(
            scope, n, acc_.count,
            [&blocks](std::int64_t i) {
                const auto& b = blocks[static_cast<std::size_t>(i)];
                return std::pair<std::int32_t, std::int32_t>(b.row, b.col);
            },
            [&blocks](std::int64_t i) { return blocks[static_cast<std::size_t>(i)].values.data(); }, diag_,
            fixed_.bytes(), matrix);
        return;
    }
    // A layout with blocks of other sizes: assemble scalar by scalar.
    check_index_range(scope, acc_.count * B * B, "Hessian entries");
    // One triplet per scalar entry: 2 blocks at B = 12 make 288.
    triplets_.resize(static_cast<std::size_t>(acc_.count) * B * B);
    expand_blocks(acc_, triplets_, 0);
    build_from_triplets(scalars_, scope, n, triplets_, fixed_, matrix);
}

// The member definitions live in this source, so another B needs its instantiation here.
template class UniformBlockAssembler<3>;
template class UniformBlockAssembler<12>;

}  // namespace quoril::detail
