import os
import pathlib
import re

import numpy as np
import pytest

import _quoril as q


def test_empty_meshes():
    h = q.HexMesh()
    assert (h.num_nodes, h.num_elems, h.vertices.shape, h.hexes.shape) == (0, 0, (0, 3), (0, 8))
    t = q.TetMesh()
    assert (t.num_nodes, t.num_elems, t.vertices.shape, t.tets.shape) == (0, 0, (0, 3), (0, 4))


def test_beam_meshes():
    h = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    assert (h.num_nodes, h.num_elems) == (8, 1)
    assert set(np.unique(h.vertices)) == {0.0, 1.0}
    assert h.hexes.dtype == np.int32
    t = q.make_beam_tet_mesh(size=(1.0, 1.0, 1.0), res=(1, 1, 1))
    assert (t.num_nodes, t.num_elems) == (8, 6)
    for make in (q.make_beam_hex_mesh, q.make_beam_tet_mesh):
        with pytest.raises(ValueError, match="^make_beam_hex_mesh: resolution must be positive$"):
            make((1.0, 1.0, 1.0), (1, 0, 1))


def test_arrays_view_the_mesh():
    h = q.make_beam_hex_mesh((2.0, 1.0, 1.0), (2, 1, 1))
    h.vertices[0, 0] = 5.0
    assert h.vertices[0, 0] == 5.0
    v = h.vertices
    del h
    assert v[0, 0] == 5.0  # the view keeps its mesh alive
    with pytest.raises(AttributeError):
        q.HexMesh().vertices = np.zeros((0, 3))


def test_transform_mesh():
    h = q.make_beam_hex_mesh((1.0, 2.0, 3.0), (1, 2, 3))
    same = q.transform_mesh(h)
    assert same is not h
    np.testing.assert_array_equal(same.vertices, h.vertices)
    np.testing.assert_array_equal(same.hexes, h.hexes)
    shifted = q.transform_mesh(h, t=(1, 2, 3))
    np.testing.assert_array_equal(shifted.vertices, h.vertices + [1, 2, 3])
    A = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 2.0]])
    for a in (A, np.asfortranarray(A)):
        out = q.transform_mesh(h, A=a, t=[1.0, 0.0, 0.0])
        np.testing.assert_allclose(out.vertices, h.vertices @ A.T + [1, 0, 0])
    t = q.make_beam_tet_mesh((1, 1, 1), (1, 1, 1))
    np.testing.assert_array_equal(q.transform_mesh(t, A=2 * np.eye(3)).vertices, 2 * t.vertices)


def test_make_mesh_from_arrays():
    v = np.asfortranarray(np.random.default_rng(0).random((8, 3)))
    hexes = np.arange(8, dtype=np.int64).reshape(1, 8)
    h = q.make_hex_mesh(v, hexes)
    np.testing.assert_array_equal(h.vertices, v)
    np.testing.assert_array_equal(h.hexes, hexes)
    ro = v.copy()
    ro.flags.writeable = False
    q.make_hex_mesh(vertices=ro, hexes=hexes)
    with pytest.raises(TypeError):
        q.make_hex_mesh(np.zeros((8, 2)), hexes)
    with pytest.raises(TypeError):
        q.make_hex_mesh(v, "no")
    t = q.make_tet_mesh(np.eye(4, 3), np.array([[0, 1, 2, 3]]))
    assert (t.num_nodes, t.num_elems) == (4, 1)


def test_triangle_components():
    assert list(q.triangle_components(np.array([[0, 1, 2], [2, 3, 4]], dtype=np.int32))) == [0, 0]
    out = q.triangle_components(np.array([[0, 1, 2], [3, 4, 5]]))
    assert out.dtype == np.int32 and list(out) == [0, 1]


def test_obj_and_msh_files(tmp_path):
    h = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (2, 2, 2))
    path = tmp_path / "beam.obj"
    q.write_hex_obj(str(path), h)
    lines = path.read_text().splitlines()
    assert sum(l.startswith("f ") for l in lines) == 6 * 4 * 2
    with pytest.raises(TypeError):
        q.write_hex_obj(path, h)  # a str is required
    with pytest.raises(RuntimeError, match="^write_tet_obj: cannot open "):
        q.write_tet_obj(str(tmp_path / "missing" / "x.obj"), q.make_beam_tet_mesh((1, 1, 1), (1, 1, 1)))

    msh = tmp_path / "one.msh"
    msh.write_text(
        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n"
        "10 0 0 0\n20 1 0 0\n30 0 1 0\n40 0 0 1\n$EndNodes\n"
        "$Elements\n1\n1 4 2 0 1 10 20 30 40\n$EndElements\n"
    )
    t = q.read_tet_msh(str(msh))
    assert (t.num_nodes, t.num_elems) == (4, 1)
    np.testing.assert_array_equal(t.vertices, [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
    X = t.vertices[t.tets[0]]
    assert np.linalg.det((X[1:] - X[0]).T) > 0
    with pytest.raises(RuntimeError, match="^read_tet_msh: "):
        q.read_tet_msh(str(tmp_path / "absent.msh"))


@pytest.mark.parametrize("binary", [False, True])
def test_msh_written_by_meshio_reads_back(tmp_path, binary):
    meshio = pytest.importorskip("meshio")
    src = q.make_beam_tet_mesh((1.0, 0.5, 0.25), (3, 2, 1))
    path = tmp_path / "beam.msh"
    meshio.write(str(path), meshio.Mesh(src.vertices, [("tetra", src.tets)]), file_format="gmsh22", binary=binary)
    back = q.read_tet_msh(str(path))
    np.testing.assert_array_equal(back.vertices, src.vertices)
    assert back.num_elems == src.num_elems
    # Same tets up to a rotation of their node order that keeps them positive.
    assert sorted(map(sorted, back.tets.tolist())) == sorted(map(sorted, src.tets.tolist()))


def test_obj_round_trips_through_meshio(tmp_path):
    meshio = pytest.importorskip("meshio")
    t = q.make_beam_tet_mesh((1.0, 1.0, 1.0), (2, 1, 1))
    path = tmp_path / "t.obj"
    q.write_tet_obj(str(path), t)
    m = meshio.read(str(path))
    np.testing.assert_allclose(m.points, t.vertices, rtol=0, atol=1e-5)
    tris = np.concatenate([c.data for c in m.cells if c.type == "triangle"])
    assert tris.shape == (2 * 2 * (2 * 1 + 1 * 1 + 2 * 1), 3)
    # Every boundary triangle is wound outward: the signed volume is the box's.
    X = m.points[tris]
    vol = np.einsum("ij,ij->i", X[:, 0], np.cross(X[:, 1], X[:, 2])).sum() / 6
    assert vol == pytest.approx(1.0, rel=1e-5)


@pytest.mark.parametrize(
    "make, bad, message",
    [
        (q.make_hex_mesh, np.array([[0, 1, 2, 3, 4, 5, 6, 8]]), "make_hex_mesh: element 0 refers to vertex 8, outside [0, 8)"),
        (q.make_hex_mesh, np.array([[0, 1, 2, 3, 4, 5, 6, -1]]), "make_hex_mesh: element 0 refers to vertex -1, outside [0, 8)"),
        (q.make_tet_mesh, np.array([[0, 1, 2, 3]]), None),
        (q.make_tet_mesh, np.array([[0, 1, 2, 3], [0, 1, 2, 9]]), "make_tet_mesh: element 1 refers to vertex 9, outside [0, 8)"),
        # Indices int32 cannot hold are refused, not wrapped onto a valid one by the dtype conversion.
        (q.make_hex_mesh, np.array([[0, 1, 2, 3, 4, 5, 6, 2**32 + 3]]),
         "make_hex_mesh: element 0 refers to vertex 4294967299, outside [0, 8)"),
        (q.make_tet_mesh, np.array([[0, 1, 2, 3], [-2**32, 1, 2, 3]]),
         "make_tet_mesh: element 1 refers to vertex -4294967296, outside [0, 8)"),
        (q.make_tet_mesh, np.array([[0, 1, 2, 3]], dtype=np.uint8), None),
    ],
)
def test_make_mesh_refuses_indices_outside_the_vertices(make, bad, message):
    v = np.zeros((8, 3))
    if message is None:
        assert make(v, bad).num_elems == 1
        return
    with pytest.raises(ValueError) as e:
        make(v, bad)
    assert str(e.value) == message


def test_solid_adders_check_indices_written_through_the_views():
    h = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    h.hexes[0, 0] = 8
    w = q.World()
    with pytest.raises(ValueError, match=r"^fem::add_hex_solid: element 0 refers to vertex 8, outside \[0, 8\)$"):
        q.fem.add_hex_solid(w, h, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    assert not w.alive(0)


from conftest import doc_text


@pytest.mark.parametrize(
    "triangles, labels",
    [
        ([[0, 1, 2], [2, 3, 4]], [0, 0]),  # sharing one vertex
        ([[3, 4, 5], [0, 1, 2]], [0, 1]),  # numbered by first triangle, not by vertex index
        # Columns past the third are not corners: a tag column naming vertex
        # 1 joins nothing.
        ([[0, 1, 2, 9], [3, 4, 5, 1]], [0, 1]),
        ([[0, 1, 2, 7, 7], [7, 8, 9, 0, 0], [4, 5, 2, 8, 8]], [0, 1, 0]),
    ],
)
def test_triangle_components_reads_the_first_three_columns(triangles, labels):
    out = q.triangle_components(np.array(triangles, dtype=np.int32))
    assert out.dtype == np.int32 and out.shape == (len(labels),)
    assert out.tolist() == labels
    # The argument is copied: a non-contiguous slice gives the same answer.
    wide = np.zeros((len(triangles), 2 * len(triangles[0])), dtype=np.int32)
    wide[:, ::2] = triangles
    assert q.triangle_components(wide[:, ::2]).tolist() == labels


@pytest.mark.parametrize("bad", [np.zeros((2, 2), dtype=np.int32), np.array([[0, -1, 2]], dtype=np.int32),
                                 np.array([[0, 1, 2**32]]), np.array([[0, 1, -2**32]])])
def test_triangle_components_refuses_what_is_no_triangle(bad):
    with pytest.raises(RuntimeError, match="^triangle_components: "):
        q.triangle_components(bad)


def test_a_body_sees_a_coordinate_written_through_the_view():
    h = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    h.vertices[0, 0] = -0.25
    w = q.World()
    body = q.fem.add_hex_solid(w, h, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    assert q.fem.read_positions(w, body)[0, 0] == -0.25


def test_transform_of_a_mirror_keeps_the_connectivity():
    t = q.make_beam_tet_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    m = q.transform_mesh(t, A=np.diag([-1.0, 1.0, 1.0]))
    np.testing.assert_array_equal(m.tets, t.tets)
    np.testing.assert_array_equal(m.vertices[:, 0], -t.vertices[:, 0])


MESH_DOCS = [
    ("transform_mesh",
     "A copy of the mesh with every vertex mapped through X -> A X + t. A body's rest geometry is fixed once it is "
     "created, so this is how a body is placed: transform the mesh, then build the body from it."),
    ("make_beam_hex_mesh", "Structured axis-aligned hex mesh; `size` is (Lx, Ly, Lz), `res` is (nx, ny, nz)."),
    ("write_hex_obj", ""),
    ("make_hex_mesh",
     "Wrap externally-built (vertices, hexes) arrays into a HexMesh. Use this when reading via `meshio` from Python."),
    ("make_beam_tet_mesh",
     "Structured axis-aligned tet mesh (6-tet Kuhn decomposition per hex cell). `size` is (Lx, Ly, Lz), `res` is "
     "(nx, ny, nz)."),
    ("write_tet_obj", ""),
    ("triangle_components",
     "Connected component (through shared vertices) of each row of a (F, 3) triangle array, numbered from 0 in order "
     "of each component's first triangle. Splits a solid's boundary into its outer surface and the surface of each "
     "internal void."),
    ("read_tet_msh",
     "Read a Gmsh .msh file (format 2.2) and return the contained tet mesh. Only 4-node tetrahedra are extracted; "
     "orientation is fixed to det([X1-X0|X2-X0|X3-X0]) > 0."),
    ("make_tet_mesh",
     "Wrap externally-built (vertices, tets) arrays into a TetMesh. Use this when reading via `meshio` from Python "
     "(TetMesh has no Python constructor for the underlying connectivity)."),
]


@pytest.mark.parametrize("name, doc", MESH_DOCS)
def test_mesh_function_docstrings(name, doc):
    assert doc_text(getattr(q, name)) == doc


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1.0, 1, 1)),  # a float resolution
        lambda: q.make_beam_tet_mesh((1.0, 1.0), (1, 1, 1)),
        lambda: q.transform_mesh(q.HexMesh(), A=[[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
        lambda: q.transform_mesh(q.HexMesh(), A=np.eye(4)),
        lambda: q.make_hex_mesh(np.zeros((8, 3, 1)), np.zeros((1, 8), dtype=np.int32)),
        lambda: q.make_tet_mesh(np.zeros((4, 3)), np.zeros((1, 3), dtype=np.int32)),
        lambda: q.read_tet_msh(b"/tmp/x.msh"),
        lambda: q.HexMesh(1),
    ],
)
def test_mesh_type_errors(call):
    with pytest.raises(TypeError):
        call()


NAN, INF = float("nan"), float("inf")
DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "msh"


def corner_tet_vertices():
    return np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=float)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: q.make_tet_mesh(np.where(np.eye(4, 3) == 1, NAN, 0.0), np.array([[0, 1, 2, 3]])),
         "make_tet_mesh: vertex 0 has a non-finite coordinate"),
        (lambda: q.make_hex_mesh(np.vstack([np.zeros((7, 3)), [[0, 0, INF]]]), np.arange(8).reshape(1, 8)),
         "make_hex_mesh: vertex 7 has a non-finite coordinate"),
        (lambda: q.transform_mesh(q.make_beam_tet_mesh((1, 1, 1), (1, 1, 1)), A=np.diag([1.0, NAN, 1.0])),
         "transform_mesh: A must be finite"),
        (lambda: q.transform_mesh(q.make_beam_hex_mesh((1, 1, 1), (1, 1, 1)), t=(0.0, 0.0, -INF)),
         "transform_mesh: t must be finite"),
        (lambda: q.transform_mesh(q.make_beam_hex_mesh((1, 1, 1), (1, 1, 1)), A=1e308 * np.eye(3), t=(1e308, 0, 0)),
         "transform_mesh: vertex 1 is not finite after the transform"),
        (lambda: q.make_beam_hex_mesh((1.0, NAN, 1.0), (1, 1, 1)),
         "make_beam_hex_mesh: size and origin must be finite"),
        (lambda: q.make_beam_tet_mesh((INF, 1.0, 1.0), (1, 1, 1)),
         "make_beam_tet_mesh: size and origin must be finite"),
    ],
)
def test_non_finite_coordinates_are_refused(call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call()


def test_a_coordinate_made_non_finite_through_the_view_is_refused_by_transform():
    h = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    h.vertices[3, 1] = NAN
    with pytest.raises(ValueError, match=r"^transform_mesh: vertex 3 is not finite after the transform$"):
        q.transform_mesh(h)


def test_msh_with_a_nan_node_is_refused_by_its_tag():
    path = str(DATA / "nan_node.msh")
    with pytest.raises(RuntimeError) as e:
        q.read_tet_msh(path)
    assert str(e.value) == f"read_tet_msh: igl::readMSH failed for {path}: node tag 30 has a non-finite coordinate"



def msh_of_unit_tets(path, apex_heights):
    """A .msh file of separate unit tets, tet k with its apex apex_heights[k] above the opposite face."""
    nodes, tets = [], []
    for k, h in enumerate(apex_heights):
        x = 2.0 * k
        nodes += [(x, 0.0, 0.0), (x + 1.0, 0.0, 0.0), (x, 1.0, 0.0), (x, 0.0, h)]
        tets.append([4 * k + 1, 4 * k + 2, 4 * k + 3, 4 * k + 4])
    lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat", "$Nodes", str(len(nodes))]
    lines += [f"{i + 1} {x!r} {y!r} {z!r}" for i, (x, y, z) in enumerate(nodes)]
    lines += ["$EndNodes", "$Elements", str(len(tets))]
    lines += [f"{k + 1} 4 2 0 1 {a} {b} {c} {d}" for k, (a, b, c, d) in enumerate(tets)]
    path.write_text("\n".join(lines + ["$EndElements", ""]))
    return str(path)


# The last tet's apex height: 4.2005e-320 gives a volume of 7e-321, which failed every step ("factorize failed");
# 1e-6 is a sliver that steps.
@pytest.mark.parametrize("height, message", [
    (4.2005e-320, r"^fem::add_tet_solid: element 100 is degenerate \(rest volume 7\.00091e-321 m\^3 against longest "
                  r"edge 1\.41421 m: det J / L\^3 is 1\.485e-320, below 1\.819e-12, too flat for any step to "
                  r"factor\)$"),
    (1e-6, None),
])
def test_a_degenerate_tet_read_from_msh_is_refused_by_its_index(tmp_path, height, message):
    mesh = q.read_tet_msh(msh_of_unit_tets(tmp_path / "tets.msh", [1.0] * 100 + [height]))
    assert mesh.num_elems == 101
    snh = q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3)
    w = q.World()
    cube = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1)), snh, 1000.0)
    count, stamp = w.entity_count, w.structure_stamp
    if message is None:
        body = q.fem.add_tet_solid(w, mesh, snh, 1000.0)
        w.step()
        assert np.isfinite(q.fem.read_positions(w, body)).all()
    else:
        with pytest.raises(ValueError, match=message):
            q.fem.add_tet_solid(w, mesh, snh, 1000.0)
        assert (w.entity_count, w.structure_stamp) == (count, stamp)
        w.step()
    assert q.fem.read_positions(w, cube)[:, 2].max() < 1.0  # the control cube falls


# Found by fuzzing: a file of one tet with a vertex 2.3e-10 off the plane of the other three (det J / L^3 of
# 8.1e-11). Alone, its stiffest mode is held by nothing but its own mass, which a direct solve's rounding of that
# stiffness outweighed at every free step (E 1e5, rho 1000, dt 0.01); 1e-6 off the plane it steps free. A pin on its
# broad face holds it: it is taken, its free step raises naming it, and pinned it steps.
@pytest.mark.parametrize("offset, raises", [(2.3e-10, True), (1e-6, False)])
def test_a_lone_sliver_read_from_msh_is_taken_and_named_where_its_free_step_fails(tmp_path, offset, raises):
    path = tmp_path / "sliver.msh"
    path.write_text("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n"
                    f"3 0 {offset!r} 0\n4 0 0 1\n$EndNodes\n$Elements\n1\n1 4 2 0 1 1 2 3 4\n$EndElements\n")
    mesh = q.read_tet_msh(str(path))
    snh = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)
    w = q.World(timestep=0.01)
    cube = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1)), snh, 1000.0)
    body = q.fem.add_tet_solid(w, mesh, snh, 1000.0)
    if raises:
        x0 = q.fem.read_positions(w, body)
        with pytest.raises(RuntimeError, match=rf"; in body {body}, its element 0 \(rest volume 3\.83333e-11 m\^3, "):
            w.step()
        np.testing.assert_array_equal(q.fem.read_positions(w, body), x0)
        q.fem.pin_face(w, body, 1, 0.0)  # its broad face, y = 0
    for _ in range(2):
        w.step()
        assert w.last_report().converged
    if not raises:
        assert q.fem.read_positions(w, body)[:, 2].max() < 1.0 - 1e-4  # it falls
    assert np.isfinite(q.fem.read_positions(w, body)).all()
    assert q.fem.read_positions(w, cube)[:, 2].max() < 1.0 - 1e-4  # the control cube falls


def test_paths_with_a_nul_byte_are_refused_for_reading_and_writing(tmp_path):
    msh = tmp_path / "cut.msh"
    msh.write_text(
        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n$EndNodes\n"
        "$Elements\n1\n1 4 0 1 2 3 4\n$EndElements\n"
    )
    q.read_tet_msh(str(msh))  # the file itself reads fine
    with pytest.raises(ValueError, match="^read_tet_msh: path contains an embedded null byte$"):
        q.read_tet_msh(str(msh) + "\0.bak")
    with pytest.raises(ValueError):  # the same refusal as Python's own
        open(str(msh) + "\0.bak")
    obj = tmp_path / "out.obj"
    with pytest.raises(ValueError, match="^write_tet_obj: path contains an embedded null byte$"):
        q.write_tet_obj(str(obj) + "\0x", q.make_beam_tet_mesh((1, 1, 1), (1, 1, 1)))
    with pytest.raises(ValueError, match="^write_hex_obj: path contains an embedded null byte$"):
        q.write_hex_obj(str(obj) + "\0x", q.make_beam_hex_mesh((1, 1, 1), (1, 1, 1)))
    assert not obj.exists()


@pytest.mark.parametrize("content, quoted", [
    (b"$Nodes\n1\n1 0 \xff\xfe 0\n$EndNodes\n", r"bad number '\\xFF\\xFE'"),
    (b"$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n$EndNodes\n$Sect\xe9\nx\n", r"missing \$EndSect\\xE9"),
])
def test_msh_errors_quote_file_bytes_escaped(tmp_path, content, quoted):
    path = tmp_path / "bytes.msh"
    path.write_bytes(b"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n" + content)
    with pytest.raises(RuntimeError, match=rf"^read_tet_msh: igl::readMSH failed for .*: {quoted}$"):
        q.read_tet_msh(str(path))


def test_msh_reader_takes_only_regular_files(tmp_path):
    for path in [str(tmp_path)] + [p for p in ("/dev/zero", "/dev/null") if os.path.exists(p)]:
        with pytest.raises(RuntimeError) as e:
            q.read_tet_msh(path)
        assert str(e.value) == f"read_tet_msh: {path} is not a regular file"
    missing = str(tmp_path / "absent.msh")
    with pytest.raises(RuntimeError) as e:
        q.read_tet_msh(missing)
    assert str(e.value) == f"read_tet_msh: igl::readMSH failed for {missing}: No such file or directory"


def _triangle():
    return np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=float)


INDEX_ARRAY_CALLS = [
    ("make_tet_mesh", lambda F: q.make_tet_mesh(corner_tet_vertices(), F[:, [0, 1, 2, 2]] + np.eye(1, 4, 3, dtype=F.dtype))),
    ("make_hex_mesh", lambda F: q.make_hex_mesh(np.zeros((8, 3)), np.arange(8).reshape(1, 8).astype(F.dtype))),
    ("triangle_components", lambda F: q.triangle_components(F)),
    ("contact.add_wall", lambda F: q.contact.add_wall(q.World(), "wall", _triangle(), F)),
    ("contact.MeshBvh", lambda F: q.contact.MeshBvh(_triangle(), F)),
    ("shells.add_shell", lambda F: q.shells.add_shell(q.World(), _triangle(), F, q.shells.ShellConfig())),
]


@pytest.mark.parametrize("name, call", INDEX_ARRAY_CALLS, ids=[c[0] for c in INDEX_ARRAY_CALLS])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.bool_])
def test_index_arrays_refuse_non_integer_dtypes(name, call, dtype):
    # A conversion would truncate 0.7 to vertex 0 and build a different mesh without a word.
    F = np.array([[0, 1, 2]])
    call(F)  # the integer array is accepted
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(F.astype(dtype) + (0.7 if dtype != np.bool_ else False))
