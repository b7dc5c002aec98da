// Solve reports and solver observers.

#include <memory>

#include <nanobind/eigen/sparse.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <nanobind/trampoline.h>

#include "core/solver_observer.hpp"
#include "python/bindings.hpp"
#include "python/override_truth.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

// Lets Python subclasses override the observer; every call takes the
// interpreter lock, since the solver runs without it.
struct PySolverObserver final : SolverObserver {
    NB_TRAMPOLINE(SolverObserver, 5);

    void on_iteration(const IterReport& r) override { NB_OVERRIDE(on_iteration, IterReport(r)); }
    bool wants_linear_system() override { QUORIL_OVERRIDE_TRUTH(wants_linear_system); }
    void on_linear_system(const LinearSystemReport& r) override {
        // The Python class binds no on_linear_system, so a subclass without
        // one has nothing for the override lookup to find: the base default.
        {
            nb::gil_scoped_acquire gil;
            if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(nb_trampoline.base().ptr())),
                                        "on_linear_system"))
                return;
        }
        NB_OVERRIDE(on_linear_system, LinearSystemReport(r));
    }
    bool wants_term_energy() override { QUORIL_OVERRIDE_TRUTH(wants_term_energy); }
    void on_step_end(const SolveReport& r) override { NB_OVERRIDE(on_step_end, SolveReport(r)); }
};

// A 1-D float64 view of a report's vector that keeps the report alive.
nb::ndarray<nb::numpy, double, nb::ndim<1>> vector_view(const Eigen::VectorXd& v, nb::handle owner) {
    const size_t shape[1] = {static_cast<size_t>(v.size())};
    return nb::ndarray<nb::numpy, double, nb::ndim<1>>(const_cast<double*>(v.data()), 1, shape, owner);
}

}  // namespace

void bind_reports(nb::module_& m) {
    nb::class_<IterReport>(m, "IterReport")
        .def_ro("iter", &IterReport::iter)
        .def_ro("energy", &IterReport::energy)
        .def_ro("accepted_energy", &IterReport::accepted_energy)
        .def_ro("residual", &IterReport::residual)
        .def_ro("step_size", &IterReport::step_size)
        .def_ro("initial_step_size", &IterReport::initial_step_size)
        .def_ro("linear_iters", &IterReport::linear_iters)
        .def_ro("bt_iters", &IterReport::bt_iters)
        .def_ro("line_search_failed", &IterReport::line_search_failed)
        .def_prop_ro("term_energies", [](const IterReport& r) { return r.term_energies; });

    nb::class_<SolveReport>(m, "SolveReport")
        .def_ro("iterations", &SolveReport::iterations)
        .def_ro("final_residual", &SolveReport::final_residual)
        .def_ro("converged", &SolveReport::converged)
        .def_prop_ro("per_iteration", [](const SolveReport& r) { return r.per_iteration; })
        .def_ro("lag_passes", &SolveReport::lag_passes,
                "Passes the solve ran: each Newton solve with lagged quantities (friction's normal forces and "
                "tangent bases) frozen, retaken at the state the previous pass converged to.")
        .def_ro("lag_converged", &SolveReport::lag_converged,
                "Whether the lagged quantities settled: the last pass converged with what its own start state "
                "lags, or nothing lags. Apart from `converged`, which is Newton's.");

    nb::class_<LinearSystemReport>(m, "LinearSystemReport")
        .def_ro("iter", &LinearSystemReport::iter)
        .def_prop_ro("b", [](nb::handle self) {
            return vector_view(nb::cast<const LinearSystemReport&>(self).b, self);
        })
        .def_prop_ro("x", [](nb::handle self) {
            return vector_view(nb::cast<const LinearSystemReport&>(self).x, self);
        })
        .def_prop_ro("K", [](const LinearSystemReport& r) { return r.K; });

    nb::class_<SolverObserver, PySolverObserver>(m, "SolverObserver")
        .def(nb::init<>())
        .def("wants_linear_system", &SolverObserver::wants_linear_system)
        .def("wants_term_energy", &SolverObserver::wants_term_energy)
        .def("on_iteration", &SolverObserver::on_iteration, nb::arg("report"))
        .def("on_step_end", &SolverObserver::on_step_end, nb::arg("report"));

    nb::class_<LoggingObserver, SolverObserver>(m, "LoggingObserver").def(nb::init<>());
}

}  // namespace quoril::python
