#include "core/world.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/body_kind.hpp"
#include "core/factorization_note.hpp"
#include "core/failed_pivot_bodies.hpp"
#include "core/pcg_ceiling.hpp"
#include "core/sim_data_registry.hpp"
#include "fem/solid_components.hpp"

namespace quoril {

std::string entity_to_string(Entity e) { return "Entity{" + std::to_string(to_integral(e)) + "}"; }

void on_entity_created(Registry& registry, Entity e) {
    auto& counter = registry.ctx().emplace<CreationCounter>();
    const std::uint64_t ordinal = counter.value++;
    registry.emplace<CreationOrder>(e, CreationOrder{ordinal});
    bump_structure_stamp(registry);
}

void on_entity_destroyed(Registry& registry, Entity) { bump_structure_stamp(registry); }

namespace {
// Runs before the registry allocates an entity, so a missed check still
// leaves the world as it was.
void guard_entity_creation(const Registry& registry) { check_structure_open(registry, "World"); }
}  // namespace

void bump_structure_stamp(Registry& registry) {
    check_structure_open(registry, "World");
    ++registry.ctx().emplace<StructureStamp>().value;
}

bool structure_fixed(const Registry& registry) { return registry.ctx().contains<StructureFixed>(); }

void check_structure_open(const Registry& registry, std::string_view scope) {
    if (!structure_fixed(registry)) return;
    throw std::runtime_error(std::string(scope) +
                             ": the world's structure is fixed after its first step. The DOF layout, terms, and "
                             "per-body slices are baked then; build the world's structure before stepping it");
}

std::uint64_t structure_stamp(const Registry& registry) {
    const StructureStamp* s = registry.ctx().find<StructureStamp>();
    return s ? s->value : 0;
}

void throw_missing_component(const Registry& registry, Entity e, const std::string& component_label) {
    if (registry.valid(e)) throw std::runtime_error(entity_to_string(e) + " has no " + component_label);
    throw std::runtime_error(entity_to_string(e) + " is not an entity of this world");
}

std::string component_label_from(std::string_view signature) {
    // GCC and Clang write "... [T = <type>]" (GCC adds "; ..." after it).
    std::string_view type = signature;
    if (const std::size_t at = signature.find("T = "); at != std::string_view::npos) {
        type = signature.substr(at + 4);
        std::size_t end = 0;
        int depth = 0;
        for (; end < type.size(); ++end) {
            const char c = type[end];
            if (c == '<' || c == '(' || c == '[') ++depth;
            if (c == '>' || c == ')') --depth;
            if (c == ']' && depth-- == 0) break;
            if (c == ';' && depth == 0) break;
        }
        type = type.substr(0, end);
    }
    std::string label(type);
    for (std::size_t at; (at = label.find("quoril::")) != std::string::npos;) label.erase(at, 8);
    return label;
}

void check_newton_config(const NewtonConfig& c) {
    auto refuse = [](const std::string& what) { throw std::invalid_argument("NewtonConfig: " + what); };
    if (c.max_iters < 1) refuse(fmt::format("max_iters must be >= 1, got {}", c.max_iters));
    if (!(std::isfinite(c.tolerance) && c.tolerance > 0.0))
        refuse(fmt::format("tolerance must be finite and > 0, got {}", c.tolerance));
    if (c.max_line_search_iterations < 0)
        refuse(fmt::format("max_line_search_iterations must be >= 0, got {}", c.max_line_search_iterations));
    // No trial at all holds every step where it started.
    if (c.max_line_search_iterations == 0 && c.line_search)
        refuse("max_line_search_iterations must be >= 1 while line_search is on (0 tries no step and holds every "
               "body still); to take full Newton steps, switch the line search off instead (line_search=False)");
    if (c.pcg_max_iters == 0)
        refuse(fmt::format("pcg_max_iters must not be 0 (a negative value caps the iterations at twice the system's "
                           "dimension, at least {})",
                           pcg_least_ceiling));
    if (c.max_lag_passes < 1) refuse(fmt::format("max_lag_passes must be >= 1, got {}", c.max_lag_passes));
    if (!(std::isfinite(c.pcg_tolerance) && c.pcg_tolerance > 0.0))
        refuse(fmt::format("pcg_tolerance must be finite and > 0, got {}", c.pcg_tolerance));
    // A relative residual of 1 is met by the zero vector before any iteration.
    if (c.pcg_tolerance >= 1.0)
        refuse(fmt::format("pcg_tolerance is a relative residual and must be below 1, got {}", c.pcg_tolerance));
}

World::World(WorldConfig cfg, SimulatorFactory f) : config(cfg), factory(f) {
    if (!factory)
        throw std::invalid_argument("World: needs a simulator factory; construct one with quoril::make_world(cfg)");
    check_newton_config(config.newton);
    registry.on_before_create(&guard_entity_creation);
    registry.on_create(&on_entity_created);
    registry.on_destroy(&on_entity_destroyed);
}

World::World(World&& other) noexcept
    : registry(std::move(other.registry)),
      config(other.config),
      factory(std::exchange(other.factory, nullptr)),
      simulator(std::move(other.simulator)),
      observer(std::move(other.observer)),
      completed_steps(std::exchange(other.completed_steps, 0)) {}

World& World::operator=(World&& other) noexcept {
    if (this == &other) return *this;
    registry = std::move(other.registry);
    config = other.config;
    factory = std::exchange(other.factory, nullptr);
    simulator = std::move(other.simulator);
    observer = std::move(other.observer);
    completed_steps = std::exchange(other.completed_steps, 0);
    return *this;
}

World::~World() {
    observer.reset();
    simulator.reset();
}

namespace {
// Set when a step fails to factor: the structure is open again until the next
// step, which builds its simulator anew if the structure changed since.
struct StructureReopened {
    std::uint64_t stamp = 0;
};
// Set from when a simulator whose last solve ended unconverged goes until one
// built anew is told so.
struct StartUncertified {};
}  // namespace

void World::step() {
    if (const auto* reopened = registry.ctx().find<StructureReopened>()) {
        if (structure_stamp(registry) != reopened->stamp) {
            // The simulator built anew goes on from the state this one left,
            // and from what its last solve proved of it.
            if (simulator && simulator->last_solve_uncertified()) registry.ctx().emplace<StartUncertified>();
            simulator.reset();
        }
        registry.ctx().erase<StructureReopened>();
        if (simulator) registry.ctx().emplace<StructureFixed>();
    }
    if (!simulator) {
        if (!factory)
            throw std::runtime_error(
                "World::step: this world has no simulator factory -- it was moved from. Step the world that was "
                "moved into.");
        std::unique_ptr<Simulator> built = factory(registry, config);
        if (observer) built->set_observer(observer);
        if (completed_steps > 0)
            built->continue_after(completed_steps, registry.ctx().find<StartUncertified>() != nullptr);
        registry.ctx().erase<StartUncertified>();
        simulator = std::move(built);
        registry.ctx().emplace<StructureFixed>();
    }
    try {
        simulator->step(*this);
    } catch (const FactorizationFailure& e) {
        // The step was taken back; the bodies the add calls could not judge
        // alone say what they hold. The cure may be a pin or a contact the
        // world lacked, so the structure opens again, and once it changes
        // the next step builds its simulator from the unchanged state (a
        // plain retry keeps this one). After the first step that needs a
        // simulator that carries every body's state over; where one would
        // lose some (see SimModule::state_a_rebuild_loses), the structure
        // stays fixed and the notes say how the cure can still be applied.
        const std::string lost = completed_steps == 0 ? std::string() : simulator->state_a_rebuild_loses();
        if (lost.empty()) {
            registry.ctx().erase<StructureFixed>();
            registry.ctx().emplace<StructureReopened>(StructureReopened{structure_stamp(registry)});
        }
        // The factorisation fails only within the part of the matrix coupled
        // to its failed pivot: the message names the body there, and only the
        // notes of bodies in that part (all of them where it is unknown).
        const FailedPivotBodies at = bodies_at_failed_pivot(*simulator, registry);
        std::string located;
        const auto* bodies = registry.find_storage<BodyDofLocation>();
        if (at.body != null_entity && bodies != nullptr && bodies->packed().size() > 1) {
            const char* kind = body_kind_words(registry, at.body);
            located = fmt::format("; the factorisation broke down in body {} ({})", to_integral(at.body),
                                  kind != nullptr ? kind : "a body");
            // Where the matrix couples it to others (contact, bonds), the fault may lie in any of them.
            constexpr std::size_t listed_bodies = 4;
            const std::size_t others = at.coupled.size() - 1;
            if (others > listed_bodies) {
                located += fmt::format(", which the system couples to {} other bodies", others);
            } else if (others > 0) {
                located += others == 1 ? ", which the system couples to body " : ", which the system couples to bodies ";
                for (std::size_t i = 1; i <= others; ++i) {
                    if (i > 1) located += i == others ? " and " : ", ";
                    located += std::to_string(to_integral(at.coupled[i]));
                }
            }
        }
        const auto coupled = [&](Entity body) {
            return at.coupled.empty() || std::find(at.coupled.begin(), at.coupled.end(), body) != at.coupled.end();
        };
        std::string notes;
        if (const auto* s = registry.find_storage<FactorizationNote>())
            for (const Entity body : s->packed()) {
                if (!coupled(body)) continue;
                const FactorizationNote note = s->get(body).resolved(registry, body, config);
                if (note.text.empty()) continue;
                notes += fmt::format("; in body {}, {}", to_integral(body), note.text);
                if (lost.empty())
                    notes += note.cure;
                else
                    notes += fmt::format(
                        "to {}, build the world again from its current state (its structure stays fixed after its "
                        "first step: a simulator built anew would lose {})",
                        note.cure, lost);
            }
        if (notes.empty() && located.empty()) throw;
        throw FactorizationFailure(e.what() + located + notes);
    }
    ++completed_steps;
}

bool start_state_taken(const World& world) { return world.completed_steps > 0; }

void require_start_state_open(const World& world, const char* scope, const char* body, const char* what) {
    if (start_state_taken(world))
        throw std::runtime_error(std::string(scope) + ": the world has already stepped; a " + body + "'s " + what +
                                 " are read when the simulator is built, so set them before the first step");
}

void rebuild_from_start_state(World& world) {
    if (world.completed_steps == 0) world.simulator.reset();
}

const SolveReport& World::last_report() const {
    if (simulator) return simulator->last_report();
    static const SolveReport empty{};
    return empty;
}

void World::set_observer(std::shared_ptr<SolverObserver> obs) {
    observer = std::move(obs);
    if (simulator) simulator->set_observer(observer);
}

SimDataRegistry* World::simulator_data() { return simulator ? &simulator->published_data() : nullptr; }

}  // namespace quoril
