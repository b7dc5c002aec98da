/*
 * Declares the function that returns the MPM module's name and factory.
 */
#pragma once

#include "core/module_spec.hpp"

namespace quoril {

ModuleSpec make_mpm_module_spec();

}  // namespace quoril
