/*
 * Builds what the term tests share: a World without a simulator, a triangle grid of the unit
 * square, a recording assembler and finite-difference checks. A term writes its Hessian blocks
 * into the recorder's four accumulators, and dense() adds them into one full matrix with the same
 * scalar numbering as the state vector. That matrix is compared with differences of the term's
 * gradient, and the gradient with differences of its energy. Block indices of 3-DOF nodes count in
 * units of three scalars, so position offsets have to be multiples of three.
 */
#pragma once
// Shared helpers of the shell term tests: worlds of shell bodies, an
// assembler that records the pushed blocks, central differences.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/assembler.hpp"
#include "core/energy_term.hpp"
#include "core/world.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_host.hpp"
#include "test_support/finite_difference.hpp"
#include "test_support/term_gradient.hpp"

namespace quoril::shells::test {

// The factory throws, so a test that makes the World build its simulator ends in a runtime_error.
// The term tests only need the registry.
inline World make_shell_world() {
    return World(WorldConfig{}, [](Registry&, const WorldConfig&) -> std::unique_ptr<Simulator> {
        throw std::runtime_error("test world: no simulator");
    });
}

struct TriMesh {
    RowMatXd V;
    RowMatX3i F;
};

// An n x n grid of squares on [0, 1]^2, each split into two consistently
// wound triangles; curved lifts z by a smooth bump.
inline TriMesh grid_mesh(int n, bool curved) {
    TriMesh m;
    m.V.resize((n + 1) * (n + 1), 3);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const double x = double(i) / n, y = double(j) / n;
            const double z = curved ? 0.3 * std::sin(2.0 * x) * std::cos(1.5 * y) + 0.2 * x * y : 0.0;
            // Vertices are numbered row by row: with n = 2, the point (0.5, 0.5) has i = j = 1 and
            // index 4.
            m.V.row(j * (n + 1) + i) << x, y, z;
        }
    m.F.resize(2 * n * n, 3);
    int t = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // For n = 2 the first cell has a = 0, b = 1, c = 3, d = 4 and gives (0, 1, 4) and (0,
            // 4, 3). The shared diagonal runs 4 to 0 in one and 0 to 4 in the other, which is what
            // makes the winding consistent.
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            m.F.row(t++) << a, b, d;
            m.F.row(t++) << a, d, c;
        }
    return m;
}

// Records the blocks pushed into its 3x3 and 1x1 accumulators.
class RecordingAssembler final : public Assembler {
public:
    RecordingAssembler(bool with3 = true, bool with1 = true) : with3_(with3), with1_(with1) {}
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {
        acc3.reset();
        acc1.reset();
        acc31.reset();
        acc13.reset();
    }
    void finalize(std::span<const std::uint8_t>) override {}
    // A switched-off accumulator is reported as null, which lets a test provoke the error a term
    // raises when it lacks one.
    BlockAccumulator<3, 3>* accumulator3() override { return with3_ ? &acc3 : nullptr; }
    BlockAccumulator<1, 1>* accumulator1() override { return with1_ ? &acc1 : nullptr; }
    // Couplings to 1-DOF nodes come with the 1x1 accumulator.
    BlockAccumulator<3, 1>* rect_accumulator_3x1() override { return with1_ ? &acc31 : nullptr; }
    BlockAccumulator<1, 3>* rect_accumulator_1x3() override { return with1_ ? &acc13 : nullptr; }

    // Nothing is symmetrized here, so an asymmetry in the pushed blocks shows up in the result.
    // Blocks that hit the same entry add up, and every index must stay below dofs.
    Eigen::MatrixXd dense(Eigen::Index dofs) const {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(dofs, dofs);
        for (std::int64_t k = 0; k < acc3.count; ++k) {
            const auto& b = acc3.blocks[std::size_t(k)];
            // A negative row marks a slot that contributes nothing, such as a vertex the stencil
            // does not have.
            if (b.row < 0) continue;
            // Block indices count nodes and the values are row-major: row 2 covers scalar rows 6
            // to 8, and values[5] is r = 1, c = 2.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) H(3 * b.row + r, 3 * b.col + c) += b.values[std::size_t(3 * r + c)];
        }
        for (std::int64_t k = 0; k < acc1.count; ++k) {
            const auto& b = acc1.blocks[std::size_t(k)];
            if (b.row < 0) continue;
            H(b.row, b.col) += b.values[0];
        }
        for (std::int64_t k = 0; k < acc31.count; ++k) {
            const auto& b = acc31.blocks[std::size_t(k)];
            if (b.row < 0) continue;
            // Only the vertex side is scaled by three; the column is already a scalar index. Row 2
            // with column 30 fills H(6..8, 30).
            for (int r = 0; r < 3; ++r) H(3 * b.row + r, b.col) += b.values[std::size_t(r)];
        }
        for (std::int64_t k = 0; k < acc13.count; ++k) {
            const auto& b = acc13.blocks[std::size_t(k)];
            if (b.row < 0) continue;
            for (int c = 0; c < 3; ++c) H(b.row, 3 * b.col + c) += b.values[std::size_t(c)];
        }
        return H;
    }

    BlockAccumulator<3, 3> acc3;
    BlockAccumulator<1, 1> acc1;
    BlockAccumulator<3, 1> acc31;
    BlockAccumulator<1, 3> acc13;

private:
    bool with3_, with1_;
};

using quoril::test::term_gradient;

// A new recorder for each evaluation means no blocks of an earlier call can leak into the sum.
inline Eigen::MatrixXd term_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    RecordingAssembler a;
    term.hessian(x, a);
    return a.dense(x.size());
}

inline Eigen::VectorXd fd_gradient(EnergyTerm& term, const Eigen::VectorXd& x, double h) {
    return quoril::test::fd_gradient([&](const Eigen::VectorXd& y) { return term.energy(y); }, x, h);
}

// Differences the term's own gradient, so a match proves the Hessian only once the gradient has
// been checked against the energy.
inline Eigen::MatrixXd fd_hessian(EnergyTerm& term, const Eigen::VectorXd& x, double h) {
    return quoril::test::fd_jacobian([&](const Eigen::VectorXd& y) { return term_gradient(term, y); }, x, h);
}

inline double relative_error(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    // The floor keeps two zero matrices from giving 0/0; they compare as 0.
    return (a - b).norm() / std::max(1e-12, std::max(a.norm(), b.norm()));
}

inline double min_eigenvalue(const Eigen::MatrixXd& H) {
    // The solver reads one triangle only, so the symmetric part is formed first. Symmetry itself
    // needs its own check.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(0.5 * (H + H.transpose()));
    return es.eigenvalues().minCoeff();
}

// Runs f once with one worker thread and once with eight.
template <class F>
auto on_threads(int threads, F&& f) {
    // The limit holds while cap lives, that is, during f(), and ends on return. One call runs f
    // one time; it is a ceiling, not a demand for that many threads.
    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    return f();
}

// Energy, gradient and Hessian at x come out the same on one and eight threads.
inline void expect_thread_independent(EnergyTerm& term, const Eigen::VectorXd& x) {
    // The comparison is exact. Floating-point sums change with their order, so the term must add
    // its parts in an order that does not depend on the thread count.
    const double e1 = on_threads(1, [&] { return term.energy(x); });
    const double e8 = on_threads(8, [&] { return term.energy(x); });
    EXPECT_EQ(e1, e8);
    const Eigen::VectorXd g1 = on_threads(1, [&] { return term_gradient(term, x); });
    const Eigen::VectorXd g8 = on_threads(8, [&] { return term_gradient(term, x); });
    EXPECT_EQ(g1, g8);
    const Eigen::MatrixXd H1 = on_threads(1, [&] { return term_hessian(term, x); });
    const Eigen::MatrixXd H8 = on_threads(8, [&] { return term_hessian(term, x); });
    EXPECT_EQ(H1, H8);
}

// A state vector of positions (3 per vertex) starting at offset, optionally
// followed by director values.
inline Eigen::VectorXd pack_state(std::int32_t offset, const RowMatX3d& x, const Eigen::VectorXd& alpha = {}) {
    // Entries before offset stay zero. With offset 3 and 9 vertices, vertex 2 sits at 9 to 11 and
    // alpha starts at 30.
    Eigen::VectorXd s = Eigen::VectorXd::Zero(offset + 3 * x.rows() + alpha.size());
    for (Eigen::Index v = 0; v < x.rows(); ++v) s.segment<3>(offset + 3 * v) = x.row(v).transpose();
    if (alpha.size() > 0) s.tail(alpha.size()) = alpha;
    return s;
}

}  // namespace quoril::shells::test
