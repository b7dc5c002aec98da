#pragma once
// The assembler of layouts whose blocks all have 3 DOFs per node: one 3x3
// accumulator.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/SparseCore>

#include "core/assembler.hpp"
#include "core/csc_builder.hpp"

namespace quoril {

class BlockSpMatAssembler final : public Assembler {
public:
    BlockSpMatAssembler() = default;
    ~BlockSpMatAssembler() override = default;

    void analyze(const StateLayout& layout) override;
    void begin(std::int64_t count) override;
    void finalize(std::span<const std::uint8_t> fixed_mask) override;
    BlockAccumulator<3, 3>* accumulator3() override { return &acc3_; }

    // Dimension recorded by analyze(); 0 until then.
    std::int32_t n = 0;
    // The finalized Hessian, n x n, both triangles, compressed.
    Eigen::SparseMatrix<double> matrix;

private:
    BlockAccumulator<3, 3> acc3_;
    std::vector<DofRange> padding_;
    detail::FixedDofs fixed_;
    detail::CscBuilder<3> blocks_;
    detail::CscBuilder<1> scalars_;  // when n is not a multiple of 3
    std::vector<ScalarTriplet> triplets_;
    std::vector<std::int32_t> diag_;
};

}  // namespace quoril
