// The subspace submodule: loading bases, adding subspace bodies, reading
// their reduced state and deformed nodes back, muscles, and the full-space
// operators a basis is built from offline.

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/handle_kind.hpp"
#include "python/py_world.hpp"
#include "subspace/basis.hpp"
#include "subspace/subspace_api.hpp"
#include "subspace/subspace_muscles.hpp"
#include "subspace/subspace_precompute.hpp"

namespace nb = nanobind;

namespace quoril::python {

// A compressed-column operator handed to Python as a scipy.sparse.csc_matrix.
struct CscResult {
    // Held by value, so the operator stays alive while the caster below copies its arrays. The
    // wrapper type is what selects that caster: a binding has to return CscResult to produce a
    // scipy matrix.
    subspace::SparseOperator matrix;
};

}  // namespace quoril::python

namespace nanobind::detail {

// Works in one direction only: from_python refuses everything, so no bound function can take a
// CscResult as an argument. The specialisation has to stand before the first binding that returns
// one, which is why the quoril::python namespace is closed and opened again around it.
template <>
struct type_caster<quoril::python::CscResult> {
    // The second argument is only the type text shown in Python signatures.
    NB_TYPE_CASTER(quoril::python::CscResult, const_name("scipy.sparse.csc_matrix[float]"))

    bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }

    // Declared noexcept, so no exception may leave it. A failure is reported by setting the Python
    // error and returning a null handle, which nanobind passes on as the raised exception.
    static handle from_cpp(const quoril::python::CscResult& r, rv_policy, cleanup_list*) noexcept {
        try {
            const auto& A = r.matrix;
            using quoril::python::to_numpy;
            // The three maps below read nnz contiguous entries and cols + 1 offsets. That layout
            // holds for a compressed Eigen matrix; an uncompressed one has gaps between its
            // columns, so the operator has to be compressed before it is wrapped.
            const Eigen::Index nnz = A.nonZeros();
            const Eigen::Index cols = A.cols();
            // Assigning the map to an owning vector copies the data out of the operator.
            Eigen::VectorXd values = Eigen::Map<const Eigen::VectorXd>(A.valuePtr(), nnz);
            // The map's scalar type must match the operator's index type, here 32-bit; a sparse
            // type with wider indices would not compile here.
            Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1> rows =
                Eigen::Map<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>>(A.innerIndexPtr(), nnz);
            // starts[j] to starts[j + 1] - 1 are the positions of column j. For a 2 x 2 diagonal
            // of 5 and 7, values is [5, 7], rows is [0, 1] and starts is [0, 1, 2], its last entry
            // being nnz.
            Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1> starts =
                Eigen::Map<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>>(A.outerIndexPtr(), cols + 1);
            // Imported when a matrix is returned, so scipy is needed only by callers of the
            // operator functions. If the import fails, the python_error handler below reports it.
            nanobind::object sparse = nanobind::module_::import_("scipy.sparse");
            nanobind::object data = nanobind::cast(to_numpy(values));
            nanobind::object indices = nanobind::cast(to_numpy(rows));
            nanobind::object indptr = nanobind::cast(to_numpy(starts));
            // The shape is given explicitly because scipy would otherwise take the row count from
            // the largest row index: a 6 x 6 operator whose last row is empty would come back with
            // 5 rows.
            nanobind::object out = sparse.attr("csc_matrix")(
                nanobind::make_tuple(data, indices, indptr), nanobind::arg("shape") = nanobind::make_tuple(A.rows(), cols));
            // Gives the reference to the caller; without release, the destructor of out would drop
            // it and the returned handle would dangle.
            return out.release();
        } catch (nanobind::python_error& e) {
            // Puts the original Python exception back, so a missing scipy still shows up as an
            // import error. This handler has to come first, because python_error is itself a
            // std::exception and the next one would turn it into a RuntimeError.
            e.restore();
            return handle();
        } catch (const std::exception& e) {
            // A C++ failure, such as running out of memory during the copies, becomes a
            // RuntimeError carrying its message.
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return handle();
        }
    }
};

}  // namespace nanobind::detail

namespace quoril::python {

namespace {

using VectorOut = nb::ndarray<nb::numpy, double, nb::shape<-1>, nb::c_contig>;
using Rows3Out = nb::ndarray<nb::numpy, double, nb::shape<-1, 3>, nb::c_contig>;

// A new 1-D float64 array owning a copy of v.
VectorOut vector_out(const Eigen::VectorXd& v) {
    // A length of zero is fine: new[] then returns a pointer that delete[] accepts.
    auto* data = new double[static_cast<std::size_t>(v.size())];
    // The data pointer of an empty Eigen vector may be null, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (v.size()) std::memcpy(data, v.data(), sizeof(double) * static_cast<std::size_t>(v.size()));
    // The capsule owns the buffer from here on, and the array keeps the capsule alive, so the
    // memory is freed when the last numpy view of it goes. Its delete[] has to match the new[]
    // above.
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    const std::size_t shape[1] = {static_cast<std::size_t>(v.size())};
    return VectorOut(data, 1, shape, owner);
}

// A new (N, 3) row-major float64 array owning a copy of m.
Rows3Out rows3_out(const RowMatX3d& m) {
    // size() counts scalars, not rows: 4 nodes need 12 doubles.
    auto* data = new double[static_cast<std::size_t>(m.size())];
    // One flat copy is enough because RowMatX3d is stored row by row, the layout the array type
    // promises. Node i lands at entries 3i to 3i + 2; a column-major matrix would come out
    // scrambled.
    if (m.size()) std::memcpy(data, m.data(), sizeof(double) * static_cast<std::size_t>(m.size()));
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    // The 3 has to agree with the fixed second dimension in Rows3Out.
    const std::size_t shape[2] = {static_cast<std::size_t>(m.rows()), 3};
    return Rows3Out(data, 2, shape, owner);
}

const char* const kElasticDoc =
    "Elastic stiffness (3N, 3N) at the rest configuration of the world's single FEM solid -- the elastic block of "
    "`fem_rest_operator`.";
const char* const kMuscleStiffnessDoc =
    "Muscle stiffness (3N, 3N) at rest: `sum_muscles A_musc`, without the elastic block. Only the activation-mode "
    "solve needs this alone (its rest contraction force is `-A_musc x0`); the eigenproblem wants "
    "`fem_rest_operator`.";
// Layout example: nodes of mass 2 and 5 give [2, 2, 2, 5, 5, 5], so entries 3i to 3i + 2 belong to
// node i, and the indices from `fem_pinned_dofs` can be applied to it directly.
const char* const kMassDoc =
    "Lumped nodal mass of the world's single FEM solid as a length-3N diagonal, each node's mass repeated 3 times "
    "(scalar-DOF indexable).";
const char* const kPinnedDoc =
    "Sorted scalar DOF indices the world pinned via `fem.pin_face`. Slice these out before a generalised eigensolve.";
const char* const kRestOperatorDoc =
    "Full-space rest stiffness operator (3N, 3N) of the world's single FEM solid: the elastic K plus every muscle "
    "(`add_muscle`) the world declares, at the gain it is simulated with. This is the operator the basis is "
    "decomposed from, so declaring a muscle on the precompute world is all it takes for the basis to account for "
    "it. Attachments are deliberately excluded -- a bond is a both-sided coupled term whose stiffness on the "
    "follower depends on how freely its anchor moves, so folding a grounded `k I3` would delete the follower motion "
    "a movable anchor exists to permit.";
const char* const kAddMuscleDoc =
    "Attach a muscle fiber field to `body`. `directions` is the rest-frame fiber, (num_elements, 3) for curved "
    "fibers or (1, 3) to broadcast one direction; `stiffness` is the fixed gain. Returns the muscle's index (its "
    "handle for `set_actuation` / `actuation`). The live actuation starts at 0.\n\nCall before building the body's "
    "basis -- the basis precompute reads the world's muscles to build the operator it decomposes.";
const char* const kSetActuationDoc =
    "Set the actuation (alpha) of `body`'s `muscle`. Scales the precomputed muscle force/stiffness; takes effect on "
    "the next step.";
const char* const kActuationDoc = "Current actuation (alpha) of `body`'s `muscle`.";
const char* const kNumMusclesDoc = "Number of muscles attached to subspace `body`.";

const char* const kLoadDoc =
    "Parse a .basis file into an opaque `Basis` handle. Pass the result to `add_hex_body` / `add_tet_body`. Cache "
    "the handle to share one basis across multiple bodies without re-parsing.";
const char* const kAddHexDoc =
    "Add a Q1 hex subspace body carrying `basis` (from `subspace.load`). The composer activates the subspace module "
    "automatically when any world body has this tag.";
const char* const kAddTetDoc = "Tet counterpart of `add_hex_body`.";

// Each instantiation adds one overload of `add_hex_body` and one of `add_tet_body` under the same
// Python names, and the type of the material argument decides which one runs. The mesh type is
// fixed by the function's name, so a tet mesh passed to `add_hex_body` matches no overload.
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
    // The signature mirrors the hex version: the last two arguments are keyword-only, with the
    // same defaults. Keep the two in step when adding a parameter.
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

// Two workflows meet here. Offline, a world with one FEM solid, its muscles declared, gives the
// rest operator, mass and pinned DOFs a basis is computed from. At run time `load` reads the
// finished basis, an add call puts a body carrying it into the world, and the state, node
// positions and muscle functions work on that body's handle.
void bind_subspace(nb::module_& m) {
    nb::module_ s = m.def_submodule("subspace", "Subspace runtime + offline precompute helpers.");

    // No constructor or member is bound, so Python can get a Basis only from `load` and can only
    // pass it on.
    nb::class_<Basis>(s, "Basis");

    // The string caster takes a Python str; a pathlib.Path has to be converted by the caller.
    s.def(
        "load", [](const std::string& path) { return subspace::load(path); }, nb::arg("path"), kLoadDoc);

    // One call per material. Supporting another means adding a line here, and its class has to be
    // registered with nanobind for the argument to convert.
    bind_add_bodies<quoril::StableNeoHookean>(s);
    bind_add_bodies<quoril::Corotational>(s);
    bind_add_bodies<quoril::StableFung>(s);
    bind_add_bodies<quoril::NeohookeanBW>(s);
    bind_add_bodies<quoril::ARAP>(s);
    bind_add_bodies<quoril::QuadraticVolume>(s);

    // Wrapping the result in CscResult sends it through the caster above; the muscle and rest
    // operators do the same.
    s.def(
        "fem_elastic_stiffness_matrix",
        [](PyWorld& w) { return CscResult{subspace::fem_elastic_stiffness_matrix(use_world(w))}; }, nb::arg("world"),
        kElasticDoc);
    s.def(
        "fem_muscle_stiffness_matrix",
        [](PyWorld& w) { return CscResult{subspace::fem_muscle_stiffness_matrix(use_world(w))}; }, nb::arg("world"),
        kMuscleStiffnessDoc);
    // Despite the name, this returns the diagonal as a 1-D array, so Python code that needs a
    // matrix has to build one from it.
    s.def(
        "fem_mass_matrix", [](PyWorld& w) { return vector_out(subspace::fem_mass_matrix(use_world(w))); },
        nb::arg("world"), kMassDoc);
    // Goes through the std::vector caster, so Python gets a list rather than a numpy array.
    s.def(
        "fem_pinned_dofs", [](PyWorld& w) { return subspace::fem_pinned_dofs(use_world(w)); }, nb::arg("world"),
        kPinnedDoc);
    s.def(
        "fem_rest_operator", [](PyWorld& w) { return CscResult{subspace::fem_rest_operator(use_world(w))}; },
        nb::arg("world"), kRestOperatorDoc);

    // Only the z member of the state is copied out, so the returned array does not change when the
    // world steps on.
    s.def(
        "read_state",
        taking_handle("subspace.read_state", kSubspaceBody,
            [](PyWorld& w, Entity body) { return vector_out(subspace::read_state(use_world(w), body).z); }),
        nb::arg("world"), nb::arg("body"),
        "Reduced state `z` of subspace `body` after the last accepted step. Returns a length-`r` numpy array, zero "
        "before the first step.");
    // Also a copy: writing to the returned array does not move the body.
    s.def(
        "deformed_positions",
        taking_handle("subspace.deformed_positions", kSubspaceBody,
            [](PyWorld& w, Entity body) { return rows3_out(subspace::deformed_positions(use_world(w), body).value); }),
        nb::arg("world"), nb::arg("body"),
        "Current deformed node positions of subspace `body` as an (N, 3) numpy array. The rest mesh before the "
        "first step.");
    s.def(
        "num_bodies", [](PyWorld& w) { return subspace::num_bodies(use_world(w)); }, nb::arg("world"),
        "Number of subspace bodies in the world.");

    s.def(
        "add_muscle",
        taking_handle("subspace.add_muscle", kSubspaceBody,
            [](PyWorld& w, Entity body, const Rows3& directions, double stiffness) {
                // An array of shape (0, 3) has the right width but holds no fibre to use or to
                // broadcast, so it is refused before a muscle is built.
                if (directions.rows.rows() == 0)
                    throw std::invalid_argument("subspace.add_muscle: directions must be (num_elements, 3) or (1, 3)");
                SubspaceMuscle muscle;
                muscle.directions.resize(static_cast<std::size_t>(directions.rows.rows()));
                // Row i becomes entry i, so the rows have to follow the element order of the mesh.
                // Each is transposed into a column vector and kept at the length it was given.
                for (Eigen::Index i = 0; i < directions.rows.rows(); ++i)
                    muscle.directions[static_cast<std::size_t>(i)] = directions.rows.row(i).transpose();
                muscle.stiffness = stiffness;
                // A new muscle stays at 0 until `set_actuation` is called with the handle returned
                // here.
                muscle.actuation = 0.0;
                // muscle is not used again, so its direction list is moved rather than copied; for
                // curved fibres it holds one vector per element.
                return subspace::add_muscle(use_world(w), body, std::move(muscle));
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("directions"), nb::arg("stiffness"), kAddMuscleDoc);
    // Takes the muscle's own handle, of kind kSubspaceMuscle, and no body: the muscle handle alone
    // names the target, here and in `actuation`.
    s.def(
        "set_actuation",
        taking_handle("subspace.set_actuation", kSubspaceMuscle,
            [](PyWorld& w, Entity muscle, double value) { subspace::set_actuation(use_world(w), muscle, value); }),
        nb::arg("world"), nb::arg("muscle"), nb::arg("value"), kSetActuationDoc);
    s.def(
        "actuation",
        taking_handle("subspace.actuation", kSubspaceMuscle,
            [](PyWorld& w, Entity muscle) { return subspace::actuation(use_world(w), muscle); }),
        nb::arg("world"), nb::arg("muscle"), kActuationDoc);
    s.def(
        "num_muscles", [](PyWorld& w, Entity body) { return subspace::num_muscles(use_world(w), body); },
        nb::arg("world"), nb::arg("body"), kNumMusclesDoc);
}

}  // namespace quoril::python
