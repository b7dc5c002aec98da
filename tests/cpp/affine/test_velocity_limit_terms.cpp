// Velocity-limit terms: the per-limit kernels of revolute and prismatic
// limits against finite differences and brute force, the projected
// Hessians, the family built from a host, and the start-of-solve records.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "affine/joint_coordinates.hpp"
#include "affine/velocity_limit_terms.hpp"
#include "velocity_limit_test_support.hpp"

namespace quoril::affine {
namespace {

using test::add_kind_joint;
using test::body_state;
using test::Dense12Assembler;
using test::kVelOffset;
using test::VelocityScene;

// Checks penalties on joint speed, where a limit's rate is (coordinate - q_ref - bdf2_offset) /
// h_eff and its cap is omega_max. The kernel tests mostly go through for_each_active_limit, which
// compiles a one-joint scene, copies the limit's record out of the host, lets activate tune it to
// a chosen rate and hands it to the test's lambda. The later tests build whole terms instead:
// joints and limits are added, the scene is compiled, and terms are made from the host. Those
// terms go on reading the host, so a test that changes its state or timestep must call begin_solve
// afterwards to refresh the records before it evaluates anything.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One joint layout to test. bi and bj index the scene's bodies; a negative bj marks a grounded
// joint, which has only body bi.
struct KindCase {
    const char* label;
    AffineJointKind kind;
    int bi, bj;
};
// The prismatic pair lists its bodies in descending order (2, 0), so the kernels also meet a
// body_i that comes after body_j.
const KindCase kKinds[] = {
    {"revolute pair", AffineJointKind::Revolute, 1, 2},
    {"revolute grounded", AffineJointKind::Revolute, 0, -1},
    {"prismatic pair", AffineJointKind::Prismatic, 2, 0},
    {"prismatic grounded", AffineJointKind::Prismatic, 1, -1},
};
const VelocityPenaltyMode kModes[] = {VelocityPenaltyMode::Barrier, VelocityPenaltyMode::Cubic,
                                      VelocityPenaltyMode::Quadratic};

// This overload and the next give both record types one name for their coordinate, so that
// activate and brute_crossing can be written once as templates.
double coordinate(const RevoluteVelocityLimitRecord& r, const Vector12d& qi, const Vector12d& qj) {
    return revolute_velocity_angle(r, qi, qj);
}
double coordinate(const PrismaticVelocityLimitRecord& r, const Vector12d& qi, const Vector12d& qj) {
    return prismatic_velocity_slide(r, qi, qj);
}

// Sets a record so that at (qi, qj) the rate is `rate`: the start coordinate
// sits `rate` h_eff - offset behind, and the cap makes the limit active.
template <class Record>
void activate(Record& r, VelocityPenaltyMode mode, const Vector12d& qi, const Vector12d& qj, double rate) {
    // Every field that sets the rate or the penalty is overwritten here, so the cap and mode given
    // when the limit was added don't matter. The joint geometry in the record stays as compiled.
    r.mode = mode;
    r.h_eff = 0.05;
    r.bdf2_offset = 0.003;
    // This is the rate formula solved for q_ref. With rate 1.7 the reference lies 1.7 * 0.05 +
    // 0.003 = 0.088 behind the current coordinate, and (0.088 - 0.003) / 0.05 gives 1.7 back.
    r.q_ref = coordinate(r, qi, qj) - rate * r.h_eff - r.bdf2_offset;
    r.stiffness = 3.0;
    if (mode == VelocityPenaltyMode::Barrier) {
        // The barrier needs a rate inside its band but short of the cap, where the energy is
        // finite and nonzero. For rate -2.1 the cap is 2.3 and the band runs from 1.8 to 2.3 in
        // absolute rate.
        r.omega_max = std::abs(rate) + 0.2;  // inside the band of width 0.5
        r.barrier_width = 0.5;
    } else {
        // The soft penalties act only above the cap, so it is put 0.3 below the absolute rate: 1.4
        // for rate 1.7. Both rates used here keep it positive.
        r.omega_max = std::abs(rate) - 0.3;
    }
}

// Runs f(record, qi, qj, label) for every kind case, mode and rate sign, at
// perturbed states.
template <class F>
void for_each_active_limit(F&& f) {
    // The fixed seed is set on each call, so every test that uses this helper sees the same
    // sequence of 24 cases (four layouts, three modes, two rates).
    std::mt19937 rng(11);
    for (const KindCase& kc : kKinds) {
        VelocityScene s;
        // The limit must be added before compile(), which is what puts its record into the host
        // lists read below.
        add_joint_velocity_limit(s.world, add_kind_joint(s, kc.kind, kc.bi, kc.bj), 1.0);
        s.compile();
        for (VelocityPenaltyMode mode : kModes)
            for (double rate : {1.7, -2.1}) {
                const Eigen::VectorXd x = s.perturbed(rng, 0.15);
                const Vector12d qi = x.segment<12>(kVelOffset + 12 * kc.bi);
                // A grounded joint has no second body, so body_i's state is passed twice. The
                // kernels still take two states, and the grounded flag tells the lambda to expect
                // nothing from the second.
                const Vector12d qj = x.segment<12>(kVelOffset + 12 * (kc.bj < 0 ? kc.bi : kc.bj));
                const std::string label = std::string(kc.label) + " mode " + std::to_string(int(mode)) + " rate " +
                                          std::to_string(rate);
                if (kc.kind == AffineJointKind::Revolute) {
                    // The record is copied, so activate changes neither the host nor the record
                    // that the next mode and rate start from.
                    RevoluteVelocityLimitRecord r = s.host.revolute_velocity_limits[0];
                    activate(r, mode, qi, qj, rate);
                    f(r, qi, qj, kc.bj < 0, label);
                } else {
                    PrismaticVelocityLimitRecord r = s.host.prismatic_velocity_limits[0];
                    activate(r, mode, qi, qj, rate);
                    f(r, qi, qj, kc.bj < 0, label);
                }
            }
    }
}

Vector24d stack(const Vector12d& a, const Vector12d& b) {
    Vector24d v;
    v << a, b;
    return v;
}

// Derivatives are checked in a chain: the gradient against differences of the energy, then the
// Hessian against differences of that gradient. This avoids second differences of the energy,
// which lose far more digits.
TEST(VelocityLimitKernels, GradientAndHessianMatchFiniteDifferences) {
    for_each_active_limit([](const auto& r, const Vector12d& qi, const Vector12d& qj, bool grounded,
                             const std::string& label) {
        auto energy = [&](const Eigen::VectorXd& z) {
            return velocity_limit_energy(r, z.head<12>(), z.tail<12>());
        };
        auto grad = [&](const Eigen::VectorXd& z) {
            Vector24d g;
            velocity_limit_gradient(r, z.head<12>(), z.tail<12>(), g);
            return Eigen::VectorXd(g);
        };
        const Eigen::VectorXd z = stack(qi, qj);
        // A limit that is idle or past its wall would make the comparison meaningless, since zero
        // matches zero and an infinite energy has no usable differences. The case stops here if
        // activate missed the active range.
        ASSERT_GT(energy(z), 0.0) << label;
        ASSERT_TRUE(std::isfinite(energy(z))) << label;
        Eigen::VectorXd fd_g = test::fd_gradient(energy, z);
        // With the second half of the reference cleared, the kernel has to return a zero gradient
        // for the missing body, whatever the differences of the energy give there.
        if (grounded) fd_g.tail<12>().setZero();
        EXPECT_LT(test::rel_error(grad(z), fd_g), 1e-6) << label;
        Matrix24d H;
        // The unprojected Hessian is requested, because the projected one differs from the true
        // derivative wherever the coordinate's curvature makes it indefinite.
        velocity_limit_hessian(r, qi, qj, false, H);
        Eigen::MatrixXd fd_H = test::fd_jacobian(grad, z);
        EXPECT_LT(test::rel_error(H, fd_H), 1e-5) << label;
        // Symmetry is judged relative to the largest entry, so the tolerance follows the scale of
        // the penalty.
        EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-9 * H.cwiseAbs().maxCoeff()) << label;
    });
}

TEST(VelocityLimitKernels, ProjectedHessiansArePositiveSemidefinite) {
    for_each_active_limit([](const auto& r, const Vector12d& qi, const Vector12d& qj, bool grounded,
                             const std::string& label) {
        Matrix24d exact, projected;
        velocity_limit_hessian(r, qi, qj, false, exact);
        velocity_limit_hessian(r, qi, qj, true, projected);
        // Eigenvalue tolerances scale with the largest entry of the exact Hessian, because
        // rounding leaves zero eigenvalues slightly negative in proportion to the matrix.
        const double scale = exact.cwiseAbs().maxCoeff();
        EXPECT_GE(test::min_eigenvalue(projected), -1e-10 * scale) << label;
        // Only the curvature of the coordinate is indefinite: a grounded
        // rail has none, every other limit has both signs.
        if (grounded && std::is_same_v<std::decay_t<decltype(r)>, PrismaticVelocityLimitRecord>) {
            EXPECT_LT(test::rel_error(projected, exact), 1e-12) << label;
        } else {
            // A clearly negative eigenvalue in the exact matrix shows that the projection had
            // something to remove, so the semidefinite check above isn't passed by a matrix that
            // needed no change.
            EXPECT_LT(test::min_eigenvalue(exact), -1e-8 * scale) << label;
        }
        // The projection keeps the part that is already positive: the
        // difference to the exact Hessian is positive semidefinite.
        if (grounded) {
            EXPECT_GE(test::min_eigenvalue(projected - exact), -1e-10 * scale) << label;
        }
        // A grounded limit has no body_j curvature.
        if (grounded) {
            // The comparison with zero is exact: these rows and columns must hold no contribution
            // at all, not merely a small one.
            EXPECT_EQ(projected.bottomRows<12>().cwiseAbs().maxCoeff(), 0.0) << label;
            EXPECT_EQ(projected.rightCols<12>().cwiseAbs().maxCoeff(), 0.0) << label;
        }
    });
}

TEST(VelocityLimitKernels, IdleBelowTheCapAndInfiniteAtIt) {
    // The record is taken by value because the test moves its cap twice, once to each side of the
    // current rate.
    for_each_active_limit([](auto r, const Vector12d& qi, const Vector12d& qj, bool, const std::string& label) {
        // This reads back the rate that activate set, so the caps below can be placed relative to
        // it.
        const double rate = (coordinate(r, qi, qj) - r.q_ref - r.bdf2_offset) / r.h_eff;
        Vector24d g;
        Matrix24d H;
        // Below the cap (barrier: below its band).
        r.omega_max = std::abs(rate) + (r.mode == VelocityPenaltyMode::Barrier ? 0.6 : 1e-9);
        EXPECT_EQ(velocity_limit_energy(r, qi, qj), 0.0) << label;
        velocity_limit_gradient(r, qi, qj, g);
        EXPECT_EQ(g.cwiseAbs().maxCoeff(), 0.0) << label;
        velocity_limit_hessian(r, qi, qj, true, H);
        EXPECT_EQ(H.cwiseAbs().maxCoeff(), 0.0) << label;
        if (r.mode != VelocityPenaltyMode::Barrier) return;
        // The rate is now just beyond the wall. The energy must be infinite while the gradient is
        // exactly zero, so a caller can't recognise this state from the gradient and has to look
        // at the energy.
        r.omega_max = std::abs(rate) - 1e-9;
        EXPECT_EQ(velocity_limit_energy(r, qi, qj), kInf) << label;
        velocity_limit_gradient(r, qi, qj, g);
        EXPECT_EQ(g.cwiseAbs().maxCoeff(), 0.0) << label;
    });
}

// First step along the line at which |rate| reaches the cap, by scanning and
// bisection.
template <class Record>
double brute_crossing(const Record& r, const Vector12d& qi, const Vector12d& qj, const Vector12d& di,
                      const Vector12d& dj, double until) {
    auto over = [&](double a) {
        // The rate is evaluated from the coordinate at the moved state, independently of the
        // kernel's own step bound. A remainder by 1e9 returns differences of ordinary size
        // unchanged.
        const double t = (std::remainder(coordinate(r, qi + a * di, qj + a * dj) - r.q_ref, 1e9) - r.bdf2_offset) /
                         r.h_eff;
        return std::abs(t) >= r.omega_max;
    };
    // Over a range of 8 the samples are 0.002 apart. An excursion past the cap that begins and
    // ends between two samples would go unnoticed.
    const int n = 4000;
    for (int k = 1; k <= n; ++k) {
        const double a = until * k / n;
        if (!over(a)) continue;
        // The bisection keeps hi over the cap and lo at the last sample that was not. For k = 1,
        // lo is the start itself, so the caller must begin below the cap. Sixty halvings shrink
        // the bracket to rounding level.
        double lo = until * (k - 1) / n, hi = a;
        for (int it = 0; it < 60; ++it) {
            const double mid = 0.5 * (lo + hi);
            (over(mid) ? hi : lo) = mid;
        }
        return hi;
    }
    // Infinity means that no sample up to `until` reached the cap; a crossing may still exist
    // farther along the line.
    return kInf;
}

TEST(VelocityLimitKernels, StepBoundIsNineTenthsOfTheFirstCrossing) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int crossings = 0;
    for_each_active_limit([&](auto r, const Vector12d& qi, const Vector12d& qj, bool grounded,
                              const std::string& label) {
        // Only the barrier has a wall that a step must not cross; the return skips just this case,
        // not the whole test.
        if (r.mode != VelocityPenaltyMode::Barrier) return;
        for (int trial = 0; trial < 6; ++trial) {
            Vector12d di, dj;
            for (int m = 0; m < 12; ++m) {
                di[m] = 0.05 * u(rng);
                // A grounded limit gets no motion in the second state, as there is no second body
                // to move.
                dj[m] = grounded ? 0.0 : 0.05 * u(rng);
            }
            const double bound = velocity_limit_step_bound(r, qi, qj, di, dj);
            const double brute = brute_crossing(r, qi, qj, di, dj, 8.0);
            if (std::isinf(brute)) {
                // The scan ends at 8, so a finite bound is still allowed here if it belongs to a
                // crossing beyond that: nine tenths of such a crossing exceeds 7.2.
                EXPECT_TRUE(bound > 0.9 * 8.0) << label;
            } else {
                ++crossings;
                EXPECT_NEAR(bound, 0.9 * brute, 1e-7 * std::max(1.0, brute)) << label;
            }
        }
        // A direction that leaves the coordinate unchanged has no bound.
        EXPECT_EQ(velocity_limit_step_bound(r, qi, qj, Vector12d::Zero(), Vector12d::Zero()), kInf) << label;
    });
    // This guards against random directions that rarely reach the cap, which would leave the
    // comparison with the brute-force crossing almost untested.
    EXPECT_GT(crossings, 10);
}

TEST(VelocityLimitKernels, StepBoundOfAGroundedHingeReachingTheCapAtOne) {
    VelocityScene s;
    add_joint_velocity_limit(s.world, add_kind_joint(s, AffineJointKind::Revolute, 0, -1), 3.0);
    s.compile();
    RevoluteVelocityLimitRecord r = s.host.revolute_velocity_limits[0];
    r.h_eff = 0.1;  // the caps are the angles -0.3 and 0.3
    const Eigen::Vector3d n = test::kVelAxis.normalized();
    const Vector12d q = body_state(s.c(0), Eigen::Matrix3d::Identity());
    // The target is rotated by exactly the cap angle, 3.0 * 0.1 = 0.3. The step interpolates the
    // state's entries linearly, so the angle does not grow evenly along it, but it still reaches
    // 0.3 at fraction 1. The bound is therefore 0.9 as a fraction of the step, not 0.9 of the
    // angle. The added translation must not change it.
    const Vector12d to = body_state(s.c(0) + Eigen::Vector3d(1, 2, 3), test::rotation(n, 0.3));
    EXPECT_NEAR(velocity_limit_step_bound(r, q, q, to - q, Vector12d::Zero()), 0.9, 1e-12);
    // A translation alone never turns the hinge.
    Vector12d shift = Vector12d::Zero();
    shift.head<3>() = Eigen::Vector3d(5, -1, 2);
    EXPECT_EQ(velocity_limit_step_bound(r, q, q, shift, Vector12d::Zero()), kInf);
}

TEST(VelocityLimitKernels, StepBoundOfARailReachingTheCapAtOne) {
    VelocityScene s;
    add_joint_velocity_limit(s.world, add_kind_joint(s, AffineJointKind::Prismatic, 1, 0), 2.0);
    s.compile();
    PrismaticVelocityLimitRecord r = s.host.prismatic_velocity_limits[0];
    r.h_eff = 0.1;  // the caps are the slides -0.2 and 0.2
    const Vector12d qi = body_state(s.c(1), Eigen::Matrix3d::Identity());
    const Vector12d qj = body_state(s.c(0), Eigen::Matrix3d::Identity());
    Vector12d d = Vector12d::Zero();
    // Moving body_i by 0.2 along the unit axis uses up the whole allowance of 2.0 * 0.1, so the
    // cap is met at fraction 1. The reversed step must give the same bound, since the cap limits
    // both directions.
    d.head<3>() = 0.2 * test::kVelAxis.normalized();
    EXPECT_NEAR(velocity_limit_step_bound(r, qi, qj, d, Vector12d::Zero()), 0.9, 1e-12);
    EXPECT_NEAR(velocity_limit_step_bound(r, qi, qj, -d, Vector12d::Zero()), 0.9, 1e-12);
    // Across the rail, or both bodies together: no slide.
    Vector12d across = Vector12d::Zero();
    across.head<3>() = test::kVelAxis.unitOrthogonal();
    EXPECT_EQ(velocity_limit_step_bound(r, qi, qj, across, Vector12d::Zero()), kInf);
    // Equal motion of both bodies cancels in the relative slide, so even a step along the axis has
    // no bound.
    EXPECT_EQ(velocity_limit_step_bound(r, qi, qj, d, d), kInf);
}

// ---- the family ------------------------------------------------------------

std::vector<std::string> names(const std::vector<std::unique_ptr<EnergyTerm>>& terms) {
    std::vector<std::string> out;
    for (const auto& t : terms) out.emplace_back(t->name());
    return out;
}

TEST(AffineVelocityLimitTerms, OneTermPerKindAndModeInOrder) {
    VelocityScene s;
    s.compile();
    // A host without limits yields no terms at all, rather than empty ones.
    EXPECT_TRUE(make_affine_velocity_limit_terms(s.host, kVelOffset, true).empty());

    const Entity h01 = add_kind_joint(s, AffineJointKind::Revolute, 0, 1);
    const Entity h2 = add_kind_joint(s, AffineJointKind::Revolute, 2, -1);
    const Entity rail = add_kind_joint(s, AffineJointKind::Prismatic, 1, 2);
    const Entity ball = add_kind_joint(s, AffineJointKind::Spherical, 0, 2);
    // The limits are added in a mixed order, the spherical one first, so the expected list can
    // only come from grouping: by kind (revolute, prismatic, spherical), and within a kind
    // barrier, cubic, quadratic. Combinations without a limit are left out.
    add_joint_velocity_limit(s.world, ball, 6.0, 10.0, VelocityPenaltyMode::Barrier);
    add_joint_velocity_limit(s.world, h01, 1.0, 10.0, VelocityPenaltyMode::Quadratic);
    add_joint_velocity_limit(s.world, h2, 2.0, 10.0, VelocityPenaltyMode::Barrier);
    add_joint_velocity_limit(s.world, h01, 3.0, 10.0, VelocityPenaltyMode::Quadratic);
    add_joint_velocity_limit(s.world, h2, 4.0, 10.0, VelocityPenaltyMode::Cubic);
    add_joint_velocity_limit(s.world, rail, 5.0, 10.0, VelocityPenaltyMode::Quadratic);
    s.compile();
    auto terms = make_affine_velocity_limit_terms(s.host, kVelOffset, true);
    EXPECT_EQ(names(terms), (std::vector<std::string>{
                                "affine_revolute_velocity_limit_barrier", "affine_revolute_velocity_limit_cubic",
                                "affine_revolute_velocity_limit_quadratic",
                                "affine_prismatic_velocity_limit_quadratic",
                                "affine_spherical_velocity_limit_barrier"}));
    // The quadratic revolute term holds its two records in host order (newest first).
    auto* quad = dynamic_cast<RevoluteVelocityLimitQuadraticTerm*>(terms[2].get());
    ASSERT_NE(quad, nullptr);
    ASSERT_EQ(quad->records().size(), 2u);
    EXPECT_EQ(quad->records()[0].omega_max, 3.0);
    EXPECT_EQ(quad->records()[1].omega_max, 1.0);
    EXPECT_EQ(quad->slots().col(0), Eigen::Vector2i(0, 1));
    // Two records with four 12x12 blocks each: ii, ij, ji and jj.
    EXPECT_EQ(quad->hessian_nnz_estimate(), 8);
    EXPECT_EQ(quad->capability_flag(), 0);
    EXPECT_EQ(quad->penalty().capability_flag(), 1);
    EXPECT_EQ(quad->penalty().body_count(), 3);
    EXPECT_TRUE(quad->penalty().project_psd());
    auto* barrier = dynamic_cast<RevoluteVelocityLimitBarrierTerm*>(terms[0].get());
    ASSERT_NE(barrier, nullptr);
    // A grounded limit repeats its own body in both slots, so the second index is valid even
    // though there is no second body.
    EXPECT_EQ(barrier->slots().col(0), Eigen::Vector2i(2, 2));

    // Cubic and quadratic terms never shorten a step.
    std::mt19937 rng(3);
    const Eigen::VectorXd x = s.perturbed(rng, 0.3);
    // A step of 7 in every entry is far larger than the scene's perturbations, yet the soft terms
    // must hand back the incoming 0.625 unchanged.
    const Eigen::VectorXd dx = Eigen::VectorXd::Constant(x.size(), 7.0);
    EXPECT_EQ(terms[1]->max_step(x, dx, 0.625), 0.625);
    EXPECT_EQ(terms[2]->max_step(x, dx, 0.625), 0.625);
    EXPECT_EQ(terms[3]->max_step(x, dx, 0.625), 0.625);
}

TEST(AffineVelocityLimitTerms, TermSumsItsLimitsIntoTheBlock) {
    VelocityScene s;
    const Entity hinges[2] = {add_kind_joint(s, AffineJointKind::Revolute, 0, 1),
                              add_kind_joint(s, AffineJointKind::Revolute, 2, -1)};
    for (const Entity h : hinges) add_joint_velocity_limit(s.world, h, 0.5, 20.0, VelocityPenaltyMode::Cubic);
    s.compile();
    // Projection is switched off so that the assembled Hessian can be compared with finite
    // differences. Both hinges share kind and mode, so they end up in a single term.
    auto terms = make_affine_velocity_limit_terms(s.host, kVelOffset, false);
    ASSERT_EQ(terms.size(), 1u);
    EnergyTerm& term = *terms[0];
    std::mt19937 rng(9);
    // The host's state supplies the start of the step, and x below is a second, different
    // perturbation. The difference between them gives the hinges their rates, and the positive
    // energy confirms that at least one exceeds the cap of 0.5.
    s.host.state = s.states_of(s.perturbed(rng, 0.2));
    s.host.effective_timestep = 0.1;
    term.begin_solve(Eigen::VectorXd());
    const Eigen::VectorXd x = s.perturbed(rng, 0.2);
    const double e = term.energy(x);
    EXPECT_GT(e, 0.0);
    // Whole-vector oracle: finite differences of the term's energy.
    const Eigen::VectorXd g = test::term_gradient(term, x);
    const Eigen::VectorXd fd = test::fd_gradient([&](const Eigen::VectorXd& z) { return term.energy(z); }, x);
    EXPECT_LT(test::rel_error(g, fd), 1e-6);
    EXPECT_EQ(g.head<kVelOffset>().cwiseAbs().maxCoeff(), 0.0);  // outside the block untouched
    const Eigen::MatrixXd H = test::term_hessian(term, x);
    const Eigen::MatrixXd fdH = test::fd_jacobian([&](const Eigen::VectorXd& z) {
        return Eigen::VectorXd(test::term_gradient(term, z));
    }, x);
    EXPECT_LT(test::rel_error(H, fdH), 1e-5);
    // Four blocks per limit, the grounded one's (newest, so first) all on its
    // own diagonal.
    Dense12Assembler a;
    term.hessian(x, a);
    ASSERT_EQ(a.acc.count, 8);
    for (int k = 0; k < 4; ++k) {
        // The block index is 1 + 2 because one block precedes the bodies in the global vector and
        // the grounded hinge sits on body 2. All four of its blocks fall on that diagonal
        // position, where the assembler has to add them up.
        EXPECT_EQ(a.acc.blocks[std::size_t(k)].row, 1 + 2);
        EXPECT_EQ(a.acc.blocks[std::size_t(k)].col, 1 + 2);
    }
    // Without a BlockSize=12 accumulator the Hessian names the term.
    test::NoBlockAssembler none;
    try {
        // A term that needs 12x12 blocks must refuse an assembler without them instead of silently
        // dropping its Hessian. The whole message is compared, including the term's name.
        term.hessian(x, none);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& err) {
        EXPECT_EQ(std::string(err.what()), "EnergyTerm 'affine_revolute_velocity_limit_cubic' wants a BlockSize=12 "
                                           "accumulator but the active Assembler doesn't expose one");
    }
}

TEST(AffineVelocityLimitTerms, BeginSolveRecordsTheStartOfTheStep) {
    VelocityScene s;
    const Entity hinge = add_kind_joint(s, AffineJointKind::Revolute, 0, -1);
    const Entity rail = add_kind_joint(s, AffineJointKind::Prismatic, 1, 2);
    // Caps well above the rates below, so the start of each solve lies inside them.
    add_joint_velocity_limit(s.world, hinge, 100.0);
    add_joint_velocity_limit(s.world, rail, 100.0);
    s.compile();
    auto terms = make_affine_velocity_limit_terms(s.host, kVelOffset, true);
    ASSERT_EQ(terms.size(), 2u);
    // A cast to a reference throws on a mismatch, so these lines also establish that a limit added
    // without a mode becomes a barrier.
    auto& rev = dynamic_cast<RevoluteVelocityLimitBarrierTerm&>(*terms[0]);
    auto& pri = dynamic_cast<PrismaticVelocityLimitBarrierTerm&>(*terms[1]);
    const Eigen::Vector3d n = test::kVelAxis.normalized();
    const double h = 0.01;
    // Starts from the rest pose, turns body 0 about the axis for the grounded hinge and shifts
    // body 1 along it for the rail. Body 2 stays at rest, so the rail's slide equals `slide`.
    auto place = [&](AffineStates& st, double angle, double slide) {
        st = s.states_of(s.rest());
        st.col(0) = body_state(s.c(0), test::rotation(n, angle));
        st.col(1) = body_state(s.c(1) + slide * n, Eigen::Matrix3d::Identity());
    };
    s.host.time_stepping = TimeStepping::BDF2;
    s.host.timestep = h;
    s.host.effective_timestep = h;
    // BDF2 is already selected and previous_state is filled in, but without history the records
    // must ignore that state and use a zero offset.
    s.host.has_history = false;
    place(s.host.previous_state, 3.1, 0.2);
    place(s.host.state, -3.1, 0.5);
    for (auto* t : {static_cast<EnergyTerm*>(&rev), static_cast<EnergyTerm*>(&pri)}) t->begin_solve(Eigen::VectorXd());
    EXPECT_NEAR(rev.records()[0].q_ref, -3.1, 1e-12);
    EXPECT_EQ(rev.records()[0].bdf2_offset, 0.0);  // no history yet
    EXPECT_EQ(rev.records()[0].h_eff, h);
    EXPECT_NEAR(pri.records()[0].q_ref, 0.5, 1e-12);
    EXPECT_EQ(pri.records()[0].bdf2_offset, 0.0);

    s.host.has_history = true;
    // BDF2 gives next = current + (current - previous) / 3 + (2h / 3) * rate. Hence h_eff is 2h /
    // 3 and the offset is a third of the last step; for the rail that is (0.5 - 0.2) / 3 = 0.1.
    s.host.effective_timestep = 2.0 * h / 3.0;
    for (auto* t : {static_cast<EnergyTerm*>(&rev), static_cast<EnergyTerm*>(&pri)}) t->begin_solve(Eigen::VectorXd());
    // The hinge crossed the seam: the short way round, not -6.2 / 3.
    EXPECT_NEAR(rev.records()[0].bdf2_offset, (2.0 * std::numbers::pi - 6.2) / 3.0, 1e-12);
    EXPECT_NEAR(rev.records()[0].bdf2_offset, 0.0277, 1e-4);
    EXPECT_EQ(rev.records()[0].h_eff, 2.0 * h / 3.0);
    EXPECT_NEAR(pri.records()[0].bdf2_offset, 0.1, 1e-12);

    // A rail sliding at constant speed V over the last two steps and this one
    // has the rate V under BDF2.
    const double V = 0.7;
    place(s.host.previous_state, 0.0, 0.0);
    place(s.host.state, 0.0, V * h);
    pri.begin_solve(Eigen::VectorXd());
    AffineStates next;
    place(next, 0.0, 2.0 * V * h);
    const PrismaticVelocityLimitRecord& r = pri.records()[0];
    // The slides are 0, 0.007 and 0.014, so the offset is 0.007 / 3 = 0.002333 and the rate is
    // (0.014 - 0.007 - 0.002333) / 0.006667 = 0.7. Without the offset it would come out as 1.05.
    const double rate = (prismatic_velocity_slide(r, next.col(1), next.col(2)) - r.q_ref - r.bdf2_offset) / r.h_eff;
    EXPECT_NEAR(rate, V, 1e-9);
}

// A BDF2 history faster than twice the cap (after a velocity command) puts the
// start of the solve beyond the barrier's backward wall. That wall moves out
// for the solve until the start lies halfway into its band; the forward wall
// stays at the cap, and soft caps are left as they are.
TEST(AffineVelocityLimitTerms, BarrierStartBeyondTheBackwardWallIsBroughtInside) {
    const double h = 0.01, h_eff = 2.0 * h / 3.0, cap = 1.0, delta = 0.25;
    VelocityScene s;
    const Entity hinge = add_kind_joint(s, AffineJointKind::Revolute, 0, -1);
    const Entity rail = add_kind_joint(s, AffineJointKind::Prismatic, 1, 2);
    for (Entity j : {hinge, rail}) {
        // The last argument is the band width divided by the cap. Each joint gets a barrier and a
        // cubic limit with the same cap, so the two can be compared under the same history.
        add_joint_velocity_limit(s.world, j, cap, 10.0, VelocityPenaltyMode::Barrier, delta / cap);
        add_joint_velocity_limit(s.world, j, cap, 10.0, VelocityPenaltyMode::Cubic);
    }
    s.compile();
    auto terms = make_affine_velocity_limit_terms(s.host, kVelOffset, true);
    ASSERT_EQ(terms.size(), 4u);
    auto& rev = dynamic_cast<RevoluteVelocityLimitBarrierTerm&>(*terms[0]);
    auto& rev_cubic = dynamic_cast<RevoluteVelocityLimitCubicTerm&>(*terms[1]);
    auto& pri = dynamic_cast<PrismaticVelocityLimitBarrierTerm&>(*terms[2]);
    const Eigen::Vector3d n = test::kVelAxis.normalized();
    const auto state_at = [&](double angle, double slide) {
        AffineStates st = s.states_of(s.rest());
        st.col(0) = body_state(s.c(0), test::rotation(n, angle));
        st.col(1) = body_state(s.c(1) + slide * n, Eigen::Matrix3d::Identity());
        return st;
    };
    const auto x_of = [&](const AffineStates& st) {
        Eigen::VectorXd x = s.rest();
        for (int k = 0; k < 3; ++k) x.segment<12>(kVelOffset + 12 * k) = st.col(k);
        return x;
    };
    s.host.time_stepping = TimeStepping::BDF2;
    s.host.has_history = true;
    s.host.effective_timestep = h_eff;
    // Moved 0.03 over the last step: the shift is 0.01, so staying put is a
    // BDF2 rate of -1.5, past the wall at -1.
    s.host.previous_state = state_at(-0.03, -0.03);
    s.host.state = state_at(0.0, 0.0);
    const Eigen::VectorXd start = x_of(s.host.state);
    for (auto& t : terms) t->begin_solve(start);

    // The integrator's rate of a state at coordinate z.
    const double shift = 0.01;
    // Inverts the rate formula for a start coordinate of 0: rate -1.5 maps to 0.01 - 0.01 = 0, the
    // start itself.
    const auto at_rate = [&](double rate) { return shift + h_eff * rate; };
    for (EnergyTerm* t : {static_cast<EnergyTerm*>(&rev), static_cast<EnergyTerm*>(&pri)}) {
        const bool is_rev = t == &rev;
        const auto x_at = [&](double rate) {
            // Only the joint under test is moved; the other stays at coordinate 0, since each term
            // sees just its own kind.
            return x_of(is_rev ? state_at(at_rate(rate), 0.0) : state_at(0.0, at_rate(rate)));
        };
        SCOPED_TRACE(is_rev ? "revolute" : "prismatic");
        EXPECT_TRUE(std::isfinite(t->energy(start)));
        EXPECT_GT(t->energy(start), 0.0);  // halfway into the moved band
        EXPECT_TRUE(std::isfinite(t->energy(x_at(0.999 * cap))));
        EXPECT_EQ(t->energy(x_at(1.001 * cap)), kInf);  // the forward wall is the cap
        EXPECT_TRUE(std::isfinite(t->energy(x_at(-1.6))));
        // The start at -1.5 lies half a band, 0.125, inside the moved wall, which puts that wall
        // at -1.625. So -1.6 above is still finite and -1.626 is not.
        EXPECT_EQ(t->energy(x_at(-1.5 - 0.5 * delta - 1e-3)), kInf);
        // The line search from the start stops short of the forward wall.
        const Eigen::VectorXd forward = x_at(2.0 * cap) - start;
        const double alpha = t->max_step(start, forward, 1.0);
        EXPECT_LT(alpha, 1.0);
        EXPECT_TRUE(std::isfinite(t->energy(start + alpha * forward)));
    }
    const RevoluteVelocityLimitRecord& r = rev.records()[0];
    // With walls at 1 and -1.625, omega_max becomes half the distance between them, 1.3125. The
    // limit's own value stays available in r.cap.
    EXPECT_NEAR(r.omega_max, 0.5 * (cap + 1.5 + 0.5 * delta), 1e-12);
    EXPECT_EQ(r.cap, cap);
    // Soft caps keep the plain BDF2 measure.
    EXPECT_EQ(rev_cubic.records()[0].omega_max, cap);
    EXPECT_NEAR(rev_cubic.records()[0].bdf2_offset, shift, 1e-12);

    // A history inside the cap: the compiled band again.
    s.host.previous_state = state_at(-0.005, -0.005);
    for (auto& t : terms) t->begin_solve(start);
    EXPECT_EQ(rev.records()[0].omega_max, cap);
    EXPECT_NEAR(rev.records()[0].bdf2_offset, 0.005 / 3.0, 1e-12);
    EXPECT_EQ(pri.records()[0].omega_max, cap);
}

TEST(AffineVelocityLimitTerms, SameResultsOnOneAndEightThreads) {
    VelocityScene s;
    std::mt19937 rng(77);
    const AffineJointKind kinds[3] = {AffineJointKind::Revolute, AffineJointKind::Prismatic,
                                      AffineJointKind::Spherical};
    for (int k = 0; k < 3000; ++k) {
        const int bi = int(rng() % 3);
        // Every fourth joint is grounded. Otherwise bj is one of the two bodies other than bi, so
        // a joint doesn't connect a body to itself.
        const int bj = (k % 4 == 0) ? -1 : int((bi + 1 + rng() % 2) % 3);
        add_joint_velocity_limit(s.world, add_kind_joint(s, kinds[k % 3], bi, bj), 1.0 + 0.001 * k, 10.0 + k,
                                 kModes[(k / 3) % 3]);
    }
    s.compile();
    s.host.state = s.states_of(s.rest());
    s.host.effective_timestep = 0.01;
    const Eigen::VectorXd x = s.perturbed(rng, 0.05);
    const Eigen::VectorXd dx = 0.3 * (s.perturbed(rng, 0.05) - x);
    auto run = [&](int threads) {
        // The thread limit holds only while this object lives, so it must stay in scope until the
        // terms have been evaluated.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        // The terms are rebuilt for each run, so no records are carried from the first run into
        // the second.
        auto terms = make_affine_velocity_limit_terms(s.host, kVelOffset, true);
        std::vector<double> e;
        Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
        Dense12Assembler a;
        for (auto& t : terms) {
            t->begin_solve(x);
            e.push_back(t->energy(x));
            e.push_back(t->max_step(x, dx, 1.0));
            t->gradient(x, g);
            t->hessian(x, a);
        }
        return std::make_tuple(e, g, a.dense(x.size()));
    };
    const auto [e1, g1, H1] = run(1);
    const auto [e8, g8, H8] = run(8);
    // Nine terms contribute two numbers each, an energy and a step bound.
    EXPECT_EQ(e1.size(), 18u);
    // Equality is exact here and below. Floating-point sums depend on the order of addition, so
    // the terms must add in an order that doesn't change with the number of threads. Infinite
    // values compare equal, but a NaN would fail.
    EXPECT_EQ(e1, e8);
    EXPECT_EQ(g1, g8);
    EXPECT_EQ(H1, H8);
    EXPECT_GT(g1.cwiseAbs().maxCoeff(), 0.0);
}

}  // namespace
}  // namespace quoril::affine
