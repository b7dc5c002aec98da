/*
 * Evaluates a quadrature-point energy that ties an embedded surface to target positions, together
 * with its gradient and Hessian, and keeps the stiffening and starting gap stored with each point.
 * The work follows one pattern: a parallel loop over points gathers the n nodes of a point and
 * passes them to the nitsche kernels, and the result goes to a slot that belongs to that point or
 * chunk, so tasks need no locks. GatedNitscheTerm::build fills the point tables, scales their
 * penalties and then creates the inner term, which reads the tables through pointers. The tables
 * must therefore outlive the inner term and keep their row count.
 */
#pragma once
// Member definitions of the weak-pin terms; included only by the
// per-material translation units, which instantiate the three orders.

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_group.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/task_grain.hpp"
#include "embedded/nitsche_point_kernels.hpp"
#include "embedded/nitsche_weak_pin_term.hpp"

namespace quoril {

namespace nitsche_detail {

// Copies the coordinates of N nodes into the columns of X. The ids count from the start of x, so
// energy, gradient and hessian add dof_offset_ to the pointer before they call this.
template <int N>
inline void gather(const double* x, const std::int32_t* ids, nitsche::NodeColumns<N>& X) {
    for (int i = 0; i < N; ++i) {
        // Three doubles per node: id 5 reads x[15] to x[17]. The id is widened before the
        // multiplication, so large ids do not overflow 32 bits.
        const double* p = x + 3 * std::int64_t(ids[i]);
        X(0, i) = p[0];
        X(1, i) = p[1];
        X(2, i) = p[2];
    }
}

// Each point's stiffening at the state x, handed to store(p, k), in parallel
// over points.
template <int N, MaterialModel M, class Point, class Store>
void each_stiffening(const double* x, const std::int32_t* ids, const Point* pts, std::int64_t P, double margin,
                     Store store) {
    // Calls to store run concurrently and in no fixed order, with each p passed once, so a store
    // callback may write only to data owned by p.
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, P, costly_grain(P)),
        [&](const tbb::blocked_range<std::int64_t>& r) {
            // One buffer per task range: it is reused from point to point but not shared between
            // tasks.
            nitsche::NodeColumns<N> X;
            for (std::int64_t p = r.begin(); p < r.end(); ++p) {
                gather<N>(x, ids + p * N, X);
                store(p, nitsche::point_stiffening<M>(pts[p], X, margin));
            }
        },
        tbb::auto_partitioner(), context);
}

}  // namespace nitsche_detail

// Keeps both table pointers without copying the tables. All checks run before the incidence is
// built, so the loops can later index nodes and points without testing them again. That holds
// while the tables keep their size and ids.
template <ElementOrder O, MaterialModel M>
NitscheWeakPinTerm<O, M>::NitscheWeakPinTerm(std::int32_t dof_offset, std::int32_t node_count,
                                             const PointNodeRows* point_nodes, const std::vector<Point>* points,
                                             bool project_positive_definite)
    : dof_offset_(dof_offset),
      name_(nitsche_term_name),
      node_count_(node_count),
      point_nodes_(point_nodes),
      points_(points),
      project_positive_definite_(project_positive_definite) {
    // Must come first, since the next statement already dereferences point_nodes_.
    if (!point_nodes_ || !points_) throw std::invalid_argument("NitscheWeakPinTerm: the point tables are null");
    const std::int64_t P = point_nodes_->rows();
    // An empty table passes with whatever column count it has; the width counts once there is a
    // row to read.
    if (P != static_cast<std::int64_t>(points_->size()) || (P > 0 && point_nodes_->cols() != n))
        throw std::invalid_argument("NitscheWeakPinTerm: point_nodes and points disagree in size");
    if (dof_offset_ < 0 || node_count_ < 0)
        throw std::invalid_argument("NitscheWeakPinTerm: negative dof_offset or node_count");
    const std::int32_t* ids = point_nodes_->data();
    // The ids are walked as one flat array with n per point, so k / n recovers the point for the
    // message: with n = 8, k = 19 belongs to point 2.
    for (std::int64_t k = 0; k < P * n; ++k)
        if (ids[k] < 0 || ids[k] >= node_count_)
            throw std::invalid_argument("NitscheWeakPinTerm: point " + std::to_string(k / n) + " refers to node " +
                                        std::to_string(ids[k]) + " outside [0, " + std::to_string(node_count_) +
                                        ")");
    // The limit applies to P * n, the number of point-node slots, and not just to P. With n = 27
    // the largest accepted P is 2147483647 / 27 = 79536431. It also makes the narrowing cast of P
    // below lossless.
    if (P > std::numeric_limits<std::int32_t>::max() / n)
        throw std::length_error("NitscheWeakPinTerm: too many quadrature points (" + std::to_string(P) + ")");
    incidence_.build(ids, static_cast<std::int32_t>(P), n, node_count_);
}

// Updates the points in place in two passes: first the stiffening at state x, then gap_start from
// the same state. An empty point list returns before any pointer is used.
template <ElementOrder O, MaterialModel M>
void NitscheWeakPinTerm<O, M>::refresh_stiffening(const double* x, const PointNodeRows& point_nodes,
                                                  std::vector<Point>& points, double margin, bool targets_moved,
                                                  bool guards_act, bool keep_held) {
    const std::int64_t P = static_cast<std::int64_t>(points.size());
    if (P <= 0) return;
    Point* pts = points.data();
    nitsche_detail::each_stiffening<n, M>(x, point_nodes.data(), pts, P, margin,
                                          [pts, keep_held](std::int64_t p, double k) {
                                              // With keep_held the value can only rise: a held 4
                                              // and a fresh 3 stay at 4, while without it the
                                              // point drops to 3. If k is NaN, std::max returns
                                              // its first argument, so the held value survives.
                                              pts[p].stiffening = keep_held ? std::max(pts[p].stiffening, k) : k;
                                          });
    // The gap each point starts the solve with (NitscheQuadPoint::gap_start).
    const std::int32_t* ids = point_nodes.data();
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, P, query_grain(P)),
        [&](const tbb::blocked_range<std::int64_t>& r) {
            nitsche::NodeColumns<n> X;
            for (std::int64_t p = r.begin(); p < r.end(); ++p) {
                // A guard point that does not act gets an infinite starting gap and skips the
                // gather and the kinematics.
                if (!guards_act && nitsche::is_guard(pts[p])) {
                    pts[p].gap_start = std::numeric_limits<double>::infinity();
                    continue;
                }
                nitsche_detail::gather<n>(x, ids + p * n, X);
                // The kinematics are evaluated only if the targets moved; otherwise the starting
                // gap is set to zero, whatever gap the state x has.
                pts[p].gap_start = targets_moved ? nitsche::point_kinematics(pts[p], X).u.norm() : 0.0;
            }
        },
        tbb::auto_partitioner(), context);
}

// Raises the stored stiffening only if some non-guard point has outgrown its held value by more
// than stiffening_refresh_ratio, and returns whether that happened. Were the ratio 2 and the held
// value 10, a fresh 19 would change nothing and a fresh 21 would trigger the update.
template <ElementOrder O, MaterialModel M>
bool NitscheWeakPinTerm<O, M>::raise_stiffening(const double* x, const PointNodeRows& point_nodes,
                                                std::vector<Point>& points, std::vector<double>& scratch,
                                                double margin) {
    const std::int64_t P = static_cast<std::int64_t>(points.size());
    if (P <= 0) return false;
    // Fresh values go to the caller's scratch buffer, so the points stay untouched until the
    // decision is made. Reusing the buffer across calls saves an allocation.
    scratch.resize(static_cast<std::size_t>(P));
    const std::int32_t* ids = point_nodes.data();
    Point* pts = points.data();
    double* k = scratch.data();
    nitsche_detail::each_stiffening<n, M>(x, ids, pts, P, margin, [k](std::int64_t p, double kp) { k[p] = kp; });
    // The scan stops at the first point that triggers. A NaN fresh value compares false and does
    // not trigger.
    bool grown = false;
    // Guard points (nitsche::is_guard) sit at piece corners, where the field
    // differs from the rule's points: they follow, they do not trigger.
    for (std::int64_t p = 0; p < P && !grown; ++p)
        grown = !nitsche::is_guard(pts[p]) && k[p] > nitsche::stiffening_refresh_ratio * pts[p].stiffening;
    if (!grown) return false;
    // One trigger updates the whole set, guards included. Taking the maximum means no point is
    // lowered, even where its fresh value is smaller.
    for (std::int64_t p = 0; p < P; ++p) pts[p].stiffening = std::max(pts[p].stiffening, k[p]);
    return true;
}

// Writes the current position of point p to out[3p] through out[3p + 2]. An empty point list
// leaves out empty.
template <ElementOrder O, MaterialModel M>
void NitscheWeakPinTerm<O, M>::point_positions(const double* x, const PointNodeRows& point_nodes,
                                               const std::vector<Point>& points, std::vector<double>& out) {
    const std::int64_t P = static_cast<std::int64_t>(points.size());
    out.resize(static_cast<std::size_t>(3 * P));
    const std::int32_t* ids = point_nodes.data();
    const Point* pts = points.data();
    double* pos = out.data();
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, P, query_grain(P)),
        [&](const tbb::blocked_range<std::int64_t>& r) {
            nitsche::NodeColumns<n> X;
            for (std::int64_t p = r.begin(); p < r.end(); ++p) {
                nitsche_detail::gather<n>(x, ids + p * n, X);
                const Eigen::Vector3d u = nitsche::point_kinematics(pts[p], X).u;
                // The kinematics give u as the offset from the target x_bar, so adding x_bar back
                // yields the position. gap_in_voxels does the reverse subtraction on such a
                // position.
                for (int c = 0; c < 3; ++c) pos[3 * p + c] = u[c] + pts[p].x_bar[static_cast<std::size_t>(c)];
            }
        },
        tbb::auto_partitioner(), context);
}

// Measures the distance from position to the target in units of gap_onset / onset. For example,
// gap_onset = 0.02 with an onset of 0.5 gives a unit of 0.04, so a distance of 0.01 returns 0.25.
// For guard points, guard_onset must be the factor their gap_onset was set with, or the unit comes
// out wrong.
template <ElementOrder O, MaterialModel M>
double NitscheWeakPinTerm<O, M>::gap_in_voxels(const Point& q, const double* position, double guard_onset) {
    // Written as a negated comparison so that NaN returns zero too, along with zero and negative
    // values, before the division.
    if (!(q.gap_onset > 0.0)) return 0.0;
    const double onset = nitsche::is_guard(q) ? guard_onset : nitsche::gap_onset;
    const Eigen::Vector3d u(position[0] - q.x_bar[0], position[1] - q.x_bar[1], position[2] - q.x_bar[2]);
    return u.norm() / (q.gap_onset / onset);
}

// Sums the point energies in fixed chunks of energy_chunk points. The chunk borders depend on P
// alone, so floating-point rounding does not vary with the number of threads. chunk_energies_ is a
// shared member buffer, so two calls on the same term must not overlap.
template <ElementOrder O, MaterialModel M>
double NitscheWeakPinTerm<O, M>::energy(const Eigen::VectorXd& x) {
    const std::int64_t P = point_count();
    if (P <= 0) return 0.0;
    const double* xp = x.data() + dof_offset_;
    const std::int32_t* ids = point_nodes_->data();
    const Point* pts = points_->data();
    // Rounds up: if energy_chunk were 64, P = 130 would give 129 / 64 + 1 = 3 chunks, the last
    // holding points 128 and 129. P is positive here, so P - 1 cannot go negative.
    const std::int64_t chunks = (P - 1) / energy_chunk + 1;
    chunk_energies_.resize(static_cast<std::size_t>(chunks));
    double* sums = chunk_energies_.data();
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, chunks, chunk_grain(P, chunks, kCostlyLoopItems)),
        [&](const tbb::blocked_range<std::int64_t>& r) {
            nitsche::NodeColumns<n> X;
            for (std::int64_t c = r.begin(); c < r.end(); ++c) {
                const std::int64_t b = c * energy_chunk, e = std::min(P, b + energy_chunk);
                double s = 0.0;
                for (std::int64_t p = b; p < e; ++p) {
                    nitsche_detail::gather<n>(xp, ids + p * n, X);
                    s += nitsche::point_energy<M>(pts[p], X);
                }
                sums[c] = s;
            }
        },
        tbb::auto_partitioner(), context);
    // Added serially in chunk order; a parallel reduction could group the terms differently from
    // run to run.
    double total = 0.0;
    for (std::int64_t c = 0; c < chunks; ++c) total += sums[c];
    return total;
}

// Works in two stages, because points that share a node would collide if they wrote to g directly:
// each point first stores its forces in point_forces_, then the incidence gathers them by node. g
// is not cleared here, and point_forces_ is shared by all calls on this term.
template <ElementOrder O, MaterialModel M>
void NitscheWeakPinTerm<O, M>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const std::int64_t P = point_count();
    if (P <= 0) return;
    const double* xp = x.data() + dof_offset_;
    const std::int32_t* ids = point_nodes_->data();
    const Point* pts = points_->data();
    point_forces_.resize(static_cast<std::size_t>(P * 3 * n));
    double* forces = point_forces_.data();
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, P, costly_grain(P)),
        [&](const tbb::blocked_range<std::int64_t>& r) {
            nitsche::NodeColumns<n> X, G;
            for (std::int64_t p = r.begin(); p < r.end(); ++p) {
                nitsche_detail::gather<n>(xp, ids + p * n, X);
                nitsche::point_gradient<M>(pts[p], X, G);
                // Point p owns 3 * n doubles from p * 3 * n on; with n = 8, point 2 starts at 48.
                // The layout must match what incidence_ was built for.
                Eigen::Map<nitsche::NodeColumns<n>>(forces + p * 3 * n) = G;
            }
        },
        tbb::auto_partitioner(), context);
    // Each touched node sums its slots in point order: thread-count independent.
    incidence_.add_to(forces, g.data() + dof_offset_);
}

// Writes one 3x3 block for each ordered node pair of each point, both triangles included. Points
// that share nodes produce separate blocks with the same row and column.
template <ElementOrder O, MaterialModel M>
void NitscheWeakPinTerm<O, M>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name_, true);
    const std::int64_t P = point_count();
    // Space for the whole term is reserved once, before the parallel loop, so tasks fill fixed
    // places and the block array does not grow under them.
    const std::int64_t first = acc.reserve_hessian_blocks(P * n * n);
    // Blocks are numbered by node, not by dof: an offset of 30 dofs becomes 10 nodes. The integer
    // division needs dof_offset_ to be a multiple of 3.
    const std::int32_t node_offset = dof_offset_ / 3;
    if (P <= 0) return;
    const double* xp = x.data() + dof_offset_;
    const std::int32_t* ids = point_nodes_->data();
    const Point* pts = points_->data();
    // Taken after the reservation, which may move the array.
    HessianBlock3* blocks = acc.blocks.data();
    const bool project = project_positive_definite_;
    const bool projected = projected_;

    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, P, costly_grain(P)),
        [&](const tbb::blocked_range<std::int64_t>& r) {
            nitsche::NodeColumns<n> X;
            nitsche::LocalHessian<n> H;
            for (std::int64_t p = r.begin(); p < r.end(); ++p) {
                const std::int32_t* row = ids + p * n;
                nitsche_detail::gather<n>(xp, row, X);
                // projected_ takes precedence: the project and exact settings are not consulted on
                // this path.
                if (projected) {
                    nitsche::point_hessian_projected<M>(pts[p], X, H);
                } else {
                    // Where the penalty grows, the pin's Hessian is its exact one.
                    const bool exact = exact_hessian_ && nitsche::near_incompressible_factor(
                                                             pts[p].material_params[0], pts[p].material_params[1],
                                                             static_world_) > 1.0;
                    // An exact point is passed on unprojected even when projection was requested,
                    // so its contribution may be indefinite.
                    nitsche::point_hessian<M>(pts[p], X, H, project && !exact, exact);
                }
                // Pair (i, j) of point p lands at first + p * n * n + i * n + j. With n = 8, p =
                // 2, i = 1 and j = 3 that is first + 139.
                HessianBlock3* out = blocks + first + p * n * n;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) {
                        HessianBlock3& b = out[i * n + j];
                        b.row = node_offset + row[i];
                        b.col = node_offset + row[j];
                        for (int a = 0; a < 3; ++a)
                            for (int c = 0; c < 3; ++c) b.values[std::size_t(3 * a + c)] = H(3 * i + a, 3 * j + c);
                    }
            }
        },
        tbb::auto_partitioner(), context);
}

// Fills the tables and creates the inner term, in an order that matters: the points must exist
// before their factors are saved and scaled, and the inner constructor checks the finished tables.
// The inner term points at members of this object, so the object must stay at its address
// afterwards.
template <ElementOrder O, MaterialModel M>
void GatedNitscheTerm<O, M>::build(const fem::SolidData& solid, const EmbeddedSurface& surface,
                                   const NitscheConfig& config, std::int32_t dof_offset, const FemBodyRange& body,
                                   bool project_positive_definite) {
    body_ = body.entity;
    if (pin_) {
        build_nitsche_points<O, M>(solid, surface, config, pin_->targets, point_nodes_, points_, body, &bary_);
    } else {
        // Without a pin, the surface's own vertex rows V0 serve as the targets.
        const NitscheTargetRows rest = surface.V0;
        build_nitsche_points<O, M>(solid, surface, config, rest, point_nodes_, points_, body, &bary_);
    }
    // Saved before scale_penalties runs, so the unscaled factor of each point remains available by
    // index.
    base_penalty_factors_.resize(points_.size());
    for (std::size_t i = 0; i < points_.size(); ++i) base_penalty_factors_[i] = points_[i].penalty_factor;
    scale_penalties();
    term_ = std::make_unique<Inner>(dof_offset, solid.node_count(), &point_nodes_, &points_,
                                    project_positive_definite);
    stiffening_margin_ = nitsche::stiffening_margin(config.gamma);
}

// Creates the term on the heap before calling build, which gives the members that the inner term
// points to a stable address. A null pin selects V0 as the targets.
template <ElementOrder O, MaterialModel M>
std::unique_ptr<EnergyTerm> make_gated_nitsche_term(const fem::SolidData& solid_data, const EmbeddedSurface& surface,
                                                    const NitscheConfig& config, const NitschePin* pin,
                                                    std::int32_t dof_offset, const FemBodyRange& body,
                                                    bool project_positive_definite) {
    auto term = std::make_unique<GatedNitscheTerm<O, M>>(pin);
    term->build(solid_data, surface, config, dof_offset, body, project_positive_definite);
    return term;
}

// Emits the definitions for one material in all three element orders. A new order needs an entry
// in each of the three groups: the inner class, build and the factory. C++ allows one explicit
// instantiation definition per specialization in a program, so each material may be expanded in a
// single translation unit.
#define QUORIL_NITSCHE_INSTANTIATE(M)                                                                            \
    template class NitscheWeakPinTerm<ElementOrder::Linear, M>;                                                  \
    template class NitscheWeakPinTerm<ElementOrder::Quadratic, M>;                                               \
    template class NitscheWeakPinTerm<ElementOrder::QuadraticSerendipity, M>;                                    \
    template void GatedNitscheTerm<ElementOrder::Linear, M>::build(const fem::SolidData&, const EmbeddedSurface&, \
                                                                  const NitscheConfig&, std::int32_t,            \
                                                                  const FemBodyRange&, bool);                    \
    template void GatedNitscheTerm<ElementOrder::Quadratic, M>::build(                                           \
        const fem::SolidData&, const EmbeddedSurface&, const NitscheConfig&, std::int32_t, const FemBodyRange&,  \
        bool);                                                                                                   \
    template void GatedNitscheTerm<ElementOrder::QuadraticSerendipity, M>::build(                                \
        const fem::SolidData&, const EmbeddedSurface&, const NitscheConfig&, std::int32_t, const FemBodyRange&,  \
        bool);                                                                                                   \
    template std::unique_ptr<EnergyTerm> make_gated_nitsche_term<ElementOrder::Linear, M>(                       \
        const fem::SolidData&, const EmbeddedSurface&, const NitscheConfig&, const NitschePin*, std::int32_t,    \
        const FemBodyRange&, bool);                                                                              \
    template std::unique_ptr<EnergyTerm> make_gated_nitsche_term<ElementOrder::Quadratic, M>(                    \
        const fem::SolidData&, const EmbeddedSurface&, const NitscheConfig&, const NitschePin*, std::int32_t,    \
        const FemBodyRange&, bool);                                                                              \
    template std::unique_ptr<EnergyTerm> make_gated_nitsche_term<ElementOrder::QuadraticSerendipity, M>(         \
        const fem::SolidData&, const EmbeddedSurface&, const NitscheConfig&, const NitschePin*, std::int32_t,    \
        const FemBodyRange&, bool);

}  // namespace quoril
