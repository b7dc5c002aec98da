/*
 * Declares the function that builds the fem module's spec.
 */
#pragma once

#include "core/module_spec.hpp"

namespace quoril {

ModuleSpec make_fem_module_spec();

}  // namespace quoril
