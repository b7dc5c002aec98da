/*
 * Applies tractions, given per face of a body's surface, as point forces that stay constant during
 * a solve. Loads live as child entities; gathering copies them into a LoadBake, resolving pairs
 * each with its body's published surface, and the setup turns faces into weighted triangles over
 * one stacked list of surface points. The term and the bake stay linked by pointers to the baked
 * tractions, so the bake must outlive the term and its vectors must not be resized. New tractions
 * take effect once refresh_surface_loads has run and begin_solve follows it.
 */
#include "boundary_conditions/surface_load.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "boundary_conditions/argument_checks.hpp"
#include "boundary_conditions/child_entities.hpp"
#include "core/parent_body.hpp"
#include "fem/stretch_bound.hpp"
#include "geometry/lifted_point_gather.hpp"

namespace quoril::boundary_conditions {

namespace {

// A traction is a stress on the loaded solid: each row must stay within what
// the solid can hold (require_holdable_stress).
void require_holdable_tractions(const char* scope, const Registry& registry, Entity body,
                                const RowMatX3d& tractions) {
    // One modulus serves all rows. Callers check that rows are finite and squarable first, because
    // the norm taken below squares each component.
    const double modulus = stiffest_p_wave_modulus(registry, body);
    for (Eigen::Index i = 0; i < tractions.rows(); ++i)
        require_holdable_stress(scope, fmt::format("tractions row {} of", i).c_str(), tractions.row(i).norm(), "Pa",
                                tractions.row(i).norm(), modulus);
}

}  // namespace

// Triangle corners index the stacked points, so the lifts must arrive in the order in which the
// setup handed out its point offsets.
SurfaceLoadTerm::SurfaceLoadTerm(SurfaceLoadSetup setup)
    : lift_(std::make_shared<StackedLift>(std::move(setup.lifts))), groups_(std::move(setup.groups)) {
    const Eigen::Index n = 3 * static_cast<Eigen::Index>(lift_->num_points);
    forces_ = Eigen::VectorXd::Zero(n);
    neg_forces_ = Eigen::VectorXd::Zero(n);
    positions_ = Eigen::VectorXd::Zero(n);
}

// Rebuilds the point forces from the current tractions. Each triangle gives a third of its total
// force to each corner, and corners shared by several triangles add up. A traction of (0, 0, -500)
// on an area of 0.06 puts -10 on each corner, -30 in all.
void SurfaceLoadTerm::begin_solve(const Eigen::VectorXd& /*x*/) {
    forces_.setZero();
    for (const LoadGroup& group : groups_) {
        const RowMatX3d& t = *group.tractions;
        for (std::size_t k = 0; k < group.triangles.size(); ++k) {
            const LoadTriangle& tri = group.triangles[k];
            const Eigen::Vector3d f = tri.third_area * t.row(static_cast<Eigen::Index>(k)).transpose();
            forces_.segment<3>(3 * tri.a) += f;
            forces_.segment<3>(3 * tri.b) += f;
            forces_.segment<3>(3 * tri.c) += f;
        }
    }
    // The energy is minus force times position, so its derivative by the points is the negated
    // force; storing it once spares each gradient call the work.
    neg_forces_ = -forces_;
}

// The potential of constant forces: it falls as points move along their force. Its zero is
// arbitrary, so only differences between states carry meaning.
double SurfaceLoadTerm::energy(const Eigen::VectorXd& x) {
    gather_lifted_points(*lift_, x, positions_);
    return -forces_.dot(positions_);
}

// The state is unused because the forces do not depend on it. Until begin_solve has run the stored
// forces are zero and the load has no effect.
void SurfaceLoadTerm::gradient(const Eigen::VectorXd& /*x*/, Eigen::VectorXd& g) {
    scatter_point_gradient(*lift_, neg_forces_, g);
}


Entity attach_surface_load(World& world, Entity body, std::vector<std::int32_t> load_faces,
                           const RowMatX3d& tractions) {
    Registry& registry = world.registry;
    require_body(registry, body);
    if (load_faces.empty()) throw std::runtime_error("attach_surface_load: load_faces is empty");
    if (tractions.rows() != static_cast<Eigen::Index>(load_faces.size()))
        throw std::runtime_error("attach_surface_load: expected one traction row per load face");
    // Faces are tested here against the body's rest surface, and again in resolve_surface_loads
    // against the surface that is really published.
    const std::optional<RestSurface> surface = rest_surface(registry, body);
    require_faces_in_range(surface ? &*surface : nullptr, load_faces,
                           "surface load: load_face index out of range for the loaded body");
    // The order matters: finite values first, then values whose squares do not overflow, then the
    // bound that relies on both to form a norm.
    require_finite_rows(tractions, "attach_surface_load: tractions");
    require_squarable_rows(tractions, "attach_surface_load: tractions");
    require_holdable_tractions("boundary_conditions::attach_surface_load", registry, body, tractions);
    // Built before the entity exists, so a failed copy cannot leave a load entity without its
    // data.
    SurfaceLoad load{std::move(load_faces), tractions};
    check_structure_open(world, "boundary_conditions::attach_surface_load");
    const Entity e = registry.create();
    registry.emplace<ParentBody>(e, ParentBody{body});
    registry.emplace<SurfaceLoad>(e, std::move(load));
    return e;
}

void set_tractions(World& world, Entity load, const RowMatX3d& tractions) {
    SurfaceLoad& l = component_or_throw<SurfaceLoad>(world.registry, load);
    // The face list is fixed when the load is attached, so a new field must keep one row for each
    // of those faces.
    if (tractions.rows() != l.tractions.rows())
        throw std::runtime_error("boundary_conditions::set_tractions: expected one row per loaded face");
    require_finite_rows(tractions, "boundary_conditions::set_tractions: tractions");
    require_squarable_rows(tractions, "boundary_conditions::set_tractions: tractions");
    // The bound depends on the solid's modulus, so it is applied only when the load still names a
    // body.
    if (const ParentBody* parent = world.registry.try_get<ParentBody>(load))
        require_holdable_tractions("boundary_conditions::set_tractions", world.registry, parent->body, tractions);
    l.tractions = tractions;
}

const RowMatX3d& tractions(const World& world, Entity load) {
    return component_or_throw<SurfaceLoad>(world.registry, load).tractions;
}

// Counts traction rows; this equals the number of faces because both attaching and setting enforce
// one row per face.
std::int32_t num_loaded_faces(const World& world, Entity load) {
    return static_cast<std::int32_t>(component_or_throw<SurfaceLoad>(world.registry, load).tractions.rows());
}

// The vectors are parallel: index k means the same load in all of them, oldest first. The
// tractions are copies, which refresh_surface_loads keeps up to date.
LoadBake gather_surface_loads(const Registry& registry) {
    LoadBake bake;
    bake.entities = children_in_creation_order<SurfaceLoad>(registry);
    const std::size_t n = bake.entities.size();
    bake.bodies.reserve(n);
    bake.faces.reserve(n);
    bake.tractions.reserve(n);
    for (Entity e : bake.entities) {
        const SurfaceLoad& l = registry.get<SurfaceLoad>(e);
        bake.bodies.push_back(registry.get<ParentBody>(e).body);
        bake.faces.push_back(l.load_faces);
        bake.tractions.push_back(l.tractions);
    }
    return bake;
}

// The results point into both arguments, at the surface and at the baked tractions, so neither
// container may be moved or resized while they are in use.
std::vector<ResolvedLoad> resolve_surface_loads(const LoadBake& bake, const SurfaceRegistry& surfaces) {
    std::vector<ResolvedLoad> out;
    out.reserve(bake.entities.size());
    for (std::size_t k = 0; k < bake.entities.size(); ++k) {
        const auto it = std::find_if(surfaces.begin(), surfaces.end(),
                                     [&](const ContactSurface& s) { return s.owner == bake.bodies[k]; });
        if (it == surfaces.end())
            throw std::runtime_error(
                "surface load: no boundary surface published for the loaded body (its module publishes none on this "
                "backend)");
        const Eigen::Index triangles = it->mesh.F.rows();
        for (std::int32_t f : bake.faces[k])
            if (f < 0 || f >= triangles)
                throw std::runtime_error("surface load: load_face index out of range for the loaded body");
        out.push_back(ResolvedLoad{&*it, bake.faces[k], &bake.tractions[k]});
    }
    return out;
}

// Loads on the same surface share one range of points. With surfaces A of 100 points and B of 40,
// loads on A, B and A get offsets 0, 100 and 0, for 140 points and two lifts.
SurfaceLoadSetup make_surface_load_term(const std::vector<ResolvedLoad>& loads) {
    if (loads.empty()) throw std::runtime_error("make_surface_load_term: no loads");
    std::vector<const ContactSurface*> distinct;
    std::vector<std::int32_t> offsets;
    SurfaceLoadSetup setup;
    setup.groups.reserve(loads.size());
    for (const ResolvedLoad& load : loads) {
        if (load.surface == nullptr) throw std::runtime_error("make_surface_load_term: null surface");
        if (load.faces.empty()) throw std::runtime_error("make_surface_load_term: empty load_faces");
        if (load.tractions == nullptr || load.tractions->rows() != static_cast<Eigen::Index>(load.faces.size()))
            throw std::runtime_error("make_surface_load_term: traction field does not span load_faces");
        // Surfaces are told apart by address, so two loads share points only when they were
        // resolved to the same object.
        const auto it = std::find(distinct.begin(), distinct.end(), load.surface);
        std::int32_t o = 0;
        if (it == distinct.end()) {
            distinct.push_back(load.surface);
            offsets.push_back(setup.num_points);
            o = setup.num_points;
            setup.num_points += load.surface->lift.num_points;
        } else {
            o = offsets[static_cast<std::size_t>(it - distinct.begin())];
        }
        const auto& F = load.surface->mesh.F;
        const RowMatX3d& V = load.surface->mesh.V;
        LoadGroup group;
        group.triangles.reserve(load.faces.size());
        for (std::int32_t w : load.faces) {
            if (w < 0 || w >= F.rows()) throw std::runtime_error("make_surface_load_term: load_face index out of range");
            const std::int32_t i0 = F(w, 0), i1 = F(w, 1), i2 = F(w, 2);
            const Eigen::Vector3d P0 = V.row(i0).transpose(), P1 = V.row(i1).transpose(), P2 = V.row(i2).transpose();
            // Half the cross product's length is the triangle's area. Legs of 0.3 and 0.4 at a
            // right angle give 0.12, an area of 0.06 and a share of 0.02. Winding does not matter,
            // and a degenerate triangle gets no force.
            const double third_area = (P1 - P0).cross(P2 - P0).norm() * 0.5 / 3.0;
            group.triangles.push_back(LoadTriangle{o + i0, o + i1, o + i2, third_area});
        }
        // Keeps the pointer and not a copy, which is how later refreshes reach the term.
        group.tractions = load.tractions;
        setup.groups.push_back(std::move(group));
    }
    setup.lifts.reserve(distinct.size());
    for (const ContactSurface* s : distinct) {
        // Copied so that the block id can be set without altering the published surface.
        Lift copy = s->lift;
        copy.block_id = s->parent_block_id;
        setup.lifts.push_back(std::move(copy));
    }
    return setup;
}

std::unique_ptr<SurfaceLoadTerm> build_surface_load_term(SurfaceLoadSetup setup) {
    return std::make_unique<SurfaceLoadTerm>(std::move(setup));
}

void refresh_surface_loads(const Registry& registry, LoadBake& bake) {
    for (std::size_t k = 0; k < bake.entities.size(); ++k) {
        const SurfaceLoad& l = component_or_throw<SurfaceLoad>(registry, bake.entities[k]);
        // The triangles were fixed at the bake and begin_solve reads one row for each, so a
        // changed row count would no longer match them. The face list itself is not refreshed.
        if (l.tractions.rows() != bake.tractions[k].rows())
            throw std::runtime_error("boundary_conditions sync_in: loaded face count changed since the bake");
        bake.tractions[k] = l.tractions;  // same shape: copied in place
    }
}

}  // namespace quoril::boundary_conditions
