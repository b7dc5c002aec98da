#pragma once
// Finding the child entities of boundary conditions (pins, loads, cavities,
// cables): the ones carrying ParentBody and a feature component, oldest
// first, and the check every world function runs on the body it is given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/parent_body.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"  // BodyTag

namespace quoril::boundary_conditions {

// The body must be alive and carry BodyTag; otherwise the missing-component
// error naming it.
inline void require_body(const Registry& registry, Entity body) {
    if (!registry.all_of<BodyTag>(body)) throw_missing_component(registry, body, component_label<BodyTag>());
}

// Creation ordinal of an entity; entities made outside a World (no ordinal)
// sort after all others, by handle.
inline std::uint64_t creation_ordinal(const Registry& registry, Entity e) {
    const CreationOrder* o = registry.try_get<CreationOrder>(e);
    return o ? o->value : std::numeric_limits<std::uint64_t>::max();
}

// Entities holding both ParentBody and Feature, ascending by creation ordinal.
template <class Feature>
std::vector<Entity> children_in_creation_order(const Registry& registry) {
    std::vector<Entity> out;
    const Storage<Feature>* features = registry.find_storage<Feature>();
    const Storage<ParentBody>* parents = registry.find_storage<ParentBody>();
    if (features == nullptr || parents == nullptr) return out;
    out.reserve(features->size());
    for (Entity e : *features)
        if (parents->contains(e)) out.push_back(e);
    std::vector<std::pair<std::uint64_t, Entity>> keyed;
    keyed.reserve(out.size());
    for (Entity e : out) keyed.emplace_back(creation_ordinal(registry, e), e);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return to_integral(a.second) < to_integral(b.second);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
    return out;
}

// Number of entities holding both ParentBody and Feature whose ParentBody is
// body; walks the smaller of the two pools and validates nothing.
template <class Feature>
std::int32_t count_children_of(const Registry& registry, Entity body) {
    const Storage<Feature>* features = registry.find_storage<Feature>();
    const Storage<ParentBody>* parents = registry.find_storage<ParentBody>();
    if (features == nullptr || parents == nullptr) return 0;
    std::int32_t n = 0;
    if (features->size() <= parents->size()) {
        for (Entity e : *features) {
            const ParentBody* p = parents->try_get(e);
            if (p != nullptr && p->body == body) ++n;
        }
    } else {
        for (Entity e : *parents) {
            if (features->contains(e) && parents->try_get(e)->body == body) ++n;
        }
    }
    return n;
}

}  // namespace quoril::boundary_conditions
