// The contact term's per-iterate work: the candidate update and active sets,
// the observer report, and the lagged friction set-up at the start of a solve.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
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
    checked_positions = positions;
    // Two surfaces that came into contact in this step changed their
    // velocities abruptly; a multistep integrator's history across that does
    // not extrapolate, and the next step restarts it.
    if (step_base != nullptr) {
        contact_pairs(scratch_.end_pairs);
        const std::vector<std::int64_t>& a = scratch_.start_pairs;
        for (const std::int64_t k : scratch_.end_pairs)
            if (!std::binary_search(a.begin(), a.end(), k)) {
                step_base->restart_next = true;
                break;
            }
    }
}

std::int64_t IpcContactTerm::point_side(std::int32_t point) const {
    return vertex_surface[static_cast<std::size_t>(point)];
}

std::int64_t IpcContactTerm::plane_side(std::int32_t plane) const {
    return static_cast<std::int64_t>(surface_offsets.size()) + plane;
}

std::int64_t IpcContactTerm::pair_key(std::int64_t a, std::int64_t b) const {
    const std::int64_t sides = static_cast<std::int64_t>(surface_offsets.size()) + planes.origins.rows();
    return std::min(a, b) * sides + std::max(a, b);
}

void IpcContactTerm::settle_normal_forces() {
    std::vector<std::int64_t>& keys = scratch_.record_keys;
    std::vector<double>& w = scratch_.record_w;
    std::vector<double>& lambda = scratch_.record_lambda;
    keys.clear();
    w.clear();
    lambda.clear();
    // A stencil's points lie on at most two surfaces.
    const auto pair_of = [&](const std::int32_t* points, int count) {
        std::int64_t lo = point_side(points[0]), hi = lo;
        for (int k = 1; k < count; ++k) {
            lo = std::min(lo, point_side(points[k]));
            hi = std::max(hi, point_side(points[k]));
        }
        return pair_key(lo, hi);
    };
    const auto gather = [&](const auto& set) {
        constexpr int N = std::decay_t<decltype(set.records.front())>::nodes;
        for (std::size_t i = 0; i < set.records.size(); ++i) {
            keys.push_back(pair_of(set.indices.data() + N * i, N));
            w.push_back(set.records[i].w);
            lambda.push_back(set.records[i].lambda);
        }
    };
    gather(friction_vv);
    gather(friction_ev);
    gather(friction_ee);
    gather(friction_fv);
    for (std::size_t i = 0; i < friction_pv.records.size(); ++i) {
        keys.push_back(pair_key(point_side(friction_pv.indices[i]), plane_side(pv_planes[i])));
        w.push_back(friction_pv.records[i].w);
        lambda.push_back(friction_pv.records[i].lambda);
    }
    PairForces& pairs = scratch_.pair_forces;
    sum_pair_forces(pairs, keys, w, lambda);
    std::size_t at = 0;
    const auto settle = [&](auto& set) {
        for (auto& r : set.records) {
            r.lambda = settled_normal_force(pairs, keys[at], r.lambda);
            ++at;
        }
    };
    settle(friction_vv);
    settle(friction_ev);
    settle(friction_ee);
    settle(friction_fv);
    settle(friction_pv);
}

void IpcContactTerm::contact_pairs(std::vector<std::int64_t>& out) const {
    out.clear();
    const auto of = [this](std::int32_t v) { return point_side(v); };
    const auto add = [&](std::int64_t a, std::int64_t b) { out.push_back(pair_key(a, b)); };
    for (const PairStencil& s : active.vv) add(of(s.i), of(s.j));
    for (const PairStencil& s : active.ev) add(of(s.j), of(mesh.E(s.i, 0)));
    for (const EdgeEdgeStencil& s : active.ee) add(of(mesh.E(s.edge_a, 0)), of(mesh.E(s.edge_b, 0)));
    for (const PairStencil& s : active.fv) add(of(s.j), of(mesh.F(s.i, 0)));
    for (std::size_t i = 0; i < pv_planes.size(); ++i) add(of(contact_pv.indices[i]), plane_side(pv_planes[i]));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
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
    linearization_valid = from_last_solve;
    if (fixed_points_moved(*lift, positions, checked_positions)) check_start_state(x);  // leaves positions at x
    if (step_base != nullptr) contact_pairs(scratch_.start_pairs);
    if (!friction_enabled) return;
    gather_step_base(x);
    build_friction_sets();
}

bool IpcContactTerm::refresh_lagged(const Eigen::VectorXd& x) {
    if (!friction_enabled) return false;
    const bool had = !(friction_vv.records.empty() && friction_ev.records.empty() && friction_ee.records.empty() &&
                       friction_fv.records.empty() && friction_pv.records.empty());
    // The solver updated the term at x: the contact sets are those of x.
    gather_lifted_points(*lift, x, positions);
    build_friction_sets();
    return had || !(friction_vv.records.empty() && friction_ev.records.empty() && friction_ee.records.empty() &&
                    friction_fv.records.empty() && friction_pv.records.empty());
}

namespace {

// Friction's slip is measured from where the step's velocity update starts,
// so that the force opposes the velocity the integrator gives the point:
// under backward Euler (and static steps) the solve's start, v = (x - x_n) /
// h; under BDF2 the blend x_base = 4/3 x_n - 1/3 x_{n-1}, v = (x - x_base) /
// (2h / 3). The smoothing threshold is epsv times that step, so the
// potential mu lambda f0(|u|) is a force of the velocity alone. A stencil
// across points of different steps (a backward-Euler particle on a BDF2
// plate) measures from the solve's start over the world's step: at a shared
// constant velocity both move h v over the step, and only there does their
// relative displacement vanish.
template <class Record>
void rebase_records(StencilSet<Record>& set, const Eigen::VectorXd& base, const Eigen::VectorXd& start,
                    const std::vector<double>& point_dt, double epsv, double h) {
    constexpr int N = Record::nodes;
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        Record& r = set.records[i];
        double dt = 0.0;
        bool mixed = false;
        for (int k = 0; k < N; ++k) {
            const auto p = static_cast<std::size_t>(
                set.indices[static_cast<std::size_t>(N) * i + static_cast<std::size_t>(k)]);
            const double d = point_dt[p];
            if (d <= 0.0) continue;  // a fixed point
            if (dt > 0.0 && d != dt) mixed = true;
            dt = d;
        }
        const Eigen::VectorXd& from = mixed ? start : base;
        for (int k = 0; k < N; ++k) {
            const std::int32_t v = set.indices[static_cast<std::size_t>(N) * i + static_cast<std::size_t>(k)];
            r.x0[static_cast<std::size_t>(k)] = from.segment<3>(3 * static_cast<Eigen::Index>(v));
        }
        r.eps = epsv * (mixed || !(dt > 0.0) ? h : dt);
    }
}

}  // namespace

void IpcContactTerm::gather_step_base(const Eigen::VectorXd& x) {
    Eigen::VectorXd& ps = scratch_.start_points;
    ps = positions;
    Eigen::VectorXd& pb = scratch_.base_points;
    std::vector<double>& point_dt = scratch_.point_dt;
    point_dt.assign(static_cast<std::size_t>(point_count), 0.0);
    const double h = timestep;
    const bool based = step_base != nullptr && step_base->active && step_base->lead.size() == x.size();
    if (!based) {
        pb = ps;
    } else {
        Eigen::VectorXd& xb = scratch_.base_dofs;
        xb = x - step_base->lead;
        pb.resize(3 * static_cast<Eigen::Index>(point_count));
        gather_lifted_points(*lift, xb, pb);
    }
    // A point's DOFs all belong to one body, so its first entry tells its step.
    for (std::int32_t p = 0; p < point_count; ++p) {
        const std::int32_t first = lift->row_starts[static_cast<std::size_t>(p)];
        if (first == lift->row_starts[static_cast<std::size_t>(p) + 1]) continue;
        point_dt[static_cast<std::size_t>(p)] =
            based ? step_base->dt[lift->entries[static_cast<std::size_t>(first)].first_dof] : h;
    }
}

void IpcContactTerm::build_friction_sets() {
    lagged_positions = RowPoints(positions.data(), point_count, 3);  // into its own storage
    // The solve that led here ended within its tolerance of its minimiser,
    // about tolerance x dt; a stiff barrier's force at that state can be far
    // from the one that acted, so the normal forces are those of the last
    // Newton model, predicted at the positions the records are built at.
    const bool have_model = linearization_valid && linearized_positions.size() == positions.size();
    Eigen::MatrixXd& lin = scratch_.linearized;
    if (have_model) lin = RowPoints(linearized_positions.data(), point_count, 3);
    const PositionsView lin_view(have_model ? lin : lagged_positions);
    const PositionsView* X_lin = have_model ? &lin_view : nullptr;
    const double kappa = config.kappa, dhat = config.dhat;
    build_friction_vv(friction_vv, active.vv, mesh, lagged_positions, kappa, dhat, epsv_dt, X_lin);
    build_friction_ev(friction_ev, active.ev, mesh, lagged_positions, kappa, dhat, epsv_dt, X_lin);
    build_friction_ee(friction_ee, active.ee, mesh, lagged_positions, kappa, dhat, epsv_dt, X_lin);
    build_friction_fv(friction_fv, active.fv, mesh, lagged_positions, kappa, dhat, epsv_dt, X_lin);
    std::vector<double>& mu = scratch_.pv_mu;
    plane_row_mu(mu);
    build_plane_vertex_friction(friction_pv, contact_pv, mu, lagged_positions, epsv_dt, X_lin);
    settle_normal_forces();

    const Eigen::VectorXd& pb = scratch_.base_points;
    const Eigen::VectorXd& ps = scratch_.start_points;
    const std::vector<double>& point_dt = scratch_.point_dt;
    const double epsv = config.epsv;
    const double h = timestep;
    rebase_records(friction_vv, pb, ps, point_dt, epsv, h);
    rebase_records(friction_ev, pb, ps, point_dt, epsv, h);
    rebase_records(friction_ee, pb, ps, point_dt, epsv, h);
    rebase_records(friction_fv, pb, ps, point_dt, epsv, h);
    rebase_records(friction_pv, pb, ps, point_dt, epsv, h);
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

}  // namespace quoril::contact
