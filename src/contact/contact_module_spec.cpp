/*
 * Pairs each module name with a factory that ignores the world config and returns a new module per
 * call, so simulators built from the same spec share no module.
 */
#include "contact/contact_module_spec.hpp"

#include <memory>

#include "contact/contact_module.hpp"
#include "contact/static_wall_module.hpp"

namespace quoril {

ModuleSpec make_contact_module_spec() {
    return {"contact", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                return std::make_unique<contact::ContactModule>();
            }};
}

ModuleSpec make_static_wall_module_spec() {
    return {"static_wall", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                return std::make_unique<contact::StaticWallModule>();
            }};
}

}  // namespace quoril
