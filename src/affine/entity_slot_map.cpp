/*
 * Rebuilds the reverse index that find() reads, so call it after changing entities; a repeated
 * index keeps its last position.
 */
#include "affine/entity_slot_map.hpp"

#include <algorithm>

namespace quoril {

void EntitySlotMap::rebuild() {
    slot.clear();
    if (entities.empty()) return;
    std::uint32_t m = 0;
    for (Entity e : entities) m = std::max(m, entity_index(e) + 1);
    slot.assign(m, -1);
    for (std::size_t i = 0; i < entities.size(); ++i) slot[entity_index(entities[i])] = static_cast<std::int32_t>(i);
}

}  // namespace quoril
