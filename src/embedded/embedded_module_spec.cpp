#include "embedded/embedded_module_spec.hpp"

#include <stdexcept>

namespace quoril {

ModuleSpec make_embedded_module_spec() {
    return {"embedded", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("embedded: the embedded module is not built yet");
            }};
}

}  // namespace quoril
