// The rods submodule.

#include <cstdint>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/handle_kind.hpp"
#include "python/py_world.hpp"
#include "rods/rod_api.hpp"
#include "rods/rod_components.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

using Indices = std::vector<std::int32_t>;

// The bindings take 32-bit indices and hand 64-bit ones to the rods functions. Order, duplicates
// and sign survive, so -1 stays -1; nothing is range-checked here.
std::vector<std::int64_t> widen(const Indices& v) { return std::vector<std::int64_t>(v.begin(), v.end()); }

}  // namespace

// The functions share one pattern: use_world refuses a world that is inside step(), index lists
// are widened, and the matching rods:: function does the work. Those wrapped in taking_handle also
// give their Python name and the kind of entity they expect.
void bind_rods(nb::module_& m) {
    nb::module_ r = m.def_submodule("rods", "Discrete elastic rods.");

    nb::enum_<RodDiscretization>(r, "RodDiscretization")
        .value("DiscreteElasticRods", RodDiscretization::DiscreteElasticRods);

    nb::class_<RodMaterial>(r, "RodMaterial")
        .def(nb::init<>())
        .def_rw("youngs_modulus", &RodMaterial::youngs_modulus)
        .def_rw("poisson_ratio", &RodMaterial::poisson_ratio)
        .def_rw("radius", &RodMaterial::radius)
        .def_rw("density", &RodMaterial::density)
        .def_rw("discretization", &RodMaterial::discretization);

    // DRef accepts any strides, so a C-ordered NumPy array needs no repacking first. It refers to
    // memory that is only sure to last for this call, so it must not be stored.
    r.def(
        "add_rod",
        [](PyWorld& w, const nb::DRef<const Eigen::MatrixXd>& X, const RodMaterial& material,
           double friction_mu) { return rods::add_rod(use_world(w), X, material, friction_mu); },
        nb::arg("world"), nb::arg("X"), nb::arg("material"), nb::kw_only(), nb::arg("friction_mu") = 0.0,
        "Add a polyline rod body (X is (num_verts, 3) in order). Multiple add_rod calls create multiple rods in one "
        "simulation. `friction_mu` is the body's surface Coulomb coefficient (>= 0); 0 is frictionless.");
    // The string repeats the dotted Python name and has to be kept in step with the def name by
    // hand. kRod goes with lambdas that take a body, kRodMuscle with those that take a muscle.
    r.def(
        "pin_vertices",
        taking_handle("rods.pin_vertices", kRod,
            [](PyWorld& w, Entity body, const Indices& indices) {
                rods::pin_vertices(use_world(w), body, widen(indices));
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("indices"));
    r.def(
        "pin_twist",
        taking_handle("rods.pin_twist", kRod,
            [](PyWorld& w, Entity body, const Indices& edge_indices) {
                rods::pin_twist(use_world(w), body, widen(edge_indices));
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("edge_indices"));
    // Reading needs use_world as much as editing does, since step() may be changing the state on
    // another thread.
    r.def(
        "read_positions",
        taking_handle("rods.read_positions", kRod,
            [](PyWorld& w, Entity body) { return to_numpy(rods::read_positions(use_world(w), body)); }),
        nb::arg("world"), nb::arg("body"));
    // Five doubles follow the path in a row, so their order must agree in the lambda, in the call
    // and in the nb::arg list; a swap of two would still compile. Only the last two have defaults.
    r.def(
        "add_rod_muscle",
        taking_handle("rods.add_rod_muscle", kRod,
            [](PyWorld& w, Entity body, const Indices& path_vertices, double f_max, double l_opt, double l_tendon_slack,
               double pennation, double activation) {
                return rods::add_rod_muscle(use_world(w), body, widen(path_vertices), f_max, l_opt, l_tendon_slack,
                                            pennation, activation);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("path_vertices"), nb::arg("f_max"), nb::arg("l_opt"),
        nb::arg("l_tendon_slack"), nb::arg("pennation") = 0.0, nb::arg("activation") = 0.0,
        "Add a Hill-type muscle on the arc length of a rod's `path_vertices` (ordered local indices). Returns the "
        "muscle entity for rods.set_muscle_activation / rods.muscle_{length,force}.");
    r.def(
        "num_muscles", [](PyWorld& w, Entity body) { return rods::num_muscles(use_world(w), body); },
        nb::arg("world"), nb::arg("body"), "Number of rod muscles attached to `body`.");
    // Takes the entity returned by add_rod_muscle, not the rod's body, hence kRodMuscle. The value
    // is forwarded as given, with no clamping to [0, 1] at this level.
    r.def(
        "set_muscle_activation",
        taking_handle("rods.set_muscle_activation", kRodMuscle,
            [](PyWorld& w, Entity muscle, double activation) {
                rods::set_muscle_activation(use_world(w), muscle, activation);
            }),
        nb::arg("world"), nb::arg("muscle"), nb::arg("activation"),
        "Set a rod muscle's activation in [0, 1]. Held until changed; takes effect on the next step.");
    r.def(
        "muscle_activation",
        taking_handle("rods.muscle_activation", kRodMuscle,
            [](PyWorld& w, Entity muscle) { return rods::muscle_activation(use_world(w), muscle); }),
        nb::arg("world"), nb::arg("muscle"), "Current activation of a rod muscle.");
    // The result reflects the world at the time of the call, so it has to be asked for again after
    // each step.
    r.def(
        "muscle_length",
        taking_handle("rods.muscle_length", kRodMuscle,
            [](PyWorld& w, Entity muscle) { return rods::muscle_length(use_world(w), muscle); }),
        nb::arg("world"), nb::arg("muscle"),
        "Muscle path length (m) from the accepted state; its rest path length before the first step.");
    r.def(
        "muscle_force",
        taking_handle("rods.muscle_force", kRodMuscle,
            [](PyWorld& w, Entity muscle) { return rods::muscle_force(use_world(w), muscle); }),
        nb::arg("world"), nb::arg("muscle"),
        "Hill tension (N) along the muscle at its published length; zero before the first step.");
}

}  // namespace quoril::python
