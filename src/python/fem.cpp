// The fem submodule.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>

#include "fem/solid_api.hpp"
#include "fem/stress_readback.hpp"
#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/handle_kind.hpp"
#include "python/py_world.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

// Exposes the FEM solid calls to Python as the `fem` submodule: building hex and tet bodies,
// changing their state, and reading back meshes, surfaces and stress fields. The bindings are thin
// lambdas that get the World from the PyWorld through use_world, copy array arguments into Eigen
// matrices, and leave the work to the functions in the core's fem namespace. The two builders are
// registered once per material class, so Python picks an overload by the type of `material`. State
// lives in the world, and the calls on an existing body find it by its Entity handle.
const char* const kAddHexDoc =
    "Add a hex solid body running `material` (a constitutive model carrying the parameters it reads). `order` "
    "selects Q1 linear (default), Q2 Lagrange (Quadratic), or Q2 serendipity (QuadraticSerendipity); quadratic "
    "orders promote the linear mesh internally. `consistent_mass` (default True) runs a quadratic body on the "
    "consistent mass matrix; False falls back to HRZ-lumped mass. Linear bodies are lumped either way. "
    "`friction_mu` is the body's surface Coulomb coefficient (>= 0); 0 is frictionless.";
const char* const kAddTetDoc =
    "Add a tet solid body running `material`. `order` selects P1 linear (default) or P2 (Quadratic); P2 promotes "
    "the linear mesh internally. `consistent_mass` (default True) runs a P2 body on the consistent mass matrix; "
    "False falls back to HRZ-lumped mass. `friction_mu` is the body's surface Coulomb coefficient (>= 0); 0 is "
    "frictionless.";
const char* const kVonMisesDoc =
    "Von Mises Cauchy stress (Pa) of a hex solid at the current deformation. nodal=True returns a superconvergent "
    "per-node field (length num_nodes); nodal=False returns raw per-element values (length num_hexes). "
    "unit_material=True evaluates with unit moduli (mu = lam = 1) everywhere -- a stiffness-independent strain "
    "measure, so a soft and a stiff region are comparable.";
const char* const kEnergyDensityDoc =
    "Hyperelastic strain energy density (J/m^3 = Pa) of a hex solid at the current deformation -- unlike von Mises "
    "it includes the volumetric (pressure) term. nodal=True returns a superconvergent per-node field (length "
    "num_nodes); nodal=False returns raw per-element values (length num_hexes). See read_von_mises for "
    "unit_material.";

// Adds one add_hex_solid and one add_tet_solid overload for a single material class. Repeated
// definitions of a name in the same module chain up as overloads in nanobind, and `material` is
// the parameter whose type differs between instantiations. Arguments after `density` are
// keyword-only, so a positional fifth argument matches none of these overloads.
template <class Material>
void bind_add_solids(nb::module_& fem) {
    fem.def(
        "add_hex_solid",
        [](PyWorld& py_world, const HexMesh& mesh, const Material& material, double density, ElementOrder order,
           bool consistent_mass, double friction_mu) {
            World& world = use_world(py_world);
            return fem::add_hex_solid(world, mesh, material, density, order, consistent_mass, friction_mu);
        },
        nb::arg("world"), nb::arg("mesh"), nb::arg("material"), nb::arg("density"), nb::kw_only(),
        nb::arg("order") = ElementOrder::Linear, nb::arg("consistent_mass") = true, nb::arg("friction_mu") = 0.0,
        kAddHexDoc);
    fem.def(
        "add_tet_solid",
        [](PyWorld& py_world, const TetMesh& mesh, const Material& material, double density, ElementOrder order,
           bool consistent_mass, double friction_mu) {
            World& world = use_world(py_world);
            return fem::add_tet_solid(world, mesh, material, density, order, consistent_mass, friction_mu);
        },
        nb::arg("world"), nb::arg("mesh"), nb::arg("material"), nb::arg("density"), nb::kw_only(),
        nb::arg("order") = ElementOrder::Linear, nb::arg("consistent_mass") = true, nb::arg("friction_mu") = 0.0,
        kAddTetDoc);
}

}  // namespace

void bind_fem(nb::module_& m) {
    nb::module_ fem = m.def_submodule("fem", "FEM solid bodies.");

    // This registration has to come before bind_add_solids: nanobind converts a default such as
    // `order` = ElementOrder::Linear to a Python object while the function is being defined, and
    // that fails for an enum it does not know yet.
    nb::enum_<ElementOrder>(fem, "ElementOrder")
        .value("Linear", ElementOrder::Linear)
        .value("Quadratic", ElementOrder::Quadratic)
        .value("QuadraticSerendipity", ElementOrder::QuadraticSerendipity);

    // A new material class needs its own line here as well as a class binding, or Python can
    // construct it but not build a solid from it. An ARAP object, for instance, fails to match the
    // first four overloads and is taken by the fifth.
    bind_add_solids<quoril::StableNeoHookean>(fem);
    bind_add_solids<quoril::Corotational>(fem);
    bind_add_solids<quoril::StableFung>(fem);
    bind_add_solids<quoril::NeohookeanBW>(fem);
    bind_add_solids<quoril::ARAP>(fem);
    bind_add_solids<quoril::QuadraticVolume>(fem);

    // taking_handle reads the parameter list off the lambda's call operator, so the lambda must be
    // neither generic nor mutable. If `body` is a handle whose lookup fails with "Entity{7} has no
    // ...", the error keeps its text and gains the note "fem.apply_affine_transform takes a
    // solid's handle, ...". Adding that note needs the GIL, so these wrapped bindings must not
    // release it through a call guard.
    fem.def(
        "apply_affine_transform",
        taking_handle("fem.apply_affine_transform", kSolid,
            [](PyWorld& py_world, Entity body, const nb::ndarray<const double, nb::shape<3, 3>, nb::device::cpu>& A,
               const std::array<double, 3>& t) {
                World& world = use_world(py_world);
                Eigen::Matrix3d a;
                auto v = A.view();
                // Copies by index instead of by memory block: Matrix3d stores columns first, so a
                // raw copy of a C-ordered NumPy array would yield the transpose. The view also
                // follows the array's strides, which lets a slice or a Fortran-ordered array
                // through correctly.
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) a(i, j) = v(size_t(i), size_t(j));
                fem::apply_affine_transform(world, body, a, Eigen::Vector3d(t[0], t[1], t[2]));
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("A"), nb::arg("t"),
        "Apply a general affine map p -> A p + t to a body's current positions, leaving its rest geometry alone: the "
        "body starts strained and relaxes toward its unchanged rest shape once stepped. To place a body instead, pass "
        "the mesh through `transform_mesh` before building it.");
    fem.def(
        "set_velocity",
        taking_handle("fem.set_velocity", kSolid,
            [](PyWorld& py_world, Entity body, const nb::ndarray<const double, nb::shape<-1, 3>, nb::device::cpu>& v) {
                World& world = use_world(py_world);
                // The array type fixes three columns but leaves the row count open, so nothing in
                // this binding compares it with the body's node count. An array with no rows gives
                // a 0 by 3 matrix that is passed on all the same.
                RowMatX3d rows(static_cast<Eigen::Index>(v.shape(0)), 3);
                auto view = v.view();
                for (size_t i = 0; i < v.shape(0); ++i)
                    for (size_t j = 0; j < 3; ++j) rows(Eigen::Index(i), Eigen::Index(j)) = view(i, j);
                fem::set_velocity(world, body, rows);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("v"),
        "Overwrite per-node velocities for a body. `v` must have shape (num_nodes, 3). Read when the simulator is "
        "built (the first step); each step publishes the end-of-step velocities back.");
    // The three selection values go to fem::pin_face just as given, and the lambda returns
    // nothing, so Python receives None. Only `tol` has a default.
    fem.def(
        "pin_face",
        taking_handle("fem.pin_face", kSolid,
            [](PyWorld& py_world, Entity body, std::int32_t axis, double coord, double tol) {
                World& world = use_world(py_world);
                fem::pin_face(world, body, axis, coord, tol);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("axis"), nb::arg("coord"), nb::arg("tol") = 1e-6);
    // The lambda's deduced return type is a plain value type, and taking_handle declares the same
    // type for its wrapper, so the mesh reaches nanobind by value and not as a reference into the
    // world.
    fem.def(
        "read_mesh",
        taking_handle("fem.read_mesh", kSolid,
            [](PyWorld& py_world, Entity body) { return fem::read_mesh(use_world(py_world), body); }),
        nb::arg("world"), nb::arg("body"));
    fem.def(
        "read_tet_mesh",
        taking_handle("fem.read_tet_mesh", kSolid,
            [](PyWorld& py_world, Entity body) { return fem::read_tet_mesh(use_world(py_world), body); }),
        nb::arg("world"), nb::arg("body"),
        "Read back the current deformed mesh of a tet solid. Returns an empty TetMesh if `body` is a hex body.");
    // The conversion to NumPy sits inside the lambda, so it runs within taking_handle's try block
    // and the wrapper's return type is the array type that to_numpy yields.
    fem.def(
        "read_positions",
        taking_handle("fem.read_positions", kSolid,
            [](PyWorld& py_world, Entity body) { return to_numpy(fem::read_positions(use_world(py_world), body)); }),
        nb::arg("world"), nb::arg("body"),
        "Read the current deformed node positions (num_nodes, 3) of any solid body, regardless of element family "
        "(linear or quadratic).");
    fem.def(
        "read_surface_triangles",
        [](PyWorld& py_world, Entity body) {
            World& world = use_world(py_world);
            const RowMatX3i rows = fem::read_surface_triangles(world, body);
            // Copies the three-column matrix into a fully dynamic one before the NumPy conversion.
            // Eigen assigns by coefficient, so entry (f, c) is still corner c of triangle f even
            // where the two types store their elements in a different order.
            const Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic> cols = rows;
            return to_numpy(cols);
        },
        nb::arg("world"), nb::arg("body"),
        "Boundary triangles (F, 3) indexed into read_positions. Quadratic bodies return the linear sub-triangle "
        "tessellation of the curved surface (corner/edge/center nodes) used for contact and rendering.");
    fem.def(
        "read_von_mises",
        [](PyWorld& py_world, Entity body, bool nodal, bool unit_material) {
            World& world = use_world(py_world);
            // Only the selected evaluation runs, and both functions need a common result type for
            // the conditional to compile. The choice changes the length of the result: a single
            // linear hex gives 8 values with nodal=True and 1 with nodal=False.
            return to_numpy(nodal ? fem::stress::von_mises_nodal(world, body, unit_material)
                                  : fem::stress::von_mises_elements(world, body, unit_material));
        },
        nb::arg("world"), nb::arg("body"), nb::arg("nodal") = true, nb::arg("unit_material") = false, kVonMisesDoc);
    fem.def(
        "read_strain_energy_density",
        [](PyWorld& py_world, Entity body, bool nodal, bool unit_material) {
            World& world = use_world(py_world);
            // Uses the same two switches and defaults as read_von_mises, so both fields can be
            // requested with identical arguments and compared entry by entry.
            return to_numpy(nodal ? fem::stress::energy_density_nodal(world, body, unit_material)
                                  : fem::stress::energy_density_elements(world, body, unit_material));
        },
        nb::arg("world"), nb::arg("body"), nb::arg("nodal") = true, nb::arg("unit_material") = false,
        kEnergyDensityDoc);
}

}  // namespace quoril::python
