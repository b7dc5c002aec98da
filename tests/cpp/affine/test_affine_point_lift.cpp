/*
 * Checks the map that carries points fixed to an affine body from its DOFs to world positions, x =
 * t + A (X - c), with c the rest centre of mass. A lift is built from the host's centres, the body
 * index and a scalar offset, and then evaluated against state vectors holding (t, A) per body. The
 * same map is exercised directly, through the callables attached to each body entity, and inside a
 * contact surface. The rest state is t = c and A = I, not t = 0.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "affine/affine_components.hpp"
#include "affine/affine_point_lift.hpp"
#include "affine/affine_term_test_support.hpp"
#include "core/entity.hpp"
#include "core/registry.hpp"
#include "fem/point_prolongation.hpp"

namespace quoril::affine {
namespace {

// State vector with a 12-DOF padding node, then the bodies' DOFs (t, A).
Eigen::VectorXd state_of(const std::vector<std::pair<Eigen::Vector3d, Eigen::Matrix3d>>& bodies) {
    // The filler 99 makes a read from the padding node visible as a far-off position.
    Eigen::VectorXd x = Eigen::VectorXd::Constant(12 + 12 * static_cast<Eigen::Index>(bodies.size()), 99.0);
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        x.segment<3>(12 + 12 * static_cast<Eigen::Index>(b)) = bodies[b].first;
        // Eigen stores the matrix by columns, so DOFs 3 to 5 of a body are the image of the x
        // axis.
        Eigen::Map<Eigen::Matrix3d>(x.data() + 12 + 12 * b + 3) = bodies[b].second;
    }
    return x;
}

// A unit cube's surface (8 vertices, 12 outward triangles) shifted by s.
std::pair<RowMatX3d, AffineTriangles> cube(const Eigen::RowVector3d& s) {
    RowMatX3d V(8, 3);
    V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1;
    V.rowwise() += s;
    AffineTriangles F(12, 3);
    // Each pair of triangles covers one face. The first, 0 2 1, has normal (1,1,0) x (1,0,0) =
    // (0,0,-1), pointing out of the bottom.
    F << 0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 2, 3, 7, 2, 7, 6, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5;
    return {V, F};
}

// Two cube bodies in a registry, with the host fields the lift reads.
struct TwoCubes {
    Registry registry;
    AffineHost host;
    // Entities, centres and offsets are parallel lists filled in one pass, so index b means the
    // same body in each of them.
    TwoCubes() {
        host.body_count = 2;
        for (int b = 0; b < 2; ++b) {
            const Entity e = registry.create();
            auto [V, F] = cube(Eigen::RowVector3d(3.0 * b, -1.0, 0.5 * b));
            // By symmetry the vertex mean is the centre of a uniform cube: (0.5, -0.5, 0.5) for
            // body 0 and (3.5, -0.5, 1.0) for body 1.
            const Eigen::Vector3d c = V.colwise().mean().transpose();
            Eigen::VectorXd offsets(3 * V.rows());
            // Offsets are stacked as x, y, z per vertex, measured from the centre, in the row
            // order of V.
            for (Eigen::Index k = 0; k < V.rows(); ++k) offsets.segment<3>(3 * k) = V.row(k).transpose() - c;
            registry.emplace<AffineBody>(e, AffineBody{V, F});
            host.bodies.entities.push_back(e);
            host.centers_of_mass.push_back(c);
            host.rest_offsets.push_back(offsets);
        }
        host.bodies.rebuild();
    }
};

TEST(AffinePointLift, TwoPointsFollowTheBody) {
    TwoCubes w;
    const Eigen::Vector3d c = w.host.centers_of_mass[1];
    RowMatX3d X(2, 3);
    X.row(0) = c.transpose();
    X.row(1) = (c + Eigen::Vector3d(1.0, 0.0, 0.0)).transpose();
    const Lift lift = affine_point_lift(w.host, 1, 12, X);
    EXPECT_EQ(lift.block_id, -1);
    EXPECT_EQ(lift.dofs_per_node, 12);
    EXPECT_EQ(lift.dof_offset, 12);
    EXPECT_EQ(lift.num_points, 2);
    // Point k owns the entries from row_starts[k] up to row_starts[k + 1]. A rigidly attached
    // point needs just one, with weight 1.
    EXPECT_EQ(lift.row_starts, (std::vector<std::int32_t>{0, 1, 2}));
    ASSERT_EQ(lift.entries.size(), 2u);
    for (const LiftEntry& e : lift.entries) {
        // The node counts from the lift's offset, so body 1 reads its DOFs from 12 + 12 * 1 = 24.
        EXPECT_EQ(e.node, 1);
        EXPECT_EQ(e.weight, 1.0);
    }
    EXPECT_EQ(lift.entries[0].offset, Eigen::Vector3d::Zero());
    EXPECT_EQ(lift.entries[1].offset, Eigen::Vector3d(1.0, 0.0, 0.0));
    EXPECT_TRUE(lift.dense.empty() && lift.body_row.empty() && lift.vertex_const.empty() && !lift.refresh);

    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    const Eigen::VectorXd rest = state_of({{w.host.centers_of_mass[0], I}, {c, I}});
    EXPECT_LT((lift.position(0, rest) - c).norm(), 1e-15);
    EXPECT_LT((lift.position(1, rest) - (c + Eigen::Vector3d(1, 0, 0))).norm(), 1e-15);
    std::mt19937 rng(1);
    const Eigen::Matrix3d R = test::random_rotation(rng);
    const Eigen::VectorXd turned = state_of({{w.host.centers_of_mass[0], I}, {c, R}});
    // The point at the centre has zero offset, so no rotation can move it.
    EXPECT_LT((lift.position(0, turned) - c).norm(), 1e-15);
    // The offset is the x unit vector, which the rotation sends to its first column.
    EXPECT_LT((lift.position(1, turned) - (c + R.col(0))).norm(), 1e-14);
}

TEST(AffinePointLift, EmptyPointSet) {
    TwoCubes w;
    const Lift lift = affine_point_lift(w.host, 0, 0, RowMatX3d(0, 3));
    EXPECT_EQ(lift.num_points, 0);
    EXPECT_EQ(lift.dofs_per_node, 12);
    // The leading 0 stays even without points, keeping the length at one more than the number of
    // points.
    EXPECT_EQ(lift.row_starts, (std::vector<std::int32_t>{0}));
    EXPECT_TRUE(lift.entries.empty());
}

TEST(AffinePointLift, RestPointsLiftToTheAffineMap) {
    TwoCubes w;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    RowMatX3d X(20, 3);  // inside and outside the body alike
    for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = u(rng);
    const Lift lift = affine_point_lift(w.host, 0, 12, X);
    const Eigen::Vector3d c = w.host.centers_of_mass[0];
    const Eigen::Vector3d t(u(rng), u(rng), u(rng));
    // A general matrix, not a rotation: the lift has to be linear in A and may not rely on
    // orthogonality.
    const Eigen::Matrix3d A = test::random_matrix(rng) + Eigen::Matrix3d::Identity();
    // The second body is all zeros, so a lift reading the wrong node would collapse every point to
    // the origin.
    const Eigen::VectorXd x = state_of({{t, A}, {Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero()}});
    // The world map A X + t_w with t_w = t - A c.
    const Eigen::Vector3d tw = t - A * c;
    for (std::int32_t k = 0; k < 20; ++k) {
        const Eigen::Vector3d Xk = X.row(k).transpose();
        EXPECT_LT((lift.position(k, x) - (A * Xk + tw)).norm(), 1e-12);
    }
    // At the rest state every point is where it was.
    const Eigen::VectorXd rest = state_of({{c, Eigen::Matrix3d::Identity()}, {c, Eigen::Matrix3d::Identity()}});
    for (std::int32_t k = 0; k < 20; ++k) EXPECT_LT((lift.position(k, rest) - X.row(k).transpose()).norm(), 1e-14);
}

TEST(AffinePointLift, ProlongationsAreAttachedPerBodyAndOutliveTheHost) {
    TwoCubes w;
    // A prolongation already present is replaced.
    PointProlongation old;
    // The old component sets only build_nodes. Finding it empty afterwards shows that the
    // component was replaced as a whole and not merged with the new one.
    old.build_nodes = [](const std::vector<std::int32_t>&) { return Lift{}; };
    w.registry.emplace<PointProlongation>(w.host.bodies.entities[1], std::move(old));
    attach_affine_point_prolongations(w.registry, w.host, 24);
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        const PointProlongation* p = w.registry.try_get<PointProlongation>(w.host.bodies.entities[b]);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(static_cast<bool>(p->build));
        EXPECT_FALSE(static_cast<bool>(p->build_nodes));
        RowMatX3d X(1, 3);
        X << 1.0, 2.0, 3.0;
        const Lift lift = p->build(X);
        EXPECT_EQ(lift.dof_offset, 24);
        ASSERT_EQ(lift.entries.size(), 1u);
        EXPECT_EQ(lift.entries[0].node, b);
        // For body 1 this is (1, 2, 3) - (3.5, -0.5, 1) = (-2.5, 2.5, 2), so the two callables
        // must hold different centres.
        EXPECT_EQ(lift.entries[0].offset, Eigen::Vector3d(1.0, 2.0, 3.0) - w.host.centers_of_mass[b]);
    }
    // The callables hold their own values: they still work once the host is gone.
    const Entity e0 = w.host.bodies.entities[0];
    // Entity and centre are copied out first, because the assignment below empties the lists they
    // come from.
    const Eigen::Vector3d c0 = w.host.centers_of_mass[0];
    // The host object keeps its address but loses its content, so a callable holding a reference
    // to it would find no centres.
    w.host = AffineHost{};
    RowMatX3d X(1, 3);
    X << 1.0, 2.0, 3.0;
    const Lift lift = w.registry.try_get<PointProlongation>(e0)->build(X);
    ASSERT_EQ(lift.entries.size(), 1u);
    EXPECT_EQ(lift.entries[0].node, 0);
    EXPECT_EQ(lift.dof_offset, 24);
    EXPECT_EQ(lift.entries[0].offset, Eigen::Vector3d(1.0, 2.0, 3.0) - c0);
}

TEST(AffinePointLift, ContactSurfaceOfACube) {
    TwoCubes w;
    const BlockId block = 3;
    const ContactSurface s = make_affine_contact_surface(w.host, w.registry, 1, 36, block);
    const AffineBody& body = w.registry.get<AffineBody>(w.host.bodies.entities[1]);
    EXPECT_EQ(s.mesh.V, body.V);
    EXPECT_EQ(s.mesh.F.rows(), 12);
    EXPECT_TRUE(AffineTriangles(s.mesh.F) == body.F);
    // Twelve triangles have 36 sides and each edge is shared by two, which leaves 18 distinct
    // edges.
    ASSERT_EQ(s.mesh.E.rows(), 18);  // 12 cube edges and 6 face diagonals
    // Storing the smaller vertex first gives an undirected edge one form, whichever triangle it
    // came from.
    for (Eigen::Index k = 0; k < 18; ++k) EXPECT_LT(s.mesh.E(k, 0), s.mesh.E(k, 1));
    EXPECT_EQ(s.parent_block_id, block);
    EXPECT_EQ(s.lift.dof_offset, 36);  // the scalar offset, not the block id
    EXPECT_EQ(s.lift.block_id, -1);
    EXPECT_EQ(s.lift.dofs_per_node, 12);
    EXPECT_EQ(s.lift.num_points, 8);
    ASSERT_EQ(s.lift.entries.size(), 8u);
    for (const LiftEntry& e : s.lift.entries) EXPECT_EQ(e.node, 1);
    EXPECT_TRUE(s.affine);
    EXPECT_EQ(s.owner, w.host.bodies.entities[1]);
    EXPECT_EQ(s.contact_offset, 0.0);
    EXPECT_EQ(s.vertex_area.size(), 0);
    EXPECT_TRUE(s.deformable());

    // The lift reproduces the surface: at rest its vertices, after a motion
    // their affine images.
    std::mt19937 rng(3);
    const Eigen::Vector3d c0 = w.host.centers_of_mass[0], c1 = w.host.centers_of_mass[1];
    // A rotation times a mild random strain, so that the lift is tested beyond rigid motion.
    const Eigen::Matrix3d A = test::random_rotation(rng) * (Eigen::Matrix3d::Identity() + 0.1 * test::random_matrix(rng));
    const Eigen::Vector3d t(0.5, 2.0, -1.0);
    Eigen::VectorXd rest = Eigen::VectorXd::Zero(36 + 24);
    Eigen::VectorXd moved = rest;
    // Writes one body's DOFs behind the offset of 36. Node 1 has its translation at 48 and its
    // matrix from 51, which ends at the state's 60 entries.
    auto put = [](Eigen::VectorXd& x, int node, const Eigen::Vector3d& tt, const Eigen::Matrix3d& AA) {
        x.segment<3>(36 + 12 * node) = tt;
        Eigen::Map<Eigen::Matrix3d>(x.data() + 36 + 12 * node + 3) = AA;
    };
    put(rest, 0, c0, Eigen::Matrix3d::Identity());
    put(rest, 1, c1, Eigen::Matrix3d::Identity());
    // Body 0 stays at rest, so the motion expected below can come only from body 1's DOFs.
    put(moved, 0, c0, Eigen::Matrix3d::Identity());
    put(moved, 1, t, A);
    for (std::int32_t k = 0; k < 8; ++k) {
        const Eigen::Vector3d Vk = body.V.row(k).transpose();
        EXPECT_LT((s.lift.position(k, rest) - Vk).norm(), 1e-14);
        EXPECT_LT((s.lift.position(k, moved) - (t + A * (Vk - c1))).norm(), 1e-13);
    }
}

TEST(AffinePointLift, ContactSurfaceNeedsTheBodyComponent) {
    TwoCubes w;
    const Entity e = w.host.bodies.entities[0];
    // The host still lists the entity, so the missing mesh has to be noticed in the registry, and
    // the error names the entity concerned.
    w.registry.remove<AffineBody>(e);
    try {
        make_affine_contact_surface(w.host, w.registry, 0, 0, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& err) {
        EXPECT_EQ(std::string(err.what()), entity_to_string(e) + " has no AffineBody");
    }
}

}  // namespace
}  // namespace quoril::affine
