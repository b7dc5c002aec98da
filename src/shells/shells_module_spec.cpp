/*
 * Describes the shells module by name and a factory that builds its SimModule from a world config.
 */
#include "shells/shells_module_spec.hpp"

#include <memory>

#include "shells/shells_module.hpp"

namespace quoril {

ModuleSpec make_shells_module_spec() {
    return ModuleSpec{"shells", [](const WorldConfig& config) -> std::unique_ptr<SimModule> {
                          return std::make_unique<shells::ShellsModule>(config);
                      }};
}

}  // namespace quoril
