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
    // The 5 is the number of slots for override lookups and has to cover each virtual method
    // forwarded below; there are five, so forwarding one more means raising it.
    NB_TRAMPOLINE(SolverObserver, 5);

    // The report is copied into a temporary that the Python object takes over, so an observer may
    // store it after the solver's own reference is gone. An exception in the override leaves this
    // call as nb::python_error.
    void on_iteration(const IterReport& r) override { NB_OVERRIDE(on_iteration, IterReport(r)); }
    // Uses the truth macro because a plain override cast to bool would refuse answers such as 1.
    // An override that ends without a return gives None, which counts as False.
    bool wants_linear_system() override { QUORIL_OVERRIDE_TRUTH(wants_linear_system); }
    void on_linear_system(const LinearSystemReport& r) override {
        // The Python class binds no on_linear_system, so a subclass without
        // one has nothing for the override lookup to find: the base default.
        {
            // The attribute test calls into Python and needs the lock. The inner scope releases it
            // before the forwarding below, which takes the lock itself.
            nb::gil_scoped_acquire gil;
            // Looks at the type, not the instance, so a function assigned to one observer object
            // is not seen. An inherited method counts, since the search follows the base classes.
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
    // Nothing is copied: the array points into the vector and holds a reference to owner.
    // const_cast is needed because the array type has a non-const element, so the NumPy array is
    // writable and a write changes the report itself.
    return nb::ndarray<nb::numpy, double, nb::ndim<1>>(const_cast<double*>(v.data()), 1, shape, owner);
}

}  // namespace

void bind_reports(nb::module_& m) {
    // Plain fields use def_ro; term_energies goes through a lambda that returns by value, so each
    // read builds new Python lists and changing them leaves the report alone.
    nb::class_<IterReport>(m, "IterReport",
                           "One Newton iteration of a step's solve, as `SolveReport.per_iteration` lists it and "
                           "`SolverObserver.on_iteration` receives it. Read-only.")
        .def_ro("iter", &IterReport::iter, "Index of the iteration within the step's solve, from 0.")
        .def_ro("energy", &IterReport::energy, "The incremental potential at the iterate the iteration starts from.")
        .def_ro("accepted_energy", &IterReport::accepted_energy,
                "The incremental potential at the point the iteration accepts.")
        .def_ro("residual", &IterReport::residual,
                "The convergence measure (`NewtonConfig.criterion`) at the iteration's start, in its unit; infinite "
                "where the linear solve stopped short under a velocity criterion.")
        .def_ro("step_size", &IterReport::step_size,
                "The accepted step length along the Newton direction, as a fraction of the full step (1 is the full "
                "step).")
        .def_ro("initial_step_size", &IterReport::initial_step_size,
                "The first step length the line search tried: the longest the energy terms admit (contact's "
                "collision-free bound among them).")
        .def_ro("linear_iters", &IterReport::linear_iters,
                "Iterations of the linear solve: 1 for the direct solver, the conjugate-gradient count for `Pcg`.")
        .def_ro("bt_iters", &IterReport::bt_iters, "Halvings the line search made.")
        .def_ro("line_search_failed", &IterReport::line_search_failed,
                "The line search found no decrease within `NewtonConfig.max_line_search_iterations` halvings and "
                "held position.")
        .def_prop_ro(
            "term_energies", [](const IterReport& r) { return r.term_energies; },
            "Per energy evaluation of the iteration (its start, then each trial step), a list of (term name, "
            "energy) pairs in the simulator's term order. Filled only while the observer's `wants_term_energy()` "
            "returns True; empty otherwise.");

    // per_iteration hands out copies of the IterReports, which need that class registered to
    // convert. Each read converts the whole list, so a loop should read it once and keep the
    // result.
    nb::class_<SolveReport>(m, "SolveReport",
                            "What one step's nonlinear solve did. `World.last_report()` returns the last step's; "
                            "`SolverObserver.on_step_end` receives each. Before the first step a world reports 0 "
                            "iterations, residual 0.0 and `converged` False. Read-only.")
        .def_ro("iterations", &SolveReport::iterations, "Newton iterations the step took, over all its passes (int).")
        .def_ro("final_residual", &SolveReport::final_residual,
                "The convergence measure (`NewtonConfig.criterion`) where the solve ended, in its unit (m/s for the "
                "velocity criteria); infinite where the last linear solve stopped short, as its direction then "
                "bounds nothing.")
        .def_ro("converged", &SolveReport::converged,
                "Whether the step's Newton solve passed its convergence test (`final_residual` below "
                "`NewtonConfig.tolerance`) in its last pass, within `NewtonConfig.max_iters` iterations of that "
                "pass (an earlier pass that ran out hands its state to the next). An unconverged step logs a "
                "warning with its remedy.")
        .def_prop_ro(
            "per_iteration", [](const SolveReport& r) { return r.per_iteration; },
            "One `IterReport` per Newton iteration, in order (a new list on each read).")
        .def_ro("lag_passes", &SolveReport::lag_passes,
                "Passes of friction's lagging loop the step ran (int, 1 to `NewtonConfig.max_lag_passes`): Newton "
                "solves with friction's normal forces and tangents frozen, each starting from the last one's "
                "converged state.")
        .def_ro("lag_converged", &SolveReport::lag_converged,
                "Whether friction's lag converged: a pass converged where its normal forces and tangents were "
                "taken, or nothing lags. A step whose lag did not converge logs a warning, as an unconverged step "
                "does. Apart from `converged`, which is Newton's.");

    // b and x are views, while K is returned by value and converted to a SciPy sparse matrix on
    // each read. Edits to b or x therefore show up in the report; edits to the matrix read from K
    // do not.
    nb::class_<LinearSystemReport>(m, "LinearSystemReport")
        .def_ro("iter", &LinearSystemReport::iter)
        .def_prop_ro("b", [](nb::handle self) {
            return vector_view(nb::cast<const LinearSystemReport&>(self).b, self);
        })
        .def_prop_ro("x", [](nb::handle self) {
            return vector_view(nb::cast<const LinearSystemReport&>(self).x, self);
        })
        .def_prop_ro("K", [](const LinearSystemReport& r) { return r.K; });

    // The second class is the trampoline: a Python subclass is constructed as PySolverObserver, so
    // virtual calls from C++ reach its overrides. Leave on_linear_system unbound here: if the base
    // had the attribute, the test in PySolverObserver would succeed for every subclass.
    nb::class_<SolverObserver, PySolverObserver>(m, "SolverObserver")
        .def(nb::init<>())
        .def("wants_linear_system", &SolverObserver::wants_linear_system)
        .def("wants_term_energy", &SolverObserver::wants_term_energy)
        .def("on_iteration", &SolverObserver::on_iteration, nb::arg("report"))
        .def("on_step_end", &SolverObserver::on_step_end, nb::arg("report"));

    // Names SolverObserver as its base, which must be registered first. There is no trampoline for
    // this class, so methods overridden in a Python subclass of it are not reached from C++.
    nb::class_<LoggingObserver, SolverObserver>(m, "LoggingObserver").def(nb::init<>());
}

}  // namespace quoril::python
