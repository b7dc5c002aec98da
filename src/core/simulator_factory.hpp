#pragma once
// The default simulator factory: which modules a world's contents need, and
// the simulator built from them.

#include <memory>
#include <vector>

#include "core/module_spec.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"
#include "core/world_config.hpp"

namespace quoril {

namespace sim {

// Throws std::runtime_error for a backend this build does not include.
void check_backend_available(Backend backend);

// Resolves the backend (AUTO runs as CPU), builds every module and the
// ImplicitSimulator over them.
std::unique_ptr<Simulator> make_simulator(Registry& registry, const WorldConfig& config,
                                          const std::vector<ModuleSpec>& specs);

}  // namespace sim

// The modules the registry's contents need, in module order; throws
// std::runtime_error for contents that no module set can simulate.
std::vector<ModuleSpec> default_module_specs(const Registry& registry);

// The SimulatorFactory every world made by make_world uses.
std::unique_ptr<Simulator> default_simulator_factory(Registry& registry, const WorldConfig& config);

// Refuses a backend this build does not include and Newton settings no solve
// can run with.
World make_world(const WorldConfig& config);

}  // namespace quoril
