// The mpm submodule.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <string>
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "core/sim_data_registry.hpp"
#include "mpm/mpm_api.hpp"
#include "mpm/mpm_grid.hpp"
#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/py_world.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

using ColIntMat = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic>;

template <class T>
using FArray = nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::f_contig>;

// A new column-major NumPy array owning a copy of m.
template <class T>
FArray<T> to_fortran(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& m) {
    // Eigen's default storage is column-major, like FArray, so one linear copy keeps the layout: a
    // 2 x 3 matrix goes over as three columns of two values each. For an empty matrix new[] still
    // returns a non-null pointer, as the capsule needs.
    auto* data = new T[static_cast<size_t>(m.size())];
    // data() of an empty matrix may be null, so the copy is skipped there.
    if (m.size()) std::copy(m.data(), m.data() + m.size(), data);
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    const size_t shape[2] = {static_cast<size_t>(m.rows()), static_cast<size_t>(m.cols())};
    return FArray<T>(data, 2, shape, owner);
}

// Accepts either the enum or its name; names must match exactly, so 'CDPI' is rejected. A new
// scheme needs a line here and in the error text as well as an enum value in bind_mpm.
MpmScheme parse_mpm_scheme(const std::variant<MpmScheme, std::string>& value) {
    if (const MpmScheme* s = std::get_if<MpmScheme>(&value)) return *s;
    const std::string& s = std::get<std::string>(value);
    if (s == "cdpi") return MpmScheme::Cdpi;
    if (s == "lite") return MpmScheme::Lite;
    throw std::invalid_argument("unknown MPM scheme '" + s + "' (want 'cdpi', 'lite')");
}

// The body added last among those carrying MpmBody and MpmParticles.
const MpmParticles* last_particle_body(Registry& reg) {
    const Storage<MpmBody>* bodies = reg.find_storage<MpmBody>();
    const Storage<MpmParticles>* parts = reg.find_storage<MpmParticles>();
    if (bodies == nullptr || parts == nullptr) return nullptr;
    // Walks the smaller storage and probes the other, so the cost follows the rarer component;
    // both branches return at the first entity found in both. That this is the newest body depends
    // on Storage iterating from the latest entry back.
    if (parts->size() < bodies->size()) {
        for (Entity e : *parts)
            if (bodies->contains(e)) return parts->try_get(e);
    } else {
        for (Entity e : *bodies)
            if (parts->contains(e)) return parts->try_get(e);
    }
    return nullptr;
}

const char* const kMaterialDoc =
    "The material every particle of an MPM body shares: `MaterialModel.QuadraticVolume` (a fluid) or "
    "`MaterialModel.StableNeoHookean` (an elastic solid; `MpmScheme.Cdpi` on the cpu and accelerate backends only).";

const char* const kAddDoc =
    "Add an MPM body; its presence activates the MPM module. `positions` is a (P, 3) array of particle positions; "
    "all particles share `particle_volume` and `material`. Raises on a `material.model` MPM does not run. The "
    "keyword arguments are the body's scheme, background grid and solver settings; `scheme` takes an `MpmScheme` or "
    "'cdpi' / 'lite'. `friction_mu` is the body's surface Coulomb coefficient (>= 0); 0 is frictionless. One MPM "
    "body per world.";

const char* const kGridCellsDoc =
    "Return `(ijks, cell_size)` for the live active sparse grid. `ijks` is an (N, 3) int32 array of cell integer "
    "coordinates; the cell with index (i, j, k) spans world AABB ([i*cs, (i+1)*cs] x [j*cs, (j+1)*cs] x [k*cs, "
    "(k+1)*cs]). Returns an empty array before `initialize()` or for non-MPM simulators.";

const char* const kParticlesDoc =
    "Return the current particle positions of the (single) MPM body as a (P, 3) array. Empty if the world has no "
    "MPM body.";

const char* const kWallDoc =
    "Enable the variational wall no-slip penalty on this world. Attach walls via `quoril.contact.add_wall(world, "
    "name, V, F)`; the MPM module emits this term at simulator initialize().";

}  // namespace

void bind_mpm(nb::module_& m) {
    nb::module_ s = m.def_submodule("mpm", "MPM (CDPI) particle bodies (CPU / Accelerate / CUDA).");

    nb::class_<MpmMaterial>(s, "MpmMaterial", kMaterialDoc)
        .def(
            "__init__",
            [](MpmMaterial* self, MaterialModel model, double mu, double lam, double density) {
                // nanobind has already allocated the storage, so the object is constructed in
                // place. The braces fill the members in declaration order, which differs from the
                // parameter order; as three of them are doubles, reordering those in the struct
                // would swap values with no compile error.
                new (self) MpmMaterial{density, mu, lam, model};
            },
            nb::kw_only(), nb::arg("model") = MaterialModel::QuadraticVolume, nb::arg("mu") = 0.0,
            nb::arg("lam") = 1e6, nb::arg("density") = 1000.0)
        .def_rw("density", &MpmMaterial::density, "Mass density (kg/m^3).")
        .def_rw("mu", &MpmMaterial::mu, "Shear modulus (Pa), read by `StableNeoHookean`.")
        .def_rw("lam", &MpmMaterial::lam, "First Lame parameter (Pa); for `QuadraticVolume`, the bulk modulus.")
        .def_rw("model", &MpmMaterial::model,
                "The constitutive model: `MaterialModel.QuadraticVolume` or `MaterialModel.StableNeoHookean`.");

    // Must be registered before add_mpm_particles, whose default for `scheme` is converted to a
    // Python object when that function is bound.
    nb::enum_<MpmScheme>(s, "MpmScheme").value("Cdpi", MpmScheme::Cdpi).value("Lite", MpmScheme::Lite);

    nb::class_<WallNoSlipConfig>(s, "WallNoSlipConfig")
        .def(nb::init<>())
        .def_rw("beta", &WallNoSlipConfig::beta)
        .def_rw("quad_order", &WallNoSlipConfig::quad_order);

    s.def(
        "add_mpm_particles",
        [](PyWorld& w, const AnyRows& positions, double particle_volume, const MpmMaterial& material,
           const std::variant<MpmScheme, std::string>& scheme, double cell_size, double cdpi_domain_scale,
           bool project_positive_definite, double particle_contact_radius, double friction_mu) {
            // Starts from MpmConfig's own defaults, so settings without a keyword here keep them.
            // The scheme is parsed before the add call, so an unknown name throws with the world
            // untouched.
            MpmConfig config;
            config.scheme = parse_mpm_scheme(scheme);
            config.cell_size = cell_size;
            config.cdpi_domain_scale = cdpi_domain_scale;
            config.project_positive_definite = project_positive_definite;
            config.particle_contact_radius = particle_contact_radius;
            return mpm::add_mpm_particles(use_world(w), positions.rows, material, config, particle_volume,
                                          friction_mu);
        },
        nb::arg("world"), nb::arg("positions"), nb::arg("particle_volume"), nb::arg("material"), nb::kw_only(),
        nb::arg("scheme") = MpmScheme::Cdpi, nb::arg("cell_size") = 0.05, nb::arg("cdpi_domain_scale") = 0.5,
        nb::arg("project_positive_definite") = true, nb::arg("particle_contact_radius") = 0.0,
        nb::arg("friction_mu") = 0.0, kAddDoc);

    s.def(
        "read_grid_cells",
        [](PyWorld& w) {
            World& world = use_world(w);
            SimDataRegistry* data = world.simulator_data();
            // There are two early exits: no simulator data, or simulator data that holds no
            // MpmGrid. Both return an empty array with cell size 0.0, so a caller should check the
            // length before dividing by the size.
            if (data == nullptr) return std::make_pair(to_fortran(ColIntMat(0, 0)), 0.0);
            const MpmGrid* grid = data->find<MpmGrid>();
            if (grid == nullptr) return std::make_pair(to_fortran(ColIntMat(0, 3)), 0.0);
            const std::int32_t n = grid->cell_count;
            // Takes only the first cell_count keys, since the array may hold more than the live
            // ones; it must hold at least that many.
            const std::vector<MpmCellKey> keys(grid->cell_keys.begin(), grid->cell_keys.begin() + n);
            ColIntMat ijk(n, 3);
            // Each key yields one integer per axis. With a cell size of 0.05, the row (2, 0, -1)
            // covers x from 0.10 to 0.15 and z from -0.05 to 0.
            for (std::int32_t r = 0; r < n; ++r)
                for (int a = 0; a < 3; ++a) ijk(r, a) = cell_key_axis(keys[static_cast<std::size_t>(r)], a);
            return std::make_pair(to_fortran(ijk), grid->cell_size);
        },
        nb::arg("simulator"), kGridCellsDoc);

    s.def(
        "read_particles",
        [](PyWorld& w) {
            // use_world throws during a step, so positions are not read while they change. The
            // pointer is used only within this call; Python gets a copy.
            const MpmParticles* p = last_particle_body(use_world(w).registry);
            if (p == nullptr) return to_fortran(Eigen::MatrixXd(0, 0));
            Eigen::MatrixXd out(p->count(), 3);
            // Positions are stored flat, three values per particle: particle 2 takes entries 6, 7
            // and 8. Widening i before the multiplication matters for large counts, as 3 *
            // 715827883 exceeds the int32 range.
            for (std::int32_t i = 0; i < p->count(); ++i)
                for (int a = 0; a < 3; ++a) out(i, a) = p->positions[3 * static_cast<std::size_t>(i) + a];
            return to_fortran(out);
        },
        nb::arg("world"), kParticlesDoc);

    // The default config is converted while this function is bound, so WallNoSlipConfig has to be
    // registered above it.
    s.def(
        "attach_wall_noslip",
        [](PyWorld& w, const WallNoSlipConfig& config) { mpm::attach_wall_noslip(use_world(w), config); },
        nb::arg("world"), nb::arg("config") = WallNoSlipConfig{}, kWallDoc);
}

}  // namespace quoril::python
