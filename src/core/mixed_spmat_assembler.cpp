#include "core/mixed_spmat_assembler.hpp"

#include <stdexcept>

#include "core/state_layout.hpp"

namespace quoril {

void MixedSpMatAssembler::analyze(const StateLayout& layout) {
    n = layout.num_dofs();
    padding_ = layout.padding_ranges();
    check_layout_alignment("MixedSpMatAssembler", layout);
}

void MixedSpMatAssembler::begin(std::int64_t count) {
    acc3_.grow_to(count);
    acc3_.reset();
    acc1_.reset();
}

void MixedSpMatAssembler::finalize(std::span<const std::uint8_t> fixed_mask) {
    if (n < 1) throw std::runtime_error("MixedSpMatAssembler::finalize: analyze() not called");
    constexpr const char* scope = "MixedSpMatAssembler::finalize";
    detail::check_index_range(scope, acc3_.count * 9 + acc1_.count, "Hessian entries");
    fixed_.build(n, fixed_mask, padding_);
    triplets_.resize(static_cast<std::size_t>(acc3_.count * 9 + acc1_.count));
    std::size_t at = detail::expand_blocks(acc3_, triplets_, 0);
    detail::expand_blocks(acc1_, triplets_, at);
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
