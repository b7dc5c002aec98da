/*
 * Pairs the name "rods" with the factory that builds the module.
 */
#include "rods/rods_module_spec.hpp"

#include "rods/rods_module.hpp"

namespace quoril {

ModuleSpec make_rods_module_spec() { return {"rods", &rods::make_rods_module}; }

}  // namespace quoril
