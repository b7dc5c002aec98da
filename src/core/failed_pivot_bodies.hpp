#pragma once
// The bodies a failed factorisation of a step lies in, for its message.

#include <cstdint>
#include <vector>

#include "core/entity.hpp"
#include "core/registry.hpp"

namespace quoril {

class Simulator;

// Where the factorisation of the step that just raised failed: the body
// holding the DOF whose pivot was not positive, that node's index in the body,
// and every body the matrix couples to it (the body first). A factorisation
// fails only within such a coupled part. body is null_entity, and coupled
// empty, where the simulator cannot tell.
struct FailedPivotBodies {
    Entity body = null_entity;
    std::int32_t node = -1;
    std::vector<Entity> coupled;
};

FailedPivotBodies bodies_at_failed_pivot(Simulator& simulator, const Registry& registry);

}  // namespace quoril
