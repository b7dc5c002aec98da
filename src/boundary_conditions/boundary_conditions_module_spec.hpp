/*
 * Declares the maker of the module spec, needing only the core spec header.
 */
#pragma once

#include "core/module_spec.hpp"

namespace quoril {

ModuleSpec make_boundary_conditions_module_spec();

}  // namespace quoril
