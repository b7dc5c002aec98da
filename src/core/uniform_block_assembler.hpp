#pragma once
// The assembler of layouts whose blocks all have B DOFs per node: one B x B
// accumulator. BlockSpMatAssembler (B = 3) and Block12SpMatAssembler
// (B = 12) are this class under their own names.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/SparseCore>

#include "core/assembler.hpp"
#include "core/csc_builder.hpp"

namespace quoril::detail {

template <int B>
class UniformBlockAssembler : public Assembler {
public:
    void analyze(const StateLayout& layout) override;
    void begin(std::int64_t count) override;
    void finalize(std::span<const std::uint8_t> fixed_mask) override;

    // Dimension recorded by analyze(); 0 until then.
    std::int32_t n = 0;

protected:
    // name: the concrete assembler's, used in its error messages.
    explicit UniformBlockAssembler(std::string_view name) : name_(name), scope_(std::string(name) + "::finalize") {}

    BlockAccumulator<B, B> acc_;

public:
    // The finalized Hessian, n x n, both triangles, compressed.
    Eigen::SparseMatrix<double> matrix;

private:
    std::string_view name_;
    std::string scope_;  // "<name>::finalize"
    std::vector<DofRange> padding_;
    FixedDofs fixed_;
    CscBuilder<B> blocks_;
    CscBuilder<1> scalars_;  // when n is not a multiple of B
    std::vector<ScalarTriplet> triplets_;
    std::vector<std::int32_t> diag_;
};

extern template class UniformBlockAssembler<3>;
extern template class UniformBlockAssembler<12>;

}  // namespace quoril::detail
