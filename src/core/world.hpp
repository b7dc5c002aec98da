#pragma once
// The world: entities and their components, a fixed configuration, the
// simulator factory, the simulator once built, and an optional observer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/entity.hpp"
#include "core/registry.hpp"
#include "core/solve_report.hpp"
#include "core/solver_observer.hpp"
#include "core/world_config.hpp"

namespace quoril {

class SimDataRegistry;
class World;

class Simulator {
public:
    virtual ~Simulator() = default;
    virtual void step(World& world) = 0;
    virtual Backend backend() const = 0;
    virtual const SolveReport& last_report() const = 0;
    virtual void set_observer(std::shared_ptr<SolverObserver> observer) = 0;
    virtual SimDataRegistry& published_data() = 0;
    // Empty if a simulator built anew from the world's registry would start
    // from every body's current state; else what it would lose, for messages.
    virtual std::string state_a_rebuild_loses() const { return "the simulator's state"; }
    // Whether the last step's solve ended without its convergence test
    // passing: the state the next step starts from is then unproven.
    virtual bool last_solve_uncertified() const { return false; }
    // A simulator built after `steps` completed steps numbers its steps on
    // from there (its warnings name the world's step), and starts from a
    // state the last step left unproven where `uncertified` says so.
    virtual void continue_after(std::uint64_t /*steps*/, bool /*uncertified*/) {}
};

using SimulatorFactory = std::unique_ptr<Simulator> (*)(Registry&, const WorldConfig&);

// Registry context variables.
struct CreationCounter {
    std::uint64_t value = 0;
};
struct StructureStamp {
    std::uint64_t value = 0;
};
// Present once the world's simulator is built: from then on the structure is
// fixed and every structural edit is refused at the call.
struct StructureFixed {};

// Every entity's creation ordinal in its world; never reused.
struct CreationOrder {
    std::uint64_t value = 0;
};

class World {
public:
    World(WorldConfig config, SimulatorFactory factory);
    World(World&& other) noexcept;
    World& operator=(World&& other) noexcept;
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World();

    void step();
    const SolveReport& last_report() const;
    void set_observer(std::shared_ptr<SolverObserver> observer);
    // Null while no simulator exists.
    SimDataRegistry* simulator_data();

    Registry registry;
    WorldConfig config;
    SimulatorFactory factory = nullptr;
    std::unique_ptr<Simulator> simulator;
    std::shared_ptr<SolverObserver> observer;
    // Steps that returned: a first step that raised leaves it at 0.
    std::uint64_t completed_steps = 0;
};

// For the setters of start state (positions, velocities) the simulator reads
// only when it is built. True once a step has returned. A simulator whose
// first step raised took no step and changed no body's state (it raises before
// writing anything back), so such a setter may still write: it then drops that
// simulator, and the next step is built again from the mended state.
bool start_state_taken(const World& world);
// The simulator reads start positions and velocities once, when it is built;
// later writes would be overwritten by the next step without effect.
// std::runtime_error "<scope>: the world has already stepped; a <body>'s
// <what> are read when the simulator is built, so set them before the first
// step" once a step has returned.
void require_start_state_open(const World& world, const char* scope, const char* body, const char* what);
void rebuild_from_start_state(World& world);

void on_entity_created(Registry& registry, Entity e);
void on_entity_destroyed(Registry& registry, Entity e);

// Refuses once the structure is fixed, as does entity creation and
// destruction: a backstop behind the check each operation makes first.
void bump_structure_stamp(Registry& registry);
std::uint64_t structure_stamp(const Registry& registry);

bool structure_fixed(const Registry& registry);
// The one check every operation that creates or destroys an entity or
// advances the structure stamp makes first: throws std::runtime_error
// "<scope>: the world's structure is fixed after its first step. ..." once the
// world's simulator is built, and does nothing before.
void check_structure_open(const Registry& registry, std::string_view scope);
inline void check_structure_open(const World& world, std::string_view scope) {
    check_structure_open(world.registry, scope);
}

[[noreturn]] void throw_missing_component(const Registry& registry, Entity e, const std::string& component_label);

// The component's type name without the library's namespace, e.g.
// "fem::RestPositions", for messages.
std::string component_label_from(std::string_view signature);
template <class T>
std::string component_label() {
#if defined(__clang__) || defined(__GNUC__)
    return component_label_from(__PRETTY_FUNCTION__);
#else
    return component_label_from(__FUNCSIG__);
#endif
}

// The accessor pattern every module follows: the component, or the
// missing-component error naming it.
template <class T>
T& component_or_throw(Registry& registry, Entity e) {
    T* p = registry.try_get<T>(e);
    if (!p) throw_missing_component(registry, e, component_label<T>());
    return *p;
}
template <class T>
const T& component_or_throw(const Registry& registry, Entity e) {
    const T* p = registry.try_get<T>(e);
    if (!p) throw_missing_component(registry, e, component_label<T>());
    return *p;
}

}  // namespace quoril
