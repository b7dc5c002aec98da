#pragma once
// Contact geometry and settings as the simulator factory sees them: a wall or
// plane entity, and the settings contact::enable stores in the registry
// context. The contact subsystem gives them their data.

#include "core/registry.hpp"

namespace quoril {

struct ContactWall {};
struct ContactPlane {};

namespace contact {
struct Config {};
}  // namespace contact

// True once contact::enable stored its settings.
inline bool contact_enabled(const Registry& registry) { return registry.ctx().contains<contact::Config>(); }

}  // namespace quoril
