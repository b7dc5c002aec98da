#pragma once
// The assembler of everything that couples blocks of different kinds: a
// 12-DOF block beside other Nodal blocks, Reduced blocks, or eliminated
// DOFs. It exposes every accumulator and the coupled scalar sink, and folds
// eliminated DOFs into their anchors: the matrix is P^T H P, with a unit
// diagonal on the eliminated DOFs.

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

    std::int32_t n = 0;
    Eigen::SparseMatrix<double> matrix;
    const DofConstraint* constraint = nullptr;

private:
    bool folds() const;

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
    detail::CscBuilder<1> scalars_;        // with a fold
    detail::BlockScalarCscBuilder blocks_;  // without
    // Kept empty: the 3x1 and 1x3 blocks stay in the scalar list, after the
    // 12-DOF ones, in the order every other item keeps.
    BlockAccumulator<3, 1> no3x1_;
    BlockAccumulator<1, 3> no1x3_;
    std::vector<ScalarTriplet> triplets_;
    std::vector<ScalarTriplet> folded_;
    std::vector<std::int64_t> fan_out_;
};

}  // namespace quoril
