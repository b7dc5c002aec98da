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
    detail::build_from_triplets(scalars_, scope, n, triplets_, fixed_, matrix);
}

}  // namespace quoril
