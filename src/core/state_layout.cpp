/*
 * Derives where each named block lies in the state vector and keeps x and fixed_mask in line with
 * that map. Offsets are not stored: lay_out recomputes them from the block list on request, so
 * adding or resizing a block moves later ones without bookkeeping. x and fixed_mask keep their old
 * length until allocate_state or relayout_state rebuilds them, so the view functions compare a
 * block's end with the real vector length. Sums run in 64 bits and are held to the 32-bit limit in
 * add_block and resize_block, which is what lets the public getters narrow their results to int32.
 */
#include "core/state_layout.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace quoril {

namespace {

constexpr std::int64_t max_dofs = std::numeric_limits<std::int32_t>::max();

// Nodal blocks addressed in Hessian-block units start on their own grid.
bool needs_alignment(const StateBlock& b) {
    // Other nodal sizes, such as 1 DOF per node, pack directly behind the block before them.
    return b.kind == BlockKind::Nodal && (b.dofs_per_node == 3 || b.dofs_per_node == 12);
}

// Both factors are widened before the product, so an oversized block is measured correctly and can
// be refused: 1,000,000,000 nodes of 3 DOFs give 3,000,000,000, which 32 bits could not hold.
std::int64_t size_of(const StateBlock& b) {
    return static_cast<std::int64_t>(b.count) * static_cast<std::int64_t>(b.dofs_per_node);
}

// The smallest multiple of k not below v, for v >= 0 and k > 0: round_up(4, 3) is 6 / 3 * 3 = 6,
// and round_up(6, 3) stays 6 because 8 / 3 truncates to 2.
std::int64_t round_up(std::int64_t v, std::int64_t k) { return (v + k - 1) / k * k; }

// Offsets of all blocks and the total, padding included.
std::int64_t lay_out(const std::vector<StateBlock>& blocks, std::vector<std::int64_t>* offsets) {
    if (offsets) offsets->assign(blocks.size(), 0);
    // Two passes give Nodal blocks the front of the vector whatever the declaration order. With 4
    // scalar nodes, a Reduced block of 5 DOFs and 2 nodes of 3 DOFs, declared in that order, the
    // offsets are 0, 12 and 6, and the total is 17.
    std::int64_t nodal_end = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const StateBlock& b = blocks[i];
        if (b.kind != BlockKind::Nodal) continue;
        // The rounding applies to an empty block too, so a block with count 0 can still leave
        // padding in front of it; padding_ranges follows the same rule.
        if (needs_alignment(b)) nodal_end = round_up(nodal_end, b.dofs_per_node);
        if (offsets) (*offsets)[i] = nodal_end;
        nodal_end += size_of(b);
    }
    std::int64_t end = nodal_end;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const StateBlock& b = blocks[i];
        if (b.kind == BlockKind::Nodal) continue;
        if (offsets) (*offsets)[i] = end;
        end += size_of(b);
    }
    return end;
}

}  // namespace

BlockId StateLayout::add_block(StateBlock b) {
    if (find_block(b.name) >= 0) {
        throw std::runtime_error("StateLayout::add_block: duplicate block name '" + b.name + "'");
    }
    if (b.count < 0 || b.dofs_per_node < 0) {
        throw std::invalid_argument("StateLayout::add_block: block '" + b.name + "' has count " +
                                    std::to_string(b.count) + " and dofs_per_node " +
                                    std::to_string(b.dofs_per_node) + "; both must be >= 0");
    }
    if (b.kind != BlockKind::Nodal && b.kind != BlockKind::Reduced) {
        throw std::invalid_argument("StateLayout::add_block: block '" + b.name + "' has an unknown BlockKind");
    }
    // The block is appended before measuring because its size alone does not tell the new total:
    // alignment may add padding, too. When the total is too large it is popped again, so a refused
    // block leaves the layout as it was.
    blocks.push_back(std::move(b));
    if (lay_out(blocks, nullptr) > max_dofs) {
        // The name was moved into the list with the block, so it is copied out before pop_back
        // destroys it for the message.
        const std::string name = blocks.back().name;
        blocks.pop_back();
        throw std::length_error("StateLayout::add_block: block '" + name + "' would make the state exceed " +
                                std::to_string(max_dofs) + " DOFs");
    }
    return static_cast<BlockId>(blocks.size() - 1);
}

std::int32_t StateLayout::find_block(std::string_view name) const {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The first match wins; add_block refuses a name already present, so blocks added through
        // it have at most one match.
        if (blocks[i].name.size() == name.size() && std::equal(name.begin(), name.end(), blocks[i].name.begin())) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

bool StateLayout::has_block(std::string_view name) const { return find_block(name) >= 0; }

BlockId StateLayout::block_id_required(std::string_view name) const {
    const std::int32_t i = find_block(name);
    if (i < 0) throw std::out_of_range("StateLayout::block_id_required: unknown block '" + std::string(name) + "'");
    return i;
}

StateBlock& StateLayout::block(std::string_view name) {
    const std::int32_t i = find_block(name);
    if (i < 0) throw std::out_of_range("StateLayout::block: unknown block name");
    return blocks[static_cast<std::size_t>(i)];
}

const StateBlock& StateLayout::block(std::string_view name) const {
    const std::int32_t i = find_block(name);
    if (i < 0) throw std::out_of_range("StateLayout::block: unknown block name");
    return blocks[static_cast<std::size_t>(i)];
}

std::int32_t StateLayout::block_size(std::string_view name) const {
    const std::int32_t i = find_block(name);
    if (i < 0) throw std::out_of_range("StateLayout::block_size: unknown block name");
    return static_cast<std::int32_t>(size_of(blocks[static_cast<std::size_t>(i)]));
}

// The index must already be valid: the callers check it, because the lookup below has no bounds
// check of its own.
std::int64_t StateLayout::offset_of(std::size_t index) const {
    std::vector<std::int64_t> offsets;
    lay_out(blocks, &offsets);
    return offsets[index];
}

std::int64_t StateLayout::total_dofs() const { return lay_out(blocks, nullptr); }

std::int32_t StateLayout::block_offset(std::string_view name) const {
    const std::int32_t i = find_block(name);
    if (i < 0) throw std::out_of_range("StateLayout::block_offset: unknown block name");
    return static_cast<std::int32_t>(offset_of(static_cast<std::size_t>(i)));
}

std::int32_t StateLayout::block_offset_at(BlockId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= blocks.size()) {
        throw std::out_of_range("StateLayout::block_offset_at: block id " + std::to_string(id) +
                                " is not a block of this layout");
    }
    return static_cast<std::int32_t>(offset_of(static_cast<std::size_t>(id)));
}

void StateLayout::resize_block(std::string_view name, std::int32_t new_count) {
    const std::int32_t i = find_block(name);
    if (i < 0) throw std::out_of_range("StateLayout::resize_block: unknown block name");
    if (new_count < 0) {
        throw std::invalid_argument("StateLayout::resize_block: block '" + std::string(name) + "' cannot have " +
                                    std::to_string(new_count) + " nodes");
    }
    StateBlock& b = blocks[static_cast<std::size_t>(i)];
    const std::int32_t old_count = b.count;
    // The new count is tried in place and the whole layout measured, since blocks behind this one
    // may need different padding. On overflow the old count returns before the throw, so the
    // layout is unchanged.
    b.count = new_count;
    if (total_dofs() > max_dofs) {
        b.count = old_count;
        throw std::length_error("StateLayout::resize_block: " + std::to_string(new_count) + " nodes for block '" +
                                std::string(name) + "' would make the state exceed " + std::to_string(max_dofs) +
                                " DOFs");
    }
}

std::int32_t StateLayout::num_dofs() const { return static_cast<std::int32_t>(total_dofs()); }

namespace {

// A view past the end of the vector would dangle: refuse it.
void check_reach(const char* what, std::string_view name, std::int64_t end, std::int64_t length) {
    // A block may end exactly at the vector's length, so the last block passes, as does an empty
    // block sitting at the very end.
    if (end > length) {
        throw std::out_of_range(std::string("StateLayout::") + what + ": block '" + std::string(name) +
                                "' ends at DOF " + std::to_string(end) + " but the vector holds " +
                                std::to_string(length) + "; size the state to the layout first");
    }
}

}  // namespace

BlockValues StateLayout::block_values(std::string_view name) {
    const std::int32_t off = block_offset(name);
    // The second lookup cannot give -1, since block_offset has already thrown for an unknown name.
    const StateBlock& b = blocks[static_cast<std::size_t>(find_block(name))];
    check_reach("block_values", name, off + size_of(b), x.size());
    // The map is row-major, so DOF d of node i is x[off + i * dofs_per_node + d].
    return BlockValues(x.data() + off, b.count, b.dofs_per_node);
}

ConstBlockValues StateLayout::block_values(std::string_view name) const {
    const std::int32_t off = block_offset(name);
    const StateBlock& b = blocks[static_cast<std::size_t>(find_block(name))];
    check_reach("block_values", name, off + size_of(b), x.size());
    return ConstBlockValues(x.data() + off, b.count, b.dofs_per_node);
}

std::span<std::uint8_t> StateLayout::block_span(std::string_view name) {
    const std::int32_t off = block_offset(name);
    const StateBlock& b = blocks[static_cast<std::size_t>(find_block(name))];
    // This view covers fixed_mask, not x, so the reach is checked against the mask's own length,
    // which can differ from that of x.
    check_reach("block_span", name, off + size_of(b), static_cast<std::int64_t>(fixed_mask.size()));
    return {fixed_mask.data() + off, static_cast<std::size_t>(size_of(b))};
}

std::span<const std::uint8_t> StateLayout::block_span(std::string_view name) const {
    const std::int32_t off = block_offset(name);
    const StateBlock& b = blocks[static_cast<std::size_t>(find_block(name))];
    check_reach("block_span", name, off + size_of(b), static_cast<std::int64_t>(fixed_mask.size()));
    return {fixed_mask.data() + off, static_cast<std::size_t>(size_of(b))};
}

void StateLayout::relayout_state(std::string_view name, std::int32_t new_count) {
    std::vector<std::int64_t> old_offsets;
    // The old offsets and sizes must be taken before resize_block changes the count, because they
    // can no longer be derived afterwards. If 4 scalar nodes in front of a 3-DOF block grow to 7,
    // that block moves from offset 6 to 9.
    lay_out(blocks, &old_offsets);
    std::vector<std::int64_t> old_sizes(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) old_sizes[i] = size_of(blocks[i]);

    resize_block(name, new_count);  // throws before anything changed

    std::vector<std::int64_t> new_offsets;
    const std::int64_t n = lay_out(blocks, &new_offsets);
    Eigen::VectorXd new_x = Eigen::VectorXd::Zero(n);
    std::vector<std::uint8_t> new_mask(static_cast<std::size_t>(n), 0);
    // Padding is marked afresh instead of being copied, since its place and length change with the
    // layout: in that example DOFs 4 and 5 give way to 7 and 8. The copies below touch block
    // ranges only and leave these marks alone.
    mark_padding_fixed(new_mask);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The smaller size wins: a shrunken block loses its last nodes, and a grown one keeps the
        // zero, free entries of the new vectors at its end.
        const std::int64_t k = std::min(old_sizes[i], size_of(blocks[i]));
        if (k <= 0) continue;
        // Vectors shorter than the old layout are copied as far as they reach.
        const std::int64_t from = old_offsets[i];
        // Values and mask are clamped separately, as their lengths may differ; a block starting
        // past a vector's end yields a negative length, which becomes 0 and copies nothing.
        const std::int64_t kx = std::clamp<std::int64_t>(static_cast<std::int64_t>(x.size()) - from, 0, k);
        const std::int64_t km = std::clamp<std::int64_t>(static_cast<std::int64_t>(fixed_mask.size()) - from, 0, k);
        if (kx > 0) new_x.segment(new_offsets[i], kx) = x.segment(from, kx);
        if (km > 0) {
            std::copy_n(fixed_mask.begin() + from, km, new_mask.begin() + new_offsets[i]);
        }
    }
    // Both vectors are replaced only after the copying is done, because the old ones are its
    // source. Views taken earlier are invalid from here on.
    x = std::move(new_x);
    fixed_mask = std::move(new_mask);
}

void StateLayout::allocate_state() {
    // Existing values and fixed flags are discarded, so this belongs after the blocks are
    // declared; relayout_state is the call that preserves them.
    const std::int32_t n = num_dofs();
    x = Eigen::VectorXd::Zero(n);
    fixed_mask.assign(static_cast<std::size_t>(n), 0);
    mark_padding_fixed(fixed_mask);
}

std::vector<DofRange> StateLayout::padding_ranges() const {
    std::vector<DofRange> out;
    // This walk repeats the Nodal pass of lay_out and must stay in step with it. A block of 4
    // scalar nodes before a 3-DOF block gives start = 6 and the range {4, 2}. Reduced blocks are
    // not aligned and add no padding.
    std::int64_t nodal_end = 0;
    for (const StateBlock& b : blocks) {
        if (b.kind != BlockKind::Nodal) continue;
        if (needs_alignment(b)) {
            const std::int64_t start = round_up(nodal_end, b.dofs_per_node);
            if (start > nodal_end) {
                out.push_back({static_cast<std::int32_t>(nodal_end), static_cast<std::int32_t>(start - nodal_end)});
            }
            nodal_end = start;
        }
        nodal_end += size_of(b);
    }
    return out;
}

void StateLayout::mark_padding_fixed(std::vector<std::uint8_t>& mask) const {
    for (const DofRange& r : padding_ranges()) {
        // The second bound lets a mask shorter than the layout be marked as far as it reaches.
        // Bytes outside the padding are left as they are.
        for (std::int32_t i = r.offset; i < r.offset + r.size && static_cast<std::size_t>(i) < mask.size(); ++i) {
            mask[static_cast<std::size_t>(i)] = 1;
        }
    }
}

}  // namespace quoril
