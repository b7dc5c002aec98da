#pragma once
// The assembler of everything that couples blocks of different kinds: a
// 12-DOF block beside other Nodal blocks, Reduced blocks, or eliminated
// DOFs. It exposes every accumulator and the coupled scalar sink, and folds
// eliminated DOFs into their anchors: the matrix is P^T H P, with a unit
// diagonal on the eliminated DOFs. Blocks are read whole wherever that sums
// every entry in the order of the list of all their scalars.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/SparseCore>

#include "core/assembler.hpp"
#include "core/csc_builder.hpp"

namespace quoril {

class DofConstraint;

class CoupledScalarAssembler final : public Assembler {
public:
    // constraint is not owned; it must outlive the assembler (may be null).
    explicit CoupledScalarAssembler(const DofConstraint* constraint = nullptr) : constraint(constraint) {}
    ~CoupledScalarAssembler() override = default;

    void analyze(const StateLayout& layout) override;
    void begin(std::int64_t count) override;
    void finalize(std::span<const std::uint8_t> fixed_mask) override;

    std::vector<ScalarTriplet>* coupled_scalar_sink() override { return &sink_; }
    BlockAccumulator<3, 3>* accumulator3() override { return &acc3_; }
    BlockAccumulator<1, 1>* accumulator1() override { return &acc1_; }
    BlockAccumulator<12, 12>* accumulator12() override { return &acc12_; }
    BlockAccumulator<12, 3>* rect_accumulator_12x3() override { return &acc12x3_; }
    BlockAccumulator<3, 12>* rect_accumulator_3x12() override { return &acc3x12_; }
    BlockAccumulator<12, 1>* rect_accumulator_12x1() override { return &acc12x1_; }
    BlockAccumulator<1, 12>* rect_accumulator_1x12() override { return &acc1x12_; }
    BlockAccumulator<3, 1>* rect_accumulator_3x1() override { return &acc3x1_; }
    BlockAccumulator<1, 3>* rect_accumulator_1x3() override { return &acc1x3_; }

    // Fixed DOFs of the last finalize(): the mask, padding and eliminated
    // DOFs, one byte per DOF of the matrix.
    std::span<const std::uint8_t> fixed_dofs() const { return fixed_.bytes(); }

    // Whether the constraint eliminates whole nodes only, so that the fold
    // keeps 3x3 blocks whole (set by analyze()).
    bool folds_whole_nodes() const { return node_fold_; }

    // Whether the last finalize() read the 3x1 and 1x3 blocks whole.
    bool read_rect_blocks_whole() const { return rect_whole_; }

    std::int32_t n = 0;
    Eigen::SparseMatrix<double> matrix;
    const DofConstraint* constraint = nullptr;

private:
    bool folds() const;
    void index_node_rows();
    void index_dof_kinds(const StateLayout& layout);
    bool rect_apart() const;

    // A folded block: block src of an accumulator times anchor k of its row
    // node and anchor l of its column node (0 for a side that is not folded).
    struct Folded {
        std::int32_t src;
        std::uint16_t k, l;
    };
    struct NodeAnchor {
        std::int32_t node;
        double weight;
    };
    template <int R, int C>
    void fold_blocks(const BlockAccumulator<R, C>& acc, std::vector<Folded>& out);

    // Folded blocks as the block builder reads them: each entry the product
    // the scalar fold forms, (row weight x column weight) x value. A 3-row
    // side folds by nodes; a 1-row side is never eliminated.
    template <int R, int C>
    class FoldedBlocks {
    public:
        FoldedBlocks(const CoupledScalarAssembler& a, const BlockAccumulator<R, C>& acc,
                     const std::vector<Folded>& items)
            : a_(a), acc_(acc), items_(items) {}
        std::int64_t count() const { return static_cast<std::int64_t>(items_.size()); }
        std::pair<std::int32_t, std::int32_t> key(std::int64_t i) const {
            const Folded& f = items_[static_cast<std::size_t>(i)];
            const HessianBlock<R, C>& b = acc_.blocks[static_cast<std::size_t>(f.src)];
            return {R == 3 ? a_.anchor_node(b.row, f.k) : b.row, C == 3 ? a_.anchor_node(b.col, f.l) : b.col};
        }
        double value(std::int64_t i, std::size_t e) const {
            const Folded& f = items_[static_cast<std::size_t>(i)];
            const HessianBlock<R, C>& b = acc_.blocks[static_cast<std::size_t>(f.src)];
            const double wr = R == 3 ? a_.anchor_weight(b.row, f.k) : 1.0;
            const double wc = C == 3 ? a_.anchor_weight(b.col, f.l) : 1.0;
            return wr * wc * b.values[e];
        }

    private:
        const CoupledScalarAssembler& a_;
        const BlockAccumulator<R, C>& acc_;
        const std::vector<Folded>& items_;
    };

    // Node rows: node_row_[node] indexes node_offsets_, or -1.
    std::int32_t node_row(std::int32_t node) const {
        const auto i = static_cast<std::size_t>(node);
        return node >= 0 && i < node_row_.size() ? node_row_[i] : -1;
    }
    std::int32_t anchor_node(std::int32_t node, std::uint16_t k) const {
        const std::int32_t r = node_row(node);
        return r < 0 ? node : anchor(r, k).node;
    }
    double anchor_weight(std::int32_t node, std::uint16_t k) const {
        const std::int32_t r = node_row(node);
        return r < 0 ? 1.0 : anchor(r, k).weight;
    }
    const NodeAnchor& anchor(std::int32_t r, std::uint16_t k) const {
        return node_anchors_[static_cast<std::size_t>(node_offsets_[static_cast<std::size_t>(r)] + k)];
    }

    BlockAccumulator<3, 3> acc3_;
    BlockAccumulator<12, 12> acc12_;
    BlockAccumulator<1, 1> acc1_;
    BlockAccumulator<12, 3> acc12x3_;
    BlockAccumulator<3, 12> acc3x12_;
    BlockAccumulator<12, 1> acc12x1_;
    BlockAccumulator<1, 12> acc1x12_;
    BlockAccumulator<3, 1> acc3x1_;
    BlockAccumulator<1, 3> acc1x3_;
    std::vector<ScalarTriplet> sink_;

    std::vector<DofRange> padding_;
    detail::FixedDofs fixed_;
    detail::CscBuilder<1> scalars_;        // with a fold of single DOFs
    detail::BlockScalarCscBuilder blocks_;  // otherwise
    // Kept empty: where a 3x1 or 1x3 block shares an entry with an earlier
    // item of the scalar list, they all stay in the list, in its order.
    BlockAccumulator<3, 1> no3x1_;
    BlockAccumulator<1, 3> no1x3_;
    std::vector<ScalarTriplet> triplets_;
    std::vector<ScalarTriplet> folded_;
    std::vector<std::int64_t> fan_out_;

    // Set by analyze() when every eliminated DOF belongs to a node whose three
    // DOFs ride the same anchor nodes with the same weights: the fold then
    // maps 3x3 blocks to 3x3 blocks, which are grouped whole.
    bool node_fold_ = false;
    bool rect_whole_ = false;
    std::vector<std::int32_t> node_row_;
    std::vector<std::int32_t> node_offsets_;
    std::vector<NodeAnchor> node_anchors_;
    std::vector<Folded> folded3_, folded31_, folded13_;
    std::vector<std::int64_t> fan_blocks_;

    // Per DOF, the kind of its block (1-, 3-, 12-DOF, other), and per node row
    // the kinds its anchors' DOFs have: where the entries of a block may land.
    std::vector<std::uint8_t> dof_kind_;
    std::vector<std::uint8_t> anchor_kinds_;
};

}  // namespace quoril
