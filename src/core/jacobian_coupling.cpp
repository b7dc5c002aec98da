/*
 * Carries 3 x 3 Hessian blocks between pairs of points over to the degrees of freedom that move
 * those points, as products J_a^T H J_b over the points' lift entries. classify() sorts the blocks
 * by the kind of their entries. Sparse entries of width 3 or 12 go through typed(), which writes
 * one dense block per entry pair into slots reserved up front; generic() sums products that
 * involve a dense Jacobian by target and writes scalars. Both work in parallel but fix the order
 * of slots and sums beforehand, so the result does not depend on the thread count.
 */
#include "core/jacobian_coupling.hpp"

#include <array>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "core/accumulator_access.hpp"

namespace quoril {

namespace {

constexpr const char* kTermName = "ipc_contact";
constexpr std::int32_t kTypedGrain = 256;
// Most pairs summed into one matrix. The cuts depend only on this number and the sorted pair list,
// not on the threads; changing it regroups the additions and can change the last bits of the sums.
constexpr std::size_t kChunkRecords = 1024;

// k3x3 to k12x12 give the entry width of point a, then that of point b; their values index
// bucket_.
enum BlockClass : std::uint8_t { kSkipped, k3x3, k3x12, k12x3, k12x12, kGeneric };

using Mat3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// Mat3 is row-major to match the block's values; a column-major map would read the transpose.
Mat3 block_matrix(const HessianBlock3& b) { return Mat3::Map(b.values.data()); }

// Coefficients of a sparse entry: translation weight, then the three offsets.
std::array<double, 4> coefficients(const StackedLiftEntry& e) {
    return {e.weight, e.offset[0], e.offset[1], e.offset[2]};
}

// One product J_e^T H_ab J_f, whose result starts at scalar row first_e and column first_f.
// Sorting by key brings the products for one target together.
struct PairRecord {
    std::int64_t key;      // first_e << 32 | first_f
    std::int64_t seq;      // position in the unsorted list: keeps equal keys stable
    std::int32_t e;        // entry of point a
    std::int32_t f;        // entry of point b
    std::int32_t block;    // index of H_ab
};

struct Chunk {
    std::size_t begin;
    std::size_t end;
    std::size_t group;
};

// Does the work of one apply() call. It is made for a single run(): generic_blocks_ and
// any_generic_ start empty with the object, and classify() only adds to them. The lift, the blocks
// and the assembler are held by reference and must outlive it.
class Coupler {
public:
    Coupler(const StackedLift& lift, const BlockAccumulator<3, 3>& blocks, std::int32_t count, Assembler& assembler)
        : lift_(lift), blocks_(blocks), count_(count), assembler_(assembler) {}

    // Only the first count_ blocks are read; with none, the assembler is not touched. classify()
    // has to come first, since it fills the lists that the other passes consume.
    void run() {
        if (count_ <= 0) return;
        classify();
        typed<3, 3>(k3x3);
        typed<3, 12>(k3x12);
        typed<12, 3>(k12x3);
        typed<12, 12>(k12x12);
        if (any_generic_) generic();
    }

private:
    const HessianBlock3& block(std::int32_t i) const { return blocks_.blocks[static_cast<std::size_t>(i)]; }
    // Point p owns the entries from row_starts[p] up to, not including, row_starts[p + 1], so
    // row_starts needs one element more than there are points. With starts 0, 1, 3, point 0 owns
    // entry 0 and point 1 owns entries 1 and 2.
    std::int32_t row_begin(std::int32_t p) const { return lift_.row_starts[static_cast<std::size_t>(p)]; }
    std::int32_t row_end(std::int32_t p) const { return lift_.row_starts[static_cast<std::size_t>(p) + 1]; }
    const StackedLiftEntry& entry(std::int32_t k) const { return lift_.entries[static_cast<std::size_t>(k)]; }

    // The path is chosen from the first entry of each point alone. typed() then reads all entries
    // of those points at that width, so the entries of one point must agree in kind and width.
    void classify() {
        bucket_.fill({});
        for (std::int32_t i = 0; i < count_; ++i) {
            const HessianBlock3& b = block(i);
            // A point without entries moves no degree of freedom, so its block adds nothing. The
            // test also has to precede the two reads below, which would otherwise take an entry
            // that belongs to another point.
            if (row_begin(b.row) == row_end(b.row) || row_begin(b.col) == row_end(b.col)) continue;
            const StackedLiftEntry& e0 = entry(row_begin(b.row));
            const StackedLiftEntry& f0 = entry(row_begin(b.col));
            const bool typed = e0.dense_index < 0 && f0.dense_index < 0 && (e0.width == 3 || e0.width == 12) &&
                               (f0.width == 3 || f0.width == 12);
            if (!typed) {
                any_generic_ = true;
                generic_blocks_.push_back(i);
                continue;
            }
            const BlockClass c = e0.width == 3 ? (f0.width == 3 ? k3x3 : k3x12) : (f0.width == 3 ? k12x3 : k12x12);
            bucket_[c].push_back(i);
        }
    }

    template <int R, int C>
    BlockAccumulator<R, C>& typed_accumulator() {
        // R and C pick the accumulator at compile time. The discarded branches must stay under if
        // constexpr: their return types differ from BlockAccumulator<R, C> and would not compile.
        if constexpr (R == 3 && C == 3) return rect_accumulator_3x3_or_throw(assembler_, kTermName);
        if constexpr (R == 3 && C == 12) return rect_accumulator_3x12_or_throw(assembler_, kTermName);
        if constexpr (R == 12 && C == 3) return rect_accumulator_12x3_or_throw(assembler_, kTermName);
        if constexpr (R == 12 && C == 12) return rect_accumulator_12x12_or_throw(assembler_, kTermName);
    }

    // J_e^T H J_f for sparse entries of widths R and C, row-major into out.
    template <int R, int C>
    static void sparse_product(const StackedLiftEntry& e, const StackedLiftEntry& f, const Mat3& H,
                               std::array<double, R * C>& out) {
        // A width of 3 means J = weight * I, with the offsets unused; a width of 12 means J =
        // [weight * I, offset[0] * I, offset[1] * I, offset[2] * I]. Each product is therefore H
        // scaled once per pair of 3 x 3 groups, with no full matrix multiplication.
        if constexpr (R == 3 && C == 3) {
            const double s = e.weight * f.weight;
            for (int k = 0; k < 3; ++k)
                for (int j = 0; j < 3; ++j) out[static_cast<std::size_t>(3 * k + j)] = s * H(k, j);
        } else if constexpr (R == 3 && C == 12) {
            const auto cf = coefficients(f);
            for (int k = 0; k < 3; ++k)
                for (int m = 0; m < 4; ++m)
                    for (int j = 0; j < 3; ++j)
                        out[static_cast<std::size_t>(12 * k + 3 * m + j)] = e.weight * (H(k, j) * cf[static_cast<std::size_t>(m)]);
        } else if constexpr (R == 12 && C == 3) {
            const auto ce = coefficients(e);
            for (int m = 0; m < 4; ++m)
                for (int k = 0; k < 3; ++k)
                    for (int j = 0; j < 3; ++j)
                        out[static_cast<std::size_t>(3 * (3 * m + k) + j)] = f.weight * (ce[static_cast<std::size_t>(m)] * H(k, j));
        } else {
            const auto ce = coefficients(e);
            const auto cf = coefficients(f);
            // Groups m and n with components k and j land at row 3m + k, column 3n + j. For m = 1,
            // k = 2, n = 3, j = 0 that is row 5, column 9, so index 12 * 5 + 9 = 69.
            for (int m = 0; m < 4; ++m)
                for (int k = 0; k < 3; ++k)
                    for (int n = 0; n < 4; ++n)
                        for (int j = 0; j < 3; ++j)
                            out[static_cast<std::size_t>(12 * (3 * m + k) + 3 * n + j)] =
                                (ce[static_cast<std::size_t>(m)] * H(k, j)) * cf[static_cast<std::size_t>(n)];
        }
    }

    template <int R, int C>
    void typed(BlockClass c) {
        const std::vector<std::int32_t>& ids = bucket_[c];
        // Returns before asking for the accumulator, so a shape that no block uses is not demanded
        // of the assembler.
        if (ids.empty()) return;
        // Running count of entry pairs, which gives each block its own range of slots. Blocks with
        // 1 x 1, 2 x 2 and 1 x 2 entries give 0, 1, 5, 7: the second block writes slots start + 1
        // to start + 4, and 7 slots are reserved.
        std::vector<std::int64_t> prefix(ids.size() + 1, 0);
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const HessianBlock3& b = block(ids[k]);
            prefix[k + 1] = prefix[k] + static_cast<std::int64_t>(row_end(b.row) - row_begin(b.row)) *
                                            static_cast<std::int64_t>(row_end(b.col) - row_begin(b.col));
        }
        BlockAccumulator<R, C>& acc = typed_accumulator<R, C>();
        // Reserved once, before the loop, so the tasks only fill slots of their own and need no
        // lock.
        const std::int64_t start = acc.reserve_hessian_blocks(prefix.back());
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, ids.size(), kTypedGrain), [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t k = r.begin(); k != r.end(); ++k) {
                    const HessianBlock3& b = block(ids[k]);
                    const Mat3 H = block_matrix(b);
                    std::int64_t slot = start + prefix[k];
                    for (std::int32_t ei = row_begin(b.row); ei < row_end(b.row); ++ei) {
                        const StackedLiftEntry& e = entry(ei);
                        for (std::int32_t fi = row_begin(b.col); fi < row_end(b.col); ++fi, ++slot) {
                            const StackedLiftEntry& f = entry(fi);
                            HessianBlock<R, C>& out = acc.blocks[static_cast<std::size_t>(slot)];
                            // Converts scalar indices to block units: first_dof 24 is block row 8
                            // for R = 3 and 2 for R = 12. first_dof must be a multiple of the
                            // width, as the division drops a remainder.
                            out.row = e.first_dof / R;
                            out.col = f.first_dof / C;
                            sparse_product<R, C>(e, f, H, out.values);
                        }
                    }
                }
            });
    }

    // H J_f (3 x width_f) into hj.
    void right_product(const StackedLiftEntry& f, const Mat3& H, Eigen::Matrix<double, 3, Eigen::Dynamic>& hj) const {
        if (f.dense_index >= 0) {
            hj.noalias() = H * lift_.dense[static_cast<std::size_t>(f.dense_index)];
            return;
        }
        hj.setZero();
        const auto cf = coefficients(f);
        // There are only four coefficients, hence the cap. Group m fills columns 3m to 3m + 2, so
        // hj needs at least 3 * g columns; those beyond keep the zeros set above.
        const int g = std::min(f.group_count, 4);
        for (int m = 0; m < g; ++m) hj.middleCols<3>(3 * m) = cf[static_cast<std::size_t>(m)] * H;
    }

    // acc += J_e^T hj.
    void left_product(const StackedLiftEntry& e, const Eigen::Matrix<double, 3, Eigen::Dynamic>& hj,
                      Eigen::MatrixXd& acc) const {
        if (e.dense_index >= 0) {
            acc.noalias() += lift_.dense[static_cast<std::size_t>(e.dense_index)].transpose() * hj;
            return;
        }
        // Row 3m + k of J_e^T holds ce[m] in column k and zeros elsewhere, so the product adds a
        // scaled copy of row k of hj. The caller must zero acc before the first call.
        const auto ce = coefficients(e);
        const int g = std::min(e.group_count, 4);
        for (int m = 0; m < g; ++m)
            for (int k = 0; k < 3; ++k) acc.row(3 * m + k) += ce[static_cast<std::size_t>(m)] * hj.row(k);
    }

    // Lists the entry pairs, sorts them by target, sums them in parallel chunks, then merges and
    // writes on the calling thread. Writing comes after the width and sink checks, so when one of
    // them throws, the assembler has received only what the typed passes wrote.
    void generic() {
        std::vector<ScalarTriplet>* sink = assembler_.coupled_scalar_sink();

        std::vector<PairRecord> pairs;
        pairs.reserve(static_cast<std::size_t>(count_));
        for (const std::int32_t i : generic_blocks_) {
            const HessianBlock3& b = block(i);
            for (std::int32_t ei = row_begin(b.row); ei < row_end(b.row); ++ei) {
                for (std::int32_t fi = row_begin(b.col); fi < row_end(b.col); ++fi) {
                    const StackedLiftEntry& e = entry(ei);
                    const StackedLiftEntry& f = entry(fi);
                    if (e.dense_index < 0 && f.dense_index < 0) continue;
                    // Orders by row first, then column: first_e = 12 and first_f = 3 give 12 *
                    // 2^32 + 3. The cast to uint32 keeps a sign extension of the lower half out of
                    // the row bits.
                    const std::int64_t key = (static_cast<std::int64_t>(e.first_dof) << 32) |
                                             static_cast<std::int64_t>(static_cast<std::uint32_t>(f.first_dof));
                    pairs.push_back({key, static_cast<std::int64_t>(pairs.size()), ei, fi, i});
                }
            }
        }
        if (pairs.empty()) return;
        // parallel_sort is not stable. Breaking ties by seq keeps equal keys in list order, and
        // with it the order in which their products are added and rounded.
        tbb::parallel_sort(pairs.begin(), pairs.end(), [](const PairRecord& a, const PairRecord& b) {
            return a.key < b.key || (a.key == b.key && a.seq < b.seq);
        });

        // Groups of equal keys, cut into chunks of at most kChunkRecords.
        std::vector<std::size_t> group_first_chunk;
        std::vector<Chunk> chunks;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            // A group of 2500 equal keys becomes chunks of 1024, 1024 and 452 records. The chunks
            // of a group are adjacent, so group_first_chunk alone is enough to find them again.
            const bool new_group = k == 0 || pairs[k].key != pairs[k - 1].key;
            if (new_group) {
                group_first_chunk.push_back(chunks.size());
                chunks.push_back({k, k + 1, group_first_chunk.size() - 1});
            } else if (chunks.back().end - chunks.back().begin == kChunkRecords) {
                chunks.push_back({k, k + 1, group_first_chunk.size() - 1});
            } else {
                ++chunks.back().end;
            }
        }

        std::vector<Eigen::MatrixXd> sums(chunks.size());
        // Each chunk adds into its own sums[c], so no two tasks share a matrix.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t c = r.begin(); c != r.end(); ++c) {
                                  const Chunk& ch = chunks[c];
                                  const PairRecord& first = pairs[ch.begin];
                                  const int we = entry(first.e).width;
                                  const int wf = entry(first.f).width;
                                  Eigen::MatrixXd& M = sums[c];
                                  M.setZero(we, wf);
                                  Eigen::Matrix<double, 3, Eigen::Dynamic> hj(3, wf);
                                  for (std::size_t k = ch.begin; k < ch.end; ++k) {
                                      const StackedLiftEntry& e = entry(pairs[k].e);
                                      const StackedLiftEntry& f = entry(pairs[k].f);
                                      // M and hj are sized from the chunk's first pair, so a pair
                                      // of another width would not fit. TBB cancels the loop and
                                      // rethrows this on the calling thread.
                                      if (e.width != we || f.width != wf) {
                                          throw std::runtime_error(
                                              "JacobianCoupling: lift entries at one first DOF differ in width");
                                      }
                                      right_product(f, block_matrix(block(pairs[k].block)), hj);
                                      left_product(e, hj, M);
                                  }
                              }
                          });

        std::int64_t same_total = 0, cross_total = 0;
        const std::size_t num_groups = group_first_chunk.size();
        std::vector<char> same_block(num_groups);
        for (std::size_t g = 0; g < num_groups; ++g) {
            const std::size_t c0 = group_first_chunk[g];
            const std::size_t c_end = g + 1 < num_groups ? group_first_chunk[g + 1] : chunks.size();
            // Added in chunk order on one thread, which keeps the rounding the same from run to
            // run. The group's total ends up in sums[c0].
            for (std::size_t c = c0 + 1; c < c_end; ++c) sums[c0] += sums[c];
            const PairRecord& first = pairs[chunks[c0].begin];
            // Decided on the group's first pair and applied to the whole sum.
            same_block[g] = entry(first.e).block_id == entry(first.f).block_id;
            (same_block[g] ? same_total : cross_total) += static_cast<std::int64_t>(sums[c0].size());
        }
        // A null sink is accepted as long as no group crosses blocks.
        if (cross_total > 0 && sink == nullptr) {
            throw std::runtime_error(
                "JacobianCoupling: cross-block contact needs the coupled scalar triplets (CoupledScalarAssembler)");
        }
        BlockAccumulator<1, 1>* acc1 = nullptr;
        std::int64_t slot = 0;
        if (same_total > 0) {
            acc1 = &accumulator1_or_throw(assembler_, kTermName, false);
            // Each scalar of a same-block sum takes one 1 x 1 slot, so a 12 x 12 sum takes 144.
            // The loop below must write zeros too, or reserved slots would be left unfilled.
            slot = acc1->reserve_hessian_blocks(same_total);
        }
        for (std::size_t g = 0; g < num_groups; ++g) {
            const Eigen::MatrixXd& M = sums[group_first_chunk[g]];
            const PairRecord& first = pairs[chunks[group_first_chunk[g]].begin];
            const std::int32_t fe = entry(first.e).first_dof;
            const std::int32_t ff = entry(first.f).first_dof;
            for (Eigen::Index i = 0; i < M.rows(); ++i) {
                for (Eigen::Index j = 0; j < M.cols(); ++j) {
                    const auto r = static_cast<std::int32_t>(fe + i);
                    const auto c = static_cast<std::int32_t>(ff + j);
                    if (same_block[g]) {
                        HessianBlock1& out = acc1->blocks[static_cast<std::size_t>(slot++)];
                        out.row = r;
                        out.col = c;
                        out.values[0] = M(i, j);
                    } else {
                        sink->push_back({r, c, M(i, j)});
                    }
                }
            }
        }
    }

    const StackedLift& lift_;
    const BlockAccumulator<3, 3>& blocks_;
    std::int32_t count_;
    Assembler& assembler_;
    std::array<std::vector<std::int32_t>, 5> bucket_;
    std::vector<std::int32_t> generic_blocks_;
    bool any_generic_ = false;
};

}  // namespace

// Each H_ab is lifted as given and no transpose is added, so the mirrored half appears only if
// blocks holds it as well.
void JacobianCoupling::apply(const StackedLift& lift, const BlockAccumulator<3, 3>& blocks, std::int32_t count,
                             Assembler& assembler) {
    Coupler(lift, blocks, count, assembler).run();
}

}  // namespace quoril
