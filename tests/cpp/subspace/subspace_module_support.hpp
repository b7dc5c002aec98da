#pragma once
// Reaching the subspace module of a world that has stepped, and declaring a
// module by hand.

#include <cstdlib>
#include <memory>
#include <string>

#include "core/implicit_simulator.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/world.hpp"
#include "subspace/subspace_module.hpp"

namespace quoril::test {

inline SubspaceModule& subspace_module_of(World& world) {
    auto* sim = dynamic_cast<ImplicitSimulator*>(world.simulator.get());
    if (!sim) throw std::logic_error("the world has no implicit simulator");
    for (const auto& m : sim->modules())
        if (auto* s = dynamic_cast<SubspaceModule*>(m.get())) return *s;
    throw std::logic_error("the world has no subspace module");
}

// A module declared and initialised over the world's bodies, as the simulator does.
struct BuiltModule {
    SubspaceModule module;
    StateLayout layout;
    SimDataRegistry published;

    explicit BuiltModule(World& world, bool initialize = true) {
        module.declare_state(layout, world.registry, world.config);
        layout.allocate_state();
        if (initialize) module.initialize(world.registry, world.config, layout, published);
    }
};

// Sets the variable for the guard's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
};

}  // namespace quoril::test
