#pragma once
// Binding initialisers. The module entry calls bind_core_classes, then the
// submodule initialisers in import order.

#include <nanobind/nanobind.h>

namespace quoril {
class World;
}

namespace quoril::python {

void bind_core_classes(nanobind::module_& m);
void bind_submodules(nanobind::module_& m);

// The parts of bind_core_classes, in registration order.
void bind_meshes(nanobind::module_& m);
void bind_settings(nanobind::module_& m);
void bind_materials(nanobind::module_& m);
void bind_time_stepping(nanobind::module_& m);
void bind_reports(nanobind::module_& m);
void bind_world(nanobind::module_& m);

// The submodule initialisers, in import order.
void bind_contact(nanobind::module_& m);
// The contact reports and ContactObserver, registered first into the contact submodule.
void bind_contact_reports(nanobind::module_& contact);
// The world's hold on Python contact observers, for World's cycle-collector slots.
int traverse_contact_observers(World& world, visitproc visit, void* arg);
void clear_contact_observers(World& world);
void bind_fem(nanobind::module_& m);
void bind_embedded(nanobind::module_& m);
void bind_mpm(nanobind::module_& m);
void bind_subspace(nanobind::module_& m);
void bind_shells(nanobind::module_& m);
void bind_affine(nanobind::module_& m);
void bind_rods(nanobind::module_& m);
void bind_boundary_conditions(nanobind::module_& m);

}  // namespace quoril::python
