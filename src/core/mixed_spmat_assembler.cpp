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
    acc3x1_.reset();
    acc1x3_.reset();
}

void MixedSpMatAssembler::finalize(std::span<const std::uint8_t> fixed_mask) {
    if (n < 1) throw std::runtime_error("MixedSpMatAssembler::finalize: analyze() not called");
    constexpr const char* scope = "MixedSpMatAssembler::finalize";
    detail::check_index_range(scope, acc3_.count * 9 + 3 * (acc3x1_.count + acc1x3_.count) + acc1_.count,
                              "Hessian entries");
    fixed_.build(n, fixed_mask, padding_);
    // Read in place, the 3x3 blocks whole: a list of their scalars, or a
    // pattern kept per scalar, would take more memory than the blocks.
    builder_.build(
        scope, n, acc3_, acc3x1_, acc1x3_, acc1_.count,
        [this](std::int64_t i) { return detail::block_scalar_key(acc1_, i); },
        [this](std::int64_t i) { return detail::block_scalar_value(acc1_, i); }, fixed_.list(), fixed_.bytes(),
        matrix);
}

}  // namespace quoril
