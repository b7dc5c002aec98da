// The contact term's step bound: additive continuous collision detection of
// the swept candidate pairs plus the closed-form plane bound.

#include <algorithm>
#include <typeinfo>

#include "contact/ccd.hpp"
#include "contact/contact_report.hpp"
#include "contact/ipc_contact_term.hpp"
#include "contact/rigid_motion_pruning.hpp"
#include "geometry/lifted_point_gather.hpp"

namespace quoril::contact {

// Sweeps the points from x to x + dx and returns the smallest of alpha, the mesh pairs' bound and
// the planes' bound. On return positions holds the points at x + dx, so later work must gather
// again, as energy and gradient do.
double IpcContactTerm::max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) {
    using RowMajorX3 = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
    const std::int32_t n = point_count;

    // refresh_contact_sets compares its x with this copy to notice a line search that went back to
    // the start.
    step_start_dofs = x;
    gather_lifted_points(*lift, x, positions);
    // A copy, not a view: the second gather below overwrites positions.
    const Eigen::MatrixXd X0 = Eigen::Map<const RowMajorX3>(positions.data(), n, 3);
    if (step_end_dofs.size() != dx.size()) step_end_dofs.resize(dx.size());
    step_end_dofs = x.head(dx.size()) + dx;
    gather_lifted_points(*lift, step_end_dofs, positions);
    const Eigen::MatrixXd X1 = Eigen::Map<const RowMajorX3>(positions.data(), n, 3);

    // With dhat = 0.010 and max_pair_offset = 0.004 this inflates by 0.009; refresh_contact_sets,
    // which reuses these candidates, would query with 0.007.
    query_candidates(X0, X1, 0.5 * config.dhat + max_pair_offset);
    candidates_from_ccd = true;

    CcdMeshData data;
    data.mesh = &mesh;
    data.vertex_surface = vertex_surface;
    data.surface_offsets = surface_offsets;
    data.component_root = vertex_component;
    data.dhat = config.dhat;

    StepSizeReport report;
    report.n_ccd_candidates = static_cast<std::int32_t>(candidates.ee.size() + candidates.fv.size());
    std::span<const CandidatePair> ee = candidates.ee;
    std::span<const CandidatePair> fv = candidates.fv;
    if (config.prune_ccd_by_rigid_motion) {
        // Pruning works on copies because the next update still builds its active sets from the
        // full candidates.
        scratch_.tested_ee.assign(candidates.ee.begin(), candidates.ee.end());
        scratch_.tested_fv.assign(candidates.fv.begin(), candidates.fv.end());
        prune_by_rigid_motion(data, excluded_surface_pairs, X0, X1, scratch_.tested_ee, scratch_.tested_fv,
                              scratch_.motion);
        ee = scratch_.tested_ee;
        fv = scratch_.tested_fv;
    }
    report.n_ccd_pruned = report.n_ccd_candidates - static_cast<std::int32_t>(ee.size() + fv.size());

    const double mesh_bound = mesh_pair_step_bound(data, X0, X1, ee, fv);
    // Stays 1, a full step, when there is no usable plane or no moving point.
    report.alpha_pv = 1.0;
    if (planes_usable() && !moving_vertices.empty()) {
        report.alpha_pv =
            plane_step_bound(X0, X1, moving_vertices, vertex_offsets, planes.origins, planes.normals);
    }
    report.alpha_min = std::min(alpha, std::min(report.alpha_pv, mesh_bound));

    if (observer && typeid(*observer) != typeid(ContactObserver)) observer->on_step_size(report);
    return report.alpha_min;
}

}  // namespace quoril::contact
