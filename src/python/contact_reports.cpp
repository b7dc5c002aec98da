// Contact reports and the contact observer of the contact submodule.

#include <memory>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/trampoline.h>

#include "contact/contact_module.hpp"
#include "contact/contact_observer.hpp"
#include "contact/contact_report.hpp"
#include "core/implicit_simulator.hpp"
#include "core/world.hpp"
#include "python/bindings.hpp"
#include "python/override_truth.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

using contact::ContactObserver;
using contact::ContactReport;
using contact::ContactStencils;
using contact::StepSizeReport;

// Takes the interpreter lock around each Python call; the step runs without it.
struct PyContactObserver final : ContactObserver {
    NB_TRAMPOLINE(ContactObserver, 3);

    bool wants_stencils() override { QUORIL_OVERRIDE_TRUTH(wants_stencils); }
    void on_prepare(const ContactReport& r) override { NB_OVERRIDE(on_prepare, ContactReport(r)); }
    void on_step_size(const StepSizeReport& r) override { NB_OVERRIDE(on_step_size, StepSizeReport(r)); }
};

// A view of one of a ContactStencils object's matrices, column-major like
// its storage, that keeps the object alive.
template <class Member>
auto stencil_view(Member ContactStencils::*field) {
    return [field](nb::handle self) {
        auto& m = nb::cast<ContactStencils&>(self).*field;
        using T = typename std::remove_reference_t<decltype(m)>::Scalar;
        const size_t shape[2] = {static_cast<size_t>(m.rows()), static_cast<size_t>(m.cols())};
        const int64_t strides[2] = {1, static_cast<int64_t>(m.rows())};
        return nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::f_contig>(m.data(), 2, shape, self, strides);
    };
}

using ObserverPtr = std::shared_ptr<ContactObserver>;

// The contact module of the world's simulator, if it was built with one.
contact::ContactModule* simulator_contact_module(World& world) {
    auto* sim = dynamic_cast<ImplicitSimulator*>(world.simulator.get());
    if (sim == nullptr) return nullptr;
    for (const auto& m : sim->modules())
        if (auto* c = dynamic_cast<contact::ContactModule*>(m.get())) return c;
    return nullptr;
}

// Each distinct owner group the world holds: the stored settings' observer
// and the one the simulator took at its build (the same group unless enable
// was called again since). Every group made from a Python object holds one
// reference to it.
std::vector<ObserverPtr> held_observers(World& world) {
    std::vector<ObserverPtr> held;
    const auto add = [&](const ObserverPtr& p) {
        if (!p) return;
        for (const ObserverPtr& q : held)
            if (!p.owner_before(q) && !q.owner_before(p)) return;
        held.push_back(p);
    };
    if (const ObserverPtr* stored = world.registry.ctx().find<ObserverPtr>()) add(*stored);
    if (contact::ContactModule* c = simulator_contact_module(world)) add(c->observer());
    return held;
}

}  // namespace

int traverse_contact_observers(World& world, visitproc visit, void* arg) {
    for (const ObserverPtr& p : held_observers(world)) {
        if (const auto* d = std::get_deleter<nb::detail::py_deleter>(p)) Py_VISIT(d->o);
    }
    return 0;
}

void clear_contact_observers(World& world) {
    if (ObserverPtr* stored = world.registry.ctx().find<ObserverPtr>()) stored->reset();
    // The simulator's module and term share one owner group; only a world
    // that is going away is cleared, so its simulator can go first.
    if (contact::ContactModule* c = simulator_contact_module(world); c != nullptr && c->observer())
        world.simulator.reset();
}

void bind_contact_reports(nb::module_& c) {
    nb::class_<ContactStencils>(c, "ContactStencils")
        .def_prop_ro("X", stencil_view(&ContactStencils::X))
        .def_prop_ro("E", stencil_view(&ContactStencils::E))
        .def_prop_ro("F", stencil_view(&ContactStencils::F))
        .def_prop_ro("cand_ee", stencil_view(&ContactStencils::cand_ee))
        .def_prop_ro("cand_fv", stencil_view(&ContactStencils::cand_fv))
        .def_prop_ro("active_vv", stencil_view(&ContactStencils::active_vv))
        .def_prop_ro("active_ev", stencil_view(&ContactStencils::active_ev))
        .def_prop_ro("active_ee", stencil_view(&ContactStencils::active_ee))
        .def_prop_ro("active_fv", stencil_view(&ContactStencils::active_fv))
        .def_prop_ro("active_pv", [](nb::handle self) {
            auto& v = nb::cast<ContactStencils&>(self).active_pv;
            const size_t shape[1] = {static_cast<size_t>(v.size())};
            return nb::ndarray<nb::numpy, std::int32_t, nb::ndim<1>>(v.data(), 1, shape, self);
        });

    nb::class_<ContactReport>(c, "ContactReport")
        .def_ro("n_surf_verts", &ContactReport::n_surf_verts)
        .def_ro("n_surf_edges", &ContactReport::n_surf_edges)
        .def_ro("n_surf_faces", &ContactReport::n_surf_faces)
        .def_ro("n_pt_broadphase", &ContactReport::n_pt_broadphase)
        .def_ro("n_ee_broadphase", &ContactReport::n_ee_broadphase)
        .def_ro("n_pv_broadphase", &ContactReport::n_pv_broadphase)
        .def_ro("n_vv_active", &ContactReport::n_vv_active)
        .def_ro("n_ev_active", &ContactReport::n_ev_active)
        .def_ro("n_ee_active", &ContactReport::n_ee_active)
        .def_ro("n_fv_active", &ContactReport::n_fv_active)
        .def_ro("n_pv_active", &ContactReport::n_pv_active)
        .def_ro("barrier_energy", &ContactReport::barrier_energy)
        .def_ro("min_distance", &ContactReport::min_distance,
                "Smallest barrier clearance (m) over the active stencils: unsigned distance minus the pair's "
                "contact-offset sum. +inf when none is active.")
        .def_prop_ro("stencils", [](const ContactReport& r) { return ContactStencils(r.stencils); });

    nb::class_<StepSizeReport>(c, "StepSizeReport")
        .def_ro("alpha_pv", &StepSizeReport::alpha_pv)
        .def_ro("alpha_min", &StepSizeReport::alpha_min);

    nb::class_<ContactObserver, PyContactObserver>(c, "ContactObserver")
        .def(nb::init<>())
        .def("wants_stencils", &ContactObserver::wants_stencils)
        .def("on_prepare", &ContactObserver::on_prepare, nb::arg("report"))
        .def("on_step_size", &ContactObserver::on_step_size, nb::arg("report"));
}

}  // namespace quoril::python
