#pragma once
// An ordered list of entities with a reverse index from an entity's 20-bit
// index to its position in the list.

#include <cstdint>
#include <vector>

#include "core/entity.hpp"

namespace quoril {

struct EntitySlotMap {
    std::vector<Entity> entities;
    std::vector<std::int32_t> slot;  // by entity index; -1 where nothing is listed

    void rebuild();

    // Position of e in the list, or -1; the whole 32-bit value must match, so
    // another version of a listed index is not found.
    std::int32_t find(Entity e) const {
        const std::uint32_t i = entity_index(e);
        if (i >= slot.size()) return -1;
        const std::int32_t s = slot[i];
        if (s < 0 || entities[static_cast<std::size_t>(s)] != e) return -1;
        return s;
    }
    bool contains(Entity e) const { return find(e) >= 0; }
    std::int32_t size() const { return static_cast<std::int32_t>(entities.size()); }
};

}  // namespace quoril
