// The subspace submodule: loading bases, adding subspace bodies and reading
// their reduced state and deformed nodes back.

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/py_world.hpp"
#include "subspace/basis.hpp"
#include "subspace/subspace_api.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

const char* const kLoadDoc =
    "Parse a .basis file into an opaque `Basis` handle. Pass the result to `add_hex_body` / `add_tet_body`. Cache "
    "the handle to share one basis across multiple bodies without re-parsing.";
const char* const kAddHexDoc =
    "Add a Q1 hex subspace body carrying `basis` (from `subspace.load`). The composer activates the subspace module "
    "automatically when any world body has this tag.";
const char* const kAddTetDoc = "Tet counterpart of `add_hex_body`.";

template <class Material>
void bind_add_bodies(nb::module_& s) {
    // The basis is copied for every body, so one handle serves any number of them.
    s.def(
        "add_hex_body",
        [](PyWorld& w, const HexMesh& rest_mesh, const Material& material, double density, const Basis& basis,
           bool project_positive_definite, double friction_mu) {
            return subspace::add_hex_body(use_world(w), rest_mesh, material, density, Basis(basis),
                                          project_positive_definite, friction_mu);
        },
        nb::arg("world"), nb::arg("rest_mesh"), nb::arg("material"), nb::arg("density"), nb::arg("basis"),
        nb::kw_only(), nb::arg("project_positive_definite") = true, nb::arg("friction_mu") = 0.0, kAddHexDoc);
    s.def(
        "add_tet_body",
        [](PyWorld& w, const TetMesh& rest_mesh, const Material& material, double density, const Basis& basis,
           bool project_positive_definite, double friction_mu) {
            return subspace::add_tet_body(use_world(w), rest_mesh, material, density, Basis(basis),
                                          project_positive_definite, friction_mu);
        },
        nb::arg("world"), nb::arg("rest_mesh"), nb::arg("material"), nb::arg("density"), nb::arg("basis"),
        nb::kw_only(), nb::arg("project_positive_definite") = true, nb::arg("friction_mu") = 0.0, kAddTetDoc);
}

}  // namespace

void bind_subspace(nb::module_& m) {
    nb::module_ s = m.def_submodule("subspace", "Subspace runtime + offline precompute helpers.");

    nb::class_<Basis>(s, "Basis");

    s.def(
        "load", [](const std::string& path) { return subspace::load(path); }, nb::arg("path"), kLoadDoc);

    bind_add_bodies<quoril::StableNeoHookean>(s);
    bind_add_bodies<quoril::Corotational>(s);
    bind_add_bodies<quoril::StableFung>(s);
    bind_add_bodies<quoril::NeohookeanBW>(s);
    bind_add_bodies<quoril::ARAP>(s);
    bind_add_bodies<quoril::QuadraticVolume>(s);

    s.def(
        "read_state", [](PyWorld& w, Entity body) { return to_numpy(subspace::read_state(use_world(w), body).z); },
        nb::arg("world"), nb::arg("body"),
        "Reduced state `z` of subspace `body` after the last accepted step. Returns a length-`r` numpy array, zero "
        "before the first step.");
    s.def(
        "deformed_positions",
        [](PyWorld& w, Entity body) { return to_numpy(subspace::deformed_positions(use_world(w), body).value); },
        nb::arg("world"), nb::arg("body"),
        "Current deformed node positions of subspace `body` as an (N, 3) numpy array. The rest mesh before the "
        "first step.");
    s.def(
        "num_bodies", [](PyWorld& w) { return subspace::num_bodies(use_world(w)); }, nb::arg("world"),
        "Number of subspace bodies in the world.");
}

}  // namespace quoril::python
