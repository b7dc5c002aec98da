/*
 * Pairs the name "mpm" with the factory function that builds the module.
 */
#include "mpm/mpm_module_spec.hpp"

#include "mpm/mpm_module.hpp"

namespace quoril {

ModuleSpec make_mpm_module_spec() { return {"mpm", &make_mpm_module}; }

}  // namespace quoril
