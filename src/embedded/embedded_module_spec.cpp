/*
 * Gives the name "embedded" together with a factory that ignores its configuration and makes a
 * fresh module.
 */
#include "embedded/embedded_module_spec.hpp"

#include <memory>

#include "embedded/embedded_module.hpp"

namespace quoril {

ModuleSpec make_embedded_module_spec() {
    return {"embedded", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                return std::make_unique<embedded::EmbeddedModule>();
            }};
}

}  // namespace quoril
