#include "rods/rods_module_spec.hpp"

#include <stdexcept>

namespace quoril {

ModuleSpec make_rods_module_spec() {
    return {"rods", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("rods: the rods module is not built yet");
            }};
}

}  // namespace quoril
