// Joints compiled from the world's components into the host.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/joint_compilation.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

// A world with two bodies, the cube b0 and the box b1, with their centers of mass stored for
// building expected weights. Joints are added to the world by each test, and compile turns
// whatever is there into a host.
struct Scene {
    World world = make_world(WorldConfig{});
    Entity b0, b1;
    Eigen::Vector3d c0, c1;
    Scene() {
        const auto cube = test::unit_cube();
        const auto box = test::box_surface(Eigen::Vector3d(0.5, 1.0, 2.0), Eigen::Vector3d(3.0, 0.0, 0.0));
        b0 = add_affine_body(world, cube.V, cube.F);
        b1 = add_affine_body(world, box.V, box.F);
        c0 = center_of_mass(world, b0);
        c1 = center_of_mass(world, b1);
    }
    // Bodies are gathered first because the joint compiler turns entities into slots of the
    // gathered list. In these tests b0 gets slot 0 and b1 slot 1. Each call starts from a new
    // host, so nothing carries over from an earlier compile.
    AffineHost compile() {
        AffineHost host;
        gather_affine_bodies(world.registry, host);
        compile_affine_joints(world.registry, host);
        return host;
    }
    // Returns the message of the failure, or "no error", so a mismatch prints both texts. Only
    // std::runtime_error is caught. The std::invalid_argument thrown by the adders is a
    // logic_error and would pass through.
    std::string compile_error() {
        try {
            compile();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
};

// Builds the expected 2 x 4 weights, one row per body: a translation weight followed by the
// anchor's offset from that body's center of mass. Row 0 has translation weight 1, while s1 is 0
// for a grounded joint, -1 for a difference of two anchors and 1 for a prismatic frame.
Eigen::Matrix<double, 2, 4> weights(const Eigen::Vector3d& row0, double s1, const Eigen::Vector3d& row1) {
    Eigen::Matrix<double, 2, 4> w;
    w << 1.0, row0.transpose(), s1, row1.transpose();
    return w;
}

TEST(CompileAffineJoints, GroundedSphericalJoint) {
    Scene s;
    const Eigen::Vector3d p(0.2, 0.7, -0.4);
    add_spherical_joint(s.world, s.b1, p, std::nullopt, 123.0);
    const AffineHost host = s.compile();
    ASSERT_EQ(host.spherical_joints.size(), 1u);
    const JointAnchor& a = host.spherical_joints[0];
    EXPECT_TRUE(a.weights.isApprox(weights(p - s.c1, 0.0, Eigen::Vector3d::Zero()), 1e-15));
    EXPECT_EQ(a.weights.row(1), Eigen::RowVector4d::Zero());
    // With no second body the anchor has to meet a fixed world point, so the offset holds p itself
    // instead of zero.
    EXPECT_EQ(a.offset, p);
    EXPECT_EQ(a.projection, Eigen::Matrix3d::Identity());
    EXPECT_EQ(a.stiffness, 123.0);
    ASSERT_EQ(host.spherical_joint_slots.cols(), 1);
    EXPECT_EQ(host.spherical_joint_slots(0, 0), 1);
    // A grounded joint repeats the slot of body_i in the second row. The index stays valid, and
    // the zero weights of row 1 cancel its contribution.
    EXPECT_EQ(host.spherical_joint_slots(1, 0), 1);
    EXPECT_EQ(host.revolute_joint_slots.cols(), 0);
    EXPECT_EQ(host.fixed_joint_slots.cols(), 0);
    EXPECT_EQ(host.prismatic_joint_slots.cols(), 0);
}

TEST(CompileAffineJoints, RevoluteJointBetweenTwoBodies) {
    Scene s;
    const Eigen::Vector3d p0(1.5, 0.5, 0.5), p1(1.5, 0.5, 1.5);
    add_revolute_joint(s.world, s.b0, p0, p1, s.b1, 77.0);
    const AffineHost host = s.compile();
    ASSERT_EQ(host.revolute_joints.size(), 1u);
    const auto& rec = host.revolute_joints[0];
    const Eigen::Vector3d points[2] = {p0, p1};
    // A hinge is held by two anchors, one at each of the points that define its axis. Pinning both
    // leaves only the turn about the line through them.
    for (int k = 0; k < 2; ++k) {
        const Eigen::Vector3d& p = points[k];
        // The second row is negated, so the record measures the gap between the two images of p.
        // At rest it is c0 + (p - c0) - c1 - (p - c1) = 0, which is why the offset is zero here
        // and not p.
        EXPECT_TRUE(rec[std::size_t(k)].weights.isApprox(weights(p - s.c0, -1.0, -(p - s.c1)), 1e-15)) << k;
        EXPECT_EQ(rec[std::size_t(k)].offset, Eigen::Vector3d::Zero());
        EXPECT_EQ(rec[std::size_t(k)].stiffness, 77.0);
    }
    EXPECT_EQ(host.revolute_joint_slots(0, 0), 0);
    EXPECT_EQ(host.revolute_joint_slots(1, 0), 1);
}

TEST(CompileAffineJoints, JointsAppearNewestFirst) {
    Scene s;
    const Entity bodies[3] = {s.b0, s.b1, s.b0};
    for (int k = 0; k < 3; ++k) add_spherical_joint(s.world, bodies[k], Eigen::Vector3d(k, 0, 0), std::nullopt, 1.0 + k);
    const AffineHost host = s.compile();
    ASSERT_EQ(host.spherical_joints.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        // Stiffness 1, 2, 3 marks the order of creation, so the compiled records must read 3, 2,
        // 1.
        EXPECT_EQ(host.spherical_joints[std::size_t(k)].stiffness, 3.0 - k);
        // Record k comes from creation number 2 - k, and only number 1 sits on b1, giving the
        // slots 0, 1, 0. That pattern reads the same in both directions, so the order is proved by
        // the stiffness and this line proves that slots and records stay matched.
        EXPECT_EQ(host.spherical_joint_slots(0, k), (2 - k) == 1 ? 1 : 0);
    }
}

TEST(CompileAffineJoints, FixedJointAxesMustSpanAFrame) {
    const std::string message =
        "affine fixed joint: axis_u and axis_v must be nonzero and non-collinear (they span the weld frame)";
    struct Case {
        Eigen::Vector3d u, w;
        bool ok;
    };
    const Case cases[] = {
        {{1, 0, 0}, {2, 0, 0}, false},      // collinear
        {{1, 0, 0}, {-3, 0, 0}, false},     // anti-parallel
        {{0, 0, 0}, {0, 1, 0}, false},      // zero axis_u
        {{1, 0, 0}, {0, 1e-13, 0}, false},  // axis_v below 1e-12
        {{1, 0, 0}, {1, 1e-8, 0}, true},    // |u x w| = 1e-8 > 1e-9 |u||w|
        {{1, 0, 0}, {0, 1, 0}, true},
    };
    for (const Case& c : cases) {
        // A new scene for each case keeps a rejected joint from making the next compile fail.
        Scene s;
        if (!c.ok) {
            // The world API refuses the same axes at the call.
            try {
                add_fixed_joint(s.world, s.b0, Eigen::Vector3d(0.5, 0.5, 0.5), c.u, c.w, s.b1);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), message);
            }
            // Puts the refused axes into the world without going through add_fixed_joint, so that
            // the compiler's own check is reached. Both checks give the same text but different
            // exception types.
            test::raw_joint(s.world, AffineJointKind::Fixed, s.b0, Eigen::Vector3d(0.5, 0.5, 0.5), c.u, c.w, s.b1);
        } else {
            add_fixed_joint(s.world, s.b0, Eigen::Vector3d(0.5, 0.5, 0.5), c.u, c.w, s.b1);
        }
        if (c.ok) {
            const AffineHost host = s.compile();
            ASSERT_EQ(host.fixed_joints.size(), 1u);
            // The third anchor of the weld lies at the joint point plus axis_v. For w = (0, 1, 0)
            // it is (0.5, 1.5, 0.5).
            const Eigen::Vector3d p = Eigen::Vector3d(0.5, 0.5, 0.5) + c.w;
            EXPECT_TRUE(host.fixed_joints[0][2].weights.isApprox(weights(p - s.c0, -1.0, -(p - s.c1)), 1e-15));
        } else {
            EXPECT_EQ(s.compile_error(), message) << c.u.transpose() << " / " << c.w.transpose();
        }
    }
}

TEST(CompileAffineJoints, PrismaticRailFrames) {
    struct Case {
        Eigen::Vector3d axis, a, n1, n2;
    };
    // The first axis has length 3 and must come back normalized. The third direction follows from
    // the other two as a x n1: z x x = y and x x y = z.
    const Case cases[] = {
        {{0, 0, 3}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        for (bool grounded : {false, true}) {
            Scene s;
            const Eigen::Vector3d p(1.0, 2.0, 3.0);
            add_prismatic_joint(s.world, s.b1, p, c.axis, grounded ? std::nullopt : std::optional<Entity>(s.b0), 9.0);
            const AffineHost host = s.compile();
            ASSERT_EQ(host.prismatic_joints.size(), 1u);
            const PrismaticRailFrame& R = host.prismatic_joints[0].frame;
            EXPECT_EQ(host.prismatic_joints[0].stiffness, 9.0);
            EXPECT_LT((R.axis - c.a).norm(), 1e-15);
            EXPECT_LT((R.transverse_1 - c.n1).norm(), 1e-15);
            EXPECT_LT((R.transverse_2 - c.n2).norm(), 1e-15);
            EXPECT_EQ(R.anchor, p);
            EXPECT_EQ(R.grounded, grounded);
            // Unlike in the revolute records, the row of the second body is stored with positive
            // sign. The subtraction happens later, in joint_anchor_stencil, so negating it here as
            // well would turn the difference into a sum.
            const Eigen::Matrix<double, 2, 4> w =
                grounded ? weights(p - s.c1, 0.0, Eigen::Vector3d::Zero()) : weights(p - s.c1, 1.0, p - s.c0);
            EXPECT_TRUE(R.weights.isApprox(w, 1e-15));
            EXPECT_EQ(host.prismatic_joint_slots(0, 0), 1);
            EXPECT_EQ(host.prismatic_joint_slots(1, 0), grounded ? 1 : 0);
        }
    }
    Scene s;
    EXPECT_THROW(add_prismatic_joint(s.world, s.b0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 1e-13, 0)),
                 std::invalid_argument);
    // An axis of length 1e-13 is nonzero but too short to normalize reliably. The adder and the
    // compiler both have to reject it.
    test::raw_joint(s.world, AffineJointKind::Prismatic, s.b0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 1e-13, 0));
    EXPECT_EQ(s.compile_error(), "affine prismatic joint: degenerate joint axis");
}

TEST(CompileAffineJoints, ReferencesToNonBodiesAreRefused) {
    Scene s;
    const Entity plain = s.world.registry.create();  // alive, not an affine body
    const Entity never = make_entity(4000, 0);       // never created
    // Same index as a live body but the next version, so a lookup that compared only indices would
    // accept it. Scenes are built alike, so the handle also names the slot of b1 in the scene t
    // used below.
    const Entity stale = make_entity(entity_index(s.b1), entity_version(s.b1) + 1);
    for (Entity bad : {plain, never, stale}) {
        for (bool as_j : {true, false}) {
            Scene t;
            // An entity handle has meaning only in its own registry, so the live non-body is
            // created again inside t. The other two need no counterpart there, because they are
            // meant to match nothing.
            const Entity other = bad == plain ? t.world.registry.create() : bad;
            const Entity bi = as_j ? t.b0 : other;
            // When body_i is the bad reference the joint is grounded, so there is exactly one bad
            // entity and the message can name only that side.
            const std::optional<Entity> bj = as_j ? std::optional<Entity>(other) : std::nullopt;
            const std::string message = std::string("affine joint references") + (as_j ? "body_j" : "body_i") +
                                        ": " + entity_to_string(other) + " is not a body of this module";
            try {
                add_revolute_joint(t.world, bi, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), bj);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), message);
            }
            test::raw_joint(t.world, AffineJointKind::Revolute, bi, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(),
                            Eigen::Vector3d::Zero(), bj);
            EXPECT_EQ(t.compile_error(), std::string("affine joint references") + (as_j ? "body_j" : "body_i") +
                                             ": " + entity_to_string(other) + " is not a body of this module");
        }
    }
}

TEST(CompileAffineJoints, FirstFailingJointInVisitingOrderIsReported) {
    Scene s;
    // Both records are invalid, this one through two equal axes. Whichever message comes back
    // therefore tells which joint was visited first, and that newest-first holds across kinds, not
    // just within one.
    test::raw_joint(s.world, AffineJointKind::Fixed, s.b0, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(),
                    Eigen::Vector3d::UnitX());
    test::raw_joint(s.world, AffineJointKind::Prismatic, s.b0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    // The prismatic joint is newer and is visited first.
    EXPECT_EQ(s.compile_error(), "affine prismatic joint: degenerate joint axis");
}

TEST(CompileAffineJoints, SameBodyOnBothSidesAndEmptyWorld) {
    Scene s;
    EXPECT_EQ(s.compile().spherical_joint_slots.cols(), 0);
    // The adders refuse a joint from a body to itself; a record that names it twice still compiles to one slot.
    EXPECT_THROW(add_spherical_joint(s.world, s.b1, Eigen::Vector3d::Zero(), s.b1), std::invalid_argument);
    // The record is emplaced directly, with grounded set to false, so the compiler has to look up
    // both sides. Both rows then get slot 1 through a real lookup and not through the grounded
    // rule.
    AffineJoint joint;
    joint.kind = AffineJointKind::Spherical;
    joint.body_i = joint.body_j = s.b1;
    joint.grounded = false;
    s.world.registry.emplace<AffineJoint>(s.world.registry.create(), joint);
    const AffineHost host = s.compile();
    EXPECT_EQ(host.spherical_joint_slots(0, 0), 1);
    EXPECT_EQ(host.spherical_joint_slots(1, 0), 1);
}

TEST(ResolveAffineBody, FindsListedBodies) {
    EntitySlotMap map;
    map.entities = {make_entity(7, 0), make_entity(2, 3)};
    map.rebuild();
    EXPECT_EQ(resolve_affine_body(map, make_entity(7, 0), "ctx"), 0);
    EXPECT_EQ(resolve_affine_body(map, make_entity(2, 3), "ctx"), 1);
    // Index 2 is listed, but with version 3. Where find would return -1, resolve_affine_body
    // throws, so callers do not get a negative slot.
    EXPECT_THROW(resolve_affine_body(map, make_entity(2, 0), "ctx"), std::runtime_error);
    EXPECT_THROW(resolve_affine_body(map, null_entity, "ctx"), std::runtime_error);
}

}  // namespace
}  // namespace quoril::affine
