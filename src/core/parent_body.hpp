#pragma once
// The link from a child entity (a pin, a load, a cavity, a cable, a bond, a
// pair exclusion, a muscle) to the body it belongs to.

#include "core/entity.hpp"

namespace quoril {

struct ParentBody {
    Entity body = null_entity;
};

}  // namespace quoril
