#include "core/coupled_scalar_assembler.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/dof_constraint.hpp"
#include "core/state_layout.hpp"

namespace quoril {

bool CoupledScalarAssembler::folds() const { return constraint != nullptr && constraint->has_eliminations; }

void CoupledScalarAssembler::analyze(const StateLayout& layout) {
    n = layout.num_dofs();
    padding_ = layout.padding_ranges();
    check_layout_alignment("CoupledScalarAssembler", layout);
    // The fold indexes the constraint's rows unchecked.
    if (folds()) constraint->validate(n);
    index_node_rows();
}

void CoupledScalarAssembler::index_node_rows() {
    node_fold_ = false;
    node_row_.clear();
    node_offsets_.clear();
    node_anchors_.clear();
    if (!folds()) return;
    const DofConstraint& c = *constraint;
    const std::int32_t nb = n / 3;
    node_row_.assign(static_cast<std::size_t>(std::max(nb, 0)), -1);
    node_offsets_.push_back(0);
    auto same_bits = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    };
    // A node folds whole when its three DOFs are eliminated onto the same
    // anchor nodes, component by component, with the same weights.
    auto index = [&]() {
        for (const std::int32_t e : c.eliminated_dofs) {
            const std::int32_t node = e / 3;
            if (node >= nb) return false;
            if (node_row_[static_cast<std::size_t>(node)] >= 0) continue;
            std::int32_t first[3], len[3];
            for (std::int32_t k = 0; k < 3; ++k) {
                const auto d = static_cast<std::size_t>(3 * node + k);
                const std::int32_t r = d < c.dof_row.size() ? c.dof_row[d] : -1;
                if (r < 0) return false;
                first[k] = c.row_offsets[static_cast<std::size_t>(r)];
                len[k] = c.row_offsets[static_cast<std::size_t>(r) + 1] - first[k];
            }
            if (len[1] != len[0] || len[2] != len[0] || len[0] > std::numeric_limits<std::uint16_t>::max()) {
                return false;
            }
            for (std::int32_t j = 0; j < len[0]; ++j) {
                const DofConstraint::Entry& a = c.entries[static_cast<std::size_t>(first[0] + j)];
                if (a.dof % 3 != 0) return false;
                for (std::int32_t k = 1; k < 3; ++k) {
                    const DofConstraint::Entry& b = c.entries[static_cast<std::size_t>(first[k] + j)];
                    if (b.dof != a.dof + k || !same_bits(b.weight, a.weight)) return false;
                }
            }
            node_row_[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(node_offsets_.size() - 1);
            for (std::int32_t j = 0; j < len[0]; ++j) {
                const DofConstraint::Entry& a = c.entries[static_cast<std::size_t>(first[0] + j)];
                node_anchors_.push_back({a.dof / 3, a.weight});
            }
            node_offsets_.push_back(static_cast<std::int32_t>(node_anchors_.size()));
        }
        return true;
    };
    node_fold_ = index();
    if (!node_fold_) {
        node_row_.clear();
        node_offsets_.clear();
        node_anchors_.clear();
    }
}

// Lists the 3x3 blocks of the fold in the order the scalar fold lists their
// entries: block by block, anchor pairs row anchor first.
void CoupledScalarAssembler::fold_blocks3() {
    const std::int64_t count = acc3_.count;
    auto fan = [this](std::int32_t node) -> std::int64_t {
        const std::int32_t r = node_row(node);
        if (r < 0) return 1;
        return node_offsets_[static_cast<std::size_t>(r) + 1] - node_offsets_[static_cast<std::size_t>(r)];
    };
    fan3_.resize(static_cast<std::size_t>(count) + 1);
    fan3_[0] = 0;
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, count, 8192), [&](const tbb::blocked_range<std::int64_t>& r) {
        for (std::int64_t i = r.begin(); i < r.end(); ++i) {
            const HessianBlock<3, 3>& b = acc3_.blocks[static_cast<std::size_t>(i)];
            fan3_[static_cast<std::size_t>(i) + 1] = (b.row == -1 && b.col == -1) ? 0 : fan(b.row) * fan(b.col);
        }
    });
    for (std::int64_t i = 0; i < count; ++i) fan3_[static_cast<std::size_t>(i) + 1] += fan3_[static_cast<std::size_t>(i)];
    detail::check_index_range("CoupledScalarAssembler::finalize", fan3_[static_cast<std::size_t>(count)],
                              "folded 3x3 blocks");
    folded3_.resize(static_cast<std::size_t>(fan3_[static_cast<std::size_t>(count)]));
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, count, 8192), [&](const tbb::blocked_range<std::int64_t>& r) {
        for (std::int64_t i = r.begin(); i < r.end(); ++i) {
            const auto at = static_cast<std::size_t>(fan3_[static_cast<std::size_t>(i)]);
            if (fan3_[static_cast<std::size_t>(i) + 1] == static_cast<std::int64_t>(at)) continue;
            const HessianBlock<3, 3>& b = acc3_.blocks[static_cast<std::size_t>(i)];
            const std::int64_t lr = fan(b.row), lc = fan(b.col);
            Folded3* dst = folded3_.data() + at;
            for (std::int64_t k = 0; k < lr; ++k) {
                for (std::int64_t l = 0; l < lc; ++l) {
                    *dst++ = Folded3{static_cast<std::int32_t>(i), static_cast<std::uint16_t>(k),
                                     static_cast<std::uint16_t>(l)};
                }
            }
        }
    });
}

void CoupledScalarAssembler::begin(std::int64_t count) {
    acc3_.reset();
    acc3_.grow_to(count);
    acc12_.reset();
    acc1_.reset();
    acc12x3_.reset();
    acc3x12_.reset();
    acc12x1_.reset();
    acc1x12_.reset();
    acc3x1_.reset();
    acc1x3_.reset();
    sink_.clear();
}

void CoupledScalarAssembler::finalize(std::span<const std::uint8_t> fixed_mask) {
    if (n < 1) throw std::runtime_error("CoupledScalarAssembler::finalize: analyze() not called");
    constexpr const char* scope = "CoupledScalarAssembler::finalize";

    const std::int64_t rest = 144 * acc12_.count + acc1_.count + 36 * (acc12x3_.count + acc3x12_.count) +
                              12 * (acc12x1_.count + acc1x12_.count) + 3 * (acc3x1_.count + acc1x3_.count) +
                              static_cast<std::int64_t>(sink_.size());
    detail::check_index_range(scope, 9 * acc3_.count + rest, "Hessian entries");
    // Without a fold, or with one that maps whole nodes, the 3x3 blocks are
    // read whole and only the rest is listed scalar by scalar; a fold that
    // maps single DOFs lists them all.
    const bool fold = folds();
    const bool scalar3 = fold && !node_fold_;
    triplets_.resize(static_cast<std::size_t>((scalar3 ? 9 * acc3_.count : 0) + rest));
    std::size_t at = 0;
    if (scalar3) at = detail::expand_blocks(acc3_, triplets_, at);
    at = detail::expand_blocks(acc12_, triplets_, at);
    at = detail::expand_blocks(acc1_, triplets_, at);
    at = detail::expand_blocks(acc12x3_, triplets_, at);
    at = detail::expand_blocks(acc3x12_, triplets_, at);
    at = detail::expand_blocks(acc12x1_, triplets_, at);
    at = detail::expand_blocks(acc1x12_, triplets_, at);
    at = detail::expand_blocks(acc3x1_, triplets_, at);
    at = detail::expand_blocks(acc1x3_, triplets_, at);
    std::copy(sink_.begin(), sink_.end(), triplets_.begin() + static_cast<std::ptrdiff_t>(at));

    if (!fold) {
        fixed_.build(n, fixed_mask, padding_);
        blocks_.build(
            scope, n, acc3_, no3x1_, no1x3_, static_cast<std::int64_t>(triplets_.size()),
            [this](std::int64_t i) {
                const ScalarTriplet& t = triplets_[static_cast<std::size_t>(i)];
                return std::pair<std::int32_t, std::int32_t>(t.row, t.col);
            },
            [this](std::int64_t i) { return &triplets_[static_cast<std::size_t>(i)].value; }, fixed_.list(),
            fixed_.bytes(), matrix);
        return;
    }

    const DofConstraint& c = *constraint;
    const std::size_t rows_n = c.dof_row.size();
    // Anchor list of DOF d: [begin, end) into entries, or d itself.
    auto row_of = [&c, rows_n](std::int32_t d) -> std::int32_t {
        return d >= 0 && static_cast<std::size_t>(d) < rows_n ? c.dof_row[static_cast<std::size_t>(d)] : -1;
    };
    auto fan = [&c, &row_of](std::int32_t d) -> std::int64_t {
        const std::int32_t r = row_of(d);
        if (r < 0) return 1;
        return c.row_offsets[static_cast<std::size_t>(r) + 1] - c.row_offsets[static_cast<std::size_t>(r)];
    };
    const std::size_t T = triplets_.size();
    fan_out_.resize(T + 1);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, T, 8192), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const ScalarTriplet& t = triplets_[i];
            fan_out_[i + 1] = (t.row == -1 && t.col == -1) ? 0 : fan(t.row) * fan(t.col);
        }
    });
    fan_out_[0] = 0;
    for (std::size_t i = 0; i < T; ++i) fan_out_[i + 1] += fan_out_[i];
    if (node_fold_) fold_blocks3();
    const std::int64_t folded_total = fan_out_[T] + static_cast<std::int64_t>(c.eliminated_dofs.size());
    detail::check_index_range(scope, folded_total + (node_fold_ ? 9 * static_cast<std::int64_t>(folded3_.size()) : 0),
                              "folded Hessian entries");
    folded_.resize(static_cast<std::size_t>(folded_total));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, T, 8192), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const ScalarTriplet& t = triplets_[i];
            if (fan_out_[i + 1] == fan_out_[i]) continue;
            ScalarTriplet* dst = folded_.data() + fan_out_[i];
            const std::int32_t rr = row_of(t.row);
            const std::int32_t rc = row_of(t.col);
            const DofConstraint::Entry self_r{t.row, 1.0};
            const DofConstraint::Entry self_c{t.col, 1.0};
            const DofConstraint::Entry* rb = rr < 0 ? &self_r : c.entries.data() + c.row_offsets[rr];
            const DofConstraint::Entry* re = rr < 0 ? &self_r + 1 : c.entries.data() + c.row_offsets[rr + 1];
            const DofConstraint::Entry* cb = rc < 0 ? &self_c : c.entries.data() + c.row_offsets[rc];
            const DofConstraint::Entry* ce = rc < 0 ? &self_c + 1 : c.entries.data() + c.row_offsets[rc + 1];
            for (const DofConstraint::Entry* pr = rb; pr != re; ++pr) {
                for (const DofConstraint::Entry* pc = cb; pc != ce; ++pc) {
                    *dst++ = ScalarTriplet{pr->dof, pc->dof, pr->weight * pc->weight * t.value};
                }
            }
        }
    });
    std::size_t k = static_cast<std::size_t>(fan_out_[T]);
    for (std::int32_t e : c.eliminated_dofs) folded_[k++] = ScalarTriplet{e, e, 1.0};
    fixed_.build(n, fixed_mask, padding_, c.eliminated_dofs);

    if (!node_fold_) {
        detail::build_from_triplets(scalars_, scope, n, folded_, fixed_, matrix);
        return;
    }
    // Every folded 3x3 entry precedes the rest in the scalar list, so summing
    // the blocks first keeps the list's order in every entry.
    blocks_.build_from(
        scope, n, FoldedBlocks33(*this), no3x1_, no1x3_, static_cast<std::int64_t>(folded_.size()),
        [this](std::int64_t i) {
            const ScalarTriplet& t = folded_[static_cast<std::size_t>(i)];
            return std::pair<std::int32_t, std::int32_t>(t.row, t.col);
        },
        [this](std::int64_t i) { return &folded_[static_cast<std::size_t>(i)].value; }, fixed_.list(),
        fixed_.bytes(), matrix);
}

}  // namespace quoril
