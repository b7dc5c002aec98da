#pragma once
// Binding initialisers, called by the module entry point in this order.

#include <nanobind/nanobind.h>

namespace quoril::python {

// Top-level classes, enums and functions.
void bind_core_classes(nanobind::module_& m);

// The submodules, in import order.
void bind_submodules(nanobind::module_& m);

}  // namespace quoril::python
