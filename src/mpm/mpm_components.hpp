#pragma once
// The MPM body components the simulator factory tests.

#include <cstdint>

#include "core/registry.hpp"

namespace quoril {

struct MpmBody {};

// Registry context variable set by mpm.attach_wall_noslip.
struct WallNoSlipConfig {
    double beta = 1.0;
    std::int32_t quad_order = 1;
};

inline bool world_has_mpm_bodies(const Registry& registry) { return registry.any_of_type<MpmBody>(); }

inline const WallNoSlipConfig* find_wall_noslip_config(const Registry& registry) {
    return registry.ctx().find<WallNoSlipConfig>();
}

}  // namespace quoril
