/*
 * Gathers the FEM bodies of a registry into one SolidData with global node numbering. Bodies are
 * first collected in creation order; a counting pass then gives each one its node range and its
 * slots in the element groups, and the groups are allocated once at their final size. Nodal state
 * is copied next, after which one extractor per body receives the body's range, its group and the
 * solid. The inertia and gravity masses come last, because they read the lumped masses and the
 * inertia groups as extraction left them.
 */
#include "fem/extraction.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/world.hpp"
#include "fem/rest_data.hpp"
#include "fem/solid_components.hpp"

namespace quoril::fem {
namespace {

bool has_element_component(const Registry& reg, Entity e) {
    return reg.any_of<HexElements, TetElements, TetP2Elements, HexQ2SerendipityElements, HexQ2Elements>(e);
}

// One row of the component is one element. The kind has to be the one solid_discretization reports
// for the same entity, since only that component is looked up.
std::int32_t element_rows(const Registry& reg, Entity e, SolidDiscretization kind) {
    switch (kind) {
        case SolidDiscretization::hex_q1:
            return static_cast<std::int32_t>(component_or_throw<HexElements>(reg, e).value.rows());
        case SolidDiscretization::tet_p1:
            return static_cast<std::int32_t>(component_or_throw<TetElements>(reg, e).value.rows());
        case SolidDiscretization::tet_p2:
            return static_cast<std::int32_t>(
                component_or_throw<TetP2Elements>(reg, e).value.rows());
        case SolidDiscretization::hex_q2_serendipity:
            return static_cast<std::int32_t>(
                component_or_throw<HexQ2SerendipityElements>(reg, e).value.rows());
        case SolidDiscretization::hex_q2:
            return static_cast<std::int32_t>(
                component_or_throw<HexQ2Elements>(reg, e).value.rows());
    }
    // Reached when kind holds a value outside the five enumerators, which a cast from an integer
    // can produce.
    throw std::runtime_error("fem: unknown SolidDiscretization");
}

// These kinds get a consistent mass matrix unless the body carries LumpedMass; hex_q1 and tet_p1
// never enter an inertia group.
bool is_quadratic(SolidDiscretization k) {
    return k == SolidDiscretization::tet_p2 || k == SolidDiscretization::hex_q2_serendipity ||
           k == SolidDiscretization::hex_q2;
}

using Extractor = void (*)(const Registry&, const FemBodyRange&, std::int32_t, bool, ElasticGroup&, SolidData&);

Extractor extractor_for(std::int32_t kind, std::int32_t material) {
    // The unsigned cast lets one comparison refuse both ends of the range: -1 becomes 4294967295,
    // which is above 4.
    if (static_cast<std::uint32_t>(kind) > 4u) throw std::runtime_error("fem: unknown SolidDiscretization");
    if (static_cast<std::uint32_t>(material) > 5u) throw std::runtime_error("constitutive: unknown MaterialModel");
    // StableFung has its own extractor for each kind, while the other five materials share the
    // lame one. A new material therefore needs a decision here as well as a wider bound above.
    const bool fung = material == static_cast<std::int32_t>(MaterialModel::StableFung);
    switch (static_cast<SolidDiscretization>(kind)) {
        case SolidDiscretization::hex_q1: return fung ? &extract_hex_q1_fung : &extract_hex_q1_lame;
        case SolidDiscretization::tet_p1: return fung ? &extract_tet_p1_fung : &extract_tet_p1_lame;
        case SolidDiscretization::tet_p2: return fung ? &extract_tet_p2_fung : &extract_tet_p2_lame;
        case SolidDiscretization::hex_q2_serendipity:
            return fung ? &extract_hex_q2_serendipity_fung : &extract_hex_q2_serendipity_lame;
        case SolidDiscretization::hex_q2: return fung ? &extract_hex_q2_fung : &extract_hex_q2_lame;
    }
    throw std::runtime_error("fem: unknown SolidDiscretization");
}

// The case numbers must stay in step with dispatch_solid_discretization, which reads the same
// integers.
std::unique_ptr<ElasticGroup> make_group(std::int32_t kind, std::int32_t material, std::int32_t count) {
    switch (kind) {
        case 0: return make_elastic_group_hex_q1(material, count);
        case 1: return make_elastic_group_tet_p1(material, count);
        case 2: return make_elastic_group_tet_p2(material, count);
        case 3: return make_elastic_group_hex_q2_serendipity(material, count);
        case 4: return make_elastic_group_hex_q2(material, count);
        default: throw std::runtime_error("fem: unknown SolidDiscretization");
    }
}

// Null means the body lacks the component, and the caller then falls back to the rest positions or
// to zero velocity.
template <class T>
const T* row_source(const Registry& reg, Entity e) {
    return reg.try_get<T>(e);
}

// Copies a body's N x 3 rows into the record's rows [first, first + n).
void copy_rows(RowMatX3d& dst, std::int32_t first, const RowMatX3d& src, std::int32_t n, Entity e,
               const char* what) {
    // Eigen checks the sizes of a block assignment by assertion only, so a wrong row count has to
    // be caught here.
    if (src.rows() != n)
        throw std::runtime_error("fem::extract_solids: " + entity_to_string(e) + " has " +
                                 std::to_string(src.rows()) + " rows of " + what + " for " + std::to_string(n) +
                                 " nodes");
    dst.middleRows(first, n) = src;
}

// Sets used[node] for every node id in the body's element rows. The ids are local to the body, as
// used has one entry per body node.
template <class Component>
void mark_used(const Registry& reg, Entity e, std::vector<std::uint8_t>& used) {
    const auto& rows = component_or_throw<Component>(reg, e).value;
    for (Eigen::Index r = 0; r < rows.rows(); ++r)
        for (Eigen::Index a = 0; a < rows.cols(); ++a) {
            const std::int32_t node = rows(r, a);
            // An id outside the body is skipped without an error, which keeps the write inside the
            // array.
            if (node >= 0 && static_cast<std::size_t>(node) < used.size()) used[static_cast<std::size_t>(node)] = 1;
        }
}

// Appends the DOFs of the body's nodes that none of its elements uses.
void append_unused_dofs(const Registry& reg, const FemBodyRange& body, SolidDiscretization kind,
                        std::vector<std::int32_t>& out) {
    std::vector<std::uint8_t> used(static_cast<std::size_t>(body.node_count), 0);
    switch (kind) {
        case SolidDiscretization::hex_q1: mark_used<HexElements>(reg, body.entity, used); break;
        case SolidDiscretization::tet_p1: mark_used<TetElements>(reg, body.entity, used); break;
        case SolidDiscretization::tet_p2: mark_used<TetP2Elements>(reg, body.entity, used); break;
        case SolidDiscretization::hex_q2_serendipity:
            mark_used<HexQ2SerendipityElements>(reg, body.entity, used);
            break;
        case SolidDiscretization::hex_q2: mark_used<HexQ2Elements>(reg, body.entity, used); break;
    }
    for (std::int32_t i = 0; i < body.node_count; ++i) {
        if (used[static_cast<std::size_t>(i)]) continue;
        // With first_node 10, an unused local node 2 becomes global node 12 and adds DOFs 36, 37
        // and 38.
        const std::int32_t g = body.first_node + i;
        for (std::int32_t k = 0; k < 3; ++k) out.push_back(3 * g + k);
    }
}

}  // namespace

SolidDiscretization solid_discretization(const World& world, Entity body) {
    return solid_discretization(world.registry, body);
}

// The first match wins, so the order of the tests decides the kind of a body that carries several
// element components.
SolidDiscretization solid_discretization(const Registry& reg, Entity body) {
    if (reg.all_of<HexElements>(body)) return SolidDiscretization::hex_q1;
    if (reg.all_of<TetElements>(body)) return SolidDiscretization::tet_p1;
    if (reg.all_of<TetP2Elements>(body)) return SolidDiscretization::tet_p2;
    if (reg.all_of<HexQ2SerendipityElements>(body)) return SolidDiscretization::hex_q2_serendipity;
    if (reg.all_of<HexQ2Elements>(body)) return SolidDiscretization::hex_q2;
    throw std::runtime_error("fem: " + entity_to_string(body) + " carries no element component");
}

// Keeps the entities that have a material model, rest positions, a density and an element
// component and that pass the filter, if one is set. The position of an entity in the result
// becomes its body index.
CollectedBodies collect_fem_bodies(const Registry& reg, const BodyFilter& filter) {
    CollectedBodies out;
    const auto* models = reg.find_storage<BodyMaterialModel>();
    const auto* rests = reg.find_storage<RestPositions>();
    const auto* densities = reg.find_storage<Density>();
    // Without one of these storages no entity can hold all three components, so the result is
    // empty.
    if (!models || !rests || !densities) return out;

    // Walk the smallest of the three storages.
    const std::vector<Entity>* driver = &models->packed();
    if (rests->size() < driver->size()) driver = &rests->packed();
    if (densities->size() < driver->size()) driver = &densities->packed();

    for (Entity e : *driver) {
        if (!models->contains(e) || !rests->contains(e) || !densities->contains(e)) continue;
        if (filter && !filter(e)) continue;
        if (!has_element_component(reg, e)) continue;
        out.entities.push_back(e);
    }
    std::vector<std::pair<std::uint64_t, Entity>> keyed;
    keyed.reserve(out.entities.size());
    for (Entity e : out.entities)
        keyed.emplace_back(component_or_throw<CreationOrder>(reg, e).value, e);
    // Body order fixes the node and element offsets, so it must not depend on which storage was
    // walked or how that storage is packed.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < keyed.size(); ++k) out.entities[k] = keyed[k].second;

    std::uint32_t max_index = 0;
    for (Entity e : out.entities) max_index = std::max(max_index, entity_index(e));
    if (!out.entities.empty()) {
        // A dense table from entity index to body index, with -1 where no body was collected.
        // Entity indices 2 and 5 give {-1, -1, 0, -1, -1, 1}.
        out.body_of_entity.assign(static_cast<std::size_t>(max_index) + 1, -1);
        for (std::size_t k = 0; k < out.entities.size(); ++k)
            out.body_of_entity[entity_index(out.entities[k])] = static_cast<std::int32_t>(k);
    }
    return out;
}

SolidData extract_solids(const World& world, const BodyFilter& filter) {
    return extract_solids(world.registry, filter);
}

// Works in passes: count and place the bodies, allocate, copy nodal state, run the extractors,
// then derive the masses. Each pass relies on the ranges fixed by the first.
SolidData extract_solids(const Registry& reg, const BodyFilter& filter) {
    CollectedBodies collected = collect_fem_bodies(reg, filter);
    if (collected.entities.empty()) {
        // Finding no body is an error only when no filter was given; a filter that matches nothing
        // yields a default SolidData.
        if (!filter) throw std::runtime_error("fem::extract_solids: no fem solid in world");
        return SolidData{};
    }

    SolidData solid;
    const std::size_t body_count = collected.entities.size();
    solid.bodies.reserve(body_count);

    // One entry per distinct pair of kind and material, in order of first appearance. During
    // counting, total is also the next free element slot of the group.
    struct GroupKey {
        std::int32_t kind;
        std::int32_t material;
        std::int64_t total;
    };
    // Keyed by kind alone, so bodies of one kind share an inertia group even when their materials
    // differ.
    struct InertiaKey {
        std::int32_t kind;
        std::int64_t total;
    };
    // Where a body's elements start in its inertia group; first_slot has a meaning only when flag
    // is true.
    struct ConsistentEntry {
        std::int32_t first_slot = 0;
        bool flag = false;
    };
    std::vector<GroupKey> group_keys;
    std::vector<InertiaKey> inertia_keys;
    std::vector<ConsistentEntry> consistent(body_count);

    // Totals run in 64 bits so that an overflowing group is refused, not wrapped.
    constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
    std::int64_t node_offset = 0;
    for (std::size_t k = 0; k < body_count; ++k) {
        const Entity e = collected.entities[k];
        const SolidDiscretization kind = solid_discretization(reg, e);
        const std::int32_t material = component_or_throw<BodyMaterialModel>(reg, e).value;
        const std::int64_t nodes = component_or_throw<RestPositions>(reg, e).value.rows();
        const std::int32_t kind_value = static_cast<std::int32_t>(kind);
        if (static_cast<std::uint32_t>(kind_value) > 4u) throw std::runtime_error("fem: unknown SolidDiscretization");
        const std::int32_t elements = element_rows(reg, e, kind);

        // The index found here is stored as the body's group, so the elastic groups must later be
        // created in the order of group_keys.
        std::size_t g = 0;
        while (g < group_keys.size() && !(group_keys[g].kind == kind_value && group_keys[g].material == material)) ++g;
        if (g == group_keys.size()) group_keys.push_back({kind_value, material, 0});
        // Taken before the total grows: two bodies of 8 and 27 elements in one group start at 0
        // and 8, and the total ends at 35.
        const std::int64_t first_element = group_keys[g].total;
        group_keys[g].total += elements;

        if (!reg.all_of<LumpedMass>(e) && is_quadratic(kind)) {
            std::size_t c = 0;
            while (c < inertia_keys.size() && inertia_keys[c].kind != kind_value) ++c;
            if (c == inertia_keys.size()) inertia_keys.push_back({kind_value, 0});
            // The cast may narrow a total beyond int32, but the check after the loop then throws
            // before the slot is used.
            consistent[k] = {static_cast<std::int32_t>(inertia_keys[c].total), true};
            inertia_keys[c].total += elements;
        }

        // Has to come before the narrowing casts below, which would otherwise store wrapped
        // offsets.
        if (node_offset + nodes > int32_max || group_keys[g].total > int32_max)
            throw std::runtime_error("fem::extract_solids: the solids hold more nodes or elements than int32 "
                                     "indices can address");
        solid.bodies.push_back(FemBodyRange{e, static_cast<std::int32_t>(node_offset),
                                            static_cast<std::int32_t>(nodes), static_cast<std::int32_t>(g),
                                            static_cast<std::int32_t>(first_element), elements});
        node_offset += nodes;
    }
    // Needs its own check because an inertia group adds up several materials: two elastic groups
    // of 1.5 billion elements each pass the test above, yet their sum of 3 billion does not fit.
    for (const InertiaKey& c : inertia_keys)
        if (c.total > int32_max)
            throw std::runtime_error("fem::extract_solids: the solids hold more nodes or elements than int32 "
                                     "indices can address");
    const std::int32_t N = static_cast<std::int32_t>(node_offset);

    solid.elastic_groups.reserve(group_keys.size());
    for (const GroupKey& key : group_keys)
        solid.elastic_groups.push_back(make_group(key.kind, key.material, static_cast<std::int32_t>(key.total)));
    solid.inertia_groups.reserve(inertia_keys.size());
    for (const InertiaKey& key : inertia_keys)
        solid.inertia_groups.push_back(make_inertia_group(key.kind, static_cast<std::int32_t>(key.total)));

    // The rest and current positions can start uninitialised because the body ranges cover rows 0
    // to N - 1 without gaps, and each body writes its whole range. Velocities start at zero, as a
    // body may have none.
    solid.rest_positions.resize(N, 3);
    RowMatX3d positions(N, 3);
    RowMatX3d velocities = RowMatX3d::Zero(N, 3);
    solid.lumped_mass = Eigen::VectorXd::Zero(N);
    solid.nodal_volume = Eigen::VectorXd::Zero(N);

    for (const FemBodyRange& body : solid.bodies) {
        const Entity e = body.entity;
        const RowMatX3d& rest = component_or_throw<RestPositions>(reg, e).value;
        solid.rest_positions.middleRows(body.first_node, body.node_count) = rest;
        if (const Positions* p = row_source<Positions>(reg, e))
            copy_rows(positions, body.first_node, p->value, body.node_count, e, "Positions");
        else
            positions.middleRows(body.first_node, body.node_count) = rest;
        if (const Velocities* v = row_source<Velocities>(reg, e))
            copy_rows(velocities, body.first_node, v->value, body.node_count, e, "Velocities");
        if (const PinnedNode* pinned = reg.try_get<PinnedNode>(e)) {
            for (std::int32_t p : pinned->value) {
                // Pins are numbered within the body, so an unchecked index could pin a node of
                // another body.
                if (p < 0 || p >= body.node_count)
                    throw std::runtime_error("fem::extract_solids: PinnedNode index out of range (per-body)");
                // With first_node 100, pin 3 becomes node 103 with DOFs 309, 310 and 311. A pin
                // listed twice is also stored twice.
                const std::int32_t g = body.first_node + p;
                solid.pinned_nodes.push_back(g);
                solid.pinned_dofs.push_back(3 * g);
                solid.pinned_dofs.push_back(3 * g + 1);
                solid.pinned_dofs.push_back(3 * g + 2);
            }
        }
    }

    for (std::size_t k = 0; k < body_count; ++k) {
        const FemBodyRange& body = solid.bodies[k];
        ElasticGroup& group = *solid.elastic_groups[static_cast<std::size_t>(body.group)];
        const Extractor extract = extractor_for(group.kind, group.material);
        // The group was allocated for all its bodies together, so the extractor needs the body's
        // range and first slot to find its own part.
        extract(reg, body, consistent[k].first_slot, consistent[k].flag, group, solid);
        append_unused_dofs(reg, body, static_cast<SolidDiscretization>(group.kind), solid.unused_dofs);
    }

    // All position states start from the same configuration. The copies must precede the move,
    // which gives up the contents of positions; the velocities below follow the same pattern.
    solid.x = positions;
    solid.x_prev = positions;
    solid.x_hat = positions;
    solid.x_base = std::move(positions);
    solid.v = velocities;
    solid.v_prev = std::move(velocities);
    solid.has_history = false;
    // Starts from the lumped masses and clears the nodes of consistent elements, whose inertia
    // sits in the element matrices and would otherwise count twice. The node ids come from the
    // groups' connectivity, so this must follow extraction.
    solid.inertia_mass = solid.lumped_mass;
    for (const auto& group : solid.inertia_groups) {
        for (std::int32_t i = 0; i < group->element_count(); ++i)
            for (std::int32_t node : group->element(i)) solid.inertia_mass[node] = 0.0;
    }
    // Copied after the clearing, so that consistent nodes start at zero and receive only the row
    // sums added below.
    solid.gravity_mass = solid.inertia_mass;
    for (auto& group : solid.inertia_groups) {
        // The record size depends on the node count, so the typed group is needed to map the mass
        // matrix.
        visit_inertia_group(*group, [&](auto& typed) {
            constexpr int n = std::remove_reference_t<decltype(typed)>::n;
            for (const auto& rec : typed.elements) {
                const Eigen::Map<const Eigen::Matrix<double, n, n>> M(rec.mass.data());
                // Under a uniform acceleration, a node's share of a consistent mass matrix is its
                // row sum: rows (2, 1) and (1, 2) give 3 and 3, which keeps the total of 6.
                for (int a = 0; a < n; ++a) solid.gravity_mass[rec.nodes[a]] += M.row(a).sum();
            }
        });
    }
    // Entities and solid.bodies share one order, so the values in body_of_entity index both.
    solid.entities = std::move(collected.entities);
    solid.body_of_entity = std::move(collected.body_of_entity);
    return solid;
}

}  // namespace quoril::fem
