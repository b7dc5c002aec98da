#include "python/bindings.hpp"

namespace quoril::python {

void bind_core_classes(nanobind::module_&) {}

void bind_submodules(nanobind::module_&) {}

}  // namespace quoril::python
