/*
 * Pairs the name "subspace" with the factory that builds the module.
 */
#include "subspace/subspace_module_spec.hpp"

#include "subspace/subspace_module.hpp"

namespace quoril {

ModuleSpec make_subspace_module_spec() { return {"subspace", &subspace::make_subspace_module}; }

}  // namespace quoril
