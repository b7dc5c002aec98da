/*
 * Groups the per-topic binding functions into two calls, one for the core classes and one for the
 * submodules, each running its list in order.
 */
#include "python/bindings.hpp"

namespace nb = nanobind;

namespace quoril::python {

void bind_core_classes(nb::module_& m) {
    bind_meshes(m);
    bind_settings(m);
    bind_materials(m);
    bind_time_stepping(m);
    bind_reports(m);
    bind_world(m);
}


void bind_submodules(nb::module_& m) {
    bind_contact(m);
    bind_fem(m);
    bind_embedded(m);
    bind_mpm(m);
    bind_subspace(m);
    bind_shells(m);
    bind_affine(m);
    bind_rods(m);
    bind_boundary_conditions(m);
}

}  // namespace quoril::python
