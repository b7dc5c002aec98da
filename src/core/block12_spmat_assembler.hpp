#pragma once
// The assembler of a layout of one Nodal block with 12 DOFs per node
// (affine bodies alone): one 12x12 accumulator.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/SparseCore>

#include "core/assembler.hpp"
#include "core/csc_builder.hpp"

namespace quoril {

class Block12SpMatAssembler final : public Assembler {
public:
    Block12SpMatAssembler() = default;
    ~Block12SpMatAssembler() override = default;

    void analyze(const StateLayout& layout) override;
    void begin(std::int64_t count) override;
    void finalize(std::span<const std::uint8_t> fixed_mask) override;
    BlockAccumulator<12, 12>* accumulator12() override { return &acc12_; }

    std::int32_t n = 0;
    Eigen::SparseMatrix<double> matrix;

private:
    BlockAccumulator<12, 12> acc12_;
    std::vector<DofRange> padding_;
    detail::FixedDofs fixed_;
    detail::CscBuilder<12> blocks_;
    detail::CscBuilder<1> scalars_;  // when n is not a multiple of 12
    std::vector<ScalarTriplet> triplets_;
    std::vector<std::int32_t> diag_;
};

}  // namespace quoril
