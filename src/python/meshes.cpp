// Mesh classes and mesh functions.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "geometry/mesh.hpp"
#include "geometry/mesh_io.hpp"
#include "geometry/mesh_topology.hpp"
#include "python/bindings.hpp"
#include "python/casters.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace {

using Vec3 = std::array<double, 3>;
using Res3 = std::array<std::int32_t, 3>;
// The row count is free and the column count is part of the type, so an array of another width is
// refused before the bound lambda runs. No memory order is requested, so elements must be read
// through a view, not the raw pointer.
template <class T, nb::ssize_t C>
using RowsIn = nb::ndarray<const T, nb::shape<-1, C>, nb::device::cpu>;
using Mat3In = nb::ndarray<const double, nb::shape<3, 3>, nb::f_contig, nb::device::cpu>;

// A writable (rows, C) view of a mesh matrix that keeps the mesh alive.
template <class Matrix>
auto matrix_view(Matrix& mat, nb::handle owner) {
    using T = typename Matrix::Scalar;
    // No strides are passed, so nanobind derives packed row-major ones from this shape; Matrix has
    // to be a row-major type with a fixed column count, or the entries would appear scrambled.
    const size_t shape[2] = {static_cast<size_t>(mat.rows()), static_cast<size_t>(Matrix::ColsAtCompileTime)};
    // The array borrows mat.data() and holds a reference to owner, which keeps the mesh but not a
    // particular buffer: a later resize of the matrix would leave existing views on released
    // memory. The builders below size the matrices before Python receives the mesh.
    return nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::c_contig>(mat.data(), 2, shape, owner);
}

// Row-by-row copy, whatever the array's strides.
template <class Dst, class Array>
void copy_rows(Dst& dst, const Array& src) {
    dst.resize(static_cast<Eigen::Index>(src.shape(0)), Dst::ColsAtCompileTime);
    auto v = src.view();
    for (size_t i = 0; i < src.shape(0); ++i)
        for (Eigen::Index j = 0; j < Dst::ColsAtCompileTime; ++j) dst(Eigen::Index(i), j) = v(i, size_t(j));
}

// A vertex at NaN or infinity makes every element around it degenerate.
void require_finite_vertices(const char* scope, const RowMatX3d& vertices, const char* what) {
    // Goes row by row to name the first bad vertex: with rows 0 and 1 finite and a NaN in row 2,
    // the message says vertex 2.
    for (Eigen::Index i = 0; i < vertices.rows(); ++i)
        if (!vertices.row(i).allFinite())
            throw std::invalid_argument(std::string(scope) + ": vertex " + std::to_string(i) + " " + what);
}

// Works on a copy, so the input mesh and arrays viewing it stay as they were and the connectivity
// carries over. A and t are checked before use, so that the error names the bad argument.
template <class Mesh>
Mesh transform(const Mesh& mesh, const std::optional<Mat3In>& A, const Vec3& t) {
    Mesh out = mesh;
    Eigen::Matrix3d a = Eigen::Matrix3d::Identity();
    // Eigen's Matrix3d is column-major, so mapping the raw pointer is right only because Mat3In
    // asks for f_contig; a row-major buffer would be read as the transpose.
    if (A) a = Eigen::Map<const Eigen::Matrix3d>(A->data());
    const Eigen::RowVector3d shift(t[0], t[1], t[2]);
    if (!a.allFinite()) throw std::invalid_argument("transform_mesh: A must be finite");
    if (!shift.allFinite()) throw std::invalid_argument("transform_mesh: t must be finite");
    // Vertices are stored as rows, hence the transpose to a column for the product and back again.
    // With A = 2I and t = (1, 0, 0), vertex (1, 2, 3) becomes (3, 4, 6).
    for (Eigen::Index i = 0; i < out.vertices.rows(); ++i)
        out.vertices.row(i) = (a * out.vertices.row(i).transpose()).transpose() + shift;
    // Finite inputs can still overflow: a coordinate of 1e200 scaled by 1e200 becomes infinite.
    // This also catches vertices that were already non-finite in the input mesh.
    require_finite_vertices("transform_mesh", out.vertices, "is not finite after the transform");
    return out;
}

// Element indices must name rows of the vertex array; checked on the caller's
// full-width values before they are narrowed into the mesh.
template <class Mesh, class Elements, nb::ssize_t C>
void take_elements(const char* scope, const Mesh& mesh, const IndexRows<C>& given, Elements& elements) {
    // The vertex matrix must already be filled, since its row count is the upper bound for each
    // index.
    const std::int64_t n = mesh.vertices.rows();
    elements.resize(given.rows.rows(), Elements::ColsAtCompileTime);
    for (Eigen::Index e = 0; e < given.rows.rows(); ++e)
        for (Eigen::Index k = 0; k < given.rows.cols(); ++k) {
            const std::int64_t v = given.rows(e, k);
            // The range is half-open: with n = 8, index 7 passes while 8 and -1 throw. Testing
            // after the narrowing would be too late, as 4294967296 would become 0 and pass for a
            // real vertex.
            if (v < 0 || v >= n)
                throw std::invalid_argument(std::string(scope) + ": element " + std::to_string(e) + " refers to vertex " +
                                            std::to_string(v) + ", outside [0, " + std::to_string(n) + ")");
            elements(e, k) = static_cast<std::int32_t>(v);
        }
}

const char* const kTransformDoc =
    "A copy of the mesh with every vertex mapped through X -> A X + t. A body's rest geometry is fixed once it is "
    "created, so this is how a body is placed: transform the mesh, then build the body from it.";

}  // namespace

void bind_meshes(nb::module_& m) {
    // `self` arrives as a handle because matrix_view needs the Python object as the array's owner.
    // Read-only applies to the attribute alone: assigning mesh.vertices fails, but writing to
    // mesh.vertices[0] changes the C++ mesh.
    nb::class_<HexMesh>(m, "HexMesh")
        .def(nb::init<>())
        .def_prop_ro("vertices",
                     [](nb::handle self) { return matrix_view(nb::cast<HexMesh&>(self).vertices, self); })
        .def_prop_ro("hexes", [](nb::handle self) { return matrix_view(nb::cast<HexMesh&>(self).hexes, self); })
        .def_prop_ro("num_nodes", [](const HexMesh& h) { return static_cast<std::int64_t>(h.num_nodes()); })
        .def_prop_ro("num_elems", [](const HexMesh& h) { return static_cast<std::int64_t>(h.num_elems()); });

    // Registered once per mesh class under one Python name; nanobind chooses the overload from the
    // type of `mesh`. None for A stands for the identity, so t alone gives a pure translation.
    m.def("transform_mesh", &transform<HexMesh>, nb::arg("mesh"), nb::arg("A") = nb::none(),
          nb::arg("t") = Vec3{0.0, 0.0, 0.0}, kTransformDoc);
    m.def(
        "make_beam_hex_mesh",
        [](const Vec3& size, const Res3& res) {
            return make_beam_hex_mesh(Eigen::Vector3d(size[0], size[1], size[2]),
                                      Eigen::Vector3i(res[0], res[1], res[2]));
        },
        nb::arg("size"), nb::arg("res"),
        "Structured axis-aligned hex mesh; `size` is (Lx, Ly, Lz), `res` is (nx, ny, nz).");
    m.def("write_hex_obj", &write_hex_obj, nb::arg("path"), nb::arg("mesh"));
    m.def(
        "make_hex_mesh",
        [](const RowsIn<double, 3>& vertices, const IndexRows<8>& hexes) {
            HexMesh mesh;
            // Vertices come first because take_elements bounds the indices by the rows copied
            // here. An exception in a later step drops the local mesh, so Python never receives a
            // half-filled one.
            copy_rows(mesh.vertices, vertices);
            require_finite_vertices("make_hex_mesh", mesh.vertices, "has a non-finite coordinate");
            take_elements("make_hex_mesh", mesh, hexes, mesh.hexes);
            return mesh;
        },
        nb::arg("vertices"), nb::arg("hexes"),
        "Wrap externally-built (vertices, hexes) arrays into a HexMesh. Use this when reading via `meshio` from "
        "Python.");

    nb::class_<TetMesh>(m, "TetMesh")
        .def(nb::init<>())
        .def_prop_ro("vertices",
                     [](nb::handle self) { return matrix_view(nb::cast<TetMesh&>(self).vertices, self); })
        .def_prop_ro("tets", [](nb::handle self) { return matrix_view(nb::cast<TetMesh&>(self).tets, self); })
        .def_prop_ro("num_nodes", [](const TetMesh& h) { return static_cast<std::int64_t>(h.num_nodes()); })
        .def_prop_ro("num_elems", [](const TetMesh& h) { return static_cast<std::int64_t>(h.num_elems()); });

    m.def("transform_mesh", &transform<TetMesh>, nb::arg("mesh"), nb::arg("A") = nb::none(),
          nb::arg("t") = Vec3{0.0, 0.0, 0.0}, kTransformDoc);
    m.def(
        "make_beam_tet_mesh",
        [](const Vec3& size, const Res3& res) {
            return make_beam_tet_mesh(Eigen::Vector3d(size[0], size[1], size[2]),
                                      Eigen::Vector3i(res[0], res[1], res[2]));
        },
        nb::arg("size"), nb::arg("res"),
        "Structured axis-aligned tet mesh (6-tet Kuhn decomposition per hex cell). `size` is (Lx, Ly, Lz), `res` is "
        "(nx, ny, nz).");
    m.def("write_tet_obj", &write_tet_obj, nb::arg("path"), nb::arg("mesh"));
    m.def(
        "triangle_components",
        [](const IndexRows<-1>& triangles) {
            // A row's first three entries are its corners; further columns
            // (per-face tags, say) do not take part. Fewer than three reach
            // the component search as they are, which refuses them.
            const Eigen::Index cols = std::min<Eigen::Index>(triangles.rows.cols(), 3);
            ColMatXi F(triangles.rows.rows(), cols);
            for (Eigen::Index i = 0; i < F.rows(); ++i)
                for (Eigen::Index j = 0; j < cols; ++j) {
                    const std::int64_t v = triangles.rows(i, j);
                    // A larger value would change in the cast below, for instance 4294967297 to 1,
                    // and would join unrelated triangles at that vertex.
                    if (v > std::numeric_limits<std::int32_t>::max())
                        throw std::runtime_error("triangle_components: vertex index out of range");
                    // Any negative index is refused as such by the search.
                    F(i, j) = v < 0 ? -1 : static_cast<std::int32_t>(v);
                }
            const Eigen::VectorXi labels = triangle_components(F);
            // The labels vector dies with this call, so its entries go to a heap buffer that the
            // NumPy array owns through the capsule. For zero labels new[] still yields a non-null
            // pointer, which a Python capsule requires.
            auto* out = new std::int32_t[static_cast<size_t>(labels.size())];
            for (Eigen::Index i = 0; i < labels.size(); ++i) out[i] = labels[i];
            nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<std::int32_t*>(p); });
            const size_t shape[1] = {static_cast<size_t>(labels.size())};
            return nb::ndarray<nb::numpy, std::int32_t, nb::ndim<1>>(out, 1, shape, owner);
        },
        nb::arg("triangles"),
        "Connected component (through shared vertices) of each row of a (F, 3) triangle array, numbered from 0 in "
        "order of each component's first triangle. Splits a solid's boundary into its outer surface and the surface "
        "of each internal void.");
    m.def("read_tet_msh", &read_tet_msh, nb::arg("path"),
          "Read a Gmsh .msh file (format 2.2) and return the contained tet mesh. Only 4-node tetrahedra are extracted; "
          "orientation is fixed to det([X1-X0|X2-X0|X3-X0]) > 0.");
    m.def(
        "make_tet_mesh",
        [](const RowsIn<double, 3>& vertices, const IndexRows<4>& tets) {
            TetMesh mesh;
            // Same order as in make_hex_mesh, for the same reason. The corner order within each
            // row is kept as given.
            copy_rows(mesh.vertices, vertices);
            require_finite_vertices("make_tet_mesh", mesh.vertices, "has a non-finite coordinate");
            take_elements("make_tet_mesh", mesh, tets, mesh.tets);
            return mesh;
        },
        nb::arg("vertices"), nb::arg("tets"),
        "Wrap externally-built (vertices, tets) arrays into a TetMesh. Use this when reading via `meshio` from Python "
        "(TetMesh has no Python constructor for the underlying connectivity).");
}

}  // namespace quoril::python
