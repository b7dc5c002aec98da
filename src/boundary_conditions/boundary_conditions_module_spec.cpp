/*
 * Supplies a module spec whose factory throws std::runtime_error: obtaining the spec succeeds, and
 * only making the module from it fails.
 */
#include "boundary_conditions/boundary_conditions_module_spec.hpp"

#include <stdexcept>

namespace quoril {

ModuleSpec make_boundary_conditions_module_spec() {
    return {"boundary_conditions", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("boundary_conditions: the boundary_conditions module is not built yet");
            }};
}

}  // namespace quoril
