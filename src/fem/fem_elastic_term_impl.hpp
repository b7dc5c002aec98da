/*
 * Evaluates an element group's elastic energy, gradient and Hessian by quadrature: gather node
 * positions, form F at each point, apply the material law, add the weighted result. Public methods
 * check their vectors through positions, then share the elements among threads. hessian records
 * whether clamping led to an exact tangent; if the matrix proves indefinite,
 * project_after_indefinite reads this and sets projected_here_, which keeps later Hessians fully
 * projected until update clears it. Scratch vectors are members, so two calls on one term must not
 * overlap.
 */
#pragma once
// Member definitions of FemElasticTerm. Included only by the translation
// units that instantiate the classes of one material model each.

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/task_grain.hpp"
#include "fem/constitutive_law.hpp"
#include "fem/elastic_hessian.hpp"
#include "fem/elastic_step_bound.hpp"
#include "fem/element_kinematics.hpp"
#include "fem/fem_elastic_term.hpp"

namespace quoril {

// Node indices are checked once here so that the element loops can use them without tests. The
// messages read name_, since the parameter has already been moved from.
template <SolidDiscretization K, MaterialModel M>
FemElasticTerm<K, M>::FemElasticTerm(std::int32_t dof_offset, std::string name, std::int32_t node_count,
                                     const std::int32_t* connectivity, std::int32_t element_count,
                                     const ElementData* element_data, bool project_spd)
    : dof_offset_(dof_offset),
      name_(std::move(name)),
      node_count_(node_count),
      connectivity_(connectivity),
      element_count_(element_count),
      element_data_(element_data),
      project_spd_(project_spd) {
    if (element_count_ < 0) {
        throw std::invalid_argument("FemElasticTerm '" + name_ + "': negative element count " +
                                    std::to_string(element_count_));
    }
    // Null pointers are accepted only for a group without elements, where no loop touches them.
    if (element_count_ > 0 && (connectivity_ == nullptr || element_data_ == nullptr)) {
        throw std::invalid_argument("FemElasticTerm '" + name_ + "': " + std::to_string(element_count_) +
                                    " elements but no connectivity or element data");
    }
    // An index outside the block would read and write outside the state.
    const std::int64_t entries = std::int64_t(element_count_) * n;
    // k runs over single entries, so k / n recovers the element for the message: with n = 4, entry
    // 9 belongs to element 2.
    for (std::int64_t k = 0; k < entries; ++k) {
        const std::int32_t node = connectivity_[k];
        if (node < 0 || node >= node_count_) {
            throw std::invalid_argument("FemElasticTerm '" + name_ + "': element " + std::to_string(k / n) +
                                        " refers to node " + std::to_string(node) + " outside [0, " +
                                        std::to_string(node_count_) + ")");
        }
    }
    grain_size_ = static_cast<std::int32_t>(timed_grain(element_count_, element_force_seconds));
    hessian_grain_size_ = static_cast<std::int32_t>(timed_grain(element_count_, element_hessian_seconds));
    // For the other laws largest_ratio_ stays 0 and so never passes the threshold. A NaN ratio is
    // dropped as well, because std::max keeps its first argument when the comparison is false.
    if constexpr (has_exact_tangent)
        for (std::int32_t e = 0; e < element_count_; ++e)
            for (int q = 0; q < Q; ++q) largest_ratio_ = std::max(largest_ratio_, ratio_of(element_data_[e].params[q]));
}

template <SolidDiscretization K, MaterialModel M>
const double* FemElasticTerm<K, M>::positions(const Eigen::VectorXd& x, std::string_view what) const {
    // The block is computed in 64 bits so that a large node count cannot overflow. With
    // dof_offset_ 6 and 4 nodes it is [6, 18), and x needs at least 18 entries; a longer vector is
    // fine, as other blocks may follow.
    const std::int64_t end = std::int64_t(dof_offset_) + 3 * std::int64_t(node_count_);
    if (dof_offset_ < 0 || x.size() < end) {
        throw std::invalid_argument("FemElasticTerm '" + name_ + "': " + std::string(what) + " of " +
                                    std::to_string(x.size()) + " entries does not hold the block [" +
                                    std::to_string(dof_offset_) + ", " + std::to_string(end) + ")");
    }
    return x.data() + dof_offset_;
}

// Adds the elements begin to end - 1 onto running. Each element is summed over its points first
// and then added as one number, so the rounding depends only on where the range starts and ends.
template <SolidDiscretization K, MaterialModel M>
double FemElasticTerm<K, M>::element_energy(const double* x, std::int32_t begin, std::int32_t end,
                                            double running) const {
    using Law = typename ConstitutiveLaw<M>::type;
    Eigen::Matrix<double, 3, n> X;
    for (std::int32_t e = begin; e < end; ++e) {
        detail::gather_positions<n>(x, connectivity_ + std::int64_t(e) * n, X);
        const ElementData& d = element_data_[e];
        double s = 0.0;
        for (int q = 0; q < Q; ++q) {
            Mat3 F;
            detail::deformation_gradient<n>(X, d.dN_dX[q].data(), F);
            s += Law::energy_density(F, d.params[q]) * d.w_detJ[q];
        }
        running += s;
    }
    return running;
}

template <SolidDiscretization K, MaterialModel M>
double FemElasticTerm<K, M>::energy(const Eigen::VectorXd& x) {
    const double* xp = positions(x, "state vector");
    const std::int32_t m = element_count_;
    if (m <= 0) return 0.0;
    // Rounds up: with a chunk of 32, 65 elements give 64 / 32 + 1 = 3 chunks, the last holding one
    // element. The early return above is needed because 0 elements would also come out as one
    // chunk.
    const std::int32_t chunks = (m - 1) / energy_chunk + 1;
    if (chunks == 1) return element_energy(xp, 0, m, 0.0);
    chunk_energies_.resize(std::size_t(chunks));
    double* sums = chunk_energies_.data();
    // Threads may take the chunks in any order, since each writes only its own entry of sums. The
    // additions across chunks wait for the serial loop below, which keeps the total identical for
    // any thread count.
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, chunks, timed_grain(chunks, chunk_seconds)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t c = r.begin(); c < r.end(); ++c) {
                              const std::int32_t b = c * energy_chunk;
                              sums[c] = element_energy(xp, b, std::min(m, b + energy_chunk), 0.0);
                          }
                      });
    double total = 0.0;
    for (std::int32_t c = 0; c < chunks; ++c) total += sums[c];
    return total;
}

template <SolidDiscretization K, MaterialModel M>
void FemElasticTerm<K, M>::element_gradient(const double* x, std::int32_t e, double* out) const {
    using Law = typename ConstitutiveLaw<M>::type;
    Eigen::Matrix<double, 3, n> X;
    detail::gather_positions<n>(x, connectivity_ + std::int64_t(e) * n, X);
    const ElementData& d = element_data_[e];
    Eigen::Matrix<double, 3, n> G = Eigen::Matrix<double, 3, n>::Zero();
    for (int q = 0; q < Q; ++q) {
        const double* dN = d.dN_dX[q].data();
        Mat3 F;
        detail::deformation_gradient<n>(X, dN, F);
        // The quadrature weight goes into the stress once, so the nodal accumulation needs no
        // further factor.
        const Mat3 P = d.w_detJ[q] * Law::stress(F, d.params[q]);
        detail::accumulate_nodal_forces<n>(P, dN, G);
    }
    Eigen::Map<Eigen::Matrix<double, 3, n>> target(out);
    target = G;
}

template <SolidDiscretization K, MaterialModel M>
void FemElasticTerm<K, M>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const double* xp = positions(x, "state vector");
    // positions serves input and output vectors alike and returns a const pointer; the cast is
    // legal because g itself is not const. g is not zeroed here.
    double* gp = const_cast<double*>(positions(g, "gradient vector"));
    const std::int32_t m = element_count_;
    if (m <= 0) return;
    // Built once and then kept, so a later change of the connectivity would go unnoticed.
    if (!incidence_.built()) incidence_.build(connectivity_, element_count_, n, node_count_);
    element_gradients_.resize(std::size_t(m) * 3 * n);
    double* ge = element_gradients_.data();
    // Neighbouring elements share nodes, so writing straight into g would race. Each element fills
    // its own 3n doubles instead, and add_to combines them per node afterwards.
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, m, grain_size_),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t e = r.begin(); e < r.end(); ++e)
                              element_gradient(xp, e, ge + std::int64_t(e) * 3 * n);
                      });
    incidence_.add_to(ge, gp);
}

template <SolidDiscretization K, MaterialModel M>
void FemElasticTerm<K, M>::element_hessian(const double* x, std::int32_t begin, std::int32_t end,
                                           std::int64_t first, std::int32_t node_offset,
                                           HessianBlock3* blocks, std::atomic<bool>& clamped_any) const {
    using Law = typename ConstitutiveLaw<M>::type;
    constexpr int C = 3 * n;
    // The element matrix lives on the stack and grows fast with n: 27 nodes give 81 * 81 = 6561
    // doubles, about 52 KB per running range.
    double Kmat[C * C];
    Eigen::Matrix<double, 3, n> X;
    Mat9 D;
    const bool project = project_spd_;
    // Above r0 a point's tangent is its exact one (has_exact_tangent laws);
    // below it, the exact one where the projection clamps.
    const bool exact_here = has_exact_points() && !projected_here_;
    // An infinite threshold is never exceeded, which switches the exact tangent off without a
    // second branch in the loop.
    const double r0 = exact_here ? exact_ratio_ : std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::int32_t e = begin; e < end; ++e) {
        const std::int32_t* nodes = connectivity_ + std::int64_t(e) * n;
        detail::gather_positions<n>(x, nodes, X);
        const ElementData& d = element_data_[e];
        std::fill(Kmat, Kmat + C * C, 0.0);
        for (int q = 0; q < Q; ++q) {
            Mat3 F;
            detail::deformation_gradient<n>(X, d.dN_dX[q].data(), F);
            bool projected = project;
            if constexpr (has_exact_tangent) {
                // Written as a negated comparison so that a NaN ratio stays projected. With mu 1
                // and lam 10 the ratio is 12 / 2 = 6, above 5.6, so the point goes straight to the
                // exact tangent; lam 8 gives 5 and takes the projected path first. If project_spd_
                // is false, every point is exact.
                projected = project && !(ratio_of(d.params[q]) > r0);
                if (projected && exact_here) {
                    bool clamped = false;
                    Law::stress_derivative(F, d.params[q], true, D, &clamped);
                    // The second call overwrites D, so the exact tangent is paid for only at
                    // points where the projection changed something.
                    if (clamped) Law::stress_derivative(F, d.params[q], false, D);
                    any = any || clamped;
                } else {
                    Law::stress_derivative(F, d.params[q], projected, D);
                }
            } else {
                Law::stress_derivative(F, d.params[q], projected, D);
            }
            accumulate_point_hessian<n>(d.dN_dX[q].data(), D, d.w_detJ[q], Kmat);
        }
        // Slots are addressed by element number: with n = 4, element 2 starts at first + 32.
        // Ranges therefore never overlap, and the block order does not depend on scheduling.
        scatter_element_hessian<n>(Kmat, nodes, node_offset, blocks + first + std::int64_t(e) * n * n);
    }
    // Stored at most once per range, to keep threads off the shared flag. Relaxed order suffices
    // because the flag is read only after the parallel loop has joined.
    if (any) clamped_any.store(true, std::memory_order_relaxed);
}

template <SolidDiscretization K, MaterialModel M>
void FemElasticTerm<K, M>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name_, true);
    const double* xp = positions(x, "state vector");
    const std::int64_t first = acc.reserve_hessian_blocks(hessian_nnz_estimate());
    // Blocks are indexed by node, three DOFs each, so dof_offset_ must be a multiple of 3: 12
    // gives node 4.
    const std::int32_t node_offset = dof_offset_ / 3;
    const std::int32_t m = element_count_;
    // Cleared before the early return, so the flag describes this call even for a term without
    // elements.
    clamped_in_hessian_ = false;
    if (m <= 0) return;
    HessianBlock3* blocks = acc.blocks.data();
    std::atomic<bool> clamped{false};
    // A context of its own: a cancellation elsewhere cannot leave reserved
    // slots half written.
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int32_t>(0, m, hessian_grain_size_),
        [&](const tbb::blocked_range<std::int32_t>& r) {
            element_hessian(xp, r.begin(), r.end(), first, node_offset, blocks, clamped);
        },
        tbb::auto_partitioner(), context);
    clamped_in_hessian_ = clamped.load(std::memory_order_relaxed);
}

template <SolidDiscretization K, MaterialModel M>
void FemElasticTerm<K, M>::update(const Eigen::VectorXd& /*x*/) {
    // A new state tries the exact tangent again.
    projected_here_ = false;
}

template <SolidDiscretization K, MaterialModel M>
bool FemElasticTerm<K, M>::project_after_indefinite(const Eigen::VectorXd& /*x*/) {
    // Returns true only if assembling again would give a different matrix. The first test matters
    // because exact_in_matrix stays true for a high ratio even after the fallback, and a caller
    // that repeats on true would not stop.
    if (projected_here_ || !exact_in_matrix()) return false;
    projected_here_ = true;
    return true;
}

template <SolidDiscretization K, MaterialModel M>
double FemElasticTerm<K, M>::max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) {
    if constexpr (M != MaterialModel::NeohookeanBW) {
        return alpha;
    } else {
        const double* xp = positions(x, "state vector");
        const double* dxp = positions(dx, "direction");
        const std::int32_t m = element_count_;
        if (m <= 0) return alpha;
        // alpha can seed every range because the join takes the smaller value, so repeating it
        // changes nothing: with alpha 1, ranges yielding 1 and 0.4 join to 0.4.
        return tbb::parallel_reduce(
            tbb::blocked_range<std::int32_t>(0, m, grain_size_), alpha,
            [&](const tbb::blocked_range<std::int32_t>& r, double running) {
                return element_step_bound(xp, dxp, connectivity_, element_data_, r.begin(), r.end(), running);
            },
            [](double left, double right) { return right < left ? right : left; });
    }
}

}  // namespace quoril
