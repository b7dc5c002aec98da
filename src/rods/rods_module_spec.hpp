#pragma once
// The rods module as the simulator factory lists it.

#include "core/module_spec.hpp"

namespace quoril {

ModuleSpec make_rods_module_spec();

}  // namespace quoril
