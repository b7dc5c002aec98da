#pragma once
// Gathering the FEM solids of a world into one SolidData: bodies in creation
// order, global node numbering, element groups with their rest data, masses,
// pinned DOFs and the initial integration state. Reads the world only.

#include <functional>
#include <utility>
#include <vector>

#include "core/entity.hpp"
#include "core/material_model.hpp"
#include "core/world.hpp"
#include "fem/solid_data.hpp"

namespace quoril::fem {

// Admits a body; an empty filter admits every body.
using BodyFilter = std::function<bool(Entity)>;

// The admitted bodies sorted by creation, and the body index of every entity
// index among them (-1 elsewhere).
struct CollectedBodies {
    std::vector<Entity> entities;
    std::vector<std::int32_t> body_of_entity;
};

// Candidates hold BodyMaterialModel, RestPositions and Density and one of the
// five element components.
CollectedBodies collect_fem_bodies(const Registry& registry, const BodyFilter& filter);

// The element kind from the element component the body holds; throws
// std::runtime_error "fem: Entity{<n>} carries no element component".
SolidDiscretization solid_discretization(const Registry& registry, Entity body);
SolidDiscretization solid_discretization(const World& world, Entity body);

// With an empty filter and no body: std::runtime_error
// "fem::extract_solids: no fem solid in world"; with a set filter admitting
// nothing: the default record. Any failure releases everything built so far.
SolidData extract_solids(const Registry& registry, const BodyFilter& filter = {});
SolidData extract_solids(const World& world, const BodyFilter& filter = {});

}  // namespace quoril::fem
