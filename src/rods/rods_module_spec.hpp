#pragma once

#include "core/module_spec.hpp"

namespace quoril {

ModuleSpec make_rods_module_spec();

}  // namespace quoril
