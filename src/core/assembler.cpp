/*
 * Checks that state blocks start at offsets that block indices can express. A Hessian block names
 * its row and column in units of its own size k, so node i of a state block at offset o has index
 * o / k + i only if k divides o.
 */
#include "core/assembler.hpp"

#include <stdexcept>
#include <string>

#include "core/state_layout.hpp"

namespace quoril {

void check_block_alignment(std::string_view scope, std::string_view name, std::int64_t offset,
                           std::int32_t dofs_per_node) {
    // Zero is tested first because a remainder by zero is undefined. With 12 DOFs per node, offset
    // 24 passes and offset 27 throws.
    if (dofs_per_node == 0 || offset % dofs_per_node == 0) return;
    throw std::runtime_error(std::string(scope) + ": block '" + std::string(name) + "' is at scalar offset " +
                             std::to_string(offset) + ", not a multiple of its dofs_per_node=" +
                             std::to_string(dofs_per_node) +
                             ". Order blocks largest-K-first (K=12, then K=3, then K=1) so every block is "
                             "self-aligned.");
}

void check_layout_alignment(std::string_view scope, const StateLayout& layout) {
    for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
        const StateBlock& b = layout.blocks[i];
        if (b.kind != BlockKind::Nodal || (b.dofs_per_node != 3 && b.dofs_per_node != 12)) continue;
        check_block_alignment(scope, b.name, layout.block_offset_at(static_cast<BlockId>(i)), b.dofs_per_node);
    }
}

}  // namespace quoril
