#pragma once
// The map of the simulator's one state vector: ordered, named DOF blocks,
// the state vector x and one fixed-DOF byte per scalar DOF.
//
// Nodal blocks come first in x, in declaration order; Reduced blocks follow
// them. A Nodal block with 3 or 12 DOFs per node always starts at a multiple
// of its DOFs per node, because Hessian blocks address its nodes by
// offset / 3 and offset / 12. Where the blocks before it end elsewhere,
// padding DOFs fill the gap: they belong to no block, are fixed, and the
// assemblers give them a unit diagonal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace quoril {

enum class BlockKind : std::int32_t { Nodal = 0, Reduced = 1 };

// Index of a block in declaration order; valid for the layout's life.
using BlockId = std::int32_t;

struct StateBlock {
    std::string name;
    std::int32_t count = 0;          // nodes; may be 0
    std::int32_t dofs_per_node = 3;  // 3 positions, 1 scalar, 12 affine
    BlockKind kind = BlockKind::Nodal;
    double scale = 1.0;              // per-DOF scale used by the Newton solver
};

// A run of scalar DOFs [offset, offset + size).
struct DofRange {
    std::int32_t offset = 0;
    std::int32_t size = 0;
};

// Row i holds node i's DOFs.
using BlockValues = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using ConstBlockValues =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

class StateLayout {
public:
    std::vector<StateBlock> blocks;
    Eigen::VectorXd x;
    std::vector<std::uint8_t> fixed_mask;  // non-zero: fixed DOF

    // Appends the block; its id is the number of blocks before the call.
    BlockId add_block(StateBlock block);

    std::int32_t find_block(std::string_view name) const;  // -1 when absent
    bool has_block(std::string_view name) const;
    BlockId block_id_required(std::string_view name) const;
    StateBlock& block(std::string_view name);
    const StateBlock& block(std::string_view name) const;
    std::int32_t block_size(std::string_view name) const;
    std::int32_t block_offset(std::string_view name) const;
    std::int32_t block_offset_at(BlockId id) const;

    // Changes the block's count only; x and fixed_mask keep their length.
    void resize_block(std::string_view name, std::int32_t new_count);

    // Scalar DOFs of the layout, padding included.
    std::int32_t num_dofs() const;

    // Views into x and fixed_mask at the block's offset; valid until the
    // vectors are reallocated. A block reaching past the vector's end throws
    // std::out_of_range.
    BlockValues block_values(std::string_view name);
    ConstBlockValues block_values(std::string_view name) const;
    std::span<std::uint8_t> block_span(std::string_view name);
    std::span<const std::uint8_t> block_span(std::string_view name) const;

    // Resizes the block and rebuilds x and fixed_mask so that every block
    // keeps its values at its new offset; new entries are 0.0 and free.
    void relayout_state(std::string_view name, std::int32_t new_count);

    // Sizes x to num_dofs() zeros and fixed_mask to num_dofs() bytes, zero
    // except for padding DOFs, which are fixed.
    void allocate_state();

    // The padding runs in front of aligned Nodal blocks, in ascending order.
    std::vector<DofRange> padding_ranges() const;

private:
    std::int64_t offset_of(std::size_t index) const;
    std::int64_t total_dofs() const;
    void mark_padding_fixed(std::vector<std::uint8_t>& mask) const;
};

}  // namespace quoril
