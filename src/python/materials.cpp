// Material parameters, material grids and the six material classes.

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>

#include "core/material_model.hpp"
#include "fem/material_validation.hpp"
#include "python/bindings.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

using Channel = nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

// Shared by LameParamsGrid and FungParamsGrid, so the wording has to hold for either parameter
// set.
const char* const kGridDoc =
    "A regular axis-aligned grid of the parameters a law reads, over a body's rest space. Sampling clamps to the "
    "edge outside the box.";

// Builds a grid from channel arrays whose shape (nx, ny, nz) runs x, y, z;
// fill(value, flat index into every channel) sets one record.
template <class P, class Fill>
void make_material_grid(GridField<P>* self, const std::array<double, 3>& origin, const std::array<double, 3>& spacing,
                        GridInterpolation interpolation, const std::vector<const Channel*>& channels, Fill fill) {
    // Sampling relative to a NaN or infinite origin gives NaN parameters everywhere.
    for (const double o : origin)
        if (!std::isfinite(o)) throw std::invalid_argument("quoril: GridField needs a finite origin per axis");
    // `channels` must not be empty, since front() on an empty vector is undefined. The two callers
    // pass two and four channels.
    const Channel& first = *channels.front();
    // One flat index, computed from the first channel's shape, is used to read all the channels. A
    // channel with a smaller extent would be read past its end, so a mismatch has to be rejected
    // before the fill loop.
    for (const Channel* c : channels)
        for (size_t a = 0; a < 3; ++a)
            if (c->shape(a) != first.shape(a))
                throw std::invalid_argument("quoril: every channel of a material grid needs the same shape");
    const std::array<std::int32_t, 3> dims{static_cast<std::int32_t>(first.shape(0)),
                                           static_cast<std::int32_t>(first.shape(1)),
                                           static_cast<std::int32_t>(first.shape(2))};
    const size_t nx = first.shape(0), ny = first.shape(1), nz = first.shape(2);
    // If an extent is zero the vector is empty, the loops below do nothing, and the grid
    // constructor is handed a count of 0.
    std::vector<P> values(nx * ny * nz);
    // Reorders while copying: records are stored with x running fastest, whereas the C-contiguous
    // channels have z running fastest. With a shape of (2, 3, 4), the point i=1, j=0, k=2 is
    // written to record 1 + 2 * (0 + 3 * 2) = 13 and read from channel index (1 * 3 + 0) * 4 + 2 =
    // 14. Swapping either formula would scramble the grid without raising an error.
    for (size_t k = 0; k < nz; ++k)
        for (size_t j = 0; j < ny; ++j)
            for (size_t i = 0; i < nx; ++i) fill(values[i + nx * (j + ny * k)], (i * ny + j) * nz + k);
    // nanobind passes __init__ raw storage, so the object is constructed in place and the checks
    // above throw before anything exists in it. `values` is destroyed when this function returns,
    // so its pointer is valid only during the construction.
    new (self) GridField<P>(dims, origin, spacing, values.data(), values.size(), interpolation);
}

// Binds a material class whose parameters are a LameParams pair, with one constructor for a graded
// field and one for uniform constants. The uniform one is keyword-only, so a single positional
// argument can only mean a field. `name` is both the Python class name and the label given to the
// checks; the lambdas keep just the pointer, so it must be a string that outlives the module, such
// as a literal.
template <class Material>
void bind_lame_material(nb::module_& m, const char* name) {
    nb::class_<Material>(m, name)
        .def(
            "__init__",
            [name](Material* self, const GridField<LameParams>& field) {
                // Checks the whole field against this class's own model tag before constructing,
                // so a rejected field leaves `self` unconstructed.
                fem::check_material_stiffness(name, Material::model, field);
                new (self) Material(field);
            },
            nb::arg("field"), "This model with its parameters graded over the body's rest space.")
        .def(
            "__init__",
            [name](Material* self, double E, double nu) {
                // Has to precede the conversion: the usual Lame relation divides by (1 + nu)(1 - 2
                // nu), which is zero at nu = 0.5.
                fem::check_young_poisson(name, E, nu);
                // By the usual relations, E = 1e6 and nu = 0.25 give mu = 1e6 / 2.5 = 4e5 and lam
                // = 2.5e5 / (1.25 * 0.5) = 4e5.
                new (self) Material(young_poisson_to_lame(E, nu));
            },
            nb::kw_only(), nb::arg("youngs_modulus"), nb::arg("poisson_ratio"),
            "This model at Young's modulus (Pa) and Poisson's ratio.");
}

}  // namespace

// Registers the parameter sets, their grids, the model enum and then the material classes.
// GridInterpolation must already be known to nanobind when this runs, because the grid
// constructors use it as a default argument, which is converted at definition time.
void bind_materials(nb::module_& m) {
    // The constructor and the writable fields accept values without a check; the stiffness checks
    // run when a material class is constructed.
    nb::class_<LameParams>(m, "LameParams", "Isotropic Lame pair (Pa) -- the parameters of every (mu, lam) model.")
        .def(
            "__init__", [](LameParams* self, double mu, double lam) { new (self) LameParams{mu, lam}; },
            nb::arg("mu") = 0.0, nb::arg("lam") = 0.0)
        .def_rw("mu", &LameParams::mu)
        .def_rw("lam", &LameParams::lam)
        .def_static("from_young_poisson", &young_poisson_to_lame, nb::arg("E"), nb::arg("nu"),
                    "The set at Young's modulus E (Pa) and Poisson's ratio nu.");

    nb::class_<GridField<LameParams>>(m, "LameParamsGrid", kGridDoc)
        .def(
            "__init__",
            [](GridField<LameParams>* self, const std::array<double, 3>& origin, const std::array<double, 3>& spacing,
               GridInterpolation interpolation, const Channel& mu, const Channel& lam) {
                // Each channel that the fill lambda reads must also be in this list, because the
                // list is what gets the shape check. Capturing by reference works since the lambda
                // is called only during this call.
                make_material_grid<LameParams>(self, origin, spacing, interpolation, {&mu, &lam},
                                               [&](LameParams& p, size_t q) {
                                                   p.mu = mu.data()[q];
                                                   p.lam = lam.data()[q];
                                               });
            },
            nb::kw_only(), nb::arg("origin"), nb::arg("spacing"), nb::arg("interpolation") = GridInterpolation::Linear,
            nb::arg("mu"), nb::arg("lam"));

    nb::class_<FungParams>(m, "FungParams",
                           "StableFung's parameters: the ground state (mu0, lam) plus the exponential-hardening pair "
                           "(mu1, gamma).")
        .def(
            "__init__",
            [](FungParams* self, double mu0, double lam, double mu1, double gamma) {
                // The braces fill the struct by position, so these four values must stay in the
                // declaration order of FungParams. The same holds for the set built in
                // StableFung's constructor.
                new (self) FungParams{mu0, lam, mu1, gamma};
            },
            nb::arg("mu0") = 0.0, nb::arg("lam") = 0.0, nb::arg("mu1") = 0.0, nb::arg("gamma") = 0.0)
        .def_rw("mu0", &FungParams::mu0)
        .def_rw("lam", &FungParams::lam)
        .def_rw("mu1", &FungParams::mu1)
        .def_rw("gamma", &FungParams::gamma)
        .def_static("from_young_poisson", &FungParams::from_young_poisson, nb::arg("E"), nb::arg("nu"),
                    "The set at Young's modulus E (Pa) and Poisson's ratio nu.");

    nb::class_<GridField<FungParams>>(m, "FungParamsGrid", kGridDoc)
        .def(
            "__init__",
            [](GridField<FungParams>* self, const std::array<double, 3>& origin, const std::array<double, 3>& spacing,
               GridInterpolation interpolation, const Channel& mu0, const Channel& lam, const Channel& mu1,
               const Channel& gamma) {
                make_material_grid<FungParams>(self, origin, spacing, interpolation, {&mu0, &lam, &mu1, &gamma},
                                               [&](FungParams& p, size_t q) {
                                                   p.mu0 = mu0.data()[q];
                                                   p.lam = lam.data()[q];
                                                   p.mu1 = mu1.data()[q];
                                                   p.gamma = gamma.data()[q];
                                               });
            },
            nb::kw_only(), nb::arg("origin"), nb::arg("spacing"), nb::arg("interpolation") = GridInterpolation::Linear,
            nb::arg("mu0"), nb::arg("lam"), nb::arg("mu1"), nb::arg("gamma"));

    // export_values also writes each enumerator into the module, for example as `ARAP`, and the
    // class bound later under that name replaces it there. The enumerator stays reachable as
    // MaterialModel.ARAP. Moving this block below the classes would turn the module-level names
    // into enumerators, and calls such as ARAP(field) would break.
    nb::enum_<MaterialModel>(m, "MaterialModel")
        .value("StableNeoHookean", MaterialModel::StableNeoHookean)
        .value("Corotational", MaterialModel::Corotational)
        .value("StableFung", MaterialModel::StableFung)
        .value("NeohookeanBW", MaterialModel::NeohookeanBW)
        .value("ARAP", MaterialModel::ARAP)
        .value("QuadraticVolume", MaterialModel::QuadraticVolume)
        .export_values();

    // Registered after MaterialModel under the same names: at module level the
    // names are the classes.
    bind_lame_material<quoril::StableNeoHookean>(m, "StableNeoHookean");
    bind_lame_material<quoril::Corotational>(m, "Corotational");
    // Bound by hand because bind_lame_material assumes LameParams, while this model reads
    // FungParams and its uniform constructor needs `mu1` and `gamma` as well.
    nb::class_<quoril::StableFung>(m, "StableFung")
        .def(
            "__init__",
            [](quoril::StableFung* self, const GridField<FungParams>& field) {
                fem::check_material_stiffness("StableFung", field);
                new (self) quoril::StableFung(field);
            },
            nb::arg("field"), "This model with its parameters graded over the body's rest space.")
        .def(
            "__init__",
            [](quoril::StableFung* self, double E, double nu, double mu1, double gamma) {
                fem::check_young_poisson("StableFung", E, nu);
                const LameParams l = young_poisson_to_lame(E, nu);
                // The converted shear modulus takes the mu0 slot, so E and nu describe the ground
                // state alone and the hardening pair goes in exactly as given.
                const FungParams p{l.mu, l.lam, mu1, gamma};
                // check_young_poisson saw only E and nu. Wrapping the uniform set in a temporary
                // grid sends all four parameters through the same check as a graded field, and the
                // material is then built from `p` itself.
                fem::check_material_stiffness("StableFung", GridField<FungParams>(p));
                new (self) quoril::StableFung(p);
            },
            nb::kw_only(), nb::arg("youngs_modulus"), nb::arg("poisson_ratio"), nb::arg("mu1"), nb::arg("gamma"),
            "The Stable Neo-Hookean ground state at (E, nu), plus the exponential-hardening pair this model reads on "
            "top of it.");
    // These three need nothing beyond a LameParams field or an (E, nu) pair, so the shared
    // template covers them.
    bind_lame_material<quoril::NeohookeanBW>(m, "NeohookeanBW");
    bind_lame_material<quoril::ARAP>(m, "ARAP");
    bind_lame_material<quoril::QuadraticVolume>(m, "QuadraticVolume");
}

}  // namespace quoril::python
