/*
 * Checks the scalar coordinates of joints as functions of body states: the frame around an axis,
 * the weights of a rail anchor, the hinge angle with its derivatives, and the positive
 * semidefinite substitute for the Hessian of an energy of that angle. Reference vectors come from
 * orthonormal_complement and feed both angle functions, the pair version directly and the grounded
 * one through the rows made by hinge_rows. Values are compared with known rotations first.
 * Gradients are then compared with finite differences of the angle, and Hessians with finite
 * differences of the gradient. The substitute is finally judged against the exact expression built
 * from those derivatives.
 */
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "affine/joint_compilation.hpp"
#include "affine/joint_coordinates.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

using test::body_state;
using test::rotation;

// cos_row / sin_row of a grounded hinge with reference vectors (p, s):
// position 3 + r + 3c holds p[c] p[r] and p[c] s[r].
std::pair<Vector12d, Vector12d> hinge_rows(const Eigen::Vector3d& p, const Eigen::Vector3d& s) {
    // The dot products of the rows with a state q are p^T A p and s^T A p, the cosine and sine
    // parts of the turned p. With p = e_x and s = e_y only U[3] and V[4] are 1, which picks A(0,0)
    // and A(1,0), that is cos and sin for a turn about z. Entries 0 to 2 stay zero because a
    // translation does not change the angle.
    Vector12d U = Vector12d::Zero(), V = Vector12d::Zero();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
            U[3 + r + 3 * c] = p[c] * p[r];
            V[3 + r + 3 * c] = p[c] * s[r];
        }
    return {U, V};
}

TEST(OrthonormalComplement, FramesOfTheAxes) {
    struct Case {
        Eigen::Vector3d a, n1, n2;
    };
    // In each row n2 = a x n1, which explains the sign in the last one: y x x = -z. The x axis
    // needs a different n1 from the other two, since e_x is not perpendicular to it.
    const Case cases[] = {
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        const auto [n1, n2] = orthonormal_complement(c.a);
        EXPECT_LT((n1 - c.n1).norm(), 1e-15) << c.a.transpose();
        EXPECT_LT((n2 - c.n2).norm(), 1e-15) << c.a.transpose();
    }
    // A generic axis gets a right-handed orthonormal frame.
    const Eigen::Vector3d a = Eigen::Vector3d(0.95, -0.2, 0.3).normalized();
    const auto [n1, n2] = orthonormal_complement(a);
    EXPECT_NEAR(n1.norm(), 1.0, 1e-15);
    EXPECT_NEAR(n2.norm(), 1.0, 1e-15);
    EXPECT_NEAR(n1.dot(a), 0.0, 1e-15);
    EXPECT_NEAR(n2.dot(a), 0.0, 1e-15);
    // Fixes the handedness. With n2 reversed the lengths and right angles would still pass, but
    // every hinge angle measured with this frame would change sign.
    EXPECT_LT((a.cross(n1) - n2).norm(), 1e-15);
}

// The stencil has eight weights, four for each body. The first result measures the gap between the
// anchors, and the second carries the direction v in the second body's half, so it is zero when
// there is no second body.
TEST(JointAnchorStencil, GroundedAndPairedFrames) {
    PrismaticRailFrame R;
    R.weights.row(0) << 1.0, 0.1, -0.2, 0.3;
    R.grounded = true;
    const Eigen::Vector3d v(0.0, 0.6, 0.8);
    auto [a, r] = joint_anchor_stencil(R, v);
    GroupWeights expect_a;
    expect_a << 1.0, 0.1, -0.2, 0.3, 0, 0, 0, 0;
    EXPECT_EQ(a, expect_a);
    EXPECT_EQ(r, GroupWeights::Zero());

    R.grounded = false;
    R.weights.row(1) << 1.0, 0.5, 0.25, -1.0;
    // Assigns to the variables bound by the first call, so both results are replaced before the
    // paired checks.
    std::tie(a, r) = joint_anchor_stencil(R, v);
    // The second half is row 1 negated: (1, 0.5, 0.25, -1) becomes (-1, -0.5, -0.25, 1).
    expect_a << 1.0, 0.1, -0.2, 0.3, -1.0, -0.5, -0.25, 1.0;
    GroupWeights expect_r;
    // The translation weight in front of v is zero because a direction turns with the body but
    // does not move with it.
    expect_r << 0, 0, 0, 0, 0, 0.0, 0.6, 0.8;
    EXPECT_EQ(a, expect_a);
    EXPECT_EQ(r, expect_r);
}

// Hinge axes and their reference vectors as compilation builds them.
struct Hinge {
    Eigen::Vector3d axis, ref_a, ref_b;
};
// Two coordinate axes and two slanted ones, so the derivative tests also meet matrix entries that
// vanish when the hinge lies along x or z. The axes are normalized first because the frame is
// built around a unit vector.
std::vector<Hinge> hinges() {
    std::vector<Hinge> out;
    for (const Eigen::Vector3d& u : {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 0),
                                    Eigen::Vector3d(0.3, -0.7, 0.5), Eigen::Vector3d(0.95, 0.1, -0.2)}) {
        const Eigen::Vector3d a = u.normalized();
        const auto [p, s] = orthonormal_complement(a);
        out.push_back({a, p, s});
    }
    return out;
}

TEST(RevoluteAngle, MeasuresRotationsAboutTheHinge) {
    const double two_pi = 2.0 * std::numbers::pi;
    struct Case {
        double turn, expect;
    };
    // Angles come back within half a turn of zero. A turn of 3.5 exceeds pi and is read as 3.5 -
    // 6.283 = -2.783, and -3.5 is read as 2.783.
    const Case cases[] = {{0.0, 0.0}, {0.3, 0.3}, {-1.2, -1.2}, {3.0, 3.0}, {3.5, 3.5 - two_pi}, {-3.5, two_pi - 3.5}};
    const Eigen::Matrix3d R0 = rotation(Eigen::Vector3d(1, 2, -0.5), 0.7);  // a common turn of both bodies
    for (const Hinge& h : hinges()) {
        const auto [U, V] = hinge_rows(h.ref_a, h.ref_b);
        for (const Case& c : cases) {
            // The translations here and in the states below are arbitrary and differ between the
            // bodies. The expected angle does not change with them.
            const Vector12d qi = body_state({0.1, 0.2, 0.3}, rotation(h.axis, c.turn));
            EXPECT_NEAR(grounded_revolute_angle(qi, U, V), c.expect, 1e-12) << c.turn;
            const Vector12d qj_rest = body_state({1, 1, 1}, Eigen::Matrix3d::Identity());
            EXPECT_NEAR(revolute_joint_angle(qi, qj_rest, h.ref_a, h.ref_b), c.expect, 1e-12) << c.turn;
            // Turning both bodies together leaves the relative angle unchanged.
            const Vector12d qi2 = body_state({0, 0, 0}, R0 * rotation(h.axis, c.turn));
            const Vector12d qj2 = body_state({5, 0, 0}, R0);
            EXPECT_NEAR(revolute_joint_angle(qi2, qj2, h.ref_a, h.ref_b), c.expect, 1e-12) << c.turn;
            // Turning body_j instead measures the opposite angle.
            if (std::abs(c.turn) < std::numbers::pi) {
                const Vector12d qj3 = body_state({0, 0, 0}, rotation(h.axis, c.turn));
                const Vector12d qi3 = body_state({0, 0, 0}, Eigen::Matrix3d::Identity());
                EXPECT_NEAR(revolute_joint_angle(qi3, qj3, h.ref_a, h.ref_b), -c.expect, 1e-12);
            }
        }
    }
}

TEST(RevoluteAngle, GroundedDerivativesMatchFiniteDifferences) {
    std::mt19937 rng(7);
    for (const Hinge& h : hinges()) {
        const auto [U, V] = hinge_rows(h.ref_a, h.ref_b);
        for (int trial = 0; trial < 4; ++trial) {
            const Vector12d q = test::perturbed_state({0.5, -1, 2}, rng, 0.3);
            Vector12d g;
            Matrix12d H;
            const double theta = grounded_revolute_angle(q, U, V, &g, &H);
            // Exact equality: asking for derivatives must not change the value, so the caller can
            // evaluate the angle alone and compare it with an earlier full evaluation.
            EXPECT_EQ(theta, grounded_revolute_angle(q, U, V));
            const auto f = [&](const Eigen::VectorXd& y) { return grounded_revolute_angle(Vector12d(y), U, V); };
            // The Hessian is checked as the Jacobian of the analytic gradient, which needs only
            // one level of differencing. It is therefore only as good a reference as the gradient
            // check before it.
            const auto df = [&](const Eigen::VectorXd& y) {
                Vector12d gy;
                grounded_revolute_angle(Vector12d(y), U, V, &gy);
                return Eigen::VectorXd(gy);
            };
            EXPECT_LT(test::rel_error(g, test::fd_gradient(f, q)), 1e-7);
            EXPECT_LT(test::rel_error(H, test::fd_jacobian(df, q)), 1e-6);
            // The difference must be exactly zero, not just small, so both triangles have to hold
            // identical numbers.
            EXPECT_EQ((H - H.transpose()).cwiseAbs().maxCoeff(), 0.0);
        }
    }
}

TEST(RevoluteAngle, PairDerivativesMatchFiniteDifferences) {
    std::mt19937 rng(11);
    for (const Hinge& h : hinges()) {
        for (int trial = 0; trial < 4; ++trial) {
            const Vector12d qi = test::perturbed_state({0, 0, 0}, rng, 0.3);
            const Vector12d qj = test::perturbed_state({1, 0, 0}, rng, 0.3);
            Vector24d q;
            // Body i takes entries 0 to 11 and body j entries 12 to 23. The gradient and Hessian
            // use the same order, and split undoes it.
            q << qi, qj;
            const auto split = [](const Eigen::VectorXd& y) {
                return std::pair<Vector12d, Vector12d>(y.head<12>(), y.tail<12>());
            };
            Vector24d g;
            Matrix24d H;
            const double theta = revolute_joint_angle(qi, qj, h.ref_a, h.ref_b, &g, &H);
            EXPECT_EQ(theta, revolute_joint_angle(qi, qj, h.ref_a, h.ref_b));
            const auto f = [&](const Eigen::VectorXd& y) {
                const auto [a, b] = split(y);
                return revolute_joint_angle(a, b, h.ref_a, h.ref_b);
            };
            const auto df = [&](const Eigen::VectorXd& y) {
                const auto [a, b] = split(y);
                Vector24d gy;
                revolute_joint_angle(a, b, h.ref_a, h.ref_b, &gy);
                return Eigen::VectorXd(gy);
            };
            EXPECT_LT(test::rel_error(g, test::fd_gradient(f, q)), 1e-7);
            EXPECT_LT(test::rel_error(H, test::fd_jacobian(df, q)), 1e-6);
            EXPECT_EQ((H - H.transpose()).cwiseAbs().maxCoeff(), 0.0);
            // These are the translation entries of the two bodies. The angle depends only on the
            // matrix parts, so the derivatives here are exact zeros and not small remainders.
            for (int t : {0, 1, 2, 12, 13, 14}) {
                EXPECT_EQ(g[t], 0.0);
                EXPECT_EQ(H.row(t).cwiseAbs().maxCoeff(), 0.0);
            }
        }
    }
}

TEST(RevoluteAngle, DegenerateReferenceGivesZeroDerivatives) {
    // body_i maps ref_a = e_x exactly onto the hinge axis e_z: both dot
    // products vanish and the angle is undefined.
    const Eigen::Vector3d ref_a(1, 0, 0), ref_b(0, 1, 0);
    Eigen::Matrix3d A;
    // The columns are the images of the axes: e_x goes to e_z, e_y stays, e_z goes to -e_x. This
    // is a proper rotation, so the angle fails because of the direction of the turn and not
    // because the body is distorted.
    A.col(0) = Eigen::Vector3d(0, 0, 1);
    A.col(1) = Eigen::Vector3d(0, 1, 0);
    A.col(2) = Eigen::Vector3d(-1, 0, 0);
    const Vector12d qi = body_state({0, 0, 0}, A);
    const Vector12d qj = body_state({0, 0, 0}, Eigen::Matrix3d::Identity());
    // The outputs start at 9 so that zeros afterwards prove the function wrote them. A function
    // that returned early without touching its outputs would leave the 9s and fail.
    Vector24d g = Vector24d::Constant(9.0);
    Matrix24d H = Matrix24d::Constant(9.0), Hp = Matrix24d::Constant(9.0);
    EXPECT_EQ(revolute_joint_angle(qi, qj, ref_a, ref_b, &g, &H), 0.0);
    EXPECT_EQ(g, Vector24d::Zero());
    EXPECT_EQ(H, Matrix24d::Zero());
    revolute_angle_hessian_psd(Hp, qi, qj, ref_a, ref_b, 1.0, 1.0);
    EXPECT_EQ(Hp, Matrix24d::Zero());
    // The grounded rows read A(0,0) and A(1,0) for these reference vectors. Both are 0 in this
    // matrix, so the single-body function meets the same undefined angle.
    const auto [U, V] = hinge_rows(ref_a, ref_b);
    Vector12d g12 = Vector12d::Constant(9.0);
    Matrix12d H12 = Matrix12d::Constant(9.0);
    EXPECT_EQ(grounded_revolute_angle(qi, U, V, &g12, &H12), 0.0);
    EXPECT_EQ(g12, Vector12d::Zero());
    EXPECT_EQ(H12, Matrix12d::Zero());
}

TEST(RevoluteAngleHessianPsd, PositiveSemidefiniteForAnyMoments) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    for (const Hinge& h : hinges()) {
        for (int trial = 0; trial < 10; ++trial) {
            const Vector12d qi = test::perturbed_state({0, 0, 0}, rng, 0.4);
            const Vector12d qj = test::perturbed_state({0, 1, 0}, rng, 0.4);
            // The two arguments are the second and first derivative of an energy with respect to
            // the angle, as the exact Hessian in the last test shows. Drawing both from -5 to 5
            // includes negative curvature and slopes of either sign, where the exact Hessian can
            // be indefinite.
            const double e2 = u(rng), e1 = u(rng);
            Matrix24d H;
            revolute_angle_hessian_psd(H, qi, qj, h.ref_a, h.ref_b, e2, e1);
            // Rounding can push a zero eigenvalue slightly below zero, and the size of that error
            // grows with the matrix. The bound scales with the norm but stays at least 1e-10 for
            // small matrices.
            EXPECT_GE(test::min_eigenvalue(H), -1e-10 * std::max(1.0, H.norm()));
            EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-12 * std::max(1.0, H.norm()));
            for (int t : {0, 1, 2, 12, 13, 14}) EXPECT_EQ(H.row(t).cwiseAbs().maxCoeff(), 0.0);
        }
    }
}

TEST(RevoluteAngleHessianPsd, GaussNewtonWhenTheSlopeVanishes) {
    // With e1 = 0 and e2 >= 0 the exact Hessian e2 grad grad^T is already
    // positive semidefinite and is returned, at rest and elsewhere.
    std::mt19937 rng(5);
    for (const Hinge& h : hinges()) {
        for (int trial = 0; trial < 3; ++trial) {
            // The first trial is the exact rest pose, where the angle is zero. The others are
            // perturbed, so the equality is not tied to one special configuration.
            const Vector12d qi = trial == 0 ? body_state({0, 0, 0}, Eigen::Matrix3d::Identity())
                                            : test::perturbed_state({0, 0, 0}, rng, 0.3);
            const Vector12d qj = trial == 0 ? body_state({1, 0, 0}, Eigen::Matrix3d::Identity())
                                            : test::perturbed_state({1, 0, 0}, rng, 0.3);
            Vector24d g;
            revolute_joint_angle(qi, qj, h.ref_a, h.ref_b, &g);
            Matrix24d H;
            revolute_angle_hessian_psd(H, qi, qj, h.ref_a, h.ref_b, 3.0, 0.0);
            // With the slope zero, the term holding the second derivative of the angle drops out.
            // What remains is a rank-one matrix, for which 3 g g^T has no negative eigenvalue, so
            // nothing needs to be removed.
            const Matrix24d exact = 3.0 * g * g.transpose();
            EXPECT_LT(test::rel_error(H, exact), 1e-12);
        }
    }
}

TEST(RevoluteAngleHessianPsd, RemovesOnlyNegativeCurvature) {
    // Where the exact Hessian of E(theta) is positive semidefinite, the
    // substitute differs from it by a positive semidefinite amount at most;
    // it never loses a positive direction of the exact Hessian.
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (const Hinge& h : hinges()) {
        const Vector12d qi = test::perturbed_state({0, 0, 0}, rng, 0.3);
        const Vector12d qj = test::perturbed_state({1, 0, 0}, rng, 0.3);
        Vector24d g;
        Matrix24d Ht;
        revolute_joint_angle(qi, qj, h.ref_a, h.ref_b, &g, &Ht);
        const double e2 = 4.0, e1 = u(rng);
        // Chain rule for E(theta): the second derivative of E times g g^T, plus its slope times
        // the Hessian of the angle. Only the second term can bring negative curvature here, since
        // e2 is 4.
        const Matrix24d exact = e2 * g * g.transpose() + e1 * Ht;
        Matrix24d H;
        revolute_angle_hessian_psd(H, qi, qj, h.ref_a, h.ref_b, e2, e1);
        // Along the gradient of theta both agree on the sign of the curvature.
        const double along_exact = g.dot(exact * g);
        const double along_psd = g.dot(H * g);
        // A direction in which the exact curvature is not positive sets no requirement on the
        // substitute, so the comparison is made only when this one is positive.
        if (along_exact > 0.0) {
            EXPECT_GT(along_psd, 0.0);
        }
    }
}

}  // namespace
}  // namespace quoril::affine
