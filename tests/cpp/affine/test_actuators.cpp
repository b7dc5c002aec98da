// Actuators: compilation from the world, the three spring terms, and the
// command and value synchronisation.

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "affine/actuators.hpp"
#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/affine_sync.hpp"
#include "affine/joint_compilation.hpp"
#include "affine/joint_coordinates.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

using test::body_state;
using test::Dense12Assembler;
using test::rotation;

// DOFs in front of the affine block. It has to be a multiple of 12, because the Hessian tests turn
// it into a block index: kOffset / 12 = 1 is the block row of body 0.
constexpr std::int32_t kOffset = 12;

// Three bodies in a world; compile() gathers them and compiles joints and actuators.
struct Scene {
    World world = make_world(WorldConfig{});
    Entity b[3];
    AffineHost host;
    // Creates the bodies only. Joints and actuators are added by each test, and host stays empty
    // until compile() runs.
    Scene() {
        for (int k = 0; k < 3; ++k) {
            const auto box = test::box_surface(Eigen::Vector3d(1.0, 0.5 + 0.25 * k, 0.8), Eigen::Vector3d(2.0 * k, 0.1 * k, -0.3));
            b[k] = add_affine_body(world, box.V, box.F);
        }
    }
    // Reads the gathered host, so it and everything built on it (rest, perturbed, place) may be
    // called only after compile().
    Eigen::Vector3d c(int k) const { return host.centers_of_mass[std::size_t(k)]; }
    void compile() {
        // Starting from an empty host keeps records of an earlier compile from piling up. The
        // order below matters: joints and actuators are resolved against the gathered bodies, and
        // a bad joint is reported before any actuator is looked at.
        host = AffineHost{};
        gather_affine_bodies(world.registry, host);
        compile_affine_joints(world.registry, host);
        compile_affine_actuators(world.registry, host);
    }
    std::string compile_error() {
        try {
            // The compile steps report bad records as std::runtime_error, whereas add_actuator
            // throws std::invalid_argument, which is not derived from it and would escape this
            // handler. The text "no error" makes an unexpected success show up in the string
            // comparison.
            compile();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
    Eigen::VectorXd rest() const {
        // The 12 padding DOFs hold -3 rather than 0, so a term that read them by mistake would be
        // likely to change its result. The vector has 48 entries, body k starting at 12 + 12 k. At
        // rest the translation of a body is its centre of mass and its linear part is I.
        Eigen::VectorXd x = Eigen::VectorXd::Constant(kOffset + 36, -3.0);
        for (int k = 0; k < 3; ++k) x.segment<12>(kOffset + 12 * k) = body_state(c(k), Eigen::Matrix3d::Identity());
        return x;
    }
    Eigen::VectorXd perturbed(std::mt19937& rng, double scale) const {
        // Starting from rest() only supplies the padding; all three bodies are overwritten. With
        // scale > 0 their linear parts are no longer pure rotations, so derivatives are tested
        // away from rigid states too.
        Eigen::VectorXd x = rest();
        for (int k = 0; k < 3; ++k) x.segment<12>(kOffset + 12 * k) = test::perturbed_state(c(k), rng, scale);
        return x;
    }
    // Rest point X of body k goes to p0 + R (X - p0) + delta.
    void place(Eigen::VectorXd& x, int k, const Eigen::Vector3d& p0, const Eigen::Matrix3d& R,
               const Eigen::Vector3d& delta) const {
        // The stored translation is where the centre of mass goes, since a rest point X maps to t
        // + R (X - c). Inserting t = p0 + R (c - p0) + delta cancels c and leaves p0 + R (X - p0)
        // + delta; with delta = 0 the point p0 stays fixed.
        x.segment<12>(kOffset + 12 * k) = body_state(p0 + R * (c(k) - p0) + delta, R);
    }
};

const Eigen::Vector3d kP0(0.5, 0.3, 0.1);
// Deliberately not of unit length (its norm is about 1.005): the expected values use
// kAxis.normalized(), so a compile step that forgot to normalise would be noticed.
const Eigen::Vector3d kAxis(0.2, -0.4, 0.9);

Entity add_kind_joint(Scene& s, AffineJointKind kind, int bi, int bj) {
    // A negative bj means a grounded joint, passed on as an empty optional.
    const std::optional<Entity> j = bj < 0 ? std::nullopt : std::optional<Entity>(s.b[bj]);
    switch (kind) {
        case AffineJointKind::Spherical:
            return add_spherical_joint(s.world, s.b[bi], kP0, j);
        case AffineJointKind::Revolute:
            // The revolute call takes two points on the axis, while the prismatic call below takes
            // a direction. Both therefore describe the same line through kP0, which lets the tests
            // turn and slide bodies with one shared anchor and axis.
            return add_revolute_joint(s.world, s.b[bi], kP0, kP0 + kAxis, j);
        case AffineJointKind::Prismatic:
            return add_prismatic_joint(s.world, s.b[bi], kP0, kAxis, j);
        case AffineJointKind::Fixed:
            return add_fixed_joint(s.world, s.b[bi], kP0, kAxis, Eigen::Vector3d(1, 0, 0), j);
    }
    return null_entity;
}

std::unique_ptr<EnergyTerm> only_term(const Scene& s, bool project) {
    auto terms = make_affine_actuator_terms(s.host, kOffset, project);
    // A fatal ASSERT cannot be used in a function that returns a value, so a wrong count is
    // recorded here and the test goes on. The scene must hold actuators of a single kind; with
    // none the result is null.
    EXPECT_EQ(terms.size(), 1u);
    return terms.empty() ? nullptr : std::move(terms.front());
}

struct KindCase {
    const char* label;
    AffineJointKind kind;
    int bi, bj;
};
// Each kind appears once as a pair and once grounded (bj = -1). The body indices vary, including a
// pair with i > j, so mixed-up slots do not go unnoticed.
const KindCase kCases[] = {
    {"spherical pair", AffineJointKind::Spherical, 0, 1},
    {"spherical grounded", AffineJointKind::Spherical, 2, -1},
    {"revolute pair", AffineJointKind::Revolute, 1, 2},
    {"revolute grounded", AffineJointKind::Revolute, 0, -1},
    {"prismatic pair", AffineJointKind::Prismatic, 2, 0},
    {"prismatic grounded", AffineJointKind::Prismatic, 1, -1},
};

// ---- compilation -----------------------------------------------------------

TEST(CompileAffineActuators, RecordsInCreationOrder) {
    Scene s;
    const Entity jr = add_kind_joint(s, AffineJointKind::Revolute, 1, 2);
    const Entity jp = add_kind_joint(s, AffineJointKind::Prismatic, 0, -1);
    const Entity js = add_kind_joint(s, AffineJointKind::Spherical, 2, 0);
    // Actuators are created in another order than their joints, and two of them share jr. The
    // expected references below follow the actuators, not the joints.
    const Entity a0 = add_actuator(s.world, jp, 11.0);
    const Entity a1 = add_actuator(s.world, jr, 22.0);
    const Entity a2 = add_actuator(s.world, jr, 33.0);  // a second actuator on the same joint
    const Entity a3 = add_actuator(s.world, js, 44.0);
    set_actuator_target(s.world, a1, 0.7);
    set_actuator_target(s.world, a0, -0.2);
    const Eigen::Matrix3d R = rotation({1, 2, 3}, 0.4);
    set_actuator_rotation(s.world, a3, R);
    s.compile();

    ASSERT_EQ(s.host.actuator_refs.size(), 4u);
    const Entity expect_e[4] = {a0, a1, a2, a3};
    const AffineJointKind expect_k[4] = {AffineJointKind::Prismatic, AffineJointKind::Revolute,
                                         AffineJointKind::Revolute, AffineJointKind::Spherical};
    // The index counts within one kind: the two revolute actuators get 0 and 1, while the
    // prismatic and the spherical one each start again at 0.
    const int expect_i[4] = {0, 0, 1, 0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s.host.actuator_refs[std::size_t(k)].actuator, expect_e[k]);
        EXPECT_EQ(s.host.actuator_refs[std::size_t(k)].kind, expect_k[k]);
        EXPECT_EQ(s.host.actuator_refs[std::size_t(k)].index, expect_i[k]);
    }
    ASSERT_EQ(s.host.revolute_actuators.size(), 2u);
    const RevoluteActuatorRecord& r = s.host.revolute_actuators[0];
    // The reference directions are rebuilt from the normalised axis with the same function, so the
    // comparison also fixes which of the two perpendicular vectors is ref_a.
    const auto [ref_a, ref_b] = orthonormal_complement(kAxis.normalized());
    EXPECT_LT((r.ref_a - ref_a).norm(), 1e-15);
    EXPECT_LT((r.ref_b - ref_b).norm(), 1e-15);
    EXPECT_EQ(r.pair_sign, -1.0);
    EXPECT_EQ(r.stiffness, 22.0);
    EXPECT_EQ(r.target, 0.7);
    EXPECT_EQ(s.host.revolute_actuators[1].stiffness, 33.0);
    // cos_row . q = ref_a . (A ref_a), sin_row . q = ref_b . (A ref_a) for any A.
    const Eigen::Matrix3d A = rotation({0.3, 1, -1}, 0.9) + 0.1 * Eigen::Matrix3d::Ones();
    // The large translation (5, 6, 7) would show up if either row had entries on the translation
    // DOFs, and the added 0.1 makes A a non-rotation, so the identities have to hold as linear
    // ones.
    const Vector12d q = body_state({5, 6, 7}, A);
    EXPECT_NEAR(r.cos_row.dot(q), ref_a.dot(A * ref_a), 1e-14);
    EXPECT_NEAR(r.sin_row.dot(q), ref_b.dot(A * ref_a), 1e-14);
    // Slot matrices have one column per record, with body i in row 0 and body j in row 1. Column 1
    // is the second actuator on jr, which links bodies 1 and 2.
    EXPECT_EQ(s.host.revolute_actuator_slots(0, 1), 1);
    EXPECT_EQ(s.host.revolute_actuator_slots(1, 1), 2);

    const PrismaticActuatorRecord& p = s.host.prismatic_actuators[0];
    EXPECT_TRUE(p.frame.grounded);
    EXPECT_EQ(p.target, -0.2);
    EXPECT_EQ(p.stiffness, 11.0);
    EXPECT_EQ(s.host.prismatic_actuator_slots(0, 0), 0);
    // A grounded record repeats body i in row 1, so the slot remains a valid index; the grounded
    // flag tells the two cases apart.
    EXPECT_EQ(s.host.prismatic_actuator_slots(1, 0), 0);

    const SphericalActuatorRecord& sp = s.host.spherical_actuators[0];
    EXPECT_EQ(sp.target_rotation, R);
    EXPECT_EQ(sp.grounded, 0);
    EXPECT_EQ(s.host.spherical_actuator_slots(0, 0), 2);
    EXPECT_EQ(s.host.spherical_actuator_slots(1, 0), 0);
}

TEST(CompileAffineActuators, Refusals) {
    // Each is refused by add_actuator with the words the compile step uses
    // for the same record placed straight into the registry.
    {
        for (int bj : {1, -1}) {
            Scene s;
            const Entity weld = add_kind_joint(s, AffineJointKind::Fixed, 0, bj);
            const std::string message = "affine actuator: fixed (weld) joints have no free DOF to drive";
            // Each case tries both entrances. expect_refused demands std::invalid_argument from
            // the API; the raw record then gets past that check and must be stopped by compile()
            // with the same words.
            test::expect_refused([&] { add_actuator(s.world, weld); }, message);
            test::raw_entity(s.world, test::actuator_record(weld));
            EXPECT_EQ(s.compile_error(), message);
        }
    }
    {
        Scene s;
        const Entity hinge = test::raw_joint(s.world, AffineJointKind::Revolute, s.b[0], kP0, Eigen::Vector3d::Zero());
        test::expect_refused([&] { add_actuator(s.world, hinge); }, "affine revolute actuator: degenerate joint axis");
        test::raw_entity(s.world, test::actuator_record(hinge));
        // The joint itself compiles: two anchors at the same point.
        EXPECT_EQ(s.compile_error(), "affine revolute actuator: degenerate joint axis");
    }
    {
        Scene s;
        // This entity exists but carries no affine body, so the failure concerns its role and not
        // a dead handle.
        const Entity nobody = s.world.registry.create();
        const Entity ball = test::raw_joint(s.world, AffineJointKind::Spherical, s.b[0], kP0, Eigen::Vector3d::Zero(),
                                            Eigen::Vector3d::Zero(), nobody);
        const std::string message =
            "affine actuator referencesbody_j: " + entity_to_string(nobody) + " is not a body of this module";
        test::expect_refused([&] { add_actuator(s.world, ball); }, message);
        test::raw_entity(s.world, test::actuator_record(ball));
        // Joints compile first and report the bad body; the actuator's own check words it likewise.
        AffineHost host;
        gather_affine_bodies(s.world.registry, host);
        try {
            // The joint step is left out on purpose. Run through compile(), the joint's own error
            // would come first and the actuator check would never be reached.
            compile_affine_actuators(s.world.registry, host);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    {
        Scene s;
        const Entity not_a_joint = s.world.registry.create();
        test::expect_refused([&] { add_actuator(s.world, not_a_joint); }, entity_to_string(not_a_joint) + " has no AffineJoint");
        test::expect_refused([&] { add_actuator(s.world, s.b[1]); }, entity_to_string(s.b[1]) + " has no AffineJoint");
        test::raw_entity(s.world, test::actuator_record(not_a_joint));
        EXPECT_EQ(s.compile_error(), entity_to_string(not_a_joint) + " has no AffineJoint");
        const Entity gone = make_entity(3000, 0);
        // A second scene is needed because s already holds a bad actuator record, whose error
        // could be reported in place of this one.
        Scene t;
        test::expect_refused([&] { add_actuator(t.world, gone); },
                             entity_to_string(gone) + " is not an entity of this world");
        test::raw_entity(t.world, test::actuator_record(gone));
        EXPECT_EQ(t.compile_error(), entity_to_string(gone) + " is not an entity of this world");
    }
    {
        Scene s;
        // The counterpart to the refusals: a valid actuator compiles, and a world without
        // actuators gives zero slot columns and no terms, not an error.
        add_actuator(s.world, add_kind_joint(s, AffineJointKind::Revolute, 0, 1));
        s.compile();
        EXPECT_EQ(s.host.revolute_actuators.size(), 1u);
        Scene t;
        t.compile();
        EXPECT_EQ(t.host.actuator_refs.size(), 0u);
        EXPECT_EQ(t.host.revolute_actuator_slots.cols(), 0);
        EXPECT_TRUE(make_affine_actuator_terms(t.host, kOffset, true).empty());
    }
}

// ---- terms -------------------------------------------------------------

TEST(AffineActuatorTerms, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(5);
    for (const KindCase& c : kCases) {
        for (bool project : {false, true}) {
            Scene s;
            const Entity a = add_actuator(s.world, add_kind_joint(s, c.kind, c.bi, c.bj), 70.0);
            // Target and rotation are both set whatever the kind, which keeps the loop free of
            // branches. A non-neutral target leaves a residual, so second-derivative parts of the
            // Hessian scaled by it do not vanish.
            set_actuator_target(s.world, a, 0.3);
            set_actuator_rotation(s.world, a, rotation({0, 1, 1}, 0.5));
            // A second actuator sharing a body.
            add_actuator(s.world, add_kind_joint(s, c.kind, 0, 1), 15.0);
            s.compile();
            auto term = only_term(s, project);
            for (int trial = 0; trial < 3; ++trial) {
                const Eigen::VectorXd x = s.perturbed(rng, 0.3);
                const Eigen::VectorXd g = test::term_gradient(*term, x);
                const auto f = [&](const Eigen::VectorXd& y) { return term->energy(y); };
                EXPECT_LT(test::rel_error(g, test::fd_gradient(f, x)), 1e-7) << c.label;
                // Exact zero, not a tolerance: nothing may be written to the padding DOFs.
                EXPECT_EQ(g.head(kOffset).cwiseAbs().maxCoeff(), 0.0);
                const Eigen::MatrixXd H = test::term_hessian(*term, x);
                EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-9 * std::max(1.0, H.norm())) << c.label;
                // The spherical energy is quadratic in the DOFs, 0.5 k |A_i - A_j R|^2, so its
                // Hessian is constant and already positive semidefinite, and projection has
                // nothing to change. The other two kinds can have negative curvature away from the
                // target; once projected they no longer equal the true Hessian, so only the sign
                // of the smallest eigenvalue is checked.
                const bool exact = !project || c.kind == AffineJointKind::Spherical;
                if (exact) {
                    const auto df = [&](const Eigen::VectorXd& y) { return test::term_gradient(*term, y); };
                    EXPECT_LT(test::rel_error(H, test::fd_jacobian(df, x)), 1e-6) << c.label << " project " << project;
                } else {
                    EXPECT_GE(test::min_eigenvalue(H), -1e-9 * std::max(1.0, H.norm())) << c.label;
                }
            }
        }
    }
}

TEST(AffineActuatorTerms, RestStateWithNeutralTargets) {
    for (const KindCase& c : kCases) {
        for (bool project : {false, true}) {
            Scene s;
            // No target is set, so the defaults must describe the rest state itself: angle 0,
            // slide 0 and no relative rotation.
            add_actuator(s.world, add_kind_joint(s, c.kind, c.bi, c.bj), 1e4);
            s.compile();
            auto term = only_term(s, project);
            const Eigen::VectorXd x = s.rest();
            EXPECT_NEAR(term->energy(x), 0.0, 1e-20) << c.label;
            EXPECT_LT(test::term_gradient(*term, x).cwiseAbs().maxCoeff(), 1e-10) << c.label;
            // Revolute and prismatic Hessians are then k J J^T.
            if (c.kind == AffineJointKind::Spherical) continue;
            const Vector12d qi = x.segment<12>(kOffset + 12 * c.bi);
            // A grounded joint passes body i's state twice, filling the 24 DOFs that the two-body
            // function expects.
            const Vector12d qj = x.segment<12>(kOffset + 12 * (c.bj < 0 ? c.bi : c.bj));
            const auto f = [&](const Eigen::VectorXd& y) {
                const Vector12d a = y.head<12>(), b = y.tail<12>();
                return c.kind == AffineJointKind::Revolute ? revolute_actuator_angle(s.host.revolute_actuators[0], a, b)
                                                           : prismatic_actuator_slide(s.host.prismatic_actuators[0], a, b);
            };
            Vector24d pair;
            pair << qi, qj;
            const Eigen::VectorXd J = test::fd_gradient(f, pair);
            // The Hessian of 0.5 k r^2 is k J J^T + k r times the second derivative of r. At rest
            // r = 0 removes the second part, and what remains is positive semidefinite, so the
            // same matrix is expected with and without projection.
            Eigen::MatrixXd expect = 1e4 * J * J.transpose();
            // Without a body j, only the upper left 12x12 block may hold values.
            if (c.bj < 0) expect.bottomRows(12).setZero(), expect.rightCols(12).setZero();
            Dense12Assembler a;
            term->hessian(x, a);
            Eigen::MatrixXd local(24, 24);
            for (int q = 0; q < 4; ++q)
                for (int r = 0; r < 12; ++r)
                    for (int cc = 0; cc < 12; ++cc)
                        local(12 * (q / 2) + r, 12 * (q % 2) + cc) = a.acc.blocks[std::size_t(q)].values[std::size_t(12 * r + cc)];
            EXPECT_LT(test::rel_error(local, expect), 1e-8) << c.label << " project " << project;
        }
    }
}

TEST(AffineActuatorTerms, SphericalTargets) {
    const Eigen::Matrix3d R = rotation({1, -1, 2}, 0.6);
    for (int bj : {1, -1}) {
        Scene s;
        const Entity a = add_actuator(s.world, add_kind_joint(s, AffineJointKind::Spherical, 0, bj), 100.0);
        set_actuator_rotation(s.world, a, R);
        s.compile();
        auto term = only_term(s, true);
        Eigen::VectorXd x = s.rest();
        if (bj < 0) {
            // Grounded: A_i is driven toward R itself.
            s.place(x, 0, kP0, R, Eigen::Vector3d::Zero());
            EXPECT_NEAR(term->energy(x), 0.0, 1e-20);
        } else {
            // Pair: A_i toward A_j R; a common turn changes nothing.
            const Eigen::Matrix3d Q = rotation({0.2, 0.1, 1}, 1.3);
            // With A_i = Q R and A_j = Q the product A_j R equals A_i, so the residual vanishes.
            // Body 1 is also moved by (1, 2, 3), which must not matter because the spring sees
            // linear parts only.
            s.place(x, 0, kP0, Q * R, Eigen::Vector3d::Zero());
            s.place(x, 1, kP0, Q, Eigen::Vector3d(1, 2, 3));
            EXPECT_NEAR(term->energy(x), 0.0, 1e-20);
        }
        x = s.rest();
        // At rest the pair and the grounded case share the residual I - R. For an angle of 0.6 its
        // squared norm is 4 (1 - cos 0.6), about 0.699, so the energy is about 34.9.
        EXPECT_NEAR(term->energy(x), 0.5 * 100.0 * (Eigen::Matrix3d::Identity() - R).squaredNorm(), 1e-12);
        const Eigen::VectorXd g = test::term_gradient(*term, x);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(g.segment<3>(kOffset + 12 * k), Eigen::Vector3d::Zero());
    }
}

TEST(AffineActuatorTerms, RevoluteAngleIsNotWrapped) {
    for (int bj : {1, -1}) {
        Scene s;
        const Entity a = add_actuator(s.world, add_kind_joint(s, AffineJointKind::Revolute, 0, bj), 2.0);
        // The target lies beyond pi, outside the range the measured angle can reach, so the spring
        // can never be fully relaxed.
        set_actuator_target(s.world, a, 4.0);
        s.compile();
        auto term = only_term(s, false);
        const Eigen::Vector3d axis = kAxis.normalized();
        auto energy_at = [&](double turn) {
            Eigen::VectorXd x = s.rest();
            // Only body 0 turns; body 1 stays at rest, so in the pair case the relative angle is
            // the same turn.
            s.place(x, 0, kP0, rotation(axis, turn), Eigen::Vector3d::Zero());
            return term->energy(x);
        };
        // Just below pi the difference to the target is about -0.858 and the energy about 0.74.
        // Just above, the difference is about -7.14 and the energy about 51. The wide tolerance of
        // the second check covers the slope there: about 14 times the offset of 1e-6.
        EXPECT_NEAR(energy_at(std::numbers::pi - 1e-9), 0.5 * 2.0 * std::pow(std::numbers::pi - 4.0, 2), 1e-7);
        // Just past pi the angle reads -pi + epsilon and the energy jumps up.
        EXPECT_NEAR(energy_at(std::numbers::pi + 1e-6), 0.5 * 2.0 * std::pow(-std::numbers::pi - 4.0, 2), 1e-4);
        // Below pi the spring still pulls the right way: the energy is 1 at a turn of 3 and 4 at a
        // turn of 2.
        EXPECT_LT(energy_at(3.0), energy_at(2.0));
        // Gradients carry nothing on translations.
        Eigen::VectorXd x = s.rest();
        s.place(x, 0, kP0, rotation(axis, 0.4), Eigen::Vector3d(1, 1, 1));
        const Eigen::VectorXd g = test::term_gradient(*term, x);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(g.segment<3>(kOffset + 12 * k), Eigen::Vector3d::Zero());
    }
}

TEST(AffineActuatorTerms, PrismaticSlideAndHessianLayout) {
    Scene s;
    const Entity a = add_actuator(s.world, add_kind_joint(s, AffineJointKind::Prismatic, 0, -1), 50.0);
    set_actuator_target(s.world, a, 0.25);
    add_actuator(s.world, add_kind_joint(s, AffineJointKind::Prismatic, 2, 1), 50.0);
    s.compile();
    auto term = only_term(s, true);
    // Four 12x12 blocks per actuator, grounded or not, so two actuators make 8. The estimate
    // counts blocks, not scalar entries.
    EXPECT_EQ(term->hessian_nnz_estimate(), 8);
    EXPECT_EQ(term->capability_flag(), 1);
    // The term sets no limit of its own on the step and hands back the 0.5 it was given.
    EXPECT_EQ(term->max_step(s.rest(), s.rest(), 0.5), 0.5);
    Eigen::VectorXd x = s.rest();
    const Eigen::Vector3d axis = kAxis.normalized();
    s.place(x, 0, kP0, Eigen::Matrix3d::Identity(), 0.25 * axis);
    EXPECT_NEAR(term->energy(x), 0.0, 1e-20);
    s.place(x, 0, kP0, Eigen::Matrix3d::Identity(), 0.75 * axis);
    // The slide overshoots the target by 0.5, so the energy is 0.5 * 50 * 0.25 = 6.25. The second
    // actuator adds nothing, as bodies 2 and 1 are at rest and its target is 0.
    EXPECT_NEAR(term->energy(x), 0.5 * 50.0 * 0.25, 1e-12);
    const Eigen::VectorXd g = test::term_gradient(*term, x);
    EXPECT_GT(g.segment<3>(kOffset).norm(), 0.0);  // the slide moves with the translation
    Dense12Assembler asm12;
    term->hessian(x, asm12);
    ASSERT_EQ(asm12.acc.count, 8);
    for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(asm12.acc.blocks[std::size_t(q)].row, kOffset / 12 + 0);
        EXPECT_EQ(asm12.acc.blocks[std::size_t(q)].col, kOffset / 12 + 0);
        // A grounded actuator still fills its four places, the last three with zeros at body 0's
        // own position, so the block count does not depend on grounding.
        if (q > 0) {
            for (double v : asm12.acc.blocks[std::size_t(q)].values) EXPECT_EQ(v, 0.0);
        }
    }
    // Block 5 is 4 + 1, the ij block of the second actuator: body 2 gives row 3 and body 1 gives
    // column 2.
    EXPECT_EQ(asm12.acc.blocks[5].row, kOffset / 12 + 2);
    EXPECT_EQ(asm12.acc.blocks[5].col, kOffset / 12 + 1);
    test::NoBlockAssembler none;
    try {
        term->hessian(x, none);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "EnergyTerm 'affine_prismatic_actuator' wants a BlockSize=12 accumulator but "
                                         "the active Assembler doesn't expose one");
    }
}

TEST(AffineActuatorTerms, FactoryOrderAndNames) {
    Scene s;
    // Created in the reverse of the expected order, which shows that the factory orders terms by
    // kind and not by creation.
    add_actuator(s.world, add_kind_joint(s, AffineJointKind::Prismatic, 0, 1));
    add_actuator(s.world, add_kind_joint(s, AffineJointKind::Revolute, 0, 1));
    add_actuator(s.world, add_kind_joint(s, AffineJointKind::Spherical, 0, 1));
    s.compile();
    auto terms = make_affine_actuator_terms(s.host, kOffset, false);
    ASSERT_EQ(terms.size(), 3u);
    EXPECT_EQ(terms[0]->name(), "affine_spherical_actuator");
    EXPECT_EQ(terms[1]->name(), "affine_revolute_actuator");
    EXPECT_EQ(terms[2]->name(), "affine_prismatic_actuator");
    // A cast to a reference throws std::bad_cast if the second term has another type, so this line
    // checks the type as well as the flag.
    EXPECT_FALSE(dynamic_cast<AffineRevoluteActuatorTerm&>(*terms[1]).project_psd());
    EXPECT_EQ(dynamic_cast<AffineRevoluteActuatorTerm&>(*terms[1]).body_count(), 3);
}

TEST(AffineActuatorTerms, SameResultsOnOneAndEightThreads) {
    Scene s;
    std::mt19937 rng(77);
    const AffineJointKind kinds[3] = {AffineJointKind::Spherical, AffineJointKind::Revolute, AffineJointKind::Prismatic};
    for (int k = 0; k < 6600; ++k) {
        const int bi = int(rng() % 3);
        // The second body is bi + 1 or bi + 2 modulo 3, so it never equals bi. Every fourth joint
        // is grounded; as 3 and 4 share no factor, each kind gets grounded joints as well as
        // pairs.
        const int bj = (k % 4 == 0) ? -1 : int((bi + 1 + rng() % 2) % 3);
        const Entity a = add_actuator(s.world, add_kind_joint(s, kinds[k % 3], bi, bj), 10.0 + k);
        set_actuator_target(s.world, a, 0.001 * k);
    }
    s.compile();
    const Eigen::VectorXd x = s.perturbed(rng, 0.2);
    auto run = [&](int threads) {
        // This caps the number of threads while the object lives, so the terms must be built and
        // evaluated inside this scope. It is an upper limit and does not force eight workers to
        // run.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        auto terms = make_affine_actuator_terms(s.host, kOffset, true);
        std::vector<double> e;
        Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
        // One gradient and one assembler serve all three terms, with no begin() in between, so
        // contributions add up across kinds.
        Dense12Assembler a;
        for (auto& t : terms) {
            e.push_back(t->energy(x));
            t->gradient(x, g);
            t->hessian(x, a);
        }
        return std::make_tuple(e, g, a.dense(x.size()));
    };
    const auto [e1, g1, H1] = run(1);
    const auto [e8, g8, H8] = run(8);
    // Compared bit for bit. Floating-point sums depend on their order, so the terms must add
    // contributions in an order that does not depend on how the work was split.
    EXPECT_EQ(e1, e8);
    EXPECT_EQ(g1, g8);
    EXPECT_EQ(H1, H8);
}

// ---- synchronisation ---------------------------------------------------

TEST(AffineActuatorSync, CommandsInAndValuesOut) {
    Scene s;
    const Entity ar = add_actuator(s.world, add_kind_joint(s, AffineJointKind::Revolute, 0, -1));
    const Entity ap = add_actuator(s.world, add_kind_joint(s, AffineJointKind::Prismatic, 1, 2));
    const Entity as = add_actuator(s.world, add_kind_joint(s, AffineJointKind::Spherical, 2, -1));
    const Entity arp = add_actuator(s.world, add_kind_joint(s, AffineJointKind::Revolute, 2, 1));
    s.compile();
    const Eigen::Matrix3d R = rotation({0, 0, 1}, 0.2);
    // Commands are changed after compile(), so the records still hold the old targets until the
    // sync copies them over; no recompilation is needed.
    set_actuator_target(s.world, ar, 1.25);
    set_actuator_target(s.world, ap, -0.5);
    set_actuator_rotation(s.world, as, R);
    set_actuator_target(s.world, as, 9.0);
    affine_sync_in_commands(s.world.registry, s.host);
    EXPECT_EQ(s.host.revolute_actuators[0].target, 1.25);
    EXPECT_EQ(s.host.prismatic_actuators[0].target, -0.5);
    EXPECT_EQ(s.host.spherical_actuators[0].target_rotation, R);

    // Rest state: every value is 0.
    const Eigen::VectorXd rest = s.rest();
    // The map starts past the padding, so column k holds the 12 DOFs of body k.
    s.host.state = Eigen::Map<const AffineStates>(rest.data() + kOffset, 12, 3);
    // A marker written straight into the component. It has to survive both publish calls, which
    // shows that spherical actuators are skipped rather than set to 0.
    s.world.registry.get<AffineActuatorValue>(as).value = 42.0;
    publish_affine_actuator_values(s.world.registry, s.host);
    EXPECT_NEAR(actuator_value(s.world, ar), 0.0, 1e-15);
    EXPECT_NEAR(actuator_value(s.world, ap), 0.0, 1e-15);
    EXPECT_NEAR(actuator_value(s.world, arp), 0.0, 1e-15);

    // Turn body 0 about the hinge, slide body 1 along the rail, turn body 1 about the second hinge.
    const Eigen::Vector3d axis = kAxis.normalized();
    Eigen::VectorXd x = rest;
    s.place(x, 0, kP0, rotation(axis, 2.0), Eigen::Vector3d::Zero());
    s.place(x, 1, kP0, Eigen::Matrix3d::Identity(), 0.3 * axis);
    // A turn about the line through kP0 leaves both the anchor and the axis in place, so the slide
    // between bodies 1 and 2 still reads 0.3. Body 1 only translates, so the hinge between 2 and 1
    // reads the full -0.6.
    s.place(x, 2, kP0, rotation(axis, -0.6), Eigen::Vector3d::Zero());
    s.host.state = Eigen::Map<const AffineStates>(x.data() + kOffset, 12, 3);
    publish_affine_actuator_values(s.world.registry, s.host);
    EXPECT_NEAR(actuator_value(s.world, ar), 2.0, 1e-12);
    EXPECT_NEAR(actuator_value(s.world, ap), 0.3, 1e-12);
    EXPECT_NEAR(actuator_value(s.world, arp), -0.6, 1e-12);
    EXPECT_EQ(actuator_value(s.world, as), 42.0);  // spherical: never written

    // A destroyed actuator entity is reported.
    s.world.registry.destroy(ap);
    try {
        affine_sync_in_commands(s.world.registry, s.host);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), entity_to_string(ap) + " is not an entity of this world");
    }
}

}  // namespace
}  // namespace quoril::affine
