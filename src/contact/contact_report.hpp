#pragma once
// What the contact term tells its observer: one ContactReport per update
// (with copies of the stencils when asked for) and one StepSizeReport per
// step bound.

#include <cstdint>
#include <limits>

#include <Eigen/Core>

namespace quoril::contact {

using IndexPairs = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 2>;
using IndexTriples = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3>;
using IndexVector = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>;

// Copies of the stacked surface, its candidates and its active stencils at
// one update; rows in the term's order.
struct ContactStencils {
    Eigen::MatrixXd X;       // N x 3 point positions
    IndexPairs E;            // surface edges
    IndexTriples F;          // surface faces
    IndexPairs cand_ee;      // (edge a, edge b)
    IndexPairs cand_fv;      // (face, vertex)
    IndexPairs active_vv;    // (vertex a, vertex b), a < b
    IndexPairs active_ev;    // (edge, vertex)
    IndexPairs active_ee;    // (edge a, edge b)
    IndexPairs active_fv;    // (face, vertex)
    IndexVector active_pv;   // the vertex of each plane stencil
};

struct ContactReport {
    std::int32_t n_surf_verts = 0;
    std::int32_t n_surf_edges = 0;
    std::int32_t n_surf_faces = 0;
    std::int32_t n_pt_broadphase = 0;  // face-vertex candidates
    std::int32_t n_ee_broadphase = 0;  // edge-edge candidates
    std::int32_t n_pv_broadphase = 0;  // moving points x planes
    std::int32_t n_vv_active = 0;
    std::int32_t n_ev_active = 0;
    std::int32_t n_ee_active = 0;
    std::int32_t n_fv_active = 0;
    std::int32_t n_pv_active = 0;
    // All ten sub-terms, friction included, at the update's iterate.
    double barrier_energy = 0.0;
    // Smallest distance minus offset over the active stencils.
    double min_distance = std::numeric_limits<double>::infinity();
    ContactStencils stencils;  // empty unless the observer asked for them
};

struct StepSizeReport {
    double alpha_pv = 1.0;   // bound of the plane-vertex pairs alone
    double alpha_min = 1.0;  // the returned bound
    std::int32_t n_ccd_candidates = 0;
    std::int32_t n_ccd_pruned = 0;
};

}  // namespace quoril::contact

namespace quoril::contact {

class IpcContactTerm;

// Smallest clearance (distance minus the stencil's offset) over the barrier
// stencil sets at the term's gathered positions; NaN clearances are skipped.
double active_min_distance(const IpcContactTerm& term);

// Copies of X (N x 3), E, F, the candidates and the active stencils.
void build_contact_stencils(const IpcContactTerm& term, const Eigen::MatrixXd& X, ContactStencils& out);

// The report of an update at the term's gathered positions (stencils not
// copied).
ContactReport make_contact_report(const IpcContactTerm& term);

}  // namespace quoril::contact
