// Newton settings and the enums of the world's configuration.

#include <nanobind/nanobind.h>

#include "core/world_config.hpp"
#include "geometry/grid_field.hpp"
#include "python/bindings.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

// The numeric settings are checked on every assignment, so a config that
// exists is one a solve can run with.
template <class T>
auto checked_getter(T NewtonConfig::*field) {
    return [field](const NewtonConfig& c) { return c.*field; };
}
template <class T>
auto checked_setter(T NewtonConfig::*field) {
    return [field](NewtonConfig& c, T value) {
        NewtonConfig next = c;
        next.*field = value;
        check_newton_config(next);
        c = next;
    };
}

}  // namespace

void bind_settings(nb::module_& m) {
    nb::enum_<ConvergenceCriterion>(m, "ConvergenceCriterion")
        .value("GradientInfNorm", ConvergenceCriterion::GradientInfNorm)
        .value("VelocityAvgL2", ConvergenceCriterion::VelocityAvgL2)
        .value("VelocityInfNorm", ConvergenceCriterion::VelocityInfNorm)
        .export_values();

    nb::enum_<LinearSolverType>(m, "LinearSolverType")
        .value("Direct", LinearSolverType::Direct)
        .value("Pcg", LinearSolverType::Pcg)
        .export_values();

    nb::class_<NewtonConfig>(m, "NewtonConfig")
        .def(
            "__init__",
            [](NewtonConfig* self, std::int32_t max_iters, double tolerance, ConvergenceCriterion criterion,
               bool line_search, bool project_positive_definite, std::int32_t max_line_search_iterations,
               LinearSolverType linear_solver, std::int32_t pcg_max_iters, double pcg_tolerance,
               bool sparsity_cache_enabled, std::int32_t max_lag_passes) {
                const NewtonConfig c{max_iters,     tolerance,         criterion,
                                     line_search,   project_positive_definite,
                                     max_line_search_iterations,       linear_solver,
                                     pcg_max_iters, pcg_tolerance,     sparsity_cache_enabled,
                                     max_lag_passes};
                check_newton_config(c);
                new (self) NewtonConfig(c);
            },
            nb::kw_only(), nb::arg("max_iters") = 20, nb::arg("tolerance") = 1e-3,
            nb::arg("criterion") = ConvergenceCriterion::VelocityInfNorm, nb::arg("line_search") = true,
            nb::arg("project_positive_definite") = true, nb::arg("max_line_search_iterations") = 32,
            nb::arg("linear_solver") = LinearSolverType::Direct, nb::arg("pcg_max_iters") = 200,
            nb::arg("pcg_tolerance") = 1e-6, nb::arg("sparsity_cache_enabled") = true,
            nb::arg("max_lag_passes") = NewtonConfig{}.max_lag_passes,
            "Newton solver settings; pass one to `quoril.World(newton=...)`.")
        .def_prop_rw("max_iters", checked_getter(&NewtonConfig::max_iters), checked_setter(&NewtonConfig::max_iters))
        .def_prop_rw("tolerance", checked_getter(&NewtonConfig::tolerance), checked_setter(&NewtonConfig::tolerance))
        .def_rw("criterion", &NewtonConfig::criterion)
        .def_prop_rw("line_search", checked_getter(&NewtonConfig::line_search), checked_setter(&NewtonConfig::line_search))
        .def_rw("project_positive_definite", &NewtonConfig::project_positive_definite)
        .def_prop_rw("max_line_search_iterations", checked_getter(&NewtonConfig::max_line_search_iterations), checked_setter(&NewtonConfig::max_line_search_iterations))
        .def_rw("linear_solver", &NewtonConfig::linear_solver)
        .def_prop_rw("pcg_max_iters", checked_getter(&NewtonConfig::pcg_max_iters), checked_setter(&NewtonConfig::pcg_max_iters))
        .def_prop_rw("pcg_tolerance", checked_getter(&NewtonConfig::pcg_tolerance), checked_setter(&NewtonConfig::pcg_tolerance))
        .def_rw("sparsity_cache_enabled", &NewtonConfig::sparsity_cache_enabled)
        .def_prop_rw("max_lag_passes", checked_getter(&NewtonConfig::max_lag_passes),
                     checked_setter(&NewtonConfig::max_lag_passes),
                     "Passes of a step's solve that retake lagged quantities (friction's normal forces and tangent "
                     "bases) at the state the previous pass converged to; >= 1. A step whose lagged quantities still "
                     "change after the last pass warns like an unconverged one.");

    nb::enum_<Backend>(m, "Backend")
        .value("AUTO", Backend::AUTO)
        .value("CPU", Backend::CPU)
        .value("CUDA", Backend::CUDA)
        .value("ACCELERATE", Backend::ACCELERATE)
        .export_values();

    nb::enum_<GridInterpolation>(m, "GridInterpolation")
        .value("Linear", GridInterpolation::Linear)
        .value("Nearest", GridInterpolation::Nearest)
        .export_values();
}

void bind_time_stepping(nb::module_& m) {
    nb::enum_<TimeStepping>(m, "TimeStepping")
        .value("BackwardEuler", TimeStepping::BackwardEuler)
        .value("BDF2", TimeStepping::BDF2)
        .value("QuasiStatic", TimeStepping::QuasiStatic)
        .value("Static", TimeStepping::Static)
        .export_values();
}

}  // namespace quoril::python
