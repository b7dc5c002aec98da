/*
 * Tests a bending model whose sparse matrix K is built once from the rest mesh and then applied to
 * x, y and z separately. The matrix is examined for its null space, symmetry and scaling, and the
 * term built on it for energy, gradient and Hessian blocks. Because K is constant, the energy is
 * quadratic and the gradient linear, so several checks use exact algebra with large steps. The
 * offset used to flatten a state must equal the one given to the term.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "core/assembler.hpp"
#include "shell_kernel_test_support.hpp"
#include "shells/quadratic_bending.hpp"
#include "shells/shell_topology.hpp"

namespace quoril::shells {
namespace {

using kernel_test::error_of;
using kernel_test::fd_gradient;
using kernel_test::grid_mesh;
using kernel_test::min_eigenvalue;

// Keeps its accumulator public so a test can read the blocks back. The lifecycle calls are empty,
// so nothing clears blocks reserved before the term runs.
class Recorder final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<3, 3>* accumulator3() override { return &acc; }
    BlockAccumulator<3, 3> acc;
};

// Leaves accumulator3() at the base class version, which sends the term down its error path.
class NoBlocks final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
};

// A thin plate in plane stress: lambda is E nu / (1 - nu^2), not the three-dimensional value. That
// makes lambda + 2 mu = E / (1 - nu^2), so D = h^3 (lambda + 2 mu) / 12, which ties the builder's
// inputs to the stiffness the tests compare with. The defaults give D of about 0.0183.
struct Material {
    double h = 0.01, E = 2e5, nu = 0.3;
    double mu() const { return E / (2 * (1 + nu)); }
    double lambda() const { return E * nu / (1 - nu * nu); }
    double D() const { return E * h * h * h / (12 * (1 - nu * nu)); }
};

// K has one row per vertex, not per coordinate, so it can multiply a column of X directly.
Eigen::SparseMatrix<double> matrix_of(const RowMatX3d& X, const RowMatX3i& F, const Material& m = {}) {
    return build_quadratic_bending_matrix(build_shell_topology(F), X, m.h, m.mu(), m.lambda());
}

// Vertex i starts at offset + 3 i. The leading and trailing entries stay zero and stand for other
// parts of a larger state.
Eigen::VectorXd flatten(const RowMatX3d& X, int offset = 0, int trailing = 0) {
    Eigen::VectorXd x = Eigen::VectorXd::Zero(offset + 3 * X.rows() + trailing);
    for (Eigen::Index i = 0; i < X.rows(); ++i) x.segment<3>(offset + 3 * i) = X.row(i).transpose();
    return x;
}

// Flat rest meshes of several outlines: affine maps of the rest positions
// (rigid motions, uniform in-plane scaling) carry no energy and no force.
TEST(QuadraticBending, FlatRestMeshIsStressFreeUnderAffineMotion) {
    kernel_test::GridMesh strip = grid_mesh(6, 2, 3.0, 0.7);
    kernel_test::GridMesh square = grid_mesh(4, 4);
    // A skewed, rotated copy of the square (still flat).
    Eigen::Matrix3d skew;
    // Mixes x and y only, so the sheet stays in its plane until tilt turns it out of z = 0.
    skew << 1.0, 0.4, 0.0, 0.1, 0.8, 0.0, 0.0, 0.0, 1.0;
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
    RowMatX3d skewed = square.V * (tilt * skew).transpose();
    for (const auto& [X, F] : {std::pair{strip.V, strip.F}, std::pair{square.V, square.F}, std::pair{skewed, square.F}}) {
        const Eigen::SparseMatrix<double> K = matrix_of(X, F);
        // On a flat mesh the coordinates are linear functions, and K must map these to zero.
        // Together with the constants they span all affine maps, which is why the moved copy below
        // costs nothing.
        for (int c = 0; c < 3; ++c) EXPECT_LT((K * X.col(c)).norm(), 1e-9 * K.norm());
        const Eigen::Matrix3d R = Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.3, -1, 2).normalized()).toRotationMatrix();
        // The factor 2.5 would load a membrane, but to this matrix it is just another combination
        // of the coordinate columns and a constant.
        const RowMatX3d moved = ((2.5 * X * R.transpose()).rowwise() + Eigen::RowVector3d(1, 2, 3)).eval();
        ShellQuadraticBendingTerm term(K, 0);
        const Eigen::VectorXd x = flatten(moved);
        // Rounding grows with the size of K and the square of the positions, so the tolerance is
        // scaled by both.
        EXPECT_NEAR(term.energy(x), 0.0, 1e-9 * K.norm() * x.squaredNorm());
        Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
        term.gradient(x, g);
        EXPECT_LT(g.norm(), 1e-9 * K.norm() * x.norm());
    }
}

TEST(QuadraticBending, CurvedRestMeshStillAnnihilatesTranslations) {
    kernel_test::GridMesh g = grid_mesh(5, 4);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> U(-0.2, 0.2);
    for (Eigen::Index i = 0; i < g.V.rows(); ++i) g.V(i, 2) = U(rng);
    const Eigen::SparseMatrix<double> K = matrix_of(g.V, g.F);
    // Multiplying by ones sums each row. On a bumpy mesh the coordinates leave the null space, but
    // a constant shift must remain in it.
    EXPECT_LT((K * Eigen::VectorXd::Ones(K.cols())).norm(), 1e-10 * K.norm());
    // Symmetric positive semidefinite.
    const Eigen::MatrixXd Kd(K);
    EXPECT_LT((Kd - Kd.transpose()).norm(), 1e-12 * Kd.norm());
    EXPECT_GE(min_eigenvalue(Kd), -1e-10 * Kd.norm());
    // The curved rest state itself carries energy.
    ShellQuadraticBendingTerm term(K, 0);
    // The term measures bending from a flat shape, not from the rest shape, so a bumpy rest mesh
    // starts with positive energy.
    EXPECT_GT(term.energy(flatten(g.V)), 0.0);
}

// A flat plate rolled isometrically into a cylinder of radius R has the
// bending energy D / (2 R^2) times its area; the discrete energy converges to
// it on meshes whose lumped areas match the dual cells of the cotangent
// Laplacian (all diagonals one way).
TEST(QuadraticBending, PlateRolledIntoACylinder) {
    const Material m;
    const double Lx = 1.0, Ly = 0.5, R = 1.5;
    // With R = 1.5, 1 / (2 R^2) = 0.2222, and D of about 0.0183 over an area of 0.5 gives about
    // 0.00204.
    const double exact = m.D() * Lx * Ly / (2 * R * R);
    double previous_error = 1e300;
    for (const int n : {8, 16, 32}) {
        // Half as many cells along the half-length side keep the cells square at each refinement,
        // e.g. 1 / 8 by 0.5 / 4.
        const kernel_test::GridMesh g = grid_mesh(n, n / 2, Lx, Ly, false);
        const Eigen::SparseMatrix<double> K = matrix_of(g.V, g.F, m);
        RowMatX3d rolled(g.V.rows(), 3);
        for (Eigen::Index i = 0; i < g.V.rows(); ++i) {
            const double s = g.V(i, 0);
            // The flat x coordinate becomes arc length at angle s / R, so lengths are preserved
            // and only bending energy arises. The far edge ends at 1 / 1.5, about 0.667 rad.
            rolled.row(i) << R * std::sin(s / R), g.V(i, 1), R * (1 - std::cos(s / R));
        }
        ShellQuadraticBendingTerm term(K, 0);
        const double error = std::abs(term.energy(flatten(rolled)) - exact) / exact;
        EXPECT_LT(error, previous_error) << "n = " << n;
        previous_error = error;
    }
    EXPECT_LT(previous_error, 0.04);
}

TEST(QuadraticBending, FoldEnergyIsQuadraticInTheFold) {
    RowMatX3d X(4, 3);
    X << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0;
    RowMatX3i F(2, 3);
    F << 0, 1, 2, 0, 2, 3;
    const Eigen::SparseMatrix<double> K = matrix_of(X, F);
    ShellQuadraticBendingTerm term(K, 0);
    // X lies in the null space of K, so only the lift contributes and the energy is a constant
    // times d^2, for large folds as well. Doubling d from 0.1 to 0.2 must therefore multiply it by
    // four.
    auto folded = [&](double d) {
        RowMatX3d Y = X;
        Y(1, 2) = d;  // lift the corners off the diagonal (0, 2)
        Y(3, 2) = d;
        return term.energy(flatten(Y));
    };
    const double e1 = folded(0.1);
    EXPECT_GT(e1, 0.0);
    EXPECT_NEAR(folded(0.2), 4.0 * e1, 1e-12 * e1);
}

TEST(QuadraticBending, IsolatedVertexHasAnEmptyRowAndColumn) {
    RowMatX3d X(4, 3);
    X << 0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5;
    RowMatX3i F(1, 3);
    // Vertex 3 belongs to no triangle and so has no area to divide by. It still needs its row in
    // K, because the state holds coordinates for it.
    F << 0, 1, 2;
    const Eigen::MatrixXd K(matrix_of(X, F));
    ASSERT_EQ(K.rows(), 4);
    EXPECT_EQ(K.row(3).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(K.col(3).cwiseAbs().maxCoeff(), 0.0);
}

TEST(QuadraticBending, ScalesWithThePlateStiffness) {
    const kernel_test::GridMesh g = grid_mesh(3, 3);
    Material a, b;
    // Thickness enters cubed and nu through 1 - nu^2, so D changes by 8 * 0.91 / 0.99, about 7.35.
    // Dividing each matrix by its own D must leave the same geometric part.
    b.h = 2 * a.h;
    b.nu = 0.1;
    const Eigen::MatrixXd Ka(matrix_of(g.V, g.F, a)), Kb(matrix_of(g.V, g.F, b));
    EXPECT_LT((Kb / b.D() - Ka / a.D()).norm(), 1e-12 * (Ka / a.D()).norm());
}

// Energy, gradient and Hessian blocks of the term at a block offset inside
// a larger state.
TEST(QuadraticBending, TermGradientAndHessianBlocks) {
    kernel_test::GridMesh g = grid_mesh(3, 2);
    const Eigen::SparseMatrix<double> K = matrix_of(g.V, g.F);
    const int offset = 6;
    auto term = make_shell_quadratic_bending_term(K, offset);
    EXPECT_EQ(term->name(), "shell_quadratic_bending");
    EXPECT_EQ(term->capability_flag(), 1);
    EXPECT_EQ(term->vertex_count, g.V.rows());
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> U(-0.3, 0.3);
    RowMatX3d Y = g.V;
    for (Eigen::Index i = 0; i < Y.size(); ++i) Y.data()[i] += U(rng);
    const Eigen::VectorXd x = flatten(Y, offset, 5);
    // Starting from ones tells adding apart from overwriting: entries outside the shell must come
    // back as exactly 1, which is 0 after the subtraction.
    Eigen::VectorXd grad = Eigen::VectorXd::Constant(x.size(), 1.0);
    term->gradient(x, grad);
    grad.array() -= 1.0;  // the term adds into g
    auto E = [&](const Eigen::VectorXd& y) { return term->energy(y); };
    EXPECT_LT((grad - fd_gradient(E, x)).cwiseAbs().maxCoeff(), 1e-6 * grad.cwiseAbs().maxCoeff());
    EXPECT_EQ(grad.head(offset).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(grad.tail(5).cwiseAbs().maxCoeff(), 0.0);

    Recorder rec;
    rec.acc.reserve_hessian_blocks(2);  // blocks of an earlier term stay in front
    term->hessian(x, rec);
    ASSERT_EQ(rec.acc.count, 2 + term->hessian_nnz_estimate());
    EXPECT_EQ(term->hessian_nnz_estimate(), K.nonZeros());
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(x.size(), x.size());
    for (std::int64_t j = 2; j < rec.acc.count; ++j) {
        const auto& b = rec.acc.blocks[static_cast<std::size_t>(j)];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                const double v = b.values[static_cast<std::size_t>(3 * r + c)];
                // K treats the three coordinates alike and doesn't couple them, so a block is one
                // number times the identity.
                EXPECT_EQ(v, r == c ? b.values[0] : 0.0);
                // Block indices count nodes of the full state, so they already include the offset
                // of 6 / 3 = 2.
                H(3 * b.row + r, 3 * b.col + c) += v;
            }
    }
    // The Hessian of a quadratic: its product with any vector is the change of the gradient.
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(x.size());
    // Only the shell's own entries move. The gradient is linear, so the step needn't be small and
    // the comparison has no truncation error.
    dx.segment(offset, 3 * Y.rows()).setRandom();
    Eigen::VectorXd g1 = Eigen::VectorXd::Zero(x.size());
    term->gradient(x + dx, g1);
    Eigen::VectorXd g0 = Eigen::VectorXd::Zero(x.size());
    term->gradient(x, g0);
    EXPECT_LT((H * dx - (g1 - g0)).norm(), 1e-10 * (g1 - g0).norm());

    NoBlocks none;
    EXPECT_EQ(error_of([&] { term->hessian(x, none); }),
              "EnergyTerm 'shell_quadratic_bending' wants a BlockSize=3 accumulator but the active Assembler doesn't "
              "expose one");
}

TEST(QuadraticBending, EmptyMatrixContributesNothing) {
    // With no rows in K the term owns no entries, so the six nonzero values of x must affect
    // neither the energy nor the gradient.
    const Eigen::SparseMatrix<double> K(0, 0);
    ShellQuadraticBendingTerm term(K, 0);
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(6);
    EXPECT_EQ(term.energy(x), 0.0);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(6);
    term.gradient(x, g);
    EXPECT_EQ(g, Eigen::VectorXd::Zero(6));
}

}  // namespace
}  // namespace quoril::shells
