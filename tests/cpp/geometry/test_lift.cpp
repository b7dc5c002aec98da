/*
 * Pins down how a lift turns a DOF vector into point positions. A point is its optional constant
 * plus either the weighted entries of its row or, when dense matrices are present, one matrix
 * times one body's DOFs. The tests fill the arrays by hand or through identity_lift and compare
 * position() with the formula written out. Defaults and copying are covered too.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/lift.hpp"

namespace quoril {
namespace {

TEST(Lift, DefaultsAreUnsetAndEmpty) {
    const Lift l;
    EXPECT_EQ(l.block_id, -1);
    EXPECT_EQ(l.dofs_per_node, 3);
    EXPECT_EQ(l.dof_offset, 0);
    EXPECT_EQ(l.num_points, 0);
    EXPECT_TRUE(l.row_starts.empty());
    EXPECT_TRUE(l.entries.empty());
    EXPECT_TRUE(l.dense.empty());
    EXPECT_TRUE(l.body_row.empty());
    EXPECT_TRUE(l.vertex_const.empty());
    EXPECT_FALSE(l.refresh);
}

TEST(Lift, IdentityLiftRowsAndEvaluation) {
    const Lift l = identity_lift({5, 9}, 30);
    EXPECT_EQ(l.block_id, -1);
    EXPECT_EQ(l.dofs_per_node, 3);
    EXPECT_EQ(l.dof_offset, 30);
    EXPECT_EQ(l.num_points, 2);
    EXPECT_EQ(l.row_starts, (std::vector<std::int32_t>{0, 1, 2}));
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(l.entries[0].node, 5);
    EXPECT_EQ(l.entries[1].node, 9);
    for (const auto& e : l.entries) {
        EXPECT_EQ(e.weight, 1.0);
        EXPECT_EQ(e.offset, Eigen::Vector3d::Zero());
    }
    EXPECT_TRUE(l.dense.empty() && l.body_row.empty() && l.vertex_const.empty() && !l.refresh);
    // x[i] equals i, so a position reads out the DOF indices used: point 1 is node 9 and starts at
    // 30 + 3 * 9 = 57.
    Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(70, 0.0, 69.0);
    EXPECT_EQ(l.position(1, x), Eigen::Vector3d(57, 58, 59));
    EXPECT_EQ(l.position(0, x), Eigen::Vector3d(45, 46, 47));
    // A lift without points still has the leading zero in row_starts.
    const Lift empty = identity_lift({}, 0);
    EXPECT_EQ(empty.num_points, 0);
    EXPECT_EQ(empty.row_starts, std::vector<std::int32_t>{0});
}

TEST(Lift, AffinePointIsTranslationPlusLinearMap) {
    // x = t + A r with DOFs (t, A column 0, A column 1, A column 2) per body.
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::VectorXd x(48);
    for (auto& v : x) v = u(rng);
    const Eigen::Vector3d r(0.3, -1.2, 2.5);
    Lift l;
    l.dofs_per_node = 12;
    l.num_points = 1;
    l.row_starts = {0, 1};
    l.entries = {{2, 1.0, r}};
    // Body 2 starts at 2 * 12 = 24: the translation takes 24 to 26 and the three columns of A
    // follow from 27. The comma initializer places those segments side by side as columns.
    Eigen::Matrix3d A;
    A << x.segment<3>(27), x.segment<3>(30), x.segment<3>(33);
    EXPECT_NEAR((l.position(0, x) - (x.segment<3>(24) + A * r)).norm(), 0.0, 1e-15);
    // With a weight: the translation is scaled too.
    l.entries[0].weight = 0.5;
    // The linear part is not multiplied by the weight, so whoever scales an affine entry has to
    // scale its offset as well.
    EXPECT_NEAR((l.position(0, x) - (0.5 * x.segment<3>(24) + A * r)).norm(), 0.0, 1e-15);
}

TEST(Lift, WeightedRowsAndConstantPart) {
    Lift l;
    l.dof_offset = 3;
    l.num_points = 2;
    l.row_starts = {0, 2, 3};
    l.entries = {{0, 0.25, Eigen::Vector3d::Zero()}, {2, 0.75, Eigen::Vector3d::Zero()}, {1, -2.0, Eigen::Vector3d::Zero()}};
    l.vertex_const = {{1, 2, 3}, {0, 0, 10}};
    Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(12, 0.0, 11.0);
    // Node k occupies x[3 + 3k .. 5 + 3k].
    EXPECT_NEAR((l.position(0, x) - (Eigen::Vector3d(1, 2, 3) + 0.25 * Eigen::Vector3d(3, 4, 5) +
                                     0.75 * Eigen::Vector3d(9, 10, 11)))
                    .norm(),
                0.0, 1e-14);
    // Row 1 holds only node 1, at x[6 .. 8], giving (-12, -14, -6). The values are small integers,
    // so exact comparison is valid.
    EXPECT_EQ(l.position(1, x), Eigen::Vector3d(0, 0, 10) - 2.0 * Eigen::Vector3d(6, 7, 8));
}

TEST(Lift, DensePointIgnoresEntries) {
    Lift l;
    l.dofs_per_node = 5;
    l.dof_offset = 2;
    l.num_points = 1;
    l.row_starts = {0, 1};
    l.entries = {{0, 100.0, Eigen::Vector3d::Zero()}};  // must take no part
    Eigen::Matrix<double, 3, Eigen::Dynamic> J(3, 5);
    J.setRandom();
    l.dense = {J};
    l.body_row = {1};
    l.vertex_const = {{1, 1, 1}};
    Eigen::VectorXd x = Eigen::VectorXd::Random(20);
    // Body row 1 with 5 DOFs per body and offset 2 starts at 2 + 1 * 5 = 7.
    const Eigen::Vector3d expected = Eigen::Vector3d(1, 1, 1) + J * x.segment(7, 5);
    EXPECT_NEAR((l.position(0, x) - expected).norm(), 0.0, 1e-14);
}

TEST(Lift, StaticLiftEvaluatesToItsConstants) {
    Lift l;
    l.num_points = 2;
    // Equal starts mean empty rows, so the positions do not depend on x.
    l.row_starts = {0, 0, 0};
    l.vertex_const = {{1, 2, 3}, {4, 5, 6}};
    const Eigen::VectorXd x = Eigen::VectorXd::Random(6);
    EXPECT_EQ(l.position(1, x), Eigen::Vector3d(4, 5, 6));
}

TEST(Lift, CopiesDuplicateArraysAndCallback) {
    Lift a = identity_lift({1, 2, 3}, 0);
    int calls = 0;
    // The callback works on the lift passed to it, not on a captured one, so a copied callback can
    // update the copy. The counter is captured by reference and is therefore shared by both
    // copies.
    a.refresh = [&calls](Lift& self) {
        ++calls;
        self.entries[0].weight = 2.0;
        return true;
    };
    Lift b = a;
    ASSERT_TRUE(b.refresh);
    EXPECT_TRUE(b.refresh(b));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b.entries[0].weight, 2.0);
    // The source keeps its weight, which shows that the entry arrays are not shared.
    EXPECT_EQ(a.entries[0].weight, 1.0);
}

}  // namespace
}  // namespace quoril
