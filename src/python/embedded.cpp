// The embedded submodule.

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/eigen/dense.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include "embedded/embedded_api.hpp"
#include "embedded/weak_pin_api.hpp"
#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/handle_kind.hpp"
#include "python/py_world.hpp"

namespace nb = nanobind;

namespace quoril::python {

// Any two-dimensional float64 array, copied.
using SurfaceVertices = AnyRows;
// Any two-dimensional integer array, read in 64 bits; other dtypes are refused.
struct SurfaceTriangles {
    IndexRows<-1> rows;
};
// A one-dimensional float64 array, copied.
struct NodalField {
    Eigen::VectorXd values;
};
// A Python callable, or None.
struct SizingCallable {
    // A null object stands for None, so test is_valid() before calling it. Copying or dropping it
    // changes a Python reference count and needs the interpreter lock.
    nb::object fn;
};

}  // namespace quoril::python

namespace nanobind::detail {

// Leaves the whole conversion to the IndexRows<-1> caster: an int32 array matches directly, other
// integer dtypes are read as int64 in the converting pass, and a float or bool array is refused.
// The name string below only words the signature shown to Python.
template <>
struct type_caster<quoril::python::SurfaceTriangles> {
    NB_TYPE_CASTER(quoril::python::SurfaceTriangles,
                   const_name("numpy.ndarray[dtype=int32, writable=False, shape=(*, *), order='*']"))

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        make_caster<quoril::python::IndexRows<-1>> inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value.rows = std::move(inner.value);
        return true;
    }
};

// The one-dimensional counterpart of copy_rows. An (n, 1) array does not match ndim<1>, so a nodal
// field has to be passed flat.
template <>
struct type_caster<quoril::python::NodalField> {
    using View = ndarray<const double, ndim<1>, device::cpu>;
    NB_TYPE_CASTER(quoril::python::NodalField,
                   const_name("numpy.ndarray[dtype=float64, writable=False, shape=(*), order='*']"))

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        make_caster<View> view;
        if (!view.from_python(src, flags, cleanup)) return false;
        // resize can throw when memory runs out, and from_python is noexcept, so an escaping
        // exception would end the process. Returning false makes it an argument mismatch, which
        // Python sees as a TypeError.
        try {
            const View& a = view.value;
            value.values.resize(static_cast<Eigen::Index>(a.shape(0)));
            auto v = a.view();
            for (size_t i = 0; i < a.shape(0); ++i) value.values[Eigen::Index(i)] = v(i);
            return true;
        } catch (...) {
            return false;
        }
    }
};

template <>
struct type_caster<quoril::python::SizingCallable> {
    NB_TYPE_CASTER(quoril::python::SizingCallable,
                   const_name("collections.abc.Callable[[numpy.ndarray[dtype=float64, shape=(3), order='C']], "
                              "float]"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        if (src.is_none()) {
            value.fn = nanobind::object();
            return true;
        }
        // Refusing a non-callable here makes a wrong argument, such as sizing_field=0.1, fail at
        // the call with a TypeError instead of later, when the field is first evaluated.
        if (!PyCallable_Check(src.ptr())) return false;
        value.fn = borrow(src);
        return true;
    }
};

}  // namespace nanobind::detail

namespace quoril::python {

namespace {

const char* const kAddEmbeddedDoc =
    "Voxelize (V, F) into a hex solid. The keyword-only tail (`sizing_field`, `max_level`) configures the grid: pass "
    "a `sizing_field` callable (world point -> target edge length) with `max_level` > 0 for adaptive refinement, and "
    "`voxel_size` is then the coarsest cell size. `order` selects Q1/Q2 interpolation. `friction_mu` is the body's "
    "surface Coulomb coefficient (>= 0); 0 is frictionless.";
const char* const kProlongDoc =
    "Interpolate a per-hex-node scalar field (length = hex-node count, e.g. nodal von Mises from "
    "fem.read_von_mises(..., nodal=True)) onto the embedded surface vertices via the body's trilinear prolongation "
    "-- the same map read_embedded_surface uses for positions. Returns one value per surface vertex.";

// Triangle indices narrowed to int32; an index int32 cannot hold is outside
// every vertex range, so it is refused here with the core's wording.
embedded::TriangleMatrix narrow_triangles(const SurfaceTriangles& F, Eigen::Index vertex_count) {
    embedded::TriangleMatrix out(F.rows.rows.rows(), F.rows.rows.cols());
    for (Eigen::Index t = 0; t < out.rows(); ++t)
        for (Eigen::Index c = 0; c < out.cols(); ++c) {
            const std::int64_t v = F.rows.rows(t, c);
            // Tests the int32 range only. 3000000000 exceeds 2147483647 and is refused; index 500
            // into a 100-vertex mesh fits and is left to the core, as is -1. vertex_count serves
            // the message alone.
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                throw std::invalid_argument("embedded::add_embedded_solid: triangle " + std::to_string(t) +
                                            " of F refers to vertex " + std::to_string(v) + ", outside [0, " +
                                            std::to_string(vertex_count) + ")");
            out(t, c) = static_cast<std::int32_t>(v);
        }
    return out;
}

// Calls the Python callable under the interpreter lock with a fresh (3,)
// float64 array; its exceptions leave as they are. The callable is released
// under the lock with the last copy of the field.
embedded::SizingField wrap_sizing(const nb::object& fn) {
    // Copying the returned field copies this shared_ptr, whose count is atomic, so copies need no
    // interpreter lock; capturing the nb::object itself would touch a Python reference count at
    // each copy. The new nb::object takes a reference of its own, so wrap_sizing must be called
    // with the lock held.
    std::shared_ptr<nb::object> held(new nb::object(fn), [](nb::object* o) {
        nb::gil_scoped_acquire gil;
        delete o;
    });
    return [held](const Eigen::Vector3d& p) -> double {
        // Declared first so that it is destroyed last: result, point and owner drop Python
        // references on the way out, which must happen with the lock still held. Acquiring also
        // works on a thread that holds it already.
        nb::gil_scoped_acquire gil;
        // The point is a heap copy because Python code may keep the array after the call, when p
        // is gone; the capsule ties the buffer's life to the array.
        double* data = new double[3]{p[0], p[1], p[2]};
        nb::capsule owner(data, [](void* q) noexcept { delete[] static_cast<double*>(q); });
        const size_t shape[1] = {3};
        nb::ndarray<nb::numpy, double, nb::ndim<1>> point(data, 1, shape, owner);
        nb::object result = (*held)(point);
        try {
            // An int result converts too, 2 to 2.0. A callable that forgets its return gives None,
            // which does not convert and lands in the catch, where the error names NoneType.
            return nb::cast<double>(result);
        } catch (const nb::cast_error&) {
            throw nb::type_error(("embedded.add_embedded_solid: sizing_field must return a float (a target edge "
                                  "length), not " + std::string(nb::inst_name(result).c_str()))
                                     .c_str());
        }
    };
}

// Each instantiation adds one overload of the same Python name, and nanobind tries them in
// registration order until one accepts every argument. The other parameters are identical across
// them, so the material's class picks the overload. The ElementOrder::Linear default is converted
// to a Python object while def runs, so that enum has to be registered beforehand.
template <class Material>
void bind_add_embedded(nb::module_& e) {
    e.def(
        "add_embedded_solid",
        [](PyWorld& py_world, const SurfaceVertices& V, const SurfaceTriangles& F, double voxel_size,
           const Material& material, double density, const SizingCallable& sizing_field, std::int32_t max_level,
           ElementOrder order, double friction_mu) {
            World& world = use_world(py_world);
            const embedded::TriangleMatrix triangles = narrow_triangles(F, V.rows.rows());
            embedded::VoxelGridConfig grid;
            grid.base_voxel_size = voxel_size;
            grid.max_level = max_level;
            // Without a callable the field keeps what VoxelGridConfig starts with. is_valid covers
            // the null object the caster stores for None; wrapping that would fail on the first
            // evaluation.
            if (sizing_field.fn.is_valid() && !sizing_field.fn.is_none()) grid.sizing_field = wrap_sizing(sizing_field.fn);
            return embedded::add_embedded_solid(world, V.rows, triangles, grid, material, density, order,
                                                friction_mu);
        },
        nb::arg("world"), nb::arg("V"), nb::arg("F"), nb::arg("voxel_size"), nb::arg("material"), nb::arg("density"),
        nb::kw_only(), nb::arg("sizing_field") = nb::none(), nb::arg("max_level") = 0,
        nb::arg("order") = ElementOrder::Linear, nb::arg("friction_mu") = 0.0, kAddEmbeddedDoc);
}

}  // namespace

void bind_embedded(nb::module_& m) {
    nb::module_ e = m.def_submodule("embedded", "Embedded (voxelized) elasticity with Nitsche weak Dirichlet BCs.");

    bind_add_embedded<quoril::StableNeoHookean>(e);
    bind_add_embedded<quoril::Corotational>(e);
    bind_add_embedded<quoril::StableFung>(e);
    bind_add_embedded<quoril::NeohookeanBW>(e);
    bind_add_embedded<quoril::ARAP>(e);
    bind_add_embedded<quoril::QuadraticVolume>(e);

    // pin_faces is copied from a Python sequence into a vector, and an entry int32 cannot hold
    // fails to match. Rows3 fixes the targets at three columns; their row count is passed to the
    // core as it is.
    e.def(
        "attach_weak_pin",
        [](PyWorld& py_world, Entity body, const std::vector<std::int32_t>& pin_faces, const Rows3& initial_targets,
           double gamma) {
            embedded::attach_weak_pin(use_world(py_world), body, NitscheConfig{pin_faces, gamma},
                                      initial_targets.rows);
        },
        nb::arg("world"), nb::arg("body"), nb::arg("pin_faces"), nb::arg("initial_targets"),
        nb::arg("gamma") = embedded::default_weak_pin_gamma,
        "Attach a Nitsche weak-pin BC to `body`. A body carries at most one, so "
        "`embedded.set_pin_targets(world, body, new_targets)` addresses it by the body -- there is no separate "
        "handle to keep.");
    e.def(
        "set_pin_targets",
        taking_handle("embedded.set_pin_targets", kWeakPinned,
            [](PyWorld& py_world, Entity body, const Rows3& targets) {
                embedded::set_pin_targets(use_world(py_world), body, targets.rows);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("targets"),
        "Move a weak pin's targets, shape (n_input_verts, 3). Takes effect on the next step.");
    // RowMatX3d(...) makes the lambda return a matrix by value, so Python gets an array of its
    // own: writing into it does not move the pin, set_pin_targets does.
    e.def(
        "pin_targets",
        taking_handle("embedded.pin_targets", kWeakPinned,
            [](PyWorld& py_world, Entity body) { return RowMatX3d(embedded::pin_targets(use_world(py_world), body)); }),
        nb::arg("world"), nb::arg("body"), "Current target positions, shape (n_input_verts, 3).");
    e.def(
        "pin_detached",
        taking_handle("embedded.pin_detached", kWeakPinned,
            [](PyWorld& py_world, Entity body) { return embedded::pin_detached(use_world(py_world), body); }),
        nb::arg("world"), nb::arg("body"), "Whether detach_weak_pin has been called on this pin.");
    e.def(
        "detach_weak_pin",
        taking_handle("embedded.detach_weak_pin", kWeakPinned,
            [](PyWorld& py_world, Entity body) { embedded::detach_weak_pin(use_world(py_world), body); }),
        nb::arg("world"), nb::arg("body"),
        "Detach a weak pin: the term it drives stops contributing (free boundary) from the next step. One-way; "
        "mirrors attach_weak_pin.");
    // body comes in through the Entity caster, which takes integers from 0 to 4294967295, so a
    // negative number fails to match. The lambda's deduced return type drops any reference, and
    // the result leaves by value.
    e.def(
        "read_embedded_surface",
        [](PyWorld& py_world, Entity body) { return embedded::read_embedded_surface(use_world(py_world), body); },
        nb::arg("world"), nb::arg("body"));
    e.def(
        "surface_triangles",
        [](PyWorld& py_world, Entity body) { return embedded::surface_triangles(use_world(py_world), body); },
        nb::arg("world"), nb::arg("body"));
    // The field is copied into a dense vector, so a strided column such as values[:, 2] works. Its
    // length is not compared with the hex-node count here.
    e.def(
        "prolong_nodal_field",
        [](PyWorld& py_world, Entity body, const NodalField& nodal) {
            return embedded::prolong_nodal_field(use_world(py_world), body, nodal.values);
        },
        nb::arg("world"), nb::arg("body"), nb::arg("nodal"), kProlongDoc);
}

}  // namespace quoril::python
