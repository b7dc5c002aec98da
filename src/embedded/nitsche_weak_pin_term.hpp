#pragma once
// The weak-pin energy term family: one class per pair of element order
// (hex_q1, hex_q2, hex_q2_serendipity) and material model, 18 in all.
//
// NitscheWeakPinTerm evaluates the sum of the point kernels over the quadrature
// points of one pinned body. Its energy sums fixed chunks of points in chunk
// order and its gradient sums each touched node's point contributions in
// point order, so both are the same for any number of worker threads; the
// gradient's work and memory grow with the pinned points and the nodes they
// touch, never with the whole FEM block. Every Hessian block belongs to one
// point at a position fixed by the point index.
//
// GatedNitscheTerm owns the point tables and the inner term, contributes
// nothing while its pin is detached and re-derives every point's target from
// the pin's targets at the start of each solve, and its penalty's stiffening
// from the state there (a static solve whose targets stayed keeps what the
// last one found it needed, see begin_solve).
//
// The member definitions live in nitsche_weak_pin_term_impl.hpp and are
// compiled once per material model (nitsche_weak_pin_term_<material>.cpp).

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include <fmt/format.h>

#include "core/energy_term.hpp"
#include "core/entity.hpp"
#include "core/material_model.hpp"
#include "core/step_checkpoint.hpp"
#include "embedded/embedded_components.hpp"
#include "embedded/nitsche_point_kernels.hpp"
#include "embedded/nitsche_quad_point.hpp"
#include "fem/node_incidence.hpp"
#include "fem/solid_data.hpp"

namespace quoril {

inline constexpr std::string_view nitsche_term_name = "embedded_nitsche_weak_pin";

template <ElementOrder O, MaterialModel M>
class NitscheWeakPinTerm final : public EnergyTerm {
public:
    static constexpr ElementOrder order = O;
    static constexpr MaterialModel material = M;
    static constexpr int n = NitscheElement<O>::n;
    using Point = NitscheQuadPointOf<O, M>;

    // The tables belong to the caller and must outlive the term unchanged in
    // shape; node ids must lie in [0, node_count). With
    // project_positive_definite the points' local matrices are formed with
    // the material's projected dP/dF.
    NitscheWeakPinTerm(std::int32_t dof_offset, std::int32_t node_count, const PointNodeRows* point_nodes,
                       const std::vector<Point>* points, bool project_positive_definite = false);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    // Points times n^2 3x3 blocks.
    std::int64_t hessian_nnz_estimate() const override { return point_count() * n * n; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

    // Sets every point's stiffening from the body's positions x (its first
    // node at x[0]); called at the start of each solve, so that the line
    // search minimises one function.
    // margin: nitsche::stiffening_margin of the pin's gamma.
    // With targets_moved each point's gap_start is its gap at x, else 0;
    // without guards_act every guard point's is infinite, so it never acts.
    // With keep_held every point keeps the larger of the stiffening it holds
    // and the one at x.
    static void refresh_stiffening(const double* x, const PointNodeRows& point_nodes, std::vector<Point>& points,
                                   double margin = 1.0, bool targets_moved = false, bool guards_act = true,
                                   bool keep_held = false);
    // Within a solve: the stiffening at x of every point into scratch (one
    // entry per point); when some point's has grown past
    // stiffening_refresh_ratio times the one it holds, every point takes the
    // larger of the two and true is returned. Otherwise nothing changes.
    static bool raise_stiffening(const double* x, const PointNodeRows& point_nodes, std::vector<Point>& points,
                                 std::vector<double>& scratch, double margin = 1.0);

    // Every point's position at x into out (3 per point).
    static void point_positions(const double* x, const PointNodeRows& point_nodes, const std::vector<Point>& points,
                                std::vector<double>& out);
    // The gap |u| of q at position over its hex's edge (0 for a point without
    // gap_onset); a guard point's gap_onset is guard_onset of that edge.
    static double gap_in_voxels(const Point& q, const double* position,
                                double guard_onset = nitsche::guard_gap_onset);

    std::int64_t point_count() const { return static_cast<std::int64_t>(point_nodes_->rows()); }
    std::int32_t dof_offset() const { return dof_offset_; }
    std::int32_t node_count() const { return node_count_; }
    bool project_positive_definite() const { return project_positive_definite_; }
    // The points whose penalty the world grows
    // (nitsche::near_incompressible_factor; the onset depends on the world)
    // take the exact Hessian, projected or not, while exact_hessian is on.
    void set_static_world(bool is_static) { static_world_ = is_static; }
    void set_exact_hessian(bool exact) { exact_hessian_ = exact; }
    // With projected on, every point pushes the positive semi-definite part
    // of its matrix (nitsche::point_hessian_projected); the function stays.
    void set_projected(bool projected) { projected_ = projected; }
    bool projected() const { return projected_; }
    // Whether some point takes the exact Hessian while it is on.
    bool has_exact_points() const {
        for (const Point& p : *points_)
            if (nitsche::near_incompressible_factor(p.material_params[0], p.material_params[1], static_world_) > 1.0)
                return true;
        return false;
    }

    // Points per energy chunk: the fixed grouping of the energy sum.
    static constexpr std::int32_t energy_chunk = 16;

private:
    std::int32_t dof_offset_;
    std::string name_;
    std::int32_t node_count_;
    const PointNodeRows* point_nodes_;
    const std::vector<Point>* points_;
    bool project_positive_definite_;
    bool static_world_ = false;
    bool exact_hessian_ = true;
    bool projected_ = false;
    detail::NodeIncidence incidence_;  // point slots per touched node
    std::vector<double> point_forces_;  // 3n per point, reused across calls
    std::vector<double> chunk_energies_;
};

// x_bar of point i = the bary row's weights times the pin's target rows.
// Returns whether any point's target changed.
template <class Point>
bool recompute_nitsche_x_bars(const std::vector<PinBaryRow>& bary, const NitschePin& pin, std::vector<Point>& points) {
    if (bary.size() != points.size())
        throw std::runtime_error("recompute_nitsche_x_bars: bary table size mismatches data size");
    const RowMatX3d& T = pin.targets;
    bool changed = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PinBaryRow& r = bary[i];
        for (int c = 0; c < 3; ++c) {
            const double t = (r.weights[0] * T(r.vertex_ids[0], c) + r.weights[1] * T(r.vertex_ids[1], c)) +
                             r.weights[2] * T(r.vertex_ids[2], c);
            double& x_bar = points[i].x_bar[static_cast<std::size_t>(c)];
            changed = changed || t != x_bar;
            x_bar = t;
        }
    }
    return changed;
}

// What a weak-pin term is told about the world it solves in.
class WeakPinWorldKind {
public:
    virtual ~WeakPinWorldKind() = default;
    // In a static world the guard points never act (see begin_solve).
    virtual void set_static_world(bool is_static) = 0;
    // Whether the world's Newton systems are solved by conjugate gradients.
    virtual void set_iterative_solver(bool iterative) = 0;
};

template <ElementOrder O, MaterialModel M>
class GatedNitscheTerm final : public EnergyTerm, public StepCheckpoint, public WeakPinWorldKind {
public:
    using Inner = NitscheWeakPinTerm<O, M>;
    using Point = typename Inner::Point;

    explicit GatedNitscheTerm(const NitschePin* pin) : pin_(pin) {}
    GatedNitscheTerm(const GatedNitscheTerm&) = delete;
    GatedNitscheTerm& operator=(const GatedNitscheTerm&) = delete;
    ~GatedNitscheTerm() override { term_.reset(); }

    std::string_view name() const override { return nitsche_term_name; }
    // What the next solve compares its targets with (the last solve's
    // targets, and whether one ran) and the pin a static world holds
    // (begin_solve): a raised step leaves none of its own.
    void save_step_state() override {
        saved_solved_once_ = solved_once_;
        saved_x_bars_.resize(points_.size());
        saved_stiffening_.resize(points_.size());
        for (std::size_t i = 0; i < points_.size(); ++i) {
            saved_x_bars_[i] = points_[i].x_bar;
            saved_stiffening_[i] = points_[i].stiffening;
        }
        saved_last_positions_ = last_positions_;
        saved_hold_ = {held_, guards_on_, tighten_pending_, lagged_doublings_, indefinite_doublings_};
    }
    void restore_step_state() override {
        // A step taken back after its pin doubled its penalty for a Newton
        // matrix that would not factorise: tried again unchanged, it would
        // fail the same way, so it starts with the pin stiffened by the
        // doublings that solve made (as after a let-go, end_solve).
        const int doubled = indefinite_doublings_ - solve_start_doublings_;
        if (doubled > 0 && !(retry_growth_ > 1.0) && !start_positions_.empty()) arm_retry(std::ldexp(1.0, doubled));
        solved_once_ = saved_solved_once_;
        last_positions_ = saved_last_positions_;
        if (saved_x_bars_.size() != points_.size()) return;
        for (std::size_t i = 0; i < points_.size(); ++i) {
            points_[i].x_bar = saved_x_bars_[i];
            points_[i].stiffening = saved_stiffening_[i];
        }
        if (guards_on_ != saved_hold_.guards_on) set_static_guards(saved_hold_.guards_on);
        held_ = saved_hold_.held;
        tighten_pending_ = saved_hold_.tighten_pending;
        lagged_doublings_ = saved_hold_.lagged_doublings;
        indefinite_doublings_ = saved_hold_.indefinite_doublings;
    }
    void update(const Eigen::VectorXd& x) override {
        if (!detached()) term_->update(x);
    }
    // The stiffening a solve raised its pin to (within it, after an
    // indefinite matrix, at converged states that let a point go) is what
    // the pin needs to hold the body as it holds it. A static world's next
    // solve whose targets have not moved minimises the same function from
    // where the last one ended: it goes on with that pin (each point taking
    // the state's stiffening where that is larger), its guards as they were
    // and the raises it has had counted, so that they stay finitely many
    // over the steps as within a solve. Where the last one converged with a
    // point let go (unmet_at_converged), that state is its next pass's start:
    // the pin is raised there as refresh_lagged would, since a start that
    // already meets the tolerance takes no Newton step and is never
    // refreshed. Moved targets, a detached pin or a stepping world take the
    // stiffening from the state afresh.
    void begin_solve(const Eigen::VectorXd& x) override {
        if (detached()) {
            held_ = false;
            return;
        }
        // Targets set anew (or the first solve): the gaps they open are the
        // pin's to close, not a mode creeping open (NitscheQuadPoint::gap_start).
        const bool moved = (pin_ && recompute_nitsche_x_bars(bary_, *pin_, points_)) || !solved_once_;
        solved_once_ = true;
        const bool keep = static_world_ && held_ && !moved;
        if (!keep) {
            if (guards_on_) set_static_guards(false);
            indefinite_doublings_ = 0;
            lagged_doublings_ = 0;
            tighten_pending_ = false;
        }
        Inner::refresh_stiffening(x.data() + term_->dof_offset(), point_nodes_, points_, stiffening_margin_, moved,
                                  !static_world_ || guards_on_, keep);
        solve_start_doublings_ = indefinite_doublings_;
        held_ = static_world_;
        stiffen_pending_ = false;
        term_->set_projected(false);
        term_->set_exact_hessian(true);
        exact_hessian_ = term_->has_exact_points();
        take_start_limits(x);
        if (retry_growth_ > 1.0) {
            point_targets(targets_scratch_);
            if (start_positions_ == retry_start_ && targets_scratch_ == retry_targets_)
                for (Point& p : points_) p.stiffening *= retry_growth_;
            retry_growth_ = 1.0;
        }
        if (tighten_pending_) {
            tighten_pending_ = false;
            hold_tighter(x);
        }
        term_->begin_solve(x);
    }
    // The penalty follows the state's stiffening within a solve too, once it
    // has grown well past what begin_solve took: a solve that starts at rest
    // (a static one, a step that bounces far) would otherwise hold a stretched
    // layer with the rest penalty, which cannot.
    // A pin whose matrix conjugate gradients found indefinite at the last
    // iterate (project_after_indefinite) is stiffened here as after a failed
    // factorisation, and its matrix is tried unprojected again.
    bool refresh_within_solve(const Eigen::VectorXd& x) override {
        if (detached()) return false;
        bool changed = false;
        if (stiffen_pending_) {
            stiffen_pending_ = false;
            if (stiffen()) {
                term_->set_projected(false);
                changed = true;
            }
        }
        return Inner::raise_stiffening(x.data() + term_->dof_offset(), point_nodes_, points_, stiffening_scratch_,
                                       stiffening_margin_) ||
               changed;
    }
    // Conjugate gradients that meet the indefinite part a soft pin adds
    // would return a direction that need not descend, and the line search
    // would hold the state where it is, step after step. A world on them
    // takes the pin's positive semi-definite part for the rest of the
    // iteration instead (the function stays, the direction descends), and
    // the pin is stiffened at the next iterate: the direct path's cure with
    // the one change of function it needs deferred to where the solver
    // measures everything afresh. A direct solve stiffens at once
    // (stiffen_after_indefinite).
    // A static solve on them, with no inertia in its matrix, is not
    // projected: where the direction they return climbs, the pin is
    // stiffened at once (stiffen_after_indefinite), as on the direct solver.
    bool can_project_after_indefinite() const override {
        return iterative_ && !static_world_ && !detached() && term_ && !term_->projected();
    }
    bool project_after_indefinite(const Eigen::VectorXd& /*x*/) override {
        if (!can_project_after_indefinite()) return false;
        term_->set_projected(true);
        stiffen_pending_ = true;
        return true;
    }
    // A Newton matrix that cannot be factorised with the pin attached: the
    // penalty's share of it only grows with beta while the traction terms'
    // indefinite share shrinks as 1 / beta, so doubling every point's
    // stiffening a few times restores it wherever the pin is the cause.
    // Points on their exact Hessian first go back to the tangent without the
    // traction's curvature (projected if the world projects) for the rest of
    // the solve: near the least gamma the exact one can be indefinite where
    // that is not (the static nu 0.45 column on linear hexes).
    bool stiffen_after_indefinite(const Eigen::VectorXd& /*x*/) override {
        if (detached()) return false;
        return stiffen();
    }
    // A solve that converged with a pinned point more than held_voxels voxels
    // from its target did not hold the pin: the penalty, set from the state
    // at the start, is too soft for the state reached (a driven pin, a
    // stretched nearly incompressible layer). The gap a penalty lets open
    // under the same pull shrinks as 1 / beta, so every point's stiffening
    // grows by what brings the largest gap to half the bound (at least
    // twice), finitely often, and the solve goes on with the stiffer pin;
    // one that cannot settle it ends unconverged rather than let go.
    // In a static solve the guard points are inert (set_static_world), and a
    // corner between the rule's points that opens past the bound is a mode
    // no penalty on those points reaches: there the guards take hold first,
    // from the rule points' onset, so that they hold the corners as the
    // rule's points are held.
    bool refresh_lagged(const Eigen::VectorXd& x) override { return !detached() && hold_tighter(x); }
    // A converged static state whose pinned point is farther than
    // held_voxels from its target once the stiffening above has run its
    // course: the solver's tolerance allows it (tolerance x dt of position,
    // two voxels or more in a long static step), the pin does not. A dynamic
    // step's pin follows moving targets with a lag of its own, which the
    // let-go bound judges.
    std::string unmet_at_converged(const Eigen::VectorXd& x) override {
        if (detached() || !static_world_) return {};
        const double off = largest_gap(x);
        if (!(off > held_voxels)) return {};
        tighten_pending_ = true;
        return fmt::format("the weak pin of {} holds a point {:.3g} voxels from its target, more than the {:g} it holds "
                           "within; allow more lag passes (NewtonConfig(max_lag_passes=...)), where each stiffens the pin "
                           "for the state the last one reached, or tighten NewtonConfig(tolerance=...) or take a "
                           "smaller time step (a converged state is within tolerance x dt of the minimiser, static "
                           "steps too)",
                           entity_to_string(body_), off, held_voxels);
    }
    // A pinned point within this many voxel edges of its target is held.
    static constexpr double held_voxels = 0.5;
    // A solve that ends with a pinned point more than let_go_voxels voxels
    // from its target (targets thrown far in one step) did not hold the pin,
    // converged or not: the step raises and is taken back, and the world
    // goes on from the state before it. A point the body's momentum carries
    // off has the gap it began with as its bound (take_start_limits):
    // raising there, where a step with fewer iterations than it needs ends
    // part of the way in, would leave the world where nothing but walking
    // the targets back moved it again.
    void end_solve(const Eigen::VectorXd& x) override {
        if (detached()) return;
        Inner::point_positions(x.data() + term_->dof_offset(), point_nodes_, points_, end_positions_);
        double off = 0.0, limit = let_go_voxels;
        for (std::size_t p = 0; p < points_.size(); ++p) {
            const double g = Inner::gap_in_voxels(points_[p], &end_positions_[3 * p], guard_onset());
            if (g > let_go_limits_[p] && g > off) {
                off = g;
                limit = let_go_limits_[p];
            }
        }
        if (off > 0.0) {
            arm_retry(growth_for_gap(off));
            throw std::runtime_error(fmt::format(
                "embedded weak pin: the step ended with a pinned point {:.6g} voxels from its target (more than {:g}), "
                "so the pin let go of it; the step was not taken (move the targets by less per step; the next step "
                "starts with the pin stiffened for that gap)",
                off, limit));
        }
        term_->end_solve(x);
    }
    static constexpr double let_go_voxels = 2.0;
    static_assert(nitsche::traction_gap_reach == let_go_voxels, "the traction term is plain wherever the pin holds");
    double energy(const Eigen::VectorXd& x) override { return detached() ? 0.0 : term_->energy(x); }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        if (!detached()) term_->gradient(x, g);
    }
    std::int64_t hessian_nnz_estimate() const override { return detached() ? 0 : term_->hessian_nnz_estimate(); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override {
        if (!detached()) term_->hessian(x, assembler);
    }
    // Gamma is baked at the first step: the remedy names what a stepped
    // world can still do. A static step has nothing else to hold the body
    // a detached pin frees.
    IndefiniteCause indefinite_cause(bool static_steps) const override {
        if (detached()) return {};
        return {"a weak pin too soft for its triangles (term \"" + std::string(name()) + "\")",
                static_steps ? "build the world anew with a larger gamma for the weak pin"
                             : "detach the weak pin (its gamma is fixed once the world has stepped; a larger one "
                               "needs a world built anew)"};
    }
    void set_iterative_solver(bool iterative) override { iterative_ = iterative; }

    // The guard points hold a mode that creeps open step after step, which
    // only steps with inertia have; in a static solve they would act on the
    // transient iterates of a column stretching from rest, and the solve
    // would end where they caught it (the nu 0.3 column: 586 iterations and
    // corners 0.44 voxel off, against 294 and 0.15 without them). Its
    // let-go is still caught by end_solve.
    // A static world also takes the penalty of a nearly incompressible body
    // from a lower ratio (nitsche::near_incompressible_factor).
    // Wherever that penalty grows, static or stepping, the points take the
    // exact Hessian, the traction's curvature along the gap included: the
    // projected tangent, far from that of a stretched nearly incompressible
    // layer, left Newton halving its steps to the end, and the exact dP/dF
    // without the curvature slowed linear hexes (the static nu 0.49 column
    // on q1: 632 iterations projected, 1739 exact without it, 480 with it).
    void set_static_world(bool is_static) override {
        static_world_ = is_static;
        scale_penalties();
        if (term_) term_->set_static_world(is_static);
    }

    // A null pin counts as attached.
    bool detached() const { return pin_ && pin_->detached; }

    // Builds the point tables in place, then the inner term over them.
    void build(const fem::SolidData& solid, const EmbeddedSurface& surface, const NitscheConfig& config,
               std::int32_t dof_offset, const FemBodyRange& body, bool project_positive_definite = false);

    const PointNodeRows& point_nodes() const { return point_nodes_; }
    const std::vector<Point>& points() const { return points_; }
    const std::vector<PinBaryRow>& bary() const { return bary_; }
    Inner& inner() { return *term_; }

private:
    // A step taken back after it let go and tried again unchanged (the same
    // state, the same targets: a soft body near the least gamma that slid off
    // its pin within the step, its targets unmoved) would let go again, step
    // after step. That retry starts with every point's stiffening grown as
    // refresh_lagged grows it for the gap it let go at (after a matrix that
    // would not factorise, by the doublings its solve made:
    // restore_step_state); the solve after it takes the stiffening from the
    // state again. Any other next solve (the targets put back, say) is the
    // one the step before the raise would have led to. Not part of the step
    // state: the taking back must not forget it.
    double retry_growth_ = 1.0;
    std::vector<double> retry_start_, retry_targets_, targets_scratch_;
    // Arms that retry: growth for a retry of the running solve's start.
    void arm_retry(double growth) {
        retry_growth_ = growth;
        retry_start_ = start_positions_;
        point_targets(retry_targets_);
    }
    void point_targets(std::vector<double>& out) const {
        out.resize(3 * points_.size());
        for (std::size_t p = 0; p < points_.size(); ++p)
            for (std::size_t k = 0; k < 3; ++k) out[3 * p + k] = points_[p].x_bar[k];
    }
    const NitschePin* pin_;
    Entity body_ = null_entity;  // the pinned body, named in messages
    PointNodeRows point_nodes_;
    std::vector<Point> points_;
    std::vector<PinBaryRow> bary_;
    std::unique_ptr<Inner> term_;
    std::vector<double> stiffening_scratch_;  // one entry per point, reused
    // Every point's position where the last solve began (3 per point; empty
    // before the first), where the running one began, and where it ended.
    std::vector<double> last_positions_, saved_last_positions_, start_positions_, end_positions_;
    // Every point's let-go bound in the running solve, in voxels.
    std::vector<double> let_go_limits_;
    // At the start of a solve: a point whose course over the step, at the
    // velocity it arrives with (its position less where the last solve
    // began, taken once more), ends more than let_go_voxels farther from its
    // target than it starts is carried off by the body's momentum, a gap no
    // pin can close at once (a body thrown and its targets put back): it lets
    // go only if the solve ends it farther than it began. Every other point
    // lets go past let_go_voxels, whatever gap it starts with: a body nearly
    // at rest whose targets jumped far is not carried anywhere, and a
    // solve that ends it part of the way did not hold it. A static world has
    // no momentum.
    void take_start_limits(const Eigen::VectorXd& x) {
        Inner::point_positions(x.data() + term_->dof_offset(), point_nodes_, points_, start_positions_);
        let_go_limits_.assign(points_.size(), let_go_voxels);
        const bool moving = !static_world_ && last_positions_.size() == start_positions_.size();
        for (std::size_t p = 0; moving && p < points_.size(); ++p) {
            const double* now = &start_positions_[3 * p];
            const double* last = &last_positions_[3 * p];
            const double course[3] = {(now[0] - last[0]) + now[0], (now[1] - last[1]) + now[1],
                                      (now[2] - last[2]) + now[2]};
            const double g0 = Inner::gap_in_voxels(points_[p], now);
            if (Inner::gap_in_voxels(points_[p], course) > g0 + let_go_voxels)
                let_go_limits_[p] = std::max(let_go_voxels, g0);
        }
        last_positions_ = start_positions_;
    }
    double stiffening_margin_ = 1.0;          // of the pin's gamma, set by build
    // Doublings after a failed factorisation in the running solve: up to 4096
    // times the stiffening. With the penalty at 2 mu + lam, a static solve of
    // the stretched nu 0.49 column on quadratic hexes (gamma 10) failed to
    // factorise again and again over a thousand iterations and still raised
    // after 6 (64 times); with 12 it ran on.
    static constexpr int max_indefinite_doublings = 12;
    int indefinite_doublings_ = 0;
    int solve_start_doublings_ = 0;  // indefinite_doublings_ as the running solve began
    // Raises at converged states with a point let go (refresh_lagged) in a
    // solve: each at least halves what the gap can open under the same pull.
    static constexpr int max_lagged_doublings = 8;
    int lagged_doublings_ = 0;
    // A static solve's guard points, inert at its start, act from the rule
    // points' onset once a converged state let a corner go (refresh_lagged).
    bool guards_on_ = false;
    // The points hold what the last solve, a static one, left them (begin_solve).
    bool held_ = false;
    // The last solve converged with a point let go: the next one, if it
    // keeps the pin, raises it at its start.
    bool tighten_pending_ = false;
    struct Hold {
        bool held = false, guards_on = false, tighten_pending = false;
        int lagged_doublings = 0, indefinite_doublings = 0;
    };
    Hold saved_hold_;
    std::vector<double> saved_stiffening_;
    double guard_onset() const { return guards_on_ ? nitsche::gap_onset : nitsche::guard_gap_onset; }
    void set_static_guards(bool on) {
        // The onsets' ratio is a power of two: switching back restores them exactly.
        const double f = on ? nitsche::gap_onset / nitsche::guard_gap_onset : nitsche::guard_gap_onset / nitsche::gap_onset;
        for (Point& p : points_)
            if (nitsche::is_guard(p)) {
                p.gap_onset *= f;
                if (on) p.gap_start = 0.0;
            }
        guards_on_ = on;
    }
    bool iterative_ = false;         // the world solves by conjugate gradients
    bool stiffen_pending_ = false;   // projected after indefinite, stiffened at the next iterate
    // After an indefinite Newton matrix: the tangent without the traction's
    // curvature first (the function stays), then every point's stiffening
    // doubled, up to max_indefinite_doublings times in a solve.
    bool stiffen() {
        if (exact_hessian_) {
            exact_hessian_ = false;
            term_->set_exact_hessian(false);
            return true;
        }
        if (indefinite_doublings_ >= max_indefinite_doublings) return false;
        ++indefinite_doublings_;
        for (Point& p : points_) p.stiffening *= 2.0;
        return true;
    }
    // The largest gap of a pinned point from its target at x, in voxel edges;
    // with guard_off, also the largest of the guard points'.
    double largest_gap(const Eigen::VectorXd& x, double* guard_off = nullptr) {
        Inner::point_positions(x.data() + term_->dof_offset(), point_nodes_, points_, end_positions_);
        double off = 0.0;
        for (std::size_t p = 0; p < points_.size(); ++p) {
            const double g = Inner::gap_in_voxels(points_[p], &end_positions_[3 * p], guard_onset());
            off = std::max(off, g);
            if (guard_off != nullptr && nitsche::is_guard(points_[p])) *guard_off = std::max(*guard_off, g);
        }
        return off;
    }
    // The growth of every point's stiffening that brings a gap of off voxels
    // to half the held bound under the same pull (gaps shrink as 1 / beta),
    // at least twice.
    static double growth_for_gap(double off) { return std::max(2.0, 2.0 * off / held_voxels); }
    // refresh_lagged at x, the pin attached.
    bool hold_tighter(const Eigen::VectorXd& x) {
        if (lagged_doublings_ >= max_lagged_doublings) return false;
        double guard_off = 0.0;
        const double off = largest_gap(x, &guard_off);
        if (!(off > held_voxels)) return false;
        if (static_world_ && !guards_on_ && guard_off > held_voxels) {
            set_static_guards(true);
            return true;
        }
        ++lagged_doublings_;
        const double growth = growth_for_gap(off);
        for (Point& p : points_) p.stiffening *= growth;
        return true;
    }
    bool exact_hessian_ = false;  // some point on its exact Hessian in the running solve
    bool solved_once_ = false;
    bool saved_solved_once_ = false;
    bool static_world_ = false;
    std::vector<double> base_penalty_factors_;  // gamma s / h of every point, set by build
    // Every point's penalty factor: its base times the near-incompressible
    // factor of its material in this kind of world (exactly the base where
    // that is 1).
    void scale_penalties() {
        for (std::size_t i = 0; i < points_.size(); ++i) {
            const double f = nitsche::near_incompressible_factor(points_[i].material_params[0],
                                                                 points_[i].material_params[1], static_world_);
            points_[i].penalty_factor = f > 1.0 ? base_penalty_factors_[i] * f : base_penalty_factors_[i];
        }
    }
    std::vector<std::array<double, 3>> saved_x_bars_;
};

// The member of the surface's order and the body's material, built with its
// points; project_positive_definite as the world's Newton setting. pin may be
// null (targets then stay at the rest vertices). Throws
// "embedded: unknown ElementOrder", the discretization mismatch message,
// "constitutive: unknown MaterialModel" or the point builder's failures;
// nothing survives a failure.
std::unique_ptr<EnergyTerm> make_nitsche_weak_pin_term(const fem::SolidData& solid_data,
                                                       const EmbeddedSurface& surface, const NitscheConfig& config,
                                                       const NitschePin* pin, std::int32_t dof_offset,
                                                       const FemBodyRange& body,
                                                       bool project_positive_definite = false);

// One member, made and built (defined with the member's instantiation).
template <ElementOrder O, MaterialModel M>
std::unique_ptr<EnergyTerm> make_gated_nitsche_term(const fem::SolidData& solid_data, const EmbeddedSurface& surface,
                                                    const NitscheConfig& config, const NitschePin* pin,
                                                    std::int32_t dof_offset, const FemBodyRange& body,
                                                    bool project_positive_definite);

}  // namespace quoril
