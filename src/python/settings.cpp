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
    // The lambda holds the member pointer by value, so it stays valid after checked_getter
    // returns. Its result type is deduced as a plain value, so Python receives a copy of the field
    // and cannot reach into the config past the setter.
    return [field](const NewtonConfig& c) { return c.*field; };
}
// Partner of checked_getter in the def_prop_rw bindings below. It gives the strong guarantee: an
// assignment either takes effect in full or raises and leaves the config as it was.
template <class T>
auto checked_setter(T NewtonConfig::*field) {
    return [field](NewtonConfig& c, T value) {
        // The new value is tried on a copy. With tolerance at 1e-3, assigning -1 puts -1 into next
        // only; the check throws and c still holds 1e-3.
        NewtonConfig next = c;
        next.*field = value;
        // The whole config is checked, not just the new value, because one setting can limit
        // another. The search needs at least 1 halving while line_search is on, so going from
        // on/32 to off/0 means clearing line_search first; assigning 0 first is refused.
        check_newton_config(next);
        // Reached only when the check has returned, so c moves from one checked state to the next.
        c = next;
    };
}

// The defaults quoted in these docstrings are typed by hand. They have to be changed together with
// the nb::arg defaults in bind_settings, and max_lag_passes takes its default from NewtonConfig
// itself.
const char* const kNewtonConfigDoc =
    "Newton solver settings of a world: the iteration budget, the convergence test, the line search and the "
    "linear solver of each step's solve.\n\n"
    "Pass one to `quoril.World(newton=...)`; the world copies it, so later changes do not reach that world. "
    "Every value is checked when it is set, so a config that exists is one a solve can run with.";
const char* const kMaxItersDoc =
    "Most Newton iterations of one solve (int, >= 1; default 20). A step that reaches it without passing the "
    "convergence test ends unconverged, keeps the state its last iteration reached, and logs a warning.";
// Worked case for `VelocityInfNorm` under backward Euler: tolerance 1e-3 m/s at dt = 0.01 s
// accepts a last Newton step of at most 1e-5 m per DOF. Halving dt halves that distance too.
const char* const kToleranceDoc =
    "Threshold of the convergence test (float, finite and > 0; default 1e-3), in the unit of the measure "
    "`criterion` names: m/s for the velocity criteria, the gradient's unit for `GradientInfNorm`. Under the "
    "velocity criteria a solve stops once its last Newton step moves no DOF more than tolerance * dt: in a static "
    "world this is a position tolerance, and the time step scales it.";
// Worked case for BDF2: at dt = 0.03 s the divisor is 2/3 * 0.03 = 0.02 s, so a largest Newton
// entry of 2e-5 m measures 1e-3 m/s and sits right at the default tolerance.
const char* const kCriterionDoc =
    "The measure the convergence test compares with `tolerance` (a `ConvergenceCriterion`; default "
    "`VelocityInfNorm`): `VelocityInfNorm` the largest entry of the last Newton step over the step its velocity is "
    "updated over (dt; 2/3 dt under BDF2) (m/s); `VelocityAvgL2` the Euclidean norm of those velocities over the "
    "node count (m/s); `GradientInfNorm` the largest "
    "entry of the incremental potential's gradient, which the time step does not scale.";
const char* const kLineSearchDoc =
    "Search along each Newton step (bool; default True): start from the longest step every energy term admits "
    "(contact's collision-free bound among them) and halve it until the energy falls. Off, each iteration takes "
    "the full Newton step, unbounded, which lets contact surfaces cross: keep it on with contact.";
const char* const kProjectPositiveDefiniteDoc =
    "Project each element's local Hessian to positive semi-definite before assembly (bool; default True), so that "
    "every Newton system is solvable. Nearly incompressible `StableNeoHookean` and `StableFung` bodies take the "
    "exact tangent where the projection would drop curvature their neighbours hold.";
// The default of 32 halvings shrinks the starting step by 2^-32, about 2.3e-10, before the search
// gives up.
const char* const kMaxLineSearchIterationsDoc =
    "Most halvings of one line search (int, >= 0, and >= 1 while `line_search` is on; default 32). A search that "
    "finds no decrease within them holds position for that iteration.";
const char* const kLinearSolverDoc =
    "Linear solver of each Newton system (a `LinearSolverType`; default `Direct`): `Direct` is a sparse Cholesky "
    "factorisation, `Pcg` Jacobi-preconditioned conjugate gradients. Take `Pcg` for 3D meshes beyond a few "
    "thousand nodes and MPM bodies beyond a few thousand particles, with `pcg_max_iters=-1`.";
// Worked case for a negative cap: a system of dimension 300 gives 600, which is raised to 1000,
// while one of dimension 3000 gives 6000.
const char* const kPcgMaxItersDoc =
    "Most conjugate-gradient iterations of one linear solve under `Pcg` (int, not 0; default 200). A negative "
    "value caps them at twice the system's dimension, at least 1000. A solve stopped at the cap gives Newton a "
    "poor direction (more Newton iterations, or none converging): lift the cap on stiff or large systems.";
const char* const kPcgToleranceDoc =
    "Relative residual |K x - b| / |b| at which a conjugate-gradient solve stops (float, in (0, 1); default 1e-6).";
const char* const kSparsityCacheEnabledDoc =
    "Keep the Hessian's sparsity pattern from one assembly to the next (bool; default True). Accepted for "
    "compatibility: this build's assembly does not read it.";
// The two budgets multiply: 12 passes of at most 20 iterations allow up to 240 Newton iterations
// in one step at the defaults.
const char* const kMaxLagPassesDoc =
    "Most passes of friction's lagging loop per step (int, >= 1; default 12). A pass is one Newton solve, with at "
    "most `max_iters` iterations, with friction's normal forces and tangents frozen at its start; after a pass "
    "they are taken anew at its state, and another pass runs if the convergence test fails with them (a pass that "
    "ran out of iterations also hands its state on while passes remain). 1 keeps them from the step's start.";
const char* const kTimeSteppingDoc =
    "Time integration scheme of a world: `quoril.World(time_stepping=...)` takes a member or its name "
    "('backward_euler', 'bdf2', 'quasi_static', 'static'). Fixed for the world's life.";

}  // namespace

// nanobind turns each nb::arg default into a Python object while the binding is being defined, so
// a type has to be registered before it serves as a default. That is why the two solver enums come
// before NewtonConfig here, and why this function and bind_time_stepping have to run before
// bind_world, whose defaults are a Backend, a TimeStepping and a NewtonConfig.
void bind_settings(nb::module_& m) {
    // export_values also puts the members into the module itself, so `VelocityInfNorm` works with
    // or without the enum's name in front. Exported enums in one module therefore need distinct
    // member names, or the later one replaces the earlier.
    nb::enum_<ConvergenceCriterion>(m, "ConvergenceCriterion")
        .value("GradientInfNorm", ConvergenceCriterion::GradientInfNorm)
        .value("VelocityAvgL2", ConvergenceCriterion::VelocityAvgL2)
        .value("VelocityInfNorm", ConvergenceCriterion::VelocityInfNorm)
        .export_values();

    nb::enum_<LinearSolverType>(m, "LinearSolverType")
        .value("Direct", LinearSolverType::Direct)
        .value("Pcg", LinearSolverType::Pcg)
        .export_values();

    // The seven properties built on checked_getter and checked_setter run check_newton_config on
    // each assignment. The four plain def_rw fields are enums and switches and are written
    // directly. A new setting with a limited range belongs in the first group, and line_search is
    // there because the halving count depends on it.
    nb::class_<NewtonConfig>(m, "NewtonConfig", kNewtonConfigDoc)
        .def(
            "__init__",
            [](NewtonConfig* self, std::int32_t max_iters, double tolerance, ConvergenceCriterion criterion,
               bool line_search, bool project_positive_definite, std::int32_t max_line_search_iterations,
               LinearSolverType linear_solver, std::int32_t pcg_max_iters, double pcg_tolerance,
               bool sparsity_cache_enabled, std::int32_t max_lag_passes) {
                // The values are matched by position, so this order has to follow the member order
                // of NewtonConfig. Neighbours of the same type, such as line_search and
                // project_positive_definite, would swap without a compile error.
                const NewtonConfig c{max_iters,     tolerance,         criterion,
                                     line_search,   project_positive_definite,
                                     max_line_search_iterations,       linear_solver,
                                     pcg_max_iters, pcg_tolerance,     sparsity_cache_enabled,
                                     max_lag_passes};
                // Checked before anything is built in self: when this throws, no NewtonConfig has
                // been constructed there and Python sees the exception from the constructor call.
                check_newton_config(c);
                // nanobind passes `__init__` raw storage, so the object is made by placement new;
                // an assignment to *self would write to an object that does not exist yet.
                new (self) NewtonConfig(c);
            },
            nb::kw_only(), nb::arg("max_iters") = 20, nb::arg("tolerance") = 1e-3,
            nb::arg("criterion") = ConvergenceCriterion::VelocityInfNorm, nb::arg("line_search") = true,
            nb::arg("project_positive_definite") = true, nb::arg("max_line_search_iterations") = 32,
            nb::arg("linear_solver") = LinearSolverType::Direct, nb::arg("pcg_max_iters") = 200,
            nb::arg("pcg_tolerance") = 1e-6, nb::arg("sparsity_cache_enabled") = true,
            nb::arg("max_lag_passes") = NewtonConfig{}.max_lag_passes,
            "Newton solver settings; pass one to `quoril.World(newton=...)`.")
        .def_prop_rw("max_iters", checked_getter(&NewtonConfig::max_iters), checked_setter(&NewtonConfig::max_iters),
                     kMaxItersDoc)
        .def_prop_rw("tolerance", checked_getter(&NewtonConfig::tolerance), checked_setter(&NewtonConfig::tolerance),
                     kToleranceDoc)
        .def_rw("criterion", &NewtonConfig::criterion, kCriterionDoc)
        .def_prop_rw("line_search", checked_getter(&NewtonConfig::line_search), checked_setter(&NewtonConfig::line_search),
                     kLineSearchDoc)
        .def_rw("project_positive_definite", &NewtonConfig::project_positive_definite, kProjectPositiveDefiniteDoc)
        .def_prop_rw("max_line_search_iterations", checked_getter(&NewtonConfig::max_line_search_iterations), checked_setter(&NewtonConfig::max_line_search_iterations),
                     kMaxLineSearchIterationsDoc)
        .def_rw("linear_solver", &NewtonConfig::linear_solver, kLinearSolverDoc)
        .def_prop_rw("pcg_max_iters", checked_getter(&NewtonConfig::pcg_max_iters), checked_setter(&NewtonConfig::pcg_max_iters),
                     kPcgMaxItersDoc)
        .def_prop_rw("pcg_tolerance", checked_getter(&NewtonConfig::pcg_tolerance), checked_setter(&NewtonConfig::pcg_tolerance),
                     kPcgToleranceDoc)
        .def_rw("sparsity_cache_enabled", &NewtonConfig::sparsity_cache_enabled, kSparsityCacheEnabledDoc)
        .def_prop_rw("max_lag_passes", checked_getter(&NewtonConfig::max_lag_passes),
                     checked_setter(&NewtonConfig::max_lag_passes), kMaxLagPassesDoc);

    // The World constructor also accepts these members by lowercase name and finds them by
    // position in kBackendNames. Reordering the Backend enumerators means reordering that table as
    // well.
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

// Kept apart from bind_settings, so the module's setup calls it on its own; it still has to come
// before bind_world, which uses `BackwardEuler` as a default.
void bind_time_stepping(nb::module_& m) {
    // The snake_case names accepted by the World constructor live in kTimeSteppingNames and are
    // matched to these members by numeric value, so a new scheme needs an entry there too.
    nb::enum_<TimeStepping>(m, "TimeStepping", kTimeSteppingDoc)
        .value("BackwardEuler", TimeStepping::BackwardEuler,
               "Implicit (backward) Euler, the default: first order and robust; it damps motion (vibration, "
               "bouncing, spin), less at shorter time steps.")
        .value("BDF2", TimeStepping::BDF2,
               "Second-order backward differences over the last two states: much less numerical damping than "
               "backward Euler. The first step, and the first after the simulator is rebuilt, is a backward Euler "
               "step.")
        .value("QuasiStatic", TimeStepping::QuasiStatic,
               "Backward Euler steps after which every velocity is set to zero: bodies settle under slowly changing "
               "loads without carrying momentum.")
        .value("Static", TimeStepping::Static,
               "No inertia: each step solves for the equilibrium under that step's loads, pins and targets. Every "
               "body needs pins (or supports) against rigid motion; the time step moves nothing and only scales "
               "the velocity criteria's tolerance.")
        .export_values();
}

}  // namespace quoril::python
