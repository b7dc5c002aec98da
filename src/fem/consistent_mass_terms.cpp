/*
 * Evaluates the inertia energy, gradient and Hessian of quadratic solids from dense element mass
 * matrices. make_inertia_terms first points the element records at the solid's predicted positions
 * and step size, then builds the terms, which read both through those pointers at evaluation.
 * Energy and gradient compute per-element or per-chunk results in parallel and combine them in a
 * fixed order. The Hessian is written straight into a reserved range of the assembler's blocks.
 */
#include "fem/consistent_mass_terms.hpp"

#include <algorithm>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/task_grain.hpp"

namespace quoril {
namespace {

// Elements per energy chunk: fixed, so the grouping of additions is too.
constexpr std::int32_t energy_chunk = 16;

// Runs f over [0, n) in ranges of items of about item_seconds each.
template <class F>
void parallel_range(std::int64_t n, double item_seconds, F&& f) {
    // Empty ranges return before timed_grain is asked for a grain size.
    if (n <= 0) return;
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, n, timed_grain(n, item_seconds)),
        [&](const tbb::blocked_range<std::int64_t>& r) { f(r.begin(), r.end()); }, tbb::auto_partitioner(),
        context);
}

}  // namespace

// The group is held by reference, so it must outlive the term and stay at the same address.
template <SolidDiscretization K>
ConsistentMassTerm<K>::ConsistentMassTerm(std::int32_t block_offset, std::string name, std::int32_t node_count,
                                          const Group& group)
    : block_offset_(block_offset), name_(std::move(name)), node_count_(node_count), group_(group) {}

template <SolidDiscretization K>
double ConsistentMassTerm<K>::energy(const Eigen::VectorXd& x) {
    const std::int32_t m = group_.element_count();
    if (m <= 0) return 0.0;
    const double* X = x.data() + block_offset_;
    // Rounds up so that a partial last chunk counts: 40 elements give (40 + 15) / 16 = 3 chunks,
    // covering 0 to 15, 16 to 31 and 32 to 39.
    const std::int32_t chunks = (m + energy_chunk - 1) / energy_chunk;
    chunk_energies_.assign(static_cast<std::size_t>(chunks), 0.0);
    // The loop item is a chunk, so its cost is that of 16 elements.
    parallel_range(chunks, energy_chunk * element_seconds, [&](std::int64_t cb, std::int64_t ce) {
        for (std::int64_t c = cb; c < ce; ++c) {
            const std::int32_t end = std::min<std::int32_t>(m, static_cast<std::int32_t>((c + 1) * energy_chunk));
            double sum = 0.0;
            for (std::int32_t e = static_cast<std::int32_t>(c * energy_chunk); e < end; ++e) {
                const auto& rec = group_.elements[static_cast<std::size_t>(e)];
                const auto ids = group_.element(e);
                const double h = *rec.dt;
                // The mass entries are viewed in place and column-major, entry (a, b) at a + n *
                // b, which the Hessian's indexing must match.
                const Eigen::Map<const Eigen::Matrix<double, n, n>> M(rec.mass.data());
                double S = 0.0;
                for (int comp = 0; comp < 3; ++comp) {
                    Eigen::Matrix<double, n, 1> d;
                    for (int a = 0; a < n; ++a)
                        d[a] = X[3 * std::int64_t(ids[a]) + comp] - rec.x_hat[3 * std::int64_t(rec.nodes[a]) + comp];
                    const Eigen::Matrix<double, n, 1> Md = M * d;
                    S += d.dot(Md);
                }
                // h must not be zero. With h = 0.01 the factor 1 / h^2 is 10000.
                sum += (1.0 / (h * h)) * 0.5 * S;
            }
            chunk_energies_[static_cast<std::size_t>(c)] = sum;
        }
    });
    // Floating-point sums depend on their order, so the chunk sums are added serially, whichever
    // thread finished first.
    double total = 0.0;
    for (double s : chunk_energies_) total += s;
    return total;
}

template <SolidDiscretization K>
void ConsistentMassTerm<K>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const std::int32_t m = group_.element_count();
    if (m <= 0) return;
    // Built once and then kept, so the group's connectivity must not change after the first
    // gradient call.
    if (!incidence_.built()) incidence_.build(group_.connectivity.data(), m, n, node_count_);
    const double* X = x.data() + block_offset_;
    // Old values may survive the resize, which is harmless because the loop below overwrites all
    // 3n entries of every element.
    element_forces_.resize(static_cast<std::size_t>(m) * 3 * n);
    parallel_range(m, element_seconds, [&](std::int64_t eb, std::int64_t ee) {
        for (std::int64_t e = eb; e < ee; ++e) {
            const auto& rec = group_.elements[static_cast<std::size_t>(e)];
            const auto ids = group_.element(static_cast<std::int32_t>(e));
            const double h = *rec.dt;
            const double s = 1.0 / (h * h);
            const Eigen::Map<const Eigen::Matrix<double, n, n>> M(rec.mass.data());
            Eigen::Matrix<double, n, 3> D;
            for (int a = 0; a < n; ++a)
                for (int comp = 0; comp < 3; ++comp)
                    D(a, comp) = X[3 * std::int64_t(ids[a]) + comp] - rec.x_hat[3 * std::int64_t(rec.nodes[a]) + comp];
            // One product handles the three components together, as the mass matrix is the same
            // for x, y and z.
            const Eigen::Matrix<double, n, 3> F = s * (M * D);
            double* out = element_forces_.data() + e * 3 * n;
            for (int a = 0; a < n; ++a)
                for (int comp = 0; comp < 3; ++comp) out[3 * a + comp] = F(a, comp);
        }
    });
    // Elements sharing a node would collide if they wrote to g inside the parallel loop, so forces
    // go to scratch first and are gathered by node here.
    incidence_.add_to(element_forces_.data(), g.data() + block_offset_);
}

// The energy is quadratic in x, so its second derivative is the mass over h^2 whatever the
// positions; x is therefore unused.
template <SolidDiscretization K>
void ConsistentMassTerm<K>::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator3& acc = accumulator3_or_throw(assembler, name_, true);
    const std::int32_t m = group_.element_count();
    const std::int64_t first = acc.reserve_hessian_blocks(std::int64_t(m) * n * n);
    if (m <= 0) return;
    // The offset counts scalars while blocks are addressed by node, so it must be a multiple of 3:
    // offset 12 becomes node 4.
    const std::int32_t node_offset = block_offset_ / 3;
    // Taken only after the reservation, so that the pointer refers to the storage as it stands
    // with the new blocks in it.
    HessianBlock3* blocks = acc.blocks.data() + first;
    parallel_range(m, element_seconds, [&](std::int64_t eb, std::int64_t ee) {
        for (std::int64_t e = eb; e < ee; ++e) {
            const auto& rec = group_.elements[static_cast<std::size_t>(e)];
            const auto ids = group_.element(static_cast<std::int32_t>(e));
            const double h = *rec.dt;
            const double inv_h2 = 1.0 / (h * h);
            // Every element owns n * n consecutive blocks, so threads write without locks. With n
            // = 10, element 2 starts at block 200.
            HessianBlock3* out = blocks + e * n * n;
            for (int a = 0; a < n; ++a) {
                for (int b = 0; b < n; ++b) {
                    const double s = rec.mass[static_cast<std::size_t>(a + n * b)] * inv_h2;
                    // Zero for finite s, though it carries the sign of s; a non-finite s makes it
                    // NaN, so the off-diagonal entries show the failure too.
                    const double z = s * 0.0;
                    HessianBlock3& blk = out[a * n + b];
                    blk.row = node_offset + ids[a];
                    blk.col = node_offset + ids[b];
                    // The scalar mass entry times the 3 x 3 identity: components do not couple.
                    blk.values = {s, z, z, z, s, z, z, z, s};
                }
            }
        }
    });
}

// The member templates are defined in this source file, so a further element kind needs an
// instantiation here and its extern declaration in the header.
template class ConsistentMassTerm<SolidDiscretization::tet_p2>;
template class ConsistentMassTerm<SolidDiscretization::hex_q2_serendipity>;
template class ConsistentMassTerm<SolidDiscretization::hex_q2>;

// The solid must outlive the returned terms. Changing dt or the x_hat values in place reaches the
// next evaluation, but reallocating x_hat leaves the records with stale pointers until they are
// set again.
std::vector<std::unique_ptr<EnergyTerm>> make_inertia_terms(fem::SolidData& solid, std::int32_t block_offset) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    terms.reserve(solid.inertia_groups.size());
    for (auto& group : solid.inertia_groups) {
        auto build = [&](auto& typed) {
            using G = std::remove_reference_t<decltype(typed)>;
            constexpr SolidDiscretization K = G::kind_value;
            // Decided at compile time, so the term is never instantiated for a linear kind; such a
            // group compiles to the throw alone.
            if constexpr (K == SolidDiscretization::tet_p2 || K == SolidDiscretization::hex_q2_serendipity ||
                          K == SolidDiscretization::hex_q2) {
                // Must precede any evaluation, because the terms dereference both pointers without
                // checking them.
                for (auto& rec : typed.elements) {
                    rec.x_hat = solid.x_hat.data();
                    rec.dt = &solid.dt;
                }
                terms.push_back(
                    std::make_unique<ConsistentMassTerm<K>>(block_offset, group->name, solid.node_count(), typed));
            } else {
                throw std::runtime_error("fem: " + group->name + " runs lumped mass");
            }
        };
        visit_inertia_group(*group, build);
    }
    return terms;
}

}  // namespace quoril
