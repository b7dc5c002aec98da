#pragma once
// The components of the boundary conditions. Pins, loads, cavities, cables
// and bond entities are child entities that carry ParentBody first; stitch and
// attach bonds are kept on the follower body's own entity. Arrays are dense
// and row-major.

#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/parent_body.hpp"
#include "geometry/mesh.hpp"  // RowMatX3d

namespace quoril {

// ---- spring pins ----------------------------------------------------------

// Soft springs from chosen body nodes to target points; k is a stiffness
// density (Pa), so each node's spring is k times its lumped volume.
struct SpringPin {
    std::vector<std::int32_t> nodes;  // body-local, caller's order, repeats allowed
    RowMatX3d targets;                // one row per entry of nodes (m, world frame)
    double stiffness = 0.0;           // k (Pa), > 0
};

// k V (x - t) per entry of SpringPin::nodes at the last accepted step.
struct PinForces {
    RowMatX3d forces;
};

// ---- surface loads --------------------------------------------------------

// A dead traction load on triangles of the body's boundary surface.
struct SurfaceLoad {
    std::vector<std::int32_t> load_faces;  // rows of the body's ContactSurface F
    RowMatX3d tractions;                   // one row per load face (Pa, world frame)
};

// ---- pressure cavities ----------------------------------------------------

// A closed set of boundary triangles driven by a gauge pressure.
struct PressureCavity {
    std::vector<std::int32_t> faces;  // rows of the body's ContactSurface F
    double pressure = 0.0;            // Pa, finite
};

// The enclosed volume at the last accepted step; NaN until one was measured.
struct CavityVolume {
    double volume = std::numeric_limits<double>::quiet_NaN();
};

// ---- cables ---------------------------------------------------------------

enum class CableMode : std::int32_t { Tension = 0, Length = 1 };

// A polyline of rest-space points pulling on its body.
struct Cable {
    RowMatX3d points;                   // n >= 2 rest points in path order (m)
    CableMode mode = CableMode::Tension;
    double stiffness = 0.0;             // EA / L0 (N/m), > 0
    double setpoint = 0.0;              // tension T (N) or target length l (m), by mode
};

// What the last accepted step measured of a cable.
struct CableState {
    double length = 0.0;   // m
    double tension = 0.0;  // N
    RowMatX3d points;      // world positions of the cable points
};

// ---- bonds ----------------------------------------------------------------

// A kinematic bond: the follower's nodes ride on the anchor's interpolation.
struct StitchBond {
    Entity anchor = null_entity;
    std::vector<std::int32_t> verts;  // follower nodes, as given
};

// Every stitch of a follower, on the follower's own entity, in call order.
struct StitchBonds {
    std::vector<StitchBond> bonds;
};

// A penalty bond: stiff springs from follower nodes to the anchor's
// interpolation of their rest positions.
struct AttachBond {
    Entity anchor = null_entity;
    std::vector<std::int32_t> follower_verts;  // as given
    double stiffness = 0.0;
};

// Every attach of a follower, on the follower's own entity, in call order.
struct AttachBonds {
    std::vector<AttachBond> bonds;
};

}  // namespace quoril
