// The shells submodule.

#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/handle_kind.hpp"
#include "python/py_world.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_components.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

using AnyMatrix = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;

// Row-by-row copy into an owned row-major matrix, whatever the strides.
template <class Matrix, class Array>
Matrix copy_rows(const Array& a, Eigen::Index cols) {
    // The row count comes from the array and the column count from the caller. cols must not
    // exceed a.shape(1), since the loop reads columns 0 to cols - 1 without a test; add_shell
    // passes the array's own width and set_initial_positions checks for 3 first.
    Matrix m(static_cast<Eigen::Index>(a.shape(0)), cols);
    // The view applies the array's strides on each access, so a slice such as X[::2] or a
    // Fortran-ordered array is read correctly where a flat memory copy would not be.
    auto v = a.view();
    // An array without rows skips the loop and gives a matrix of 0 rows and cols columns.
    for (size_t i = 0; i < a.shape(0); ++i)
        for (Eigen::Index j = 0; j < cols; ++j) m(Eigen::Index(i), j) = v(i, size_t(j));
    return m;
}

}  // namespace

// Each binding turns its Python arguments into the C++ types of the shells API, gets the World
// through use_world, and forwards. The functions that take an existing body are wrapped in
// taking_handle with their Python name and kShell; a new one that takes a body should follow suit.
void bind_shells(nb::module_& m) {
    nb::module_ s = m.def_submodule("shells", "BAC + Koiter thin-shell bodies.");

    // Without export_values, the members of this enum and the next are reached through the enum
    // only, as in `shells.MembraneModel.Koiter`.
    nb::enum_<shells::MembraneModel>(s, "MembraneModel")
        .value("Koiter", shells::MembraneModel::Koiter)
        .value("NeoHookean", shells::MembraneModel::NeoHookean);
    nb::enum_<shells::BendingModel>(s, "BendingModel")
        .value("Bac", shells::BendingModel::Bac)
        .value("QuadraticLagrange", shells::BendingModel::QuadraticLagrange);

    // Built with the C++ defaults and then filled field by field from Python. Assignments go
    // straight to the fields, with no check at this point.
    nb::class_<shells::ShellConfig>(s, "ShellConfig")
        .def(nb::init<>())
        .def_rw("youngs_modulus", &shells::ShellConfig::youngs_modulus)
        .def_rw("poisson_ratio", &shells::ShellConfig::poisson_ratio)
        .def_rw("thickness", &shells::ShellConfig::thickness)
        .def_rw("density", &shells::ShellConfig::density)
        .def_rw("membrane_model", &shells::ShellConfig::membrane_model)
        .def_rw("bending_model", &shells::ShellConfig::bending_model)
        .def_rw("strain_limit", &shells::ShellConfig::strain_limit)
        .def_rw("strain_limit_ratio", &shells::ShellConfig::strain_limit_ratio);

    s.def(
        "add_shell",
        [](PyWorld& w, const AnyMatrix& V, const IndexRows<3>& F, const shells::ShellConfig& config,
           double friction_mu) {
            // The matrix keeps the width V came with, so a (10, 2) array arrives in
            // shells::add_shell as 10 rows of 2 and is not read as three columns.
            const shells::RowMatXd vertices = copy_rows<shells::RowMatXd>(V, static_cast<Eigen::Index>(V.shape(1)));
            const RowMatX3i triangles = narrow_index_rows(F, "shells::add_shell", "F");
            return shells::add_shell(use_world(w), vertices, triangles, config, friction_mu);
        },
        nb::arg("world"), nb::arg("V"), nb::arg("F"), nb::arg("config"), nb::kw_only(), nb::arg("friction_mu") = 0.0,
        "Add a triangle-mesh shell body to the world. `friction_mu` is the body's surface Coulomb coefficient (>= 0); "
        "0 is frictionless.");
    s.def(
        "set_initial_positions",
        taking_handle("shells.set_initial_positions", kShell,
            [](PyWorld& w, Entity body, const AnyMatrix& X) {
                World& world = use_world(w);
                // AnyMatrix fixes the element type and the two dimensions but not their sizes. The
                // width has to be settled here because copy_rows is told to read three columns and
                // would run past the end of a (N, 2) array.
                if (X.shape(1) != 3)
                    throw std::runtime_error("shells::set_initial_positions: shape mismatch (expected (num_verts, 3))");
                // The row count is passed on as it came; only the width has been settled at this
                // point.
                shells::set_initial_positions(world, body, copy_rows<RowMatX3d>(X, 3));
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("X"),
        "Set the initial PLACED positions (dynamic start state) of a shell body without changing its rest "
        "configuration. X must be (num_verts, 3).");
    // The index list is converted to a std::vector first, so the call works on its own copy of
    // what Python passed.
    s.def(
        "pin_vertices",
        taking_handle("shells.pin_vertices", kShell,
            [](PyWorld& w, Entity body, const std::vector<std::int32_t>& indices) {
                shells::pin_vertices(use_world(w), body, indices);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("indices"));
    s.def(
        "pin_face",
        taking_handle("shells.pin_face", kShell,
            [](PyWorld& w, Entity body, std::int32_t axis, double coord, double tol) {
                shells::pin_face(use_world(w), body, axis, coord, tol);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("axis"), nb::arg("coord"), nb::arg("tol") = 1e-6);
    // to_numpy converts the result of each read call, here and in read_triangles.
    s.def(
        "read_positions",
        taking_handle("shells.read_positions", kShell,
            [](PyWorld& w, Entity body) { return to_numpy(shells::read_positions(use_world(w), body)); }),
        nb::arg("world"), nb::arg("body"));
    s.def(
        "read_triangles",
        taking_handle("shells.read_triangles", kShell,
            [](PyWorld& w, Entity body) { return to_numpy(shells::read_triangles(use_world(w), body)); }),
        nb::arg("world"), nb::arg("body"));
}

}  // namespace quoril::python
