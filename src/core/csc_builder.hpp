#pragma once
// Builds the compressed-column matrix of one assembly from a list of dense
// B x B items (3x3 or 12x12 blocks, or scalar triplets with B = 1), or from
// 3x3, 3x1 and 1x3 blocks beside scalar items (BlockScalarCscBuilder).
//
// Duplicates are summed in list order, row indices ascend within each
// column, and entries in the row or column of a fixed DOF become 1.0 on the
// diagonal and 0.0 elsewhere. Every fixed DOF gets a diagonal entry even
// when no item touches it. Each column is summed by one task in list order,
// so the result does not depend on the number of threads.
//
// The pattern (which item lands where) is kept: while the next assembly
// pushes items at the same positions in the same order, only the values are
// summed again.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/SparseCore>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/block_accumulator.hpp"
#include "core/hessian_block.hpp"
#include "core/state_layout.hpp"
#include "core/task_grain.hpp"

namespace quoril::detail {

inline constexpr std::int64_t max_sparse_index = std::numeric_limits<std::int32_t>::max();

// Throws std::length_error when count exceeds the matrix format's 32-bit indices.
inline void check_index_range(std::string_view scope, std::int64_t count, std::string_view what) {
    if (count > max_sparse_index) {
        throw std::length_error(std::string(scope) + ": " + std::to_string(count) + " " + std::string(what) +
                                " exceed the 32-bit index range of the sparse matrix");
    }
}

// The fixed DOFs of one finalize: mask, padding and extra DOFs.
class FixedDofs {
public:
    void build(std::int32_t n, std::span<const std::uint8_t> mask, std::span<const DofRange> padding,
               std::span<const std::int32_t> extra = {}) {
        bytes_.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
        const std::size_t m = std::min(mask.size(), bytes_.size());
        for (std::size_t i = 0; i < m; ++i) bytes_[i] = mask[i] != 0 ? 1 : 0;
        for (const DofRange& r : padding) {
            for (std::int32_t i = r.offset; i < r.offset + r.size; ++i) {
                if (i >= 0 && i < n) bytes_[static_cast<std::size_t>(i)] = 1;
            }
        }
        for (std::int32_t i : extra) {
            if (i >= 0 && i < n) bytes_[static_cast<std::size_t>(i)] = 1;
        }
        list_.clear();
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if (bytes_[i]) list_.push_back(static_cast<std::int32_t>(i));
        }
    }

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    const std::vector<std::int32_t>& list() const { return list_; }

    // Block indices (ascending, unique) of the B x B diagonal blocks holding
    // a fixed DOF.
    void block_nodes(int b, std::vector<std::int32_t>& out) const {
        out.clear();
        for (std::int32_t i : list_) {
            const std::int32_t node = i / b;
            if (out.empty() || out.back() != node) out.push_back(node);
        }
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::int32_t> list_;
};

// Writes the scalar triplets of the accumulator's reserved blocks into
// out[at ..], block by block, each row by row; unwritten slots become
// (-1, -1, 0.0). Returns the position after the last triplet written.
template <int R, int C>
std::size_t expand_blocks(const BlockAccumulator<R, C>& acc, std::vector<ScalarTriplet>& out, std::size_t at) {
    constexpr int RC = R * C;
    const std::int64_t count = acc.count;
    const std::size_t grain = loop_grain(count, kCheapLoopItems, 2048);
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, count, grain), [&](const tbb::blocked_range<std::int64_t>& r) {
        for (std::int64_t i = r.begin(); i < r.end(); ++i) {
            const HessianBlock<R, C>& blk = acc.blocks[static_cast<std::size_t>(i)];
            ScalarTriplet* dst = out.data() + at + static_cast<std::size_t>(i) * RC;
            if (blk.row == -1 && blk.col == -1) {
                for (int e = 0; e < RC; ++e) dst[e] = ScalarTriplet{-1, -1, 0.0};
                continue;
            }
            // Indices whose scalar form would not fit are reported as outside.
            const bool fits = blk.row >= 0 && blk.col >= 0 && blk.row <= max_sparse_index / R - 1 &&
                              blk.col <= max_sparse_index / C - 1;
            const std::int32_t r0 = fits ? R * blk.row : -2;
            const std::int32_t c0 = fits ? C * blk.col : -2;
            for (int a = 0; a < R; ++a) {
                for (int b = 0; b < C; ++b) {
                    dst[a * C + b] = ScalarTriplet{fits ? r0 + a : -2, fits ? c0 + b : -2, blk.values[a * C + b]};
                }
            }
        }
    });
    return at + static_cast<std::size_t>(count) * RC;
}

// Scalar item i of the accumulator's reserved blocks, as expand_blocks lists
// them (block i / (R C), row-major within it), read in place.
template <int R, int C>
std::pair<std::int32_t, std::int32_t> block_scalar_key(const BlockAccumulator<R, C>& acc, std::int64_t i) {
    const HessianBlock<R, C>& blk = acc.blocks[static_cast<std::size_t>(i / (R * C))];
    if (blk.row == -1 && blk.col == -1) return {-1, -1};
    const bool fits = blk.row >= 0 && blk.col >= 0 && blk.row <= max_sparse_index / R - 1 &&
                      blk.col <= max_sparse_index / C - 1;
    if (!fits) return {-2, -2};
    const auto e = static_cast<std::int32_t>(i % (R * C));
    return {R * blk.row + e / C, C * blk.col + e % C};
}

template <int R, int C>
const double* block_scalar_value(const BlockAccumulator<R, C>& acc, std::int64_t i) {
    return acc.blocks[static_cast<std::size_t>(i / (R * C))].values.data() + i % (R * C);
}

// Items of one assembly grouped by column: each column's items sorted by
// row (list order among equal rows), then split into runs of one row each.
// Item keys are kept so that the next assembly can be checked against them.
class ColumnGroups {
public:
    // Items 0..m-1: key(i) -> {row, col} in units of the item's rows and
    // columns ({-1, -1}: skip the item); then one item on the diagonal for
    // each entry of diag. Rows must lie below rows_n and columns below cols;
    // size names the item's shape in the message of one that does not.
    template <class KeyFn>
    void group(std::string_view scope, std::int32_t n, std::string_view size, std::int32_t rows_n, std::int32_t cols,
               std::int64_t m, KeyFn& key, std::span<const std::int32_t> diag) {
        const std::int64_t items = m + static_cast<std::int64_t>(diag.size());
        check_index_range(scope, items, "Hessian entries");
        dropped_ = false;

        // Count per column, validating every position.
        col_start.assign(static_cast<std::size_t>(cols) + 1, 0);
        rows_.resize(static_cast<std::size_t>(m));
        cols_.resize(static_cast<std::size_t>(m));
        for (std::int64_t i = 0; i < m; ++i) {
            const auto [row, col] = key(i);
            rows_[static_cast<std::size_t>(i)] = row;
            cols_[static_cast<std::size_t>(i)] = col;
            if (row == -1 && col == -1) continue;
            if (row < 0 || row >= rows_n || col < 0 || col >= cols) {
                throw std::out_of_range(std::string(scope) + ": a pushed entry at block (" + std::to_string(row) +
                                        ", " + std::to_string(col) + ") of size " + std::string(size) +
                                        " lies outside the " + std::to_string(n) + "x" + std::to_string(n) +
                                        " matrix");
            }
            ++col_start[static_cast<std::size_t>(col) + 1];
        }
        for (std::int32_t d : diag) ++col_start[static_cast<std::size_t>(d) + 1];
        for (std::int32_t c = 0; c < cols; ++c) col_start[c + 1] += col_start[c];

        // Stable scatter into columns: list order within each column.
        perm.resize(static_cast<std::size_t>(col_start[cols]));
        cursor_.assign(col_start.begin(), col_start.end() - 1);
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int32_t col = cols_[static_cast<std::size_t>(i)];
            if (col < 0) continue;
            perm[static_cast<std::size_t>(cursor_[col]++)] = static_cast<std::int32_t>(i);
        }
        for (std::size_t k = 0; k < diag.size(); ++k) {
            perm[static_cast<std::size_t>(cursor_[diag[k]]++)] = static_cast<std::int32_t>(m + k);
        }
        diag_.assign(diag.begin(), diag.end());
        m_ = m;

        // Sort each column by row (list order among equal rows), count
        // distinct rows.
        unique.assign(static_cast<std::size_t>(cols) + 1, 0);
        const std::size_t grain = loop_grain(cols, kQueryLoopItems, 256);
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, cols, grain), [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t c = r.begin(); c < r.end(); ++c) {
                auto first = perm.begin() + col_start[c];
                auto last = perm.begin() + col_start[c + 1];
                std::sort(first, last, [&](std::int32_t x, std::int32_t y) {
                    const std::int32_t rx = row_of(x);
                    const std::int32_t ry = row_of(y);
                    return rx < ry || (rx == ry && x < y);
                });
                std::int32_t distinct = 0;
                std::int32_t prev = -1;
                for (auto it = first; it != last; ++it) {
                    const std::int32_t row = row_of(*it);
                    if (row != prev) ++distinct;
                    prev = row;
                }
                unique[static_cast<std::size_t>(c) + 1] = distinct;
            }
        });
        for (std::int32_t c = 0; c < cols; ++c) unique[c + 1] += unique[c];
        const std::int64_t runs = unique[cols];
        seg.resize(static_cast<std::size_t>(runs) + 1);
        seg[static_cast<std::size_t>(runs)] = col_start[cols];
        row.resize(static_cast<std::size_t>(runs));
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, cols, grain), [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t c = r.begin(); c < r.end(); ++c) {
                std::int32_t u = unique[c];
                std::int32_t prev = -1;
                for (std::int32_t p = col_start[c]; p < col_start[c + 1]; ++p) {
                    const std::int32_t rw = row_of(perm[static_cast<std::size_t>(p)]);
                    if (rw != prev) {
                        seg[static_cast<std::size_t>(u)] = p;
                        row[static_cast<std::size_t>(u)] = rw;
                        ++u;
                    }
                    prev = rw;
                }
            }
        });
    }

    // Whether items 0..m-1 and diag are those of the last group().
    template <class KeyFn>
    bool same_keys(std::int64_t m, KeyFn& key, std::span<const std::int32_t> diag) const {
        if (dropped_ || m != m_ || !std::equal(diag.begin(), diag.end(), diag_.begin(), diag_.end())) return false;
        return tbb::parallel_reduce(
            tbb::blocked_range<std::int64_t>(0, m, 16384), true,
            [&](const tbb::blocked_range<std::int64_t>& r, bool ok) {
                for (std::int64_t i = r.begin(); ok && i < r.end(); ++i) {
                    const auto [rw, cl] = key(i);
                    ok = rw == rows_[static_cast<std::size_t>(i)] && cl == cols_[static_cast<std::size_t>(i)];
                }
                return ok;
            },
            std::logical_and<>());
    }

    // Items grouped: 0..m-1 pushed, m.. the diagonal ones.
    std::int64_t items() const { return m_; }

    // Frees the item keys, which only same_keys() reads after group(), and
    // the per-column indexes: perm, seg and row stay as they are, and
    // same_keys() answers false until the next group(). For a caller that
    // reads the groups by run and checks the items against them itself.
    void drop_keys() {
        for (auto* v : {&rows_, &cols_, &cursor_, &col_start, &unique}) {
            v->clear();
            v->shrink_to_fit();
        }
        dropped_ = true;
    }

    std::vector<std::int32_t> col_start;  // per column: first index into perm
    std::vector<std::int32_t> perm;       // items by (column, row, list order)
    std::vector<std::int32_t> unique;     // per column: its first run
    std::vector<std::int32_t> seg;        // per run: first index into perm
    std::vector<std::int32_t> row;        // per run: its row

private:
    std::int32_t row_of(std::int32_t item) const {
        return item < m_ ? rows_[static_cast<std::size_t>(item)] : diag_[static_cast<std::size_t>(item - m_)];
    }

    std::int64_t m_ = -1;
    bool dropped_ = false;
    std::vector<std::int32_t> rows_, cols_;  // item keys
    std::vector<std::int32_t> diag_;
    std::vector<std::int32_t> cursor_;
};

template <int B>
class CscBuilder {
public:
    static constexpr int BB = B * B;

    // Forget the kept pattern.
    void invalidate() { valid_ = false; }

    // Whether the last build() reused the kept pattern.
    bool reused_pattern() const { return reused_; }

    // Items 0..m-1: key(i) -> {block row, block col} ({-1, -1}: skip the
    // item), values(i) -> pointer to its B*B values, row-major. diag lists
    // block indices that get a zero diagonal block after all items. fixed
    // holds one byte per scalar DOF (n of them). n must be a multiple of B.
    template <class KeyFn, class ValFn>
    void build(std::string_view scope, std::int32_t n, std::int64_t m, KeyFn&& key, ValFn&& values,
               std::span<const std::int32_t> diag, std::span<const std::uint8_t> fixed,
               Eigen::SparseMatrix<double>& out) {
        const std::int32_t nb = n / B;
        reused_ = valid_ && same_pattern(n, m, key, diag, out);
        if (!reused_) build_pattern(scope, n, nb, m, key, diag, out);
        fill_values(nb, m, values, fixed, out);
    }

private:
    template <class KeyFn>
    bool same_pattern(std::int32_t n, std::int64_t m, KeyFn& key, std::span<const std::int32_t> diag,
                      const Eigen::SparseMatrix<double>& out) const {
        if (n != n_ || out.rows() != n || out.cols() != n || !out.isCompressed() || out.nonZeros() != nnz_) {
            return false;
        }
        return g_.same_keys(m, key, diag);
    }

    template <class KeyFn>
    void build_pattern(std::string_view scope, std::int32_t n, std::int32_t nb, std::int64_t m, KeyFn& key,
                       std::span<const std::int32_t> diag, Eigen::SparseMatrix<double>& out) {
        valid_ = false;
        g_.group(scope, n, std::to_string(B), nb, nb, m, key, diag);
        const std::int64_t blocks = g_.unique[nb];
        const std::int64_t nnz = blocks * BB;
        check_index_range(scope, nnz, "stored matrix entries");

        out.resize(n, n);
        out.resizeNonZeros(static_cast<Eigen::Index>(nnz));
        int* outer = out.outerIndexPtr();
        int* inner = out.innerIndexPtr();
        outer[n] = static_cast<int>(nnz);
        const std::size_t grain = loop_grain(nb, kQueryLoopItems, 256);
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, nb, grain), [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t c = r.begin(); c < r.end(); ++c) {
                const std::int32_t count = g_.unique[c + 1] - g_.unique[c];
                for (int b = 0; b < B; ++b) {
                    const std::int32_t j = B * c + b;
                    const std::int32_t start = BB * g_.unique[c] + b * B * count;
                    outer[j] = start;
                    for (std::int32_t k = 0; k < count; ++k) {
                        const std::int32_t row = g_.row[static_cast<std::size_t>(g_.unique[c] + k)];
                        for (int a = 0; a < B; ++a) inner[start + B * k + a] = B * row + a;
                    }
                }
            }
        });

        n_ = n;
        nnz_ = nnz;
        valid_ = true;
    }

    template <class ValFn>
    void fill_values(std::int32_t nb, std::int64_t m, ValFn& values, std::span<const std::uint8_t> fixed,
                     Eigen::SparseMatrix<double>& out) {
        double* val = out.valuePtr();
        const int* outer = out.outerIndexPtr();
        const std::size_t grain = loop_grain(nb, kCostlyLoopItems, 64);
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, nb, grain), [&](const tbb::blocked_range<std::int32_t>& r) {
            double sum[BB];
            for (std::int32_t c = r.begin(); c < r.end(); ++c) {
                const std::int32_t count = g_.unique[c + 1] - g_.unique[c];
                for (std::int32_t k = 0; k < count; ++k) {
                    const std::int32_t u = g_.unique[c] + k;
                    bool first = true;
                    for (std::int32_t p = g_.seg[static_cast<std::size_t>(u)];
                         p < g_.seg[static_cast<std::size_t>(u) + 1]; ++p) {
                        const std::int32_t item = g_.perm[static_cast<std::size_t>(p)];
                        if (item >= m) continue;  // zero diagonal block
                        const double* v = values(item);
                        if (first) {
                            for (int e = 0; e < BB; ++e) sum[e] = v[e];
                            first = false;
                        } else {
                            for (int e = 0; e < BB; ++e) sum[e] += v[e];
                        }
                    }
                    if (first) std::fill(sum, sum + BB, 0.0);
                    const std::int32_t row = g_.row[static_cast<std::size_t>(u)];
                    for (int b = 0; b < B; ++b) {
                        const std::int32_t j = B * c + b;
                        double* dst = val + outer[j] + B * k;
                        const bool col_fixed = fixed[static_cast<std::size_t>(j)] != 0;
                        for (int a = 0; a < B; ++a) {
                            const std::int32_t i = B * row + a;
                            if (col_fixed || fixed[static_cast<std::size_t>(i)] != 0) {
                                dst[a] = i == j ? 1.0 : 0.0;
                            } else {
                                dst[a] = sum[a * B + b];
                            }
                        }
                    }
                }
            }
        });
    }

    bool valid_ = false;
    bool reused_ = false;
    std::int32_t n_ = -1;
    std::int64_t nnz_ = -1;
    ColumnGroups g_;
};

// The blocks of an accumulator as BlockScalarCscBuilder reads them: count(),
// key(i) -> {block row, block col}, value(i, e) -> entry e, row-major.
template <int R, int C>
class AccumulatorBlocks {
public:
    explicit AccumulatorBlocks(const BlockAccumulator<R, C>& acc) : acc_(acc) {}
    std::int64_t count() const { return acc_.count; }
    std::pair<std::int32_t, std::int32_t> key(std::int64_t i) const {
        const HessianBlock<R, C>& b = acc_.blocks[static_cast<std::size_t>(i)];
        return {b.row, b.col};
    }
    double value(std::int64_t i, std::size_t e) const { return acc_.blocks[static_cast<std::size_t>(i)].values[e]; }

private:
    const BlockAccumulator<R, C>& acc_;
};

// Builds the scalar matrix of 3x3 blocks, 3x1 and 1x3 blocks (couplings of
// 3-DOF nodes to 1-DOF ones), and scalar items: bit for bit the matrix
// CscBuilder<1> gives for the list of the 3x3 blocks' scalars, row by row,
// then the 3x1 blocks', the 1x3 blocks', and the scalar items. Blocks are
// grouped whole, so their pattern costs 12 bytes a block where the scalar
// list's costs 12 bytes a scalar.
class BlockScalarCscBuilder {
public:
    // Where the runs of one group of blocks lie: per column its first run,
    // per run its row.
    struct RunIndex {
        const std::int32_t* unique;
        const std::int32_t* row;
    };
    using Runs = std::array<RunIndex, 3>;

    template <class KeyFn, class ValFn>
    void build(std::string_view scope, std::int32_t n, const BlockAccumulator<3, 3>& b33,
               const BlockAccumulator<3, 1>& b31, const BlockAccumulator<1, 3>& b13, std::int64_t ms, KeyFn&& key,
               ValFn&& values, std::span<const std::int32_t> diag, std::span<const std::uint8_t> fixed,
               Eigen::SparseMatrix<double>& out) {
        build_from(scope, n, AccumulatorBlocks<3, 3>(b33), AccumulatorBlocks<3, 1>(b31), AccumulatorBlocks<1, 3>(b13),
                   ms, key, values, diag, fixed, out);
    }

    // Scalar items 0..ms-1: key(i) -> {row, col} in scalar DOFs ({-1, -1}:
    // skip), values(i) -> pointer to its value. diag lists scalar DOFs that
    // get a diagonal entry even when nothing touches them; fixed holds one
    // byte per scalar DOF.
    // The same with the blocks read through views (see AccumulatorBlocks).
    template <class Blocks33, class Blocks31, class Blocks13, class KeyFn, class ValFn>
    void build_from(std::string_view scope, std::int32_t n, const Blocks33& b33, const Blocks31& b31,
                    const Blocks13& b13, std::int64_t ms, KeyFn&& key, ValFn&& values,
                    std::span<const std::int32_t> diag, std::span<const std::uint8_t> fixed,
                    Eigen::SparseMatrix<double>& out) {
        const std::int32_t nb = n / 3;
        const std::int64_t m33 = b33.count();
        auto key33 = [&b33](std::int64_t i) { return b33.key(i); };
        const std::int64_t m31 = b31.count(), m13 = b13.count();
        auto key31 = [&b31](std::int64_t i) { return b31.key(i); };
        auto key13 = [&b13](std::int64_t i) { return b13.key(i); };
        const bool reuse = valid_ && !grouped_ && n == n_ && out.rows() == n && out.cols() == n &&
                           out.isCompressed() && out.nonZeros() == nnz_ && g33_.same_keys(m33, key33, {}) &&
                           g31_.same_keys(m31, key31, {}) && g13_.same_keys(m13, key13, {}) &&
                           g1_.same_keys(ms, key, diag);
        if (!reuse) {
            valid_ = false;
            check_index_range(scope, 9 * m33 + 3 * (m31 + m13), "Hessian entries");
            g33_.group(scope, n, "3", nb, nb, m33, key33, {});
            g31_.group(scope, n, "3x1", nb, n, m31, key31, {});
            g13_.group(scope, n, "1x3", n, nb, m13, key13, {});
            g1_.group(scope, n, "1", n, n, ms, key, diag);
            build_pattern(scope, n, nb, own_runs(), out);
            n_ = n;
            nnz_ = out.nonZeros();
            grouped_ = false;
            valid_ = true;
        }
        auto each = [](const ColumnGroups& g, std::int32_t run, auto&& f) {
            for (std::int32_t p = g.seg[static_cast<std::size_t>(run)]; p < g.seg[static_cast<std::size_t>(run) + 1];
                 ++p) {
                f(static_cast<std::int64_t>(g.perm[static_cast<std::size_t>(p)]));
            }
        };
        fill_values(
            n, nb, own_runs(),
            [&](int k, std::int32_t run, std::size_t e, auto&& add) {
                if (k == 0) each(g33_, run, [&](std::int64_t i) { add(b33.value(i, e)); });
                if (k == 1) each(g31_, run, [&](std::int64_t i) { add(b31.value(i, e)); });
                if (k == 2) each(g13_, run, [&](std::int64_t i) { add(b13.value(i, e)); });
            },
            ms, values, fixed, out);
    }

    // The 3x3, 3x1 and 1x3 blocks grouped by the caller: runs[k] indexes the
    // runs of group k (0: 3x3, 1: 3x1, 2: 1x3) as ColumnGroups does, in
    // arrays that stay put until the next call; regrouped says whether any
    // of them changed since the last call. sum(k, run, e, add) calls add on
    // each item of the run, entry e of its block, in list order.
    template <class Sum, class KeyFn, class ValFn>
    void build_grouped(std::string_view scope, std::int32_t n, const Runs& runs, bool regrouped, Sum&& sum,
                       std::int64_t ms, KeyFn&& key, ValFn&& values, std::span<const std::int32_t> diag,
                       std::span<const std::uint8_t> fixed, Eigen::SparseMatrix<double>& out) {
        const std::int32_t nb = n / 3;
        const bool reuse = valid_ && grouped_ && !regrouped && n == n_ && out.rows() == n && out.cols() == n &&
                           out.isCompressed() && out.nonZeros() == nnz_ && g1_.same_keys(ms, key, diag);
        if (!reuse) {
            valid_ = false;
            g1_.group(scope, n, "1", n, n, ms, key, diag);
            build_pattern(scope, n, nb, runs, out);
            n_ = n;
            nnz_ = out.nonZeros();
            grouped_ = true;
            valid_ = true;
        }
        fill_values(n, nb, runs, sum, ms, values, fixed, out);
    }

private:
    // Where one entry of a column finds its items: per group the run (-1:
    // none) and, for runs of 3-row blocks, the row within the block.
    struct Hit {
        std::int32_t run[4];
        int a[4];
    };

    Runs own_runs() const {
        return {RunIndex{g33_.unique.data(), g33_.row.data()}, RunIndex{g31_.unique.data(), g31_.row.data()},
                RunIndex{g13_.unique.data(), g13_.row.data()}};
    }

    // Walks column j's entries in ascending row, calling visit(row, hit).
    template <class Visit>
    void walk_column(const Runs& runs, std::int32_t j, std::int32_t nb, Visit&& visit) const {
        const RunIndex g[4] = {runs[0], runs[1], runs[2], RunIndex{g1_.unique.data(), g1_.row.data()}};
        // Groups by block column: the 3x3 and 1x3 blocks; by scalar column:
        // the 3x1 blocks and scalar items. 3x3 and 3x1 runs span 3 rows.
        const bool by_block[4] = {true, false, true, false};
        const bool tall[4] = {true, true, false, false};
        std::int32_t at[4], end[4];
        int a[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const std::int32_t c = by_block[k] ? j / 3 : j;
            if (by_block[k] && c >= nb) {
                at[k] = end[k] = 0;
                continue;
            }
            at[k] = g[k].unique[static_cast<std::size_t>(c)];
            end[k] = g[k].unique[static_cast<std::size_t>(c) + 1];
        }
        auto row_at = [&](int k) {
            const std::int32_t r = g[k].row[static_cast<std::size_t>(at[k])];
            return tall[k] ? 3 * r + a[k] : r;
        };
        for (;;) {
            std::int32_t row = -1;
            for (int k = 0; k < 4; ++k) {
                if (at[k] < end[k] && (row < 0 || row_at(k) < row)) row = row_at(k);
            }
            if (row < 0) return;
            Hit hit;
            for (int k = 0; k < 4; ++k) {
                hit.run[k] = -1;
                hit.a[k] = 0;
                if (at[k] >= end[k] || row_at(k) != row) continue;
                hit.run[k] = at[k];
                hit.a[k] = a[k];
                if (tall[k] && ++a[k] < 3) continue;
                a[k] = 0;
                ++at[k];
            }
            visit(row, hit);
        }
    }

    void build_pattern(std::string_view scope, std::int32_t n, std::int32_t nb, const Runs& runs,
                       Eigen::SparseMatrix<double>& out) {
        counts_.assign(static_cast<std::size_t>(n) + 1, 0);
        const std::size_t grain = loop_grain(n, kQueryLoopItems, 256);
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, grain), [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t j = r.begin(); j < r.end(); ++j) {
                std::int64_t k = 0;
                walk_column(runs, j, nb, [&k](std::int32_t, const Hit&) { ++k; });
                counts_[static_cast<std::size_t>(j) + 1] = k;
            }
        });
        for (std::int32_t j = 0; j < n; ++j) counts_[j + 1] += counts_[j];
        const std::int64_t nnz = counts_[n];
        check_index_range(scope, nnz, "stored matrix entries");
        out.resize(n, n);
        out.resizeNonZeros(static_cast<Eigen::Index>(nnz));
        int* outer = out.outerIndexPtr();
        int* inner = out.innerIndexPtr();
        for (std::int32_t j = 0; j <= n; ++j) outer[j] = static_cast<int>(counts_[j]);
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, grain), [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t j = r.begin(); j < r.end(); ++j) {
                int* dst = inner + outer[j];
                walk_column(runs, j, nb, [&dst](std::int32_t row, const Hit&) { *dst++ = row; });
            }
        });
    }

    // sum(k, run, e, add): the items of run of group k (0: 3x3, 1: 3x1,
    // 2: 1x3), entry e of their blocks, in list order.
    template <class Sum, class ValFn>
    void fill_values(std::int32_t n, std::int32_t nb, const Runs& runs, const Sum& sum, std::int64_t ms, ValFn& values,
                     std::span<const std::uint8_t> fixed, Eigen::SparseMatrix<double>& out) const {
        double* val = out.valuePtr();
        const int* outer = out.outerIndexPtr();
        const std::size_t grain = loop_grain(n, kQueryLoopItems, 192);
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, grain), [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t j = r.begin(); j < r.end(); ++j) {
                double* dst = val + outer[j];
                const int b = j % 3;
                const bool col_fixed = fixed[static_cast<std::size_t>(j)] != 0;
                walk_column(runs, j, nb, [&](std::int32_t row, const Hit& hit) {
                    // The sum runs in list order: 3x3, 3x1, 1x3 blocks, then scalar items.
                    double acc = 0.0;
                    bool first = true;
                    auto add = [&acc, &first](double v) {
                        acc = first ? v : acc + v;
                        first = false;
                    };
                    if (hit.run[0] >= 0) sum(0, hit.run[0], static_cast<std::size_t>(3 * hit.a[0] + b), add);
                    if (hit.run[1] >= 0) sum(1, hit.run[1], static_cast<std::size_t>(hit.a[1]), add);
                    if (hit.run[2] >= 0) sum(2, hit.run[2], static_cast<std::size_t>(b), add);
                    if (hit.run[3] >= 0) {
                        for (std::int32_t p = g1_.seg[static_cast<std::size_t>(hit.run[3])];
                             p < g1_.seg[static_cast<std::size_t>(hit.run[3]) + 1]; ++p) {
                            const std::int32_t i = g1_.perm[static_cast<std::size_t>(p)];
                            if (i < ms) add(*values(static_cast<std::int64_t>(i)));
                        }
                    }
                    *dst++ = col_fixed || fixed[static_cast<std::size_t>(row)] != 0 ? (row == j ? 1.0 : 0.0) : acc;
                });
            }
        });
    }

    bool valid_ = false;
    bool grouped_ = false;  // the last pattern came from build_grouped()
    std::int32_t n_ = -1;
    std::int64_t nnz_ = -1;
    ColumnGroups g33_;  // 3x3 blocks, by block column
    ColumnGroups g31_;  // 3x1 blocks, by scalar column
    ColumnGroups g13_;  // 1x3 blocks, by block column
    ColumnGroups g1_;   // scalar items and fixed diagonals, by scalar column
    std::vector<std::int64_t> counts_;
};

// Builds out from a list of scalar triplets ((-1, -1) ones are skipped); every
// fixed DOF gets a diagonal entry.
inline void build_from_triplets(CscBuilder<1>& builder, std::string_view scope, std::int32_t n,
                                const std::vector<ScalarTriplet>& list, const FixedDofs& fixed,
                                Eigen::SparseMatrix<double>& out) {
    builder.build(
        scope, n, static_cast<std::int64_t>(list.size()),
        [&list](std::int64_t i) {
            const ScalarTriplet& t = list[static_cast<std::size_t>(i)];
            return std::pair<std::int32_t, std::int32_t>(t.row, t.col);
        },
        [&list](std::int64_t i) { return &list[static_cast<std::size_t>(i)].value; }, fixed.list(), fixed.bytes(),
        out);
}

}  // namespace quoril::detail
