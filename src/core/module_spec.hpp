#pragma once
// A module's name and how to build it for the CPU backend.

#include <functional>
#include <memory>
#include <string>

#include "core/sim_module.hpp"
#include "core/world_config.hpp"

namespace quoril {

struct ModuleSpec {
    std::string name;
    // May be empty; sim::make_simulator refuses such a ModuleSpec.
    std::function<std::unique_ptr<SimModule>(const WorldConfig&)> cpu_factory;
};

}  // namespace quoril
