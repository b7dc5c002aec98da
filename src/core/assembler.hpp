#pragma once
// The object between the energy terms' Hessian blocks and the one sparse
// matrix of the linear solve. Terms fetch a typed accumulator (see
// accumulator_access.hpp), reserve slots and fill them; finalize() expands
// the blocks, sums duplicates, and turns fixed DOFs into identity rows and
// columns.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/block_accumulator.hpp"
#include "core/hessian_block.hpp"

namespace quoril {

class StateLayout;

class Assembler {
public:
    virtual ~Assembler() = default;

    // Start of every solve: records the layout's DOF count and checks that
    // block-addressed blocks are aligned.
    virtual void analyze(const StateLayout& layout) = 0;
    // Start of one assembly; count is the summed block estimate of all terms,
    // a hint for the room to set aside.
    virtual void begin(std::int64_t count) = 0;
    // Builds the matrix from this assembly's blocks. A DOF is fixed where
    // fixed_mask is non-zero (DOFs beyond its end are free) and at padding.
    virtual void finalize(std::span<const std::uint8_t> fixed_mask) = 0;

    // Cross-block scalar entries; appended on the calling thread only.
    virtual std::vector<ScalarTriplet>* coupled_scalar_sink() { return nullptr; }

    virtual BlockAccumulator<3, 3>* accumulator3() { return nullptr; }
    virtual BlockAccumulator<1, 1>* accumulator1() { return nullptr; }
    virtual BlockAccumulator<12, 12>* accumulator12() { return nullptr; }

    // Entry points for code that pushes on behalf of a term.
    virtual BlockAccumulator<3, 3>* accumulator3_for() { return accumulator3(); }
    virtual BlockAccumulator<1, 1>* accumulator1_for() { return accumulator1(); }
    virtual BlockAccumulator<12, 12>* accumulator12_for() { return accumulator12(); }

    virtual BlockAccumulator<12, 3>* rect_accumulator_12x3() { return nullptr; }
    virtual BlockAccumulator<3, 12>* rect_accumulator_3x12() { return nullptr; }
    virtual BlockAccumulator<12, 1>* rect_accumulator_12x1() { return nullptr; }
    virtual BlockAccumulator<1, 12>* rect_accumulator_1x12() { return nullptr; }
    virtual BlockAccumulator<3, 1>* rect_accumulator_3x1() { return nullptr; }
    virtual BlockAccumulator<1, 3>* rect_accumulator_1x3() { return nullptr; }
};

// Throws std::runtime_error "<scope>: block '<name>' is at scalar offset <o>,
// not a multiple of its dofs_per_node=<k>. ..." unless offset is a multiple
// of dofs_per_node. Used by every assembler's analyze().
void check_block_alignment(std::string_view scope, std::string_view name, std::int64_t offset,
                           std::int32_t dofs_per_node);

// Checks every Nodal block of the layout with 3 or 12 DOFs per node.
void check_layout_alignment(std::string_view scope, const StateLayout& layout);

}  // namespace quoril
