// Compiling joint velocity limits into the host: records, slot pairs, order
// and refusals.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "affine/affine_components.hpp"
#include "affine/joint_terms.hpp"
#include "core/entity.hpp"
#include "velocity_limit_test_support.hpp"

namespace quoril::affine {
namespace {

using test::add_kind_joint;
using test::VelocityScene;

// The scene does hold a hinge, so this shows that a joint without a limit adds no record. The slot
// matrices must still exist with zero columns.
TEST(CompileAffineVelocityLimits, NoLimitsGiveEmptySlotMatrices) {
    VelocityScene s;
    add_kind_joint(s, AffineJointKind::Revolute, 0, 1);
    s.compile();
    EXPECT_EQ(s.host.revolute_velocity_limit_slots.cols(), 0);
    EXPECT_EQ(s.host.prismatic_velocity_limit_slots.cols(), 0);
    EXPECT_EQ(s.host.spherical_velocity_limit_slots.cols(), 0);
    EXPECT_TRUE(s.host.revolute_velocity_limits.empty());
}

// Uses a different mode, cap, stiffness and width fraction for each limit, so a swapped field or
// record shows up. A body index of -1 attaches the joint to the ground.
TEST(CompileAffineVelocityLimits, RecordsNewestFirstWithTheirFields) {
    VelocityScene s;
    const Entity hinge = add_kind_joint(s, AffineJointKind::Revolute, 1, 2);
    const Entity ground_hinge = add_kind_joint(s, AffineJointKind::Revolute, 0, -1);
    const Entity rail = add_kind_joint(s, AffineJointKind::Prismatic, 2, -1);
    add_joint_velocity_limit(s.world, hinge, 2.0, 50.0, VelocityPenaltyMode::Barrier, 0.25);
    add_joint_velocity_limit(s.world, ground_hinge, 3.0, 60.0, VelocityPenaltyMode::Quadratic, 0.5);
    add_joint_velocity_limit(s.world, rail, 0.5, 70.0, VelocityPenaltyMode::Cubic, 0.1);
    s.compile();

    ASSERT_EQ(s.host.revolute_velocity_limits.size(), 2u);
    // Newest first: the grounded hinge's limit was added last of the two.
    const RevoluteVelocityLimitRecord& g = s.host.revolute_velocity_limits[0];
    const RevoluteVelocityLimitRecord& p = s.host.revolute_velocity_limits[1];
    // A grounded joint repeats its one body in both slots, giving (0, 0), while the pair gives (1,
    // 2). The pair_sign of 0 or -1 is what tells the two apart in the record, so the slots alone
    // must not be taken for a body pair.
    EXPECT_EQ(s.host.revolute_velocity_limit_slots.col(0), Eigen::Vector2i(0, 0));
    EXPECT_EQ(s.host.revolute_velocity_limit_slots.col(1), Eigen::Vector2i(1, 2));
    EXPECT_EQ(g.pair_sign, 0.0);
    EXPECT_EQ(p.pair_sign, -1.0);
    EXPECT_EQ(g.mode, VelocityPenaltyMode::Quadratic);
    EXPECT_EQ(g.omega_max, 3.0);
    // The width is the cap times the fraction, here 3.0 * 0.5. These factors are exact in binary,
    // so plain equality works.
    EXPECT_EQ(g.barrier_width, 1.5);  // computed whatever the mode
    EXPECT_EQ(g.stiffness, 60.0);
    EXPECT_EQ(p.barrier_width, 0.5);
    // The state a fresh record has after compiling: zero reference angle, zero offset and h_eff of
    // 1.
    EXPECT_EQ(p.q_ref, 0.0);
    EXPECT_EQ(p.bdf2_offset, 0.0);
    EXPECT_EQ(p.h_eff, 1.0);

    // The reference vectors are orthonormal and perpendicular to the axis;
    // the rows evaluate a . (A a) and b . (A a).
    const Eigen::Vector3d n = test::kVelAxis.normalized();
    EXPECT_NEAR(p.ref_a.dot(n), 0.0, 1e-14);
    EXPECT_NEAR(p.ref_b.dot(n), 0.0, 1e-14);
    EXPECT_NEAR(p.ref_a.dot(p.ref_b), 0.0, 1e-14);
    EXPECT_NEAR(p.ref_b.norm(), 1.0, 1e-14);
    // Adding 0.1 to every entry makes A no longer a rotation. The rows are linear in the state, so
    // they must match the dot products for any A. The expected values hold no translation, so the
    // position (4, 5, 6) must not leak into the result either.
    const Eigen::Matrix3d A = test::rotation(Eigen::Vector3d(1, 2, 3), 0.7) + 0.1 * Eigen::Matrix3d::Ones();
    const Vector12d q = test::body_state(Eigen::Vector3d(4, 5, 6), A);
    // For a pure turn by psi about the axis these two values are cos psi and sin psi, up to the
    // sense of ref_b, which is why the rows can serve to recover the hinge angle.
    EXPECT_NEAR(g.cos_row.dot(q), g.ref_a.dot(A * g.ref_a), 1e-14);
    EXPECT_NEAR(g.sin_row.dot(q), g.ref_b.dot(A * g.ref_a), 1e-14);

    ASSERT_EQ(s.host.prismatic_velocity_limits.size(), 1u);
    const PrismaticVelocityLimitRecord& r = s.host.prismatic_velocity_limits[0];
    EXPECT_EQ(s.host.prismatic_velocity_limit_slots.col(0), Eigen::Vector2i(2, 2));
    EXPECT_TRUE(r.frame.grounded);
    // The stored axis has to be of unit length, as it is compared with the normalized one.
    EXPECT_NEAR((r.frame.axis - n).norm(), 0.0, 1e-14);
    EXPECT_EQ(r.mode, VelocityPenaltyMode::Cubic);
    // 0.5 * 0.1 is not exact in binary. Neighbouring doubles near 0.05 are about 7e-18 apart, so
    // this bound allows an error of one step.
    EXPECT_NEAR(r.barrier_width, 0.05, 1e-17);
    EXPECT_EQ(r.h_eff, 1.0);
}

// Checks the same order and slot rules for ball joints, where grounding is an integer flag instead
// of a sign, and the reference and offset are a matrix and a vector instead of scalars.
TEST(CompileAffineVelocityLimits, SphericalRecords) {
    VelocityScene s;
    const Entity ball = add_kind_joint(s, AffineJointKind::Spherical, 0, 2);
    const Entity ground_ball = add_kind_joint(s, AffineJointKind::Spherical, 1, -1);
    add_joint_velocity_limit(s.world, ball, 2.0, 5.0, VelocityPenaltyMode::Cubic);
    add_joint_velocity_limit(s.world, ground_ball, 4.0, 6.0, VelocityPenaltyMode::Barrier, 0.5);
    s.compile();
    ASSERT_EQ(s.host.spherical_velocity_limits.size(), 2u);
    const SphericalVelocityLimitRecord& g = s.host.spherical_velocity_limits[0];
    const SphericalVelocityLimitRecord& p = s.host.spherical_velocity_limits[1];
    EXPECT_EQ(s.host.spherical_velocity_limit_slots.col(0), Eigen::Vector2i(1, 1));
    EXPECT_EQ(s.host.spherical_velocity_limit_slots.col(1), Eigen::Vector2i(0, 2));
    EXPECT_EQ(g.grounded, 1);
    EXPECT_EQ(p.grounded, 0);
    // Cap 4.0 times fraction 0.5. The other limit is added without a fraction, so its width is
    // left unchecked here.
    EXPECT_EQ(g.barrier_width, 2.0);
    EXPECT_EQ(g.stiffness, 6.0);
    EXPECT_EQ(p.mode, VelocityPenaltyMode::Cubic);
    EXPECT_EQ(p.rot_ref, Eigen::Matrix3d::Identity());
    EXPECT_EQ(p.bdf2_offset, Eigen::Vector3d::Zero());
    EXPECT_EQ(p.h_eff, 1.0);
}

// add_joint_velocity_limit refuses the limit with the words the compile step
// uses for the same record placed straight into the registry.
void refused_then_compiled(test::VelocityScene& s, Entity joint, double omega_max, const std::string& message,
                           const char* label) {
    SCOPED_TRACE(label);
    // The refused call comes first, then the raw record bypasses its checks so that the compile
    // step has to find the same fault. The other fields of the raw record are ordinary values,
    // which leaves the joint or the cap as the only cause. The record stays in the registry, so
    // each call needs a fresh scene.
    test::expect_refused([&] { add_joint_velocity_limit(s.world, joint, omega_max); }, message);
    test::raw_entity(s.world, AffineJointVelocityLimit{joint, omega_max, 1e6, VelocityPenaltyMode::Barrier, 0.25});
    EXPECT_EQ(s.compile_error(), message);
}

TEST(CompileAffineVelocityLimits, Refusals) {
    struct Case {
        const char* label;
        AffineJointKind kind;
        double omega_max;
        std::string message;
    };
    // The weld with a zero cap breaks two rules and must report the cap, which fixes the order of
    // the checks: cap first, then joint kind. The NaN case needs a test of the form !(omega_max >
    // 0), since omega_max <= 0 is false for NaN.
    const Case cases[] = {
        {"fixed", AffineJointKind::Fixed, 1.0,
         "affine joint velocity limit: fixed (weld) joints have no free DOF; velocity limits are not supported"},
        {"fixed, zero cap", AffineJointKind::Fixed, 0.0, "affine joint velocity limit: omega_max must be > 0"},
        {"revolute, negative cap", AffineJointKind::Revolute, -1.0,
         "affine joint velocity limit: omega_max must be > 0"},
        {"prismatic, NaN cap", AffineJointKind::Prismatic, std::nan(""),
         "affine joint velocity limit: omega_max must be > 0"},
        {"spherical, zero cap", AffineJointKind::Spherical, 0.0, "affine joint velocity limit: omega_max must be > 0"},
    };
    for (const Case& c : cases) {
        VelocityScene s;
        const Entity joint = add_kind_joint(s, c.kind, 0, 1);
        refused_then_compiled(s, joint, c.omega_max, c.message, c.label);
    }
}

TEST(CompileAffineVelocityLimits, UnresolvedJointAndBodies) {
    {
        VelocityScene s;
        const Entity not_a_joint = s.world.registry.create();
        refused_then_compiled(s, not_a_joint, 1.0, entity_to_string(not_a_joint) + " has no AffineJoint", "not a joint");
    }
    {
        VelocityScene s;
        const Entity stranger = s.world.registry.create();
        // Placed straight into the registry, with a second body that is a bare entity. The limit
        // has to look through the joint to its bodies to notice this.
        const Entity hinge = test::raw_joint(s.world, AffineJointKind::Revolute, s.b[0], test::kVelP0, test::kVelAxis,
                                             Eigen::Vector3d::Zero(), stranger);
        const std::string message = "affine joint velocity limit referencesbody_j: " + entity_to_string(stranger) +
                                    " is not a body of this module";
        test::expect_refused([&] { add_joint_velocity_limit(s.world, hinge, 1.0); }, message);
        test::raw_entity(s.world, AffineJointVelocityLimit{hinge, 1.0, 1e6, VelocityPenaltyMode::Barrier, 0.25});
        // Velocity limits alone: the joints' own compilation would refuse first.
        s.host = AffineHost{};
        // The limits resolve joint bodies against those gathered in the host, so this must run
        // before the compile call. Without it the valid first body would be unknown as well.
        gather_affine_bodies(s.world.registry, s.host);
        // If nothing is thrown, this text stays and the comparison below fails with a readable
        // message.
        std::string error = "no error";
        try {
            compile_affine_velocity_limits(s.world.registry, s.host);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, message);
    }
    {
        // A degenerate hinge axis.
        VelocityScene s;
        // A zero axis cannot be normalized, and no perpendicular reference vectors follow from it.
        // Here the full compile does report the limit's own message, so the shared helper can be
        // used, unlike in the block above.
        const Entity hinge =
            test::raw_joint(s.world, AffineJointKind::Revolute, s.b[0], test::kVelP0, Eigen::Vector3d::Zero());
        refused_then_compiled(s, hinge, 1.0, "affine revolute velocity limit: degenerate joint axis", "axis");
    }
}

// Body i is turned by psi relative to body j about the hinge axis, so Rj^T Ri is exactly that
// turn. The common rotation Rj and the differing positions must drop out of the angle.
TEST(RevoluteRecordAngle, InterleavedStatesGiveTheHingeAngle) {
    VelocityScene s;
    add_joint_velocity_limit(s.world, add_kind_joint(s, AffineJointKind::Revolute, 0, 1), 1.0);
    s.compile();
    const RevoluteVelocityLimitRecord& r = s.host.revolute_velocity_limits[0];
    const Eigen::Vector3d n = test::kVelAxis.normalized();
    const Eigen::Matrix3d Rj = test::rotation(Eigen::Vector3d(0.3, 1, -0.2), 0.8);
    // The angles stay within (-pi, pi), where the turn determines psi uniquely. The negative one
    // would lose its sign if only the cosine were used, and 3.0 would come out as about 0.14 if
    // only the sine were.
    for (double psi : {0.0, 0.4, -1.2, 3.0}) {
        const Vector12d qi = test::body_state(Eigen::Vector3d(1, 2, 3), Rj * test::rotation(n, psi));
        const Vector12d qj = test::body_state(Eigen::Vector3d(-1, 0, 2), Rj);
        // The interleaved form and the two separate states must give the same angle, with body i
        // passed before body j in both. Swapping them would flip the sign.
        EXPECT_NEAR(revolute_record_angle(interleave_pair_states(qi, qj), r), psi, 1e-12);
        EXPECT_NEAR(revolute_velocity_angle(r, qi, qj), psi, 1e-12);
    }
}

}  // namespace
}  // namespace quoril::affine
