#include "subspace/subspace_module_spec.hpp"

#include <stdexcept>

namespace quoril {

ModuleSpec make_subspace_module_spec() {
    return {"subspace", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("subspace: the subspace module is not built yet");
            }};
}

}  // namespace quoril
