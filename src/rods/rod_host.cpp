/*
 * Flattens the rods of a world into one set of global arrays for the solver. Rods are sorted by
 * creation order and muscles are attached to them, then the totals size the arrays, and one pass
 * per rod fills its contiguous ranges of vertices, edges and interior vertices. A second pass
 * restores saved twist state where it fits, and the predicted and step-start copies are taken
 * last. Terms keep pointers to the host's members, so they must be built on the host at its final
 * address.
 */
#include "rods/rod_host.hpp"

#include <algorithm>
#include <stdexcept>

#include "affine/entity_slot_map.hpp"
#include "core/parent_body.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"

namespace quoril::rods {
namespace {

constexpr double pi = 3.141592653589793;

// An entity without a CreationOrder gets key 0 and so sorts to the front. The sort is stable, so
// equal keys keep their storage order and the numbering stays reproducible for a given storage.
std::vector<Entity> by_creation_order(Registry& registry, const std::vector<Entity>& entities) {
    std::vector<std::pair<std::uint64_t, Entity>> keyed;
    keyed.reserve(entities.size());
    for (Entity e : entities) {
        const CreationOrder* o = registry.try_get<CreationOrder>(e);
        keyed.emplace_back(o ? o->value : 0, e);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entity> out;
    out.reserve(keyed.size());
    for (const auto& k : keyed) out.push_back(k.second);
    return out;
}

}  // namespace

RodHost extract_rod_host(Registry& registry) {
    EntitySlotMap slots;
    if (const Storage<RodBody>* s = registry.find_storage<RodBody>())
        slots.entities = by_creation_order(registry, s->packed());
    // The lookup must be rebuilt after the entity list is filled and before slots.find is used for
    // the muscles; a slot is the rod's index in creation order.
    slots.rebuild();
    const std::vector<Entity>& rods = slots.entities;
    if (rods.empty()) throw std::runtime_error("rods::extract_rod_host: world has no rod body");

    // Muscles are grouped by rod, in creation order within each group. One without a parent, or
    // whose parent is not a rod, is left out.
    std::vector<std::vector<Entity>> rod_muscles(rods.size());
    if (const Storage<RodMuscle>* s = registry.find_storage<RodMuscle>()) {
        for (Entity m : by_creation_order(registry, s->packed())) {
            const ParentBody* parent = registry.try_get<ParentBody>(m);
            if (parent == nullptr) continue;
            const std::int32_t slot = slots.find(parent->body);
            if (slot >= 0) rod_muscles[static_cast<std::size_t>(slot)].push_back(m);
        }
    }

    // An open polyline of n vertices has n - 1 edges and n - 2 interior vertices. Two rods of 4
    // and 5 vertices give N = 9, E = 7 and B = 5. Each rod needs at least two vertices for these
    // counts to hold.
    std::int32_t N = 0;
    for (Entity e : rods) N += static_cast<std::int32_t>(component_or_throw<RestPositions>(registry, e).value.rows());
    const std::int32_t R = static_cast<std::int32_t>(rods.size());
    const std::int32_t E = N - R;
    const std::int32_t B = N - 2 * R;

    RodHost host;
    // The host-wide material is that of the first rod, and has_twist_dofs reads its
    // discretization. Stiffnesses, masses and radii below come from each rod's own material
    // instead.
    host.material = component_or_throw<RodBody>(registry, rods.front()).material;
    host.rest_positions.setZero(N, 3);
    host.initial_positions.setZero(N, 3);
    host.edges.setZero(E, 2);
    host.stretch_elements.resize(static_cast<std::size_t>(E));
    host.edge_tangents.assign(static_cast<std::size_t>(E), Eigen::Vector3d::Zero());
    host.bend_stencils.setZero(B, 3);
    host.bend_elements.resize(static_cast<std::size_t>(B));
    host.twist_stencils.setZero(B, 5);
    host.twist_elements.resize(static_cast<std::size_t>(B));
    host.vertex_masses.setZero(N);
    host.vertex_volumes.setZero(N);
    host.twist_inertias.setZero(E);
    host.velocities.setZero(N, 3);

    // Running starts of the current rod in the vertex, edge and interior-vertex numbering; they
    // advance together at the end of the loop body.
    std::int32_t vbase = 0, ebase = 0, bbase = 0;
    for (std::size_t r = 0; r < rods.size(); ++r) {
        const Entity e = rods[r];
        const RodMaterial& mat = component_or_throw<RodBody>(registry, e).material;
        const RowMatX3d& X = component_or_throw<RestPositions>(registry, e).value;
        const std::int32_t n = static_cast<std::int32_t>(X.rows());
        host.rods.push_back(RodRange{e, vbase, n, ebase, n - 1, mat.radius});

        for (Entity m : rod_muscles[r]) {
            const RodMuscle& src = component_or_throw<RodMuscle>(registry, m);
            RodHostMuscle hm;
            hm.entity = m;
            hm.path.reserve(src.path_vertices.size());
            // Path entries become global numbers in their given order, with repeats kept, because
            // consecutive entries define the muscle's segments.
            for (std::int32_t p : src.path_vertices) hm.path.push_back(vbase + p);
            hm.f_max = src.f_max;
            hm.l_opt = src.l_opt;
            hm.l_tendon_slack = src.l_tendon_slack;
            hm.cos_pennation = src.cos_pennation;
            hm.activation = src.activation;
            host.muscles.push_back(std::move(hm));
        }

        const RowMatX3d& P = component_or_throw<RodPositions>(registry, e).value;
        const RowMatX3d& V = component_or_throw<RodVelocities>(registry, e).value;
        // Copying n rows of a shorter component would read past its end.
        if (P.rows() != n || V.rows() != n)
            throw std::runtime_error("rods::extract_rod_host: " + entity_to_string(e) +
                                     " has positions or velocities whose row count differs from its rest positions");
        host.rest_positions.middleRows(vbase, n) = X;
        host.initial_positions.middleRows(vbase, n) = P;
        host.velocities.middleRows(vbase, n) = V;

        // Pins outside the rod are dropped silently. The twist limit is one lower than the vertex
        // limit, since there are n - 1 edges.
        for (std::int32_t p : component_or_throw<RodPinnedVertices>(registry, e).value)
            if (p >= 0 && p < n) host.pinned_vertices.push_back(vbase + p);
        for (std::int32_t q : component_or_throw<RodPinnedTwists>(registry, e).value)
            if (q >= 0 && q < n - 1) host.pinned_twists.push_back(ebase + q);

        // Stiffnesses of a solid circular section: Y A for stretch, Y pi r^4 / 4 for bending and G
        // pi r^4 / 2 for twist. With Y = 1e6, nu = 0.3 and r = 0.01 these are about 314 N, 7.85e-3
        // N m^2 and 6.04e-3 N m^2.
        const double Y = mat.youngs_modulus, nu = mat.poisson_ratio, rad = mat.radius, rho = mat.density;
        const double A = pi * rad * rad;
        const double k_s = Y * A;
        const double r4 = rad * rad * rad * rad;
        const double k_b = Y * pi * r4 / 4.0;
        const double G = Y / (2.0 * (1.0 + nu));
        const double J = pi * r4 / 2.0;
        const double k_t = G * J;

        std::vector<Eigen::Vector3d> d(static_cast<std::size_t>(n - 1));
        std::vector<double> L(static_cast<std::size_t>(n - 1));
        for (std::int32_t j = 0; j + 1 < n; ++j) {
            const std::size_t js = static_cast<std::size_t>(j);
            d[js] = (X.row(j + 1) - X.row(j)).transpose();
            L[js] = d[js].norm();
            // Consecutive rest vertices must be distinct, because the tangent divides by the edge
            // length.
            const Eigen::Vector3d t = d[js] / L[js];
            const std::int32_t g = ebase + j;
            host.edges(g, 0) = vbase + j;
            host.edges(g, 1) = vbase + j + 1;
            host.stretch_elements[static_cast<std::size_t>(g)] = RodStretchElement{L[js], k_s};
            host.edge_tangents[static_cast<std::size_t>(g)] = t;
            // Each edge gives half its mass and volume to either end. The sums rely on the arrays
            // having been zeroed; on an evenly spaced rod an end vertex gets half as much as an
            // interior one.
            const double half_mass = rho * A * L[js] / 2.0;
            const double half_volume = A * L[js] / 2.0;
            host.vertex_masses[vbase + j] += half_mass;
            host.vertex_masses[vbase + j + 1] += half_mass;
            host.vertex_volumes[vbase + j] += half_volume;
            host.vertex_volumes[vbase + j + 1] += half_volume;
            // Moment of inertia of the edge's cylinder about its axis: rho J L equals mass times
            // r^2 / 2.
            host.twist_inertias[g] = rho * J * L[js];
        }
        // Interior vertex i joins edges i - 1 and i, and its element index starts at 0 for i = 1.
        // A rod of two vertices skips this loop.
        for (std::int32_t i = 1; i + 1 < n; ++i) {
            const std::int32_t b = bbase + i - 1;
            const Eigen::Vector3d& ev = d[static_cast<std::size_t>(i - 1)];
            const Eigen::Vector3d& fv = d[static_cast<std::size_t>(i)];
            const double Le = L[static_cast<std::size_t>(i - 1)], Lf = L[static_cast<std::size_t>(i)];
            host.bend_stencils.row(b) << vbase + i - 1, vbase + i, vbase + i + 1;
            RodBendElement& be = host.bend_elements[static_cast<std::size_t>(b)];
            // This must stay the same formula as kinematics() in the bend term; otherwise a rod in
            // its rest shape would carry bending energy.
            be.rest_curvature_binormal = 2.0 * ev.cross(fv) / (Le * Lf + ev.dot(fv));
            be.stiffness = k_b;
            // Half of each adjacent edge belongs to the vertex: edges of 0.1 and 0.3 give 0.2.
            be.voronoi_length = (Le + Lf) / 2.0;
            // Three global vertices followed by the two global edges; columns 3 and 4 are read
            // again when saved tangents are restored.
            host.twist_stencils.row(b) << vbase + i - 1, vbase + i, vbase + i + 1, ebase + i - 1, ebase + i;
            RodTwistElement& te = host.twist_elements[static_cast<std::size_t>(b)];
            te.tangent_before = ev / Le;
            te.tangent_after = fv / Lf;
            te.stiffness = k_t;
            te.voronoi_length = (Le + Lf) / 2.0;
            te.rest_twist = 0.0;
        }
        vbase += n;
        ebase += n - 1;
        bbase += n - 2;
    }

    host.positions = host.initial_positions;
    host.predicted_positions = host.initial_positions;
    host.step_start_positions = host.initial_positions;
    host.twists.setZero(E);
    host.twist_velocities.setZero(E);
    // After the world has stepped, each rod goes on from its last accepted
    // twist state (a simulator is built anew when the structure changed
    // after a step that failed to factor).
    for (std::size_t r = 0, bend = 0; r < host.rods.size(); ++r) {
        const RodRange& range = host.rods[r];
        const Eigen::Index edges = range.edge_count, bends = range.edge_count - 1;
        const RodTwistState* T = registry.try_get<RodTwistState>(range.entity);
        // State is taken over only if all four sizes match this rod. Otherwise the rod keeps zero
        // twists, zero reference twist and its rest tangents.
        if (T != nullptr && T->twists.size() == edges && T->twist_velocities.size() == edges &&
            T->edge_tangents.size() == static_cast<std::size_t>(edges) && T->reference_twists.size() == bends) {
            host.twists.segment(range.first_edge, edges) = T->twists;
            host.twist_velocities.segment(range.first_edge, edges) = T->twist_velocities;
            // Copy the edge tangents before the loop below, which reads them back to refresh the
            // tangents held by the twist elements.
            std::copy(T->edge_tangents.begin(), T->edge_tangents.end(),
                      host.edge_tangents.begin() + range.first_edge);
            for (Eigen::Index k = 0; k < bends; ++k) {
                RodTwistElement& el = host.twist_elements[bend + static_cast<std::size_t>(k)];
                el.reference_twist = T->reference_twists[k];
                el.tangent_before = host.edge_tangents[static_cast<std::size_t>(host.twist_stencils(
                    static_cast<Eigen::Index>(bend) + k, 3))];
                el.tangent_after = host.edge_tangents[static_cast<std::size_t>(host.twist_stencils(
                    static_cast<Eigen::Index>(bend) + k, 4))];
            }
        }
        // Advances for rods without saved state too, so bend keeps pointing at the current rod's
        // first element.
        bend += static_cast<std::size_t>(bends);
    }
    // Taken after the restore, so that prediction and step start agree with the resumed twists
    // instead of zero.
    host.predicted_twists = host.twists;
    host.step_start_twists = host.twists;
    return host;
}

}  // namespace quoril::rods
