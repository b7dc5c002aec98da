#include "contact/contact_module_spec.hpp"

#include <stdexcept>

namespace quoril {

ModuleSpec make_contact_module_spec() {
    return {"contact", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("contact: the contact module is not built yet");
            }};
}

ModuleSpec make_static_wall_module_spec() {
    return {"static_wall", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("static_wall: the static_wall module is not built yet");
            }};
}

}  // namespace quoril
