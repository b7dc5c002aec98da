#include "shells/shells_module_spec.hpp"

#include <stdexcept>

namespace quoril {

ModuleSpec make_shells_module_spec() {
    return {"shells", [](const WorldConfig&) -> std::unique_ptr<SimModule> {
                throw std::runtime_error("shells: the shells module is not built yet");
            }};
}

}  // namespace quoril
