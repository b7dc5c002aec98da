/*
 * Checks cable energy terms against closed forms and central differences, starting with the bare
 * polyline functions and moving on to whole terms. Cables gathers lifts and bake entries through
 * add(), and terms() or only_term() passes both to make_cable_terms. The tests evaluate the
 * returned terms at a stacked DOF vector x, and end_solve writes lengths, tensions and points back
 * into the same bake. A Tension cable stores setpoint * length; a Length cable stores 0.5 *
 * stiffness * (length - setpoint)^2 when longer than its setpoint and nothing otherwise.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "boundary_conditions/bond_test_support.hpp"
#include "boundary_conditions/cable_terms.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"
#include "test_support/finite_difference.hpp"

namespace quoril::test {
namespace {

using boundary_conditions::CableBake;
using boundary_conditions::CableTerm;
using boundary_conditions::make_cable_terms;

// Cables built by hand: one lift and one bake entry per add().
struct Cables {
    // The terms keep using this bake after they are built: they read setpoints from it and write
    // results into it. A Cables object therefore has to outlive its terms.
    CableBake bake;
    std::vector<Lift> lifts;

    void add(CableMode mode, double setpoint, double stiffness, Lift lift) {
        // The leading 0 makes cable c own points [offsets[c], offsets[c + 1]). Cables of 2, 3 and
        // 4 points give 0, 2, 5, 9.
        if (bake.point_offsets.empty()) bake.point_offsets.push_back(0);
        // The entity index is the list size before the push, so cables are numbered 0, 1, 2 in the
        // order they are added.
        bake.entities.push_back(make_entity(static_cast<std::uint32_t>(bake.entities.size()), 0));
        bake.point_offsets.push_back(bake.point_offsets.back() + lift.num_points);
        bake.modes.push_back(static_cast<std::int32_t>(mode));
        bake.setpoints.push_back(setpoint);
        bake.stiffnesses.push_back(stiffness);
        // Length and tension start at zero and are filled by end_solve.
        bake.lengths.push_back(0.0);
        bake.tensions.push_back(0.0);
        // Resized to the new total and zeroed on each add(), which discards earlier results. Add
        // all cables before calling end_solve.
        bake.world_points = RowMatX3d::Zero(bake.point_offsets.back(), 3);
        lifts.push_back(std::move(lift));
    }
    std::vector<std::unique_ptr<EnergyTerm>> terms() { return make_cable_terms(lifts, bake); }
    std::unique_ptr<EnergyTerm> only_term() {
        // Works for cables of a single mode, since cables of one mode share one term.
        auto t = terms();
        EXPECT_EQ(t.size(), 1u);
        return std::move(t.front());
    }
};

// Identity rows over the first n nodes of a 3-DOF block at offset 0.
Lift identity_rows(std::int32_t n, double weight = 1.0) {
    // Row i has the single entry (i, weight), so point i equals weight times node i.
    std::vector<std::vector<RowEntry>> rows;
    for (std::int32_t i = 0; i < n; ++i) rows.push_back({{i, weight}});
    return sparse_lift(3, 0, rows);
}

// Packs the points as x0, y0, z0, x1, y1, z1 and so on, the DOF layout the 3-DOF lifts read.
Eigen::VectorXd flat(std::initializer_list<Eigen::Vector3d> points) {
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(points.size()));
    Eigen::Index i = 0;
    for (const auto& p : points) x.segment<3>(3 * i++) = p;
    return x;
}

// Second derivative of the segment length |b - a| with respect to either end; the mixed derivative
// is its negative. The projection I - u u^T removes stretching along the segment, which has no
// curvature.
Eigen::Matrix3d curvature(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    const Eigen::Vector3d d = b - a;
    // The floor keeps the division finite for coincident points: d is then zero, u is zero, and
    // the result is I / 1e-9.
    const double l = std::max(d.norm(), 1e-9);
    const Eigen::Vector3d u = d / l;
    return (Eigen::Matrix3d::Identity() - u * u.transpose()) / l;
}

// The 3x3 block (r, c) of a dense matrix.
Eigen::Matrix3d block_of(const Eigen::MatrixXd& H, int r, int c) { return H.block<3, 3>(3 * r, 3 * c); }

// ---- polyline geometry ------------------------------------------------------

TEST(CableGeometry, GradientAndHessianMatchCentralDifferences) {
    // No two neighbouring points coincide, so the length is smooth here and central differences
    // are valid.
    const Eigen::VectorXd p = flat({{0, 0, 0}, {1, 0.2, 0}, {1.5, 1, 0.3}, {0.7, 1.4, 1.1}, {0.1, 0.9, 0.8}});
    const std::int32_t n = 5;
    Eigen::VectorXd g(3 * n);
    boundary_conditions::polyline_length_gradient(p.data(), n, g.data());
    const double h = 1e-6;
    const Eigen::VectorXd fd = fd_gradient(
        [&](const Eigen::VectorXd& y) { return boundary_conditions::polyline_length(y.data(), n); }, p, h);
    // Differencing the analytic gradient once loses less precision than differencing the length
    // twice, and it also ties the Hessian to the gradient checked below.
    const Eigen::MatrixXd H_fd = fd_jacobian(
        [&](const Eigen::VectorXd& y) {
            Eigen::VectorXd gy(3 * n);
            boundary_conditions::polyline_length_gradient(y.data(), n, gy.data());
            return gy;
        },
        p, h);
    // Left uninitialised because the loops write all n * n blocks. Pairs that are not neighbours
    // are requested too, so their blocks are compared with zero differences.
    Eigen::MatrixXd H(3 * n, 3 * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            H.block<3, 3>(3 * i, 3 * j) = boundary_conditions::polyline_length_hessian_block(p.data(), n, i, j);
    expect_close(g, fd, 1e-8);
    expect_close(H, H_fd, 1e-6);
}

TEST(CableGeometry, CollinearLengthAndPairLists) {
    const Eigen::VectorXd p = flat({{0, 0, 0}, {1, 0, 0}, {3, 0, 0}});
    EXPECT_DOUBLE_EQ(boundary_conditions::polyline_length(p.data(), 3), 3.0);
    std::vector<std::int32_t> r, c;
    // Pairs each point with itself and its direct neighbours, row by row. That makes 3n - 2 pairs,
    // 7 for n = 3.
    boundary_conditions::build_adjacent_pairs(3, r, c);
    EXPECT_EQ(r, (std::vector<std::int32_t>{0, 0, 1, 1, 1, 2, 2}));
    EXPECT_EQ(c, (std::vector<std::int32_t>{0, 1, 0, 1, 2, 1, 2}));
    r.clear();
    c.clear();
    // The full n^2 list, 4 pairs for n = 2, which a Length cable needs because its energy couples
    // every pair of points.
    boundary_conditions::build_all_pairs(2, r, c);
    EXPECT_EQ(r, (std::vector<std::int32_t>{0, 0, 1, 1}));
    EXPECT_EQ(c, (std::vector<std::int32_t>{0, 1, 0, 1}));
}

// ---- derivatives through every lift shape -------------------------------------

struct LiftCase {
    std::string name;
    // Length of the x vector the test creates, covering the block offset plus the DOFs the lift
    // reads.
    std::int32_t num_dofs;
    Lift lift;  // 4 points
};

// The position in this list is the first test parameter, so a new case also needs a larger range
// in the suite instantiation.
std::vector<LiftCase> lift_cases() {
    std::vector<LiftCase> cases;
    cases.push_back({"identity", 12, identity_rows(4)});
    cases.push_back({"weighted", 12, identity_rows(4, 0.5)});
    {
        // Eight nodes of 10 per point, blended with distinct weights.
        std::vector<std::vector<RowEntry>> rows;
        // Point i uses nodes i to i + 7, wrapping at 10, so point 3 reads nodes 3 to 9 and then 0.
        // The weights do not sum to one: point 0 gets 0.96 in total and point 3 gets 1.2.
        for (int i = 0; i < 4; ++i) {
            std::vector<RowEntry> row;
            for (int k = 0; k < 8; ++k) row.push_back({(i + k) % 10, 0.05 + 0.02 * k + 0.01 * i});
            rows.push_back(row);
        }
        cases.push_back({"eight", 30, sparse_lift(3, 0, rows)});
    }
    // Rows of 2, 3, 1 and 2 entries over five nodes. The block starts at DOF 3, so x has 3 + 15 =
    // 18 entries and the cable does not depend on the first three.
    cases.push_back({"ragged", 18,
                     sparse_lift(3, 3, {{{0, 0.6}, {1, 0.4}}, {{1, 0.3}, {2, 0.3}, {3, 0.4}}, {{4, 1.0}}, {{2, 0.5}, {4, 0.5}}})});
    // Points 0 and 1 ride on the first 12-DOF block and points 2 and 3 on the second, so the
    // middle segment couples the two blocks.
    cases.push_back({"affine", 24,
                     sparse_lift(12, 0, {{{0, 1, 0.3, -0.2, 0.5}}, {{0, 1, -0.4, 0.1, 0.2}}, {{1, 1, 0.2, 0.7, -0.3}}, {{1, 1, 0.1, -0.5, 0.4}}})});
    // The first and last points each blend both blocks, which gives cross-block entries even
    // within a single point.
    cases.push_back({"affine_blend", 24,
                     sparse_lift(12, 0, {{{0, 0.5, 0.3, -0.2, 0.5}, {1, 0.5, 0.1, 0.1, 0.1}}, {{0, 1, -0.4, 0.1, 0.2}},
                                         {{1, 1, 0.2, 0.7, -0.3}}, {{0, 0.2, 0.2, 0.2, 0.2}, {1, 0.8, 0.1, -0.5, 0.4}}})});
    {
        std::vector<Eigen::Matrix<double, 3, Eigen::Dynamic>> rows;
        // Eigen's Random draws from std::rand. Reseeding here gives the same matrices on every
        // call, and the list is rebuilt for both the test name and the test body.
        std::srand(7);
        for (int i = 0; i < 4; ++i) rows.push_back(Eigen::Matrix<double, 3, Eigen::Dynamic>::Random(3, 5));
        // Each point is a 3 x 5 matrix applied to five DOFs starting at offset 3, hence 8 DOFs.
        cases.push_back({"dense", 8, dense_lift(3, rows)});
    }
    return cases;
}

struct ModeCase {
    std::string name;
    CableMode mode;
    double setpoint_scale;  // setpoint = scale * rest length at the test point (Length) or the tension
};

// The parameters are the index into lift_cases() and the index into the mode list.
class CableTermDerivatives : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(CableTermDerivatives, GradientAndHessianMatchCentralDifferences) {
    const LiftCase lc = lift_cases()[static_cast<std::size_t>(std::get<0>(GetParam()))];
    // With target 0.6 L the cable is stretched by 0.4 L, and with 1.5 L it is slack. Both stay
    // well clear of the kink at L = target, which a difference step must not cross.
    const std::vector<ModeCase> modes = {
        {"tension", CableMode::Tension, 3.0}, {"taut", CableMode::Length, 0.6}, {"slack", CableMode::Length, 1.5}};
    const ModeCase mc = modes[static_cast<std::size_t>(std::get<1>(GetParam()))];
    SCOPED_TRACE(lc.name + " / " + mc.name);

    const Eigen::VectorXd x = random_vector(lc.num_dofs, 11, 2.0);
    double setpoint = mc.setpoint_scale;
    // A Length setpoint is scaled by the polyline length at x, so taut and slack mean the same for
    // every lift whatever its size.
    if (mc.mode == CableMode::Length) {
        StackedLift s({lc.lift});
        Eigen::VectorXd p(12);
        for (int i = 0; i < 4; ++i) p.segment<3>(3 * i) = s.position(i, x);
        setpoint *= boundary_conditions::polyline_length(p.data(), 4);
    }
    Cables cables;
    cables.add(mc.mode, setpoint, 40.0, lc.lift);
    auto term = cables.only_term();
    EXPECT_EQ(term->name(), "boundary_conditions.cable");

    const Eigen::VectorXd g = term_gradient(*term, x);
    expect_close(g, fd_gradient(*term, x, 1e-6), 1e-6);
    const Eigen::MatrixXd H = coupled_dense_hessian(*term, x);
    expect_close(H, fd_hessian(*term, x, 1e-6), 1e-5);
    // Symmetry is held to a much tighter bound than the difference check, which would not show a
    // small asymmetry.
    EXPECT_LE((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    // A slack cable must give exact zeros, so these checks use equality instead of a tolerance.
    if (mc.name == "slack") {
        EXPECT_EQ(term->energy(x), 0.0);
        EXPECT_EQ(g.cwiseAbs().maxCoeff(), 0.0);
        EXPECT_EQ(H.cwiseAbs().maxCoeff(), 0.0);
    }
}

std::string derivative_case_name(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
    // Must follow the order of the mode list in the test body, or the printed name would not match
    // the case that runs.
    static const char* const modes[] = {"tension", "taut", "slack"};
    return lift_cases()[static_cast<std::size_t>(std::get<0>(info.param))].name + "_" + modes[std::get<1>(info.param)];
}

// The upper ends are exclusive: 7 lifts times 3 modes gives 21 tests.
INSTANTIATE_TEST_SUITE_P(AllLifts, CableTermDerivatives,
                         ::testing::Combine(::testing::Range(0, 7), ::testing::Range(0, 3)), derivative_case_name);

// ---- values against closed forms ----------------------------------------------

TEST(CableTensionTerm, TwoPointsPullTowardEachOther) {
    Cables cables;
    cables.add(CableMode::Tension, 5.0, 1.0, identity_rows(2));
    auto term = cables.only_term();
    // u is a unit vector because sqrt(1 + 4 + 4) = 3. The points are then 2 apart and the energy
    // is 5 * 2 = 10.
    const Eigen::Vector3d a(0.3, -0.2, 1.0), u = Eigen::Vector3d(1, 2, 2) / 3.0;
    const Eigen::VectorXd x = flat({a, a + 2.0 * u});
    EXPECT_NEAR(term->energy(x), 10.0, 1e-12);
    const Eigen::VectorXd g = term_gradient(*term, x);
    // Moving the first point along u shortens the cable, so its gradient is -5u. The far end gets
    // the opposite, and the two sum to zero.
    expect_close(g, flat({-5.0 * u, 5.0 * u}), 1e-14);
}

// (step along dx, setpoint) -> the bound max_step gives from x = {0, (1, 0, 0), (1, 2, 0)} at alpha 0.8.
struct StepBoundCase {
    Eigen::VectorXd dx;
    double setpoint;
    double bound;
};

// The bound applies when a segment's direction at the full step opposes its starting direction;
// the step is then cut to where that segment is shortest.
TEST(CableTerms, TheStepStopsWhereAPulledSegmentIsShortest) {
    const Eigen::VectorXd x = flat({{0, 0, 0}, {1, 0, 0}, {1, 2, 0}});
    // The middle point's distance to the first is |1 - 4t|, which reaches zero at t = 0.25. At t =
    // 0.8 the segment points the other way.
    const Eigen::VectorXd through = flat({{0, 0, 0}, {-4, 0, 0}, {0, 0, 0}});
    // For the sideways step the squared length is 1 - 4t + 8t^2, smallest at t = 0.25, and the
    // segment ends as (-0.6, 1.6), turned back. For (-1, 2, 0) the minimum lies at t = 0.2, but
    // the segment ends as (0.2, 1.6), still facing forward, so the whole 0.8 is allowed.
    const std::vector<StepBoundCase> cases = {
        {through, 5.0, 0.25},                                  // the middle point reaches the first at 1/4
        {flat({{0, 0, 0}, {-2, 2, 0}, {0, 0, 0}}), 5.0, 0.25},  // passes it sideways, nearest at 1/4
        {flat({{0, 0, 0}, {-1, 2, 0}, {0, 0, 0}}), 5.0, 0.8},   // shortest on the way, but not turned back
        {flat({{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}), 5.0, 0.8},   // still shortening at the end
        {through, 0.0, 0.8},                                   // pulls nothing
    };
    for (const StepBoundCase& c : cases) {
        Cables cables;
        cables.add(CableMode::Tension, c.setpoint, 1.0, identity_rows(3));
        auto term = cables.only_term();
        EXPECT_NEAR(term->max_step(x, c.dx, 0.8), c.bound, 1e-12);
    }
    // A Length cable's steps stop by themselves.
    Cables cables;
    // Even the step that a Tension cable cuts to 0.25 is returned at its full 0.8.
    cables.add(CableMode::Length, 1.0, 100.0, identity_rows(3));
    EXPECT_EQ(cables.only_term()->max_step(x, through, 0.8), 0.8);
}

TEST(CableTensionTerm, ZeroTensionPushesZeroBlocksAndReportsLength) {
    Cables cables;
    cables.add(CableMode::Tension, 0.0, 1.0, identity_rows(3));
    auto term = cables.only_term();
    const Eigen::VectorXd x = flat({{0, 0, 0}, {1, 0, 0}, {1, 2, 0}});
    EXPECT_EQ(term->energy(x), 0.0);
    EXPECT_EQ(term_gradient(*term, x).cwiseAbs().maxCoeff(), 0.0);
    BlockSpMatAssembler assembler;
    assembler.begin(term->hessian_nnz_estimate());
    term->hessian(x, assembler);
    const BlockAccumulator3& acc = *assembler.accumulator3();
    // With identity rows each adjacent pair gives one block, so 3 points give 7. They are written
    // even at zero tension, which keeps the pattern independent of the setpoint.
    EXPECT_EQ(acc.count, 7);
    EXPECT_EQ(term->hessian_nnz_estimate(), 7);
    for (std::int64_t k = 0; k < acc.count; ++k)
        for (double v : acc.blocks[static_cast<std::size_t>(k)].values) EXPECT_EQ(v, 0.0);
    // The length, 1 + 2 = 3, is reported even though the cable pulls with nothing.
    term->end_solve(x);
    EXPECT_EQ(cables.bake.tensions[0], 0.0);
    EXPECT_DOUBLE_EQ(cables.bake.lengths[0], 3.0);
}

TEST(CableLengthTerm, SlackAtExactlyTheTargetLength) {
    Cables cables;
    // The points span exactly 2, so this pins the boundary: length equal to setpoint counts as
    // slack.
    cables.add(CableMode::Length, 2.0, 100.0, identity_rows(3));
    auto term = cables.only_term();
    const Eigen::VectorXd x = flat({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    EXPECT_EQ(term->energy(x), 0.0);
    EXPECT_EQ(term_gradient(*term, x).cwiseAbs().maxCoeff(), 0.0);
    BlockSpMatAssembler assembler;
    assembler.begin(term->hessian_nnz_estimate());
    term->hessian(x, assembler);
    EXPECT_EQ(assembler.accumulator3()->count, 9);  // n^2 blocks, written though zero
    term->end_solve(x);
    EXPECT_EQ(cables.bake.tensions[0], 0.0);
    EXPECT_EQ(cables.bake.lengths[0], 2.0);
}

TEST(CableLengthTerm, TautCableEnergyTensionAndPoints) {
    Cables cables;
    cables.add(CableMode::Length, 1.0, 100.0, identity_rows(2));
    auto term = cables.only_term();
    const Eigen::VectorXd x = flat({{1, 1, 1}, {1, 1, 2.5}});
    // The cable is 1.5 long with target 1, so the energy is 0.5 * 100 * 0.5^2 = 12.5 and the
    // tension below is 100 * 0.5 = 50.
    EXPECT_NEAR(term->energy(x), 12.5, 1e-12);
    term->end_solve(x);
    EXPECT_NEAR(cables.bake.tensions[0], 50.0, 1e-12);
    EXPECT_NEAR(cables.bake.lengths[0], 1.5, 1e-15);
    EXPECT_EQ(cables.bake.world_points.row(1), Eigen::RowVector3d(1, 1, 2.5));
}

TEST(CableTerms, ThreePointBlocks) {
    const Eigen::Vector3d p0(0, 0, 0), p1(1, 0.5, 0), p2(1.5, 1.5, 0.5);
    const Eigen::VectorXd x = flat({p0, p1, p2});
    const Eigen::Matrix3d K0 = curvature(p0, p1), K1 = curvature(p1, p2);
    {
        Cables cables;
        cables.add(CableMode::Tension, 2.0, 1.0, identity_rows(3));
        auto term = cables.only_term();
        const Eigen::MatrixXd H = dense_hessian(*term, x);
        // The middle point belongs to both segments, so its diagonal block sums both curvatures.
        // Each off-diagonal block holds the negative of the one segment its points share.
        expect_close(block_of(H, 1, 1), 2.0 * (K0 + K1), 1e-14);
        expect_close(block_of(H, 1, 0), -2.0 * K0, 1e-14);
        expect_close(block_of(H, 1, 2), -2.0 * K1, 1e-14);
        // The end points share no segment, and a constant tension adds no other coupling.
        EXPECT_EQ(block_of(H, 0, 2).cwiseAbs().maxCoeff(), 0.0);
    }
    {
        const double L = (p1 - p0).norm() + (p2 - p1).norm();
        Cables cables;
        // Half the current length as target keeps the cable taut.
        cables.add(CableMode::Length, 0.5 * L, 30.0, identity_rows(3));
        auto term = cables.only_term();
        const Eigen::MatrixXd H = dense_hessian(*term, x);
        // Gradients of the total length at the two end points, the factors of the rank-one part of
        // the Hessian.
        const Eigen::Vector3d g0 = -(p1 - p0).normalized(), g2 = (p2 - p1).normalized();
        // The Length Hessian is k g g^T plus k (L - target) times the length Hessian. The second
        // part vanishes between the end points, so only k g0 g2^T is left.
        expect_close(block_of(H, 0, 2), 30.0 * g0 * g2.transpose(), 1e-14);
        expect_close(block_of(H, 2, 0), 30.0 * g2 * g0.transpose(), 1e-14);
    }
}

TEST(CableTerms, CoincidentPointsUseTheFlooredSegment) {
    const Eigen::Vector3d p0(0, 0, 0), p1(2, 0, 0);
    // The last two points coincide, so the second segment has zero length.
    const Eigen::VectorXd x = flat({p0, p1, p1});
    Cables cables;
    cables.add(CableMode::Tension, 3.0, 1.0, identity_rows(3));
    auto term = cables.only_term();
    // The energy uses the true length, 3 * 2 = 6. Counting the second segment at its floor of 1e-9
    // would add 3e-9 and fail this check.
    EXPECT_DOUBLE_EQ(term->energy(x), 6.0);
    const Eigen::VectorXd g = term_gradient(*term, x);
    // The collapsed segment has a zero direction and so pulls on neither of its ends.
    expect_close(g, flat({{-3, 0, 0}, {3, 0, 0}, {0, 0, 0}}), 1e-15);
    const Eigen::MatrixXd H = dense_hessian(*term, x);
    // This is curvature() for a zero segment, 1e9 on the diagonal.
    const Eigen::Matrix3d I9 = Eigen::Matrix3d::Identity() / 1e-9;
    expect_close(block_of(H, 2, 2), 3.0 * I9, 1e-14);
    expect_close(block_of(H, 1, 2), -3.0 * I9, 1e-14);
    expect_close(block_of(H, 1, 1), 3.0 * (curvature(p0, p1) + I9), 1e-14);
}

TEST(CableTerms, EstimateCoversEightEntryRows) {
    std::vector<std::vector<RowEntry>> rows(3);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 8; ++k) rows[static_cast<std::size_t>(i)].push_back({i + k, 0.125});
    Cables cables;
    cables.add(CableMode::Tension, 1.0, 1.0, sparse_lift(3, 0, rows));
    auto term = cables.only_term();
    // Three points make 7 adjacent pairs, and each pair expands to 8 * 8 node pairs: 7 * 64 = 448.
    EXPECT_EQ(term->hessian_nnz_estimate(), 448);
    BlockSpMatAssembler assembler;
    assembler.begin(term->hessian_nnz_estimate());
    term->hessian(random_vector(30, 3), assembler);
    // Ten nodes allow only 100 distinct node pairs, so repeated positions are pushed separately
    // rather than merged.
    EXPECT_EQ(assembler.accumulator3()->count, 448);
}

TEST(CableTerms, SetpointIsReadFromTheBakeAtEveryCall) {
    Cables cables;
    cables.add(CableMode::Tension, 1.0, 1.0, identity_rows(2));
    auto term = cables.only_term();
    const Eigen::VectorXd x = flat({{0, 0, 0}, {0, 4, 0}});
    EXPECT_DOUBLE_EQ(term->energy(x), 4.0);
    // Changed after the term was built: the energy moves from 1 * 4 to 2.5 * 4 without rebuilding
    // anything.
    cables.bake.setpoints[0] = 2.5;
    EXPECT_DOUBLE_EQ(term->energy(x), 10.0);
}

TEST(CableTerms, AnAssemblerWithoutTheAccumulatorIsNamedInTheError) {
    Cables three;
    three.add(CableMode::Tension, 1.0, 1.0, identity_rows(2));
    auto term = three.only_term();
    // This assembler exposes a 12-DOF accumulator, while identity rows on a 3-DOF block need the
    // 3-DOF one.
    Block12SpMatAssembler no3;
    no3.begin(0);
    expect_throw_message<std::runtime_error>(
        [&] { term->hessian(Eigen::VectorXd::LinSpaced(6, 0, 1), no3); },
        "EnergyTerm 'boundary_conditions.cable' wants a BlockSize=3 accumulator but the active Assembler doesn't "
        "expose one");
    // Nothing may land in the accumulator that does exist.
    EXPECT_EQ(no3.accumulator12()->count, 0);

    Cables twelve;
    // Both points ride on one 12-DOF block, which gives the mirrored mismatch against the 3-DOF
    // assembler below.
    twelve.add(CableMode::Tension, 1.0, 1.0, sparse_lift(12, 0, {{{0, 1, 0.1, 0.2, 0.3}}, {{0, 1, 0.3, 0.2, 0.1}}}));
    auto term12 = twelve.only_term();
    BlockSpMatAssembler no12;
    no12.begin(0);
    expect_throw_message<std::runtime_error>(
        [&] { term12->hessian(Eigen::VectorXd::LinSpaced(12, 0, 1), no12); },
        "EnergyTerm 'boundary_conditions.cable' wants a BlockSize=12 accumulator but the active Assembler doesn't "
        "expose one");
    EXPECT_EQ(no12.accumulator3()->count, 0);
}

TEST(CableTerms, ResultsDoNotDependOnTheThreadCount) {
    // Enough points for several gather chunks and push ranges.
    const std::int32_t n = 20000;
    Cables cables;
    cables.add(CableMode::Tension, 7.0, 50.0, identity_rows(n, 0.75));
    auto term = cables.only_term();
    Eigen::VectorXd x(3 * n);
    // A wavy curve that keeps advancing in x, so no segment is degenerate.
    for (std::int32_t i = 0; i < n; ++i) x.segment<3>(3 * i) = Eigen::Vector3d(1e-3 * i, std::sin(0.1 * i), 0.01 * std::cos(0.3 * i));
    auto run = [&](int threads) {
        // The limit lasts until this object is destroyed at the end of the lambda, so it covers
        // the energy, gradient and Hessian calls.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        BlockSpMatAssembler assembler;
        assembler.begin(0);
        std::tuple<double, Eigen::VectorXd, std::vector<HessianBlock3>> out;
        std::get<0>(out) = term->energy(x);
        std::get<1>(out) = term_gradient(*term, x);
        term->hessian(x, assembler);
        const auto& acc = *assembler.accumulator3();
        // Only the first count entries are copied, since count and not the vector's size marks the
        // blocks in use.
        std::get<2>(out).assign(acc.blocks.begin(), acc.blocks.begin() + acc.count);
        return out;
    };
    const auto one = run(1);
    const auto many = run(4);
    // Exact equality is intended. Floating-point sums depend on grouping, so the way work is split
    // and combined must not vary with the thread count.
    EXPECT_EQ(std::get<0>(one), std::get<0>(many));
    EXPECT_EQ(std::get<1>(one), std::get<1>(many));
    // Fatal, because the loop below indexes both lists with the first one's size.
    ASSERT_EQ(std::get<2>(one).size(), std::get<2>(many).size());
    // Samples every 997th of the 59998 blocks, 61 in all, to keep the number of checks small.
    for (std::size_t k = 0; k < std::get<2>(one).size(); k += 997) {
        EXPECT_EQ(std::get<2>(one)[k].row, std::get<2>(many)[k].row);
        EXPECT_EQ(std::get<2>(one)[k].values, std::get<2>(many)[k].values);
    }
}

// ---- grouping -------------------------------------------------------------------

TEST(MakeCableTerms, GroupsByModeTensionFirst) {
    Cables none;
    EXPECT_TRUE(none.terms().empty());

    Cables only_length;
    only_length.add(CableMode::Length, 1.0, 1.0, identity_rows(2));
    // A mode without cables produces no term, so the only entry is the Length one.
    auto t = only_length.terms();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NE(dynamic_cast<boundary_conditions::CableLengthTerm*>(t[0].get()), nullptr);

    Cables mixed;
    mixed.add(CableMode::Length, 1.0, 1.0, identity_rows(2));
    mixed.add(CableMode::Tension, 1.0, 1.0, identity_rows(3));
    mixed.add(CableMode::Length, 1.0, 1.0, identity_rows(4));
    auto terms = mixed.terms();
    // Fatal, because both entries are accessed next. The Tension term comes first although a
    // Length cable was added before it.
    ASSERT_EQ(terms.size(), 2u);
    auto* tension = dynamic_cast<boundary_conditions::CableTensionTerm*>(terms[0].get());
    auto* length = dynamic_cast<boundary_conditions::CableLengthTerm*>(terms[1].get());
    ASSERT_NE(tension, nullptr);
    ASSERT_NE(length, nullptr);
    // These indices lead from a term's own order back to positions in the bake.
    EXPECT_EQ(tension->cable_indices(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(length->cable_indices(), (std::vector<std::int32_t>{0, 2}));
    // Offsets restart within each group: the Length cables have 2 and 4 points, giving 0, 2, 6.
    EXPECT_EQ(length->point_offsets(), (std::vector<std::int32_t>{0, 2, 6}));
    // Length cables use all pairs, 4 and then 16, giving 0, 4, 20. The Tension cable uses 3 * 3 -
    // 2 = 7 adjacent pairs.
    EXPECT_EQ(length->pair_offsets(), (std::vector<std::int32_t>{0, 4, 20}));
    EXPECT_EQ(tension->pair_offsets(), (std::vector<std::int32_t>{0, 7}));
    EXPECT_EQ(length->lift().num_points, 6);
}

TEST(MakeCableTerms, EndSolveFillsEachCablesOwnRows) {
    // Two bodies: cable 0 (Length) on the block at offset 0, cable 1 (Tension)
    // and cable 2 (Length) on a second body at offset 9.
    Cables cables;
    cables.add(CableMode::Length, 0.5, 10.0, sparse_lift(3, 0, {{{0, 1}}, {{1, 1}}}));
    cables.add(CableMode::Tension, 2.0, 10.0, sparse_lift(3, 9, {{{0, 1}}, {{1, 1}}}));
    // Visits the second body's nodes in the order 1, 2, 0, so the written points must follow the
    // cable's order and not the node order.
    cables.add(CableMode::Length, 9.0, 10.0, sparse_lift(3, 9, {{{1, 1}}, {{2, 1}}, {{0, 1}}}));
    auto terms = cables.terms();
    // The node (7, 7, 7) belongs to no cable.
    const Eigen::VectorXd x = flat({{0, 0, 0}, {1, 0, 0}, {7, 7, 7}, {0, 0, 1}, {0, 2, 1}, {0, 2, 4}});
    for (auto& t : terms) t->end_solve(x);
    const CableBake& b = cables.bake;
    EXPECT_DOUBLE_EQ(b.lengths[0], 1.0);
    // Stretch 0.5 times stiffness 10 gives 5. Cable 1 reports its setpoint 2 as tension, without
    // using its stiffness.
    EXPECT_DOUBLE_EQ(b.tensions[0], 5.0);
    EXPECT_DOUBLE_EQ(b.lengths[1], 2.0);
    EXPECT_DOUBLE_EQ(b.tensions[1], 2.0);
    // From (0, 2, 1) to (0, 2, 4) and on to (0, 0, 1). The total is about 6.6, below the target 9,
    // so the cable is slack.
    EXPECT_DOUBLE_EQ(b.lengths[2], 3.0 + std::sqrt(9.0 + 4.0));
    EXPECT_EQ(b.tensions[2], 0.0);
    RowMatX3d expected(7, 3);
    // Rows follow the order in which cables were added, 2 + 2 + 3 points, although the Tension
    // term runs first.
    expected << 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 1, 0, 2, 1, 0, 2, 4, 0, 0, 1;
    EXPECT_EQ(b.world_points, expected);

    // No Hessian entry couples the two bodies.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(18, 18);
    for (auto& t : terms) H += coupled_dense_hessian(*t, x);
    // Rows of the first body against columns of the second. The checks below make sure the zero
    // does not come from an empty matrix.
    EXPECT_EQ(H.block(0, 9, 9, 9).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_GT(H.block(0, 0, 6, 6).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_GT(H.block(9, 9, 9, 9).cwiseAbs().maxCoeff(), 0.0);
}

}  // namespace
}  // namespace quoril::test
