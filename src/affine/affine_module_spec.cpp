#include "affine/affine_module_spec.hpp"

#include <stdexcept>

namespace quoril {

ModuleSpec make_affine_module_spec() {
    return {"affine", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("affine: the affine module is not built yet");
            }};
}

}  // namespace quoril
