import numpy as np
import pytest

import _quoril as q
from conftest import doc_text

e = q.embedded

V_ARG = "numpy.ndarray[dtype=float64, writable=False, shape=(*, *), order='*']"
F_ARG = "numpy.ndarray[dtype=int32, writable=False, shape=(*, *), order='*']"
SIZING = "collections.abc.Callable[[numpy.ndarray[dtype=float64, shape=(3), order='C']], float]"
ADD_DOC = (
    "Voxelize (V, F) into a hex solid. The keyword-only tail (`sizing_field`, `max_level`) configures the grid: pass "
    "a `sizing_field` callable (world point -> target edge length) with `max_level` > 0 for adaptive refinement, and "
    "`voxel_size` is then the coarsest cell size. `order` selects Q1/Q2 interpolation. `friction_mu` is the body's "
    "surface Coulomb coefficient (>= 0); 0 is frictionless."
)
PROLONG_DOC = (
    "Interpolate a per-hex-node scalar field (length = hex-node count, e.g. nodal von Mises from "
    "fem.read_von_mises(..., nodal=True)) onto the embedded surface vertices via the body's trilinear prolongation "
    "-- the same map read_embedded_surface uses for positions. Returns one value per surface vertex."
)
MATERIALS = ["StableNeoHookean", "Corotational", "StableFung", "NeohookeanBW", "ARAP", "QuadraticVolume"]


def box(lo=(0.0, 0.0, 0.0), hi=(1.0, 1.0, 1.0)):
    V = np.array([[hi[0] if c & 1 else lo[0], hi[1] if c & 2 else lo[1], hi[2] if c & 4 else lo[2]] for c in range(8)])
    F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)
    return V, F


def material():
    return q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)


def test_submodule_names_signatures_and_docstrings():
    assert e.__doc__ == "Embedded (voxelized) elasticity with Nitsche weak Dirichlet BCs."
    public = [n for n in e.__dict__ if not n.startswith("_")]
    assert public == ["add_embedded_solid", "attach_weak_pin", "set_pin_targets", "pin_targets", "pin_detached",
                      "detach_weak_pin", "read_embedded_surface", "surface_triangles", "prolong_nodal_field"]
    sigs = e.add_embedded_solid.__nb_signature__
    assert len(sigs) == 6
    defaults_seen = []
    for (sig, doc, defaults), mat in zip(sigs, MATERIALS):
        assert sig == (
            f"def add_embedded_solid(world: _quoril.World, V: {V_ARG}, F: {F_ARG}, voxel_size: float, "
            f"material: _quoril.{mat}, density: float, *, sizing_field: {SIZING} | None = \\0, max_level: int = \\1, "
            f"order: _quoril.fem.ElementOrder = \\2, friction_mu: float = \\3) -> int")
        assert doc == ADD_DOC
        assert defaults == (None, 0, q.fem.ElementOrder.Linear, 0.0)
        assert type(defaults[3]) is float
        defaults_seen.append(defaults)
    assert e.add_embedded_solid.__nb_signature__[0][2] is not None
    (sig, doc, _), = e.read_embedded_surface.__nb_signature__
    assert sig == ("def read_embedded_surface(world: _quoril.World, body: int) -> "
                   "numpy.ndarray[dtype=float64, shape=(*, 3), order='C']") and doc is None
    (sig, doc, _), = e.surface_triangles.__nb_signature__
    assert sig == ("def surface_triangles(world: _quoril.World, body: int) -> "
                   "numpy.ndarray[dtype=int32, shape=(*, 3), order='C']") and doc is None
    (sig, doc, _), = e.prolong_nodal_field.__nb_signature__
    assert sig == ("def prolong_nodal_field(world: _quoril.World, body: int, "
                   "nodal: numpy.ndarray[dtype=float64, writable=False, shape=(*), order='*']) -> "
                   "numpy.ndarray[dtype=float64, shape=(*), order='C']")
    assert doc == PROLONG_DOC and doc_text(e.prolong_nodal_field) == PROLONG_DOC


def test_weak_pin_signatures_and_docstrings():
    T_ARG = "numpy.ndarray[dtype=float64, writable=False, shape=(*, 3), order='*']"
    OUT = "numpy.ndarray[dtype=float64, shape=(*, 3), order='C']"
    expected = {
        "attach_weak_pin": (
            f"def attach_weak_pin(world: _quoril.World, body: int, pin_faces: collections.abc.Sequence[int], "
            f"initial_targets: {T_ARG}, gamma: float = \\0) -> None",
            "Attach a Nitsche weak-pin BC to `body`. A body carries at most one, so "
            "`embedded.set_pin_targets(world, body, new_targets)` addresses it by the body -- there is no separate "
            "handle to keep.", (10.0,)),
        "set_pin_targets": (
            f"def set_pin_targets(world: _quoril.World, body: int, targets: {T_ARG}) -> None",
            "Move a weak pin's targets, shape (n_input_verts, 3). Takes effect on the next step.", None),
        "pin_targets": (
            f"def pin_targets(world: _quoril.World, body: int) -> {OUT}",
            "Current target positions, shape (n_input_verts, 3).", None),
        "pin_detached": (
            "def pin_detached(world: _quoril.World, body: int) -> bool",
            "Whether detach_weak_pin has been called on this pin.", None),
        "detach_weak_pin": (
            "def detach_weak_pin(world: _quoril.World, body: int) -> None",
            "Detach a weak pin: the term it drives stops contributing (free boundary) from the next step. One-way; "
            "mirrors attach_weak_pin.", None),
    }
    for name, (sig, doc, defaults) in expected.items():
        fn = getattr(e, name)
        (got_sig, got_doc, got_defaults), = fn.__nb_signature__
        assert got_sig == sig
        assert got_doc == doc and doc_text(fn) == doc
        assert got_defaults == defaults


def subdivided_box(lo, hi, k):
    """Box surface with every face cut into k x k squares of two outward-wound triangles."""
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    index, verts, tris = {}, [], []

    def vid(p):
        key = tuple(np.round(p * 1e9).astype(np.int64))
        if key not in index:
            index[key] = len(verts)
            verts.append(p)
        return index[key]
    centre = 0.5 * (lo + hi)
    for axis in range(3):
        a, b = (axis + 1) % 3, (axis + 2) % 3
        for side in (lo[axis], hi[axis]):
            def pt(i, j):
                p = np.empty(3)
                p[axis], p[a], p[b] = side, lo[a] + (hi[a] - lo[a]) * i / k, lo[b] + (hi[b] - lo[b]) * j / k
                return vid(p)
            for i in range(k):
                for j in range(k):
                    for t in ([pt(i, j), pt(i + 1, j), pt(i + 1, j + 1)], [pt(i, j), pt(i + 1, j + 1), pt(i, j + 1)]):
                        n = np.cross(verts[t[1]] - verts[t[0]], verts[t[2]] - verts[t[0]])
                        if n @ (verts[t[0]] - centre) < 0:
                            t[1], t[2] = t[2], t[1]
                        tris.append(t)
    return np.array(verts), np.array(tris, dtype=np.int32)


def faces_facing(V, F, axis, sign):
    n = np.cross(V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]])
    n /= np.linalg.norm(n, axis=1)[:, None]
    return [int(f) for f in np.nonzero(sign * n[:, axis] > 0.9)[0]]


def test_weak_pin_attach_read_move_detach():
    w = q.World()
    V, F = subdivided_box((0, 0, 0), (0.4, 0.4, 0.4), 2)
    body = e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0)
    e.attach_weak_pin(w, body, faces_facing(V, F, 2, 1.0), V)
    T = e.pin_targets(w, body)
    assert T.shape == V.shape and T.dtype == np.float64 and T.flags.c_contiguous
    np.testing.assert_array_equal(T, V)
    T[0, 0] = 7.0  # a copy: the pin is untouched
    assert e.pin_targets(w, body)[0, 0] == V[0, 0]
    assert e.pin_detached(w, body) is False
    e.detach_weak_pin(w, body)
    assert e.pin_detached(w, body) is True
    moved = V + [0.0, 0.0, 0.1]
    e.set_pin_targets(w, body, moved)
    np.testing.assert_array_equal(e.pin_targets(w, body), moved)
    assert e.pin_detached(w, body) is True
    e.attach_weak_pin(w, body, [0], V, gamma=50.0)
    assert e.pin_detached(w, body) is False
    np.testing.assert_array_equal(e.pin_targets(w, body), V)


def test_weak_pin_refusals_leave_the_world_unchanged_and_a_control_body_moves():
    w = q.World()
    control = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1)), material(),
                                  1000.0)
    plain = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1)), material(),
                                1000.0)
    V, F = subdivided_box((0, 0, 0), (0.4, 0.4, 0.4), 2)
    body = e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0)
    top = faces_facing(V, F, 2, 1.0)
    e.attach_weak_pin(w, body, top, V)
    w.step()  # a structural change from here on would make step() refuse
    z0 = q.fem.read_positions(w, control)[:, 2].mean()
    nan_t = V.copy()
    nan_t[1, 2] = np.nan
    cases = [
        (lambda: e.attach_weak_pin(w, body, [0, len(F)], V), ValueError, rf"pin_faces\[1\] = {len(F)}"),
        (lambda: e.attach_weak_pin(w, body, [-1], V), ValueError, r"pin_faces\[0\] = -1"),
        (lambda: e.attach_weak_pin(w, body, top, V, gamma=0.0), ValueError, "gamma must be finite and > 0"),
        (lambda: e.attach_weak_pin(w, body, top, V, gamma=float("nan")), ValueError, "gamma"),
        (lambda: e.attach_weak_pin(w, body, top, V, gamma=float("inf")), ValueError, "gamma"),
        (lambda: e.attach_weak_pin(w, body, top, V[:-1]), ValueError, r"initial_targets must have shape"),
        (lambda: e.attach_weak_pin(w, body, top, nan_t), ValueError, "initial_targets must be finite"),
        (lambda: e.attach_weak_pin(w, body, top, V[:, :2]), TypeError, "incompatible function arguments"),
        (lambda: e.attach_weak_pin(w, body, top + top[:1], V), ValueError,
         rf"pin_faces\[{len(top)}\] = {top[0]} repeats pin_faces\[0\]; list each face once"),
        (lambda: e.attach_weak_pin(w, body, np.array(top, dtype=float), V), TypeError,
         "incompatible function arguments"),
        (lambda: e.attach_weak_pin(w, plain, [0], V), RuntimeError, "has no EmbeddedSurface"),
        (lambda: e.set_pin_targets(w, body, V[:-1]), ValueError, "shape mismatch"),
        (lambda: e.set_pin_targets(w, body, nan_t), ValueError, "targets must be finite"),
        (lambda: e.set_pin_targets(w, plain, V), RuntimeError, "Entity"),
        (lambda: e.pin_targets(w, plain), RuntimeError, "Entity"),
        (lambda: e.pin_detached(w, plain), RuntimeError, "Entity"),
        (lambda: e.detach_weak_pin(w, plain), RuntimeError, "Entity"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()
        np.testing.assert_array_equal(e.pin_targets(w, body), V)
        assert e.pin_detached(w, body) is False
    w.step()
    w.step()
    assert q.fem.read_positions(w, control)[:, 2].mean() < z0 - 1e-4


def test_a_pinned_body_hangs_follows_its_moved_pin_and_falls_once_released():
    w = q.World(timestep=0.01)
    V, F = subdivided_box((0, 0, 0), (0.4, 0.4, 0.4), 4)
    body = e.add_embedded_solid(w, V, F, 0.2, material(), 500.0)
    e.attach_weak_pin(w, body, faces_facing(V, F, 2, 1.0), V, gamma=100.0)
    for _ in range(30):
        w.step()
    S = e.read_embedded_surface(w, body)
    top = V[:, 2] > 0.399
    assert abs(S[top, 2] - 0.4).max() < 5e-3  # held
    e.set_pin_targets(w, body, V + [0.02, 0.0, 0.0])
    np.testing.assert_array_equal(e.read_embedded_surface(w, body), S)  # nothing until the next step
    for _ in range(30):
        w.step()
    assert e.read_embedded_surface(w, body)[top, 0].mean() > V[top, 0].mean() + 0.015
    e.detach_weak_pin(w, body)
    z = [e.read_embedded_surface(w, body)[:, 2].mean()]
    for _ in range(10):
        w.step()
        z.append(e.read_embedded_surface(w, body)[:, 2].mean())
    assert z[-1] < z[0] - 0.5 * 9.81 * 0.1**2 * 0.5


def test_add_and_read_back():
    w = q.World()
    V, F = box((0.1, 0.1, 0.1), (0.9, 0.9, 0.9))
    body = e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0)
    assert isinstance(body, int) and body >= 0 and w.alive(body)
    S = e.read_embedded_surface(w, body)
    assert S.shape == (8, 3) and S.dtype == np.float64 and S.flags.c_contiguous
    np.testing.assert_allclose(S, V, atol=1e-13)
    T = e.surface_triangles(w, body)
    assert T.dtype == np.int32 and np.array_equal(T, F)
    n = len(q.fem.read_positions(w, body))
    np.testing.assert_allclose(e.prolong_nodal_field(w, body, np.ones(n)), np.ones(8), atol=1e-14)
    with pytest.raises(ValueError, match=rf"nodal field length \({n + 1}\) must equal the hex-node count \({n}\)"):
        e.prolong_nodal_field(w, body, np.ones(n + 1))
    # Conversions: float32 V, int64 F, Fortran order, an int for the order.
    b2 = e.add_embedded_solid(w, np.asfortranarray(V.astype(np.float32)), F.astype(np.int64), 0.2, q.ARAP(
        youngs_modulus=1e5, poisson_ratio=0.3), 1000.0, order=1, friction_mu=0.3)
    assert len(q.fem.read_positions(w, b2)) > n
    with pytest.raises(TypeError):
        e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0, q.fem.ElementOrder.Quadratic)
    # A plain FEM body reads back empty.
    solid = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1, 1, 1), (1, 1, 1)), material(), 1000.0)
    assert e.read_embedded_surface(w, solid).shape == (0, 3)
    assert e.surface_triangles(w, solid).shape == (0, 3)
    assert e.prolong_nodal_field(w, solid, np.ones(3)).shape == (0,)


def test_sizing_callable_is_called_with_points_and_takes_the_adaptive_path():
    w = q.World()
    V, F = box((0.0, 0.0, 0.0), (0.8, 0.4, 0.4))
    seen = []

    def sizing(p):
        seen.append(p)
        return 0.05
    body = e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0, sizing_field=sizing, max_level=2)
    assert seen and all(isinstance(p, np.ndarray) and p.dtype == np.float64 and p.shape == (3,) for p in seen)
    assert len(q.fem.read_positions(w, body)) > 5 * 3 * 3  # refined beyond the base lattice
    # Without a sizing field max_level is not read; with one it is checked.
    e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0, max_level=-1)
    with pytest.raises(ValueError, match="adaptive_voxelize_trimesh: max_level must be >= 0"):
        e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0, sizing_field=sizing, max_level=-1)
    calls = len(seen)
    w.step()  # the hanging nodes reach the solver as eliminated DOFs
    assert len(seen) == calls  # the callable is not kept
    S = e.read_embedded_surface(w, body)
    assert np.isfinite(S).all() and S[:, 2].mean() < V[:, 2].mean()


def test_bad_inputs_leave_the_world_unchanged():
    w = q.World()
    control = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1)), material(), 1000.0)
    w.step()  # a structural change from here on would make step() refuse
    z0 = q.fem.read_positions(w, control)[:, 2].mean()
    V, F = box()
    bad_f = F.copy()
    bad_f[3, 1] = 99
    nan_v = V.copy()
    nan_v[2, 0] = np.nan

    def raising(p):
        raise KeyError("no size here")
    cases = [
        (dict(V=V, F=bad_f, voxel_size=0.5), ValueError, "refers to vertex 99"),
        (dict(V=V, F=F.astype(np.int64) + 2**33, voxel_size=0.5), ValueError, "outside"),
        (dict(V=nan_v, F=F, voxel_size=0.5), ValueError, "non-finite"),
        (dict(V=V[:, :2], F=F, voxel_size=0.5), ValueError, "voxelize_trimesh: V must be Nx3 and F must be Nx3"),
        (dict(V=V, F=F, voxel_size=0.0), ValueError, "base_voxel_size must be > 0"),
        (dict(V=V, F=F, voxel_size=float("nan")), ValueError, "base_voxel_size must be > 0"),
        (dict(V=V, F=F, voxel_size=float("inf")), ValueError, "base_voxel_size must be finite"),
        (dict(V=V, F=F, voxel_size=0.5, friction_mu=-1.0), ValueError, "friction_mu must be >= 0"),
        (dict(V=V, F=F, voxel_size=0.5, sizing_field=lambda p: 0.1, max_level=1, order=q.fem.ElementOrder.Quadratic),
         ValueError, "sizing_field"),
        (dict(V=V, F=F[:0], voxel_size=0.5), RuntimeError, "zero hex cells"),
        (dict(V=V, F=F, voxel_size=0.5, sizing_field=raising, max_level=1), KeyError, "no size here"),
        (dict(V=V, F=F, voxel_size=0.5, sizing_field=lambda p: "big", max_level=1), TypeError, "sizing_field must return a float"),
        (dict(V=V, F=F, voxel_size=0.5, sizing_field=lambda p: float("nan"), max_level=1), ValueError,
         r"^embedded::add_embedded_solid: sizing_field returned nan at \(-?[0-9.e+-]+, -?[0-9.e+-]+, -?[0-9.e+-]+\); "
         "it must return a target edge length$"),
        # Triangles of a non-integer dtype are refused, not truncated (0.7 would become vertex 0).
        (dict(V=V, F=F.astype(float), voxel_size=0.5), TypeError, "incompatible function arguments"),
        (dict(V=V, F=F + 0.7, voxel_size=0.5), TypeError, "incompatible function arguments"),
        (dict(V=V, F=F.astype(np.float32), voxel_size=0.5), TypeError, "incompatible function arguments"),
        (dict(V=V, F=F.astype(bool), voxel_size=0.5), TypeError, "incompatible function arguments"),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc, match=text):
            e.add_embedded_solid(w, material=material(), density=1000.0, **kwargs)
    w.step()
    w.step()
    assert q.fem.read_positions(w, control)[:, 2].mean() < z0 - 1e-4


def test_sizing_values_out_of_range_keep_their_clamping():
    # 0, negative and -inf ask for the finest level, +inf and anything above the base size for the base level.
    V, F = box((0.0, 0.0, 0.0), (0.8, 0.4, 0.4))
    counts = {}
    for value in (0.0, -1.0, -float("inf"), 0.05, float("inf"), 5.0, 0.2):
        w = q.World()
        body = e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0, sizing_field=lambda p, v=value: v, max_level=2)
        counts[value] = len(q.fem.read_positions(w, body))
    assert counts[0.0] == counts[-1.0] == counts[-float("inf")] == counts[0.05]
    assert counts[float("inf")] == counts[5.0] == counts[0.2] < counts[0.05]


@pytest.mark.parametrize("order", ["Linear", "Quadratic"])
@pytest.mark.parametrize("project", [False, True])
def test_a_twelve_triangle_column_hangs_from_its_top_face_like_a_strongly_pinned_one(project, order):
    # The top face is two triangles four voxels wide; the default gamma holds it,
    # also with 27-node hexes, whose face values the pin must hold everywhere.
    order = getattr(q.fem.ElementOrder, order)
    newton = q.NewtonConfig()
    newton.project_positive_definite = project
    newton.tolerance = 1e-9
    newton.max_iters = 60
    w = q.World(time_stepping="static", newton=newton)
    size = (0.1, 0.1, 0.3)
    V, F = box((0.0, 0.0, 0.0), size)
    weak = e.add_embedded_solid(w, V, F, 0.025, material(), 1000.0, order=order)
    strong = e.add_embedded_solid(w, V + [0.5, 0.0, 0.0], F, 0.025, material(), 1000.0, order=order)
    e.attach_weak_pin(w, weak, faces_facing(V, F, 2, 1.0), V)
    q.fem.pin_face(w, strong, 2, size[2])
    X = q.fem.read_positions(w, weak)
    bottom = X[:, 2] < 1e-9
    w.step()
    sag_weak = X[bottom, 2].mean() - q.fem.read_positions(w, weak)[bottom, 2].mean()
    sag_strong = X[bottom, 2].mean() - q.fem.read_positions(w, strong)[bottom, 2].mean()
    assert 1e-3 < sag_strong < 1e-2
    assert abs(sag_weak - sag_strong) < 0.01 * sag_strong
    top = V[:, 2] == size[2]
    assert np.abs(e.read_embedded_surface(w, weak)[top] - V[top]).max() < 0.02 * sag_strong


def test_embedded_body_falls_and_its_surface_follows():
    w = q.World(timestep=0.01)
    V, F = box((0.1, 0.1, 0.1), (0.9, 0.9, 0.9))
    body = e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0)
    for _ in range(3):
        w.step()
    S = e.read_embedded_surface(w, body)
    assert S[:, 2].mean() < V[:, 2].mean() - 1e-3
    np.testing.assert_allclose(S[:, :2], V[:, :2], atol=1e-9)


def test_a_cable_rides_on_the_voxels_of_an_embedded_body():
    # The cable's rest-space points are carried on the body's voxel corners.
    w = q.World(timestep=0.01)
    V, F = box((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    body = e.add_embedded_solid(w, V, F, 0.25, material(), 1000.0)
    points = np.array([[0.1, 0.5, 0.5], [0.9, 0.5, 0.5]])
    cable = q.boundary_conditions.add_cable(w, body, points)
    for _ in range(3):
        w.step()
    surface = e.read_embedded_surface(w, body)
    drop = surface[:, 2].mean() - V[:, 2].mean()
    assert drop < -1e-3
    path = q.boundary_conditions.cable_points(w, cable)
    assert path.shape == (2, 3)
    np.testing.assert_allclose(path[:, 2] - points[:, 2], drop, atol=1e-3)


@pytest.mark.parametrize("away", [0.5, 100.0])
def test_a_cable_outside_an_embedded_body_is_refused_at_the_call(away):
    # Clamped onto the nearest voxel, such a cable would read a length of 0 and do nothing.
    def scene():
        w = q.World(timestep=0.01)
        control = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1)), material(), 1000.0)
        V, F = box((0.1, 0.1, 0.1), (0.9, 0.9, 0.9))
        body = e.add_embedded_solid(w, V, F, 0.2, material(), 1000.0)
        return w, control, body

    reference, ref_control, ref_body = scene()
    w, control, body = scene()
    alive = [h for h in range(16) if w.alive(h)]
    outside = np.array([[0.2, 0.5, 0.5], [0.9 + away, 0.5, 0.5]])
    with pytest.raises(ValueError, match=r"^embedded::locate_rest_points: point 1 lies inside no voxel of the body "
                                         r"\([0-9.e+-]+ m from the nearest, more than one voxel of 0\.2 m\)$"):
        q.boundary_conditions.add_cable(w, body, outside)
    assert [h for h in range(16) if w.alive(h)] == alive
    assert q.boundary_conditions.num_cables(w, body) == 0
    # Within one voxel of the voxels (a surface point just past the lattice) is taken, on both worlds.
    near = np.array([[0.2, 0.5, 0.5], [0.95, 0.5, 0.5]])
    cable = q.boundary_conditions.add_cable(w, body, near)
    assert cable == q.boundary_conditions.add_cable(reference, ref_body, near)
    for _ in range(2):
        w.step()
        reference.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, control), q.fem.read_positions(reference, ref_control))
    np.testing.assert_array_equal(e.read_embedded_surface(w, body), e.read_embedded_surface(reference, ref_body))
    assert q.fem.read_positions(w, control)[:, 2].max() < 0.2 - 1e-4  # it falls
    assert q.boundary_conditions.cable_length(w, cable) > 0.7
