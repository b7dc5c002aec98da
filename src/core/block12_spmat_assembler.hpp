#pragma once
// The assembler of a layout of one Nodal block with 12 DOFs per node
// (affine bodies alone): one 12x12 accumulator.

#include "core/uniform_block_assembler.hpp"

namespace quoril {

class Block12SpMatAssembler final : public detail::UniformBlockAssembler<12> {
public:
    Block12SpMatAssembler() : UniformBlockAssembler("Block12SpMatAssembler") {}
    ~Block12SpMatAssembler() override = default;

    BlockAccumulator<12, 12>* accumulator12() override { return &acc_; }
};

}  // namespace quoril
