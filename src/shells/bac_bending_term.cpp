/*
 * Evaluates shell bending over stencils of 21 local values and limits how far a solver step may
 * go. gather picks a stencil's values out of the global vector, a kernel turns them into an
 * energy, gradient or Hessian, and the results are summed or scattered back to global DOFs.
 * ShellBacBendingTerm forwards these evaluations to its inner ShellBacStencilTerm and adds
 * max_step, which searches with step_feasible. Both keep only a pointer to the ShellBacData, so it
 * must outlive them, and its stencil table must not change once the first gradient call has built
 * the incidence lists.
 */
#include "shells/bac_bending_term.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/task_grain.hpp"
#include "shells/shell_chunked_sum.hpp"

namespace quoril::shells {
namespace {

constexpr std::int64_t kEnergyChunk = 16;  // fixed: the sum does not depend on the thread count
constexpr double kMaxHalfAngle = 1.5550883635269477;  // 0.99 pi / 2

}  // namespace

ShellBacStencilTerm::ShellBacStencilTerm(bool project_positive_definite, const ShellBacData& data,
                                         std::int32_t position_offset, std::int32_t alpha_offset)
    : position_offset_(position_offset),
      alpha_offset_(alpha_offset),
      data_(&data),
      project_positive_definite_(project_positive_definite) {}

// Entries 0 to 5 of a stencil row are vertex indices and entries 6 to 8 index the director angles,
// so the local order is 18 coordinates followed by 3 angles. With a position offset of 0 and
// row[1] = 7, local values 3 to 5 come from x[21] to x[23].
Vec21 ShellBacStencilTerm::gather(const Eigen::VectorXd& x, std::int64_t s) const {
    Vec21 v;
    const auto row = data_->stencils.row(s);
    for (int i = 0; i < 6; ++i)
        for (int c = 0; c < 3; ++c) v[3 * i + c] = x[position_offset_ + 3 * std::int64_t(row[i]) + c];
    for (int k = 0; k < 3; ++k) v[18 + k] = x[alpha_offset_ + std::int64_t(row[6 + k])];
    return v;
}

double ShellBacStencilTerm::energy(const Eigen::VectorXd& x) {
    const std::int64_t S = stencil_count();
    if (S == 0) return 0.0;
    return detail::chunked_sum(S, kEnergyChunk, partial_, [&](std::int64_t s) {
        return bac_stencil_energy(gather(x, s), data_->rest[std::size_t(s)]);
    });
}

// Works in two parallel passes. The first writes each stencil's 21 entries to its own slice of
// local_; the second goes over the DOFs and lets one task add up everything that lands on a given
// DOF. No two tasks write the same element in either pass, so neither needs locks or atomics.
void ShellBacStencilTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const std::int64_t S = stencil_count();
    if (S == 0) return;
    const std::int64_t entries = 21 * S;
    // Maps a flat entry k = 21 s + j to its global DOF. For k = 47, s is 2 and j is 5, which is
    // coordinate 2 of the vertex row[1]; j = 19 would be the angle row[7].
    auto dof_of = [&](std::int64_t k) -> std::int64_t {
        const std::int64_t s = k / 21, j = k % 21;
        const auto row = data_->stencils.row(s);
        if (j < 18) return position_offset_ + 3 * std::int64_t(row[j / 3]) + j % 3;
        return alpha_offset_ + std::int64_t(row[6 + (j - 18)]);
    };
    if (incidence_offsets_.empty()) {
        // Each DOF sums its stencil entries in stencil order, so the result
        // does not depend on the number of worker threads.
        std::int64_t max_dof = 0;
        // The counting array only has to reach the highest DOF a stencil touches, so the size of
        // the whole system is not needed.
        for (std::int64_t k = 0; k < entries; ++k) max_dof = std::max(max_dof, dof_of(k));
        std::vector<std::int64_t> count(std::size_t(max_dof) + 1, 0);
        for (std::int64_t k = 0; k < entries; ++k) ++count[std::size_t(dof_of(k))];
        // Counting sort of the entries by DOF, with untouched DOFs left out. Counts {2, 0, 1} give
        // DOFs {0, 2}, offsets {0, 2, 3} and cursors {0, -1, 2}, each cursor being the next free
        // slot of its DOF.
        std::vector<std::int64_t> cursor(count.size(), -1);
        incidence_offsets_.assign(1, 0);
        for (std::size_t d = 0; d < count.size(); ++d) {
            if (count[d] == 0) continue;
            cursor[d] = incidence_offsets_.back();
            incidence_dofs_.push_back(std::int64_t(d));
            incidence_offsets_.push_back(incidence_offsets_.back() + count[d]);
        }
        incidence_slots_.resize(std::size_t(entries));
        // Taking k in rising order fills each DOF's range in rising order too, which fixes the
        // order of the floating-point additions below.
        for (std::int64_t k = 0; k < entries; ++k) incidence_slots_[std::size_t(cursor[std::size_t(dof_of(k))]++)] = k;
    }
    local_.resize(std::size_t(entries));
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, S, costly_grain(S)), [&](const tbb::blocked_range<std::int64_t>& r) {
        for (std::int64_t s = r.begin(); s != r.end(); ++s) {
            const Vec21 gl = bac_stencil_gradient(gather(x, s), data_->rest[std::size_t(s)]);
            std::copy(gl.data(), gl.data() + 21, local_.data() + 21 * s);
        }
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, incidence_dofs_.size(),
                                                        cheap_grain(std::int64_t(incidence_dofs_.size()))),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t u = r.begin(); u != r.end(); ++u) {
                              double sum = 0.0;
                              for (std::int64_t k = incidence_offsets_[u]; k < incidence_offsets_[u + 1]; ++k)
                                  sum += local_[std::size_t(incidence_slots_[std::size_t(k)])];
                              // Added to g, not assigned, so what g already holds is kept.
                              g[incidence_dofs_[u]] += sum;
                          }
                      });
}

// Reserves the blocks of all stencils up front and gives each stencil a fixed range in every
// accumulator, so the parallel loop can write without synchronization. The block counts and the
// index formulas in the loop must therefore be changed together.
void ShellBacStencilTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator3& acc3 = accumulator3_or_throw(assembler, name_);
    BlockAccumulator1& acc1 = accumulator1_or_throw(assembler, name_);
    BlockAccumulator<3, 1>& acc31 = rect_accumulator_3x1_or_throw(assembler, name_);
    BlockAccumulator<1, 3>& acc13 = rect_accumulator_1x3_or_throw(assembler, name_);
    const std::int64_t S = stencil_count();
    if (S == 0) return;
    // The four reservations cover the full 21 x 21 matrix of each stencil: 36 blocks of 9 values,
    // 18 of 3, another 18 of 3, and 9 scalars make 324 + 54 + 54 + 9 = 441.
    const std::int64_t b3 = acc3.reserve_hessian_blocks(36 * S);
    // Vertices against directors and back as 3x1 and 1x3 blocks: as single
    // scalars they would take almost twice the memory.
    const std::int64_t b31 = acc31.reserve_hessian_blocks(18 * S);
    const std::int64_t b13 = acc13.reserve_hessian_blocks(18 * S);
    const std::int64_t b1 = acc1.reserve_hessian_blocks(9 * S);
    // The 3x3 blocks are addressed by node, not by scalar DOF, so the position offset has to be a
    // multiple of 3. The mixed blocks below combine a node index on one side with a scalar DOF
    // index on the other.
    const std::int32_t node0 = position_offset_ / 3;
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, S, costly_grain(S)), [&](const tbb::blocked_range<std::int64_t>& r) {
        for (std::int64_t s = r.begin(); s != r.end(); ++s) {
            const Mat21 K =
                bac_stencil_hessian(gather(x, s), data_->rest[std::size_t(s)], project_positive_definite_);
            const auto row = data_->stencils.row(s);
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 6; ++j) {
                    // For s = 2, i = 1 and j = 4 this is block b3 + 72 + 6 + 4 = b3 + 82.
                    auto& blk = acc3.blocks[std::size_t(b3 + 36 * s + 6 * i + j)];
                    blk.row = node0 + row[i];
                    blk.col = node0 + row[j];
                    for (int a = 0; a < 3; ++a)
                        for (int c = 0; c < 3; ++c) blk.values[std::size_t(3 * a + c)] = K(3 * i + a, 3 * j + c);
                }
            for (int i = 0; i < 6; ++i)
                for (int k = 0; k < 3; ++k) {
                    auto& blk = acc31.blocks[std::size_t(b31 + 18 * s + 3 * i + k)];
                    blk.row = node0 + row[i];
                    blk.col = alpha_offset_ + row[6 + k];
                    for (int c = 0; c < 3; ++c) blk.values[std::size_t(c)] = K(3 * i + c, 18 + k);
                }
            // The director-vertex half is written out as well, so both triangles of the matrix
            // reach the assembler.
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < 6; ++i) {
                    auto& blk = acc13.blocks[std::size_t(b13 + 18 * s + 6 * k + i)];
                    blk.row = alpha_offset_ + row[6 + k];
                    blk.col = node0 + row[i];
                    for (int c = 0; c < 3; ++c) blk.values[std::size_t(c)] = K(18 + k, 3 * i + c);
                }
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c) {
                    auto& e = acc1.blocks[std::size_t(b1 + 9 * s + 3 * a + c)];
                    e.row = alpha_offset_ + row[6 + a];
                    e.col = alpha_offset_ + row[6 + c];
                    e.values[0] = K(18 + a, 18 + c);
                }
        }
    });
}

// Checks only the state at x + t dx, not the path leading there. The half-angle of an edge is its
// signed director angle plus half the dihedral angle, and one edge at or beyond the limit rejects
// the step. With no stencils every step is feasible.
bool ShellBacStencilTerm::step_feasible(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double t) const {
    const std::int64_t S = stencil_count();
    for (std::int64_t s = 0; s < S; ++s) {
        const Vec21 v = gather(x, s) + t * gather(dx, s);
        const BacStencilRest& r = data_->rest[std::size_t(s)];
        double worst = 0.0;
        for (int k = 0; k < 3; ++k) {
            double theta = 0.0;
            // A boundary edge keeps theta = 0, so only its director angle counts.
            if (!r.boundary[std::size_t(k)]) {
                // Edge k lies opposite corner k, so its ends are the other two corners: k = 0
                // gives 1 and 2. The vertex across that edge is local vertex 3 + k, whose
                // coordinates start at 9 + 3k.
                const int p = (k + 1) % 3, q = (k + 2) % 3;
                theta = bac_dihedral_angle(v.segment<3>(3 * p), v.segment<3>(3 * q), v.segment<3>(3 * k),
                                           v.segment<3>(9 + 3 * k));
            }
            const double phi = std::abs(double(r.signs[std::size_t(k)]) * v[18 + k] + theta / 2.0);
            if (phi > worst) worst = phi;  // a NaN never wins
        }
        if (worst >= kMaxHalfAngle) return false;
    }
    return true;
}

ShellBacBendingTerm::ShellBacBendingTerm(bool project_positive_definite, const ShellBacData& data,
                                         std::int32_t position_offset, std::int32_t alpha_offset)
    : data_(&data), inner_(project_positive_definite, data, position_offset, alpha_offset) {}

// Returns alpha unchanged if the full step is feasible, and otherwise bisects for a shorter one.
double ShellBacBendingTerm::max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) {
    if (inner_.step_feasible(x, dx, alpha)) return alpha;
    // hi is always a step that failed the test. lo is the largest step found feasible so far, or
    // 0, which is not tested itself; if no midpoint passes, the result is 0 and the step is
    // blocked.
    double lo = 0.0, hi = alpha;
    // Forty halvings shrink the bracket to alpha / 2^40, about 1e-12 of the requested step.
    for (int i = 0; i < 40; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (inner_.step_feasible(x, dx, mid))
            lo = mid;
        else
            hi = mid;
    }
    // lo is returned rather than the middle of the bracket, because a nonzero lo has itself passed
    // step_feasible.
    return lo;
}

std::unique_ptr<EnergyTerm> make_shell_bac_bending_term(bool project_positive_definite, const ShellBacData& data,
                                                        std::int32_t position_offset, std::int32_t alpha_offset) {
    return std::make_unique<ShellBacBendingTerm>(project_positive_definite, data, position_offset, alpha_offset);
}

}  // namespace quoril::shells
