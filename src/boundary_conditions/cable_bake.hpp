#pragma once
// The simulator's record of the world's cables, made once when the simulator
// is built: per cable its entity, point range, mode, set-point and stiffness,
// and the slots the cable terms fill at the end of every solve. A cable is
// identified by its position in these lists (creation order).

#include <cstdint>
#include <string>
#include <vector>

#include "core/entity.hpp"
#include "core/registry.hpp"
#include "geometry/lift.hpp"
#include "geometry/mesh.hpp"

namespace quoril::boundary_conditions {

struct CableBake {
    std::vector<Entity> entities;             // ascending by creation ordinal
    std::vector<std::int32_t> point_offsets;  // cables + 1 running point counts; empty without cables
    std::vector<std::int32_t> modes;          // CableMode as int32
    std::vector<double> setpoints;            // refreshed from Cable::setpoint every step
    std::vector<double> stiffnesses;
    std::vector<double> lengths;              // at the end of the last solve
    std::vector<double> tensions;             // at the end of the last solve
    RowMatX3d world_points;                   // lifted points at the end of the last solve
};

struct BakedCables {
    CableBake cables;
    std::vector<Lift> cable_lifts;  // one per cable: its rest points, one row per point
};

// Names a body that cannot interpolate rest-space points, so cannot carry a
// cable; add_cable refuses with it where the body's kind tells.
std::string no_prolongation_message(Entity body);

// Bakes every entity carrying ParentBody and Cable. Throws std::runtime_error
// when a cable's body cannot interpolate rest-space points, and the
// missing-component error when it has no BodyDofLocation.
BakedCables bake_cables(const Registry& registry);

}  // namespace quoril::boundary_conditions
