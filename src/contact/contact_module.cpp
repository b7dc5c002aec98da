/*
 * Turns contact settings scattered over the registry into one record, publishes it, and builds the
 * energy term from that record and the published surfaces. initialize must run before
 * make_energy_terms, which reads the switch, settings, observer and record stored there. The
 * published pointer refers to the record the module owns, so it is valid only as long as the
 * module keeps that record. Settings changed in the registry afterwards are not picked up until
 * initialize runs again.
 */
#include "contact/contact_module.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "contact/contact_components.hpp"
#include "contact/ipc_contact_term.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/step_base.hpp"
#include "core/surface_registry.hpp"
#include "core/world.hpp"

namespace quoril::contact {

namespace {

// A missing storage counts as having no holders. Entities come in the storage's own order.
template <class T>
void each_holder(const Registry& registry, auto&& fn) {
    if (const Storage<T>* s = registry.find_storage<T>())
        for (Entity e : *s) fn(e, s->get(e));
}

// Sorts the planes by creation so that their row numbers do not depend on storage order. Planes
// with ordinals 5, none and 2 come out as 2, 5, none.
Planes gather_planes(const Registry& registry) {
    struct Row {
        std::uint64_t ordinal;
        Entity entity;
        const ContactPlane* plane;
    };
    std::vector<Row> rows;
    if (const Storage<ContactPlane>* s = registry.find_storage<ContactPlane>()) {
        rows.reserve(s->size());
        for (Entity e : s->packed()) {
            const CreationOrder* order = registry.try_get<CreationOrder>(e);
            // A plane without a CreationOrder gets the largest ordinal and so sorts last. The
            // stored pointer refers into the storage, which must not change until the rows are
            // copied out below.
            rows.push_back({order ? order->value : std::numeric_limits<std::uint64_t>::max(), e, &s->get(e)});
        }
    }
    // Stable, so planes with equal ordinals, such as those without a CreationOrder, keep their
    // storage order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ordinal < b.ordinal; });

    // Row i of origins, normals, friction_mu and entities describes the same plane.
    Planes planes;
    const auto n = static_cast<Eigen::Index>(rows.size());
    planes.origins.resize(n, 3);
    planes.normals.resize(n, 3);
    planes.friction_mu.resize(n);
    planes.entities.reserve(rows.size());
    for (Eigen::Index i = 0; i < n; ++i) {
        const ContactPlane& p = *rows[static_cast<std::size_t>(i)].plane;
        planes.origins.row(i) = p.origin.transpose();
        planes.normals.row(i) = p.normal.transpose();
        planes.friction_mu[i] = p.friction_mu;
        planes.entities.push_back(rows[static_cast<std::size_t>(i)].entity);
    }
    return planes;
}

}  // namespace

ContactWorldData gather_contact_world_data(const Registry& registry) {
    ContactWorldData data;
    data.planes = gather_planes(registry);
    each_holder<ExcludedBodyPairs>(registry, [&](Entity, const ExcludedBodyPairs& p) {
        data.pair_exclusions.push_back({p.body_a, p.body_b});
    });
    each_holder<FrictionCoefficient>(registry, [&](Entity e, const FrictionCoefficient& f) {
        data.body_friction.push_back({e, f.value});
    });
    each_holder<NoSelfContact>(registry, [&](Entity e, const NoSelfContact&) { data.no_self_contact.push_back(e); });
    each_holder<ContactExcluded>(registry,
                                 [&](Entity e, const ContactExcluded&) { data.excluded_bodies.push_back(e); });

    // Walls never collide with themselves or with each other.
    std::vector<Entity> walls;
    each_holder<ContactWall>(registry, [&](Entity e, const ContactWall&) { walls.push_back(e); });
    // Walls A, B and C yield three self-contact entries and the pairs AB, AC and BC. Starting j at
    // i + 1 avoids pairing a wall with itself, which build_contact_policy rejects with an
    // exception. A wall that also holds NoSelfContact is listed twice, which has no further effect
    // there.
    for (std::size_t i = 0; i < walls.size(); ++i) {
        data.no_self_contact.push_back(walls[i]);
        for (std::size_t j = i + 1; j < walls.size(); ++j) data.pair_exclusions.push_back({walls[i], walls[j]});
    }
    return data;
}

void ContactModule::initialize(Registry& registry, const WorldConfig&, StateLayout&, SimDataRegistry& published) {
    const bool enabled = quoril::contact_enabled(registry);
    const Config* stored = registry.ctx().find<Config>();
    auto data = std::make_unique<ContactWorldData>(gather_contact_world_data(registry));
    const auto* observer = registry.ctx().find<std::shared_ptr<ContactObserver>>();

    // Publish before taking the new record over: a refused publication leaves
    // the module, and whatever the table points at, as they were.
    published.publish(data.get());

    contact_enabled_ = enabled;
    // Copied, so the module does not depend on the context entry afterwards; the defaults apply
    // when no Config is stored.
    config_ = stored ? *stored : Config{};
    // Moving the unique_ptr leaves the record at its address, so the pointer published above stays
    // good. A record from an earlier call is freed here.
    world_data_ = std::move(data);
    observer_ = observer ? *observer : nullptr;
}

std::vector<std::unique_ptr<EnergyTerm>> ContactModule::make_energy_terms(const StateLayout& layout,
                                                                          SimDataRegistry& published,
                                                                          const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    if (!contact_enabled_) return terms;
    // Required only after the enabled test, so a world with contact disabled needs no surface
    // registry.
    const SurfaceRegistry& surfaces = published.require<SurfaceRegistry>("contact");
    std::unique_ptr<EnergyTerm> term =
        make_ipc_contact_term(*world_data_, surfaces, observer_, config.timestep, config_);
    // A body that starts inside a plane or another body would stay frozen or
    // fall through; refuse it while the simulator is being built. Surfaces
    // whose rows follow a grid that the first step builds are checked when
    // that step's solve begins.
    auto& ipc = static_cast<IpcContactTerm&>(*term);
    // The unchecked cast above relies on make_ipc_contact_term returning an IpcContactTerm. ipc
    // refers to the object itself, which stays put when term is moved into the list.
    ipc.step_base = published.find<StepBase>();
    if (!ipc.lift->has_refresh) ipc.check_start_state(layout.x);
    terms.push_back(std::move(term));
    return terms;
}

}  // namespace quoril::contact
