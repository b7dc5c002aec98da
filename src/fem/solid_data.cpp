/*
 * Finds an entity's body index through a table, then confirms it by comparing the whole stored
 * entity.
 */
#include "fem/solid_data.hpp"

namespace quoril::fem {

std::int32_t SolidData::find_body(Entity e) const {
    const std::uint32_t i = entity_index(e);
    if (i >= body_of_entity.size()) return -1;
    const std::int32_t k = body_of_entity[i];
    if (k < 0 || static_cast<std::size_t>(k) >= entities.size() || entities[k] != e) return -1;
    return k;
}

}  // namespace quoril::fem
