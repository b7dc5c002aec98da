#pragma once
// The assembler of layouts whose blocks all have 3 DOFs per node: one 3x3
// accumulator.

#include "core/uniform_block_assembler.hpp"

namespace quoril {

class BlockSpMatAssembler final : public detail::UniformBlockAssembler<3> {
public:
    BlockSpMatAssembler() : UniformBlockAssembler("BlockSpMatAssembler") {}
    ~BlockSpMatAssembler() override = default;

    BlockAccumulator<3, 3>* accumulator3() override { return &acc_; }
};

}  // namespace quoril
