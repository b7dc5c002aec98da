#pragma once
// Independent references for assembler tests: pushes recorded into a dense
// matrix by the scalar addressing rule, the fixed-DOF identity, and the
// elimination map P written out as a dense matrix.

#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>
#include <gtest/gtest.h>

#include "core/block_accumulator.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/csc_builder.hpp"
#include "core/dof_constraint.hpp"

namespace quoril::test {

inline Eigen::MatrixXd to_dense(const Eigen::SparseMatrix<double>& m) { return Eigen::MatrixXd(m); }

// Pushes k random R x C blocks with block rows below row_blocks and block
// columns below col_blocks, and adds each into ref at (R*row + a, C*col + b).
template <int R, int C>
void push_random(BlockAccumulator<R, C>& acc, int k, int row_blocks, int col_blocks, std::mt19937& rng,
                 Eigen::MatrixXd& ref) {
    std::uniform_int_distribution<int> pick_row(0, row_blocks - 1);
    std::uniform_int_distribution<int> pick_col(0, col_blocks - 1);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    const std::int64_t first = acc.reserve_hessian_blocks(k);
    for (int i = 0; i < k; ++i) {
        auto& blk = acc.blocks[static_cast<std::size_t>(first + i)];
        blk.row = pick_row(rng);
        blk.col = pick_col(rng);
        for (int a = 0; a < R; ++a) {
            for (int b = 0; b < C; ++b) {
                // Spread magnitudes so that summation order would show.
                const double v = val(rng) * std::pow(10.0, static_cast<int>(rng() % 7) - 3);
                blk.values[static_cast<std::size_t>(a * C + b)] = v;
                ref(R * blk.row + a, C * blk.col + b) += v;
            }
        }
    }
}

// Rows and columns of fixed DOFs become identity rows and columns.
inline Eigen::MatrixXd apply_fixed(Eigen::MatrixXd H, const std::vector<std::uint8_t>& fixed) {
    for (Eigen::Index i = 0; i < H.rows(); ++i) {
        if (static_cast<std::size_t>(i) < fixed.size() && fixed[static_cast<std::size_t>(i)]) {
            H.row(i).setZero();
            H.col(i).setZero();
            H(i, i) = 1.0;
        }
    }
    return H;
}

// Builds a DOF-level constraint from rows {eliminated DOF, {(anchor, weight)}}.
struct Row {
    std::int32_t dof;
    std::vector<std::pair<std::int32_t, double>> anchors;
};

inline DofConstraint make_constraint(std::int32_t n, const std::vector<Row>& rows) {
    DofConstraint c;
    c.dof_row.assign(static_cast<std::size_t>(n), -1);
    c.row_offsets.push_back(0);
    for (const Row& r : rows) {
        c.dof_row[static_cast<std::size_t>(r.dof)] = static_cast<std::int32_t>(c.eliminated_dofs.size());
        c.eliminated_dofs.push_back(r.dof);
        for (const auto& [a, w] : r.anchors) c.entries.push_back({a, w});
        c.row_offsets.push_back(static_cast<std::int32_t>(c.entries.size()));
    }
    c.has_eliminations = !rows.empty();
    return c;
}

// P: n x n, column j holds how DOF j's value spreads: identity on kept
// DOFs, row e holds the anchor weights of an eliminated DOF e, and the
// columns of eliminated DOFs are zero.
inline Eigen::MatrixXd elimination_map(std::int32_t n, const std::vector<Row>& rows) {
    Eigen::MatrixXd P = Eigen::MatrixXd::Identity(n, n);
    for (const Row& r : rows) {
        P(r.dof, r.dof) = 0.0;
        for (const auto& [a, w] : r.anchors) P(r.dof, a) += w;
    }
    return P;
}

// The reduced matrix the assembler must produce: P^T H P with the identity
// on eliminated DOFs, then the fixed-DOF identity.
inline Eigen::MatrixXd reduced_reference(const Eigen::MatrixXd& H, std::int32_t n, const std::vector<Row>& rows,
                                         const std::vector<std::uint8_t>& fixed) {
    const Eigen::MatrixXd P = elimination_map(n, rows);
    Eigen::MatrixXd K = P.transpose() * H * P;
    std::vector<std::uint8_t> all = fixed;
    all.resize(static_cast<std::size_t>(n), 0);
    for (const Row& r : rows) all[static_cast<std::size_t>(r.dof)] = 1;
    return apply_fixed(K, all);
}

// Compressed, both triangles, row indices strictly ascending per column.
inline bool well_formed(const Eigen::SparseMatrix<double>& m) {
    if (!m.isCompressed()) return false;
    for (Eigen::Index j = 0; j < m.outerSize(); ++j) {
        for (int p = m.outerIndexPtr()[j] + 1; p < m.outerIndexPtr()[j + 1]; ++p) {
            if (m.innerIndexPtr()[p - 1] >= m.innerIndexPtr()[p]) return false;
        }
    }
    return true;
}

// Whether a and b have the same pattern and the same values, bit for bit.
inline ::testing::AssertionResult same_bits(const Eigen::SparseMatrix<double>& a,
                                           const Eigen::SparseMatrix<double>& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros()) {
        return ::testing::AssertionFailure() << "shapes or entry counts differ: " << a.nonZeros() << " vs "
                                             << b.nonZeros();
    }
    for (Eigen::Index j = 0; j <= a.outerSize(); ++j) {
        if (a.outerIndexPtr()[j] != b.outerIndexPtr()[j]) return ::testing::AssertionFailure() << "column " << j;
    }
    for (Eigen::Index k = 0; k < a.nonZeros(); ++k) {
        if (a.innerIndexPtr()[k] != b.innerIndexPtr()[k]) return ::testing::AssertionFailure() << "row of entry " << k;
        if (std::memcmp(a.valuePtr() + k, b.valuePtr() + k, sizeof(double)) != 0) {
            return ::testing::AssertionFailure() << "value of entry " << k << ": " << a.valuePtr()[k] << " vs "
                                                 << b.valuePtr()[k];
        }
    }
    return ::testing::AssertionSuccess();
}

// The matrix of the scalar fold, written out: every accumulator's scalars
// and the sink in the assembler's order, each spread over the anchors of its
// row and column DOFs (row anchor outer) as (row weight x column weight) x
// value, then the eliminated DOFs' unit diagonal, summed as one scalar list.
inline Eigen::SparseMatrix<double> scalar_fold(CoupledScalarAssembler& a, const DofConstraint& c,
                                               std::span<const std::uint8_t> mask,
                                               std::span<const DofRange> padding) {
    std::vector<ScalarTriplet> list;
    auto add = [&list](const auto& acc) {
        std::vector<ScalarTriplet> part(static_cast<std::size_t>(acc.count) * acc.blocks[0].values.size());
        detail::expand_blocks(acc, part, 0);
        list.insert(list.end(), part.begin(), part.end());
    };
    if (a.accumulator3()->count) add(*a.accumulator3());
    if (a.accumulator12()->count) add(*a.accumulator12());
    if (a.accumulator1()->count) add(*a.accumulator1());
    if (a.rect_accumulator_12x3()->count) add(*a.rect_accumulator_12x3());
    if (a.rect_accumulator_3x12()->count) add(*a.rect_accumulator_3x12());
    if (a.rect_accumulator_12x1()->count) add(*a.rect_accumulator_12x1());
    if (a.rect_accumulator_1x12()->count) add(*a.rect_accumulator_1x12());
    if (a.rect_accumulator_3x1()->count) add(*a.rect_accumulator_3x1());
    if (a.rect_accumulator_1x3()->count) add(*a.rect_accumulator_1x3());
    list.insert(list.end(), a.coupled_scalar_sink()->begin(), a.coupled_scalar_sink()->end());
    std::vector<ScalarTriplet> folded;
    using E = DofConstraint::Entry;
    auto anchors = [&c](std::int32_t d, const E& self) -> std::pair<const E*, const E*> {
        const std::int32_t r = d >= 0 && static_cast<std::size_t>(d) < c.dof_row.size() ? c.dof_row[d] : -1;
        if (r < 0) return {&self, &self + 1};
        return {c.entries.data() + c.row_offsets[r], c.entries.data() + c.row_offsets[r + 1]};
    };
    for (const ScalarTriplet& t : list) {
        if (t.row == -1 && t.col == -1) continue;
        const E sr{t.row, 1.0}, sc{t.col, 1.0};
        const auto [rb, re] = anchors(t.row, sr);
        const auto [cb, ce] = anchors(t.col, sc);
        for (const E* pr = rb; pr != re; ++pr) {
            for (const E* pc = cb; pc != ce; ++pc) {
                folded.push_back({pr->dof, pc->dof, pr->weight * pc->weight * t.value});
            }
        }
    }
    for (std::int32_t e : c.eliminated_dofs) folded.push_back({e, e, 1.0});
    detail::FixedDofs fixed;
    fixed.build(a.n, mask, padding, c.eliminated_dofs);
    detail::CscBuilder<1> builder;
    Eigen::SparseMatrix<double> out;
    detail::build_from_triplets(builder, "scalar fold", a.n, folded, fixed, out);
    return out;
}

}  // namespace quoril::test
