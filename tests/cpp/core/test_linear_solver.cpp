#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/IterativeLinearSolvers>
#include <tbb/global_control.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/linear_solver.hpp"
#include "core/logger.hpp"

using namespace quoril;

namespace {

// A random sparse SPD matrix: a banded Laplacian-like pattern plus a
// diagonal shift, both triangles stored.
Eigen::SparseMatrix<double> spd(int n, std::uint32_t seed, double shift = 1.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> val(0.1, 1.0);
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j : {i + 1, i + 3}) {
            if (j >= n) continue;
            const double w = val(rng);
            D(i, j) = D(j, i) = -w;
            D(i, i) += w;
            D(j, j) += w;
        }
        D(i, i) += shift * val(rng);
    }
    return D.sparseView();
}

// A large sparse SPD matrix built from triplets, with slightly unsymmetric
// values so that the order in which the product reads A shows.
Eigen::SparseMatrix<double> large_spd(int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> val(0.1, 1.0);
    std::vector<Eigen::Triplet<double>> t;
    std::vector<double> diag(n, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j : {i + 1, i + 7, i + 61}) {
            if (j >= n) continue;
            const double w = val(rng);
            t.emplace_back(i, j, -w);
            t.emplace_back(j, i, -w * (1.0 + 1e-13));
            diag[i] += w;
            diag[j] += w;
        }
    }
    for (int i = 0; i < n; ++i) t.emplace_back(i, i, diag[i] + val(rng));
    Eigen::SparseMatrix<double> A(n, n);
    A.setFromTriplets(t.begin(), t.end());
    return A;
}

std::string refusal(LinearSolverKind kind) {
    try {
        make_linear_solver({kind, 0, 1e-8});
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(LinearSolver, RefusedAndUnknownKinds) {
    EXPECT_EQ(refusal(LinearSolverKind::CholmodSupernodalLLT),
              "quoril::make_linear_solver: CholmodSupernodalLLT is not available in this build");
    EXPECT_EQ(refusal(LinearSolverKind::PardisoLLT),
              "quoril::make_linear_solver: PardisoLLT is not available in this build");
    EXPECT_EQ(refusal(LinearSolverKind::CuDssChol), "quoril::make_linear_solver: CuDssChol is a CUDA-only solver");
    EXPECT_EQ(refusal(static_cast<LinearSolverKind>(5)), "quoril::make_linear_solver: unknown LinearSolverKind");
    EXPECT_EQ(refusal(static_cast<LinearSolverKind>(-1)), "quoril::make_linear_solver: unknown LinearSolverKind");
}

TEST(LinearSolver, ChoiceIsLoggedAtDebugLevel) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%v");
    logger()->sinks().push_back(sink);
    const auto level = logger()->level();
    logger()->set_level(spdlog::level::debug);
    auto llt = make_linear_solver({LinearSolverKind::SimplicialLLT, 0, 1e-8});
    auto pcg = make_linear_solver({LinearSolverKind::JacobiPcg, 200, 1e-6});
    logger()->set_level(level);
    logger()->sinks().pop_back();
    EXPECT_EQ(out.str(), "CPU sparse linear solver: Eigen SimplicialLLT\nCPU sparse linear solver: Eigen Jacobi-PCG\n");
    EXPECT_NE(dynamic_cast<EigenLLTSolver*>(llt.get()), nullptr);
    EXPECT_NE(dynamic_cast<EigenPcgSolver*>(pcg.get()), nullptr);
}

TEST(LinearSolver, CholeskySolvesAndReportsOneIteration) {
    const Eigen::SparseMatrix<double> A = spd(40, 1);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(40, -1.0, 2.0);
    EigenLLTSolver s;
    Eigen::VectorXd x(3);  // resized by the solve
    EXPECT_EQ(s.solve(A, b, x), 0);
    EXPECT_EQ(s.iterations(), 1);
    const Eigen::VectorXd ref = Eigen::MatrixXd(A).llt().solve(b);
    EXPECT_TRUE(x.isApprox(ref, 1e-12));
}

TEST(LinearSolver, CholeskyRefusesIndefiniteMatrices) {
    Eigen::MatrixXd D = Eigen::MatrixXd(spd(10, 2));
    D(4, 4) = -3.0;
    const Eigen::SparseMatrix<double> A = D.sparseView();
    EigenLLTSolver s;
    Eigen::VectorXd x;
    try {
        s.solve(A, Eigen::VectorXd::Ones(10), x);
        FAIL();
    } catch (const FactorizationError& e) {
        // The solver knows nothing of what the matrix was made of; the Newton
        // solver says what may have made it indefinite.
        EXPECT_STREQ(e.what(), "EigenLLTSolver: factorize failed (not SPD?)");
    }
    // The solver recovers on the next, definite matrix of the same pattern.
    D(4, 4) = 30.0;
    const Eigen::SparseMatrix<double> B = D.sparseView();
    EXPECT_NO_THROW(s.solve(B, Eigen::VectorXd::Ones(10), x));
    EXPECT_TRUE(x.isApprox(D.llt().solve(Eigen::VectorXd::Ones(10)), 1e-12));
}

// Keeping the symbolic analysis while the pattern stays is invisible:
// results equal those of a fresh solver bit for bit.
TEST(LinearSolver, CholeskyReusesItsAnalysisOnlyForTheSamePattern) {
    EigenLLTSolver kept;
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(30, 1.0, 2.0);
    const Eigen::SparseMatrix<double> mats[] = {spd(30, 1), spd(30, 2, 5.0), spd(31, 3).topLeftCorner(30, 30),
                                                spd(30, 4)};
    Eigen::SparseMatrix<double> other_pattern = mats[1];
    other_pattern.coeffRef(0, 29) = -0.01;
    other_pattern.coeffRef(29, 0) = -0.01;
    other_pattern.makeCompressed();
    const std::int64_t expected_analyses[] = {1, 1, 1, 1, 2};
    int k = 0;
    for (const Eigen::SparseMatrix<double>* A : std::initializer_list<const Eigen::SparseMatrix<double>*>{
             &mats[0], &mats[1], &mats[2], &mats[3], &other_pattern}) {
        Eigen::VectorXd x_kept, x_fresh;
        kept.solve(*A, b, x_kept);
        EigenLLTSolver fresh;
        fresh.solve(*A, b, x_fresh);
        EXPECT_EQ(x_kept, x_fresh) << k;
        EXPECT_EQ(kept.analyses(), expected_analyses[k]) << k;
        ++k;
    }
}

TEST(LinearSolver, ShapeMismatchIsRefused) {
    EigenLLTSolver s;
    EigenPcgSolver p(10, 1e-6);
    Eigen::VectorXd x;
    EXPECT_THROW(s.solve(spd(5, 1), Eigen::VectorXd::Ones(4), x), std::invalid_argument);
    EXPECT_THROW(p.solve(spd(5, 1), Eigen::VectorXd::Ones(6), x), std::invalid_argument);
}

TEST(LinearSolver, PcgAgreesWithCholesky) {
    const Eigen::SparseMatrix<double> A = spd(200, 8);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(200, -3.0, 1.0);
    auto llt = make_linear_solver({LinearSolverKind::SimplicialLLT, 0, 1e-8});
    auto pcg = make_linear_solver({LinearSolverKind::JacobiPcg, 200, 1e-10});
    Eigen::VectorXd x1, x2;
    llt->solve(A, b, x1);
    const std::int32_t its = pcg->solve(A, b, x2);
    EXPECT_GT(its, 0);
    EXPECT_EQ(pcg->iterations(), its);
    EXPECT_LE((A * x2 - b).norm(), 1e-10 * b.norm());
    EXPECT_TRUE(x2.isApprox(x1, 1e-8));
    EXPECT_TRUE(pcg->converged());
    EXPECT_TRUE(llt->converged());
    // The converging pass is not counted in the reported iterations, so a
    // cap of its + 1 converges and a cap of its stops one pass short.
    auto enough = make_linear_solver({LinearSolverKind::JacobiPcg, its + 1, 1e-10});
    enough->solve(A, b, x2);
    EXPECT_EQ(enough->iterations(), its);
    EXPECT_TRUE(enough->converged());
    auto short_cap = make_linear_solver({LinearSolverKind::JacobiPcg, its, 1e-10});
    short_cap->solve(A, b, x2);
    EXPECT_FALSE(short_cap->converged());
}

// Conjugate gradients say when a search direction met non-positive
// curvature; they go on as before unless told to stop there.
TEST(LinearSolver, PcgReportsNegativeCurvatureAndStopsThereOnlyWhenAsked) {
    const Eigen::SparseMatrix<double> A = spd(60, 5);
    Eigen::MatrixXd D = Eigen::MatrixXd(A);
    for (int i = 40; i < 60; ++i) D(i, i) = -D(i, i);  // a third of the diagonal negative
    const Eigen::SparseMatrix<double> N = D.sparseView();
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(60, -1.0, 2.0);
    auto pcg = make_linear_solver({LinearSolverKind::JacobiPcg, 500, 1e-10});
    Eigen::VectorXd x0, x1, x2;
    pcg->solve(A, b, x0);
    EXPECT_FALSE(pcg->met_negative_curvature());
    EXPECT_TRUE(pcg->converged());

    pcg->solve(N, b, x1);
    const std::int32_t its = pcg->iterations();
    EXPECT_TRUE(pcg->met_negative_curvature());
    pcg->set_stop_at_negative_curvature(true);
    // A definite matrix is solved as before, bit for bit.
    pcg->solve(A, b, x2);
    EXPECT_FALSE(pcg->met_negative_curvature());
    EXPECT_TRUE(x2 == x0);
    pcg->solve(N, b, x2);
    EXPECT_TRUE(pcg->met_negative_curvature());
    EXPECT_FALSE(pcg->converged());
    EXPECT_LT(pcg->iterations(), its);
    pcg->set_stop_at_negative_curvature(false);
    pcg->solve(N, b, x2);
    EXPECT_TRUE(x2 == x1);
    EXPECT_EQ(pcg->iterations(), its);
    // The direct solver never reports it: it fails instead.
    auto llt = make_linear_solver({LinearSolverKind::SimplicialLLT, 0, 1e-8});
    llt->solve(A, b, x0);
    EXPECT_FALSE(llt->met_negative_curvature());
}

TEST(LinearSolver, PcgIterationCaps) {
    struct Case {
        int n;
        std::int32_t max_iters;
        std::int32_t expected;
    };
    // Tolerance 0 never converges: the cap is what stops the iteration. A
    // negative cap is twice the dimension, and at least 1000.
    for (const Case c : {Case{12, 0, 0}, Case{12, 5, 5}, Case{300, -1, 1000}, Case{300, -7, 1000},
                         Case{700, -1, 1400}}) {
        const Eigen::SparseMatrix<double> A = spd(c.n, 5, 1e-3);
        const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(c.n, 1.0, 5.0);
        EigenPcgSolver s(c.max_iters, 0.0);
        Eigen::VectorXd x = Eigen::VectorXd::Constant(c.n, 9.0);
        EXPECT_EQ(s.solve(A, b, x), c.expected) << c.n << " " << c.max_iters;
        EXPECT_EQ(s.iterations(), c.expected);
        EXPECT_EQ(x.size(), c.n);
        EXPECT_FALSE(s.converged());
        if (c.max_iters == 0) {
            EXPECT_TRUE(x.isZero(0.0));
        }
    }
}

// In floating point, conjugate gradients on a small system of wide spectrum
// need many times its dimension: a lifted cap lets them reach the tolerance.
TEST(LinearSolver, PcgWithoutCapConvergesOnASmallIllConditionedSystem) {
    const int n = 30;
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd R(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) R(i, j) = normal(rng);
    const Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(R).householderQ();
    Eigen::VectorXd lambda(n);
    for (int i = 0; i < n; ++i) lambda[i] = std::pow(10.0, 8.0 * i / (n - 1));  // condition 1e8
    Eigen::MatrixXd D = Q * lambda.asDiagonal() * Q.transpose();
    D = (0.5 * (D + D.transpose())).eval();
    const Eigen::SparseMatrix<double> A = D.sparseView();
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -2.0, 3.0);
    EigenPcgSolver s(-1, 1e-8);
    Eigen::VectorXd x;
    const std::int32_t its = s.solve(A, b, x);
    EXPECT_TRUE(s.converged());
    EXPECT_GT(its, 2 * n);  // past the dimension's bound
    EXPECT_LT(its, 1000);
    EXPECT_LE((D * x - b).norm(), 1e-8 * b.norm());
    EigenPcgSolver short_cap(2 * n, 1e-8);
    short_cap.solve(A, b, x);
    EXPECT_FALSE(short_cap.converged());
}

TEST(LinearSolver, PcgWithZeroRightHandSide) {
    EigenPcgSolver s(50, 1e-6);
    Eigen::VectorXd x;
    EXPECT_EQ(s.solve(spd(8, 1), Eigen::VectorXd::Zero(8), x), 0);
    EXPECT_TRUE(x.isZero(0.0));
    EXPECT_TRUE(s.converged());
}

// Jacobi PCG from x = 0, written as plainly as possible on one thread. Every
// dot product is summed chunk by chunk in chunk order, each chunk in four
// running sums by position that are added pairwise: the order the solver
// promises for any thread count.
struct SerialPcg {
    std::int64_t iterations = 0;
    bool converged = true;
    Eigen::VectorXd x;

    static double dot(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
        const std::int64_t n = a.size(), chunk = pcg_kernels::chunk_rows;
        double total = 0.0;
        for (std::int64_t c = 0; c < n; c += chunk) {
            const std::int64_t end = std::min(n, c + chunk);
            double s[4] = {0.0, 0.0, 0.0, 0.0};
            std::int64_t i = c;
            for (; i + 4 <= end; i += 4)
                for (int l = 0; l < 4; ++l) s[l] += a[i + l] * b[i + l];
            for (; i < end; ++i) s[0] += a[i] * b[i];
            total += (s[0] + s[1]) + (s[2] + s[3]);
        }
        return total;
    }

    SerialPcg(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b, std::int64_t cap, double tol) {
        const Eigen::Index n = A.cols();
        // Rows summed in column order: the row-major product of the transpose.
        const Eigen::SparseMatrix<double, Eigen::RowMajor> rows = A.transpose();
        Eigen::VectorXd inv = Eigen::VectorXd::Ones(n);
        for (Eigen::Index j = 0; j < n; ++j)
            if (A.coeff(j, j) != 0.0) inv[j] = 1.0 / A.coeff(j, j);
        x = Eigen::VectorXd::Zero(n);
        Eigen::VectorXd r = b, p = inv.cwiseProduct(b), q(n);
        const double bb = dot(b, b);
        if (bb == 0.0) return;
        const double threshold = std::max(tol * tol * bb, std::numeric_limits<double>::min());
        double rr = bb, rz = dot(r, p);
        if (rr >= threshold) {
            while (iterations < cap) {
                q = rows * p;
                const double alpha = rz / dot(p, q);
                x += alpha * p;
                r -= alpha * q;
                rr = dot(r, r);
                if (rr < threshold) break;
                q = inv.cwiseProduct(r);
                const double old = rz;
                rz = dot(r, q);
                p = q + (rz / old) * p;
                ++iterations;
            }
        }
        converged = std::sqrt(rr / bb) <= tol;
    }
};

TEST(LinearSolver, PcgIteratesEqualTheSerialSolveOnAnyThreadCount) {
    struct Case {
        int n;
        std::int32_t max_iters;
        double tolerance;
    };
    // Sizes on and off the chunk boundary, and one small enough to run on
    // the calling thread.
    for (const Case c : {Case{9000, 7, 1e-12}, Case{9000, 400, 1e-9}, Case{9000, -1, 1e-6},
                         Case{4 * static_cast<int>(pcg_kernels::chunk_rows), 50, 1e-9}, Case{700, -1, 1e-10}}) {
        const Eigen::SparseMatrix<double> A = large_spd(c.n, 3);
        if (c.n == 9000) {
            ASSERT_GT(A.nonZeros(), 50000);  // large enough for the parallel solve
        }
        const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(c.n, -2.0, 3.0);
        const SerialPcg expected(A, b, c.max_iters < 0 ? pcg_uncapped_ceiling(c.n) : c.max_iters, c.tolerance);
        // Eigen's own solver is an independent check of the iteration itself.
        Eigen::ConjugateGradient<Eigen::SparseMatrix<double>, Eigen::Lower | Eigen::Upper,
                                 Eigen::DiagonalPreconditioner<double>>
            reference;
        reference.setTolerance(c.tolerance);
        reference.setMaxIterations(c.max_iters < 0 ? pcg_uncapped_ceiling(c.n) : c.max_iters);
        reference.compute(A);
        const Eigen::VectorXd eigen_x = reference.solve(b);
        EXPECT_EQ(expected.iterations, reference.iterations()) << c.n << " " << c.max_iters;
        EXPECT_EQ(expected.converged, reference.info() == Eigen::Success);
        EXPECT_LE((expected.x - eigen_x).norm(), 1e-9 * eigen_x.norm()) << c.n << " " << c.max_iters;
        for (std::size_t threads : {1, 3, 8}) {
            tbb::global_control cap(tbb::global_control::max_allowed_parallelism, threads);
            EigenPcgSolver s(c.max_iters, c.tolerance);
            Eigen::VectorXd x;
            EXPECT_EQ(s.solve(A, b, x), expected.iterations) << c.n << " " << c.max_iters << " " << threads;
            EXPECT_EQ(s.converged(), expected.converged);
            ASSERT_EQ(x.size(), c.n);
            EXPECT_EQ(std::memcmp(x.data(), expected.x.data(), sizeof(double) * c.n), 0)
                << c.n << " " << c.max_iters << " on " << threads << " threads";
        }
    }
}

// Each row is summed in column order, as Eigen's row-major product sums it,
// for compressed and uncompressed storage and any thread count.
TEST(LinearSolver, RowProductEqualsTheRowMajorProduct) {
    for (const int n : {37, 9000}) {
        Eigen::SparseMatrix<double> A = large_spd(n, 6);
        const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, -1.0, 2.5).array().sin();
        const Eigen::SparseMatrix<double, Eigen::RowMajor> rows = A.transpose();
        const Eigen::VectorXd expected = rows * x;
        for (const bool compressed : {true, false}) {
            if (!compressed) A.uncompress();
            for (std::size_t threads : {1, 3, 8}) {
                tbb::global_control cap(tbb::global_control::max_allowed_parallelism, threads);
                const SymmetricRowProduct product(A);
                const Eigen::VectorXd& y = product * x;
                ASSERT_EQ(y.size(), n);
                EXPECT_EQ(std::memcmp(y.data(), expected.data(), sizeof(double) * n), 0)
                    << n << " " << compressed << " " << threads;
            }
        }
    }
}

TEST(LinearSolver, PcgReadsUncompressedMatrices) {
    Eigen::SparseMatrix<double> A = large_spd(3000, 4);
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(3000);
    EigenPcgSolver compressed(100, 1e-10), uncompressed(100, 1e-10);
    Eigen::VectorXd x1, x2;
    compressed.solve(A, b, x1);
    A.uncompress();
    uncompressed.solve(A, b, x2);
    EXPECT_EQ(compressed.iterations(), uncompressed.iterations());
    EXPECT_EQ(std::memcmp(x1.data(), x2.data(), sizeof(double) * 3000), 0);
}

TEST(LinearSolver, DirectSolverTimesItsPhasesAndCountsTheFactor) {
    const Eigen::SparseMatrix<double> A = spd(60, 2);
    EigenLLTSolver s;
    EXPECT_EQ(s.factor_nonzeros(), 0);
    Eigen::VectorXd x;
    s.solve(A, Eigen::VectorXd::Ones(60), x);
    Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> reference(A);
    EXPECT_EQ(s.factor_nonzeros(), reference.matrixL().nestedExpression().nonZeros());
    EXPECT_GE(s.factorize_seconds(), 0.0);
    EXPECT_GE(s.solve_seconds(), 0.0);
}

}  // namespace

namespace {

// A symmetric positive definite matrix of the given pattern (both triangles
// of `neighbours` stored), diagonally dominant.
Eigen::SparseMatrix<double> spd_from_pairs(int n, const std::vector<std::pair<int, int>>& neighbours) {
    std::vector<Eigen::Triplet<double>> t;
    for (const auto& [i, j] : neighbours) {
        t.emplace_back(i, j, -1.0);
        t.emplace_back(j, i, -1.0);
    }
    for (int i = 0; i < n; ++i) t.emplace_back(i, i, 2.0 * n);
    Eigen::SparseMatrix<double> A(n, n);
    A.setFromTriplets(t.begin(), t.end());
    return A;
}

}  // namespace

// The cost is known from the analysis: a full matrix's factor has every entry
// of its lower triangle and costs sum_{m=1..n} m^2 operations; a path fills
// nothing in.
TEST(LinearSolver, DirectSolverCostsItsFactorFromTheAnalysis) {
    constexpr int n = 50;
    std::vector<std::pair<int, int>> all, path;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) all.emplace_back(i, j);
    for (int i = 0; i + 1 < n; ++i) path.emplace_back(i, i + 1);
    struct Case {
        const char* name;
        Eigen::SparseMatrix<double> A;
        std::int64_t nonzeros;
        double flops;
    };
    const Case cases[] = {
        {"full", spd_from_pairs(n, all), n * (n + 1) / 2, n * (n + 1) * (2.0 * n + 1) / 6.0},
        {"path", spd_from_pairs(n, path), 2 * n - 1, 4.0 * (n - 1) + 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EigenLLTSolver s;
        EXPECT_EQ(s.factor_cost(), nullptr);
        Eigen::VectorXd x;
        s.solve(c.A, Eigen::VectorXd::Ones(n), x);
        ASSERT_NE(s.factor_cost(), nullptr);
        EXPECT_EQ(s.factor_cost()->rows, n);
        EXPECT_EQ(s.factor_cost()->factor_nonzeros, c.nonzeros);
        EXPECT_EQ(s.factor_cost()->factor_nonzeros, s.factor_nonzeros());
        EXPECT_EQ(s.factor_cost()->flops, c.flops);
        EXPECT_EQ(s.factor_cost()->factor_bytes(), c.nonzeros * 12 + (n + 1) * 4);
    }
    EigenPcgSolver pcg(10, 1e-8);
    Eigen::VectorXd x;
    pcg.solve(spd_from_pairs(n, path), Eigen::VectorXd::Ones(n), x);
    EXPECT_EQ(pcg.factor_cost(), nullptr);
}

// On a filling pattern the count equals that of the factor the numeric
// factorisation builds, column by column.
TEST(LinearSolver, DirectSolverCostMatchesTheFactorItBuilds) {
    const Eigen::SparseMatrix<double> A = large_spd(2000, 5);
    EigenLLTSolver s;
    Eigen::VectorXd x;
    s.solve(A, Eigen::VectorXd::Ones(2000), x);
    Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> reference(A);
    const auto& L = reference.matrixL().nestedExpression();
    const FactorCost expected = factor_cost_from_columns(L.outerIndexPtr(), L.cols());
    ASSERT_NE(s.factor_cost(), nullptr);
    EXPECT_EQ(s.factor_cost()->factor_nonzeros, L.nonZeros());
    EXPECT_EQ(s.factor_cost()->flops, expected.flops);
    EXPECT_GT(s.factor_cost()->factor_nonzeros, A.nonZeros());  // the pattern fills in
}

// The listener hears each new analysis before its numeric factorisation,
// also when that factorisation then fails, and not when the pattern is kept.
TEST(LinearSolver, DirectSolverTellsItsCostBeforeFactorising) {
    EigenLLTSolver s;
    std::vector<FactorCost> heard;
    s.set_analysis_listener([&](const FactorCost& c) { heard.push_back(c); });
    Eigen::MatrixXd D = Eigen::MatrixXd(spd(10, 2));
    D(4, 4) = -3.0;
    Eigen::VectorXd x;
    EXPECT_THROW(s.solve(Eigen::SparseMatrix<double>(D.sparseView()), Eigen::VectorXd::Ones(10), x),
                 FactorizationError);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].rows, 10);
    D(4, 4) = 30.0;
    s.solve(Eigen::SparseMatrix<double>(D.sparseView()), Eigen::VectorXd::Ones(10), x);
    EXPECT_EQ(heard.size(), 1u);
    s.solve(spd(12, 3), Eigen::VectorXd::Ones(12), x);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].rows, 12);
    EXPECT_EQ(heard[1].factor_nonzeros, s.factor_nonzeros());
}

// A failed factorisation names the row whose pivot it found not positive, in
// the matrix's own order whatever order the analysis chose; a good one
// clears it.
TEST(LinearSolver, DirectSolverNamesTheRowWhosePivotFailed) {
    EigenLLTSolver s;
    EXPECT_EQ(s.failed_pivot(), -1);
    Eigen::VectorXd x;
    for (const int row : {0, 7, 18, 29}) {
        SCOPED_TRACE(row);
        Eigen::MatrixXd D = Eigen::MatrixXd(spd(30, 7));
        D(row, row) = -1.0;  // every other leading block stays diagonally dominant
        EXPECT_THROW(s.solve(Eigen::SparseMatrix<double>(D.sparseView()), Eigen::VectorXd::Ones(30), x),
                     FactorizationError);
        EXPECT_EQ(s.failed_pivot(), row);
        s.solve(spd(30, 7), Eigen::VectorXd::Ones(30), x);
        EXPECT_EQ(s.failed_pivot(), -1);
    }
    EigenPcgSolver pcg(10, 1e-8);
    EXPECT_EQ(pcg.failed_pivot(), -1);
}
