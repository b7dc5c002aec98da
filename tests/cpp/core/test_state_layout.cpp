/*
 * Checks how named blocks of degrees of freedom are placed in one state vector x and its parallel
 * fixed_mask. Blocks are added first, which settles offsets and padding; allocate_state then sizes
 * the arrays, and views by name address slices of them. After that, resize_block changes only the
 * block's description, while relayout_state also moves the stored values and flags. Failing calls
 * are expected to leave blocks and arrays as they were.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/state_layout.hpp"

using namespace quoril;

namespace {

// Arguments follow the field order of StateBlock; k is the number of DOFs per node, so the block
// takes count * k entries.
StateBlock nodal(std::string name, std::int32_t count, std::int32_t k, double scale = 1.0) {
    return StateBlock{std::move(name), count, k, BlockKind::Nodal, scale};
}
StateBlock reduced(std::string name, std::int32_t count, std::int32_t k) {
    return StateBlock{std::move(name), count, k, BlockKind::Reduced, 1.0};
}

// Compares the whole message but accepts any std::exception, so a test that cares about the type
// needs EXPECT_THROW as well. FAIL returns from this helper only, and the calling test goes on.
template <class F>
void expect_throw_msg(F&& f, const std::string& msg) {
    try {
        f();
        FAIL() << "expected an exception with: " << msg;
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), msg);
    }
}

TEST(StateLayout, ReducedBlocksFollowAllNodalBlocks) {
    StateLayout l;
    // The return value is the block's position in order of addition, not in x. This block is added
    // first and gets id 0, yet starts at 24, behind 4 * 3 + 1 * 12 nodal DOFs.
    EXPECT_EQ(l.add_block(reduced("subspace_r0", 2, 1)), 0);
    EXPECT_EQ(l.add_block(nodal("fem_displacement", 4, 3)), 1);
    EXPECT_EQ(l.add_block(nodal("affine", 1, 12)), 2);
    EXPECT_EQ(l.block_offset("subspace_r0"), 24);
    EXPECT_EQ(l.block_offset("fem_displacement"), 0);
    EXPECT_EQ(l.block_offset("affine"), 12);
    EXPECT_EQ(l.block_offset_at(0), 24);
    EXPECT_EQ(l.num_dofs(), 26);
    EXPECT_TRUE(l.padding_ranges().empty());
}

// One layout with its expected results. The offsets are listed in order of addition, and padding
// holds pairs of start and length.
struct OffsetCase {
    std::vector<StateBlock> blocks;
    std::vector<std::int32_t> offsets;
    std::int32_t num_dofs;
    std::vector<std::pair<std::int32_t, std::int32_t>> padding;
};

TEST(StateLayout, OffsetsAndPadding) {
    // Nodal blocks with 3 or 12 DOFs per node start at a multiple of that number, and the gap
    // before them is reported as padding. In the third row the first two blocks fill 0 to 3, so
    // the 12-DOF block moves from 4 to 12 and leaves a gap of 8.
    const std::vector<OffsetCase> cases = {
        // Sizes on their own grid: offsets are plain sums.
        {{nodal("a", 1, 12), nodal("b", 4, 3), nodal("c", 2, 1)}, {0, 12, 24}, 26, {}},
        // A 3-DOF block behind 2 scalars starts at 6, not 5.
        {{nodal("a", 1, 3), nodal("s", 2, 1), nodal("b", 2, 3)}, {0, 3, 6}, 12, {{5, 1}}},
        // A 12-DOF block behind 3 + 1 DOFs starts at 12.
        {{nodal("p", 1, 3), nodal("t", 1, 1), nodal("affine", 2, 12)}, {0, 3, 12}, 36, {{4, 8}}},
        // Scalar blocks never need padding; Reduced blocks are not aligned.
        {{nodal("s", 1, 1), reduced("r", 1, 12), nodal("t", 2, 1)}, {0, 3, 1}, 15, {}},
        // An empty 3-DOF block still sits on the grid.
        {{nodal("s", 1, 1), nodal("grid", 0, 3), nodal("t", 1, 1)}, {0, 3, 3}, 4, {{1, 2}}},
        // dofs_per_node 0 and 2 are not aligned.
        {{nodal("s", 1, 1), nodal("z", 5, 0), nodal("two", 1, 2)}, {0, 1, 1}, 3, {}},
        {{}, {}, 0, {}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        StateLayout l;
        for (const StateBlock& b : cases[c].blocks) l.add_block(b);
        for (std::size_t i = 0; i < cases[c].offsets.size(); ++i) {
            EXPECT_EQ(l.block_offset(cases[c].blocks[i].name), cases[c].offsets[i]) << cases[c].blocks[i].name;
        }
        EXPECT_EQ(l.num_dofs(), cases[c].num_dofs);
        const auto pad = l.padding_ranges();
        ASSERT_EQ(pad.size(), cases[c].padding.size());
        for (std::size_t i = 0; i < pad.size(); ++i) {
            EXPECT_EQ(pad[i].offset, cases[c].padding[i].first);
            EXPECT_EQ(pad[i].size, cases[c].padding[i].second);
        }
        l.allocate_state();
        ASSERT_EQ(l.x.size(), l.num_dofs());
        ASSERT_EQ(static_cast<std::int32_t>(l.fixed_mask.size()), l.num_dofs());
        // Padding entries belong to no block, so allocate_state must mark them as fixed and leave
        // all real DOFs free. For the second row only entry 5 of 12 is set.
        std::vector<std::uint8_t> expected(static_cast<std::size_t>(l.num_dofs()), 0);
        for (const auto& [o, s] : cases[c].padding) {
            for (int i = o; i < o + s; ++i) expected[static_cast<std::size_t>(i)] = 1;
        }
        EXPECT_EQ(l.fixed_mask, expected);
        EXPECT_TRUE(l.x.isZero(0.0));
    }
}

TEST(StateLayout, AddBlockRejectsDuplicatesAndKeepsTheLayout) {
    StateLayout l;
    EXPECT_EQ(l.add_block(nodal("fem_displacement", 2, 3)), 0);
    EXPECT_EQ(l.add_block(nodal("Fem_displacement", 1, 3)), 1);  // case matters
    EXPECT_EQ(l.add_block(nodal("", 1, 1)), 2);                  // empty name is a name
    // The rejected block has a count of 7 so that the later check for 2 would notice if it had
    // replaced the original.
    expect_throw_msg([&] { l.add_block(nodal("fem_displacement", 7, 3)); },
                     "StateLayout::add_block: duplicate block name 'fem_displacement'");
    expect_throw_msg([&] { l.add_block(nodal("", 7, 3)); }, "StateLayout::add_block: duplicate block name ''");
    EXPECT_THROW(l.add_block(nodal("fem_displacement", 7, 3)), std::runtime_error);
    EXPECT_EQ(l.blocks.size(), 3u);
    EXPECT_EQ(l.block("fem_displacement").count, 2);
    EXPECT_EQ(l.find_block(""), 2);
    // Lookup needs the full name; a prefix of an existing one is not found.
    EXPECT_EQ(l.find_block("fem"), -1);
    EXPECT_TRUE(l.has_block("Fem_displacement"));
    EXPECT_FALSE(l.has_block("FEM_DISPLACEMENT"));
}

TEST(StateLayout, AddBlockRejectsNegativeSizesAndOverflow) {
    StateLayout l;
    EXPECT_THROW(l.add_block(nodal("a", -1, 3)), std::invalid_argument);
    EXPECT_THROW(l.add_block(nodal("a", 1, -3)), std::invalid_argument);
    // Takes 700000000 * 3 = 2100000000 DOFs, just under the 32-bit limit of 2147483647. The state
    // is deliberately never allocated here, since x alone would need over 16 GB.
    l.add_block(nodal("big", 700000000, 3));
    // 2.1e9 DOFs fit, another block would wrap 32 bits.
    EXPECT_THROW(l.add_block(nodal("more", 200000000, 1)), std::length_error);
    // 800000000 * 3 = 2400000000 exceeds the limit, and the old count must survive the refusal.
    EXPECT_THROW(l.resize_block("big", 800000000), std::length_error);
    EXPECT_EQ(l.blocks.size(), 1u);
    EXPECT_EQ(l.block("big").count, 700000000);
    EXPECT_EQ(l.num_dofs(), 2100000000);
}

TEST(StateLayout, UnknownNamesThrowTheirMessages) {
    StateLayout l;
    l.add_block(nodal("a", 2, 3));
    l.allocate_state();
    using V = std::function<void()>;
    // The views report the message of block_offset, and relayout_state that of resize_block,
    // because the unknown name is detected in those calls. Changing which lookup runs first would
    // change the texts.
    const std::vector<std::pair<V, std::string>> cases = {
        {[&] { l.block_id_required("zz"); }, "StateLayout::block_id_required: unknown block 'zz'"},
        {[&] { l.block("zz"); }, "StateLayout::block: unknown block name"},
        {[&] { l.block_size("zz"); }, "StateLayout::block_size: unknown block name"},
        {[&] { l.block_offset("zz"); }, "StateLayout::block_offset: unknown block name"},
        {[&] { l.block_values("zz"); }, "StateLayout::block_offset: unknown block name"},
        {[&] { l.block_span("zz"); }, "StateLayout::block_offset: unknown block name"},
        {[&] { l.resize_block("zz", 3); }, "StateLayout::resize_block: unknown block name"},
        {[&] { l.relayout_state("zz", 3); }, "StateLayout::resize_block: unknown block name"},
    };
    for (const auto& [f, msg] : cases) {
        try {
            f();
            // Does not end the test, so the remaining calls are still tried.
            ADD_FAILURE() << "no exception for " << msg;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), msg);
        }
    }
    // Only id 0 exists, so 1 is the first invalid position.
    EXPECT_THROW(l.block_offset_at(1), std::out_of_range);
    EXPECT_EQ(l.num_dofs(), 6);
    EXPECT_EQ(l.x.size(), 6);
}

TEST(StateLayout, ViewsAddressNodeMajorSlices) {
    StateLayout l;
    l.add_block(nodal("a", 2, 3));
    l.add_block(nodal("t", 3, 1));
    l.add_block(nodal("empty", 0, 3));
    l.allocate_state();
    // Each entry holds its own index, so a value read through a view tells which slot of x it came
    // from.
    for (Eigen::Index i = 0; i < l.x.size(); ++i) l.x[i] = static_cast<double>(i);
    auto v = l.block_values("a");
    ASSERT_EQ(v.rows(), 2);
    ASSERT_EQ(v.cols(), 3);
    EXPECT_EQ(v(1, 2), 5.0);  // offset + 1 * 3 + 2
    auto t = l.block_values("t");
    EXPECT_EQ(t.rows(), 3);
    EXPECT_EQ(t.cols(), 1);
    EXPECT_EQ(t(2, 0), 8.0);
    // Views refer to the state itself rather than a copy. Block t starts at 6, so its first entry
    // is x[6], and entry 1 of its span below is fixed_mask[7].
    t(0, 0) = -1.0;
    EXPECT_EQ(l.x[6], -1.0);
    EXPECT_EQ(l.block_values("empty").rows(), 0);
    EXPECT_EQ(l.block_offset("empty"), 9);
    auto span = l.block_span("t");
    ASSERT_EQ(span.size(), 3u);
    span[1] = 1;
    EXPECT_EQ(l.fixed_mask[7], 1);
    EXPECT_EQ(l.block_size("t"), 3);
    EXPECT_EQ(l.block_id_required("t"), 1);
}

TEST(StateLayout, ViewsPastTheStateVectorAreRefused) {
    StateLayout l;
    l.add_block(nodal("a", 2, 3));
    // The block is described but x is still empty; the bounds check must refuse the view instead
    // of pointing past the storage.
    EXPECT_THROW(l.block_values("a"), std::out_of_range);  // not sized yet
    EXPECT_THROW(l.block_span("a"), std::out_of_range);
    l.allocate_state();
    l.resize_block("a", 3);  // grown, not yet re-laid out
    EXPECT_THROW(l.block_values("a"), std::out_of_range);
    // The count is already 3, yet this call must still do its work: x has to grow from 6 to 9
    // entries before the view fits. Returning early on an equal count would break that.
    l.relayout_state("a", 3);
    EXPECT_EQ(l.block_values("a").rows(), 3);
}

TEST(StateLayout, ResizeBlockChangesCountOnly) {
    StateLayout l;
    l.add_block(nodal("a", 2, 3));
    l.allocate_state();
    l.resize_block("a", 5);
    // The number of DOFs follows the new description, 5 * 3 = 15, while x and the mask keep their
    // 6 entries until the state is laid out again.
    EXPECT_EQ(l.num_dofs(), 15);
    EXPECT_EQ(l.x.size(), 6);
    EXPECT_EQ(l.fixed_mask.size(), 6u);
    EXPECT_THROW(l.resize_block("a", -1), std::invalid_argument);
    EXPECT_EQ(l.block("a").count, 5);
}

TEST(StateLayout, RelayoutKeepsEveryBlockAtItsNewOffset) {
    StateLayout l;
    l.add_block(reduced("r", 2, 1));
    l.add_block(nodal("grid", 2, 3));
    l.add_block(nodal("fem", 2, 3));
    l.allocate_state();
    // Starting at 1 keeps old values distinct from the zeros that new nodes receive.
    for (Eigen::Index i = 0; i < l.x.size(); ++i) l.x[i] = 1.0 + static_cast<double>(i);
    // The layout is grid 0..5, fem 6..11, r 12..13, so the three flags set here land at 1, 11 and
    // 12.
    l.block_span("grid")[1] = 1;
    l.block_span("fem")[5] = 1;
    l.block_span("r")[0] = 1;
    // Copied into vectors of their own, because relayout_state resizes x and a view taken before
    // it must not be used afterwards.
    const Eigen::VectorXd fem_before = l.block_values("fem").reshaped<Eigen::RowMajor>();
    const Eigen::VectorXd r_before = l.block_values("r").reshaped<Eigen::RowMajor>();

    // Two more grid nodes add 6 DOFs, so fem moves from 6 to 12 and r from 12 to 18.
    l.relayout_state("grid", 4);
    ASSERT_EQ(l.x.size(), 20);
    ASSERT_EQ(l.fixed_mask.size(), 20u);
    auto grid = l.block_values("grid");
    EXPECT_EQ(grid(0, 0), 1.0);
    EXPECT_EQ(grid(1, 2), 6.0);
    EXPECT_TRUE(grid.bottomRows(2).isZero(0.0));
    EXPECT_EQ(l.block_offset("fem"), 12);
    EXPECT_EQ(Eigen::VectorXd(l.block_values("fem").reshaped<Eigen::RowMajor>()), fem_before);
    EXPECT_EQ(Eigen::VectorXd(l.block_values("r").reshaped<Eigen::RowMajor>()), r_before);
    // The flags move with their blocks: grid stays at 1, fem goes from 11 to 17 and r from 12 to
    // 18. Entries of the new grid nodes start out free.
    const std::vector<std::uint8_t> mask_expected = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 1, 1, 0};
    EXPECT_EQ(l.fixed_mask, mask_expected);

    // Same count: same contents.
    const Eigen::VectorXd x_before = l.x;
    const auto mask_before = l.fixed_mask;
    l.relayout_state("grid", 4);
    EXPECT_EQ(l.x, x_before);
    EXPECT_EQ(l.fixed_mask, mask_before);

    // Shrinking keeps the leading nodes.
    l.relayout_state("grid", 1);
    // One grid node, two fem nodes and the two reduced DOFs make 3 + 6 + 2 = 11.
    EXPECT_EQ(l.x.size(), 11);
    EXPECT_EQ(l.block_values("grid")(0, 2), 3.0);
    EXPECT_EQ(Eigen::VectorXd(l.block_values("fem").reshaped<Eigen::RowMajor>()), fem_before);
}

TEST(StateLayout, RelayoutMovesPaddingWithTheBlocks) {
    StateLayout l;
    l.add_block(nodal("twist", 2, 1));
    l.add_block(nodal("pos", 1, 3));
    l.allocate_state();  // twist 0..1, padding 2, pos 3..5
    ASSERT_EQ(l.num_dofs(), 6);
    EXPECT_EQ(l.fixed_mask, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}));
    l.x << 1, 2, 0, 4, 5, 6;
    // Slot 2 turns from padding into a real twist DOF, so its fixed flag must be cleared. Copying
    // the mask by position would leave the new DOF frozen.
    l.relayout_state("twist", 3);  // twist 0..2, pos 3..5, no padding
    EXPECT_EQ(l.fixed_mask, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(l.x, (Eigen::VectorXd(6) << 1, 2, 0, 4, 5, 6).finished());
    // The fourth scalar pushes pos from 3 to the next multiple of 3, which is 6. Its values 4, 5,
    // 6 move along, and the new gap at 4 and 5 is zeroed and marked as fixed.
    l.relayout_state("twist", 4);  // twist 0..3, padding 4..5, pos 6..8
    EXPECT_EQ(l.fixed_mask, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 0, 0, 0}));
    EXPECT_EQ(l.x, (Eigen::VectorXd(9) << 1, 2, 0, 0, 0, 0, 4, 5, 6).finished());
}

TEST(StateLayout, FailedRelayoutChangesNothing) {
    StateLayout l;
    l.add_block(nodal("a", 2, 3));
    l.allocate_state();
    l.x.setConstant(3.0);
    EXPECT_THROW(l.relayout_state("b", 4), std::out_of_range);
    // The count must be checked before anything is written, because the size, the count and the
    // values are all expected to be unchanged below.
    EXPECT_THROW(l.relayout_state("a", -4), std::invalid_argument);
    EXPECT_EQ(l.x.size(), 6);
    EXPECT_EQ(l.block("a").count, 2);
    EXPECT_EQ(l.x[5], 3.0);
}

}  // namespace
