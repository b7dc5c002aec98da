/*
 * Describes the fem module by its name and a factory that makes a new FemModule per call.
 */
#include "fem/fem_module_spec.hpp"

#include <memory>

#include "fem/fem_module.hpp"

namespace quoril {

ModuleSpec make_fem_module_spec() {
    return ModuleSpec{"fem", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                          return std::make_unique<FemModule>();
                      }};
}

}  // namespace quoril
