/*
 * Builds small DofConstraint records with make_constraint and tests two things: whether a starting
 * state agrees with a record (check_state, read through message_of), and whether the record itself
 * is well formed (validate). A row is written as an eliminated DOF followed by its {anchor DOF,
 * weight} pairs. The eliminated value must match the weighted sum of its anchors.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/assembly_test_support.hpp"
#include "core/dof_constraint.hpp"

using namespace quoril;
using quoril::test::make_constraint;

namespace {

// An empty result means the state was accepted. An exception that is not a std::runtime_error
// passes through and fails the calling test.
std::string message_of(const DofConstraint& c, const Eigen::VectorXd& x) {
    try {
        c.check_state(x);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(DofConstraint, CheckStateTolerance) {
    struct Case {
        const char* what;
        Eigen::VectorXd x;
        std::string message;
    };
    // DOF 1 rides DOF 0 with weight 1.
    const DofConstraint c = make_constraint(3, {{1, {{0, 1.0}}}});
    const std::string tail = " from where its anchor carries it. A stitched follower rides its anchor, so place (or "
                             "transform) the two together.";
    // The allowed gap scales with the largest |x|: at 1000, a gap of 9e-7 passes and 1.1e-6 fails,
    // so the factor lies between 9e-10 and 1.1e-9. The gap is printed with six decimals, so 2e-9
    // reads as 0.000000. NaN has to fail even though ordered comparisons with it are false.
    const std::vector<Case> cases = {
        {"equal", Eigen::Vector3d(0.5, 0.5, 1.0), ""},
        {"2e-9 off, |x| <= 1", Eigen::Vector3d(0.5, 0.5 + 2e-9, 1.0),
         "DofConstraint: eliminated DOF 1 starts 0.000000" + tail},
        {"9e-7 off, max |x| 1000", Eigen::Vector3d(0.5, 0.5 + 9e-7, 1000.0), ""},
        {"1.1e-6 off, max |x| 1000", Eigen::Vector3d(0.5, 0.5 + 1.1e-6, -1000.0),
         "DofConstraint: eliminated DOF 1 starts 0.000001" + tail},
        {"0.25 off", Eigen::Vector3d(1.0, 1.25, 0.0), "DofConstraint: eliminated DOF 1 starts 0.250000" + tail},
        {"NaN", Eigen::Vector3d(1.0, std::nan(""), 0.0), "DofConstraint: eliminated DOF 1 starts nan" + tail},
    };
    for (const Case& k : cases) EXPECT_EQ(message_of(c, k.x), k.message) << k.what;
}

TEST(DofConstraint, WeightedAnchorsAndFirstFailingRow) {
    const DofConstraint c = make_constraint(6, {{2, {{0, 0.25}, {1, 0.75}}}, {5, {{3, 2.0}}}, {4, {{3, 1.0}}}});
    Eigen::VectorXd x(6);
    // Row 0 gives 0.25 * 4 + 0.75 * 8 = 7. Row 1 wants 2 * 1 = 2 at DOF 5 and finds 3; row 2 wants
    // 1 at DOF 4 and finds 3. Rows are checked in order, so DOF 5 is named, not the lower DOF 4.
    x << 4.0, 8.0, 7.0, 1.0, 3.0, 3.0;  // row 0 holds; rows 1 and 2 fail
    EXPECT_EQ(message_of(c, x).substr(0, 40), "DofConstraint: eliminated DOF 5 starts 1");
}

TEST(DofConstraint, RowWithoutEntriesAndEmptyStateAreExempt) {
    const DofConstraint c = make_constraint(3, {{2, {}}});
    // A sum over no anchors would be 0, yet 5.0 passes: a row without entries demands nothing.
    EXPECT_EQ(message_of(c, Eigen::Vector3d(0.0, 0.0, 5.0)), "");
    const DofConstraint d = make_constraint(3, {{2, {{0, 1.0}}}});
    EXPECT_EQ(message_of(d, Eigen::VectorXd()), "");
}

TEST(DofConstraint, ValidateRefusesMalformedRecords) {
    struct Case {
        const char* what;
        DofConstraint c;
        std::int32_t n;
        std::vector<std::uint8_t> mask;
    };
    std::vector<Case> cases;
    cases.push_back({"chained anchor", make_constraint(4, {{1, {{0, 1.0}}}, {2, {{1, 1.0}}}}), 4, {}});
    cases.push_back({"anchor outside", make_constraint(4, {{1, {{7, 1.0}}}}), 4, {}});
    cases.push_back({"eliminated outside", make_constraint(9, {{8, {{0, 1.0}}}}), 4, {}});
    cases.push_back({"eliminated and fixed", make_constraint(4, {{1, {{0, 1.0}}}}), 4, {0, 1, 0, 0}});
    cases.push_back({"non-finite weight", make_constraint(4, {{1, {{0, std::nan("")}}}}), 4, {}});
    {
        DofConstraint c = make_constraint(4, {{1, {{0, 1.0}}}});
        c.row_offsets.pop_back();
        cases.push_back({"short offsets", c, 4, {}});
    }
    {
        DofConstraint c = make_constraint(4, {{1, {{0, 1.0}}}});
        // DOF 1 is row 0, so dof_row[1] has to be 0; -1 marks a DOF that is not eliminated.
        c.dof_row[1] = -1;
        cases.push_back({"dof_row not inverse", c, 4, {}});
    }
    {
        DofConstraint c = make_constraint(4, {{1, {{0, 1.0}}}});
        c.dof_row[3] = 0;
        cases.push_back({"dof_row extra", c, 4, {}});
    }
    {
        DofConstraint c = make_constraint(4, {{1, {{0, 1.0}, {2, 1.0}}}});
        c.row_offsets[1] = 5;
        cases.push_back({"offset past entries", c, 4, {}});
    }
    for (const Case& k : cases) EXPECT_THROW(k.c.validate(k.n, k.mask), std::invalid_argument) << k.what;

    // The loop above already proves that this input throws; here the wording is compared.
    try {
        make_constraint(4, {{1, {{0, 1.0}}}}).validate(4, std::vector<std::uint8_t>{0, 1, 0, 0});
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "DofConstraint::validate: DOF 1 is both eliminated and fixed. A stitched follower rides its "
                     "anchor, so fix the anchor instead.");
    }
    // Fixed anchors are allowed.
    EXPECT_NO_THROW(make_constraint(4, {{1, {{0, 1.0}}}}).validate(4, std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_NO_THROW(DofConstraint{}.validate(0));
}

}  // namespace
