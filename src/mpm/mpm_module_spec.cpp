#include "mpm/mpm_module_spec.hpp"

#include <stdexcept>

namespace quoril {

ModuleSpec make_mpm_module_spec() {
    return {"mpm", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("mpm: the mpm module is not built yet");
            }};
}

}  // namespace quoril
