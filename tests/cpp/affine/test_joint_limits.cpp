// Joint limits: compilation from the world, the clamped log barrier, the two
// limit terms with their step bound, and limited joints stepped in a world.

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "affine/actuators.hpp"
#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/joint_compilation.hpp"
#include "affine/joint_limits.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

using test::body_state;
using test::Dense12Assembler;
using test::rotation;

// Tests joint limits from the bare barrier function up to whole stepped worlds. Most tests share
// one path: a Scene holds three bodies, joints and limits are added to its world, compile() turns
// them into host records and body slots, and make_affine_joint_limit_terms builds from these the
// energy terms under test. State vectors carry 12 padding entries ahead of the three 12-entry body
// states, so a term that ignores its offset gives wrong numbers. Tests that need an active barrier
// edit the compiled bounds around the sampled coordinate before they build the terms.
constexpr std::int32_t kOffset = 12;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three bodies in a world; compile() gathers them and compiles joints and limits.
struct Scene {
    World world = make_world(WorldConfig{});
    Entity b[3];
    // Empty until compile() runs. c() indexes centers_of_mass in here, and rest() and perturbed()
    // go through c(), so all three need an earlier compile().
    AffineHost host;
    Scene() {
        for (int k = 0; k < 3; ++k) {
            // The vectors passed differ from body to body (0.5, 0.75 and 1.0 in the second entry
            // of the first one), so reading the wrong body's slot changes the numbers a test
            // compares.
            const auto box =
                test::box_surface(Eigen::Vector3d(1.0, 0.5 + 0.25 * k, 0.8), Eigen::Vector3d(2.0 * k, 0.1 * k, -0.3));
            b[k] = add_affine_body(world, box.V, box.F);
        }
    }
    Eigen::Vector3d c(int k) const { return host.centers_of_mass[std::size_t(k)]; }
    void compile(bool joints = true) {
        // Starting from a fresh host lets a test add more limits and compile again without keeping
        // records from the earlier pass. Bodies are gathered first because the later steps refer
        // to them by slot.
        host = AffineHost{};
        gather_affine_bodies(world.registry, host);
        if (joints) compile_affine_joints(world.registry, host);
        compile_affine_joint_limits(world.registry, host);
    }
    // Limits only: the joints' own checks do not run first.
    std::string compile_error(bool joints = false) {
        // Only std::runtime_error becomes a string; any other exception type escapes and fails the
        // test. "no error" doubles as the expected message of the accepted cases in Refusals.
        try {
            compile(joints);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
    Eigen::VectorXd rest() const {
        // The size is 12 + 3 * 12 = 48. The -3.0 survives only in the 12 padding entries, since
        // the loop overwrites the rest with each body's undeformed state.
        Eigen::VectorXd x = Eigen::VectorXd::Constant(kOffset + 36, -3.0);
        for (int k = 0; k < 3; ++k) x.segment<12>(kOffset + 12 * k) = body_state(c(k), Eigen::Matrix3d::Identity());
        return x;
    }
    Eigen::VectorXd perturbed(std::mt19937& rng, double scale) const {
        Eigen::VectorXd x = rest();
        for (int k = 0; k < 3; ++k) x.segment<12>(kOffset + 12 * k) = test::perturbed_state(c(k), rng, scale);
        return x;
    }
};

const Eigen::Vector3d kP0(0.5, 0.3, 0.1);
// Deliberately usable as a non-unit axis: its length is sqrt(1.01), about 1.005, so comparisons
// with compiled axes have to normalize it first.
const Eigen::Vector3d kAxis(0.2, -0.4, 0.9);

// Adds a joint of the given kind at kP0; a negative bj attaches body bi to the ground instead of
// to a second body. The revolute call takes a second point on the axis while the prismatic call
// takes a direction, so kP0 + kAxis and kAxis describe the same axis.
Entity add_kind_joint(Scene& s, AffineJointKind kind, int bi, int bj) {
    const std::optional<Entity> j = bj < 0 ? std::nullopt : std::optional<Entity>(s.b[bj]);
    switch (kind) {
        case AffineJointKind::Spherical:
            return add_spherical_joint(s.world, s.b[bi], kP0, j);
        case AffineJointKind::Revolute:
            return add_revolute_joint(s.world, s.b[bi], kP0, kP0 + kAxis, j);
        case AffineJointKind::Prismatic:
            return add_prismatic_joint(s.world, s.b[bi], kP0, kAxis, j);
        case AffineJointKind::Fixed:
            return add_fixed_joint(s.world, s.b[bi], kP0, kAxis, Eigen::Vector3d(1, 0, 0), j);
    }
    // The switch has no default, so this is reached only for a value outside the four enumerators.
    return null_entity;
}

// Gathers the two 12-entry states that limit k reads, first body in row 0 and second in row 1. For
// a grounded limit both slots name the same body, so the two rows are equal.
PairStates pair_of(const Eigen::VectorXd& x, const BodySlotPairs& slots, Eigen::Index k) {
    PairStates q;
    q.row(0) = x.segment<12>(kOffset + 12 * slots(0, k)).transpose();
    q.row(1) = x.segment<12>(kOffset + 12 * slots(1, k)).transpose();
    return q;
}

// The coordinate of limit k of the scene's only limit kind.
double limit_coordinate(const Scene& s, const Eigen::VectorXd& x, std::size_t k) {
    // Revolute records win if there are any, so k indexes the prismatic records only when the
    // scene has no revolute limit. The revolute coordinate is an angle; the prismatic one is the
    // dot product of the two slide vectors.
    const Eigen::Index c = static_cast<Eigen::Index>(k);
    if (!s.host.revolute_limits.empty())
        return revolute_limit_angle(s.host.revolute_limits[k], pair_of(x, s.host.revolute_limit_slots, c));
    const PrismaticLimitRecord& r = s.host.prismatic_limits[k];
    const auto [d, g] = prismatic_slide_vectors(pair_of(x, s.host.prismatic_limit_slots, c), r.frame, r.frame.axis);
    return d.dot(g);
}

// Moves limit k's bounds so the coordinate z sits inside one activation zone.
template <class Record>
void bracket(Record& r, double z, bool near_hi) {
    // With near_hi the coordinate is 0.1 below hi and 1.0 above lo. As 0.1 < 0.3 < 1.0, exactly
    // one side is active, and its energy is finite and positive. The other case mirrors this at
    // lo.
    r.lo = near_hi ? z - 1.0 : z - 0.1;
    r.hi = near_hi ? z + 0.1 : z + 1.0;
    r.dhat = 0.3;
}

struct KindCase {
    const char* label;
    AffineJointKind kind;
    // Indices into Scene::b; bj = -1 stands for a joint to the ground.
    int bi, bj;
};
const KindCase kCases[] = {
    {"revolute pair", AffineJointKind::Revolute, 1, 2},
    {"revolute grounded", AffineJointKind::Revolute, 0, -1},
    {"prismatic pair", AffineJointKind::Prismatic, 2, 0},
    {"prismatic grounded", AffineJointKind::Prismatic, 1, -1},
};

// ---- barrier -----------------------------------------------------------------

TEST(ClampedLogBarrier, DerivativesMatchFiniteDifferences) {
    const double cases[][2] = {{0.01, 0.05}, {0.049, 0.05}, {0.2, 0.3}, {1e-4, 0.1}, {0.5, 2.0}};
    for (const auto& c : cases) {
        const double d = c[0], dhat = c[1];
        double b, db, d2b, bp, dbp, d2bp, bm, dbm, d2bm;
        clamped_log_barrier(d, dhat, b, db, d2b);
        // The step scales with d, so d - h stays positive even for d = 1e-4, and d + h stays below
        // dhat for the pair 0.049, 0.05. A fixed step could leave the open interval in which the
        // barrier is smooth.
        const double h = 1e-7 * d;
        clamped_log_barrier(d + h, dhat, bp, dbp, d2bp);
        clamped_log_barrier(d - h, dhat, bm, dbm, d2bm);
        // The second derivative is checked against differences of the returned first derivative,
        // not second differences of the value, which would lose far more digits to cancellation.
        // Tolerances turn relative once the derivative exceeds 1.
        EXPECT_NEAR(db, (bp - bm) / (2 * h), 1e-6 * std::max(1.0, std::abs(db))) << d;
        EXPECT_NEAR(d2b, (dbp - dbm) / (2 * h), 1e-5 * std::max(1.0, std::abs(d2b))) << d;
        EXPECT_GT(b, 0.0);
        EXPECT_LT(db, 0.0);  // decreasing in the distance
        EXPECT_GT(d2b, 0.0);
    }
    double b, db, d2b;
    // At d = dhat the value and slope must be exactly zero, so the barrier joins the inactive
    // region without a jump or a kink.
    clamped_log_barrier(0.05, 0.05, b, db, d2b);
    EXPECT_EQ(b, 0.0);
    EXPECT_EQ(db, 0.0);
}

TEST(JointLimitBarrier, SidesAreInactiveActiveOrCrossed) {
    const double lo = -0.5, hi = 0.5, dhat = 0.1, k = 1000.0;
    // Inactive: at least dhat from both bounds, including exactly dhat.
    for (double z : {0.0, 0.35, -0.35, 0.375}) {
        const JointLimitBarrier w = joint_limit_barrier(z, lo, hi, dhat, k);
        EXPECT_EQ(w.energy, 0.0) << z;
        EXPECT_EQ(w.w1, 0.0) << z;
        EXPECT_EQ(w.w2, 0.0) << z;
    }
    // Exactly dhat from a bound (all values exact in binary).
    EXPECT_EQ(joint_limit_barrier(-0.375, lo, hi, 0.125, k).energy, 0.0);
    EXPECT_EQ(joint_limit_barrier(0.375, lo, hi, 0.125, k).w1, 0.0);
    // Active: the energy of the one side, pushing away from its bound.
    double b, db, d2b;
    // The coordinate 0.47 is 0.03 below hi = 0.5. The distance is hi - z, so the chain rule flips
    // the sign of the first derivative (w1 = -k * db, positive because db < 0) and leaves the
    // second as k * d2b. In floating point 0.5 - 0.47 is not exactly the literal 0.03, hence the
    // tolerances.
    clamped_log_barrier(0.03, dhat, b, db, d2b);
    const JointLimitBarrier near_hi = joint_limit_barrier(0.47, lo, hi, dhat, k);
    EXPECT_NEAR(near_hi.energy, k * b, 1e-12 * k * b);
    EXPECT_NEAR(near_hi.w1, -k * db, 1e-9 * std::abs(k * db));
    EXPECT_GT(near_hi.w1, 0.0);
    EXPECT_NEAR(near_hi.w2, k * d2b, 1e-9 * k * d2b);
    // Here the distance is z - lo, also 0.03, so the energy matches the upper side while w1 keeps
    // the sign of db and comes out opposite.
    const JointLimitBarrier near_lo = joint_limit_barrier(-0.47, lo, hi, dhat, k);
    EXPECT_NEAR(near_lo.energy, near_hi.energy, 1e-12 * near_hi.energy);
    EXPECT_NEAR(near_lo.w1, -near_hi.w1, 1e-9 * near_hi.w1);
    // At or beyond a bound: infinite energy, no derivative from that side.
    for (double z : {0.5, 0.7, -0.5, -2.0}) {
        const JointLimitBarrier w = joint_limit_barrier(z, lo, hi, dhat, k);
        EXPECT_EQ(w.energy, kInf) << z;
        EXPECT_EQ(w.w1, 0.0) << z;
        EXPECT_EQ(w.w2, 0.0) << z;
    }
}

// ---- compilation -----------------------------------------------------------

TEST(CompileAffineJointLimits, RecordsNewestFirst) {
    Scene s;
    const Entity jr = add_kind_joint(s, AffineJointKind::Revolute, 1, 2);
    const Entity jg = add_kind_joint(s, AffineJointKind::Revolute, 0, -1);
    const Entity jp = add_kind_joint(s, AffineJointKind::Prismatic, 2, 0);
    // The requested margin is 0.05, but the range is only 0.1 wide. The recorded dhat of 0.049 is
    // less than half that width, so the zones of the two bounds cannot overlap: 2 * 0.049 = 0.098.
    add_joint_limit(s.world, jr, -0.05, 0.05, 0.05, 11.0);  // narrow: dhat = 0.049
    add_joint_limit(s.world, jp, -0.4, 0.6, 0.05, 22.0);
    add_joint_limit(s.world, jg, -3.14, 3.14, 0.2, 33.0);
    s.compile();

    ASSERT_EQ(s.host.revolute_limits.size(), 2u);
    ASSERT_EQ(s.host.prismatic_limits.size(), 1u);
    // Newest first: the grounded limit, then the pair limit.
    const RevoluteLimitRecord& g = s.host.revolute_limits[0];
    const RevoluteLimitRecord& r = s.host.revolute_limits[1];
    // A pair_sign of 0 goes with a grounded limit, whose two slots repeat the single body; the
    // limit between bodies 1 and 2 below has -1.
    EXPECT_EQ(g.pair_sign, 0.0);
    EXPECT_EQ(g.stiffness, 33.0);
    EXPECT_EQ(g.lo, -3.14);
    EXPECT_EQ(g.hi, 3.14);
    EXPECT_EQ(g.dhat, 0.2);
    EXPECT_EQ(s.host.revolute_limit_slots(0, 0), 0);
    EXPECT_EQ(s.host.revolute_limit_slots(1, 0), 0);
    EXPECT_EQ(r.pair_sign, -1.0);
    EXPECT_EQ(r.stiffness, 11.0);
    EXPECT_DOUBLE_EQ(r.dhat, 0.049);
    EXPECT_EQ(s.host.revolute_limit_slots(0, 1), 1);
    EXPECT_EQ(s.host.revolute_limit_slots(1, 1), 2);
    // ref_b is compared with axis x ref_a as well as used below, which pins the handedness of the
    // frame. With the opposite order every angle would change sign and lo and hi would trade
    // roles.
    const auto [ref_a, ref_b] = orthonormal_complement(kAxis.normalized());
    EXPECT_LT((r.ref_a - ref_a).norm(), 1e-15);
    EXPECT_LT((r.ref_b - kAxis.normalized().cross(ref_a)).norm(), 1e-15);
    // cos_row . q = ref_a . (A ref_a), sin_row . q = ref_b . (A ref_a) for any A.
    const Eigen::Matrix3d A = rotation({0.3, 1, -1}, 0.9) + 0.1 * Eigen::Matrix3d::Ones();
    const Vector12d q = body_state({5, 6, 7}, A);
    EXPECT_NEAR(r.cos_row.dot(q), ref_a.dot(A * ref_a), 1e-14);
    EXPECT_NEAR(r.sin_row.dot(q), ref_b.dot(A * ref_a), 1e-14);

    const PrismaticLimitRecord& p = s.host.prismatic_limits[0];
    EXPECT_EQ(p.dhat, 0.05);
    EXPECT_EQ(p.stiffness, 22.0);
    EXPECT_FALSE(p.frame.grounded);
    EXPECT_LT((p.frame.axis - kAxis.normalized()).norm(), 1e-15);
    EXPECT_EQ(s.host.prismatic_limit_slots(0, 0), 2);
    EXPECT_EQ(s.host.prismatic_limit_slots(1, 0), 0);

    // In the rest state both coordinates are zero.
    const Eigen::VectorXd x = s.rest();
    for (Eigen::Index k = 0; k < 2; ++k)
        EXPECT_NEAR(revolute_limit_angle(s.host.revolute_limits[std::size_t(k)],
                                         pair_of(x, s.host.revolute_limit_slots, k)),
                    0.0, 1e-14);
    const auto [d, gap] = prismatic_slide_vectors(pair_of(x, s.host.prismatic_limit_slots, 0), p.frame, p.frame.axis);
    EXPECT_NEAR(d.dot(gap), 0.0, 1e-14);
}

TEST(CompileAffineJointLimits, WithoutLimitsNoRecordsAndNoTerms) {
    Scene s;
    add_kind_joint(s, AffineJointKind::Revolute, 0, 1);
    s.compile();
    EXPECT_EQ(s.host.revolute_limit_slots.cols(), 0);
    EXPECT_EQ(s.host.prismatic_limit_slots.cols(), 0);
    EXPECT_TRUE(make_affine_joint_limit_terms(s.host, kOffset, false).empty());

    Scene t;
    // The default margin and stiffness are used here, as the test looks only at which terms exist.
    add_joint_limit(t.world, add_kind_joint(t, AffineJointKind::Revolute, 0, 1), -1.0, 1.0);
    t.compile();
    auto only_revolute = make_affine_joint_limit_terms(t.host, kOffset, false);
    ASSERT_EQ(only_revolute.size(), 1u);
    EXPECT_EQ(only_revolute[0]->name(), "affine_revolute_limit");

    add_joint_limit(t.world, add_kind_joint(t, AffineJointKind::Prismatic, 1, -1), -1.0, 1.0);
    add_joint_limit(t.world, add_kind_joint(t, AffineJointKind::Revolute, 2, -1), -1.0, 1.0);
    // Compiling a second time must pick up the added limits as well as the first one. The terms
    // come out revolute first, then prismatic, although the prismatic limit was added before the
    // second revolute one.
    t.compile();
    auto both = make_affine_joint_limit_terms(t.host, kOffset, true);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]->name(), "affine_revolute_limit");
    EXPECT_EQ(both[1]->name(), "affine_prismatic_limit");
    // Four blocks are counted per limit, grounded or not: one pair and one grounded revolute limit
    // give 8, and the single prismatic limit gives 4.
    EXPECT_EQ(both[0]->hessian_nnz_estimate(), 8);
    EXPECT_EQ(both[1]->hessian_nnz_estimate(), 4);
    EXPECT_EQ(both[0]->capability_flag(), 1);
}

TEST(CompileAffineJointLimits, Refusals) {
    const std::string no_scalar =
        "affine joint limit: spherical and fixed joints have no scalar coordinate; limits are not supported";
    const std::string range = "affine revolute joint limit: lo/hi must lie in (-pi, pi) (single-chart angle)";
    struct Case {
        const char* label;
        AffineJointKind kind;
        double lo, hi, margin;
        std::string message;
    };
    // The rows also fix how strict the checks are and in what order they run. A NaN bound makes lo
    // < hi false, so it must fall under that refusal. The revolute range is open, so the double
    // nearest to pi is refused while 3.14 passes, and prismatic limits have no such range. The
    // last row breaks two rules at once, and the lo < hi message must win over the unsupported
    // kind.
    const Case cases[] = {
        {"lo = hi", AffineJointKind::Revolute, 0.2, 0.2, 0.05, "affine joint limit: require lo < hi"},
        {"lo > hi", AffineJointKind::Prismatic, 0.3, -0.2, 0.05, "affine joint limit: require lo < hi"},
        {"nan bound", AffineJointKind::Prismatic, std::nan(""), 0.2, 0.05, "affine joint limit: require lo < hi"},
        {"zero margin", AffineJointKind::Revolute, -0.2, 0.2, 0.0, "affine joint limit: margin must be > 0"},
        {"negative margin", AffineJointKind::Prismatic, -0.2, 0.2, -1.0, "affine joint limit: margin must be > 0"},
        {"lo = -pi", AffineJointKind::Revolute, -3.141592653589793, 0.2, 0.05, range},
        {"hi = pi", AffineJointKind::Revolute, -0.2, 3.141592653589793, 0.05, range},
        {"prismatic past pi", AffineJointKind::Prismatic, -5.0, 5.0, 0.05, "no error"},
        {"inside pi", AffineJointKind::Revolute, -3.14, 3.14, 0.05, "no error"},
        {"fixed", AffineJointKind::Fixed, -0.2, 0.2, 0.05, no_scalar},
        {"spherical", AffineJointKind::Spherical, -0.2, 0.2, 0.05, no_scalar},
        {"spherical, range first", AffineJointKind::Spherical, 0.2, 0.2, 0.05, "affine joint limit: require lo < hi"},
    };
    // add_joint_limit refuses each with the words the compile step uses for
    // the same record placed straight into the registry.
    const auto refused_then_compiled = [](Scene& s, Entity joint, double lo, double hi, double margin,
                                          const std::string& message, const char* label) {
        // The label goes on the trace so that a failure inside this shared lambda still names its
        // case.
        SCOPED_TRACE(label);
        test::expect_refused([&] { add_joint_limit(s.world, joint, lo, hi, margin); }, message);
        // The call above must have thrown, so the record is placed by hand to let the compile step
        // see the same bad values. compile_error() leaves out compile_affine_joints, so the
        // message has to come from the limit path itself.
        test::raw_entity(s.world, AffineJointLimit{joint, lo, hi, margin, 1000.0});
        EXPECT_EQ(s.compile_error(), message);
    };
    // Each case gets its own Scene, since a bad record left in the registry would make later
    // compiles fail too.
    for (const Case& c : cases) {
        Scene s;
        const Entity joint = add_kind_joint(s, c.kind, 0, 1);
        if (c.message == "no error") {
            add_joint_limit(s.world, joint, c.lo, c.hi, c.margin);
            EXPECT_EQ(s.compile_error(), c.message) << c.label;
        } else {
            refused_then_compiled(s, joint, c.lo, c.hi, c.margin, c.message, c.label);
        }
    }
    {  // degenerate axes
        Scene s;
        // The zero axis is given through raw_joint. The expected texts differ by kind: the
        // revolute message names the limit, the prismatic one names the joint, even though joints
        // are not compiled here.
        refused_then_compiled(
            s, test::raw_joint(s.world, AffineJointKind::Revolute, s.b[0], kP0, Eigen::Vector3d::Zero()), -0.2, 0.2,
            0.05, "affine revolute joint limit: degenerate joint axis", "revolute");
        Scene t;
        refused_then_compiled(
            t, test::raw_joint(t.world, AffineJointKind::Prismatic, t.b[0], kP0, Eigen::Vector3d::Zero()), -0.2, 0.2,
            0.05, "affine prismatic joint: degenerate joint axis", "prismatic");
    }
    {  // references
        Scene s;
        // A live entity without any component, so the lookup fails on the missing AffineJoint and
        // not on a dead handle.
        const Entity not_a_joint = s.world.registry.create();
        refused_then_compiled(s, not_a_joint, -0.2, 0.2, 0.05, entity_to_string(not_a_joint) + " has no AffineJoint",
                              "not a joint");
        Scene t;
        // The joint itself exists here, but its second body is a bare entity that was never added
        // as an affine body.
        const Entity nobody = t.world.registry.create();
        refused_then_compiled(t,
                              test::raw_joint(t.world, AffineJointKind::Revolute, t.b[0], kP0, kAxis,
                                              Eigen::Vector3d::Zero(), nobody),
                              -0.2, 0.2, 0.05,
                              "affine joint limit referencesbody_j: " + entity_to_string(nobody) +
                                  " is not a body of this module",
                              "not a body");
    }
}

// ---- terms -------------------------------------------------------------------

TEST(AffineJointLimitTerms, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(11);
    for (const KindCase& c : kCases) {
        for (const bool project : {false, true}) {
            for (const bool near_hi : {false, true}) {
                Scene s;
                add_joint_limit(s.world, add_kind_joint(s, c.kind, c.bi, c.bj), -1.0, 1.0);
                // In all four cases bodies 0 and 1 include one that the first limit uses, so both
                // limits add into the same gradient and Hessian entries. Overwriting instead of
                // accumulating would show up. The kind is the same as well, which is why one term
                // is expected below.
                add_joint_limit(s.world, add_kind_joint(s, c.kind, 0, 1), -1.0, 1.0);  // shares a body
                s.compile();
                const Eigen::VectorXd x = s.perturbed(rng, 0.2);
                // At default bounds the perturbed coordinates might lie outside any zone and give
                // zero energy. Moving the bounds to the coordinate makes each limit active, and
                // doing so before the terms are built means they see the edited records.
                for (std::size_t k = 0; k < s.host.revolute_limits.size(); ++k)
                    bracket(s.host.revolute_limits[k], limit_coordinate(s, x, k), near_hi);
                for (std::size_t k = 0; k < s.host.prismatic_limits.size(); ++k)
                    bracket(s.host.prismatic_limits[k], limit_coordinate(s, x, k), near_hi);
                auto terms = make_affine_joint_limit_terms(s.host, kOffset, project);
                ASSERT_EQ(terms.size(), 1u);
                EnergyTerm& term = *terms[0];
                const double e = term.energy(x);
                EXPECT_GT(e, 0.0) << c.label;
                EXPECT_TRUE(std::isfinite(e)) << c.label;
                const Eigen::VectorXd g = test::term_gradient(term, x);
                const auto f = [&](const Eigen::VectorXd& y) { return term.energy(y); };
                EXPECT_LT(test::rel_error(g, test::fd_gradient(f, x)), 1e-7) << c.label;
                // The padding entries belong to no body, so the term must leave them exactly at
                // zero.
                EXPECT_EQ(g.head(kOffset).cwiseAbs().maxCoeff(), 0.0);
                const Eigen::MatrixXd H = test::term_hessian(term, x);
                EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-9 * std::max(1.0, H.norm())) << c.label;
                // The projected Hessian need not equal the derivative of the gradient, so only the
                // unprojected one is compared with finite differences. The projected one is tested
                // for having no eigenvalue below zero beyond rounding.
                if (!project) {
                    const auto df = [&](const Eigen::VectorXd& y) { return test::term_gradient(term, y); };
                    EXPECT_LT(test::rel_error(H, test::fd_jacobian(df, x)), 1e-6) << c.label << " near_hi " << near_hi;
                } else {
                    EXPECT_GE(test::min_eigenvalue(H), -1e-9 * std::max(1.0, H.norm())) << c.label;
                }
            }
        }
    }
}

TEST(AffineJointLimitTerms, RestStateEnergies) {
    struct Case {
        double lo, hi, expect;
    };
    // Rest coordinate 0: clear of both zones, exactly dhat away, or outside the range.
    const Case cases[] = {{-1.0, 1.0, 0.0}, {-0.0625, 1.0, 0.0}, {0.01, 1.0, kInf}, {-1.0, -0.01, kInf}, {0.1, 1.0, kInf}};
    for (const KindCase& c : kCases) {
        for (const Case& k : cases) {
            Scene s;
            const Entity joint = add_kind_joint(s, c.kind, c.bi, c.bj);
            if (k.expect == kInf) {
                // A range that leaves out where the joint is now is refused at
                // the call; a record edited past that check still gives +inf.
                test::expect_refused([&] { add_joint_limit(s.world, joint, k.lo, k.hi, 0.05); },
                                     fmt::format("affine::add_joint_limit: the range (lo, hi) = ({:g}, {:g}) must "
                                                 "contain the joint's current coordinate 0",
                                                 k.lo, k.hi));
                test::raw_entity(s.world, AffineJointLimit{joint, k.lo, k.hi, 0.05, 1000.0});
            } else {
                add_joint_limit(s.world, joint, k.lo, k.hi, 0.05);
            }
            s.compile();
            auto terms = make_affine_joint_limit_terms(s.host, kOffset, false);
            const Eigen::VectorXd x = s.rest();
            // Exact comparison is needed for the infinite cases: inf == inf holds, whereas a
            // tolerance check would form inf - inf, which is NaN.
            EXPECT_EQ(terms[0]->energy(x), k.expect) << c.label << " [" << k.lo << ", " << k.hi << "]";
            if (k.expect == kInf) {
                // A crossed bound reports infinite energy but contributes no force, the same rule
                // the scalar barrier follows.
                EXPECT_EQ(test::term_gradient(*terms[0], x).cwiseAbs().maxCoeff(), 0.0);
            }
        }
    }
}

TEST(AffineJointLimitTerms, GroundedHessianLandsOnTheBodyDiagonal) {
    Scene s;
    add_joint_limit(s.world, add_kind_joint(s, AffineJointKind::Revolute, 1, -1), -1.0, 1.0);
    add_joint_limit(s.world, add_kind_joint(s, AffineJointKind::Revolute, 2, -1), -1.0, 1.0);
    add_joint_limit(s.world, add_kind_joint(s, AffineJointKind::Revolute, 0, -1), -1.0, 1.0);
    s.compile();
    std::mt19937 rng(3);
    const Eigen::VectorXd x = s.perturbed(rng, 0.2);
    // Limits were added for bodies 1, 2 and 0, and records come newest first, so k = 0, 1, 2
    // belong to slots 0, 2 and 1. Only k = 1 is placed near its upper bound.
    for (std::size_t k = 0; k < 3; ++k) bracket(s.host.revolute_limits[k], limit_coordinate(s, x, k), k == 1);
    auto terms = make_affine_joint_limit_terms(s.host, kOffset, false);
    EXPECT_EQ(terms[0]->hessian_nnz_estimate(), 12);
    Dense12Assembler a;
    terms[0]->hessian(x, a);
    // Three limits times four blocks. The checks below also rely on blocks arriving in record
    // order, so m / 4 is the limit and m % 4 the block within it.
    ASSERT_EQ(a.acc.count, 12);
    for (std::int64_t m = 0; m < 12; ++m) {
        const auto& blk = a.acc.blocks[std::size_t(m)];
        const std::int32_t slot = s.host.revolute_limit_slots(0, m / 4);
        EXPECT_EQ(blk.row, 1 + slot);  // node base 1: the padding node comes first
        EXPECT_EQ(blk.col, 1 + slot);
        double mag = 0.0;
        for (double v : blk.values) mag = std::max(mag, std::abs(v));
        // The first block of a grounded limit carries its whole Hessian. The other three are still
        // emitted, which keeps the count fixed per limit, but they must be zero: they land on the
        // same diagonal position and anything in them would be added to it.
        if (m % 4 == 0) {
            EXPECT_GT(mag, 0.0);
        } else {
            EXPECT_EQ(mag, 0.0);
        }
    }
    test::NoBlockAssembler none;
    // An assembler that offers no blocks must be reported by a throw instead of the Hessian being
    // dropped silently.
    EXPECT_THROW(terms[0]->hessian(x, none), std::runtime_error);
}

// ---- step bound ----------------------------------------------------------

TEST(AffineJointLimitTerms, StepBoundKeepsSampledTrajectoriesInside) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int bounded = 0;
    for (const KindCase& c : kCases) {
        for (int trial = 0; trial < 40; ++trial) {
            Scene s;
            add_joint_limit(s.world, add_kind_joint(s, c.kind, c.bi, c.bj), -1.0, 1.0, 0.05);
            s.compile();
            const Eigen::VectorXd x = s.perturbed(rng, 0.15);
            const double z = limit_coordinate(s, x, 0);
            // u lies in [-1, 1), so each bound ends up between 0.05 and 0.65 away from z. With
            // dhat = 0.01 the trajectory starts outside both zones, which shows that the bound
            // cannot depend on the barrier already being active.
            const double lo = z - 0.05 - 0.3 * (u(rng) + 1.0), hi = z + 0.05 + 0.3 * (u(rng) + 1.0);
            for (auto& r : s.host.revolute_limits) r.lo = lo, r.hi = hi, r.dhat = 0.01;
            for (auto& r : s.host.prismatic_limits) r.lo = lo, r.hi = hi, r.dhat = 0.01;
            Eigen::VectorXd dx = Eigen::VectorXd::Zero(x.size());
            for (Eigen::Index i = kOffset; i < dx.size(); ++i) dx[i] = 1.5 * u(rng);
            // An angle jumps by 2 pi at +-pi, so a range reaching that far could make a sampled
            // point look outside when it is not. The skip comes after all random draws, so it does
            // not shift the numbers used by later trials.
            if (c.kind == AffineJointKind::Revolute && (lo <= -3.1 || hi >= 3.1)) continue;  // one chart only
            auto terms = make_affine_joint_limit_terms(s.host, kOffset, false);
            // Larger than a full step of 1, so more trajectories reach a bound and the search has
            // to cover t beyond 1.
            const double alpha = 4.0;
            const double t = terms[0]->max_step(x, dx, alpha);
            ASSERT_GT(t, 0.0) << c.label;
            ASSERT_LE(t, alpha);
            // Every sampled point up to the bound stays strictly inside.
            for (int m = 0; m <= 400; ++m) {
                const double zt = limit_coordinate(s, x + (t * m / 400.0) * dx, 0);
                ASSERT_GT(zt, lo) << c.label << " trial " << trial;
                ASSERT_LT(zt, hi) << c.label << " trial " << trial;
            }
            // A bound below alpha is 0.9 of a real crossing.
            if (t < alpha) {
                ++bounded;
                const double zc = limit_coordinate(s, x + (t / 0.9) * dx, 0);
                EXPECT_LT(std::min(std::abs(zc - lo), std::abs(zc - hi)), 1e-8) << c.label << " trial " << trial;
            }
        }
    }
    // Guards against a vacuous pass: of at most 160 trials, more than 40 must really have been cut
    // short by a bound.
    EXPECT_GT(bounded, 40);
}

TEST(AffineJointLimitTerms, StepBoundCases) {
    // Grounded prismatic: the slide is linear in the step.
    Scene s;
    add_joint_limit(s.world, add_kind_joint(s, AffineJointKind::Prismatic, 0, -1), -0.5, 0.5);
    add_joint_limit(s.world, add_kind_joint(s, AffineJointKind::Revolute, 1, -1), -3.0, 0.5);
    s.compile();
    auto terms = make_affine_joint_limit_terms(s.host, kOffset, false);
    const Eigen::VectorXd x = s.rest();
    // The terms come revolute first, although the prismatic limit was added first.
    EnergyTerm& revolute = *terms[0];
    EnergyTerm& prismatic = *terms[1];
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(x.size());
    dx.segment<3>(kOffset) = kAxis.normalized();  // reaches hi = 0.5 at t = 0.5
    // The slide equals t here, so the crossing is at t = 0.5 and the bound is 0.9 * 0.5 = 0.45.
    EXPECT_NEAR(prismatic.max_step(x, dx, 1.0), 0.45, 1e-14);
    // The crossing at 0.5 lies past this alpha, so alpha comes back unscaled; the 0.9 factor
    // applies only to a crossing that is found.
    EXPECT_EQ(prismatic.max_step(x, dx, 0.3), 0.3);
    // At t = 1 the slide is -0.4, still above lo = -0.5.
    EXPECT_EQ(prismatic.max_step(x, Eigen::VectorXd(-0.4 * dx), 1.0), 1.0);  // stops short of lo
    // Transverse steps never change the slide.
    dx.segment<3>(kOffset) = orthonormal_complement(kAxis.normalized()).first;
    EXPECT_EQ(prismatic.max_step(x, dx, 7.0), 7.0);

    // Grounded revolute: the linear part moves from I towards a turn of
    // beta + pi (beta = hi), reached at t = 1 without passing beta; it never
    // reaches lo either.
    const RevoluteLimitRecord& r = s.host.revolute_limits[0];
    // The cosine part is 1 + t (cos target - 1) and the sine part t sin target. At t = 1 the angle
    // is 0.5 - pi, about -2.64, which has the same tangent as hi: a root found from the tangent
    // alone would be a false crossing. For growing t the angle tends to 0.25 - pi, about -2.89,
    // and so never gets to lo = -3.0.
    const double target = 0.5 - 3.141592653589793;
    const Eigen::Matrix3d dA = (std::cos(target) - 1.0) * r.ref_a * r.ref_a.transpose() +
                               std::sin(target) * r.ref_b * r.ref_a.transpose();
    dx.setZero();
    // Skips the padding, body 0 and the three translation entries of body 1. Eigen stores dA
    // column by column, which matches how the state holds the linear part.
    dx.segment<9>(kOffset + 12 + 3) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(dA.data());
    EXPECT_EQ(revolute.max_step(x, dx, 3.0), 3.0);
    // The same kind of step towards a turn of 1.0 crosses hi = 0.5 where
    // atan2(t sin 1, 1 + t (cos 1 - 1)) = 0.5.
    const double phi = 1.0;
    const Eigen::Matrix3d dB =
        (std::cos(phi) - 1.0) * r.ref_a * r.ref_a.transpose() + std::sin(phi) * r.ref_b * r.ref_a.transpose();
    dx.segment<9>(kOffset + 12 + 3) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(dB.data());
    // Solves t sin 1 = tan 0.5 * (1 + t (cos 1 - 1)) for t. The straight path from turn 0 to turn
    // 1 is a chord whose midpoint lies at angle 0.5, so t_hi is 0.5 up to rounding and the
    // expected bound is about 0.45.
    const double t_hi = std::tan(0.5) / (std::sin(phi) - std::tan(0.5) * (std::cos(phi) - 1.0));
    EXPECT_NEAR(revolute.max_step(x, dx, 3.0), 0.9 * t_hi, 1e-13);
}

TEST(AffineJointLimitTerms, SameResultsOnOneAndEightThreads) {
    Scene s;
    std::mt19937 rng(77);
    const AffineJointKind kinds[2] = {AffineJointKind::Revolute, AffineJointKind::Prismatic};
    for (int k = 0; k < 4400; ++k) {
        const int bi = int(rng() % 3);
        // Every fourth joint is grounded, and as those k are even they are all revolute. Otherwise
        // the offset of 1 or 2 modulo 3 keeps bj different from bi.
        const int bj = (k % 4 == 0) ? -1 : int((bi + 1 + rng() % 2) % 3);
        // The stiffness differs for each limit and 4400 of them share three bodies, so adding
        // contributions in another order would generally round differently and break the exact
        // comparisons below.
        add_joint_limit(s.world, add_kind_joint(s, kinds[k % 2], bi, bj), -1.0, 1.0, 0.05, 10.0 + k);
    }
    s.compile();
    const Eigen::VectorXd x = s.perturbed(rng, 0.2);
    // Put every coordinate inside one of its activation zones.
    for (std::size_t k = 0; k < s.host.revolute_limits.size(); ++k) {
        auto& r = s.host.revolute_limits[k];
        bracket(r, revolute_limit_angle(r, pair_of(x, s.host.revolute_limit_slots, Eigen::Index(k))), k % 2 == 0);
    }
    for (std::size_t k = 0; k < s.host.prismatic_limits.size(); ++k) {
        auto& r = s.host.prismatic_limits[k];
        const auto [d, g] =
            prismatic_slide_vectors(pair_of(x, s.host.prismatic_limit_slots, Eigen::Index(k)), r.frame, r.frame.axis);
        bracket(r, d.dot(g), k % 2 == 1);
    }
    Eigen::VectorXd dx(x.size());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (Eigen::Index i = 0; i < dx.size(); ++i) dx[i] = u(rng);
    auto run = [&](int threads) {
        // The cap holds only while this object lives, so it is a named local that covers both the
        // building and the evaluation of the terms.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        auto terms = make_affine_joint_limit_terms(s.host, kOffset, true);
        std::vector<double> e;
        Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
        Dense12Assembler a;
        for (auto& t : terms) {
            e.push_back(t->energy(x));
            e.push_back(t->max_step(x, dx, 1.0));
            t->gradient(x, g);
            t->hessian(x, a);
        }
        return std::make_tuple(e, g, a.dense(x.size()));
    };
    const auto [e1, g1, H1] = run(1);
    const auto [e8, g8, H8] = run(8);
    // Two terms give two numbers each, in the order energy, step bound. Entries 0 and 1 are thus
    // the revolute energy and its bound; the checks on them make sure the run had active limits
    // and a real crossing to compare.
    ASSERT_EQ(e1.size(), 4u);
    EXPECT_TRUE(std::isfinite(e1[0]) && e1[0] > 0.0);
    EXPECT_LT(e1[1], 1.0);
    // These comparisons are exact on purpose: the results must be bitwise reproducible, not merely
    // close, for any thread count tried here.
    EXPECT_EQ(e1, e8);
    EXPECT_EQ(g1, g8);
    EXPECT_EQ(H1, H8);
}

// ---- in a world ------------------------------------------------------------

WorldConfig static_config() {
    WorldConfig c;
    // Without gravity, the bodies are driven only by the actuators, so where a joint stops is
    // decided by its target and its limit.
    c.gravity = {0.0, 0.0, 0.0};
    c.time_stepping = TimeStepping::Static;
    c.newton.tolerance = 1e-6;
    c.newton.max_iters = 100;
    return c;
}

TEST(AffineJointLimitsInAWorld, ActuatedJointsStopInsideTheirRanges) {
    for (const bool project : {false, true}) {
        WorldConfig config = static_config();
        config.newton.project_positive_definite = project;
        World world = make_world(config);
        const auto a = test::unit_cube();
        const auto b = test::unit_cube(Eigen::Vector3d(3.0, 0.0, 0.0));
        const Entity hinge_body = add_affine_body(world, a.V, a.F, 1000.0, 1e5);
        const Entity slide_body = add_affine_body(world, b.V, b.F, 1000.0, 1e5);
        const Entity hinge =
            add_revolute_joint(world, hinge_body, Eigen::Vector3d(0.5, 0.5, 0.0), Eigen::Vector3d(0.5, 0.5, 1.0));
        // The direction has length 2, but the compiled axis is normalized, so the slide and its
        // bounds are plain lengths and not multiples of this vector.
        const Entity rail =
            add_prismatic_joint(world, slide_body, Eigen::Vector3d(3.5, 0.5, 0.5), Eigen::Vector3d(2.0, 0.0, 0.0));
        const Entity turn = add_actuator(world, hinge, 1e4);
        const Entity push = add_actuator(world, rail, 1e4);
        add_joint_limit(world, hinge, -0.3, 0.4);
        add_joint_limit(world, rail, -0.1, 0.25);
        // Targets well past the upper bounds.
        set_actuator_target(world, turn, 1.0);
        set_actuator_target(world, push, 0.6);
        world.step();
        EXPECT_TRUE(world.last_report().converged) << project;
        // The actuator's own reading is compared with the limit's bounds, so the two must measure
        // the joint with the same zero and the same sign.
        const double angle = actuator_value(world, turn);
        const double slide = actuator_value(world, push);
        EXPECT_LT(angle, 0.4);
        EXPECT_GT(angle, 0.4 - 0.05);  // held inside the barrier zone
        EXPECT_LT(slide, 0.25);
        EXPECT_GT(slide, 0.25 - 0.05);
        // Driven the other way, they stop at the lower bounds.
        set_actuator_target(world, turn, -1.5);
        set_actuator_target(world, push, -0.8);
        world.step();
        EXPECT_TRUE(world.last_report().converged) << project;
        EXPECT_GT(actuator_value(world, turn), -0.3);
        EXPECT_LT(actuator_value(world, turn), -0.3 + 0.05);
        EXPECT_GT(actuator_value(world, push), -0.1);
        EXPECT_LT(actuator_value(world, push), -0.1 + 0.05);
    }
}

TEST(AffineJointLimitsInAWorld, DynamicHingeSameOnOneAndEightThreads) {
    auto run = [](int threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        WorldConfig c;
        c.timestep = 0.01;
        c.gravity = {0.0, 0.0, 0.0};
        c.newton.tolerance = 1e-6;
        World world = make_world(c);
        const auto a = test::unit_cube();
        const Entity body = add_affine_body(world, a.V, a.F, 1000.0, 1e6);
        const Entity hinge =
            add_revolute_joint(world, body, Eigen::Vector3d(0.5, 0.5, 0.0), Eigen::Vector3d(0.5, 0.5, 1.0));
        const Entity turn = add_actuator(world, hinge, 2e3);
        add_joint_limit(world, hinge, -0.2, 0.25);
        set_actuator_target(world, turn, 2.0);
        // Starts below lo = -0.2 so that the first step replaces it. Tracking the maximum catches
        // an overshoot at any of the 60 steps, which the final angle alone would hide.
        double highest = -1.0;
        for (int n = 0; n < 60; ++n) {
            world.step();
            highest = std::max(highest, actuator_value(world, turn));
        }
        // The world ends with this lambda, so the transform is copied into a plain matrix before
        // it is returned.
        return std::make_tuple(highest, actuator_value(world, turn),
                               Eigen::Matrix3d(world.registry.get<AffineBodyTransform>(body).A));
    };
    const auto one = run(1);
    const auto eight = run(8);
    EXPECT_LT(std::get<0>(one), 0.25);
    EXPECT_GT(std::get<0>(one), 0.2);  // it reached the zone
    EXPECT_EQ(std::get<1>(one), std::get<1>(eight));
    EXPECT_EQ(std::get<2>(one), std::get<2>(eight));
}

}  // namespace
}  // namespace quoril::affine
