#pragma once
// Pressure cavities: a closed set of a body's boundary triangles driven by a
// gauge pressure p through the potential -p V(x), V the volume the triangles
// enclose. Each closed component is signed at rest so that it counts with a
// positive volume whichever way it is wound.
//
// A cavity is a child entity (ParentBody, PressureCavity, CavityVolume). The
// module gathers the cavities into a CavityBake when the simulator is built
// and resolves them against the published contact surfaces in
// make_energy_terms; the term is in pressure_cavity_term.hpp.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "boundary_conditions/bc_components.hpp"
#include "core/registry.hpp"
#include "core/surface_registry.hpp"
#include "core/world.hpp"
#include "geometry/lift.hpp"

namespace quoril::boundary_conditions {

// Every cavity of the world, oldest first. pressures is refreshed by the
// sync-in stage and read by the term; volumes is written by the term after
// every solve and read by the sync-out stage.
struct CavityBake {
    std::vector<Entity> entities;
    std::vector<Entity> bodies;
    std::vector<std::vector<std::int32_t>> faces;
    Eigen::VectorXd pressures;
    Eigen::VectorXd volumes;  // NaN until the first solve ended

    std::int32_t size() const { return static_cast<std::int32_t>(entities.size()); }
};

struct CavityTriangle {
    std::int32_t a = 0, b = 0, c = 0;  // stacked point indices, the face's corner order
    double sign = 1.0;                 // orientation of the triangle's closed component
};

struct ResolvedCavities {
    std::vector<Lift> lifts;                    // one per distinct surface, block set to its parent block
    std::vector<CavityTriangle> triangles;      // cavity after cavity, each in face order
    std::vector<std::int32_t> triangle_starts;  // cavities + 1, first 0
};


// ---- world functions --------------------------------------------------------

// Creates a cavity entity on body. Checks, in order: body carries BodyTag;
// pressure finite; faces non-empty; no face negative. Where the body's
// boundary surface is known before the first step (rest_surface.hpp) its
// faces are also tested here (triangles to pick from, in range, closed,
// enclosing a volume); other bodies' faces at the first step.
Entity add_pressure_cavity(World& world, Entity body, std::vector<std::int32_t> faces, double pressure = 0.0);
void set_cavity_pressure(World& world, Entity cavity, double pressure);
// The volume of the last accepted step; throws before the first step.
double cavity_volume(const World& world, Entity cavity);

// ---- simulation side --------------------------------------------------------

CavityBake gather_pressure_cavities(const Registry& registry);
// Matches each cavity to the first surface its body owns, checks that its
// faces close, and signs each closed component by its rest volume.
ResolvedCavities resolve_pressure_cavities(const CavityBake& bake, const SurfaceRegistry& surfaces);

// Sync-in rule: copies each cavity's pressure into the bake.
void refresh_cavity_pressures(const Registry& registry, CavityBake& bake);
// Sync-out rule: copies each measured volume into the cavity's CavityVolume.
void write_back_cavity_volumes(Registry& registry, const CavityBake& bake);

}  // namespace quoril::boundary_conditions
