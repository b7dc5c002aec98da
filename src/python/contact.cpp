// The contact submodule.

#include <memory>
#include <string>
#include <tuple>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "contact/contact_config.hpp"
#include "contact/contact_world.hpp"
#include "geometry/mesh_bvh.hpp"
#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/handle_kind.hpp"
#include "python/py_world.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

using Vec3In = nb::ndarray<const double, nb::shape<3>, nb::device::cpu>;
// The column count is left open, so a vertex array of the wrong width passes argument matching and
// goes on to the core function. RowsOf3 below fixes the width at 3, and there an (N, 2) array
// fails to match and raises TypeError.
template <class T>
using MatrixIn = nb::ndarray<const T, nb::ndim<2>, nb::device::cpu>;
template <class T>
using RowsOf3 = nb::ndarray<const T, nb::shape<-1, 3>, nb::device::cpu>;

// Reads through the view, which applies the array's stride, so a slice such as a[::2] of a
// six-element array works. The shape<3> in Vec3In has already turned away other lengths, so the
// three reads stay in range.
Eigen::Vector3d vec3(const Vec3In& a) {
    auto v = a.view();
    return Eigen::Vector3d(v(0), v(1), v(2));
}

// An owned column-major copy of a two-dimensional array, whatever its strides.
template <class T>
Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> copy_matrix(const MatrixIn<T>& a) {
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> m(static_cast<Eigen::Index>(a.shape(0)),
                                                       static_cast<Eigen::Index>(a.shape(1)));
    // The copy goes element by element because the source layout is not fixed. For a (4, 3) array,
    // v(1, 2) is element 1*3 + 2 = 5 in C order but 1 + 2*4 = 9 in Fortran order, and the view's
    // strides settle which; a plain memcpy would scramble one of the two.
    auto v = a.view();
    for (size_t i = 0; i < a.shape(0); ++i)
        for (size_t j = 0; j < a.shape(1); ++j) m(Eigen::Index(i), Eigen::Index(j)) = v(i, j);
    return m;
}

// Like copy_matrix, but the caller names the destination type, since Matrix appears only in the
// return type and cannot be deduced. T follows from the argument, so copy_rows3<RowMatX3d>(V) is
// enough.
template <class Matrix, class T>
Matrix copy_rows3(const RowsOf3<T>& a) {
    Matrix m(static_cast<Eigen::Index>(a.shape(0)), 3);
    auto v = a.view();
    // The inner bound can be the literal 3 because RowsOf3 admits no other width; the two have to
    // change together.
    for (size_t i = 0; i < a.shape(0); ++i)
        for (size_t j = 0; j < 3; ++j) m(Eigen::Index(i), Eigen::Index(j)) = v(i, j);
    return m;
}

}  // namespace

// Order matters in here: nanobind converts an nb::arg default to a Python object while def runs,
// so its type must be registered by then. BroadphaseKind therefore comes before Config, whose
// `broadphase` defaults to one of its values, and Config before `enable`, whose `config` defaults
// to a Config. Moving either one further down makes the import fail.
void bind_contact(nb::module_& m) {
    nb::module_ c = m.def_submodule("contact", "IPC contact configuration + builders.");

    bind_contact_reports(c);

    nb::enum_<contact::BroadphaseKind>(c, "BroadphaseKind")
        .value("FlatQbvh", contact::BroadphaseKind::FlatQbvh)
        .value("TwoLevel", contact::BroadphaseKind::TwoLevel)
        .value("AffineRelative", contact::BroadphaseKind::AffineRelative);

    nb::class_<contact::Config>(
        c, "Config",
        "IPC contact settings of a world: the barrier's reach and stiffness and friction's smoothing. Pass one to "
        "`quoril.contact.enable`, which checks it (`dhat`, `kappa` and `epsv` finite and > 0) and copies it; later "
        "changes do not reach the world.")
        .def(
            "__init__",
            [](contact::Config* self, double dhat, double kappa, double epsv, bool project_positive_definite,
               bool prune_ccd_by_rigid_motion, contact::BroadphaseKind broadphase) {
                // nanobind hands `__init__` allocated but unconstructed storage, so the object is
                // built in place; assigning to *self would treat raw memory as a live Config. The
                // braces are positional, with three doubles in a row, so reordering the fields of
                // Config could swap dhat and kappa without a compile error. This lambda checks no
                // range.
                new (self) contact::Config{dhat, kappa, epsv, project_positive_definite, prune_ccd_by_rigid_motion,
                                           broadphase};
            },
            nb::kw_only(), nb::arg("dhat") = 0.001, nb::arg("kappa") = 100000.0, nb::arg("epsv") = 0.01,
            nb::arg("project_positive_definite") = true, nb::arg("prune_ccd_by_rigid_motion") = true,
            nb::arg("broadphase") = contact::BroadphaseKind::FlatQbvh,
            "IPC contact settings. Pass one to `quoril.contact.enable` to run contact.")
        .def_rw("dhat", &contact::Config::dhat,
                "Distance (m) below which the barrier pushes surfaces apart (finite, > 0; default 1e-3). Resting "
                "surfaces settle within it, and bodies should start further apart than it.")
        .def_rw("kappa", &contact::Config::kappa,
                "Barrier stiffness as a pressure (Pa; finite, > 0; default 1e5): a surface held at half `dhat` is "
                "pushed with about `kappa`. Stiffer holds loaded surfaces nearer `dhat` apart, at a stiffer Newton "
                "system.")
        .def_rw("epsv", &contact::Config::epsv,
                "Friction's smoothing speed (m/s; finite, > 0; default 0.01): below it friction grows with the "
                "sliding speed instead of holding at mu times the normal force, its stand-in for sticking, so a "
                "body that should stick creeps at up to about `epsv`. Smaller creeps less and costs more Newton "
                "iterations.")
        .def_rw("project_positive_definite", &contact::Config::project_positive_definite,
                "Project each contact pair's barrier Hessian to positive semi-definite (bool; default True).")
        .def_rw("prune_ccd_by_rigid_motion", &contact::Config::prune_ccd_by_rigid_motion,
                "Before the continuous collision check of a trial step, drop the candidate pairs that cannot come "
                "within their minimum separation, judged from each point's displacement (or, within one surface, "
                "its deviation from the surface's best-fit rigid motion) (bool; default True). Fewer checks, the "
                "same collision-free bound.")
        .def_rw("broadphase", &contact::Config::broadphase,
                "Candidate search of the contact term (a `BroadphaseKind`; default `FlatQbvh`). `AffineRelative` "
                "takes only surfaces that move affinely and do not collide with themselves.");

    c.def(
        "enable",
        [](PyWorld& w, const contact::Config& config, std::shared_ptr<contact::ContactObserver> observer) {
            // An observer that came from Python is held through a shared_ptr whose deleter carries
            // the Python reference; traverse_contact_observers looks for that deleter when it
            // visits what the world holds. None arrives as an empty pointer, meaning no observer.
            contact::enable(use_world(w), config, std::move(observer));
        },
        nb::arg("world"), nb::arg("config") = contact::Config{}, nb::kw_only(),
        nb::arg("observer").none() = nb::none(),
        "Run IPC contact on this world, with `config` as its settings. Contact is the one module nothing in the world "
        "activates -- every body publishes a boundary surface whether or not it should collide -- so this call is "
        "that intent. `observer` is an optional `ContactObserver` debug hook the IPC term reports to; keep a "
        "reference to a Python subclass alive for the simulation. Calling it again replaces the settings and the "
        "observer. Call before the first `step()`.");
    c.def(
        "add_plane",
        [](PyWorld& w, const Vec3In& origin, const Vec3In& normal, double friction_mu) {
            // Both vectors are copied before the core sees them, so changing the arrays afterwards
            // leaves the plane where it is. The normal goes on as given, with no scaling to unit
            // length here.
            return contact::add_plane(use_world(w), vec3(origin), vec3(normal), friction_mu);
        },
        nb::arg("world"), nb::arg("origin"), nb::arg("normal"), nb::kw_only(), nb::arg("friction_mu") = 0.0,
        "Add an infinite contact plane (a half-space through `origin` with outward `normal`) as a new world entity, "
        "which is returned. `friction_mu` is the plane's Coulomb coefficient (>= 0); 0 (the default) is "
        "frictionless. A contact uses the average of the plane's and the body's coefficients. Point-plane friction "
        "is CPU/Accelerate only. Requires `quoril.contact.enable(world)`.");
    c.def(
        "add_wall",
        [](PyWorld& w, const std::string& name, const MatrixIn<double>& V, const IndexRows<-1>& F,
           double friction_mu) {
            // Runs before use_world, so a refused index raises before this call touches the world.
            // F arrives in 64 bits: 4294967297 would wrap to 1 as int32 and look like a valid
            // vertex, but here it raises ValueError naming the entry. Only the int32 range is
            // tested, so -1 or an index past the last vertex goes on to add_wall. The assignment
            // also turns the row-major result into MatrixXi's column-major layout.
            const Eigen::MatrixXi triangles = narrow_index_rows(F, "contact::add_wall", "F");
            return contact::add_wall(use_world(w), name, copy_matrix(V), triangles, friction_mu);
        },
        nb::arg("world"), nb::arg("name"), nb::arg("V"), nb::arg("F"), nb::kw_only(), nb::arg("friction_mu") = 0.0,
        "Add a static triangle-mesh collider (`V` (N, 3) vertices, `F` (M, 3) triangles) as a new world entity, "
        "which is returned. IPC contact and `mpm.attach_wall_noslip` both treat it as a fixed surface. `friction_mu` "
        "is the wall's Coulomb coefficient (>= 0); 0 (the default) is frictionless. Requires "
        "`quoril.contact.enable(world)`, or MPM particles with `mpm.attach_wall_noslip`.");
    // The string given to taking_handle repeats the function's Python path, and nothing ties it to
    // the name in def, so a rename has to change both. The same holds for the three bindings
    // below.
    c.def(
        "exclude_body_pair",
        taking_handle("contact.exclude_body_pair", kAnyBody,
            [](PyWorld& w, Entity body_a, Entity body_b) { contact::exclude_body_pair(use_world(w), body_a, body_b); }),
        nb::arg("world"), nb::arg("body_a"), nb::arg("body_b"),
        "Bar all contact between `body_a` and `body_b` (whole-body, both directions). The exclusion dies with "
        "`body_a`. Call before the first step. Raises ValueError if `body_a` and `body_b` are the same body; use "
        "`set_self_contact` to stop a body colliding with itself.");
    c.def(
        "set_self_contact",
        taking_handle("contact.set_self_contact", kAnyBody,
            [](PyWorld& w, Entity body, bool enabled) { contact::set_self_contact(use_world(w), body, enabled); }),
        nb::arg("world"), nb::arg("body"), nb::arg("enabled"),
        "Turn `body`'s contact with itself on or off, for any body type. Every body self-collides by default except "
        "affine bodies, which start with it off. Contact with other bodies is unaffected. The setting lives on the "
        "body and dies with it. Call before the first step.");
    c.def(
        "exclude_body_from_contact",
        taking_handle("contact.exclude_body_from_contact", kAnyBody,
            [](PyWorld& w, Entity body) { contact::exclude_body_from_contact(use_world(w), body); }),
        nb::arg("world"),
        nb::arg("body"),
        "Exclude `body` from contact entirely (it collides with nothing, planes included): the IPC builder drops its "
        "surface, so the geometry never enters the broadphase. Cheaper than pairing it against every other body. "
        "Contact policy only -- the surface stays in the neutral surface registry, so surface loads on this body "
        "still work. Call before the first world.step().");
    // The handle kind is kFrictionBody here, where the three bindings above pass kAnyBody; mind
    // the difference when copying one of these blocks.
    c.def(
        "set_body_friction",
        taking_handle("contact.set_body_friction", kFrictionBody,
            [](PyWorld& w, Entity body, double friction_mu) {
                contact::set_body_friction(use_world(w), body, friction_mu);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("friction_mu"),
        "Override the Coulomb friction coefficient for all contact touching `body` (a collision uses the average of "
        "the two bodies' coefficients), overwriting what `add_*(..., friction_mu=)` set. Applies to mesh-vs-mesh and "
        "point-plane contact; a plane carries its own (add_plane). Call before the first world.step(); a later call "
        "raises. Raises if a positive `friction_mu` is given for a body with no contact surface.");

    nb::class_<MeshBvh>(c, "MeshBvh")
        .def(
            "__init__",
            [](MeshBvh* self, const RowsOf3<double>& V, const IndexRows<3>& F) {
                // Builds in the storage nanobind allocated, as Config does. IndexRows<3> fixes
                // three columns, so an (M, 4) face array fails to match before this runs. If
                // narrow_index_rows refuses an index, the MeshBvh constructor has not started and
                // Python gets a ValueError instead of an object.
                new (self) MeshBvh(copy_rows3<RowMatX3d>(V), RowMatX3i(narrow_index_rows(F, "MeshBvh", "F")));
            },
            nb::arg("V"), nb::arg("F"),
            "Build a BVH over a static triangle mesh (V: (N, 3) float64, F: (M, 3) int) for geometric queries. Build "
            "once, query many.")
        .def(
            "closest_points",
            [](const MeshBvh& bvh, const RowsOf3<double>& P) {
                const RowMatX3d q = copy_rows3<RowMatX3d>(P);
                const ClosestPoints r = bvh.closest_points(q);
                // r is a local, so the arrays must own their data: to_numpy copies each result
                // into a new buffer that a capsule frees with the last NumPy reference. Entry i of
                // all three belongs to row i of P.
                return std::make_tuple(to_numpy(r.sqrD), to_numpy(r.face), to_numpy(r.closest));
            },
            nb::arg("P"),
            "Unsigned closest point on the mesh for each query row of P. Returns (sqrD, face, closest): squared "
            "distance, closest triangle index, and closest-point coordinates -- parallel over P, matching "
            "igl.point_mesh_squared_distance.");
}

}  // namespace quoril::python
