/*
 * Tests the pieces from which the projected edge Hessian is built: the rank-3 projection, the area
 * curvature part, the dihedral part and finally their combination in one 13x13 matrix. The
 * references are written out here from their definitions and clamped with a numeric eigensolver,
 * so closed forms in the kernels are compared with an independent path. random_edge supplies the
 * geometry, and basis_of, a4 and b4 rebuild the factored form of the dihedral Hessian. Degenerate
 * edges and a zero factor must give exact zeros.
 */
#include <array>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "shell_kernel_test_support.hpp"
#include "shells/bac_kernels.hpp"

namespace quoril::shells {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using kernel_test::eigen_clamp;
using kernel_test::fd_jacobian;
using kernel_test::min_eigenvalue;
using kernel_test::rel_err;

// Multiplying by this matrix gives the cross product with w on the left. It is antisymmetric, so
// its transpose is its negative.
Matrix3d cross_matrix(const Vector3d& w) {
    Matrix3d m;
    m << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
    return m;
}

struct EdgeConfig {
    Vector3d P, Q, R, F;
};

// R and F lie on opposite sides of the edge. With bend 0 both are at height 0, but P still varies
// in height, so the pair is close to flat, not exactly flat.
EdgeConfig random_edge(std::mt19937& rng, double bend) {
    std::uniform_real_distribution<double> U(-1, 1);
    return {Vector3d(0.1 * U(rng), 0.1 * U(rng), 0.1 * U(rng)), Vector3d(1 + 0.2 * U(rng), 0.1 * U(rng), 0),
            Vector3d(0.4 + 0.2 * U(rng), 0.9, bend * U(rng)), Vector3d(0.5 + 0.2 * U(rng), -0.8, bend * U(rng))};
}

// The dihedral basis and angle, written out from their definitions.
Mat12x8 basis_of(const EdgeConfig& c) {
    const Vector3d e = c.Q - c.P, av = c.R - c.P, bv = c.F - c.P;
    const double l = e.norm();
    const Vector3d nR = av.cross(e), nF = bv.cross(e);
    const Vector3d eh = e / l, nhR = nR.normalized(), nhF = nF.normalized();
    // hR and hF are the heights over the edge, uR and uF the foot points as fractions of its
    // length. With P = 0, Q = (1, 0, 0) and R = (0.4, 0.9, 0), uR = 0.4 and hR = 0.9 give the
    // weights -0.667, -0.444, 1.111 and 0. They sum to zero, so a translation has no effect.
    const double hR = nR.norm() / l, hF = nF.norm() / l, uR = av.dot(e) / (l * l), uF = bv.dot(e) / (l * l);
    return dihedral_hessian_basis(Vector4d((uR - 1) / hR, -uR / hR, 1 / hR, 0), Vector4d((uF - 1) / hF, -uF / hF, 0, 1 / hF),
                                  Vector4d(1 / l, -1 / l, 0, 0), nhR, nhF, nhR.cross(eh), nhF.cross(eh), eh);
}

// Does not depend on the angle. It couples entry 0 with 3 and entry 1 with 2, so its eigenvalues
// are 1 and -1, each twice.
Eigen::Matrix4d a4() {
    Eigen::Matrix4d m;
    m << 0, 0, 0, 1, 0, 0, -1, 0, 0, -1, 0, 0, 1, 0, 0, 0;
    return m;
}

// The second block changes with the fold angle, unlike a4. It is symmetric with trace zero, so it
// always has eigenvalues of both signs and is never semidefinite by itself.
Eigen::Matrix4d b4(double theta) {
    const double st = std::sin(theta), ct = std::cos(theta);
    Eigen::Matrix4d m;
    m << -st * ct, st * st, ct, 1, st * st, st * ct, -st, 0, ct, -st, 0, 0, 1, 0, 0, 0;
    return m;
}

TEST(BacProjection, Rank3ProjectionIsTheEigenClampOfTheProduct) {
    std::mt19937 rng(21);
    std::normal_distribution<double> N(0, 1);
    for (int trial = 0; trial < 20; ++trial) {
        Mat3x13 J;
        for (int i = 0; i < 39; ++i) J(i % 3, i / 3) = N(rng);
        // Dependent or zero rows make J * J^T singular, so the projection must also work when the
        // rank drops below three. Of the 20 trials, five have dependent rows and five a zero row.
        if (trial % 4 == 1) J.row(2) = 2.0 * J.row(0) - J.row(1);  // rank 2
        if (trial % 4 == 2) J.row(1).setZero();                      // a zero row
        Matrix3d H;
        for (int i = 0; i < 9; ++i) H(i / 3, i % 3) = N(rng);
        // H appears on both sides, and without eval() the transpose would read entries that were
        // already overwritten.
        H = (0.5 * (H + H.transpose())).eval();
        const Mat13 P = project_rank3_psd(J, H);
        const Eigen::MatrixXd M = J.transpose() * H * J;
        // Scaled by M, not by its clamp: the clamp is zero when M has no positive eigenvalue.
        EXPECT_LT((P - eigen_clamp(M)).cwiseAbs().maxCoeff(), 1e-10 * M.cwiseAbs().maxCoeff()) << "trial " << trial;
    }
}

TEST(BacProjection, AreaCurvaturePartIsThePositivePartOfTheExactOne) {
    std::mt19937 rng(22);
    std::normal_distribution<double> N(0, 1);
    for (const double h : {2.0, -3.0, 0.5}) {
        const Vector3d n = Vector3d(N(rng), N(rng), N(rng)).normalized();
        Mat6 M = Mat6::Zero();
        // The two off-diagonal blocks are transposes of each other because the cross matrix is
        // antisymmetric, so M is symmetric. Its eigenvalues are h/2 and -h/2, twice each, and 0
        // twice.
        M.block<3, 3>(0, 3) = -(h / 2) * cross_matrix(n);
        M.block<3, 3>(3, 0) = (h / 2) * cross_matrix(n);
        const Mat6 C = area_curvature_psd(n, h);
        EXPECT_LT(rel_err(C, eigen_clamp(M)), 1e-12);
        Eigen::VectorXd ev = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(Eigen::MatrixXd(C)).eigenvalues();
        // Eigenvalues come in ascending order. For h = -3 the positive part keeps 1.5 twice, and
        // the other four are zero.
        EXPECT_NEAR(ev[5], std::abs(h) / 2, 1e-12);
        EXPECT_NEAR(ev[4], std::abs(h) / 2, 1e-12);
        EXPECT_LT(ev.head<4>().cwiseAbs().maxCoeff(), 1e-12);
    }
    // The diagonal blocks of the positive part are |h|/4 (I - n n^T). A zero normal leaves |h|/4
    // on the diagonal, which is 1 for h = -4.
    EXPECT_EQ(area_curvature_psd(Vector3d::Zero(), -4.0), Mat6::Identity());
}

// B diag(A4, B4) B^T is the exact Hessian of the dihedral angle; recovered
// from the projection as X+ - (-X)+.
TEST(BacProjection, DihedralBasisGivesTheExactAngleHessian) {
    std::mt19937 rng(23);
    for (const double bend : {0.3, 0.8, 1.5}) {
        for (int trial = 0; trial < 5; ++trial) {
            const EdgeConfig c = random_edge(rng, bend);
            const Mat12 exact =
                project_dihedral_hessian(c.P, c.Q, c.R, c.F, 1.0) - project_dihedral_hessian(c.P, c.Q, c.R, c.F, -1.0);
            auto grad = [&](const Eigen::VectorXd& y) -> Eigen::VectorXd {
                // The dihedral gradient depends on positions only, so the sign 1 and the director
                // angle 0.0 are arbitrary here.
                return bac_element_geometry(y.segment<3>(0), y.segment<3>(3), y.segment<3>(6), y.segment<3>(9), 1, 0.0,
                                            0, false)
                    .grad_dihedral;
            };
            Eigen::VectorXd z(12);
            z << c.P, c.Q, c.R, c.F;
            EXPECT_LT(rel_err(exact, fd_jacobian(grad, z)), 1e-6);
            const Mat12x8 B = basis_of(c);
            const double theta = bac_dihedral_angle(c.P, c.Q, c.R, c.F);
            Eigen::Matrix<double, 8, 8> D = Eigen::Matrix<double, 8, 8>::Zero();
            D.topLeftCorner<4, 4>() = a4();
            D.bottomRightCorner<4, 4>() = b4(theta);
            // A tighter limit than for the differences above, since both sides are closed formulas
            // without a step-size error.
            EXPECT_LT(rel_err(exact, B * D * B.transpose()), 1e-10);
        }
    }
}

// The closed-form positive parts (and the numeric fallbacks) against an
// independent clamp of each 4x4 block.
TEST(BacProjection, DihedralPositivePartMatchesBlockClamps) {
    std::mt19937 rng(24);
    struct Case {
        double bend, h;
    };
    // The cases take both signs of h, strong and nearly flat folds, and factors so small that a
    // threshold not scaled by h would show.
    for (const Case k : {Case{0.5, 2.0}, Case{0.5, -0.7}, Case{1.2, 3.0}, Case{0.0, 1.5}, Case{0.0, -1.5},
                         Case{0.4, 1e-15}, Case{0.4, -1e-15}}) {
        for (int trial = 0; trial < 4; ++trial) {
            const EdgeConfig c = random_edge(rng, k.bend);
            const double theta = bac_dihedral_angle(c.P, c.Q, c.R, c.F);
            Eigen::Matrix<double, 8, 8> D = Eigen::Matrix<double, 8, 8>::Zero();
            // h is applied before the clamp because its sign decides which eigenvalues survive:
            // for negative h they are the negative ones of a4 and b4.
            D.topLeftCorner<4, 4>() = eigen_clamp(k.h * a4());
            D.bottomRightCorner<4, 4>() = eigen_clamp(k.h * b4(theta));
            const Mat12x8 B = basis_of(c);
            // B D B^T is semidefinite whenever D is, whatever B is. It is the block-wise clamp
            // that the kernel has to match, not the eigenvalue clamp of the full 12x12 matrix.
            const Mat12 ref = B * D * B.transpose();
            const Mat12 got = project_dihedral_hessian(c.P, c.Q, c.R, c.F, k.h);
            EXPECT_LT(rel_err(got, ref), 1e-10) << "bend " << k.bend << " h " << k.h;
            EXPECT_GE(min_eigenvalue(got), -1e-12 * got.norm() - 1e-300);
        }
    }
    // Flat: B4 is [[0, 0, 1, 1], [0, 0, 0, 0], [1, 0, 0, 0], [1, 0, 0, 0]].
    Eigen::Matrix4d flat;
    flat << 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0;
    EXPECT_EQ(b4(0.0), flat);
}

TEST(BacProjection, DegenerateEdgesGiveNoDihedralPart) {
    const Vector3d P(0, 0, 0), Q(1, 0, 0);
    // R on the edge line leaves the central triangle without a height, and P = Q below leaves no
    // edge direction. Both would divide by zero, so the kernel has to return exact zeros.
    EXPECT_EQ(project_dihedral_hessian(P, Q, Vector3d(2, 0, 0), Vector3d(0.5, -1, 0), 1.0), Mat12::Zero());
    EXPECT_EQ(project_dihedral_hessian(P, P, Vector3d(0, 1, 0), Vector3d(0.5, -1, 0), 1.0), Mat12::Zero());
}

TEST(BacProjection, EdgeMatrixIsPositiveSemidefinite) {
    std::mt19937 rng(25);
    std::uniform_real_distribution<double> U(-1, 1);
    for (const std::uint8_t boundary : {std::uint8_t{0}, std::uint8_t{1}}) {
        for (int trial = 0; trial < 30; ++trial) {
            const EdgeConfig c = random_edge(rng, trial % 3 == 0 ? 0.0 : 0.6);
            const std::int8_t s = trial % 2 ? 1 : -1;
            const BacEdgeValue v = bac_element_geometry(c.P, c.Q, c.R, c.F, s, 0.5 * U(rng), boundary, true);
            // The factor takes both signs, because the curvature terms it multiplies must be
            // projected for either one.
            const double g = 5.0 * U(rng);
            const Mat13 H = bac_edge_hessian_projected(v, g, s, boundary, c.P, c.Q, c.R, c.F);
            EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-12 * H.norm() + 1e-300);
            EXPECT_GE(min_eigenvalue(H), -1e-10 * H.norm());
            if (boundary) {
                // The across vertex has no part in a boundary edge, so its rows and columns must
                // be exact zeros after the projection too.
                EXPECT_EQ(H.middleRows<3>(9).cwiseAbs().maxCoeff(), 0.0);
                EXPECT_EQ(H.middleCols<3>(9).cwiseAbs().maxCoeff(), 0.0);
            }
            // Every part is positively homogeneous in g.
            EXPECT_LT(rel_err(bac_edge_hessian_projected(v, 3.0 * g, s, boundary, c.P, c.Q, c.R, c.F), 3.0 * H), 1e-12);
            // With g = 0 no curvature term remains, and the result must be exactly zero, not
            // rounding noise.
            EXPECT_EQ(bac_edge_hessian_projected(v, 0.0, s, boundary, c.P, c.Q, c.R, c.F), Mat13::Zero());
        }
    }
}

}  // namespace
}  // namespace quoril::shells
