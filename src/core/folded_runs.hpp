#pragma once
// The blocks of an accumulator folded through a map of nodes onto anchor
// nodes, grouped by the block they land on without listing one item per
// block and pair of anchors.
//
// A block at (row node r, column node s) lands once for every anchor k of r
// and l of s, scaled by weight(r, k) x weight(s, l). A node that is not
// folded is its own single anchor, of weight 1.0. The items landing on one
// block are summed in the order of the list of all of them: block by block in
// the accumulator's order, then k, then l.
//
// What is stored: the accumulator's blocks grouped by (row, column) as they
// were pushed (4 bytes a block, the keys being checked against the groups);
// one record per pair of such a group and a pair of anchors (a contribution,
// packed into as few whole bytes as its fields need); and, for each landing block fed
// by more than one contribution, which contribution gives its next item, in
// half a byte an item where at most 16 contributions feed the block, else 1,
// 2 or 4 bytes. The items are read back in their order by merging
// the contributions' groups along that sequence.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/block_accumulator.hpp"
#include "core/csc_builder.hpp"
#include "core/task_grain.hpp"

namespace quoril::detail {

// fold: fan(node) -> anchors of the node (1 for a node that is not folded),
// anchor(node, k) -> its k-th anchor node, weight(node, k) -> its weight.
// R and C are 3 (a side in nodes, folded) or 1 (a side in single DOFs, kept).
template <int R, int C>
class FoldedRuns {
    static_assert((R == 1 || R == 3) && (C == 1 || C == 3), "FoldedRuns: sides of 1 or 3 DOFs");

public:
    // Groups the accumulator's blocks. Returns false when the grouping of the
    // last call still holds: the same blocks at the same places under the same
    // fold generation.
    template <class Fold>
    bool group(std::string_view scope, std::int32_t n, const BlockAccumulator<R, C>& acc, const Fold& fold,
               std::uint64_t generation) {
        auto key = [&acc](std::int64_t i) {
            const HessianBlock<R, C>& b = acc.blocks[static_cast<std::size_t>(i)];
            return std::pair<std::int32_t, std::int32_t>(b.row, b.col);
        };
        if (valid_ && n == n_ && generation == generation_ && same_blocks(acc)) return false;
        valid_ = false;
        const std::int32_t rows_n = R == 3 ? n / 3 : n;
        const std::int32_t cols_n = C == 3 ? n / 3 : n;
        src_.group(scope, n, R == 3 && C == 3 ? "3" : R == 3 ? "3x1" : "1x3", rows_n, cols_n, acc.count, key, {});
        const auto runs_src = static_cast<std::int64_t>(src_.row.size());

        // Each source group's column; contributions counted per landing column.
        run_col_.resize(static_cast<std::size_t>(runs_src));
        for (std::int32_t c = 0; c < cols_n; ++c) {
            const auto cu = static_cast<std::size_t>(c);
            for (std::int32_t u = src_.unique[cu]; u < src_.unique[cu + 1]; ++u) {
                run_col_[static_cast<std::size_t>(u)] = c;
            }
        }
        std::vector<std::int64_t> start(static_cast<std::size_t>(cols_n) + 1, 0);
        std::int64_t items = 0, most_r = 1, most_c = 1;
        for (std::int64_t u = 0; u < runs_src; ++u) {
            const std::int32_t r = src_.row[static_cast<std::size_t>(u)];
            const std::int32_t s = run_col_[static_cast<std::size_t>(u)];
            const std::int64_t fr = fan_row(fold, r), fc = fan_col(fold, s);
            for (std::int64_t l = 0; l < fc; ++l) start[static_cast<std::size_t>(col_anchor(fold, s, l)) + 1] += fr;
            items += fr * fc * run_length(u);
            most_r = std::max(most_r, fr);
            most_c = std::max(most_c, fc);
        }
        check_index_range(scope, R * C * items, "folded Hessian entries");
        for (std::size_t c = 0; c < static_cast<std::size_t>(cols_n); ++c) start[c + 1] += start[c];
        const std::int64_t total = start[static_cast<std::size_t>(cols_n)];
        check_index_range(scope, total, "folded blocks");

        // Contributions by landing column, in the order (source group, k, l);
        // then by landing row, that order kept among equal rows. Packed as
        // (source group, k, l) from the high bits down, so that words compare
        // as the triples do.
        lbits_ = std::bit_width(static_cast<std::uint64_t>(most_c - 1));
        kbits_ = std::bit_width(static_cast<std::uint64_t>(most_r - 1));
        const int ubits = std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(runs_src - 1, 0)));
        cbytes_ = std::max(1, (ubits + kbits_ + lbits_ + 7) / 8);
        cont_.clear();
        cont_.resize(static_cast<std::size_t>(total) * static_cast<std::size_t>(cbytes_));
        {
            std::vector<std::int64_t> cursor(start.begin(), start.end() - 1);
            for (std::int64_t u = 0; u < runs_src; ++u) {
                const std::int32_t r = src_.row[static_cast<std::size_t>(u)];
                const std::int32_t s = run_col_[static_cast<std::size_t>(u)];
                const std::int64_t fr = fan_row(fold, r), fc = fan_col(fold, s);
                for (std::int64_t k = 0; k < fr; ++k) {
                    for (std::int64_t l = 0; l < fc; ++l) {
                        const std::int32_t c = col_anchor(fold, s, l);
                        const auto at = static_cast<std::size_t>(cursor[static_cast<std::size_t>(c)]++);
                        const std::uint64_t word = (static_cast<std::uint64_t>(u) << (kbits_ + lbits_)) |
                                                   (static_cast<std::uint64_t>(k) << lbits_) |
                                                   static_cast<std::uint64_t>(l);
                        set_word(at, word);
                    }
                }
            }
        }
        unique.assign(static_cast<std::size_t>(cols_n) + 1, 0);
        using Cols = tbb::blocked_range<std::int32_t>;
        tbb::parallel_for(Cols(0, cols_n, loop_grain(cols_n, kQueryLoopItems, 64)), [&](const Cols& b) {
            // Sorted as (landing row, word) pairs: the row is looked up once.
            std::vector<std::pair<std::int32_t, std::uint64_t>> keyed;
            auto sort_column = [&](std::int32_t c) {
                const auto first = static_cast<std::size_t>(start[static_cast<std::size_t>(c)]);
                const auto last = static_cast<std::size_t>(start[static_cast<std::size_t>(c) + 1]);
                keyed.clear();
                for (std::size_t i = first; i != last; ++i) {
                    const std::uint64_t w = word_at(i);
                    keyed.emplace_back(landing_row(fold, unpack(w)), w);
                }
                std::sort(keyed.begin(), keyed.end());
                for (std::size_t i = 0; i < keyed.size(); ++i) set_word(first + i, keyed[i].second);
            };
            for (std::int32_t c = b.begin(); c < b.end(); ++c) {
                sort_column(c);
                std::int32_t distinct = 0;
                std::int32_t prev = -1;
                const auto cs = static_cast<std::size_t>(c);
                for (std::int64_t p = start[cs]; p < start[cs + 1]; ++p) {
                    const std::int32_t rw = landing_row(fold, contribution(p));
                    if (rw != prev) ++distinct;
                    prev = rw;
                }
                unique[static_cast<std::size_t>(c) + 1] = distinct;
            }
        });
        for (std::size_t c = 0; c < static_cast<std::size_t>(cols_n); ++c) unique[c + 1] += unique[c];
        const std::int64_t runs = unique[static_cast<std::size_t>(cols_n)];
        row.resize(static_cast<std::size_t>(runs));
        cfirst_.resize(static_cast<std::size_t>(runs) + 1);
        cfirst_[static_cast<std::size_t>(runs)] = static_cast<std::int32_t>(total);
        tbb::parallel_for(Cols(0, cols_n, loop_grain(cols_n, kQueryLoopItems, 256)), [&](const Cols& b) {
            for (std::int32_t c = b.begin(); c < b.end(); ++c) {
                std::int32_t t = unique[static_cast<std::size_t>(c)];
                std::int32_t prev = -1;
                const auto cs = static_cast<std::size_t>(c);
                for (std::int64_t p = start[cs]; p < start[cs + 1]; ++p) {
                    const std::int32_t rw = landing_row(fold, contribution(p));
                    if (rw != prev) {
                        row[static_cast<std::size_t>(t)] = rw;
                        cfirst_[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(p);
                        ++t;
                    }
                    prev = rw;
                }
            }
        });

        // The merge sequences of landing blocks fed by several contributions.
        // Fits 32 bits: the items' entries do. Where no block has more than
        // 256 contributions, positions count half bytes: a block of at most 16
        // takes one an item, any other two, and every block starts on a whole
        // byte, so that blocks written in parallel share none.
        auto sequence_length = [this](std::size_t t) {
            std::int64_t len = 0;
            if (cfirst_[t + 1] - cfirst_[t] > 1) {
                for (std::int32_t j = cfirst_[t]; j < cfirst_[t + 1]; ++j) len += run_length(contribution(j).run);
            }
            return len;
        };
        std::int32_t widest = 1;
        std::int64_t halves = 0;
        for (std::size_t t = 0; t < static_cast<std::size_t>(runs); ++t) {
            const std::int32_t m = cfirst_[t + 1] - cfirst_[t];
            const std::int64_t len = sequence_length(t);
            if (m > 1) widest = std::max(widest, m);
            halves += m <= 16 ? (len + 1) / 2 * 2 : 2 * len;
        }
        width_ = widest <= 256 ? 1 : widest <= 65536 ? 2 : 4;
        if (width_ == 1 && halves > std::numeric_limits<std::int32_t>::max()) width_ = 2;
        sfirst_.assign(static_cast<std::size_t>(runs) + 1, 0);
        for (std::size_t t = 0; t < static_cast<std::size_t>(runs); ++t) {
            const std::int32_t m = cfirst_[t + 1] - cfirst_[t];
            const std::int64_t len = sequence_length(t);
            const std::int64_t step = width_ != 1 ? len : m <= 16 ? (len + 1) / 2 * 2 : 2 * len;
            sfirst_[t + 1] = sfirst_[t] + static_cast<std::int32_t>(step);
        }
        const auto seq_len = static_cast<std::size_t>(width_ == 1 ? halves / 2 : sfirst_[static_cast<std::size_t>(runs)]);
        seq8_.clear();
        seq16_.clear();
        seq32_.clear();
        if (width_ == 1) seq8_.resize(seq_len);
        if (width_ == 2) seq16_.resize(seq_len);
        if (width_ == 4) seq32_.resize(seq_len);
        using Runs = tbb::blocked_range<std::int64_t>;
        tbb::parallel_for(Runs(0, runs, loop_grain(runs, kQueryLoopItems, 256)), [&](const Runs& b) {
            std::vector<std::pair<std::int32_t, std::int32_t>> heap;  // (block, contribution), least first
            std::vector<std::int32_t> at;
            for (std::int64_t t = b.begin(); t < b.end(); ++t) {
                const std::int32_t cf = cfirst_[static_cast<std::size_t>(t)];
                const std::int32_t m = cfirst_[static_cast<std::size_t>(t) + 1] - cf;
                if (m < 2) continue;
                heap.clear();
                at.resize(static_cast<std::size_t>(m));
                for (std::int32_t j = 0; j < m; ++j) {
                    const std::int32_t u = contribution(cf + j).run;
                    at[static_cast<std::size_t>(j)] = src_.seg[static_cast<std::size_t>(u)];
                    heap.emplace_back(src_.perm[static_cast<std::size_t>(at[static_cast<std::size_t>(j)])], j);
                }
                std::make_heap(heap.begin(), heap.end(), std::greater<>());
                std::int64_t out = sfirst_[static_cast<std::size_t>(t)];
                const bool half = width_ == 1 && m <= 16;
                while (!heap.empty()) {
                    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
                    const std::int32_t j = heap.back().second;
                    heap.pop_back();
                    if (half) put_half(out++, j);
                    else if (width_ == 1) {
                        put(out / 2, j);
                        out += 2;
                    } else put(out++, j);
                    const std::int32_t u = contribution(cf + j).run;
                    if (++at[static_cast<std::size_t>(j)] < src_.seg[static_cast<std::size_t>(u) + 1]) {
                        heap.emplace_back(src_.perm[static_cast<std::size_t>(at[static_cast<std::size_t>(j)])], j);
                        std::push_heap(heap.begin(), heap.end(), std::greater<>());
                    }
                }
            }
        });
        src_.drop_keys();
        n_ = n;
        generation_ = generation;
        valid_ = true;
        return true;
    }

    // Adds the items landing on run t, entry e of its block, in their order:
    // add((row weight x column weight) x value).
    template <class Fold, class Add>
    void sum(std::int32_t t, std::size_t e, const BlockAccumulator<R, C>& acc, const Fold& fold, Add&& add) const {
        const std::int32_t cf = cfirst_[static_cast<std::size_t>(t)];
        const std::int32_t m = cfirst_[static_cast<std::size_t>(t) + 1] - cf;
        if (m == 1) {
            const Contribution c = contribution(cf);
            const double w = weight(fold, c);
            const auto u = static_cast<std::size_t>(c.run);
            for (std::int32_t p = src_.seg[u]; p < src_.seg[u + 1]; ++p) {
                add(w * acc.blocks[static_cast<std::size_t>(src_.perm[static_cast<std::size_t>(p)])].values[e]);
            }
            return;
        }
        // Per thread, kept between calls: read positions and weights of the
        // contributions.
        thread_local std::vector<std::int32_t> at;
        thread_local std::vector<double> w;
        if (at.size() < static_cast<std::size_t>(m)) {
            at.resize(static_cast<std::size_t>(m));
            w.resize(static_cast<std::size_t>(m));
        }
        std::size_t items = 0;
        for (std::int32_t j = 0; j < m; ++j) {
            const Contribution c = contribution(cf + j);
            at[static_cast<std::size_t>(j)] = src_.seg[static_cast<std::size_t>(c.run)];
            w[static_cast<std::size_t>(j)] = weight(fold, c);
            items += static_cast<std::size_t>(run_length(c.run));
        }
        const auto first = static_cast<std::size_t>(sfirst_[static_cast<std::size_t>(t)]);
        const auto last = static_cast<std::size_t>(sfirst_[static_cast<std::size_t>(t) + 1]);
        auto read = [&](const auto* seq) {
            for (std::size_t s = first; s < last; ++s) {
                const auto j = static_cast<std::size_t>(seq[s]);
                const std::int32_t i = src_.perm[static_cast<std::size_t>(at[j]++)];
                add(w[j] * acc.blocks[static_cast<std::size_t>(i)].values[e]);
            }
        };
        if (width_ == 1 && m <= 16) {
            // A block's last byte may hold an unused half.
            for (std::size_t s = first; s < first + items; ++s) {
                const auto j = static_cast<std::size_t>((seq8_[s / 2] >> (4 * (s % 2))) & 15u);
                const std::int32_t i = src_.perm[static_cast<std::size_t>(at[j]++)];
                add(w[j] * acc.blocks[static_cast<std::size_t>(i)].values[e]);
            }
        } else if (width_ == 1) {
            for (std::size_t s = first / 2; s < last / 2; ++s) {
                const auto j = static_cast<std::size_t>(seq8_[s]);
                const std::int32_t i = src_.perm[static_cast<std::size_t>(at[j]++)];
                add(w[j] * acc.blocks[static_cast<std::size_t>(i)].values[e]);
            }
        } else if (width_ == 2) read(seq16_.data());
        else read(seq32_.data());
    }

    // The landing blocks, as ColumnGroups indexes its runs.
    std::vector<std::int32_t> unique;  // per landing column: its first run
    std::vector<std::int32_t> row;     // per run: its landing row

private:
    struct Contribution {
        std::int32_t run;  // source group
        std::uint16_t k, l;
    };

    Contribution unpack(std::uint64_t word) const {
        return Contribution{static_cast<std::int32_t>(word >> (kbits_ + lbits_)),
                            static_cast<std::uint16_t>((word >> lbits_) & ((std::uint64_t{1} << kbits_) - 1)),
                            static_cast<std::uint16_t>(word & ((std::uint64_t{1} << lbits_) - 1))};
    }
    Contribution contribution(std::int64_t j) const {
        const auto i = static_cast<std::size_t>(j);
        return unpack(word_at(i));
    }
    // Records of cbytes_ bytes, least significant first.
    std::uint64_t word_at(std::size_t i) const {
        const std::uint8_t* b = cont_.data() + i * static_cast<std::size_t>(cbytes_);
        auto le = [b](auto bytes) {
            std::uint64_t w = 0;
            for (int k = decltype(bytes)::value - 1; k >= 0; --k) w = (w << 8) | b[k];
            return w;
        };
        switch (cbytes_) {
            case 1: return b[0];
            case 2: return le(std::integral_constant<int, 2>{});
            case 3: return le(std::integral_constant<int, 3>{});
            case 4: return le(std::integral_constant<int, 4>{});
            default: break;
        }
        std::uint64_t w = 0;
        for (int k = cbytes_ - 1; k >= 0; --k) w = (w << 8) | b[k];
        return w;
    }
    void set_word(std::size_t i, std::uint64_t w) {
        std::uint8_t* b = cont_.data() + i * static_cast<std::size_t>(cbytes_);
        for (int k = 0; k < cbytes_; ++k, w >>= 8) b[k] = static_cast<std::uint8_t>(w);
    }

    // Whether the accumulator holds the blocks of the last grouping at the
    // same places: each grouped block still has its group's key, and as many
    // blocks are written.
    bool same_blocks(const BlockAccumulator<R, C>& acc) const {
        if (acc.count != src_.items()) return false;
        const auto runs = static_cast<std::int64_t>(src_.row.size());
        const bool keys = tbb::parallel_reduce(
            tbb::blocked_range<std::int64_t>(0, runs, 1024), true,
            [&](const tbb::blocked_range<std::int64_t>& r, bool ok) {
                for (std::int64_t u = r.begin(); ok && u < r.end(); ++u) {
                    const std::int32_t rw = src_.row[static_cast<std::size_t>(u)];
                    const std::int32_t cl = run_col_[static_cast<std::size_t>(u)];
                    for (std::int32_t p = src_.seg[static_cast<std::size_t>(u)];
                         ok && p < src_.seg[static_cast<std::size_t>(u) + 1]; ++p) {
                        const HessianBlock<R, C>& b =
                            acc.blocks[static_cast<std::size_t>(src_.perm[static_cast<std::size_t>(p)])];
                        ok = b.row == rw && b.col == cl;
                    }
                }
                return ok;
            },
            std::logical_and<>());
        if (!keys) return false;
        const std::int64_t written = tbb::parallel_reduce(
            tbb::blocked_range<std::int64_t>(0, acc.count, 16384), std::int64_t{0},
            [&](const tbb::blocked_range<std::int64_t>& r, std::int64_t k) {
                for (std::int64_t i = r.begin(); i < r.end(); ++i) {
                    const HessianBlock<R, C>& b = acc.blocks[static_cast<std::size_t>(i)];
                    if (!(b.row == -1 && b.col == -1)) ++k;
                }
                return k;
            },
            std::plus<>());
        return written == static_cast<std::int64_t>(src_.perm.size());
    }

    template <class Fold>
    static std::int64_t fan_row(const Fold& fold, std::int32_t r) {
        return R == 3 ? fold.fan(r) : 1;
    }
    template <class Fold>
    static std::int64_t fan_col(const Fold& fold, std::int32_t s) {
        return C == 3 ? fold.fan(s) : 1;
    }
    template <class Fold>
    static std::int32_t col_anchor(const Fold& fold, std::int32_t s, std::int64_t l) {
        return C == 3 ? fold.anchor(s, static_cast<std::uint16_t>(l)) : s;
    }
    template <class Fold>
    std::int32_t landing_row(const Fold& fold, const Contribution& c) const {
        const std::int32_t r = src_.row[static_cast<std::size_t>(c.run)];
        return R == 3 ? fold.anchor(r, c.k) : r;
    }
    template <class Fold>
    double weight(const Fold& fold, const Contribution& c) const {
        const double wr = R == 3 ? fold.weight(src_.row[static_cast<std::size_t>(c.run)], c.k) : 1.0;
        const double wc = C == 3 ? fold.weight(run_col_[static_cast<std::size_t>(c.run)], c.l) : 1.0;
        return wr * wc;
    }
    std::int64_t run_length(std::int64_t u) const {
        return src_.seg[static_cast<std::size_t>(u) + 1] - src_.seg[static_cast<std::size_t>(u)];
    }
    // Half-byte position at; the sequence starts zeroed.
    void put_half(std::int64_t at, std::int32_t j) {
        seq8_[static_cast<std::size_t>(at / 2)] |= static_cast<std::uint8_t>(j << (4 * (at % 2)));
    }
    void put(std::int64_t at, std::int32_t j) {
        const auto i = static_cast<std::size_t>(at);
        if (width_ == 1) seq8_[i] = static_cast<std::uint8_t>(j);
        else if (width_ == 2) seq16_[i] = static_cast<std::uint16_t>(j);
        else seq32_[i] = static_cast<std::uint32_t>(j);
    }

    bool valid_ = false;
    std::int32_t n_ = -1;
    std::uint64_t generation_ = 0;
    ColumnGroups src_;                     // the blocks by (row, column), as pushed
    std::vector<std::int32_t> run_col_;    // per source group: its column
    // Contributions by landing column, row, then (source group, k, l), in
    // words of as few bytes as the fields need.
    int kbits_ = 0, lbits_ = 0;
    int cbytes_ = 4;
    std::vector<std::uint8_t> cont_;
    std::vector<std::int32_t> cfirst_;     // per run: its first contribution
    // Per run: its first sequence entry (none with one contribution); in half
    // bytes where width_ is 1.
    std::vector<std::int32_t> sfirst_;
    int width_ = 1;
    std::vector<std::uint8_t> seq8_;
    std::vector<std::uint16_t> seq16_;
    std::vector<std::uint32_t> seq32_;
};

}  // namespace quoril::detail
