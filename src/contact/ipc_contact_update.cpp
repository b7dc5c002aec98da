// The contact term's per-iterate work: the candidate update and active sets,
// the observer report, and the lagged friction set-up at the start of a solve.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <typeinfo>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "contact/active_sets.hpp"
#include "contact/contact_report.hpp"
#include "contact/ipc_contact_term.hpp"
#include "contact/lagged_friction.hpp"
#include "contact/plane_vertex_stencils.hpp"
#include "contact/start_state_check.hpp"
#include "geometry/lifted_point_gather.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril::contact {

namespace {

// 3n point-major doubles read as n x 3.
using RowPoints = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>;

// n x 3, column-major, from 3n point-major doubles.
Eigen::MatrixXd positions_matrix(const Eigen::VectorXd& p, std::int32_t n) { return RowPoints(p.data(), n, 3); }

// Bit for bit, so that a NaN state compares equal to itself.
bool same_bits(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0);
}

// Whether a point with fixed rows moved since the surfaces were last known
// apart (nothing checked yet counts as moved). Points whose rows follow a
// grid (particles) move by the transfers between steps and can be placed
// only before the first step; the full check takes them in whenever it runs.
bool fixed_points_moved(const StackedLift& lift, const Eigen::VectorXd& now, const Eigen::VectorXd& checked) {
    if (now.size() != checked.size()) return true;
    if (!lift.has_refresh) return !same_bits(now, checked);
    std::size_t first = 0;
    for (const Lift& m : lift.members) {
        const std::size_t n = 3 * static_cast<std::size_t>(std::max(m.num_points, 0));
        if (!m.refresh && n > 0 && std::memcmp(now.data() + first, checked.data() + first, sizeof(double) * n) != 0)
            return true;
        first += n;
    }
    return false;
}

// Scales each record's normal force by the least factor of its nodes.
template <class Record>
void scale_normal_forces(StencilSet<Record>& set, const Eigen::VectorXd& factor) {
    constexpr int N = Record::nodes;
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        double f = std::numeric_limits<double>::infinity();
        for (int k = 0; k < N; ++k)
            f = std::min(f, factor[set.indices[static_cast<std::size_t>(N) * i + static_cast<std::size_t>(k)]]);
        if (f < std::numeric_limits<double>::infinity()) set.records[i].lambda *= f;
    }
}

}  // namespace

void IpcContactTerm::update(const Eigen::VectorXd& x) {
    const Eigen::MatrixXd X = refresh_contact_sets(x);
    if (observer) report_prepare(X);
}

Eigen::MatrixXd IpcContactTerm::refresh_contact_sets(const Eigen::VectorXd& x) {
    // Back at the state the step bound swept from: the line search restored
    // it, and the next step bound sweeps a new motion.
    if (candidates_from_ccd && same_bits(x, step_start_dofs)) candidates_from_ccd = false;
    if (lift->has_refresh) lift->refresh_members();
    gather_lifted_points(*lift, x, positions);
    const Eigen::MatrixXd X = positions_matrix(positions, point_count);

    const double q = config.dhat + max_pair_offset;
    // Once a step bound has swept the motion, its candidates stand in for a
    // query of our own.
    if (!candidates_from_ccd) query_candidates(X, X, 0.5 * q);

    active.narrowphase(candidates, mesh, X, q);
    RestStateData rest;
    rest.mesh = &mesh;
    rest.vertex_surface = vertex_surface;
    rest.surface_offsets = surface_offsets;
    rest.surface_friction = surface_friction;
    rest.vertex_component = vertex_component;
    rest.dhat = config.dhat;
    update_active_sets(active, rest);
    drop_inactive_stencils(active, mesh, positions.data());
    write_barrier_sets(active, mesh, config.kappa, config.dhat, contact_vv, contact_ev, contact_ee, contact_fv);

    if (planes_usable()) {
        std::span<const double> weights;
        if (active.use_area_weights)
            weights = {mesh.vertex_weights.data(), static_cast<std::size_t>(mesh.vertex_weights.size())};
        build_plane_vertex_set(contact_pv, X, moving_vertices, planes.origins, planes.normals, vertex_offsets, weights,
                               config.kappa, config.dhat, pv_planes);
    } else {
        contact_pv.clear();
        pv_planes.clear();
    }
    return X;
}

void IpcContactTerm::check_start_state(const Eigen::VectorXd& x) {
    // A state that does not reach every DOF the surfaces read (a layout
    // without their blocks) has no surface positions to check.
    std::int64_t needed = 0;
    for (const StackedLiftEntry& e : lift->entries) {
        const std::int64_t span =
            e.dense_index >= 0 ? e.width : 3 * static_cast<std::int64_t>(std::min(e.group_count, 4));
        needed = std::max<std::int64_t>(needed, e.first_dof + span);
    }
    if (x.size() < needed) return;
    const Eigen::MatrixXd X = refresh_contact_sets(x);
    check_contact_start_state(*this, X);
    checked_positions = positions;
    // Placed anew: no Newton model led here.
    linearization_valid = false;
}

void IpcContactTerm::end_solve(const Eigen::VectorXd& x) {
    candidates_from_ccd = false;
    // The solve kept the surfaces apart, so its final state is a valid start.
    gather_lifted_points(*lift, x, positions);
    if (based_solve_ && friction_enabled) {
        settle_friction_debt();
        track_sliding();
    }
    checked_positions = positions;
}

void IpcContactTerm::report_prepare(const Eigen::MatrixXd& X) {
    // An observer of the base class itself asks for nothing and hears nothing.
    if (typeid(*observer) == typeid(ContactObserver)) return;
    ContactReport report = make_contact_report(*this);
    if (observer->wants_stencils()) build_contact_stencils(*this, X, report.stencils);
    observer->on_prepare(report);
}

void IpcContactTerm::begin_solve(const Eigen::VectorXd& x) {
    // Rows that follow a changing grid are rebuilt first: the old rows may
    // name nodes the state no longer has.
    if (lift->has_refresh) lift->refresh_members();
    // Something placed the surfaces anew since they were last known apart.
    gather_lifted_points(*lift, x, positions);
    // The last solve's model applies only where that solve left the surfaces.
    const bool from_last_solve = linearization_valid && same_bits(positions, checked_positions) &&
                                 linearized_positions.size() == positions.size();
    linearization_valid = false;
    secant_next_hessian_ = false;
    retake_ = Retake::None;
    if (fixed_points_moved(*lift, positions, checked_positions)) check_start_state(x);  // leaves positions at x
    if (!friction_enabled) return;
    lagged_positions = RowPoints(positions.data(), point_count, 3);  // into its own storage
    // The solve that led here ended within its tolerance of its minimiser,
    // about tolerance x dt; a stiff barrier's force at that state can be far
    // from the one that acted, so the normal forces are those of the model
    // that solve converged on.
    Eigen::MatrixXd& lin = scratch_.linearized;
    if (from_last_solve) lin = RowPoints(linearized_positions.data(), point_count, 3);
    const PositionsView lin_view(from_last_solve ? lin : lagged_positions);
    build_friction_sets(from_last_solve ? &lin_view : nullptr);
    based_solve_ = step_base != nullptr && step_base->active && step_base->lead.size() == x.size();
    secant_next_hessian_ = based_solve_;
    largest_refresh_total_ = 0.0;
    secant_points_valid_ = false;
    solve_hessians_ = 0;
    if (step_base != nullptr) {
        friction_loads(scratch_.load_before);
        mark_held_points(scratch_.load_before);
    }
    scratch_.muted.assign(surface_friction.size(), 0);
    if (based_solve_) {
        gather_step_base(x);
        scratch_.start_points = positions;
        rebase_friction(nullptr);
        // Each body's cap reference for this solve's refreshes: its start
        // load, or the load it carried over its last steps if that was more.
        // A chattering contact's load swings by tens in a few steps; capped
        // against the start alone, friction follows it down at once but up
        // only by the cap, and falls short of mu N on average.
        // The start loads themselves stay in solve_start_loads_ for the debt.
        surface_loads(scratch_.load_before, solve_start_loads_);
        std::vector<double>& start = scratch_.surface_start;
        start = solve_start_loads_;
        const double h = config.epsv > 0.0 ? epsv_dt / config.epsv : 0.0;
        refresh_caps(start, h);
        solve_pay_.clear();
        pay_retaken_ = h >= retaken_debt_min_step;
        pay_friction_debt(h);
    }
}

void IpcContactTerm::pay_friction_debt(double h) {
    const double keep = std::exp(-h / debt_time);
    const std::vector<double>& start = solve_start_loads_;
    friction_debt_.resize(start.size(), 0.0);
    loaded_time_.resize(start.size(), 0.0);
    std::vector<double>& pay = solve_pay_;
    pay.assign(start.size(), 1.0);
    bool any = false;
    for (std::size_t s = 0; s < start.size(); ++s) {
        // A body that lands, or starts without a load, owes nothing: an
        // impact's friction is held back on purpose.
        const bool landing = s < scratch_.surface_landing.size() && scratch_.surface_landing[s];
        if (landing || !(start[s] > 0.0)) {
            friction_debt_[s] = 0.0;
            loaded_time_[s] = 0.0;
            continue;
        }
        loaded_time_[s] += h;
        if (loaded_time_[s] < debt_settle_time) {
            friction_debt_[s] = 0.0;
            continue;
        }
        // A body that keeps sliding keeps its debt: the raise limit holds its
        // payments back while its load swings, and lapsing then took off
        // friction for good (see debt_lower).
        const bool sliding = pay_retaken_ && s < slide_time_.size() && slide_time_[s] >= free_slide_time;
        if (!sliding) friction_debt_[s] *= keep;
        const double owed = std::clamp(friction_debt_[s], -debt_lower * start[s], debt_raise * start[s]);
        if (owed == 0.0) continue;
        pay[s] = 1.0 + owed / start[s];
        any = true;
    }
    if (!any) return;
    Eigen::VectorXd& factor = scratch_.point_factor;
    factor.setConstant(point_count, std::numeric_limits<double>::infinity());
    for (std::int32_t p = 0; p < point_count; ++p) {
        const auto s = static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(p)]);
        if (pay[s] != 1.0) factor[p] = pay[s];
    }
    scale_normal_forces(friction_vv, factor);
    scale_normal_forces(friction_ev, factor);
    scale_normal_forces(friction_ee, factor);
    scale_normal_forces(friction_fv, factor);
    scale_normal_forces(friction_pv, factor);
}

void IpcContactTerm::settle_friction_debt() {
    const std::vector<double>& start = solve_start_loads_;
    if (start.empty()) return;
    std::vector<double>& used = scratch_.surface_held;
    friction_loads(scratch_.load_after);
    surface_loads(scratch_.load_after, used);
    friction_debt_.resize(used.size(), 0.0);
    for (std::size_t s = 0; s < used.size() && s < start.size(); ++s) {
        // Friction taken off because it fed the body is not owed to it.
        const bool muted = s < scratch_.muted.size() && scratch_.muted[s];
        friction_debt_[s] = muted ? 0.0 : friction_debt_[s] + start[s] - used[s];
    }
}

void IpcContactTerm::refresh_caps(std::vector<double>& start, double h) {
    // In: each body's start load; out: the reference its refreshes are
    // capped against, max_refresh_growth times which they may reach.
    const double keep = std::exp(-h / recent_load_time);
    const double keep_mean = std::exp(-h / mean_load_time);
    recent_loads_.resize(start.size(), 0.0);
    mean_loads_.resize(start.size(), 0.0);
    scratch_.surface_swinging.assign(start.size(), 0);
    for (std::size_t s = 0; s < start.size(); ++s) {
        recent_loads_[s] = std::max(start[s], keep * recent_loads_[s]);
        scratch_.surface_swinging[s] = start[s] < swinging_load * recent_loads_[s] ? 1 : 0;
        mean_loads_[s] = keep_mean * mean_loads_[s] + (1.0 - keep_mean) * start[s];
        // A landing's first steps see little mean load (after one step of
        // load L, L h / 0.1 s), so the cap stays that of the last 0.01 s. A
        // body that has carried its load for some steps and chatters or
        // rocks on it (stiff contacts at dt 0.001, soft heavy bodies, their
        // load swinging from nothing to several times its mean) takes the
        // friction of its peaks up to 4 times its mean: capped at 1.5 times
        // the last 0.01 s, such bodies slid on 92 to 97 % of mu N. Soft
        // blocks near their tipping bound under BDF2 rock up to that bound:
        // allowed 8 times their mean, they turned over.
        start[s] = std::max(recent_loads_[s],
                            sustained_load_growth / max_refresh_growth * mean_loads_[s]);
    }
}

void IpcContactTerm::surface_loads(const Eigen::VectorXd& load, std::vector<double>& out) const {
    out.assign(surface_friction.size(), 0.0);
    for (std::int32_t p = 0; p < point_count; ++p) {
        if (lift->row_starts[static_cast<std::size_t>(p)] == lift->row_starts[static_cast<std::size_t>(p) + 1])
            continue;  // a fixed point: a wall carries every body on it
        out[static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(p)])] += load[p];
    }
}

void IpcContactTerm::build_friction_sets(const PositionsView* X_lin) {
    const double kappa = config.kappa, dhat = config.dhat;
    build_friction_vv(friction_vv, active.vv, mesh, lagged_positions, kappa, dhat, epsv_dt, X_lin);
    build_friction_ev(friction_ev, active.ev, mesh, lagged_positions, kappa, dhat, epsv_dt, X_lin);
    build_friction_ee(friction_ee, active.ee, mesh, lagged_positions, kappa, dhat, epsv_dt, X_lin);
    build_friction_fv(friction_fv, active.fv, mesh, lagged_positions, kappa, dhat, epsv_dt, X_lin);

    std::vector<double>& mu = scratch_.pv_mu;
    plane_row_mu(mu);
    build_plane_vertex_friction(friction_pv, contact_pv, mu, lagged_positions, epsv_dt, X_lin);
}

namespace {

// A BDF2 step's velocity is (x_new - x_base) / (2h / 3), x_base = 4/3 x -
// 1/3 x_prev. A stencil whose moving points all step alike measures from
// their base over their step: u = dt_eff v_rel, so that friction opposes the
// new relative velocity and a point it holds stops. Measured from x instead,
// a held BDF2 point would move back at half its last speed, and friction
// would oppose a mix of the new velocity and the last one, which feeds a
// rocking body. A stencil across points of different steps (a backward-Euler
// particle on a BDF2 plate) keeps the solve's start and epsv h: at a shared
// constant velocity both move h v over the step, and only there does the
// relative displacement vanish for them. So does a stencil with a point that
// friction did not hold over the last step (see mark_held_points).
// start (3n points at the solve's start, or null when the records were
// built there): where the stencils that keep the solve's start measure from.
template <class Record>
void rebase_records(StencilSet<Record>& set, const Eigen::VectorXd& base, const std::vector<double>& point_dt,
                    const std::vector<std::uint8_t>& held, double epsv, const Eigen::VectorXd* start) {
    constexpr int N = Record::nodes;
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        Record& r = set.records[i];
        double dt = 0.0;
        bool mixed = false, fresh = false;
        for (int k = 0; k < N; ++k) {
            const auto p = static_cast<std::size_t>(
                set.indices[static_cast<std::size_t>(N) * i + static_cast<std::size_t>(k)]);
            const double d = point_dt[p];
            if (d <= 0.0) continue;  // a fixed point
            if (dt > 0.0 && d != dt) mixed = true;
            if (!held[p]) fresh = true;
            dt = d;
        }
        const bool based = !(mixed || fresh || !(dt > 0.0));
        if (!based && start == nullptr) continue;
        const Eigen::VectorXd& from = based ? base : *start;
        for (int k = 0; k < N; ++k) {
            const std::int32_t v = set.indices[static_cast<std::size_t>(N) * i + static_cast<std::size_t>(k)];
            r.x0[static_cast<std::size_t>(k)] = from.segment<3>(3 * static_cast<Eigen::Index>(v));
        }
        if (based) r.eps = epsv * dt;
    }
}

}  // namespace

void IpcContactTerm::gather_step_base(const Eigen::VectorXd& x) {
    Eigen::VectorXd& xb = scratch_.base_dofs;
    xb = x - step_base->lead;
    Eigen::VectorXd& pb = scratch_.base_points;
    pb.resize(3 * static_cast<Eigen::Index>(point_count));
    gather_lifted_points(*lift, xb, pb);
    // A point's DOFs all belong to one body, so its first entry tells its step.
    std::vector<double>& point_dt = scratch_.point_dt;
    point_dt.assign(static_cast<std::size_t>(point_count), 0.0);
    for (std::int32_t p = 0; p < point_count; ++p) {
        const std::int32_t first = lift->row_starts[static_cast<std::size_t>(p)];
        if (first == lift->row_starts[static_cast<std::size_t>(p) + 1]) continue;
        point_dt[static_cast<std::size_t>(p)] =
            step_base->dt[lift->entries[static_cast<std::size_t>(first)].first_dof];
    }
}

void IpcContactTerm::rebase_friction(const Eigen::VectorXd* start) {
    const Eigen::VectorXd& pb = scratch_.base_points;
    const std::vector<double>& point_dt = scratch_.point_dt;
    const double epsv = config.epsv;
    const std::vector<std::uint8_t>& held = scratch_.held;
    rebase_records(friction_vv, pb, point_dt, held, epsv, start);
    rebase_records(friction_ev, pb, point_dt, held, epsv, start);
    rebase_records(friction_ee, pb, point_dt, held, epsv, start);
    rebase_records(friction_fv, pb, point_dt, held, epsv, start);
    rebase_records(friction_pv, pb, point_dt, held, epsv, start);
}

namespace {

// Friction's term in a BDF2 step's energy balance is h f . v_new, with v_new
// = (x_new - x_base) / (2h / 3) the velocity the step ends with. Measured
// from the base, a record's force opposes that velocity and the term is
// never positive. Measured from the step's start (a body landing from
// flight) or from a retaken state, the force opposes the step's own
// displacement, and where it holds a point that the base carries on (a
// corner stopped at its landing), it pushes along the point's velocity and
// feeds the body. Mixed stencils (points of different steps) are left out.
struct FeedingWork {
    const double* P;
    const Eigen::VectorXd& base;
    const std::vector<double>& point_dt;
    const std::vector<std::uint8_t>& held;
    const std::vector<std::int32_t>& vertex_surface;
};

// A record's work along its points' displacement from the base (h f . v_new
// up to the factor 3 / 2), and whether it measures from elsewhere (from);
// false for a record left out or without a load.
template <class Record, class Kernel>
bool record_work(const FeedingWork& c, const Record& r, const std::int32_t* idx, double& work, bool& from,
                 Vec3& force) {
    constexpr int N = Record::nodes;
    const double k = r.w * r.mu * r.lambda;
    if (!(k > 0.0)) return false;
    double dt = 0.0;
    bool mixed = false;
    from = false;
    for (int j = 0; j < N; ++j) {
        const auto p = static_cast<std::size_t>(idx[j]);
        const double d = c.point_dt[p];
        if (d <= 0.0) continue;  // a fixed point
        if (dt > 0.0 && d != dt) mixed = true;
        if (!c.held[p]) from = true;
        dt = d;
    }
    if (mixed || !(dt > 0.0)) return false;
    const Vec3 u = Kernel::displacement(c.P, idx, r);
    const Eigen::Vector2d y(r.t0.dot(u), r.t1.dot(u));
    Vec3 v = u;
    if (from) {
        Record from_base = r;
        for (int j = 0; j < N; ++j)
            from_base.x0[static_cast<std::size_t>(j)] = c.base.segment<3>(3 * static_cast<Eigen::Index>(idx[j]));
        v = Kernel::displacement(c.P, idx, from_base);
    }
    force = -k * friction_f1_over_y(y.norm(), r.eps) * (y[0] * r.t0 + y[1] * r.t1);
    work = force.dot(v);
    return true;
}

// Each body's rigid motion, fitted to its points' displacements from the base.
struct BodyMotion {
    const std::vector<Vec3>& centre;
    const std::vector<Vec3>& velocity;
    const std::vector<Vec3>& spin;
};

// Adds each record's work to the bodies of its moving points (body), and,
// for the records that measure from elsewhere and feed, their work (feeding),
// the work their forces do over friction's sticking zone (resolved), below
// which friction does not tell sliding from sticking, and, given the bodies'
// motion m, the feeding work along it (rigid).
template <class Record, class Kernel>
void add_body_work(const FeedingWork& c, const BodyMotion* m, const StencilSet<Record>& set,
                   std::vector<double>& body, std::vector<double>& feeding, std::vector<double>& rigid,
                   std::vector<double>& resolved) {
    constexpr int N = Record::nodes;
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        const Record& r = set.records[i];
        const std::int32_t* idx = set.indices.data() + static_cast<std::size_t>(N) * i;
        double work = 0.0;
        bool from = false;
        Vec3 force;
        if (!record_work<Record, Kernel>(c, r, idx, work, from, force)) continue;
        const bool feeds = from && work > 0.0;
        const std::array<double, N> coef = Kernel::coefficients(r);
        std::int32_t last = -1;
        for (int j = 0; j < N; ++j) {
            const auto p = static_cast<std::size_t>(idx[j]);
            if (c.point_dt[p] <= 0.0) continue;
            const auto s = static_cast<std::size_t>(c.vertex_surface[p]);
            if (feeds && m != nullptr) {
                const Vec3 at = Eigen::Map<const Vec3>(c.P + 3 * p) - m->centre[s];
                rigid[s] += coef[static_cast<std::size_t>(j)] * force.dot(m->velocity[s] + m->spin[s].cross(at));
            }
            // One share per body: a stencil's nodes come body by body.
            if (static_cast<std::int32_t>(s) == last) continue;
            body[s] += work;
            if (feeds) {
                feeding[s] += work;
                resolved[s] += force.norm() * r.eps;
            }
            last = static_cast<std::int32_t>(s);
        }
    }
}

// Takes the friction off each record that measures from elsewhere than the
// base and has a moving point on a muted body (stencils across points of
// different steps keep theirs: they are not weighed).
template <class Record>
void mute_records(StencilSet<Record>& set, const std::vector<std::uint8_t>& held,
                  const std::vector<std::int32_t>& vertex_surface, const std::vector<std::uint8_t>& muted,
                  const std::vector<double>& point_dt) {
    constexpr int N = Record::nodes;
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        const std::int32_t* idx = set.indices.data() + static_cast<std::size_t>(N) * i;
        bool from = false, body = false, mixed = false;
        double dt = 0.0;
        for (int j = 0; j < N; ++j) {
            const auto p = static_cast<std::size_t>(idx[j]);
            if (!(point_dt[p] > 0.0)) continue;
            from = from || !held[p];
            body = body || muted[static_cast<std::size_t>(vertex_surface[p])];
            mixed = mixed || (dt > 0.0 && point_dt[p] != dt);
            dt = point_dt[p];
        }
        if (from && body && !mixed) set.records[i].lambda = 0.0;
    }
}

}  // namespace

namespace {

// Under BDF2 a record that measures from the step base starts the solve at
// u = x - x_base = -(x - x_prev) / 3, behind its origin, and a body that
// goes on moving or stops must carry it through or onto that origin. Along
// the slide f0's Hessian has no stiffness, so the Newton model sees friction
// as a constant push through the origin; the step crosses it, the next one
// crosses back, and the line search halves them while the residual stalls
// (a shell landing with mu 1.5 ended steps unconverged after 20 iterations
// at step sizes of 1/8 to 1/64). In a solve that is still going at its
// secant_from_hessian-th Hessian, a record whose point crossed its origin
// since the last Hessian takes the secant stiffness along its slide: that
// model stops at the origin and lies above the energy everywhere. A point
// that came nearer its origin on the same side, by the ratio r of its
// distances at the last two Hessians, takes the share 1 - r: where the point
// sticks, r is about the share of the friction limit the other forces reach,
// and the model then lands on the origin (the full secant only gets there by
// r an iteration, slowly near the limit); a point that slides on towards a
// rest short of the origin comes nearer by less each iteration and takes
// f0's own Hessian back, as does a point that moves away from its origin.
// A share is not renewed at the next Hessian: a point that slides towards a
// rest short of its origin comes nearer by about the same ratio under it, and
// renewed, the share held it to that ratio (full steps, the residual falling
// by a quarter an iteration, a shell landing on a wall unconverged after 20).
// The records of a landing body measure from the solve's start instead of
// the base and are marked alike: a retake gives them friction late in the
// solve, and its points, thrown on by it, cross that origin the same way.
template <class Record, class Kernel>
void mark_secant(StencilSet<Record>& set, const double* now, const double* last,
                 const std::vector<double>& point_dt, const std::vector<std::uint8_t>& early_points, bool every) {
    constexpr int N = Record::nodes;
    const auto n = static_cast<std::int64_t>(set.records.size());
    const tbb::blocked_range<std::int64_t> all(0, n, 256);
    tbb::parallel_for(all, [&](const tbb::blocked_range<std::int64_t>& range) {
        for (std::int64_t i = range.begin(); i < range.end(); ++i) {
            Record& r = set.records[static_cast<std::size_t>(i)];
            const std::int32_t* idx = set.indices.data() + static_cast<std::size_t>(N) * static_cast<std::size_t>(i);
            double dt = 0.0;
            bool alike = true;  // its moving points step alike
            bool early = true, moving = false;  // every moving point marks from the early Hessian
            for (int k = 0; k < N; ++k) {
                const auto p = static_cast<std::size_t>(idx[k]);
                const double d = point_dt[p];
                if (d <= 0.0) continue;  // a fixed point
                if (dt > 0.0 && d != dt) alike = false;
                dt = d;
                early = early && early_points[p] != 0;
                moving = true;
            }
            if (!every && !(early && moving)) continue;
            const bool renewed = r.secant > 0.0 && r.secant < 1.0;
            r.secant = 0.0;
            if (!alike || !(dt > 0.0)) continue;
            const Vec3 u = Kernel::displacement(now, idx, r);
            const Eigen::Vector2d y(r.t0.dot(u), r.t1.dot(u));
            if (!(y.norm() >= r.eps)) continue;  // in the sticking zone f0's Hessian is stiff enough
            const Vec3 v = Kernel::displacement(last, idx, r);
            const Eigen::Vector2d z(r.t0.dot(v), r.t1.dot(v));
            if (!(y.dot(z) > 0.0)) {
                r.secant = 1.0;
            } else if (y.squaredNorm() < z.squaredNorm() && !renewed) {
                r.secant = 1.0 - y.norm() / z.norm();
            }
        }
    });
}

}  // namespace

void IpcContactTerm::mark_secant_records(const Eigen::VectorXd& points) {
    if (!based_solve_ || !friction_enabled) return;
    const std::vector<double>& dt = scratch_.point_dt;
    if (dt.size() != static_cast<std::size_t>(point_count)) return;
    const bool known = secant_points_valid_ && secant_points_.size() == points.size();
    ++solve_hessians_;
    const bool all = solve_hessians_ >= secant_from_hessian;
    if (known && (all || solve_hessians_ >= shell_secant_from_hessian)) {
        std::vector<std::uint8_t>& early = secant_shell_points_;
        if (early.size() != static_cast<std::size_t>(point_count)) {
            // The corners of triangles thickened for contact: a shell's.
            early.assign(static_cast<std::size_t>(point_count), 0);
            for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
                for (int k = 0; k < 3; ++k) {
                    const auto p = static_cast<std::size_t>(mesh.F(f, k));
                    const auto s = static_cast<std::size_t>(vertex_surface[p]);
                    if (s < surface_offsets.size() && surface_offsets[s] > 0.0) early[p] = 1;
                }
        }
        const double* last = secant_points_.data();
        const double* now = points.data();
        mark_secant<FrictionRecordVV, VertexVertexFriction>(friction_vv, now, last, dt, early, all);
        mark_secant<FrictionRecordEV, EdgeVertexFriction>(friction_ev, now, last, dt, early, all);
        mark_secant<FrictionRecordEE, EdgeEdgeFriction>(friction_ee, now, last, dt, early, all);
        mark_secant<FrictionRecordFV, FaceVertexFriction>(friction_fv, now, last, dt, early, all);
        mark_secant<FrictionRecordPV, PlaneVertexFriction>(friction_pv, now, last, dt, early, all);
    }
    secant_points_ = points;
    secant_points_valid_ = true;
}

void IpcContactTerm::mute_friction() {
    const std::vector<std::uint8_t>& muted = scratch_.muted;
    if (std::none_of(muted.begin(), muted.end(), [](std::uint8_t m) { return m != 0; })) return;
    const std::vector<std::uint8_t>& held = scratch_.held;
    const std::vector<double>& dt = scratch_.point_dt;
    mute_records(friction_vv, held, vertex_surface, muted, dt);
    mute_records(friction_ev, held, vertex_surface, muted, dt);
    mute_records(friction_ee, held, vertex_surface, muted, dt);
    mute_records(friction_fv, held, vertex_surface, muted, dt);
    mute_records(friction_pv, held, vertex_surface, muted, dt);
}

void IpcContactTerm::fit_body_motion() {
    // The least-squares rigid motion of each body's points from the base:
    // mean displacement, and the spin that the inertia of the points about
    // their centre takes from their moment.
    const std::size_t bodies = surface_friction.size();
    Scratch& z = scratch_;
    z.body_count.assign(bodies, 0.0);
    z.body_centre.assign(bodies, Vec3::Zero());
    z.body_velocity.assign(bodies, Vec3::Zero());
    z.body_spin.assign(bodies, Vec3::Zero());
    z.body_inertia.assign(bodies, Eigen::Matrix3d::Zero());
    const double* P = positions.data();
    const double* B = z.base_points.data();
    const auto n = static_cast<std::size_t>(point_count);
    for (std::size_t p = 0; p < n; ++p) {
        if (!(z.point_dt[p] > 0.0)) continue;
        const auto s = static_cast<std::size_t>(vertex_surface[p]);
        z.body_count[s] += 1.0;
        z.body_centre[s] += Eigen::Map<const Vec3>(P + 3 * p);
        z.body_velocity[s] += Eigen::Map<const Vec3>(P + 3 * p) - Eigen::Map<const Vec3>(B + 3 * p);
    }
    for (std::size_t s = 0; s < bodies; ++s) {
        if (!(z.body_count[s] > 0.0)) continue;
        z.body_centre[s] /= z.body_count[s];
        z.body_velocity[s] /= z.body_count[s];
    }
    for (std::size_t p = 0; p < n; ++p) {
        if (!(z.point_dt[p] > 0.0)) continue;
        const auto s = static_cast<std::size_t>(vertex_surface[p]);
        const Vec3 r = Eigen::Map<const Vec3>(P + 3 * p) - z.body_centre[s];
        const Vec3 v = Eigen::Map<const Vec3>(P + 3 * p) - Eigen::Map<const Vec3>(B + 3 * p) - z.body_velocity[s];
        z.body_spin[s] += r.cross(v);
        z.body_inertia[s] += r.squaredNorm() * Eigen::Matrix3d::Identity() - r * r.transpose();
    }
    for (std::size_t s = 0; s < bodies; ++s) {
        const Eigen::Matrix3d& I = z.body_inertia[s];
        // Points on a line (a rod) do not fix the spin about it: the least
        // spin that fits.
        const double floor = 1e-12 * I.trace();
        if (!(I.trace() > 0.0)) {
            z.body_spin[s].setZero();
            continue;
        }
        z.body_spin[s] = (I + floor * Eigen::Matrix3d::Identity()).ldlt().solve(z.body_spin[s]);
    }
}

bool IpcContactTerm::mark_feeding_bodies() {
    const FeedingWork c{positions.data(), scratch_.base_points, scratch_.point_dt, scratch_.held, vertex_surface};
    const std::size_t bodies = surface_friction.size();
    std::vector<double>& body = scratch_.surface_held;
    std::vector<double>& feeding = scratch_.surface_covered;
    std::vector<double>& rigid = scratch_.body_rigid;
    std::vector<double>& resolved = scratch_.body_resolved;
    std::vector<std::uint8_t>& muted = scratch_.muted;
    muted.resize(bodies, 0);
    // The bodies' motion is fitted only where some body may be fed.
    auto weigh = [&](const BodyMotion* m) {
        body.assign(bodies, 0.0);
        feeding.assign(bodies, 0.0);
        rigid.assign(bodies, 0.0);
        resolved.assign(bodies, 0.0);
        add_body_work<FrictionRecordVV, VertexVertexFriction>(c, m, friction_vv, body, feeding, rigid, resolved);
        add_body_work<FrictionRecordEV, EdgeVertexFriction>(c, m, friction_ev, body, feeding, rigid, resolved);
        add_body_work<FrictionRecordEE, EdgeEdgeFriction>(c, m, friction_ee, body, feeding, rigid, resolved);
        add_body_work<FrictionRecordFV, FaceVertexFriction>(c, m, friction_fv, body, feeding, rigid, resolved);
        add_body_work<FrictionRecordPV, PlaneVertexFriction>(c, m, friction_pv, body, feeding, rigid, resolved);
    };
    auto fed = [&](std::size_t s) { return !muted[s] && body[s] > sticking_feeding_share * resolved[s]; };
    // A shell or a rod (the surfaces thickened for contact) is fed through its bending: a landing edge held
    // from the step's start while the blend carries the rest on throws the free part, and most of that
    // feeding stays out of the rigid motion. Their feeding is taken off whatever mode it goes into.
    auto thin = [&](std::size_t s) { return s < surface_offsets.size() && surface_offsets[s] > 0.0; };
    weigh(nullptr);
    bool any = false;
    for (std::size_t s = 0; s < bodies && !any; ++s) any = fed(s);
    if (!any) return false;
    fit_body_motion();
    const BodyMotion m{scratch_.body_centre, scratch_.body_velocity, scratch_.body_spin};
    weigh(&m);
    any = false;
    for (std::size_t s = 0; s < bodies; ++s) {
        if (!fed(s) || !(thin(s) || rigid[s] > rigid_feeding_share * feeding[s])) continue;
        muted[s] = 1;
        any = true;
    }
    return any;
}

void IpcContactTerm::mark_held_points(const Eigen::VectorXd& start_load) {
    // The step base extrapolates the last step's motion. A body that friction
    // did not hold through its last steps (no point of it had a load at their
    // starts: a landing from flight) moved as it flew, and measured from the
    // base, friction would stop that flight's sideways motion from a point the
    // step never reaches; its stencils measure from x, as a first step does.
    // Taken by body, not by point: a corner that chatters in and out of reach
    // while the body slides still steps with the others. And only after
    // landing_steps unloaded starts, and landing_time: a stiff block
    // chattering at dt 0.001, or a rider bouncing on its carrier, leaves its
    // contact for single steps, and measured from x each time it slid on less
    // than its friction. A soft block sliding at dt 0.001 hops off its contact
    // for up to a dozen steps at a time; counted as landings, its friction
    // was capped at the start loads of each return and it slid 9 to 30 %
    // faster than Coulomb's rate (with 0.02 s, 13 of 16 such slides over
    // four placements within 3 %, the others 3.5 to 6.6 % off).
    std::vector<std::uint8_t>& held = scratch_.held;
    std::vector<double>& body = scratch_.surface_held;
    surface_loads(start_load, body);
    const double h = config.epsv > 0.0 ? epsv_dt / config.epsv : 0.0;
    const int flight = h > 0.0 ? std::max(landing_steps, static_cast<int>(std::ceil(landing_time / h - 1e-9)))
                               : landing_steps;
    unloaded_steps_.resize(body.size(), flight);
    std::vector<std::uint8_t>& landing = scratch_.surface_landing;
    landing.resize(body.size());
    for (std::size_t s = 0; s < body.size(); ++s) landing[s] = unloaded_steps_[s] < flight ? 0 : 1;
    held.resize(static_cast<std::size_t>(point_count));
    for (std::int32_t p = 0; p < point_count; ++p)
        held[static_cast<std::size_t>(p)] = landing[static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(p)])] ? 0 : 1;
    for (std::size_t s = 0; s < body.size(); ++s)
        unloaded_steps_[s] = body[s] > 0.0 ? 0 : std::min(unloaded_steps_[s] + 1, flight);
}

namespace {

// Adds each record's force, force(record, its indices), to its nodes, shared
// among them in proportion to their coefficients.
template <class Record, class Kernel, class Force>
void share_among_nodes(const StencilSet<Record>& set, Eigen::VectorXd& load, const Force& force) {
    constexpr int N = Record::nodes;
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        const Record& r = set.records[i];
        const std::array<double, N> c = Kernel::coefficients(r);
        double sum = 0.0;
        for (int k = 0; k < N; ++k) sum += std::abs(c[static_cast<std::size_t>(k)]);
        if (!(sum > 0.0)) continue;
        const std::int32_t* idx = set.indices.data() + static_cast<std::size_t>(N) * i;
        const double f = force(r, idx) / sum;
        for (int k = 0; k < N; ++k) load[idx[k]] += f * std::abs(c[static_cast<std::size_t>(k)]);
    }
}

// Each record's load, w mu lambda.
template <class Record, class Kernel>
void add_loads(const StencilSet<Record>& set, Eigen::VectorXd& load) {
    share_among_nodes<Record, Kernel>(set, load,
                                      [](const Record& r, const std::int32_t*) { return r.w * r.mu * r.lambda; });
}

// The friction force a record exerts at the positions P, w mu lambda f1(|u|).
template <class Record, class Kernel>
void add_acting(const StencilSet<Record>& set, const double* P, Eigen::VectorXd& load) {
    share_among_nodes<Record, Kernel>(set, load, [P](const Record& r, const std::int32_t* idx) {
        const Vec3 u = Kernel::displacement(P, idx, r);
        const double y = Eigen::Vector2d(r.t0.dot(u), r.t1.dot(u)).norm();
        return r.w * r.mu * r.lambda * y * friction_f1_over_y(y, r.eps);
    });
}

}  // namespace

void IpcContactTerm::acting_friction(const Eigen::VectorXd& points, Eigen::VectorXd& load) const {
    load.setZero(point_count);
    const double* P = points.data();
    add_acting<FrictionRecordVV, VertexVertexFriction>(friction_vv, P, load);
    add_acting<FrictionRecordEV, EdgeVertexFriction>(friction_ev, P, load);
    add_acting<FrictionRecordEE, EdgeEdgeFriction>(friction_ee, P, load);
    add_acting<FrictionRecordFV, FaceVertexFriction>(friction_fv, P, load);
    add_acting<FrictionRecordPV, PlaneVertexFriction>(friction_pv, P, load);
}

double IpcContactTerm::refresh_change(const Eigen::VectorXd& load, const Eigen::VectorXd& acting,
                                      const Eigen::VectorXd& retaken, const Eigen::VectorXd& arriving,
                                      const std::vector<std::uint8_t>& steady, double& total) {
    // What retaking the loads would change in the forces that act. A point
    // that slides (its friction at its load) slides on at the retaken load.
    // Points that stick keep the forces that hold them while their body's
    // retaken loads on sticking points still cover them: a stiffer or softer
    // hold moves them by less than epsv dt, and a patch that rolls on hands
    // its hold from the points that leave to the points that arrive. Fixed
    // points (walls) are left out: the moving points carry each stencil.
    constexpr double sliding = 1.0 - 1e-3;
    std::vector<double>& held = scratch_.surface_held;
    std::vector<double>& covered = scratch_.surface_covered;
    held.assign(surface_friction.size(), 0.0);
    covered.assign(surface_friction.size(), 0.0);
    double change = 0.0;
    total = 0.0;
    const std::vector<std::uint8_t>& swinging = scratch_.surface_swinging;
    // A body that slides on every loaded point, and has for free_slide_time
    // (steady), holds nothing that arriving points could take over: their
    // friction is new force too. A block rocking near the friction angle took
    // its falling loads at retakes but not the rising loads that came onto
    // points without one, and slid on 98.4 % of mu N (10 kg hex, 60 degrees,
    // mu 1.5). From a body's first sliding step, a stack knocked over by 31
    // throws took 6.2 Newton iterations a step against 5.9.
    for (std::int32_t p = 0; p < point_count; ++p) {
        if (lift->row_starts[static_cast<std::size_t>(p)] == lift->row_starts[static_cast<std::size_t>(p) + 1])
            continue;
        total += std::max(load[p], retaken[p]);
        const auto s = static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(p)]);
        if (load[p] > 0.0 && acting[p] >= sliding * load[p]) {
            change += std::abs(retaken[p] - acting[p]);
        } else if (!(load[p] > 0.0) && retaken[p] > 0.0 && arriving[p] >= sliding * retaken[p] &&
                   ((s < swinging.size() && swinging[s]) || (s < steady.size() && steady[s]))) {
            // A point of a chattering or sliding body that arrives sliding:
            // its friction is new force, not a hold handed over.
            change += arriving[p];
        } else {
            held[s] += acting[p];
            covered[s] += retaken[p];
        }
    }
    for (std::size_t s = 0; s < held.size(); ++s) change += std::max(0.0, held[s] - covered[s]);
    return change;
}

void IpcContactTerm::sliding_bodies(const Eigen::VectorXd& load, const Eigen::VectorXd& acting,
                                    std::vector<std::uint8_t>& out) const {
    constexpr double sliding = 1.0 - 1e-3;
    const std::size_t bodies = surface_friction.size();
    out.assign(bodies, 0);
    std::vector<std::uint8_t>& stuck = scratch_.surface_stuck;
    stuck.assign(bodies, 0);
    for (std::int32_t p = 0; p < point_count; ++p) {
        if (lift->row_starts[static_cast<std::size_t>(p)] == lift->row_starts[static_cast<std::size_t>(p) + 1])
            continue;
        if (!(load[p] > 0.0)) continue;
        const auto s = static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(p)]);
        out[s] = 1;
        if (acting[p] < sliding * load[p]) stuck[s] = 1;
    }
    for (std::size_t s = 0; s < bodies; ++s) out[s] = out[s] && !stuck[s];
}

void IpcContactTerm::track_sliding() {
    // At the solve's end: each loaded body's time sliding on every loaded
    // point goes on, or starts again from a sticking point; a body without a
    // load (a hop) keeps its count.
    Eigen::VectorXd& load = scratch_.load_after;
    Eigen::VectorXd& acting = scratch_.load_acting;
    friction_loads(load);
    acting_friction(positions, acting);
    std::vector<std::uint8_t>& slid = scratch_.surface_sliding;
    sliding_bodies(load, acting, slid);
    std::vector<double>& loaded = scratch_.surface_after;
    surface_loads(load, loaded);
    const double h = config.epsv > 0.0 ? epsv_dt / config.epsv : 0.0;
    slide_time_.resize(slid.size(), 0.0);
    for (std::size_t s = 0; s < slid.size(); ++s) {
        if (!(loaded[s] > 0.0)) continue;
        slide_time_[s] = slid[s] ? slide_time_[s] + h : 0.0;
    }
}

void IpcContactTerm::friction_loads(Eigen::VectorXd& load) const {
    load.setZero(point_count);
    add_loads<FrictionRecordVV, VertexVertexFriction>(friction_vv, load);
    add_loads<FrictionRecordEV, EdgeVertexFriction>(friction_ev, load);
    add_loads<FrictionRecordEE, EdgeEdgeFriction>(friction_ee, load);
    add_loads<FrictionRecordFV, FaceVertexFriction>(friction_fv, load);
    add_loads<FrictionRecordPV, PlaneVertexFriction>(friction_pv, load);
}

namespace {

template <class Record>
void swap_rows(StencilSet<Record>& set, std::vector<std::int32_t>& indices, std::vector<Record>& records) {
    set.indices.swap(indices);
    set.records.swap(records);
}

}  // namespace

void IpcContactTerm::swap_kept_friction() {
    Scratch::Kept& k = scratch_.kept;
    swap_rows(friction_vv, k.vv_indices, k.vv);
    swap_rows(friction_ev, k.ev_indices, k.ev);
    swap_rows(friction_ee, k.ee_indices, k.ee);
    swap_rows(friction_fv, k.fv_indices, k.fv);
    swap_rows(friction_pv, k.pv_indices, k.pv);
}

bool IpcContactTerm::refresh_lagged(const Eigen::VectorXd& x) {
    // Lagged from the step's start, the normal force at the end of an impact
    // acts through the next step while the corner rebounds, and that late
    // friction rocks a sliding body up under BDF2, which damps the rebound
    // far less than backward Euler. Retaken where the step converged, the
    // friction of each step goes with the normal forces of that step, contact
    // by contact. A body's friction grows at most to max_refresh_growth times
    // its recent load: raised to an impact's normal force, friction stops a
    // corner at once, and BDF2, extrapolating from that stop, throws the body
    // off faster than without friction. A body that lands from flight has no
    // recent load and gets no friction in its impact step, as under backward
    // Euler.
    if (!based_solve_ || !friction_enabled) return false;
    // The solver updated the term at x: the contact sets are those of x.
    gather_lifted_points(*lift, x, positions);
    // The rows kept aside are about to be reused.
    if (retake_ == Retake::Kept) retake_ = Retake::Lost;
    // Weighed with the records solved with; the marks take effect on the
    // records the retake builds, or on these if none is built.
    const bool muted = mark_feeding_bodies();
    friction_loads(scratch_.load_before);
    acting_friction(positions, scratch_.load_acting);
    swap_kept_friction();
    lagged_positions.swap(scratch_.kept.lagged_positions);  // the start's, put back if nothing changed
    lagged_positions = RowPoints(positions.data(), point_count, 3);
    // The forces of the Newton model that converged (its last Hessian), as
    // the next solve would take them.
    const bool have_model = linearization_valid && linearized_positions.size() == positions.size();
    Eigen::MatrixXd& lin = scratch_.linearized;
    if (have_model) lin = RowPoints(linearized_positions.data(), point_count, 3);
    const PositionsView lin_view(have_model ? lin : lagged_positions);
    build_friction_sets(have_model ? &lin_view : nullptr);
    mute_friction();
    friction_loads(scratch_.load_after);
    const Eigen::VectorXd& a = scratch_.load_before;
    const Eigen::VectorXd& acting = scratch_.load_acting;
    Eigen::VectorXd& b = scratch_.load_after;
    std::vector<double>& after = scratch_.surface_after;
    surface_loads(b, after);
    const std::vector<double>& start = scratch_.surface_start;
    Eigen::VectorXd& factor = scratch_.point_factor;
    factor.resize(point_count);
    // Bodies that slid on every loaded point under the records solved with,
    // and had slid so for free_slide_time before this solve. At steps whose
    // retaken records do not carry the debt, their retakes go uncapped.
    std::vector<std::uint8_t>& steady = scratch_.surface_sliding;
    sliding_bodies(a, acting, steady);
    slide_time_.resize(steady.size(), 0.0);
    for (std::size_t s = 0; s < steady.size(); ++s)
        if (!(slide_time_[s] >= free_slide_time)) steady[s] = 0;
    // Compared as they would act (capped): a body landing from flight, whose
    // retaken friction the cap removes, gives no reason to solve again.
    for (std::int32_t p = 0; p < point_count; ++p) {
        const auto s = static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(p)]);
        const bool landing = s < scratch_.surface_landing.size() && scratch_.surface_landing[s];
        const double cap =
            !landing && !pay_retaken_ && s < steady.size() && steady[s]
                ? std::numeric_limits<double>::infinity()
                : (landing ? landing_refresh_growth : max_refresh_growth) * (s < start.size() ? start[s] : 0.0);
        // A body's debt is paid on its retaken loads as on its start's.
        const double pay = pay_retaken_ && s < solve_pay_.size() ? solve_pay_[s] : 1.0;
        factor[p] = after[s] * pay > cap ? cap / after[s]
                    : pay != 1.0        ? pay
                                        : std::numeric_limits<double>::infinity();
        if (factor[p] < std::numeric_limits<double>::infinity()) b[p] *= factor[p];
    }
    double total = 0.0;
    // Rebuilt at x: the stencils that do not measure from the step base
    // measure from the solve's start again, as the records they replace did.
    // Left at x, a landing body's or a particle's friction would start from
    // nothing at the state the solve had reached and stop its slide there.
    rebase_friction(&scratch_.start_points);
    scale_normal_forces(friction_vv, factor);
    scale_normal_forces(friction_ev, factor);
    scale_normal_forces(friction_ee, factor);
    scale_normal_forces(friction_fv, factor);
    scale_normal_forces(friction_pv, factor);
    acting_friction(positions, scratch_.load_arriving);
    const double change = refresh_change(a, acting, b, scratch_.load_arriving, steady, total);
    // Judged against the loads this solve has seen: a body that leaves its
    // contact within the step (a rebound) leaves loads whose changes no
    // longer move it.
    largest_refresh_total_ = std::max(largest_refresh_total_, total);
    const double reference = std::max(total, refresh_total_share * largest_refresh_total_);
    if (!(total > 0.0) || !(change > refresh_tolerance * reference)) {
        swap_kept_friction();
        lagged_positions.swap(scratch_.kept.lagged_positions);
        if (muted) mute_friction();
        if (muted) retake_ = Retake::Lost;
        return muted;
    }
    if (muted) {
        retake_ = Retake::Lost;
        return true;
    }
    // x converged under the records now kept aside, and they fed no body.
    retake_ = Retake::Kept;
    retake_linearized_ = linearized_positions;
    retake_linearization_valid_ = linearization_valid;
    retake_muted_ = scratch_.muted;
    return true;
}

void IpcContactTerm::undo_lagged_refresh() {
    if (retake_ != Retake::Kept) return;
    swap_kept_friction();
    lagged_positions.swap(scratch_.kept.lagged_positions);
    linearized_positions.swap(retake_linearized_);
    linearization_valid = retake_linearization_valid_;
    scratch_.muted.swap(retake_muted_);
    // The solver goes back to the retake's state: the step bound's candidates
    // were swept over other motions.
    candidates_from_ccd = false;
    retake_ = Retake::None;
}

bool IpcContactTerm::shed_feeding(const Eigen::VectorXd& x) {
    if (!based_solve_ || !friction_enabled) return false;
    gather_lifted_points(*lift, x, positions);
    if (!mark_feeding_bodies()) return false;
    mute_friction();
    return true;
}

void IpcContactTerm::plane_row_mu(std::vector<double>& mu) const {
    mu.resize(contact_pv.records.size());
    for (std::size_t i = 0; i < mu.size(); ++i) {
        const double mu_p = planes.friction_mu[pv_planes[i]];
        const double mu_s = surface_friction[static_cast<std::size_t>(
            vertex_surface[static_cast<std::size_t>(contact_pv.indices[i])])];
        mu[i] = (mu_s + mu_p) * 0.5;
    }
}

void IpcContactTerm::gather_change_states(const Eigen::VectorXd& x, const Eigen::VectorXd& x_end) {
    Eigen::VectorXd& p = scratch_.change_points;
    p.resize(3 * static_cast<Eigen::Index>(point_count));
    gather_lifted_points(*lift, x, p);
    scratch_.linearized = RowPoints(p.data(), point_count, 3);
    gather_lifted_points(*lift, x_end, p);
    scratch_.change_end = RowPoints(p.data(), point_count, 3);
}

double IpcContactTerm::lagged_change(const Eigen::VectorXd& x, const Eigen::VectorXd& x_end) {
    if (!friction_enabled) return 0.0;
    if (active.vv.empty() && active.ev.empty() && active.ee.empty() && active.fv.empty()) return 0.0;
    // The contact sets are those of x, the last iterate the solver updated.
    gather_change_states(x, x_end);
    const Eigen::MatrixXd& X_lin = scratch_.linearized;
    const Eigen::MatrixXd& X = scratch_.change_end;
    // Plane rows are left out: a point's distance to a plane is linear in its
    // position, so the predicted force is the model's own normal force. A
    // point against a mesh can be measured by another stencil (face, edge or
    // vertex of a wall) at x_end than at x, and the distance to an edge or a
    // vertex curves; there the end state is checked against the model.
    NormalForceChange sum;
    add_normal_force_change(sum, active, mesh, X, X_lin, config.kappa, config.dhat);
    return sum.total > 0.0 ? sum.change / sum.total : 0.0;
}

double IpcContactTerm::lagged_excess(const Eigen::VectorXd& x, const Eigen::VectorXd& x_end) {
    if (!friction_enabled) return 0.0;
    gather_change_states(x, x_end);
    // A wall carries every body on it: only moving points name a body.
    std::vector<std::int32_t>& surface = scratch_.point_surface;
    surface.resize(static_cast<std::size_t>(point_count));
    for (std::int32_t q = 0; q < point_count; ++q) {
        const auto k = static_cast<std::size_t>(q);
        surface[k] = lift->row_starts[k] == lift->row_starts[k + 1] ? -1 : vertex_surface[k];
    }
    LinearNormalForces& sum = scratch_.linear_forces;
    sum.reset(surface_friction.size());
    add_linear_normal_forces(sum, active, mesh, scratch_.change_end, scratch_.linearized, config.kappa, config.dhat,
                             surface);
    std::vector<double>& mu = scratch_.pv_mu;
    plane_row_mu(mu);
    add_plane_linear_normal_forces(sum, contact_pv, mu, scratch_.change_end, scratch_.linearized, surface);
    double excess = 0.0;
    for (std::size_t s = 0; s < sum.push.size(); ++s)
        if (sum.push[s] > 0.0) excess = std::max(excess, sum.pull[s] / sum.push[s]);
    return excess;
}

}  // namespace quoril::contact
