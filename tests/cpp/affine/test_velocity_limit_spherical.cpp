// Spherical velocity limits: the rotation-vector factor, the quartic root
// finder, the rotation pair with its Jacobian, the per-limit kernels and
// their Hessian assembly and projection, and the step bound.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <gtest/gtest.h>

#include "affine/joint_coordinates.hpp"
#include "affine/velocity_limit_spherical.hpp"
#include "affine/velocity_limit_terms.hpp"
#include "velocity_limit_test_support.hpp"

namespace quoril::affine {
namespace {

using test::add_kind_joint;
using test::body_state;
using test::kVelOffset;
using test::rotation;
using test::VelocityScene;

// Tests the spherical velocity limit from its scalar pieces up to the 24x24 Hessian and the step
// bound. spherical_relative_rotation turns two body states into q = (v, w), and quat_log_factor
// gives the g that scales v to a rotation vector. That vector less bdf2_offset, divided by h_eff,
// is the rate the penalty sees. Derivatives are taken in q first and then carried to the body
// coordinates through the Jacobian J, plus a coupling term from the curvature of q. Most kernel
// tests draw their cases from active_limits and compare with finite differences or an independent
// eigen-decomposition.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

// ---- quat_log_factor ------------------------------------------------------

TEST(QuatLogFactor, ValuesAtTheEdges) {
    // The arguments are a = |v|^2 and x = w, with g = atan2(sqrt(a), x) / sqrt(a). At x = 1 this
    // expands to 1 - a/3 + a^2/5, which gives the slope -1/3 and the second derivative 2/5 at a =
    // 0, where the closed form would divide zero by zero.
    const QuatLogFactor f = quat_log_factor(0.0, 1.0);
    EXPECT_NEAR(f.g, 1.0, 1e-15);
    EXPECT_NEAR(f.g_a, -1.0 / 3.0, 1e-15);
    EXPECT_EQ(f.g_x, -1.0);
    EXPECT_NEAR(f.g_aa, 0.4, 1e-15);
    EXPECT_EQ(f.g_ax, 1.0);
    EXPECT_EQ(f.g_xx, 2.0);
    // A quarter turn has w = 0, so a formula built on sqrt(a) / x would fail here; g must still
    // come out as atan2(1, 0) = pi / 2.
    const QuatLogFactor h = quat_log_factor(1.0, 0.0);
    EXPECT_NEAR(h.g, kPi / 2.0, 1e-15);
    EXPECT_EQ(h.g_x, -1.0);
    // g v is the rotation vector of (sin(phi) u, cos(phi)).
    for (double phi : {1e-6, 0.3, 1.4, 2.9, 3.1}) {
        // The angles 2.9 and 3.1 have a negative cosine. Their sines equal those of 0.24 and 0.04,
        // so the right angle comes back only if the sign of x picks the quadrant.
        const QuatLogFactor q = quat_log_factor(std::sin(phi) * std::sin(phi), std::cos(phi));
        EXPECT_NEAR(q.g * std::sin(phi), phi, 1e-13) << phi;
    }
}

TEST(QuatLogFactor, SeriesAndClosedFormAgreeAtTheSwitch) {
    for (double x : {0.2, 1.0, 3.0}) {
        // The switch is relative, at a / x^2 = 0.05. The value a itself lands on one side and the
        // next smaller double on the other, so the inputs are practically equal and any gap comes
        // from the two formulas.
        const double a = 0.05 * x * x;
        const QuatLogFactor closed = quat_log_factor(a, x);
        const QuatLogFactor series = quat_log_factor(std::nextafter(a, 0.0), x);
        EXPECT_NEAR(series.g, closed.g, 1e-14 * std::abs(closed.g)) << x;
        // The tolerance widens with each derivative because the closed forms subtract nearly equal
        // numbers and divide by a again, which costs digits at small a.
        EXPECT_NEAR(series.g_a, closed.g_a, 1e-9 * std::abs(closed.g_a)) << x;
        EXPECT_NEAR(series.g_aa, closed.g_aa, 1e-6 * std::abs(closed.g_aa)) << x;
    }
}

TEST(QuatLogFactor, DerivativesMatchFiniteDifferences) {
    const double h = 1e-6;
    struct Point {
        double a, x;
    };
    // In none of these points is a + x^2 equal to 1. The factor is differentiated in a and x as
    // independent variables, so it has to be right off the unit sphere too. The first and last
    // points have a / x^2 below 0.05, and the third has a negative x.
    const Point points[] = {{0.01, 1.0}, {0.3, 0.8}, {0.5, -0.4}, {0.9, 0.05}, {0.02, 0.9}};
    for (const Point& p : points) {
        const QuatLogFactor f = quat_log_factor(p.a, p.x);
        const QuatLogFactor ap = quat_log_factor(p.a + h, p.x), am = quat_log_factor(p.a - h, p.x);
        const QuatLogFactor xp = quat_log_factor(p.a, p.x + h), xm = quat_log_factor(p.a, p.x - h);
        EXPECT_NEAR(f.g_a, (ap.g - am.g) / (2 * h), 1e-6) << p.a << " " << p.x;
        EXPECT_NEAR(f.g_x, (xp.g - xm.g) / (2 * h), 1e-6) << p.a << " " << p.x;
        EXPECT_NEAR(f.g_aa, (ap.g_a - am.g_a) / (2 * h), 1e-5 * std::max(1.0, std::abs(f.g_aa)));
        EXPECT_NEAR(f.g_ax, (xp.g_a - xm.g_a) / (2 * h), 1e-5 * std::max(1.0, std::abs(f.g_ax)));
        EXPECT_NEAR(f.g_xx, (xp.g_x - xm.g_x) / (2 * h), 1e-5 * std::max(1.0, std::abs(f.g_xx)));
    }
}

// ---- smallest_positive_quartic_root ---------------------------------------

TEST(SmallestPositiveQuarticRoot, Cases) {
    // (t-1)(t-2)(t-3)(t-4) = t^4 - 10 t^3 + 35 t^2 - 50 t + 24
    EXPECT_NEAR(smallest_positive_quartic_root(24, -50, 35, -10, 1, 0.0), 1.0, 1e-9);
    // Coefficients are passed from the constant term upwards, and the last argument is a lower
    // limit that the root must exceed. With the limit exactly on the root 1, the answer moves on
    // to 2.
    EXPECT_NEAR(smallest_positive_quartic_root(24, -50, 35, -10, 1, 1.0), 2.0, 1e-9);
    EXPECT_NEAR(smallest_positive_quartic_root(24, -50, 35, -10, 1, 3.5), 4.0, 1e-9);
    EXPECT_EQ(smallest_positive_quartic_root(24, -50, 35, -10, 1, 4.5), kInf);
    EXPECT_EQ(smallest_positive_quartic_root(1, 0, 0, 0, 1, 0.0), kInf);  // t^4 + 1
    // The zero polynomial vanishes everywhere, yet it must report no root rather than the lower
    // limit.
    EXPECT_EQ(smallest_positive_quartic_root(0, 0, 0, 0, 0, 0.0), kInf);
    // Biquadratic (t^2 - 4)(t^2 - 9).
    EXPECT_NEAR(smallest_positive_quartic_root(36, 0, -13, 0, 1, 0.0), 2.0, 1e-12);
    // A vanishing c4 defers to the cubic: (t - 0.5)(t - 2) t + ... with c3 = 1.
    EXPECT_NEAR(smallest_positive_quartic_root(1.0, -2.5, 1.0, 0.0, 0.0, 0.0), 0.5, 1e-12);
    // Dividing by a leading coefficient of 1e-20 would blow up the others. The result has to be
    // that of the cubic (t - 1)(t - 2)(t - 3), whose smallest root is 1.
    EXPECT_NEAR(smallest_positive_quartic_root(-6.0, 11.0, -6.0, 1.0, 1e-20, 0.0), 1.0, 1e-9);
    // Random quartics with four known roots.
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (int trial = 0; trial < 200; ++trial) {
        double r[4] = {u(rng), u(rng), u(rng), u(rng)};
        std::sort(r, r + 4);
        // Close roots are ill conditioned: a rounding error in the coefficients can shift them far
        // more than the 1e-6 allowed below, so such draws are skipped.
        if (r[1] - r[0] < 1e-2 || r[2] - r[1] < 1e-2 || r[3] - r[2] < 1e-2) continue;
        const double c4 = 0.5 + std::abs(u(rng));
        // Expand c4 (t - r0)(t - r1)(t - r2)(t - r3), c[0] the leading coefficient.
        Eigen::Matrix<double, 5, 1> c = Eigen::Matrix<double, 5, 1>::Zero();
        c[0] = c4;
        // Each pass multiplies the polynomial by (t - root) in place. The inner loop runs from k =
        // 4 down so that c[k - 1] still holds the old coefficient. Roots 1 and then 2 turn 1 into
        // 1, -1 and then into 1, -3, 2.
        for (double root : r)
            for (int k = 4; k >= 1; --k) c[k] -= root * c[k - 1];
        // A negative limit lets roots between -0.5 and 0 count as well. As r is sorted, the first
        // root above the limit is the expected one.
        const double lower = -0.5;
        double expect = kInf;
        for (double root : r)
            if (root > lower) {
                expect = root;
                break;
            }
        // The array c starts with the leading coefficient, while the function wants the constant
        // term first, hence the reversed order.
        const double got = smallest_positive_quartic_root(c[4], c[3], c[2], c[1], c[0], lower);
        if (std::isinf(expect)) {
            EXPECT_EQ(got, kInf) << trial;
        } else {
            EXPECT_NEAR(got, expect, 1e-6) << trial;
        }
    }
}

// ---- rotation pair, kernels and Hessian -------------------------------------

// Orthogonal factor of M (polar decomposition).
Eigen::Matrix3d orthogonal_factor(const Eigen::Matrix3d& M) {
    // With M = U S V^T, dropping the singular values leaves U V^T, the orthogonal matrix closest
    // to M. Its determinant keeps the sign of that of M.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
    return svd.matrixU() * svd.matrixV().transpose();
}

// One test case: a limit record together with the states of both bodies at which it is active. For
// a grounded limit qj is still filled, although the rotation pair does not depend on it.
struct Limit {
    SphericalVelocityLimitRecord r;
    Vector12d qi, qj;
    std::string label;
};

// Limits at perturbed states whose rotation since the reference (an
// orthogonal matrix 0.3 rad from the relative linear part) is in the active
// region of the mode.
std::vector<Limit> active_limits() {
    // Three trials for each of three modes, grounded and paired, make 18 cases. The fixed seed
    // keeps them the same in every run.
    std::vector<Limit> out;
    std::mt19937 rng(21);
    for (bool grounded : {false, true}) {
        VelocityScene s;
        add_joint_velocity_limit(s.world, add_kind_joint(s, AffineJointKind::Spherical, 0, grounded ? -1 : 1), 1.0);
        s.compile();
        for (VelocityPenaltyMode mode :
             {VelocityPenaltyMode::Barrier, VelocityPenaltyMode::Cubic, VelocityPenaltyMode::Quadratic}) {
            for (int trial = 0; trial < 3; ++trial) {
                Limit L;
                // This is a copy of the compiled record, so the fields overwritten below leave the
                // scene untouched for the next trial.
                L.r = s.host.spherical_velocity_limits[0];
                const Eigen::VectorXd x = s.perturbed(rng, 0.1);
                L.qi = x.segment<12>(kVelOffset);
                L.qj = x.segment<12>(kVelOffset + 12);
                const Eigen::Matrix3d M =
                    grounded ? linear_part(L.qi) : Eigen::Matrix3d(linear_part(L.qj).transpose() * linear_part(L.qi));
                L.r.rot_ref = orthogonal_factor(M) * rotation(Eigen::Vector3d(1.0, -2.0, 0.5 + trial), 0.3);
                L.r.bdf2_offset = Eigen::Vector3d(0.01, -0.02, 0.005 * trial);
                L.r.mode = mode;
                L.r.stiffness = 2.0;
                Eigen::Vector4d q;
                spherical_relative_rotation(L.qi, L.qj, L.r, q);
                const Eigen::Vector3d v = q.head<3>();
                const double d = (quat_log_factor(v.squaredNorm(), q[3]).g * v - L.r.bdf2_offset).norm();
                // The rate is d / h_eff, so choosing the step from the distance fixes the rate at
                // 1.8 whatever the random state was. That lies inside the barrier band from 1.5 to
                // 2.0, and 0.4 above the cap of 1.4 used for the soft modes. The rotation must
                // therefore be evaluated after rot_ref and bdf2_offset are set.
                L.r.h_eff = d / 1.8;  // rate 1.8
                if (mode == VelocityPenaltyMode::Barrier) {
                    L.r.omega_max = 2.0;
                    L.r.barrier_width = 0.5;
                } else {
                    L.r.omega_max = 1.4;
                }
                L.label = std::string(grounded ? "grounded" : "pair") + " mode " + std::to_string(int(mode)) +
                          " trial " + std::to_string(trial);
                out.push_back(L);
            }
        }
    }
    return out;
}

TEST(SphericalRelativeRotation, PairAndJacobian) {
    for (const Limit& L : active_limits()) {
        Eigen::Vector4d q;
        Matrix4x24d J;
        spherical_relative_rotation(L.qi, L.qj, L.r, q, &J);
        auto pair = [&](const Eigen::VectorXd& z) {
            Eigen::Vector4d p;
            spherical_relative_rotation(z.head<12>(), z.tail<12>(), L.r, p);
            return Eigen::VectorXd(p);
        };
        Eigen::VectorXd z(24);
        z << L.qi, L.qj;
        Eigen::MatrixXd fd = test::fd_jacobian(pair, z);
        EXPECT_LT(test::rel_error(J, fd), 1e-8) << L.label;
        EXPECT_EQ(J.leftCols<3>().cwiseAbs().maxCoeff(), 0.0);  // translations never enter
        if (L.r.grounded) {
            EXPECT_EQ(J.rightCols<12>().cwiseAbs().maxCoeff(), 0.0) << L.label;
        }
    }
    // At the state the reference was taken from, v = 0 even for a
    // non-orthogonal linear part.
    SphericalVelocityLimitRecord r;
    // Measured against itself, A gives A^T A, which is symmetric. The vector part of q comes from
    // the antisymmetric part, so it vanishes although A^T A is not the identity.
    const Eigen::Matrix3d A = rotation(Eigen::Vector3d(1, 1, 0), 0.4) + 0.2 * Eigen::Matrix3d::Random();
    r.rot_ref = A;
    r.grounded = 1;
    Eigen::Vector4d q;
    spherical_relative_rotation(body_state(Eigen::Vector3d(1, 2, 3), A), Vector12d::Zero(), r, q);
    EXPECT_LT(q.head<3>().norm(), 1e-15);
    // A proper rotation by phi about n: (sin(phi) n, cos(phi)).
    r.rot_ref = Eigen::Matrix3d::Identity();
    r.grounded = 0;
    const Eigen::Vector3d n = Eigen::Vector3d(1, -2, 2).normalized();
    const Eigen::Matrix3d Rj = rotation(Eigen::Vector3d(0, 1, 1), 1.1);
    // Both bodies carry the same Rj, which cancels in Rj^T (Rj R), so only the turn of 0.7 about n
    // may remain. The differing translations must not matter.
    spherical_relative_rotation(body_state(Eigen::Vector3d::Zero(), Rj * rotation(n, 0.7)),
                                body_state(Eigen::Vector3d::Ones(), Rj), r, q);
    EXPECT_LT((q.head<3>() - std::sin(0.7) * n).norm(), 1e-14);
    EXPECT_NEAR(q[3], std::cos(0.7), 1e-14);
}

TEST(SphericalVelocityKernels, GradientAndHessianMatchFiniteDifferences) {
    for (const Limit& L : active_limits()) {
        auto energy = [&](const Eigen::VectorXd& z) { return velocity_limit_energy(L.r, z.head<12>(), z.tail<12>()); };
        auto grad = [&](const Eigen::VectorXd& z) {
            Vector24d g;
            velocity_limit_gradient(L.r, z.head<12>(), z.tail<12>(), g);
            return Eigen::VectorXd(g);
        };
        Eigen::VectorXd z(24);
        z << L.qi, L.qj;
        // An inactive limit would make every comparison below hold as zero against zero, and an
        // infinite energy would ruin the differences.
        ASSERT_GT(energy(z), 0.0) << L.label;
        ASSERT_TRUE(std::isfinite(energy(z))) << L.label;
        Eigen::VectorXd fd = test::fd_gradient(energy, z);
        if (L.r.grounded) fd.tail<12>().setZero();
        EXPECT_LT(test::rel_error(grad(z), fd), 1e-6) << L.label;
        Matrix24d H;
        // The unprojected Hessian is requested because finite differences of the gradient
        // approximate the exact matrix, negative eigenvalues included.
        velocity_limit_hessian(L.r, L.qi, L.qj, false, H);
        EXPECT_LT(test::rel_error(H, test::fd_jacobian(grad, z)), 1e-5) << L.label;
        // The 4x4 kernel Hessian in q against differences of its gradient.
        Eigen::Vector4d q, g4;
        Eigen::Matrix4d H4;
        // Testing the derivatives in q on their own separates an error in the penalty from one in
        // the Jacobian or the coupling.
        spherical_relative_rotation(L.qi, L.qj, L.r, q);
        ASSERT_TRUE(spherical_velocity_penalty_eval(q, L.r, g4, &H4));
        auto g_of_q = [&](const Eigen::VectorXd& p) {
            Eigen::Vector4d out;
            spherical_velocity_penalty_eval(Eigen::Vector4d(p), L.r, out);
            return Eigen::VectorXd(out);
        };
        EXPECT_LT(test::rel_error(H4, test::fd_jacobian(g_of_q, Eigen::VectorXd(q))), 1e-5) << L.label;
    }
}

TEST(SphericalVelocityKernels, ProjectedHessiansArePositiveSemidefinite) {
    int indefinite = 0;
    for (const Limit& L : active_limits()) {
        Matrix24d exact, projected;
        velocity_limit_hessian(L.r, L.qi, L.qj, false, exact);
        velocity_limit_hessian(L.r, L.qi, L.qj, true, projected);
        const double scale = exact.cwiseAbs().maxCoeff();
        EXPECT_GE(test::min_eigenvalue(projected), -1e-10 * scale) << L.label;
        // Counts the cases where the exact Hessian is clearly indefinite. Without at least one,
        // the semidefinite check above could pass with no projection at all.
        if (test::min_eigenvalue(exact) < -1e-8 * scale) ++indefinite;
        if (L.r.grounded) {
            EXPECT_EQ(projected.rightCols<12>().cwiseAbs().maxCoeff(), 0.0) << L.label;
        }
    }
    EXPECT_GT(indefinite, 0);  // the projection has something to do
}

// The cross part of the projection as it was built from |g| alone:
// 1/4 N on body i and 1/4 K N K^T on body j, N = 2 (G^T G)^1/2. The positive
// part of the coupling only when K is orthogonal.
// J^T P(H4) J, the part of the projected Hessian that passes through q.
Matrix24d projected_rotation_part(const Limit& L) {
    Eigen::Vector4d q, g4;
    Matrix4x24d J;
    Eigen::Matrix4d H4;
    spherical_relative_rotation(L.qi, L.qj, L.r, q, &J);
    if (!spherical_velocity_penalty_eval(q, L.r, g4, &H4)) return Matrix24d::Zero();
    // Clamping the small matrix is enough here: J^T P J is positive semidefinite for any J once P
    // is.
    project_psd_4x4(H4);
    return J.transpose() * H4 * J;
}

Matrix24d projected_with_orthogonal_form(const Limit& L) {
    Eigen::Vector4d q, g4;
    spherical_relative_rotation(L.qi, L.qj, L.r, q);
    Matrix24d H = Matrix24d::Zero();
    if (!spherical_velocity_penalty_eval(q, L.r, g4)) return H;
    H = projected_rotation_part(L);
    const Eigen::Vector3d gv = g4.head<3>();
    const double gw = g4[3];
    Eigen::Matrix3d G;
    G << gw, -gv.z(), gv.y(), gv.z(), gw, -gv.x(), -gv.y(), gv.x(), gw;
    const Eigen::Matrix3d C = 0.5 * L.r.rot_ref * G;
    // The positive part of a symmetric S is (S + |S|) / 2. The factor 0.5 supplies the S / 2 share
    // as the off-diagonal block, and the loop at the end adds the |S| / 2 share to the two
    // diagonal blocks.
    add_rotation_cross_block(C, H, 0.5);
    const double norm4 = g4.norm();
    Eigen::Matrix3d N = norm4 * Eigen::Matrix3d::Identity();
    // G^T G equals |g|^2 I - gv gv^T, so its square root N has eigenvalue norm4 across gv and |gw|
    // along it. When gv is zero the two agree and N stays a multiple of the identity, which also
    // avoids dividing by zero.
    if (gv.squaredNorm() > 0.0) N -= ((norm4 - std::abs(gw)) / gv.squaredNorm()) * gv * gv.transpose();
    const Eigen::Matrix3d Y = 0.25 * L.r.rot_ref * N * L.r.rot_ref.transpose();
    // The linear part is stored by columns, so A(k, t) sits at 3 + k + 3t for body i and 15 + k +
    // 3t for body j. The same 3x3 block is added once for each row k, as rows do not couple with
    // each other.
    for (int k = 0; k < 3; ++k)
        for (int t = 0; t < 3; ++t)
            for (int c = 0; c < 3; ++c) {
                H(3 + k + 3 * t, 3 + k + 3 * c) += 0.25 * N(t, c);
                H(15 + k + 3 * t, 15 + k + 3 * c) += Y(t, c);
            }
    return H;
}

TEST(SphericalVelocityKernels, ProjectionStaysPositiveSemidefiniteForAShearedReference) {
    Eigen::Matrix3d shear;
    shear << 1.0, 2.5, -1.5, 0.0, 1.0, 3.0, 0.0, 0.0, 0.6;
    int caught = 0;
    // Each case is taken by value because its reference and time step are changed below.
    for (Limit L : active_limits()) {
        // A grounded limit has no second moving body and hence no cross block between the two to
        // project.
        if (L.r.grounded) continue;
        // Orthogonal reference: the same matrix as the orthogonal-only form.
        const Matrix24d reference = projected_with_orthogonal_form(L);
        Matrix24d H;
        velocity_limit_hessian(L.r, L.qi, L.qj, true, H);
        EXPECT_LT((H - reference).cwiseAbs().maxCoeff(), 1e-12 * reference.cwiseAbs().maxCoeff()) << L.label;

        // A strongly sheared reference, re-timed so the limit stays active.
        L.r.rot_ref = L.r.rot_ref * shear;
        Eigen::Vector4d q;
        spherical_relative_rotation(L.qi, L.qj, L.r, q);
        const Eigen::Vector3d v = q.head<3>();
        // Shearing the reference changes q and with it the rate. Solving for h_eff again brings
        // the rate back to 1.8, inside the active region of each mode.
        L.r.h_eff = (quat_log_factor(v.squaredNorm(), q[3]).g * v - L.r.bdf2_offset).norm() / 1.8;
        Eigen::Vector4d g4;
        ASSERT_TRUE(spherical_velocity_penalty_eval(q, L.r, g4)) << L.label;
        velocity_limit_hessian(L.r, L.qi, L.qj, true, H);
        Eigen::SelfAdjointEigenSolver<Matrix24d> es(H);
        const double largest = es.eigenvalues().maxCoeff();
        ASSERT_GT(largest, 0.0) << L.label;
        EXPECT_GE(es.eigenvalues().minCoeff(), -1e-10 * largest) << L.label;
        // The coupling part is exactly the positive part of the exact
        // coupling, from an independent 24x24 eigen-decomposition; the
        // orthogonal-only form adds more than that once K is sheared.
        const Matrix24d rot = projected_rotation_part(L);
        Matrix24d exact, coupling = Matrix24d::Zero();
        velocity_limit_hessian(L.r, L.qi, L.qj, false, exact);
        Eigen::Vector4d q4, g4b;
        Matrix4x24d J;
        Eigen::Matrix4d H4;
        spherical_relative_rotation(L.qi, L.qj, L.r, q4, &J);
        spherical_velocity_penalty_eval(q4, L.r, g4b, &H4);
        // The exact Hessian is J^T H4 J plus the gradient in q times the curvature of q.
        // Subtracting the first part, with H4 left unclamped, isolates the coupling.
        coupling = exact - J.transpose() * H4 * J;
        Eigen::SelfAdjointEigenSolver<Matrix24d> ce(coupling);
        const Matrix24d positive =
            ce.eigenvectors() * ce.eigenvalues().cwiseMax(0.0).asDiagonal() * ce.eigenvectors().transpose();
        const double scale = positive.cwiseAbs().maxCoeff();
        // The projection clamps the two parts separately, so the sum is compared with P(H4)
        // carried through J plus the clamped coupling. This is in general not the positive part of
        // the whole exact Hessian.
        EXPECT_LT((H - rot - positive).cwiseAbs().maxCoeff(), 1e-10 * scale) << L.label;
        // Counts the references for which the orthogonal-only form visibly differs, which shows
        // that the shear is strong enough to tell the two forms apart.
        if ((projected_with_orthogonal_form(L) - rot - positive).cwiseAbs().maxCoeff() > 1e-6 * scale) ++caught;
    }
    EXPECT_GT(caught, 0);
}

TEST(PsdSqrt3x3, SquaresBackAndClampsRounding) {
    std::mt19937 rng(5);
    std::normal_distribution<double> n(0.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        Eigen::Matrix3d B;
        for (int k = 0; k < 9; ++k) B.data()[k] = n(rng);
        // Every fourth trial makes S singular. Rounding can push its zero eigenvalue slightly
        // below zero, where a plain square root would give NaN.
        if (trial % 4 == 0) B.col(2) = B.col(0) + B.col(1);  // rank deficient
        const Eigen::Matrix3d S = B * B.transpose();
        const Eigen::Matrix3d R = psd_sqrt_3x3(S);
        EXPECT_LT((R - R.transpose()).norm(), 1e-14 * S.norm());
        EXPECT_LT((R * R - S).norm(), 1e-10 * S.norm()) << trial;
        // Other symmetric matrices, -R among them, also square to S. Requiring non-negative
        // eigenvalues singles out the principal root.
        EXPECT_GE(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(R).eigenvalues().minCoeff(), -1e-12 * R.norm());
    }
    EXPECT_EQ(psd_sqrt_3x3(Eigen::Matrix3d::Zero()), Eigen::Matrix3d::Zero());
}

TEST(SphericalVelocityKernels, InactiveLimitsAndOppositeRotations) {
    SphericalVelocityLimitRecord r;
    r.omega_max = 2.0;
    r.barrier_width = 0.5;
    r.stiffness = 3.0;
    // With this step the rate is ten times the angle, so the cap of 2 is reached at 0.2 rad and
    // the barrier band begins at 0.15 rad.
    r.h_eff = 0.1;
    r.grounded = 1;
    const Eigen::Vector3d n = Eigen::Vector3d(0.3, 0.4, -1.0).normalized();
    for (VelocityPenaltyMode m : {VelocityPenaltyMode::Barrier, VelocityPenaltyMode::Cubic, VelocityPenaltyMode::Quadratic}) {
        r.mode = m;
        // No rotation since the start: nothing, also no Hessian blocks.
        const Vector12d still = body_state(Eigen::Vector3d(1, 2, 3), Eigen::Matrix3d::Identity());
        EXPECT_EQ(velocity_limit_energy(r, still, still), 0.0);
        Matrix24d H;
        velocity_limit_hessian(r, still, still, true, H);
        EXPECT_EQ(H.cwiseAbs().maxCoeff(), 0.0);
        // The rate is a speed: turning either way costs the same.
        const double angle = m == VelocityPenaltyMode::Barrier ? 0.19 : 0.25;  // rate 1.9 or 2.5
        const double plus = velocity_limit_energy(r, body_state(Eigen::Vector3d::Zero(), rotation(n, angle)), still);
        const double minus = velocity_limit_energy(r, body_state(Eigen::Vector3d::Zero(), rotation(n, -angle)), still);
        EXPECT_GT(plus, 0.0);
        EXPECT_NEAR(plus, minus, 1e-12 * plus);
        // Exactly at the cap the soft penalties are zero, the barrier infinite.
        const double at = velocity_limit_energy(r, body_state(Eigen::Vector3d::Zero(), rotation(n, 0.2)), still);
        // The soft modes get a tolerance because rounding may leave the rate just past the cap; an
        // excess near 1e-15 contributes only about 1e-30 once squared.
        if (m == VelocityPenaltyMode::Barrier) {
            EXPECT_EQ(at, kInf);
        } else {
            EXPECT_NEAR(at, 0.0, 1e-20);
        }
    }
    // Two bodies turning together have no relative rate.
    r.grounded = 0;
    r.mode = VelocityPenaltyMode::Quadratic;
    // The relative rotation R^T R is the identity up to rounding. Such a tiny rate is far below
    // the cap, so the soft penalty is exactly zero and needs no tolerance.
    const Eigen::Matrix3d R = rotation(n, 1.0);
    EXPECT_EQ(velocity_limit_energy(r, body_state(Eigen::Vector3d::Zero(), R), body_state(Eigen::Vector3d::Ones(), R)),
              0.0);
}

TEST(ProjectPsd4x4, EqualsAnIndependentEigenClamp) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        Eigen::Matrix4d A;
        // A is deliberately not symmetric: the projection is expected to act on (A + A^T) / 2.
        for (int k = 0; k < 16; ++k) A.data()[k] = u(rng);
        Eigen::Matrix4d H = A;
        project_psd_4x4(H);
        // Positive part of the symmetric S: (S + |S|) / 2 with |S| from an SVD.
        const Eigen::Matrix4d S = 0.5 * (A + A.transpose());
        // For symmetric S the right singular vectors diagonalise S^2, so V diag(sigma) V^T is |S|.
        // This reaches the clamp without an eigenvalue solver.
        Eigen::JacobiSVD<Eigen::Matrix4d> svd(S, Eigen::ComputeFullV);
        const Eigen::Matrix4d absS = svd.matrixV() * svd.singularValues().asDiagonal() * svd.matrixV().transpose();
        EXPECT_LT((H - 0.5 * (S + absS)).cwiseAbs().maxCoeff(), 1e-12) << trial;
    }
    Eigen::Matrix4d psd = Eigen::Matrix4d::Random();
    psd = psd * psd.transpose();
    Eigen::Matrix4d copy = psd;
    project_psd_4x4(copy);
    EXPECT_LT((copy - psd).cwiseAbs().maxCoeff(), 1e-12);
    // All eigenvalues of this matrix are at most -1, so nothing but zero may be left after
    // clamping.
    Eigen::Matrix4d neg = -psd - Eigen::Matrix4d::Identity();
    project_psd_4x4(neg);
    EXPECT_LT(neg.cwiseAbs().maxCoeff(), 1e-12);
    Eigen::Matrix4d zero = Eigen::Matrix4d::Zero();
    project_psd_4x4(zero);
    EXPECT_EQ(zero, Eigen::Matrix4d::Zero());
}

TEST(AddRotationCrossBlock, PlacesTheCouplingSymmetrically) {
    Eigen::Matrix3d C;
    // Nine distinct entries make a swapped or transposed index show up. The row of C follows the
    // column of body j and its column that of body i, so C(0, 2) = 3 lands as 1.5 at (10, 16).
    C << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    Matrix24d H = Matrix24d::Zero();
    add_rotation_cross_block(C, H, 0.5);
    EXPECT_EQ(H, H.transpose());
    // body_i's A(1, 2) (DOF 3 + 1 + 6) with body_j's A(1, 0) (DOF 12 + 3 + 1): C(0, 2).
    EXPECT_EQ(H(10, 16), 0.5 * C(0, 2));
    EXPECT_EQ(H(3, 15 + 1), 0.0);  // different rows k do not couple
    EXPECT_EQ((H.topLeftCorner<12, 12>().cwiseAbs().maxCoeff()), 0.0);
}

// ---- step bound ------------------------------------------------------------

// Rotation angle of P(alpha) against the reference along the line.
double angle_along(const SphericalVelocityLimitRecord& r, const Vector12d& qi, const Vector12d& qj,
                   const Vector12d& di, const Vector12d& dj, double a) {
    Eigen::Vector4d q;
    // Both states move linearly in a, so for a pair the relative linear part, and with it v and w,
    // is quadratic in a. The condition |v| = tan(bound) w then squares to a quartic.
    spherical_relative_rotation(qi + a * di, qj + a * dj, r, q);
    // Taking atan2 of the norm and w gives an angle from 0 to pi, and the scale of q drops out, so
    // the linear parts need not stay orthogonal along the line.
    return std::atan2(q.head<3>().norm(), q[3]);
}

TEST(SphericalVelocityStepBound, FirstCrossingOfTheAngleBound) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int crossings = 0;
    for (bool grounded : {false, true}) {
        SphericalVelocityLimitRecord r;
        r.grounded = grounded ? 1 : 0;
        r.omega_max = 3.0;
        r.h_eff = 0.1;  // angle bound 0.3
        r.mode = VelocityPenaltyMode::Barrier;
        r.rot_ref = rotation(Eigen::Vector3d(1, 0, 1), 0.2);
        for (int trial = 0; trial < 30; ++trial) {
            Vector12d qi = body_state(Eigen::Vector3d::Zero(), rotation(Eigen::Vector3d(u(rng), u(rng), u(rng)), 0.5));
            const Vector12d qj = body_state(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
            // Start inside: the relative state is the reference turned a little.
            qi.tail<9>() = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(
                Eigen::Matrix3d(r.rot_ref * rotation(Eigen::Vector3d(u(rng), u(rng), u(rng)), 0.1)).data());
            Vector12d di, dj;
            for (int m = 0; m < 12; ++m) {
                // The random direction also stretches and shears the bodies, as a Newton step may.
                // A grounded limit keeps body j still.
                di[m] = 0.2 * u(rng);
                dj[m] = grounded ? 0.0 : 0.2 * u(rng);
            }
            const double bound = spherical_velocity_step_bound(r, qi, qj, di, dj);
            // Brute force: scan the angle, then bisect.
            double brute = kInf;
            // The scan covers steps up to 5 in cells of 0.00125. It has to go forward from zero
            // because the angle can cross the bound more than once and only the first crossing
            // counts.
            const int n = 4000;
            for (int k = 1; k <= n; ++k) {
                const double a = 5.0 * k / n;
                if (angle_along(r, qi, qj, di, dj, a) < 0.3) continue;
                double lo = 5.0 * (k - 1) / n, hi = a;
                // Sixty halvings shrink the cell to the limits of double precision. Throughout, hi
                // stays at or past the bound and lo below it.
                for (int it = 0; it < 60; ++it) {
                    const double mid = 0.5 * (lo + hi);
                    (angle_along(r, qi, qj, di, dj, mid) >= 0.3 ? hi : lo) = mid;
                }
                brute = hi;
                break;
            }
            if (std::isinf(brute)) {
                // No crossing up to 5 does not rule out a later one, so the bound may be finite
                // but must be above 0.9 times 5 = 4.5.
                EXPECT_GT(bound, 0.9 * 5.0) << trial;
            } else {
                ++crossings;
                // The function returns 0.9 of the first crossing, so a full step still ends short
                // of the cap: a crossing at 2 gives 1.8.
                EXPECT_NEAR(bound, 0.9 * brute, 1e-7) << trial;
            }
        }
        // Already past the bound: no bound from this limit.
        const Vector12d past = body_state(Eigen::Vector3d::Zero(), r.rot_ref * rotation(Eigen::Vector3d::UnitX(), 0.4));
        EXPECT_EQ(spherical_velocity_step_bound(r, past, past, Vector12d::Ones(), Vector12d::Ones()), kInf);
    }
    // Guards against directions so mild that the exact comparison above is hardly ever reached.
    EXPECT_GT(crossings, 10);
}

TEST(SphericalVelocityLimitTerms, BeginSolveMeasuresFromTheStartOfTheStep) {
    VelocityScene s;
    add_joint_velocity_limit(s.world, add_kind_joint(s, AffineJointKind::Spherical, 0, 1), 1.0);
    s.compile();
    auto terms = make_affine_velocity_limit_terms(s.host, kVelOffset, true);
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0]->name(), "affine_spherical_velocity_limit_barrier");
    auto& term = dynamic_cast<SphericalVelocityLimitBarrierTerm&>(*terms[0]);
    const Eigen::Vector3d n = Eigen::Vector3d(1, 2, -1).normalized();
    const Eigen::Matrix3d Rj = rotation(Eigen::Vector3d(0, 0, 1), 0.5);
    const double h = 0.02;
    // Both bodies share Rj, so the relative rotation is exactly the given angle about n and the
    // common turn has to drop out.
    auto place = [&](AffineStates& st, double angle) {
        st = s.states_of(s.rest());
        st.col(0) = body_state(s.c(0), Rj * rotation(n, angle));
        st.col(1) = body_state(s.c(1), Rj);
    };
    s.host.time_stepping = TimeStepping::BDF2;
    s.host.effective_timestep = h;
    place(s.host.previous_state, 0.1);
    place(s.host.state, 0.13);
    // The scheme is already BDF2, but has_history is not yet set, so the previous state must be
    // ignored and the offset stay zero.
    term.begin_solve(Eigen::VectorXd());
    // Held by reference on purpose: the second begin_solve updates the same record, and the later
    // checks read the new values through r.
    const SphericalVelocityLimitRecord& r = term.records()[0];
    EXPECT_LT((r.rot_ref - rotation(n, 0.13)).norm(), 1e-14);
    EXPECT_EQ(r.bdf2_offset, Eigen::Vector3d::Zero());
    EXPECT_EQ(r.h_eff, h);
    s.host.has_history = true;
    // The BDF2 velocity (3x - 4x1 + x0) / (2h) can be written as (x - x1 - (x1 - x0) / 3) / (2h /
    // 3). The effective step is therefore 2h / 3, and the offset is a third of the last turn,
    // (0.13 - 0.10) / 3 = 0.01 about n.
    s.host.effective_timestep = 2.0 * h / 3.0;
    term.begin_solve(Eigen::VectorXd());
    EXPECT_LT((r.bdf2_offset - 0.01 * n).norm(), 1e-14);
    // Turning on at the same speed is the rate 0.03 / h under BDF2.
    AffineStates next;
    place(next, 0.16);
    Eigen::Vector4d q;
    spherical_relative_rotation(next.col(0), next.col(1), r, q);
    const Eigen::Vector3d v = q.head<3>();
    // From 0.13 to 0.16 the rotation vector has length 0.03. Less the offset of 0.01 this leaves
    // 0.02, and divided by 2h / 3 = 0.01333 it gives 1.5, which equals 0.03 / h.
    const double rate = (quat_log_factor(v.squaredNorm(), q[3]).g * v - r.bdf2_offset).norm() / r.h_eff;
    EXPECT_NEAR(rate, 0.03 / h, 1e-9);
}

}  // namespace
}  // namespace quoril::affine
