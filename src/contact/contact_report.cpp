/*
 * Reads counts, total energy, smallest clearance and stencil copies out of a contact term for its
 * observer. The energy and the clearance are evaluated at the term's stored positions, while the
 * counts come from its candidate and active lists, so these must belong to the same iterate for a
 * report to be coherent. The stencil copies are built by a separate function, which leaves a plain
 * report free of their cost.
 */
#include "contact/contact_report.hpp"

#include <cmath>

#include "contact/ipc_contact_term.hpp"

namespace quoril::contact {

namespace {

// Lowers best to the smallest distance minus offset found in the set. best is both input and
// output, so successive calls carry one minimum across stencil kinds, and an empty set leaves it
// alone.
template <class Kind, class Record, class Distance2>
void min_clearance(const StencilSet<Record>& set, Distance2&& d2, double& best) {
    const std::int64_t n = set.rows();
    for (std::int64_t i = 0; i < n; ++i) {
        // Indices lie flat, Kind::points per stencil: with 4 points, stencil 2 starts at entry 8.
        const std::int32_t* s = set.indices.data() + Kind::points * i;
        const Record& r = set.records[static_cast<std::size_t>(i)];
        // The roots are taken separately because the clearance is a difference of lengths: a
        // squared distance of 0.0009 and an offset_sq of 0.0004 give 0.03 - 0.02 = 0.01. The
        // result is negative when the distance is below the offset.
        const double c = std::sqrt(d2(s, r)) - std::sqrt(r.offset_sq);
        if (c < best) best = c;  // NaN never replaces
    }
}

// Row i holds the two indices pair extracts from list[i]; an empty list gives a matrix with 0 rows
// and 2 columns.
template <class List, class Pair>
IndexPairs pairs_of(const List& list, Pair&& pair) {
    IndexPairs out(static_cast<Eigen::Index>(list.size()), 2);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto [a, b] = pair(list[i]);
        out(static_cast<Eigen::Index>(i), 0) = a;
        out(static_cast<Eigen::Index>(i), 1) = b;
    }
    return out;
}

}  // namespace

// Returns infinity when no stencil is active, so a caller must not take the result to be finite.
double active_min_distance(const IpcContactTerm& t) {
    const double* P = t.positions.data();
    double best = std::numeric_limits<double>::infinity();
    min_clearance<VertexVertexBarrier>(
        t.contact_vv, [&](const std::int32_t* s, const BarrierParams&) { return VertexVertexBarrier::squared_distance(P, s); },
        best);
    min_clearance<EdgeVertexBarrier>(
        t.contact_ev, [&](const std::int32_t* s, const BarrierParams&) { return EdgeVertexBarrier::squared_distance(P, s); },
        best);
    min_clearance<EdgeEdgeBarrier>(
        t.contact_ee,
        [&](const std::int32_t* s, const EdgeEdgeBarrierParams& r) {
            // The case is read from the stencil's record, not determined again from the positions.
            return EdgeEdgeBarrier::squared_distance(P, s, r.ee_case);
        },
        best);
    min_clearance<FaceVertexBarrier>(
        t.contact_fv, [&](const std::int32_t* s, const BarrierParams&) { return FaceVertexBarrier::squared_distance(P, s); },
        best);
    min_clearance<PlaneVertexBarrier>(
        t.contact_pv,
        [&](const std::int32_t* s, const PlaneBarrierParams& r) { return PlaneVertexBarrier::squared_distance(P, s, r); },
        best);
    return best;
}

// X comes from the caller and is stored as given; the index lists come from the term, so X must
// use the same vertex numbering.
void build_contact_stencils(const IpcContactTerm& t, const Eigen::MatrixXd& X, ContactStencils& out) {
    out.X = X;
    out.E = t.mesh.E;
    out.F = t.mesh.F;
    const auto same = [](const CandidatePair& p) { return std::pair{p[0], p[1]}; };
    out.cand_ee = pairs_of(t.candidates.ee, same);
    out.cand_fv = pairs_of(t.candidates.fv, same);
    const auto ij = [](const PairStencil& s) { return std::pair{s.i, s.j}; };
    out.active_vv = pairs_of(t.active.vv, ij);
    out.active_ev = pairs_of(t.active.ev, ij);
    out.active_ee = pairs_of(t.active.ee, [](const EdgeEdgeStencil& s) { return std::pair{s.edge_a, s.edge_b}; });
    out.active_fv = pairs_of(t.active.fv, ij);
    // The map is a view of the term's index array, which holds one vertex per plane stencil; the
    // plane itself is not recorded.
    out.active_pv = Eigen::Map<const IndexVector>(t.contact_pv.indices.data(),
                                                  static_cast<Eigen::Index>(t.contact_pv.indices.size()));
}

ContactReport make_contact_report(const IpcContactTerm& t) {
    ContactReport r;
    r.n_surf_verts = t.point_count;
    r.n_surf_edges = t.mesh.num_edges();
    r.n_surf_faces = t.mesh.num_faces();
    r.n_pt_broadphase = static_cast<std::int32_t>(t.candidates.fv.size());
    r.n_ee_broadphase = static_cast<std::int32_t>(t.candidates.ee.size());
    // There is no candidate list for planes, so the count is that of all pairings: 200 moving
    // vertices and 3 planes give 600.
    r.n_pv_broadphase =
        t.planes_usable() ? static_cast<std::int32_t>(t.moving_vertices.size() * t.planes.origins.rows()) : 0;
    r.n_vv_active = static_cast<std::int32_t>(t.active.vv.size());
    r.n_ev_active = static_cast<std::int32_t>(t.active.ev.size());
    r.n_ee_active = static_cast<std::int32_t>(t.active.ee.size());
    r.n_fv_active = static_cast<std::int32_t>(t.active.fv.size());
    r.n_pv_active = static_cast<std::int32_t>(t.contact_pv.rows());
    // Adds up all sub-terms that subterms() lists, evaluated afresh at the stored positions, so
    // making a report costs a full energy evaluation.
    double e = 0.0;
    for (EnergyTerm* s : t.subterms()) e = e + s->energy(t.positions);
    r.barrier_energy = e;
    r.min_distance = active_min_distance(t);
    return r;
}

}  // namespace quoril::contact
