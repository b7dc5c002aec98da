#pragma once
// The assembler of layouts with 1-DOF and 3-DOF Nodal blocks side by side
// (rod twists, shell directors): a 3x3 and a 1x1 accumulator, and 3x1 and
// 1x3 ones for the couplings between the two.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/SparseCore>

#include "core/assembler.hpp"
#include "core/csc_builder.hpp"

namespace quoril {

class MixedSpMatAssembler final : public Assembler {
public:
    MixedSpMatAssembler() = default;
    ~MixedSpMatAssembler() override = default;

    void analyze(const StateLayout& layout) override;
    void begin(std::int64_t count) override;
    void finalize(std::span<const std::uint8_t> fixed_mask) override;
    BlockAccumulator<3, 3>* accumulator3() override { return &acc3_; }
    BlockAccumulator<1, 1>* accumulator1() override { return &acc1_; }
    BlockAccumulator<3, 1>* rect_accumulator_3x1() override { return &acc3x1_; }
    BlockAccumulator<1, 3>* rect_accumulator_1x3() override { return &acc1x3_; }

    std::int32_t n = 0;
    Eigen::SparseMatrix<double> matrix;

private:
    BlockAccumulator<3, 3> acc3_;
    BlockAccumulator<1, 1> acc1_;
    BlockAccumulator<3, 1> acc3x1_;
    BlockAccumulator<1, 3> acc1x3_;
    std::vector<DofRange> padding_;
    detail::FixedDofs fixed_;
    detail::BlockScalarCscBuilder builder_;
};

}  // namespace quoril
