/*
 * Pairs the module name "affine" with the factory that creates it.
 */
#include "affine/affine_module_spec.hpp"

#include "affine/affine_module.hpp"

namespace quoril {

ModuleSpec make_affine_module_spec() { return {"affine", &affine::make_affine_module}; }

}  // namespace quoril
