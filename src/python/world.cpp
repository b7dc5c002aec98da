// The World class.

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <fmt/format.h>

#include "core/overflow_bound.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/py_world.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

// Turns an enum member or its name into the enum. A name's position in the table is cast to the
// enum, so names[i] must belong to the enumerator of value i: 'cuda' is found at index 2 and
// becomes static_cast<Backend>(2). Matching is exact, so 'CPU' is refused, and N is deduced from
// the table, so no count has to be kept.
template <class E, size_t N>
E parse_named(const std::variant<E, std::string>& value, const char* kind, const char* const (&names)[N]) {
    // An enum member is returned as it is and never looked up in the table.
    if (const E* e = std::get_if<E>(&value)) return *e;
    // The variant has just two alternatives, so std::get cannot throw once the enum has been ruled
    // out.
    const std::string& s = std::get<std::string>(value);
    for (size_t i = 0; i < N; ++i)
        if (s == names[i]) return static_cast<E>(i);
    std::string want;
    // Builds the list for the message: the first name opens with a quote and the later ones with a
    // comma and a quote, giving 'auto', 'cpu', 'cuda', 'accelerate'.
    for (size_t i = 0; i < N; ++i) want += (i ? ", '" : "'") + std::string(names[i]) + "'";
    throw std::invalid_argument("unknown " + std::string(kind) + " '" + s + "' (want " + want + ")");
}

// Both tables are indexed by enumerator value. Inserting or reordering an enumerator without the
// same change here would silently select the wrong member.
constexpr const char* kBackendNames[] = {"auto", "cpu", "cuda", "accelerate"};
constexpr const char* kTimeSteppingNames[] = {"backward_euler", "bdf2", "quasi_static", "static"};

const char* const kWorldDoc =
    "An empty world, configured by keyword; the configuration is fixed for its life.\n\n"
    "backend: a `quoril.Backend`, or its lowercase name.\n"
    "timestep: see `World.timestep`.\n"
    "gravity: see `World.gravity`; any length-3 sequence.\n"
    "time_stepping: a `quoril.TimeStepping`, or its snake_case name.\n"
    "newton: a `quoril.NewtonConfig`.\n\n"
    "Contact is not configuration: run it with `quoril.contact.enable(world, ...)` after construction.\n\n"
    "Add bodies with the `fem` / `affine` / ... submodule helpers, then call `step()`; the module set is chosen "
    "from the world's contents at the first step. To share settings across worlds, splat a dict: "
    "`quoril.World(**base, backend='cpu')`.";

const char* const kWorldClassDoc =
    "A simulation scene: its bodies, pins, joints, loads and contact, and the solver that steps them.\n\n"
    "Make one by keyword (`quoril.World(timestep=0.01, time_stepping='bdf2')`; see `__init__`), add bodies with "
    "the submodule helpers (`fem`, `shells`, `rods`, `affine`, `embedded`, `subspace`, `mpm`), pins and loads "
    "(`boundary_conditions`), turn contact on (`contact.enable`), then call `step()` and read the bodies back with "
    "their submodule's read calls. `last_report()` tells how the last step's solve went.\n\n"
    "The configuration (backend, timestep, gravity, time_stepping, newton) is fixed for the world's life; the "
    "structure (which bodies, pins, joints, loads and colliders exist, and the contact settings) is fixed at the "
    "first `step()`. A step that raises leaves the world as it was. Use a world from one thread at a time.";

// A Python observer refers back to its script's globals, which hold the world:
// let the cycle collector see the world's hold on the observer.
int world_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type, which the collector has to be told
    // about as well. This visit comes before the readiness test because it is valid even for an
    // unfinished instance.
    Py_VISIT(Py_TYPE(self));
    // The collector can reach an instance whose `__init__` has not run or has raised. No PyWorld
    // exists in its storage then, so it must not be read.
    if (!nb::inst_ready(self)) return 0;
    PyWorld* w = nb::inst_ptr<PyWorld>(self);
    if (w->observer) {
        // find looks up the Python object that already stands for the observer and creates none,
        // as a traversal must not allocate objects. An observer without a Python side gives a null
        // handle, which Py_VISIT skips.
        nb::handle h = nb::find(w->observer.get());
        Py_VISIT(h.ptr());
    }
    // A nonzero result asks the collector to stop and has to be passed on; Py_VISIT does the same
    // for the visits above.
    return traverse_contact_observers(*w, visit, arg);
}

// Breaks the cycles that world_traverse reports by dropping the same references: the solver
// observer first, then the contact observers. A new Python reference held by PyWorld has to be
// added to both functions.
int world_clear(PyObject* self) {
    PyWorld* w = nb::inst_ptr<PyWorld>(self);
    w->set_observer(nullptr);
    clear_contact_observers(*w);
    return 0;
}

// The zero entry ends the list. Traverse lets the collector find a cycle and clear lets it break
// one, so the two belong together.
PyType_Slot world_slots[] = {{Py_tp_traverse, (void*)world_traverse}, {Py_tp_clear, (void*)world_clear}, {0, nullptr}};

}  // namespace

// The constructor checks everything before it builds the world. Afterwards the four configuration
// properties read w.config and have no setter, while the other methods go through use_world.
void bind_world(nb::module_& m) {
    nb::class_<PyWorld>(m, "World", nb::type_slots(world_slots), kWorldClassDoc)
        .def(
            "__init__",
            [](PyWorld* self, const std::variant<Backend, std::string>& backend, double timestep,
               const std::array<double, 3>& gravity, const std::variant<TimeStepping, std::string>& time_stepping,
               const NewtonConfig& newton) {
                // Filled in as a local and used only at the end, so any of the checks below can
                // throw without leaving a half-built world.
                WorldConfig cfg;
                cfg.backend = parse_named(backend, "backend", kBackendNames);
                cfg.time_stepping = parse_named(time_stepping, "time_stepping", kTimeSteppingNames);
                // A step needs a finite positive dt and finite gravity; refuse them here rather
                // than at the first step with NaN states.
                if (!(std::isfinite(timestep) && timestep > 0.0))
                    throw std::invalid_argument("World: timestep must be finite and > 0");
                // The inertia Hessian is m / dt^2, which the solver squares like any stiffness: below this
                // dt the factor 1 / dt^2 is past the bound (at 1e-160 it overflows outright and every step's
                // energy is NaN). A static step has no inertia.
                const double smallest_timestep = 1.0 / std::sqrt(largest_squarable());
                // The limit solves 1 / dt^2 <= L for dt, with L = largest_squarable(). If L were
                // 1e150, the smallest dt would be 1e-75; a dt of 1e-80 would give 1e160 and be
                // refused.
                if (cfg.time_stepping != TimeStepping::Static && timestep < smallest_timestep)
                    throw std::invalid_argument(fmt::format(
                        "World: timestep {} gives an inertia scale 1 / timestep^2 that overflows the energy "
                        "(timestep must be at least {:.4g} s)",
                        timestep, smallest_timestep));
                // A step moves each body by dt times its velocity and gravity by g dt^2, and the
                // solver squares both: past this dt the products overflow and every step raises.
                // A static step has no velocity or inertia and takes any dt.
                if (cfg.time_stepping != TimeStepping::Static && timestep > largest_squarable())
                    throw std::invalid_argument(fmt::format(
                        "World: timestep {} is longer than a step can take: the step's displacements dt * v and "
                        "g * dt^2 overflow the energy (timestep must be at most {:.4g} s)",
                        timestep, largest_squarable()));
                // Tested apart from the size check below, so that NaN or infinity gets its own
                // message.
                for (double g : gravity)
                    if (!std::isfinite(g)) throw std::invalid_argument("World: gravity must be finite");
                // Gravity gives each body a force m g and moves it by g dt^2 a step, and the solver squares
                // both; gravity is fixed for the world's life, so no later call could bring it back.
                const double fall = cfg.time_stepping == TimeStepping::Static ? 1.0 : timestep * timestep;
                // Both products are needed because either can be the larger. At dt = 1/60, fall is
                // about 2.8e-4 and g itself is the stricter test; at dt = 10, fall is 100 and g *
                // fall is. For a static world fall is 1 and the two tests coincide.
                for (double g : gravity)
                    if (!squarable(g) || !squarable(g * fall))
                        throw std::invalid_argument(fmt::format(
                            "World: gravity component {} m/s^2 overflows the energy (its force m g and its fall "
                            "g * timestep^2 in a step must stay below {:.4g})",
                            g, largest_squarable()));
                cfg.timestep = timestep;
                cfg.gravity = gravity;
                // Copied by value, so changing the Python NewtonConfig later does not affect this
                // world.
                cfg.newton = newton;
                // Runs last, in the raw storage nanobind provides, once every check has passed.
                new (self) PyWorld(make_world(cfg));
            },
            nb::kw_only(), nb::arg("backend") = Backend::AUTO, nb::arg("timestep") = 1.0 / 60.0,
            nb::arg("gravity") = std::array<double, 3>{0.0, 0.0, -9.81},
            nb::arg("time_stepping") = TimeStepping::BackwardEuler, nb::arg("newton") = NewtonConfig{}, kWorldDoc)
        .def_prop_ro(
            "backend", [](const PyWorld& w) { return w.config.backend; }, "Backend the world's solver runs on.")
        .def_prop_ro(
            "timestep", [](const PyWorld& w) { return w.config.timestep; }, "Step size dt (seconds).")
        .def_prop_ro(
            "gravity",
            [](const PyWorld& w) {
                // A tuple cannot be modified, so Python cannot assign to a component and expect
                // the fixed gravity to change.
                return nb::make_tuple(w.config.gravity[0], w.config.gravity[1], w.config.gravity[2]);
            },
            "Uniform body acceleration (m/s^2), as an (x, y, z) tuple.")
        .def_prop_ro(
            "time_stepping", [](const PyWorld& w) { return w.config.time_stepping; }, "Time integration scheme.")
        .def("step",
             [](PyWorld& w) {
                 // Called for its checks alone, as the result is not used. It comes before the
                 // flag is set, so if it throws, stepping keeps the value it had.
                 use_world(w);
                 // Marks the world as busy while the GIL is released below, when other Python
                 // threads can run and reach the same world.
                 w.stepping = true;
                 // Clears the flag in a destructor, so it is reset whether the step returns or
                 // throws; otherwise a failed step would leave the world marked as stepping.
                 struct Done {
                     PyWorld& w;
                     ~Done() { w.stepping = false; }
                 } done{w};
                 // Declared after done and so destroyed before it: the GIL is held again by the
                 // time stepping is cleared, and both writes to the flag happen under it.
                 nb::gil_scoped_release release;
                 // Runs without the GIL, so a callback into Python during the step, such as an
                 // observer's, has to acquire it first.
                 w.step();
             })
        .def(
            "last_report", [](PyWorld& w) { return use_world(w).last_report(); },
            "The last step's solve report; a default-constructed report before the first step.")
        .def(
            "set_observer",
            [](PyWorld& w, std::shared_ptr<SolverObserver> observer) { use_world(w).set_observer(std::move(observer)); },
            nb::arg("observer"))
        .def(
            "alive", [](PyWorld& w, Entity body) { return use_world(w).registry.valid(body); }, nb::arg("body"),
            "Whether the handle refers to a live entity of this world. False for a destroyed entity and for an "
            "integer no factory returned; a handle from a different world is not detected.")
        .def_prop_ro(
            "entity_count", [](PyWorld& w) { return use_world(w).registry.alive(); },
            "Number of live entities (bodies, joints, pins, planes, muscles, ...) in this world.")
        .def_prop_ro(
            "structure_stamp", [](PyWorld& w) { return structure_stamp(use_world(w).registry); },
            "Counter advanced by every structural edit (an entity created or destroyed, a pin, a contact setting). "
            "The structure is fixed at the first `step()`: from then on every such edit raises at the call.");
}

}  // namespace quoril::python
