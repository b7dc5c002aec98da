#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <tbb/global_control.h>

#include "core/linear_solver.hpp"
#include "core/supernodal_llt.hpp"

using namespace quoril;

namespace {

using SpMat = Eigen::SparseMatrix<double>;

// An SPD matrix on a pattern: for each listed pair of nodes a random 3 x 3
// coupling block (dofs x dofs where dofs < 3), diagonally dominant, both
// triangles stored.
SpMat from_pairs(int nodes, int dofs, const std::vector<std::pair<int, int>>& pairs, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    const int n = nodes * dofs;
    Eigen::VectorXd row_sum = Eigen::VectorXd::Zero(n);
    std::vector<Eigen::Triplet<double>> t;
    for (const auto& [a, b] : pairs)
        for (int p = 0; p < dofs; ++p)
            for (int q = 0; q < dofs; ++q) {
                const double v = val(rng);
                const int i = dofs * a + p, j = dofs * b + q;
                t.emplace_back(i, j, v);
                t.emplace_back(j, i, v);
                row_sum[i] += std::abs(v);
                row_sum[j] += std::abs(v);
            }
    for (int i = 0; i < n; ++i) t.emplace_back(i, i, row_sum[i] + 0.5 + 0.1 * (i % 7));
    SpMat A(n, n);
    A.setFromTriplets(t.begin(), t.end());
    A.makeCompressed();
    return A;
}

// A k x l x m grid of nodes, each coupled to its 26 neighbours.
SpMat grid(int k, int l, int m, int dofs, std::uint32_t seed) {
    auto id = [&](int i, int j, int h) { return (i * l + j) * m + h; };
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < l; ++j)
            for (int h = 0; h < m; ++h)
                for (int di = 0; di <= 1; ++di)
                    for (int dj = -1; dj <= 1; ++dj)
                        for (int dh = -1; dh <= 1; ++dh) {
                            const int a = i + di, b = j + dj, c = h + dh;
                            if (a >= k || b < 0 || b >= l || c < 0 || c >= m) continue;
                            if (di == 0 && (dj < 0 || (dj == 0 && dh <= 0))) continue;
                            pairs.emplace_back(id(i, j, h), id(a, b, c));
                        }
    return from_pairs(k * l * m, dofs, pairs, seed);
}

struct Pattern {
    std::string name;
    SpMat A;
};

std::vector<Pattern> patterns() {
    std::vector<Pattern> out;
    out.push_back({"one entry", from_pairs(1, 1, {}, 1)});
    out.push_back({"diagonal", from_pairs(7, 1, {}, 2)});
    out.push_back({"dense 6", from_pairs(2, 3, {{0, 1}}, 3)});
    out.push_back({"chain", from_pairs(40, 3, [] {
                       std::vector<std::pair<int, int>> p;
                       for (int i = 0; i + 1 < 40; ++i) p.emplace_back(i, i + 1);
                       return p;
                   }(), 4)});
    out.push_back({"arrow", from_pairs(30, 2, [] {
                       std::vector<std::pair<int, int>> p;
                       for (int i = 1; i < 30; ++i) p.emplace_back(0, i);
                       return p;
                   }(), 5)});
    out.push_back({"two blocks apart", from_pairs(20, 3, [] {
                       std::vector<std::pair<int, int>> p;
                       for (int i = 0; i + 1 < 10; ++i) p.emplace_back(i, i + 1);
                       for (int i = 10; i + 1 < 20; ++i) p.emplace_back(i, (i * 7) % 10 + 10);
                       return p;
                   }(), 6)});
    out.push_back({"plate", grid(1, 12, 9, 3, 7)});
    out.push_back({"block", grid(6, 5, 7, 3, 8)});
    out.push_back({"scalar block", grid(7, 7, 7, 1, 9)});
    return out;
}

// The fill-reducing order the column-by-column factorisation uses.
class Simplicial : public Eigen::SimplicialLLT<SpMat, Eigen::Lower, Eigen::AMDOrdering<int>> {
public:
    std::vector<int> order_inverse() const { return {m_P.indices().data(), m_P.indices().data() + m_P.size()}; }
};

}  // namespace

// Against the dense factorisation, in the fill-reducing order and in the
// matrix's own: the same solution, and the same fill as the column-by-column
// factor of that order.
TEST(SupernodalLLT, SolvesAsTheDenseFactorisationWithTheSameFill) {
    for (const Pattern& p : patterns()) {
        const Eigen::Index n = p.A.rows();
        const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
        const Eigen::VectorXd ref = Eigen::MatrixXd(p.A).llt().solve(b);
        Simplicial simplicial;
        simplicial.compute(p.A);
        ASSERT_EQ(simplicial.info(), Eigen::Success) << p.name;
        for (const bool amd : {true, false}) {
            SupernodalLLT s;
            s.analyze(p.A, amd ? simplicial.order_inverse() : std::vector<int>{});
            ASSERT_TRUE(s.factorize(p.A)) << p.name;
            EXPECT_EQ(s.failed_row(), -1);
            Eigen::VectorXd x;
            s.solve(b, x);
            EXPECT_LE((x - ref).norm(), 1e-12 * ref.norm()) << p.name << (amd ? " amd" : " own order");
            if (amd) {
                EXPECT_EQ(s.factor_nonzeros(), simplicial.matrixL().nestedExpression().nonZeros()) << p.name;
            }
            EXPECT_GE(s.supernodes(), 1) << p.name;
            EXPECT_LE(s.supernodes(), n) << p.name;
        }
    }
}

// The fronts and the update stack are reused: a second factorisation of new
// values on the pattern answers only those values.
TEST(SupernodalLLT, RefactorisesNewValuesOnThePattern) {
    SpMat A = grid(5, 4, 6, 3, 11);
    SpMat B = A;
    for (int j = 0; j < B.outerSize(); ++j)
        for (SpMat::InnerIterator it(B, j); it; ++it)
            it.valueRef() *= 1.0 + 0.3 * std::sin(static_cast<double>(std::min(it.row(), it.col()) * 31 + std::max(it.row(), it.col())));
    for (int i = 0; i < B.rows(); ++i) B.coeffRef(i, i) += 40.0;  // keeps B definite
    SupernodalLLT s;
    s.analyze(A, {});
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(A.rows(), 3.0, -1.0);
    Eigen::VectorXd x;
    ASSERT_TRUE(s.factorize(B));
    ASSERT_TRUE(s.factorize(A));
    s.solve(b, x);
    EXPECT_LE((A * x - b).norm(), 1e-12 * b.norm());
    ASSERT_TRUE(s.factorize(B));
    s.solve(b, x);
    EXPECT_LE((B * x - b).norm(), 1e-12 * b.norm());
}

// A pivot that is not positive stops the factorisation at its row, in the
// matrix's own numbering; the next definite matrix factorises again.
TEST(SupernodalLLT, NamesTheRowOfAFailedPivot) {
    SpMat A = grid(4, 5, 6, 3, 12);
    for (const int row : {0, 57, static_cast<int>(A.rows()) - 1}) {
        SpMat N = A;
        N.coeffRef(row, row) = -1.0;
        Simplicial simplicial;
        simplicial.analyzePattern(N);
        SupernodalLLT s;
        s.analyze(N, simplicial.order_inverse());
        EXPECT_FALSE(s.factorize(N)) << row;
        EXPECT_EQ(s.failed_row(), row);
        EXPECT_TRUE(s.factorize(A)) << row;
        EXPECT_EQ(s.failed_row(), -1);
    }
}

// The direct solver hands patterns that cost at least supernodal_flops to
// the supernodal factorisation, smaller ones to the column-by-column one;
// both answer alike, name a failed pivot's row, and solve again from their
// factor.
TEST(SupernodalLLT, TheDirectSolverFactorisesLargePatternsBySupernodes) {
    struct Case {
        SpMat A;
        bool supernodal;
    };
    const Case cases[] = {{grid(2, 2, 2, 3, 13), false}, {grid(14, 14, 14, 3, 14), true}};
    for (const Case& c : cases) {
        const Eigen::Index n = c.A.rows();
        EigenLLTSolver s;
        FactorCost announced;
        s.set_analysis_listener([&](const FactorCost& cost) { announced = cost; });
        const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -2.0, 1.0);
        Eigen::VectorXd x, again;
        s.solve(c.A, b, x);
        EXPECT_EQ(s.supernodal(), c.supernodal) << n;
        EXPECT_EQ(announced.flops >= EigenLLTSolver::supernodal_flops, c.supernodal) << announced.flops;
        EXPECT_LE((c.A * x - b).norm(), 1e-12 * b.norm()) << n;
        ASSERT_TRUE(s.resolve(2.0 * b, again));
        EXPECT_LE((again - 2.0 * x).norm(), 1e-12 * x.norm()) << n;
        EXPECT_EQ(s.factor_nonzeros(), announced.factor_nonzeros) << n;
        SpMat N = c.A;
        N.coeffRef(5, 5) = -1.0;
        EXPECT_THROW(s.solve(N, b, x), FactorizationError);
        EXPECT_EQ(s.failed_pivot(), 5);
        EXPECT_FALSE(s.resolve(b, again));
    }
}

// Large fronts are cut into fixed pieces that run in parallel: the factor
// and the solution are the same to the bit on any number of threads.
TEST(SupernodalLLT, TheSameOnAnyNumberOfThreads) {
    const SpMat A = grid(12, 12, 12, 3, 15);
    Simplicial order;
    order.analyzePattern(A);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(A.rows(), -1.0, 1.0);
    std::vector<Eigen::VectorXd> x;
    for (const int threads : {1, 3, 8}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        SupernodalLLT s;
        s.analyze(A, order.order_inverse());
        ASSERT_TRUE(s.factorize(A));
        x.emplace_back();
        s.solve(b, x.back());
    }
    EXPECT_LE((A * x[0] - b).norm(), 1e-12 * b.norm());
    for (std::size_t k = 1; k < x.size(); ++k)
        EXPECT_EQ(std::memcmp(x[k].data(), x[0].data(), sizeof(double) * static_cast<std::size_t>(x[0].size())), 0) << k;
}
