/*
 * Manages pressurised cavities as child entities of a body and carries their data to and from the
 * solver's bake. Adding a cavity validates it and stores its faces, its pressure and a volume of
 * NaN. Gathering copies the cavities into a CavityBake, and resolving turns their faces into
 * signed triangles over one stacked list of surface points. Refreshing then re-reads the
 * pressures, and writing back stores the bake's volumes on the entities. The bake's lists share
 * one index per cavity, which each of these steps relies on.
 */
#include "boundary_conditions/pressure_cavity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "boundary_conditions/argument_checks.hpp"
#include "boundary_conditions/child_entities.hpp"
#include "core/parent_body.hpp"
#include "fem/stretch_bound.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::boundary_conditions {

namespace {

constexpr const char* no_triangles_message =
    "pressure cavity: the body's boundary surface has no triangles (a rod or MPM body has nothing to enclose a "
    "volume with)";

// The comparison is negated so that NaN, which fails every comparison, is rejected along with both
// infinities. A negative finite pressure passes this first test.
void require_finite_pressure(double pressure, const char* scope) {
    if (!(std::abs(pressure) <= std::numeric_limits<double>::max()))
        throw std::invalid_argument("boundary_conditions: cavity pressure must be finite");
    // The pressure times the faces' areas is the force the solver squares.
    require_squarable_value(scope, "pressure", pressure, "energy", "Pa");
}

// Rows of tris and entries of labels run in parallel, one per face, while volumes is indexed by
// label: triangle j belongs to a component of volume volumes[labels[j]].
struct CavityShape {
    ColMatXi tris;            // the cavity's triangles over the surface's vertices, in face order
    Eigen::VectorXi labels;   // closed component of each triangle
    Eigen::VectorXd volumes;  // signed rest volume of each component
};

// Picks the faces out of F and checks that they close and that every closed
// component encloses a volume at rest (V the rest vertices F indexes).
template <class Triangles>
CavityShape cavity_shape(const RowMatX3d& V, const Triangles& F, const std::vector<std::int32_t>& faces) {
    CavityShape out;
    out.tris.resize(static_cast<Eigen::Index>(faces.size()), 3);
    for (std::size_t j = 0; j < faces.size(); ++j) {
        // The range check has to come before F is read, as this index comes straight from the
        // caller's list.
        const std::int32_t face = faces[j];
        if (face < 0 || face >= F.rows())
            throw std::runtime_error("pressure cavity: face index out of range for the body's boundary surface");
        for (int k = 0; k < 3; ++k) out.tris(static_cast<Eigen::Index>(j), k) = F(face, k);
    }
    try {
        // Volumes mean nothing on an open or inconsistently wound surface, so this runs before
        // they are computed. The handler rethrows any failure as a runtime_error with the cavity
        // prefix, the type add_pressure_cavity catches.
        require_closed_oriented(out.tris);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("pressure cavity: ") + e.what());
    }
    out.labels = triangle_components(out.tris);
    out.volumes = component_volumes(V, out.tris, out.labels);
    // The box starts inverted, at +infinity and -infinity, so the first point sets both corners.
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d hi = -lo;
    for (Eigen::Index j = 0; j < out.tris.rows(); ++j)
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d p = V.row(out.tris(j, k)).transpose();
            lo = lo.cwiseMin(p);
            hi = hi.cwiseMax(p);
        }
    // The diagonal of the box around the cavity's own triangles sets the scale. Volume and d cubed
    // grow alike with size, so the test does not depend on units: for d = 2 a component needs more
    // than 8e-12. The negated comparison rejects a NaN volume too.
    const double d = (hi - lo).norm();
    for (Eigen::Index c = 0; c < out.volumes.size(); ++c)
        if (!(std::abs(out.volumes[c]) > 1e-12 * d * d * d))
            throw std::runtime_error("pressure cavity: a closed component of the faces encloses no volume at rest");
    return out;
}

}  // namespace

// Creates the child entity only after all the checks have run, so a rejected call leaves the
// registry as it was.
Entity add_pressure_cavity(World& world, Entity body, std::vector<std::int32_t> faces, double pressure) {
    Registry& registry = world.registry;
    require_body(registry, body);
    require_finite_pressure(pressure, "boundary_conditions::add_pressure_cavity");
    require_holdable_stress("boundary_conditions::add_pressure_cavity", "pressure", pressure, "Pa", pressure,
                            stiffest_p_wave_modulus(registry, body));
    if (faces.empty())
        throw std::invalid_argument("boundary_conditions::add_pressure_cavity: faces must be non-empty");
    // Where the body's boundary surface is known before the first step, the
    // checks that step would make are made now, with the same words.
    const std::optional<RestSurface> surface = rest_surface(registry, body);
    if (surface && surface->F.rows() == 0) throw std::invalid_argument(no_triangles_message);
    require_faces_in_range(surface ? &*surface : nullptr, faces,
                           "pressure cavity: face index out of range for the body's boundary surface");
    // The shape itself is discarded; only the errors matter. They become invalid_argument here
    // because the caller's faces are at fault, whereas the same failure in
    // resolve_pressure_cavities stays a runtime_error. Without a known rest surface, the shape is
    // first checked there.
    if (surface) {
        try {
            (void)cavity_shape(surface->V, surface->F, faces);
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(e.what());
        }
    }
    // faces is moved from here, so nothing below may read it.
    PressureCavity cavity{std::move(faces), pressure};
    check_structure_open(world, "boundary_conditions::add_pressure_cavity");
    const Entity e = registry.create();
    registry.emplace<ParentBody>(e, ParentBody{body});
    registry.emplace<PressureCavity>(e, std::move(cavity));
    // NaN stands for "not measured yet" and is what cavity_volume tests for.
    registry.emplace<CavityVolume>(e, CavityVolume{std::numeric_limits<double>::quiet_NaN()});
    return e;
}

void set_cavity_pressure(World& world, Entity cavity, double pressure) {
    require_finite_pressure(pressure, "boundary_conditions::set_cavity_pressure");
    // An entity without a ParentBody skips the stress check and is left to the component lookup
    // below. The assignment comes last, so a rejected value leaves the old pressure in place.
    if (const ParentBody* parent = world.registry.try_get<ParentBody>(cavity))
        require_holdable_stress("boundary_conditions::set_cavity_pressure", "pressure", pressure, "Pa", pressure,
                                stiffest_p_wave_modulus(world.registry, parent->body));
    component_or_throw<PressureCavity>(world.registry, cavity).pressure = pressure;
}

double cavity_volume(const World& world, Entity cavity) {
    const double v = component_or_throw<CavityVolume>(world.registry, cavity).volume;
    if (std::isnan(v))
        throw std::runtime_error(
            "boundary_conditions::cavity_volume: no step taken yet -- the volume is measured at each accepted step");
    return v;
}

// Takes a snapshot in creation order. The faces are copied, and of the copied data only the
// pressures are read again later, by refresh_cavity_pressures.
CavityBake gather_pressure_cavities(const Registry& registry) {
    CavityBake bake;
    bake.entities = children_in_creation_order<PressureCavity>(registry);
    const std::size_t n = bake.entities.size();
    bake.bodies.reserve(n);
    bake.faces.reserve(n);
    bake.pressures.resize(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const Entity e = bake.entities[i];
        const PressureCavity& c = registry.get<PressureCavity>(e);
        bake.bodies.push_back(registry.get<ParentBody>(e).body);
        bake.faces.push_back(c.faces);
        bake.pressures[static_cast<Eigen::Index>(i)] = c.pressure;
    }
    // Starting from NaN means that writing back before anything is measured still leaves
    // cavity_volume reporting that no step was taken.
    bake.volumes = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(n), std::numeric_limits<double>::quiet_NaN());
    return bake;
}

// Matches each cavity to its body's surface, stacks each surface's lift once, and emits triangles
// indexed into that stack. Cavity i owns the triangles from triangle_starts[i] up to
// triangle_starts[i + 1].
ResolvedCavities resolve_pressure_cavities(const CavityBake& bake, const SurfaceRegistry& surfaces) {
    ResolvedCavities out;
    out.triangle_starts.push_back(0);
    std::vector<const ContactSurface*> used;
    std::vector<std::int32_t> used_offsets;
    std::int32_t stack_offset = 0;

    for (std::size_t i = 0; i < bake.entities.size(); ++i) {
        const auto it = std::find_if(surfaces.begin(), surfaces.end(),
                                     [&](const ContactSurface& s) { return s.owner == bake.bodies[i]; });
        if (it == surfaces.end())
            throw std::runtime_error(
                "pressure cavity: no boundary surface published for the cavity's body (its module publishes none on "
                "this backend)");
        const ContactSurface& surface = *it;
        if (surface.mesh.F.rows() == 0)
            throw std::runtime_error(no_triangles_message);

        std::int32_t offset = 0;
        // Cavities on the same surface share one lift. With surfaces of 100 and 40 points, the
        // offsets are 0 and 100, and a third cavity on the first surface reuses 0 instead of
        // stacking its points again.
        const auto u = std::find(used.begin(), used.end(), &surface);
        if (u == used.end()) {
            Lift copy = surface.lift;
            // The block id is set on a copy, as the published surface is read only.
            copy.block_id = surface.parent_block_id;
            out.lifts.push_back(std::move(copy));
            used.push_back(&surface);
            used_offsets.push_back(stack_offset);
            offset = stack_offset;
            stack_offset += surface.lift.num_points;
        } else {
            offset = used_offsets[static_cast<std::size_t>(u - used.begin())];
        }

        // The faces are checked against the published surface, whether or not they were checked
        // when the cavity was added.
        const CavityShape shape = cavity_shape(surface.mesh.V, surface.mesh.F, bake.faces[i]);
        const ColMatXi& tris = shape.tris;
        const Eigen::VectorXi& labels = shape.labels;
        const Eigen::VectorXd& volumes = shape.volumes;
        for (Eigen::Index j = 0; j < tris.rows(); ++j) {
            // The sign is chosen per closed component, so sign times rest volume is positive
            // whichever way the component is wound: a rest volume of -0.5 gets -1. cavity_shape
            // has already refused volumes near zero, so the test is never a toss-up.
            const double sign = volumes[labels[j]] > 0.0 ? 1.0 : -1.0;
            // Shifts surface vertices to stacked points: vertex 7 of a surface at offset 100
            // becomes point 107.
            out.triangles.push_back(
                CavityTriangle{tris(j, 0) + offset, tris(j, 1) + offset, tris(j, 2) + offset, sign});
        }
        out.triangle_starts.push_back(static_cast<std::int32_t>(out.triangles.size()));
    }
    return out;
}

// Brings values from set_cavity_pressure into an existing bake. A cavity that has lost its
// component since gathering raises an error.
void refresh_cavity_pressures(const Registry& registry, CavityBake& bake) {
    for (std::size_t i = 0; i < bake.entities.size(); ++i)
        bake.pressures[static_cast<Eigen::Index>(i)] =
            component_or_throw<PressureCavity>(registry, bake.entities[i]).pressure;
}

// Expects bake.volumes to hold one value per entity, in the order they were gathered.
void write_back_cavity_volumes(Registry& registry, const CavityBake& bake) {
    for (std::size_t i = 0; i < bake.entities.size(); ++i)
        component_or_throw<CavityVolume>(registry, bake.entities[i]).volume =
            bake.volumes[static_cast<Eigen::Index>(i)];
}

}  // namespace quoril::boundary_conditions
