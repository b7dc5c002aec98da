/*
 * Assembles the Hessian from block accumulators of nine shapes and a list of loose scalar entries,
 * folding DOFs that a constraint eliminates onto their anchors. analyze() indexes the fold and the
 * kind of each DOF, begin() empties the stores, and finalize() picks a route: 3x3 blocks read
 * whole without a fold, grouped by anchor node when whole nodes fold, or listed as scalars when
 * single DOFs do. Floating-point sums depend on their order, so the shortcuts are taken only where
 * they keep the order of the scalar list.
 */
#include "core/coupled_scalar_assembler.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <type_traits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/dof_constraint.hpp"
#include "core/state_layout.hpp"

namespace quoril {

// A constraint that eliminates nothing counts as none, so the assembly takes the route without a
// fold.
bool CoupledScalarAssembler::folds() const { return constraint != nullptr && constraint->has_eliminations; }

void CoupledScalarAssembler::analyze(const StateLayout& layout) {
    n = layout.num_dofs();
    padding_ = layout.padding_ranges();
    check_layout_alignment("CoupledScalarAssembler", layout);
    // The fold indexes the constraint's rows unchecked.
    if (folds()) constraint->validate(n);
    // Must precede index_dof_kinds(), which reads the node offsets and anchors filled here.
    index_node_rows();
    index_dof_kinds(layout);
}

// Moves the previous index aside, rebuilds it and raises fold_generation_ if the two differ.
// finalize() passes that number to the groupings of folded blocks.
void CoupledScalarAssembler::index_node_rows() {
    // The groups of folded blocks hold while every node keeps its anchor
    // nodes (weights are read at each assembly): analyze() runs every step.
    const std::vector<std::int32_t> old_rows = std::move(node_row_), old_offsets = std::move(node_offsets_);
    const std::vector<NodeAnchor> old_anchors = std::move(node_anchors_);
    const bool old_fold = node_fold_;
    index_node_fold();
    // Only node numbers are compared among the anchors: a weight going from 0.5 to 0.4 keeps the
    // generation, an anchor moving from node 7 to node 8 raises it. The offsets are compared
    // first, which also settles that both anchor lists split into the same rows.
    const bool same = node_fold_ == old_fold && node_row_ == old_rows && node_offsets_ == old_offsets &&
                      std::equal(node_anchors_.begin(), node_anchors_.end(), old_anchors.begin(), old_anchors.end(),
                                 [](const NodeAnchor& a, const NodeAnchor& b) { return a.node == b.node; });
    if (!same) ++fold_generation_;
}

// Builds a compressed row index: node_row_ gives a node's row or -1, and node_offsets_ bounds that
// row in node_anchors_. It is all or nothing: one eliminated node that cannot fold whole empties
// the index and leaves node_fold_ false, which sends finalize() to the fold by single DOFs.
void CoupledScalarAssembler::index_node_fold() {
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
        // Bits are compared because one stored weight stands for all three components; a tolerance
        // would change the result against the scalar fold.
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    };
    // A node folds whole when its three DOFs are eliminated onto the same
    // anchor nodes, component by component, with the same weights.
    auto index = [&]() {
        for (const std::int32_t e : c.eliminated_dofs) {
            const std::int32_t node = e / 3;
            // DOFs after the last full triple belong to no node. With n = 11, nb is 3, and an
            // eliminated DOF 9 gives node 3 and refuses the node fold.
            if (node >= nb) return false;
            // The first eliminated DOF of a node handles all three, so the others find the row
            // already set.
            if (node_row_[static_cast<std::size_t>(node)] >= 0) continue;
            std::int32_t first[3], len[3];
            for (std::int32_t k = 0; k < 3; ++k) {
                const auto d = static_cast<std::size_t>(3 * node + k);
                const std::int32_t r = d < c.dof_row.size() ? c.dof_row[d] : -1;
                // A component that is not eliminated, or lies past the end of dof_row, means the
                // node folds only in part.
                if (r < 0) return false;
                first[k] = c.row_offsets[static_cast<std::size_t>(r)];
                len[k] = c.row_offsets[static_cast<std::size_t>(r) + 1] - first[k];
            }
            if (len[1] != len[0] || len[2] != len[0] || len[0] > std::numeric_limits<std::uint16_t>::max()) {
                return false;
            }
            for (std::int32_t j = 0; j < len[0]; ++j) {
                const DofConstraint::Entry& a = c.entries[static_cast<std::size_t>(first[0] + j)];
                // Component k must lean on component k of the anchor. Rows listing DOFs 12, 13 and
                // 14 become anchor node 4; a first row listing DOF 13 mixes components, which a
                // single weight per node cannot express.
                if (a.dof % 3 != 0) return false;
                for (std::int32_t k = 1; k < 3; ++k) {
                    const DofConstraint::Entry& b = c.entries[static_cast<std::size_t>(first[k] + j)];
                    if (b.dof != a.dof + k || !same_bits(b.weight, a.weight)) return false;
                }
            }
            // The row number is taken before the closing offset is pushed: node_offsets_ starts as
            // {0}, so the first node gets row 0 and spans offsets 0 to 1.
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
    // A refusal can come after some nodes were accepted; their rows are dropped so that no partial
    // index remains.
    if (!node_fold_) {
        node_row_.clear();
        node_offsets_.clear();
        node_anchors_.clear();
    }
}

// Labels each DOF with the kind of its block, then collects for each folded node the kinds its
// anchors have. rect_apart() uses both to tell which parts of the matrix a block can reach.
void CoupledScalarAssembler::index_dof_kinds(const StateLayout& layout) {
    // Kind codes: 0 a 1-DOF block, 1 a 3-DOF one, 2 a 12-DOF one, 3 anything
    // else (padding, reduced coordinates); 4 marks an index outside.
    dof_kind_.assign(static_cast<std::size_t>(std::max(n, 0)), 3);
    for (std::size_t b = 0; b < layout.blocks.size(); ++b) {
        const StateBlock& blk = layout.blocks[b];
        if (blk.kind != BlockKind::Nodal) continue;
        const int k = blk.dofs_per_node;
        const std::uint8_t code = k == 1 ? 0 : k == 3 ? 1 : k == 12 ? 2 : 3;
        const std::int32_t first = layout.block_offset_at(static_cast<BlockId>(b));
        // Computed in 64 bits so that count times k cannot overflow; the loop then clips the range
        // to [0, n).
        const std::int64_t last = static_cast<std::int64_t>(first) + static_cast<std::int64_t>(blk.count) * k;
        for (std::int64_t d = std::max<std::int64_t>(first, 0); d < std::min<std::int64_t>(last, n); ++d) {
            dof_kind_[static_cast<std::size_t>(d)] = code;
        }
    }
    // Without a node fold node_offsets_ is empty, and size() - 1 would wrap around.
    anchor_kinds_.assign(node_offsets_.empty() ? 0 : node_offsets_.size() - 1, 0);
    for (std::size_t r = 0; r + 1 < node_offsets_.size(); ++r) {
        for (std::int32_t k = node_offsets_[r]; k < node_offsets_[r + 1]; ++k) {
            const std::int32_t node = node_anchors_[static_cast<std::size_t>(k)].node;
            for (std::int32_t c = 0; c < 3; ++c) {
                // A bit mask rather than a code, since anchors may differ in kind: one 3-DOF and
                // one 12-DOF anchor give bits 1 and 2, the value 6.
                anchor_kinds_[r] |= static_cast<std::uint8_t>(1u << dof_kind_[static_cast<std::size_t>(3 * node + c)]);
            }
        }
    }
}

namespace {

constexpr std::uint32_t outside_kind = 1u << 4;
// Bit 31 cannot collide with a pair from kind_pairs(), whose highest bit is 5 * 4 + 4 = 24.
constexpr std::uint32_t unfoldable = 1u << 31;

// The pairs (row kind, column kind) of entries a block may land on, one bit
// per pair, from the kinds its rows and its columns may have.
std::uint32_t kind_pairs(std::uint32_t rows, std::uint32_t cols) {
    std::uint32_t out = 0;
    for (int a = 0; a < 5; ++a) {
        if (!(rows >> a & 1u)) continue;
        for (int b = 0; b < 5; ++b) {
            // A 3-DOF row kind against a 1-DOF column kind sets bit 5 * 1 + 0 = 5, the transposed
            // pair bit 1. Blocks whose masks have no common bit cannot share an entry.
            if (cols >> b & 1u) out |= 1u << (5 * a + b);
        }
    }
    return out;
}

}  // namespace

// Whether the 3x1 and 1x3 blocks may be summed ahead of the scalar items
// that come before them in the list (12-DOF blocks and their couplings,
// 1x1 blocks): no entry of theirs is an entry of those, none is shared
// between the two shapes, and their 1-DOF side is never folded.
bool CoupledScalarAssembler::rect_apart() const {
    // The test compares kinds of DOFs, not positions, so it may refuse blocks that never meet but
    // does not accept ones that do. A refusal only means that these blocks are listed as scalars.
    const bool fold = folds();
    auto kinds = [this, fold](std::int64_t d) -> std::uint32_t {
        if (d < 0 || d >= n) return outside_kind;
        if (fold) {
            const std::int32_t r = node_row(static_cast<std::int32_t>(d / 3));
            // A folded DOF contributes at its anchors, so their kinds count in place of its own.
            if (r >= 0) return anchor_kinds_[static_cast<std::size_t>(r)];
        }
        return 1u << dof_kind_[static_cast<std::size_t>(d)];
    };
    auto eliminated = [this, fold](std::int64_t d) {
        return fold && d >= 0 && d < n && node_row(static_cast<std::int32_t>(d / 3)) >= 0;
    };
    auto pairs = [&](const auto& acc, bool rect) {
        using Block = typename std::remove_cvref_t<decltype(acc)>::Block;
        constexpr int R = Block::rows, C = Block::cols;
        return tbb::parallel_reduce(
            tbb::blocked_range<std::int64_t>(0, acc.count, 4096), std::uint32_t{0},
            [&](const tbb::blocked_range<std::int64_t>& r, std::uint32_t m) {
                for (std::int64_t i = r.begin(); i < r.end(); ++i) {
                    const Block& b = acc.blocks[static_cast<std::size_t>(i)];
                    // Both indices at -1 mark a reserved slot left unwritten; without this test it
                    // would count as lying outside the matrix.
                    if (b.row == -1 && b.col == -1) continue;
                    std::uint32_t rk = 0, ck = 0;
                    for (int a = 0; a < R; ++a) rk |= kinds(static_cast<std::int64_t>(R) * b.row + a);
                    for (int c = 0; c < C; ++c) ck |= kinds(static_cast<std::int64_t>(C) * b.col + c);
                    m |= kind_pairs(rk, ck);
                    if (rect && ((rk | ck) & outside_kind)) m |= unfoldable;
                    // With a single row, b.row is itself a scalar DOF number and can be looked up
                    // directly.
                    if (rect && R == 1 && eliminated(b.row)) m |= unfoldable;
                    if (rect && C == 1 && eliminated(b.col)) m |= unfoldable;
                }
                return m;
            },
            std::bit_or<>());
    };
    const std::uint32_t m31 = pairs(acc3x1_, true);
    const std::uint32_t m13 = pairs(acc1x3_, true);
    // A common bit means a 3x1 and a 1x3 block might add to the same entry, where reading them by
    // shape could change the order of the sum.
    if (((m31 | m13) & unfoldable) || (m31 & m13)) return false;
    // The sink is left out because its entries follow the 3x1 and 1x3 blocks in the scalar list as
    // well, so reading those blocks ahead does not overtake it.
    const std::uint32_t before = pairs(acc12_, false) | pairs(acc1_, false) | pairs(acc12x3_, false) |
                                 pairs(acc3x12_, false) | pairs(acc12x1_, false) | pairs(acc1x12_, false);
    return (before & (m31 | m13)) == 0;
}

void CoupledScalarAssembler::begin(std::int64_t count) {
    // Reset comes before grow_to(): with count at 0, growing frees the old store before reserving
    // the new one, so both are not held at once. The estimate goes to the 3x3 store alone; the
    // others grow as slots are reserved.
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

    // Scalar entries outside the 3x3 blocks, R * C per block: two 12x12 blocks and one 12x3 block
    // give 288 + 36 = 324.
    const std::int64_t rest = 144 * acc12_.count + acc1_.count + 36 * (acc12x3_.count + acc3x12_.count) +
                              12 * (acc12x1_.count + acc1x12_.count) + 3 * (acc3x1_.count + acc1x3_.count) +
                              static_cast<std::int64_t>(sink_.size());
    detail::check_index_range(scope, 9 * acc3_.count + rest, "Hessian entries");
    // Without a fold, or with one that maps whole nodes, the 3x3 blocks are
    // read whole and only the rest is listed scalar by scalar; a fold that
    // maps single DOFs lists them all.
    const bool fold = folds();
    const bool scalar3 = fold && !node_fold_;
    // The 3x1 and 1x3 blocks are read whole too where that keeps every
    // entry's order of summation.
    const bool rect = !scalar3 && acc3x1_.count + acc1x3_.count > 0 && rect_apart();
    rect_whole_ = rect;
    // Has to match what the expansions and the sink copy below write, as they fill the resized
    // list through a running index. Ten 3x3 and four 3x1 blocks, all read whole, leave 12 - 12 = 0
    // entries to list.
    const std::int64_t listed =
        (scalar3 ? 9 * acc3_.count : 0) + rest - (rect ? 3 * (acc3x1_.count + acc1x3_.count) : 0);
    triplets_.resize(static_cast<std::size_t>(listed));
    std::size_t at = 0;
    // The order of these calls is the summation order that rect_apart() relies on: 3x1 and 1x3
    // blocks after the other shapes, the sink last. Moving a call means revising the mask there.
    if (scalar3) at = detail::expand_blocks(acc3_, triplets_, at);
    at = detail::expand_blocks(acc12_, triplets_, at);
    at = detail::expand_blocks(acc1_, triplets_, at);
    at = detail::expand_blocks(acc12x3_, triplets_, at);
    at = detail::expand_blocks(acc3x12_, triplets_, at);
    at = detail::expand_blocks(acc12x1_, triplets_, at);
    at = detail::expand_blocks(acc1x12_, triplets_, at);
    if (!rect) {
        at = detail::expand_blocks(acc3x1_, triplets_, at);
        at = detail::expand_blocks(acc1x3_, triplets_, at);
    }
    std::copy(sink_.begin(), sink_.end(), triplets_.begin() + static_cast<std::ptrdiff_t>(at));

    if (!fold) {
        fixed_.build(n, fixed_mask, padding_);
        // When the 3x1 and 1x3 entries are already among the triplets, no3x1_ and no1x3_ take the
        // place of the filled stores, which would otherwise be added twice.
        blocks_.build(
            scope, n, acc3_, rect ? acc3x1_ : no3x1_, rect ? acc1x3_ : no1x3_,
            static_cast<std::int64_t>(triplets_.size()),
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
        // A kept DOF maps to itself and counts once. An eliminated DOF with an empty anchor list
        // counts zero, so its entries vanish.
        if (r < 0) return 1;
        return c.row_offsets[static_cast<std::size_t>(r) + 1] - c.row_offsets[static_cast<std::size_t>(r)];
    };
    const std::size_t T = triplets_.size();
    // The fold runs in two passes: count the outputs of each triplet, then write them. After the
    // running sum, fan_out_[i] is where triplet i starts, so the tasks of the second pass write
    // disjoint ranges.
    fan_out_.resize(T + 1);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, T, 8192), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const ScalarTriplet& t = triplets_[i];
            fan_out_[i + 1] = (t.row == -1 && t.col == -1) ? 0 : fan(t.row) * fan(t.col);
        }
    });
    fan_out_[0] = 0;
    // Counts 6, 0 and 1 become the offsets 0, 6, 6, 7.
    for (std::size_t i = 0; i < T; ++i) fan_out_[i + 1] += fan_out_[i];
    // The added room holds one diagonal entry per eliminated DOF, written after the parallel pass.
    const std::int64_t folded_total = fan_out_[T] + static_cast<std::int64_t>(c.eliminated_dofs.size());
    detail::check_index_range(scope, folded_total, "folded Hessian entries");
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
            // A kept DOF is treated as a list of one anchor, itself with weight 1, so the double
            // loop below covers kept and eliminated rows and columns alike.
            const DofConstraint::Entry* rb = rr < 0 ? &self_r : c.entries.data() + c.row_offsets[rr];
            const DofConstraint::Entry* re = rr < 0 ? &self_r + 1 : c.entries.data() + c.row_offsets[rr + 1];
            const DofConstraint::Entry* cb = rc < 0 ? &self_c : c.entries.data() + c.row_offsets[rc];
            const DofConstraint::Entry* ce = rc < 0 ? &self_c + 1 : c.entries.data() + c.row_offsets[rc + 1];
            // A value of 8 whose row has two anchors of weight 0.5 and whose column has one of
            // weight 0.25 yields two entries of 1.
            for (const DofConstraint::Entry* pr = rb; pr != re; ++pr) {
                for (const DofConstraint::Entry* pc = cb; pc != ce; ++pc) {
                    *dst++ = ScalarTriplet{pr->dof, pc->dof, pr->weight * pc->weight * t.value};
                }
            }
        }
    });
    std::size_t k = static_cast<std::size_t>(fan_out_[T]);
    // The entries of an eliminated DOF have moved to its anchors; the 1 on its diagonal keeps its
    // row from being empty, which would make the matrix singular.
    for (std::int32_t e : c.eliminated_dofs) folded_[k++] = ScalarTriplet{e, e, 1.0};
    fixed_.build(n, fixed_mask, padding_, c.eliminated_dofs);

    // On this route the 3x3 blocks were listed with the rest, so folded_ holds the whole matrix
    // and the scalar builder is enough.
    if (!node_fold_) {
        detail::build_from_triplets(scalars_, scope, n, folded_, fixed_, matrix);
        return;
    }
    // The unfolded list is scratch from here on: let the solver have its
    // bytes (it is listed anew at the next assembly).
    std::vector<ScalarTriplet>().swap(triplets_);
    std::vector<std::int64_t>().swap(fan_out_);
    // Every folded 3x3 entry precedes the rest in the scalar list, so summing
    // the blocks first keeps the list's order in every entry. The 3x1 and 1x3
    // blocks are grouped only where they are read whole.
    const NodeFold nf{*this};
    const BlockAccumulator<3, 1>& a31 = rect ? acc3x1_ : no3x1_;
    const BlockAccumulator<1, 3>& a13 = rect ? acc1x3_ : no1x3_;
    bool regrouped = runs33_.group(scope, n, acc3_, nf, fold_generation_);
    // The call stands left of the || so that it runs even if an earlier shape was regrouped; the
    // other way round, short-circuiting would skip it and leave this shape's groups out of date.
    regrouped = runs31_.group(scope, n, a31, nf, fold_generation_) || regrouped;
    regrouped = runs13_.group(scope, n, a13, nf, fold_generation_) || regrouped;
    // These are raw pointers into the groupings, which must not be regrouped until build_grouped()
    // returns.
    const detail::BlockScalarCscBuilder::Runs runs = {
        detail::BlockScalarCscBuilder::RunIndex{runs33_.unique.data(), runs33_.row.data()},
        detail::BlockScalarCscBuilder::RunIndex{runs31_.unique.data(), runs31_.row.data()},
        detail::BlockScalarCscBuilder::RunIndex{runs13_.unique.data(), runs13_.row.data()}};
    blocks_.build_grouped(
        scope, n, runs, regrouped,
        [&](int k, std::int32_t run, std::size_t e, auto&& add) {
            // k follows the order of the runs above: 0 for 3x3, 1 for 3x1, 2 for 1x3. Block values
            // are read here at each assembly, so groups that were kept still give new sums.
            if (k == 0) runs33_.sum(run, e, acc3_, nf, add);
            if (k == 1) runs31_.sum(run, e, a31, nf, add);
            if (k == 2) runs13_.sum(run, e, a13, nf, add);
        },
        static_cast<std::int64_t>(folded_.size()),
        [this](std::int64_t i) {
            const ScalarTriplet& t = folded_[static_cast<std::size_t>(i)];
            return std::pair<std::int32_t, std::int32_t>(t.row, t.col);
        },
        [this](std::int64_t i) { return &folded_[static_cast<std::size_t>(i)].value; }, fixed_.list(),
        fixed_.bytes(), matrix);
}

}  // namespace quoril
