/*
 * Checks StackedLift, which joins several Lift maps from degrees of freedom to points into one
 * list of points with shared row starts, entries and summary fields. Small builders make the
 * members: fixed points, points on affine bodies, points with dense Jacobians and points averaged
 * from eight nodes. The tests stack them in mixtures, check the flattened data, and compare
 * positions with those of unstacked copies. The last test changes a member through its refresh
 * callback and expects the stack to follow.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/stacked_lift.hpp"

namespace quoril {
namespace {

// Points that depend on no degree of freedom: all row starts are 0, so each point has an empty
// entry range and its position is just its constant. The size is read before pts is moved from.
Lift static_lift(std::vector<Eigen::Vector3d> pts) {
    Lift l;
    l.num_points = static_cast<std::int32_t>(pts.size());
    l.row_starts.assign(pts.size() + 1, 0);
    l.vertex_const = std::move(pts);
    return l;
}

// One entry per point, alternating between nodes 0 and 1, so with 12 degrees of freedom each the
// second body starts at dof_offset + 12. The final row start closes the last point's range.
Lift affine_lift(int points, std::int32_t dof_offset) {
    Lift l;
    l.dofs_per_node = 12;
    l.dof_offset = dof_offset;
    l.num_points = points;
    for (int i = 0; i < points; ++i) {
        l.row_starts.push_back(i);
        l.entries.push_back({i % 2, 1.0, Eigen::Vector3d(0.1 * i, -0.2, 0.3 + i)});
    }
    l.row_starts.push_back(points);
    return l;
}

// Each point has its own 3 x r Jacobian and constant, all attached to body 0. Row starts and
// entries stay unfilled, so the stack has to create an entry for each of these points itself.
Lift dense_lift(int points, int r, std::int32_t dof_offset) {
    Lift l;
    l.dofs_per_node = r;
    l.dof_offset = dof_offset;
    l.num_points = points;
    for (int i = 0; i < points; ++i) {
        Eigen::Matrix<double, 3, Eigen::Dynamic> J(3, r);
        J.setRandom();
        l.dense.push_back(J);
        l.body_row.push_back(0);
        l.vertex_const.push_back(Eigen::Vector3d::Random());
    }
    return l;
}

// Point i averages nodes i to i + 7 with weights of 1/8 that sum to 1. Neighbouring points share
// seven nodes.
Lift trilinear_lift(int points, std::int32_t dof_offset) {
    Lift l;
    l.dof_offset = dof_offset;
    l.num_points = points;
    l.row_starts.push_back(0);
    for (int i = 0; i < points; ++i) {
        for (int k = 0; k < 8; ++k) l.entries.push_back({i + k, 0.125, Eigen::Vector3d::Zero()});
        l.row_starts.push_back(static_cast<std::int32_t>(l.entries.size()));
    }
    return l;
}

// An empty stack reports -2 for uniform entries, distinct from the -1 of a mixed stack, and still
// has the leading 0 in row_starts. Default construction and an empty list must agree.
TEST(StackedLift, EmptyStack) {
    const StackedLift s;
    EXPECT_EQ(s.num_points, 0);
    EXPECT_EQ(s.row_starts, std::vector<std::int32_t>{0});
    EXPECT_EQ(s.uniform_entries_per_point, -2);
    EXPECT_EQ(s.max_entries_per_point, 1);
    EXPECT_EQ(s.uniform_dofs_per_node, 0);
    EXPECT_FALSE(s.has_dense);
    EXPECT_FALSE(s.has_refresh);
    const StackedLift t{std::vector<Lift>{}};
    EXPECT_EQ(t.row_starts, std::vector<std::int32_t>{0});
    EXPECT_EQ(t.uniform_entries_per_point, -2);
}

TEST(StackedLift, IdentityAndStaticMembers) {
    std::vector<Lift> lifts;
    lifts.push_back(identity_lift({4, 0, 7}, 6));
    lifts.push_back(static_lift({{1, 2, 3}, {4, 5, 6}}));
    const StackedLift s(std::move(lifts));
    EXPECT_EQ(s.num_points, 5);
    // The three identity points add one entry each and the two static ones none, so the offsets
    // stop growing at 3.
    EXPECT_EQ(s.row_starts, (std::vector<std::int32_t>{0, 1, 2, 3, 3, 3}));
    ASSERT_EQ(s.vertex_const.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.vertex_const[static_cast<std::size_t>(i)], Eigen::Vector3d::Zero());
    EXPECT_EQ(s.vertex_const[3], Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(s.vertex_const[4], Eigen::Vector3d(4, 5, 6));
    // Counts of one and zero entries mix to -1, while uniform_dofs_per_node stays 3 because a
    // static member has no entries to disagree.
    EXPECT_EQ(s.uniform_entries_per_point, -1);
    EXPECT_EQ(s.max_entries_per_point, 1);
    EXPECT_EQ(s.uniform_dofs_per_node, 3);
    EXPECT_FALSE(s.has_dense);
    ASSERT_EQ(s.entries.size(), 3u);
    // The first degree of freedom is the member's offset plus three per node: 6 + 3 * 4 = 18 for
    // node 4.
    EXPECT_EQ(s.entries[0].first_dof, 6 + 12);
    EXPECT_EQ(s.entries[1].first_dof, 6);
    EXPECT_EQ(s.entries[2].first_dof, 6 + 21);
    for (const auto& e : s.entries) {
        EXPECT_EQ(e.group_count, 1);
        EXPECT_EQ(e.width, 3);
        EXPECT_EQ(e.dense_index, -1);
        EXPECT_EQ(e.weight, 1.0);
    }
}

TEST(StackedLift, DenseMemberClearsUniformDofs) {
    std::vector<Lift> lifts;
    lifts.push_back(identity_lift({0, 1}, 0));
    lifts.push_back(dense_lift(3, 7, 6));
    const StackedLift s(std::move(lifts));
    EXPECT_TRUE(s.has_dense);
    EXPECT_EQ(s.uniform_dofs_per_node, 0);
    EXPECT_EQ(s.uniform_entries_per_point, 1);
    ASSERT_EQ(s.dense.size(), 3u);
    // Points 0 and 1 come from the identity member, so entry 3 is the second dense point and
    // refers to Jacobian 1. Its width is the Jacobian's column count, and its weight is 0.
    const auto& e = s.entries[3];
    EXPECT_EQ(e.dense_index, 1);
    EXPECT_EQ(e.width, 7);
    EXPECT_EQ(e.group_count, 1);
    EXPECT_EQ(e.first_dof, 6);
    EXPECT_EQ(e.weight, 0.0);
}

TEST(StackedLift, UniformityFields) {
    struct Case {
        std::vector<int> kinds;  // 0 identity, 1 affine, 2 trilinear, 3 static
        int uniform_entries;
        int uniform_dofs;
        int max_entries;
    };
    // Entry counts and widths are judged separately: {0, 1} has one entry per point throughout but
    // widths 3 and 12, giving 1 and 0, while {0, 2} has equal widths but 1 and 8 entries, giving
    // -1 and 3. A purely static stack still reports a maximum of 1.
    const std::vector<Case> cases = {
        {{0, 0}, 1, 3, 1},  {{1}, 1, 12, 1}, {{0, 1}, 1, 0, 1},
        {{2, 2}, 8, 3, 8},  {{0, 2}, -1, 3, 8}, {{3}, 0, 0, 1},
        {{1, 3}, -1, 12, 1},
    };
    for (const auto& c : cases) {
        std::vector<Lift> lifts;
        for (int k : c.kinds) {
            if (k == 0) lifts.push_back(identity_lift({0, 1, 2}, 0));
            if (k == 1) lifts.push_back(affine_lift(2, 0));
            if (k == 2) lifts.push_back(trilinear_lift(2, 0));
            if (k == 3) lifts.push_back(static_lift({{0, 0, 0}}));
        }
        const StackedLift s(std::move(lifts));
        EXPECT_EQ(s.uniform_entries_per_point, c.uniform_entries);
        EXPECT_EQ(s.uniform_dofs_per_node, c.uniform_dofs);
        EXPECT_EQ(s.max_entries_per_point, c.max_entries);
    }
}

TEST(StackedLift, StackedPointsEvaluateLikeTheirMembers) {
    std::vector<Lift> lifts;
    lifts.push_back(identity_lift({3, 1, 2}, 12));
    lifts.push_back(affine_lift(3, 0));  // bodies 0 and 1 at DOFs 0..23 (overlapping on purpose)
    lifts.push_back(trilinear_lift(2, 24));
    lifts.push_back(static_lift({{7, 8, 9}}));
    lifts.push_back(dense_lift(2, 5, 40));
    // Giving one member its own block id shows that entries take the id of the member they came
    // from.
    lifts[2].block_id = 4;
    // The constructor consumes the list, so the reference members must be copied first.
    const std::vector<Lift> copies = lifts;
    const StackedLift s(std::move(lifts));
    // The highest index read is 24 + 3 * 8 + 2 = 50, from the trilinear member, so 60 values cover
    // every member.
    Eigen::VectorXd x = Eigen::VectorXd::Random(60);
    // g counts points across the stack while i restarts with each member; their agreement shows
    // that points keep the order of the members.
    std::int32_t g = 0;
    for (const Lift& m : copies) {
        for (std::int32_t i = 0; i < m.num_points; ++i, ++g) {
            EXPECT_NEAR((s.position(g, x) - m.position(i, x)).norm(), 0.0, 1e-14) << g;
            for (auto k = s.row_starts[static_cast<std::size_t>(g)]; k < s.row_starts[static_cast<std::size_t>(g) + 1]; ++k)
                EXPECT_EQ(s.entries[static_cast<std::size_t>(k)].block_id, m.block_id);
        }
    }
    EXPECT_EQ(g, s.num_points);
}

TEST(StackedLift, RefreshProtocolRebuilds) {
    Lift moving = identity_lift({0}, 0);
    int next = 1;
    // The callback edits its own member and returns whether anything changed. It captures next by
    // reference, so the test can steer it after the member has been moved into the stack.
    moving.refresh = [&next](Lift& self) {
        if (next > 3) return false;
        self.entries[0].node = next++;
        return true;
    };
    std::vector<Lift> lifts;
    lifts.push_back(identity_lift({5}, 0));
    lifts.push_back(std::move(moving));
    StackedLift s(std::move(lifts));
    EXPECT_TRUE(s.has_refresh);
    EXPECT_EQ(s.entries[1].first_dof, 0);
    // The first refresh moves the point to node 1, so a rebuilt entry must start at 3 * 1 = 3.
    // With next at 4 the callback declines, and the entry has to keep that value.
    EXPECT_TRUE(s.refresh_members());
    EXPECT_EQ(s.entries[1].first_dof, 3);
    next = 4;
    EXPECT_FALSE(s.refresh_members());
    EXPECT_EQ(s.entries[1].first_dof, 3);
    StackedLift plain(std::vector<Lift>{identity_lift({1}, 0)});
    EXPECT_FALSE(plain.has_refresh);
}

}  // namespace
}  // namespace quoril
