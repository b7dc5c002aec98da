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
#include "core/folded_runs.hpp"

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
    void index_node_fold();
    void index_dof_kinds(const StateLayout& layout);
    bool rect_apart() const;

    struct NodeAnchor {
        std::int32_t node;
        double weight;
    };

    // The node fold as FoldedRuns reads it.
    struct NodeFold {
        const CoupledScalarAssembler& a;
        std::int64_t fan(std::int32_t node) const {
            const std::int32_t r = a.node_row(node);
            if (r < 0) return 1;
            return a.node_offsets_[static_cast<std::size_t>(r) + 1] - a.node_offsets_[static_cast<std::size_t>(r)];
        }
        std::int32_t anchor(std::int32_t node, std::uint16_t k) const { return a.anchor_node(node, k); }
        double weight(std::int32_t node, std::uint16_t k) const { return a.anchor_weight(node, k); }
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
    // Bumped when analyze() finds a node riding other anchor nodes than
    // before: the folded blocks are grouped again.
    std::uint64_t fold_generation_ = 0;
    detail::FoldedRuns<3, 3> runs33_;
    detail::FoldedRuns<3, 1> runs31_;
    detail::FoldedRuns<1, 3> runs13_;

    // Per DOF, the kind of its block (1-, 3-, 12-DOF, other), and per node row
    // the kinds its anchors' DOFs have: where the entries of a block may land.
    std::vector<std::uint8_t> dof_kind_;
    std::vector<std::uint8_t> anchor_kinds_;
};

}  // namespace quoril
