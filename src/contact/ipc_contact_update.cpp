// The contact term's per-iterate work: the candidate update and active sets,
// the observer report, and the lagged friction set-up at the start of a solve.

#include <typeinfo>

#include "contact/active_sets.hpp"
#include "contact/contact_report.hpp"
#include "contact/ipc_contact_term.hpp"
#include "contact/lagged_friction.hpp"
#include "contact/plane_vertex_stencils.hpp"
#include "geometry/lifted_point_gather.hpp"

namespace quoril::contact {

namespace {

// n x 3, column-major, from 3n point-major doubles.
Eigen::MatrixXd positions_matrix(const Eigen::VectorXd& p, std::int32_t n) {
    return Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>(p.data(), n, 3);
}

}  // namespace

void IpcContactTerm::update(const Eigen::VectorXd& x) {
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
        build_plane_vertex_set(contact_pv, X, moving_vertices, planes.origins, planes.normals, vertex_offsets,
                               config.kappa, config.dhat, pv_planes);
    } else {
        contact_pv.clear();
        pv_planes.clear();
    }

    if (observer) report_prepare(X);
}

void IpcContactTerm::report_prepare(const Eigen::MatrixXd& X) {
    // An observer of the base class itself asks for nothing and hears nothing.
    if (typeid(*observer) == typeid(ContactObserver)) return;
    ContactReport report = make_contact_report(*this);
    if (observer->wants_stencils()) build_contact_stencils(*this, X, report.stencils);
    observer->on_prepare(report);
}

void IpcContactTerm::begin_solve(const Eigen::VectorXd& x) {
    if (!friction_enabled) return;
    gather_lifted_points(*lift, x, positions);
    lagged_positions = positions_matrix(positions, point_count);

    const double kappa = config.kappa, dhat = config.dhat;
    build_friction_vv(friction_vv, active.vv, mesh, lagged_positions, kappa, dhat, epsv_dt);
    build_friction_ev(friction_ev, active.ev, mesh, lagged_positions, kappa, dhat, epsv_dt);
    build_friction_ee(friction_ee, active.ee, mesh, lagged_positions, kappa, dhat, epsv_dt);
    build_friction_fv(friction_fv, active.fv, mesh, lagged_positions, kappa, dhat, epsv_dt);

    std::vector<double>& mu = scratch_.pv_mu;
    mu.resize(contact_pv.records.size());
    for (std::size_t i = 0; i < mu.size(); ++i) {
        const double mu_p = planes.friction_mu[pv_planes[i]];
        const double mu_s = surface_friction[static_cast<std::size_t>(
            vertex_surface[static_cast<std::size_t>(contact_pv.indices[i])])];
        mu[i] = (mu_s + mu_p) * 0.5;
    }
    build_plane_vertex_friction(friction_pv, contact_pv, mu, lagged_positions, epsv_dt);
}

}  // namespace quoril::contact
