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
    acc3_.reset();
    acc3_.grow_to(count);
    acc1_.reset();
}

void MixedSpMatAssembler::finalize(std::span<const std::uint8_t> fixed_mask) {
    if (n < 1) throw std::runtime_error("MixedSpMatAssembler::finalize: analyze() not called");
    constexpr const char* scope = "MixedSpMatAssembler::finalize";
    detail::check_index_range(scope, acc3_.count * 9 + acc1_.count, "Hessian entries");
    fixed_.build(n, fixed_mask, padding_);
    // Read in place: a list of the blocks' scalars would take almost twice
    // the memory of the blocks themselves.
    detail::build_from_two_accumulators(scalars_, scope, n, acc3_, acc1_, fixed_, matrix);
}

}  // namespace quoril
