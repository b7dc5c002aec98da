/*
 * Builds one contact energy from several surfaces and evaluates it on a DOF vector. The
 * constructor stacks surfaces and lifts, derives the per-point tables, exclusions and friction
 * switch, and creates ten sub-terms that read stencil sets owned by the term. Evaluation gathers
 * point positions through the lift, lets the sub-terms work on them and carries the gradient back
 * to the DOFs. The stencil sets are those last filled, so the contact update must come before
 * energy, gradient or Hessian at a new state. The candidate query here serves both that update and
 * the step bound.
 */
#include "contact/ipc_contact_term.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "contact/contact_hessian_assembly.hpp"
#include "contact/stencil_subterms.hpp"
#include "geometry/lifted_point_gather.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::contact {

namespace {

// The lifts must keep the order of selected: point indices from this lift also index
// vertex_surface, which comes from the stacked surface.
std::shared_ptr<StackedLift> stack_lifts(const std::vector<ContactSurface>& selected) {
    std::vector<Lift> lifts;
    lifts.reserve(selected.size());
    for (const ContactSurface& s : selected) {
        lifts.push_back(s.lift);
        lifts.back().block_id = s.parent_block_id;
    }
    // The constructor notes evaluators and rebuilds once.
    return std::make_shared<StackedLift>(std::move(lifts));
}

// The DOF blocks a set of k-point stencils can lift to: a stencil's k^2
// point blocks become r_a r_b blocks each (r: the point's lift entries),
// (r_1 + .. + r_k)^2 in all. Merging blocks that share points only lowers
// the count. Sums of integers: the same for any thread count.
template <class Term, class Record>
std::int64_t lifted_block_bound(const StencilSet<Record>& set, const StackedLift& lift) {
    constexpr std::int64_t k = Term::points;
    const std::int64_t rows = static_cast<std::int64_t>(set.indices.size()) / k;
    if (rows <= 0) return 0;
    const std::int32_t* idx = set.indices.data();
    const std::int32_t* starts = lift.row_starts.data();
    const auto sum = [=](std::int64_t b, std::int64_t e) {
        std::int64_t total = 0;
        for (std::int64_t i = b; i < e; ++i) {
            // r sums the lift entries of the stencil's points. Three points with 1, 1 and 4
            // entries give r = 6 and so 36 blocks.
            std::int64_t r = 0;
            for (std::int64_t p = 0; p < k; ++p) {
                const std::int32_t v = idx[k * i + p];
                r += starts[v + 1] - starts[v];
            }
            total += r * r;
        }
        return total;
    };
    constexpr std::int64_t grain = 16384;
    if (rows <= grain) return sum(0, rows);
    return tbb::parallel_reduce(
        tbb::blocked_range<std::int64_t>(0, rows, grain), std::int64_t{0},
        [&](const tbb::blocked_range<std::int64_t>& r, std::int64_t acc) { return acc + sum(r.begin(), r.end()); },
        [](std::int64_t a, std::int64_t b) { return a + b; });
}

template <class Term, class Record>
void make_subterm(StencilSet<Record>& set, const char* name, std::int32_t n, bool project) {
    // The sub-term is handed the addresses of the set's vectors while they are still empty; later
    // fills must reuse these same vectors, and the set must not move while the sub-term exists.
    set.term = std::make_unique<Term>(name, 0, n, &set.indices, &set.records, project);
}

}  // namespace

// The body has an order of its own: the mesh comes before the component and curve tables, the
// surface offsets before max_pair_offset and vertex_offsets, and the friction switch is set from
// the surfaces before the planes can raise it.
IpcContactTerm::IpcContactTerm(const std::vector<ContactSurface>& selected, const ContactPolicy& policy,
                               Planes planes_in, std::shared_ptr<ContactObserver> observer_in, double dt,
                               Config config_in)
    : surface(stack_contact_surfaces(std::span<const ContactSurface>(selected.data(), selected.size()))),
      lift(stack_lifts(selected)),
      config(config_in),
      epsv_dt(config_in.epsv * dt),
      timestep(dt),
      observer(std::move(observer_in)),
      planes(std::move(planes_in)) {
    active.use_area_weights = true;
    surface_owners.reserve(selected.size());
    for (const ContactSurface& s : selected) surface_owners.push_back(s.owner);
    broadphase = make_broadphase(config.broadphase);

    // is_excluded_pair looks up the smaller index first, so a policy pair takes effect only in
    // that order. The loop below stores switched-off self-contact as (s, s).
    for (const auto& p : policy.excluded_pairs) excluded_surface_pairs.insert(p);
    for (std::size_t k = 0; k < policy.self_contact.size(); ++k) {
        const auto s = static_cast<std::int32_t>(k);
        if (policy.self_contact[k] == 0) excluded_surface_pairs.insert({s, s});
    }

    mesh = CollisionMesh(Eigen::MatrixXd(surface.V), surface.E, surface.F, surface.vertex_area);

    vertex_surface = surface.vertex_surface;
    surface_offsets = surface.surface_offsets;
    surface_friction = policy.friction;
    friction_enabled = std::any_of(surface_friction.begin(), surface_friction.end(), [](double m) { return m > 0.0; });

    vertex_component = vertex_components(mesh.num_vertices(), mesh.E);
    {
        Eigen::VectorXi curve;
        Eigen::VectorXd arc;
        curve_arc_length(mesh.V, mesh.E, mesh.F, curve, arc);
        // Left empty otherwise, which is how query_candidates knows to skip the curve-neighbour
        // filter.
        if ((curve.array() >= 0).any()) {
            vertex_curve.assign(curve.data(), curve.data() + curve.size());
            vertex_arc_length.assign(arc.data(), arc.data() + arc.size());
        }
    }

    // Two points of the thickest surface can meet, hence twice its offset: offsets 0.001 and 0.003
    // give 0.006. The result widens the queries and the narrowphase range.
    for (const double o : surface_offsets) max_pair_offset = std::max(max_pair_offset, 2.0 * o);

    point_count = lift->num_points;
    positions = Eigen::VectorXd::Zero(3 * static_cast<Eigen::Index>(point_count));
    surface_gradient = Eigen::VectorXd::Zero(3 * static_cast<Eigen::Index>(point_count));

    for (std::int32_t i = 0; i < point_count; ++i) {
        const std::int32_t s = vertex_surface[static_cast<std::size_t>(i)];
        // The plane stencils and the plane step bound take their points from this list, so
        // surfaces that do not deform are not tested against planes.
        if (selected[static_cast<std::size_t>(s)].deformable()) moving_vertices.push_back(i);
    }

    if (planes_usable()) {
        const Eigen::Index P = planes.origins.rows();
        vertex_offsets.resize(static_cast<std::size_t>(point_count));
        for (std::int32_t i = 0; i < point_count; ++i)
            vertex_offsets[static_cast<std::size_t>(i)] =
                surface_offsets[static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(i)])];
        // plane_row_mu indexes this vector by plane, so an empty list has to become P zeros.
        if (planes.friction_mu.size() == 0) {
            planes.friction_mu = Eigen::VectorXd::Zero(P);
        } else if (planes.friction_mu.size() != P) {
            throw std::invalid_argument(
                "IpcContactTerm: Planes::friction_mu must have one entry per plane, or be empty for frictionless "
                "planes");
        }
        for (Eigen::Index j = 0; j < P; ++j) {
            // A NaN coefficient is refused too: it would poison every plane contact.
            if (!(planes.friction_mu[j] >= 0.0))
                throw std::invalid_argument("IpcContactTerm: Planes::friction_mu must be >= 0");
        }
        // One rough plane is enough: plane_row_mu averages, so a plane at 0.4 against a surface at
        // 0 still gives 0.2.
        if ((planes.friction_mu.array() > 0.0).any()) friction_enabled = true;
    }

    const bool pd = config.project_positive_definite;
    const std::int32_t n = point_count;
    make_subterm<IpcContactVV>(contact_vv, "ipc_contact_vv", n, pd);
    make_subterm<IpcContactEV>(contact_ev, "ipc_contact_ev", n, pd);
    make_subterm<IpcContactEE>(contact_ee, "ipc_contact_ee", n, pd);
    make_subterm<IpcContactFV>(contact_fv, "ipc_contact_fv", n, pd);
    make_subterm<IpcContactPV>(contact_pv, "ipc_contact_pv", n, pd);
    make_subterm<IpcFrictionVV>(friction_vv, "ipc_friction_vv", n, pd);
    make_subterm<IpcFrictionEV>(friction_ev, "ipc_friction_ev", n, pd);
    make_subterm<IpcFrictionEE>(friction_ee, "ipc_friction_ee", n, pd);
    make_subterm<IpcFrictionFV>(friction_fv, "ipc_friction_fv", n, pd);
    make_subterm<IpcFrictionPV>(friction_pv, "ipc_friction_pv", n, pd);
}

IpcContactTerm::~IpcContactTerm() = default;

void IpcContactTerm::save_step_state() {
    saved_.checked_positions = checked_positions;
    saved_.linearized_positions = linearized_positions;
    saved_.linearization_valid = linearization_valid;
    // A broadphase that is no StepCheckpoint makes the cast null and is passed over;
    // restore_step_state does the same.
    if (auto* c = dynamic_cast<StepCheckpoint*>(broadphase.get())) c->save_step_state();
}

void IpcContactTerm::restore_step_state() {
    checked_positions = saved_.checked_positions;
    linearized_positions = saved_.linearized_positions;
    linearization_valid = saved_.linearization_valid;
    // Sweep candidates belong to the motion being undone; clearing the flag makes the next refresh
    // query at its own positions.
    candidates_from_ccd = false;
    if (auto* c = dynamic_cast<StepCheckpoint*>(broadphase.get())) c->restore_step_state();
}

bool IpcContactTerm::planes_usable() const {
    const Eigen::Index P = planes.origins.rows();
    return P > 0 && planes.normals.rows() == P;
}

std::array<EnergyTerm*, 10> IpcContactTerm::subterms() const {
    return {contact_vv.term.get(),  contact_ev.term.get(),  contact_ee.term.get(),  contact_fv.term.get(),
            contact_pv.term.get(),  friction_vv.term.get(), friction_ev.term.get(), friction_ee.term.get(),
            friction_fv.term.get(), friction_pv.term.get()};
}

double IpcContactTerm::energy(const Eigen::VectorXd& x) {
    gather_lifted_points(*lift, x, positions);
    double e = 0.0;
    for (EnergyTerm* t : subterms()) e = e + t->energy(positions);
    return e;
}

void IpcContactTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    gather_lifted_points(*lift, x, positions);
    // The ten sub-terms share this buffer and add to it, so the previous evaluation must be wiped
    // first.
    surface_gradient.setZero();
    for (EnergyTerm* t : subterms()) t->gradient(positions, surface_gradient);
    scatter_point_gradient(*lift, surface_gradient, g);
}

std::int64_t IpcContactTerm::hessian_nnz_estimate() const {
    // Bounded per stencil by its own points' entries: a bound from the most
    // entries any one point has (a particle lifted to its grid nodes) would
    // count every stencil between plain triangles hundreds of times over.
    const StackedLift& L = *lift;
    return lifted_block_bound<IpcContactVV>(contact_vv, L) + lifted_block_bound<IpcContactEV>(contact_ev, L) +
           lifted_block_bound<IpcContactEE>(contact_ee, L) + lifted_block_bound<IpcContactFV>(contact_fv, L) +
           lifted_block_bound<IpcContactPV>(contact_pv, L) + lifted_block_bound<IpcFrictionVV>(friction_vv, L) +
           lifted_block_bound<IpcFrictionEV>(friction_ev, L) + lifted_block_bound<IpcFrictionEE>(friction_ee, L) +
           lifted_block_bound<IpcFrictionFV>(friction_fv, L) + lifted_block_bound<IpcFrictionPV>(friction_pv, L);
}

void IpcContactTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    // Remembers where this Newton model is linearised, since build_friction_sets predicts the
    // lagged normal forces from there. Later calls overwrite it, so the last Hessian of a solve
    // counts.
    if (friction_enabled) {
        linearized_positions.resize(3 * static_cast<Eigen::Index>(point_count));
        gather_lifted_points(*lift, x, linearized_positions);
        linearization_valid = true;
    }
    assemble_contact_hessian(*this, x, assembler);
}

bool IpcContactTerm::is_excluded_pair(std::int32_t s, std::int32_t t) const {
    if (excluded_surface_pairs.empty()) return false;
    // Ordering the indices lets (3, 1) and (1, 3) find the same entry, stored as (1, 3).
    return excluded_surface_pairs.count({std::min(s, t), std::max(s, t)}) != 0;
}

void filter_excluded_pairs(const IpcContactTerm& term, BroadphaseCandidates& candidates) {
    if (term.excluded_surface_pairs.empty()) return;
    const auto surface = [&](std::int32_t v) { return term.vertex_surface[static_cast<std::size_t>(v)]; };
    const EdgeList& E = term.mesh.E;
    const FaceList& F = term.mesh.F;
    // Closes the gaps in place. With b excluded from a, b, c, d, out starts at b, c and d move
    // down one slot and the tail is erased; a list with nothing excluded returns before a write.
    const auto compact = [](std::vector<CandidatePair>& list, auto&& excluded) {
        auto first = std::find_if(list.begin(), list.end(), excluded);
        if (first == list.end()) return;
        auto out = first;
        for (auto it = std::next(first); it != list.end(); ++it)
            if (!excluded(*it)) *out++ = *it;
        list.erase(out, list.end());
    };
    // The first vertex stands for the whole element, which requires that no edge or face joins two
    // surfaces.
    compact(candidates.ee, [&](const CandidatePair& p) {
        return term.is_excluded_pair(surface(E(p[0], 0)), surface(E(p[1], 0)));
    });
    compact(candidates.fv, [&](const CandidatePair& p) {
        return term.is_excluded_pair(surface(F(p[0], 0)), surface(p[1]));
    });
}

void IpcContactTerm::query_candidates(const PositionsView& x0, const PositionsView& x1, double inflation) {
    const GroupPairPredicate excluded = [this](std::int32_t a, std::int32_t b) { return is_excluded_pair(a, b); };
    broadphase->query(mesh, vertex_surface, x0, x1, excluded, inflation, candidates);
    if (!vertex_curve.empty()) {
        filter_curve_neighbours(mesh.E, vertex_curve, vertex_arc_length, vertex_surface, surface_offsets,
                                candidates.ee);
    }
    // Skipped when the broadphase has already applied the predicate, as the pass would repeat its
    // work.
    if (!broadphase->applies_exclusions() && !excluded_surface_pairs.empty()) filter_excluded_pairs(*this, candidates);
}

std::unique_ptr<EnergyTerm> make_ipc_contact_term(const ContactWorldData& world_data,
                                                  const std::vector<ContactSurface>& surfaces,
                                                  std::shared_ptr<ContactObserver> observer, double dt,
                                                  Config config) {
    const ContactPolicy policy = make_ipc_term(config.broadphase, world_data, surfaces);
    std::vector<ContactSurface> selected;
    selected.reserve(policy.surfaces.size());
    // From here on a surface's index is its place in selected, not in surfaces: policy.surfaces
    // {0, 2} makes surfaces[2] surface 1. The policy's friction and exclusions use that numbering
    // too.
    for (const std::int32_t k : policy.surfaces) selected.push_back(surfaces[static_cast<std::size_t>(k)]);
    // A copy, because the constructor may fill in an empty friction list and the world's data must
    // stay as they are.
    Planes planes = world_data.planes;
    return std::make_unique<IpcContactTerm>(selected, policy, std::move(planes), std::move(observer), dt, config);
}

}  // namespace quoril::contact
