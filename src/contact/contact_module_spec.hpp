#pragma once

#include "core/module_spec.hpp"

namespace quoril {

ModuleSpec make_contact_module_spec();
ModuleSpec make_static_wall_module_spec();

}  // namespace quoril
