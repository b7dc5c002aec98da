import os
import subprocess
import sys
import zipfile

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse

import _quoril as q
from conftest import doc_text

s = q.subspace


def cube():
    return q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))


def archive(path, n, basis, kind=b"modal", r_modal=None, num_handles=0, saver=np.savez, **overrides):
    B = basis
    d = dict(
        x0=np.zeros(3 * n),
        B=B,
        num_nodes=np.array([n], np.int32),
        r_modal=np.array([B.shape[1] - 12 * num_handles if r_modal is None else r_modal], np.int32),
        num_handles=np.array([num_handles], np.int32),
        basis_kind=np.frombuffer(kind, np.uint8),
        mesh_hash=np.zeros(32, np.uint8),
    )
    d.update(overrides)
    with open(path, "wb") as f:
        saver(f, **d)
    return str(path)


def translation(n):
    B = np.zeros((3 * n, 3))
    for c in range(3):
        B[c::3, c] = 1.0
    return B


def affine_handle(vertices):
    n = len(vertices)
    B = np.zeros((3 * n, 12))
    aug = np.column_stack([np.ones(n), vertices])
    for j in range(4):
        for c in range(3):
            B[c::3, 3 * j + c] = aug[:, j]
    return B


MATERIAL = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)


def test_load_returns_an_opaque_handle_shared_by_bodies(tmp_path):
    mesh = cube()
    basis = s.load(archive(tmp_path / "t.basis", 8, np.asfortranarray(translation(8)), saver=np.savez_compressed))
    assert type(basis).__name__ == "Basis"
    assert not [a for a in dir(basis) if not a.startswith("_")]
    with pytest.raises(TypeError):
        s.Basis()
    w = q.World()
    assert s.num_bodies(w) == 0
    a = s.add_hex_body(w, mesh, MATERIAL, 1000.0, basis)
    b = s.add_hex_body(w, mesh, q.Corotational(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0, basis, project_positive_definite=False, friction_mu=0.3)
    assert s.num_bodies(w) == 2 and a != b
    for body in (a, b):
        z = s.read_state(w, body)
        assert z.dtype == np.float64 and z.shape == (3,) and not z.any()
        x = s.deformed_positions(w, body)
        assert x.shape == (8, 3) and x.flags.c_contiguous
        np.testing.assert_array_equal(x, mesh.vertices)
    # The results are copies.
    s.read_state(w, a)[:] = 5.0
    assert not s.read_state(w, a).any()


def test_argument_forms_are_refused_by_the_binding(tmp_path):
    basis = s.load(archive(tmp_path / "t.basis", 8, translation(8)))
    w = q.World()
    tet = q.make_beam_tet_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    for bad in (
        lambda: s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis, True),
        lambda: s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis, project_positive_definite=1),
        lambda: s.add_hex_body(w, tet, MATERIAL, 1000.0, basis),
        lambda: s.add_tet_body(w, tet, object(), 1000.0, basis),
        lambda: s.load(str(tmp_path / "t.basis").encode()),
        lambda: s.read_state(w, -1),
    ):
        with pytest.raises(TypeError):
            bad()
    assert s.num_bodies(w) == 0


@pytest.mark.parametrize("scheme", ["backward_euler", "bdf2", "quasi_static"])
@pytest.mark.parametrize("handles", [False, True])
def test_bodies_fall_under_gravity_as_rest_plus_B_z(tmp_path, scheme, handles):
    mesh = cube()
    B = affine_handle(mesh.vertices) if handles else translation(8)
    kind = b"handles" if handles else b"modal"
    basis = s.load(archive(tmp_path / "b.basis", 8, B, kind=kind, num_handles=1 if handles else 0))
    g = np.array([0.0, 0.0, -9.81])
    dt = 0.01
    w = q.World(timestep=dt, gravity=tuple(g), time_stepping=scheme)
    body = s.add_hex_body(w, mesh, MATERIAL, 1000.0, basis)
    z, z_prev, v, v_prev = np.zeros(3), np.zeros(3), np.zeros(3), np.zeros(3)
    for step in range(4):
        w.step()
        if scheme == "bdf2" and step > 0:
            z_hat, h = 4 / 3 * z - 1 / 3 * z_prev, 2 / 3 * dt
            z_tilde = z_hat + h * (4 / 3 * v - 1 / 3 * v_prev)
        else:
            z_hat, h = z, dt
            z_tilde = z + dt * v
        z_new = z_tilde + h * h * g
        z_prev, v_prev = z, v
        v = np.zeros(3) if scheme == "quasi_static" else (z_new - z_hat) / h
        z = z_new
        state = s.read_state(w, body)
        np.testing.assert_allclose(state[:3], z, rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(s.deformed_positions(w, body), mesh.vertices + (B @ state).reshape(-1, 3),
                                   rtol=1e-14, atol=1e-14)
        np.testing.assert_allclose(s.deformed_positions(w, body), mesh.vertices + z, rtol=1e-12, atol=1e-14)


# A cantilever: two affine handles (aug = (x, y, z, 1)) whose weights x / L and
# (x / L)^3 vanish at the clamped end x = 0. Run as a script, it writes z.
CANTILEVER = r"""
import sys
import numpy as np
import _quoril as q

def cantilever(basis_path):
    newton = q.NewtonConfig(tolerance=1e-3, criterion=q.ConvergenceCriterion.GradientInfNorm, max_iters=60)
    w = q.World(time_stepping="static", newton=newton)
    mesh = q.make_beam_hex_mesh((4.0, 1.0, 1.0), (4, 1, 1))
    material = q.StableNeoHookean(youngs_modulus=2.6e4, poisson_ratio=0.3)
    body = q.subspace.add_hex_body(w, mesh, material, 60.0, q.subspace.load(basis_path),
                                   project_positive_definite=False)
    for _ in range(2):
        w.step()
    return q.subspace.read_state(w, body), q.subspace.deformed_positions(w, body)

if __name__ == "__main__":
    np.save(sys.argv[2], cantilever(sys.argv[1])[0])
"""


def cantilever_handles(vertices, length=4.0):
    n = len(vertices)
    s_ = vertices[:, 0] / length
    B = np.zeros((3 * n, 24))
    aug = np.column_stack([vertices, np.ones(n)])
    for k, w in enumerate((s_, s_ ** 3)):
        for j in range(4):
            for c in range(3):
                B[c::3, 12 * k + 3 * j + c] = w * aug[:, j]
    return B


def test_handles_path_matches_the_forced_generic_path_in_a_subprocess(tmp_path, monkeypatch):
    monkeypatch.delenv("QUORIL_SUBSPACE_FORCE_SCALAR", raising=False)
    mesh = q.make_beam_hex_mesh((4.0, 1.0, 1.0), (4, 1, 1))
    path = archive(tmp_path / "c.basis", len(mesh.vertices), cantilever_handles(mesh.vertices), kind=b"handles",
                   num_handles=2)
    scene = {}
    exec(compile(CANTILEVER, "cantilever", "exec"), scene)
    z, x = scene["cantilever"](path)
    # The beam sags under gravity and bends: its free end drops, its clamped end stays.
    assert x[:, 2].min() < -0.05
    np.testing.assert_array_equal(x[mesh.vertices[:, 0] == 0.0], mesh.vertices[mesh.vertices[:, 0] == 0.0])

    script = tmp_path / "cantilever.py"
    script.write_text(CANTILEVER)
    out = tmp_path / "z.npy"
    env = dict(os.environ, QUORIL_SUBSPACE_FORCE_SCALAR="1", PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, str(script), path, str(out)], env=env, check=True, timeout=120)
    z_generic = np.load(out)
    np.testing.assert_allclose(z_generic, z, rtol=1e-8, atol=1e-10 * np.abs(z).max())


def test_archive_errors_are_runtime_errors(tmp_path):
    B = translation(8)
    cases = [
        (dict(num_nodes=np.array([8], np.int64)), "subspace::load: entry 'num_nodes' wrong dtype size"),
        (dict(B=B.astype(np.float32)), "subspace::load: 'B' wrong dtype"),
        (dict(B=B.ravel()), r"subspace::load: 'B' shape != \(3\*N, r_total\)"),
        (dict(x0=np.zeros(23)), "subspace::load: 'x0' shape/dtype mismatch"),
        (dict(mesh_hash=np.zeros(3, np.uint8)), r"subspace::load: 'mesh_hash' must be uint8\[32\]"),
    ]
    for i, (override, message) in enumerate(cases):
        path = archive(tmp_path / f"bad{i}.basis", 8, B, **override)
        with pytest.raises(RuntimeError, match="^" + message + "$"):
            s.load(path)
    good = archive(tmp_path / "good.basis", 8, B)
    with open(good, "rb") as f:
        data = f.read()
    with open(tmp_path / "truncated.basis", "wb") as f:
        f.write(data[: len(data) // 2])
    with pytest.raises(RuntimeError, match="^npz: cannot read '"):
        s.load(str(tmp_path / "truncated.basis"))
    with pytest.raises(RuntimeError, match="^npz: cannot read '"):
        s.load(str(tmp_path / "missing.basis"))
    with zipfile.ZipFile(tmp_path / "nob.basis", "w") as z:
        with zipfile.ZipFile(good) as src:
            for name in src.namelist():
                if name != "B.npy":
                    z.writestr(name, src.read(name))
    with pytest.raises(RuntimeError, match="^subspace::load: missing entry 'B'$"):
        s.load(str(tmp_path / "nob.basis"))


def test_bad_input_leaves_the_world_unchanged(tmp_path):
    mesh = cube()
    basis = s.load(archive(tmp_path / "t.basis", 8, translation(8)))
    w = q.World(timestep=0.01)
    control = s.add_hex_body(w, mesh, MATERIAL, 1000.0, basis)
    with pytest.raises(ValueError, match=r"^fem: a hex_q1 body needs a positive density$"):
        s.add_hex_body(w, mesh, MATERIAL, -1.0, basis)
    with pytest.raises(ValueError, match=r"^fem::add_hex_solid: friction_mu must be >= 0$"):
        s.add_hex_body(w, mesh, MATERIAL, 1000.0, basis, friction_mu=-0.5)
    assert s.num_bodies(w) == 1
    # A plain solid, and a handle that names no entity of this world.
    plain = q.fem.add_hex_solid(w, mesh, MATERIAL, 1000.0)
    w.step()
    assert s.read_state(w, control)[2] < 0.0
    with pytest.raises(RuntimeError) as info:
        s.read_state(w, plain)
    assert str(info.value) == f"Entity{{{plain}}} has no ReducedState"
    with pytest.raises(RuntimeError, match=r"^Entity\{12345\} is not an entity of this world$"):
        s.deformed_positions(w, 12345)


def test_node_count_mismatch_is_reported_at_the_call(tmp_path):
    basis = s.load(archive(tmp_path / "t.basis", 12, translation(12)))
    w = q.World()
    with pytest.raises(ValueError, match=r"^subspace::add_hex_body: basis num_nodes \(12\) does not "
                                         r"match world body num_nodes \(8\)$"):
        s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis)
    assert s.num_bodies(w) == 0


def test_docstrings():
    assert s.__doc__ == "Subspace runtime + offline precompute helpers."
    assert "Parse a .basis file into an opaque `Basis` handle." in s.load.__doc__
    assert "Tet counterpart of `add_hex_body`." in s.add_tet_body.__doc__
    assert "Number of subspace bodies in the world." in s.num_bodies.__doc__


# ---- the submodule's face -------------------------------------------------------------------------------------------

W = "_quoril.World"
VEC = "numpy.ndarray[dtype=float64, shape=(*), order='C']"
ROWS3 = "numpy.ndarray[dtype=float64, shape=(*, 3), order='C']"
RO3 = "numpy.ndarray[dtype=float64, writable=False, shape=(*, 3), order='*']"
CSC = "scipy.sparse.csc_matrix[float]"
MATERIALS = ["StableNeoHookean", "Corotational", "StableFung", "NeohookeanBW", "ARAP", "QuadraticVolume"]

ADD_HEX_DOC = ("Add a Q1 hex subspace body carrying `basis` (from `subspace.load`). The composer activates the subspace "
               "module automatically when any world body has this tag.")
FUNCTIONS = {
    "load": ("(path: str) -> _quoril.subspace.Basis",
             "Parse a .basis file into an opaque `Basis` handle. Pass the result to `add_hex_body` / `add_tet_body`. "
             "Cache the handle to share one basis across multiple bodies without re-parsing."),
    "fem_elastic_stiffness_matrix": (f"(world: {W}) -> {CSC}",
                                     "Elastic stiffness (3N, 3N) at the rest configuration of the world's single FEM "
                                     "solid -- the elastic block of `fem_rest_operator`."),
    "fem_muscle_stiffness_matrix": (f"(world: {W}) -> {CSC}",
                                    "Muscle stiffness (3N, 3N) at rest: `sum_muscles A_musc`, without the elastic "
                                    "block. Only the activation-mode solve needs this alone (its rest contraction "
                                    "force is `-A_musc x0`); the eigenproblem wants `fem_rest_operator`."),
    "fem_mass_matrix": (f"(world: {W}) -> {VEC}",
                        "Lumped nodal mass of the world's single FEM solid as a length-3N diagonal, each node's mass "
                        "repeated 3 times (scalar-DOF indexable)."),
    "fem_pinned_dofs": (f"(world: {W}) -> list[int]",
                        "Sorted scalar DOF indices the world pinned via `fem.pin_face`. Slice these out before a "
                        "generalised eigensolve."),
    "fem_rest_operator": (f"(world: {W}) -> {CSC}",
                          "Full-space rest stiffness operator (3N, 3N) of the world's single FEM solid: the elastic K "
                          "plus every muscle (`add_muscle`) the world declares, at the gain it is simulated with. This "
                          "is the operator the basis is decomposed from, so declaring a muscle on the precompute world "
                          "is all it takes for the basis to account for it. Attachments are deliberately excluded -- a "
                          "bond is a both-sided coupled term whose stiffness on the follower depends on how freely its "
                          "anchor moves, so folding a grounded `k I3` would delete the follower motion a movable "
                          "anchor exists to permit."),
    "read_state": (f"(world: {W}, body: int) -> {VEC}",
                   "Reduced state `z` of subspace `body` after the last accepted step. Returns a length-`r` numpy "
                   "array, zero before the first step."),
    "deformed_positions": (f"(world: {W}, body: int) -> {ROWS3}",
                           "Current deformed node positions of subspace `body` as an (N, 3) numpy array. The rest "
                           "mesh before the first step."),
    "num_bodies": (f"(world: {W}) -> int", "Number of subspace bodies in the world."),
    "add_muscle": (f"(world: {W}, body: int, directions: {RO3}, stiffness: float) -> int",
                   "Attach a muscle fiber field to `body`. `directions` is the rest-frame fiber, (num_elements, 3) "
                   "for curved fibers or (1, 3) to broadcast one direction; `stiffness` is the fixed gain. Returns "
                   "the muscle's index (its handle for `set_actuation` / `actuation`). The live actuation starts at "
                   "0.\n\nCall before building the body's basis -- the basis precompute reads the world's muscles to "
                   "build the operator it decomposes."),
    "set_actuation": (f"(world: {W}, muscle: int, value: float) -> None",
                      "Set the actuation (alpha) of `body`'s `muscle`. Scales the precomputed muscle "
                      "force/stiffness; takes effect on the next step."),
    "actuation": (f"(world: {W}, muscle: int) -> float", "Current actuation (alpha) of `body`'s `muscle`."),
    "num_muscles": (f"(world: {W}, body: int) -> int", "Number of muscles attached to subspace `body`."),
}


def test_submodule_registration_order():
    public = [n for n in s.__dict__ if not n.startswith("_")]
    assert public == ["Basis", "load", "add_hex_body", "add_tet_body", "fem_elastic_stiffness_matrix",
                      "fem_muscle_stiffness_matrix", "fem_mass_matrix", "fem_pinned_dofs", "fem_rest_operator",
                      "read_state", "deformed_positions", "num_bodies", "add_muscle", "set_actuation", "actuation",
                      "num_muscles"]
    assert s.Basis.__doc__ is None


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_and_docstring(name):
    sig, doc = FUNCTIONS[name]
    fn = getattr(s, name)
    (rendered, fdoc, defaults), = fn.__nb_signature__
    assert rendered == f"def {name}{sig}"
    assert defaults is None
    assert fdoc == doc
    assert doc_text(fn) == doc


@pytest.mark.parametrize("name, mesh, doc", [("add_hex_body", "HexMesh", ADD_HEX_DOC),
                                             ("add_tet_body", "TetMesh", "Tet counterpart of `add_hex_body`.")])
def test_body_adders_have_one_overload_per_material_with_keyword_only_tails(name, mesh, doc):
    overloads = getattr(s, name).__nb_signature__
    assert len(overloads) == len(MATERIALS)
    for (sig, fdoc, defaults), material in zip(overloads, MATERIALS):
        assert sig == (f"def {name}(world: {W}, rest_mesh: _quoril.{mesh}, material: _quoril.{material}, "
                       f"density: float, basis: _quoril.subspace.Basis, *, project_positive_definite: bool = \\0, "
                       f"friction_mu: float = \\1) -> int")
        assert fdoc == doc
        assert defaults == (True, 0.0) and type(defaults[1]) is float
    # The defaults are objects made once, at registration.
    assert getattr(s, name).__nb_signature__[0][2][1] is overloads[0][2][1]


# ---- offline precompute ---------------------------------------------------------------------------------------------

E_MOD, NU, RHO = 1e5, 0.3, 1000.0
LINEAR = q.Corotational(youngs_modulus=E_MOD, poisson_ratio=NU)  # linear elasticity at rest


def tet_beam():
    return q.make_beam_tet_mesh((1.0, 0.5, 0.5), (2, 1, 1))


def precompute_world(mesh, material=LINEAR, muscles=(), pin=False):
    w = q.World()
    add = q.fem.add_tet_solid if hasattr(mesh, "tets") else q.fem.add_hex_solid
    body = add(w, mesh, material, RHO)
    if pin:
        q.fem.pin_face(w, body, 0, 0.0)
    handles = [s.add_muscle(w, body, np.asarray(d, float), k) for d, k in muscles]
    return w, body, handles


def rigid_modes(x):
    """Three translations and three infinitesimal rotations of the nodes x (n, 3), as 3n columns."""
    n = len(x)
    cols = []
    for c in range(3):
        t = np.zeros((n, 3))
        t[:, c] = 1.0
        cols.append(t.ravel())
    for axis in np.eye(3):
        cols.append(np.cross(axis, x - x.mean(axis=0)).ravel())
    return np.column_stack(cols)


def skfem_linear_elasticity(mesh):
    skfem = pytest.importorskip("skfem")
    from skfem.models.elasticity import lame_parameters, linear_elasticity

    m = skfem.MeshTet(np.ascontiguousarray(mesh.vertices.T), np.ascontiguousarray(mesh.tets.T.astype(np.int64)))
    basis = skfem.Basis(m, skfem.ElementVector(skfem.ElementTetP1()))
    K = skfem.asm(linear_elasticity(*lame_parameters(E_MOD, NU)), basis)
    order = basis.nodal_dofs.T.reshape(-1)  # our DOF 3n + c is theirs nodal_dofs[c, n]
    return K[order][:, order]


def test_elastic_stiffness_is_the_linear_elasticity_operator_at_rest():
    mesh = tet_beam()
    w, body, _ = precompute_world(mesh)
    K = s.fem_elastic_stiffness_matrix(w)
    n3 = 3 * len(mesh.vertices)
    assert isinstance(K, scipy.sparse.csc_matrix) and K.shape == (n3, n3) and K.dtype == np.float64
    assert K.indices.dtype == np.int32 and K.indptr.dtype == np.int32
    scale = abs(K).max()
    assert abs(K - K.T).max() <= 1e-12 * scale
    R = rigid_modes(mesh.vertices)
    assert np.abs(K @ R).max() <= 1e-10 * scale
    eig = np.linalg.eigvalsh(K.toarray())
    assert np.sum(np.abs(eig) < 1e-8 * scale) == 6 and eig[6] > 1e-3 * scale
    assert abs(K - skfem_linear_elasticity(mesh)).max() <= 1e-10 * scale
    # Taken at rest: an unstepped world and the same world after steps give the same operator.
    s.add_muscle(w, body, np.array([[1.0, 0.0, 0.0]]), 1.0)
    w.step()
    assert not np.allclose(q.fem.read_positions(w, body), mesh.vertices)
    assert abs(s.fem_elastic_stiffness_matrix(w) - K).max() <= 1e-10 * scale


def test_mass_pins_and_identity_rows():
    mesh = q.make_beam_hex_mesh((1.0, 0.4, 0.2), (3, 2, 1))
    w, body, _ = precompute_world(mesh, pin=True)
    m = s.fem_mass_matrix(w)
    n = len(mesh.vertices)
    assert m.shape == (3 * n,) and m.dtype == np.float64 and m.flags.c_contiguous
    np.testing.assert_array_equal(m[0::3], m[1::3])
    np.testing.assert_array_equal(m[0::3], m[2::3])
    assert m[0::3].sum() == pytest.approx(RHO * 1.0 * 0.4 * 0.2, rel=1e-12)
    pinned = s.fem_pinned_dofs(w)
    nodes = np.flatnonzero(mesh.vertices[:, 0] == 0.0)
    assert type(pinned) is list and pinned == sorted(3 * v + c for v in nodes for c in range(3))
    K = s.fem_elastic_stiffness_matrix(w).toarray()
    free = np.setdiff1d(np.arange(3 * n), pinned)
    np.testing.assert_array_equal(K[np.ix_(pinned, pinned)], np.eye(len(pinned)))
    assert not K[np.ix_(pinned, free)].any() and not K[np.ix_(free, pinned)].any()
    assert np.linalg.eigvalsh(K[np.ix_(free, free)]).min() > 0.0
    # Pins do not touch the muscle operator.
    s.add_muscle(w, body, np.array([[0.0, 0.0, 1.0]]), 5.0)
    wf, _, _ = precompute_world(mesh, muscles=[([[0.0, 0.0, 1.0]], 5.0)])
    assert abs(s.fem_muscle_stiffness_matrix(w) - s.fem_muscle_stiffness_matrix(wf)).max() == 0.0


def test_muscle_operator():
    mesh = tet_beam()
    n_el = len(mesh.tets)
    w, body, (m1,) = precompute_world(mesh, muscles=[([[2.0, 0.0, 0.0]], 3.0)])
    A = s.fem_muscle_stiffness_matrix(w)
    x0 = mesh.vertices.ravel()
    assert abs(A - A.T).max() <= 1e-12 * abs(A).max()
    # Rigid translations do not load a muscle; at rest x0^T A x0 = k V.
    assert np.abs(A @ rigid_modes(mesh.vertices)[:, :3]).max() <= 1e-12 * abs(A).max()
    assert x0 @ (A @ x0) == pytest.approx(3.0 * 0.25, rel=1e-12)
    # Linear in the gain, blind to the actuation, and the rest operator is the sum.
    s.set_actuation(w, m1, 0.7)
    assert abs(s.fem_muscle_stiffness_matrix(w) - A).max() == 0.0
    w2, _, _ = precompute_world(mesh, muscles=[([[1.0, 0.0, 0.0]], 6.0)])
    assert abs(s.fem_muscle_stiffness_matrix(w2) - 2 * A).max() <= 1e-12 * abs(A).max()
    assert abs(s.fem_rest_operator(w) - s.fem_elastic_stiffness_matrix(w) - A).max() <= 1e-10
    # Per-element fibres; a muscle on a handle that names no body of the world is refused at the call.
    other = q.fem.add_tet_solid(q.World(), mesh, LINEAR, RHO)
    w3, body3, _ = precompute_world(mesh, muscles=[(np.tile([1.0, 0.0, 0.0], (n_el, 1)), 1.0)])
    with pytest.raises(RuntimeError, match=r"^Entity\{\d+\} is not an entity of this world$"):
        s.add_muscle(w3, other + 1000, np.array([[1.0, 0.0, 0.0]]), 2.0)
    assert s.num_muscles(w3, other + 1000) == 0
    s.add_muscle(w3, body3, np.array([[1.0, 0.0, 0.0]]), 2.0)  # muscles sum
    assert abs(s.fem_muscle_stiffness_matrix(w3) - A).max() <= 1e-12 * abs(A).max()
    # Without muscles the operator is all zero and the rest operator is K.
    w4, _, _ = precompute_world(mesh)
    assert s.fem_muscle_stiffness_matrix(w4).nnz == 0 or not s.fem_muscle_stiffness_matrix(w4).toarray().any()
    assert abs(s.fem_rest_operator(w4) - s.fem_elastic_stiffness_matrix(w4)).max() == 0.0


PRECOMPUTE = ["fem_elastic_stiffness_matrix", "fem_muscle_stiffness_matrix", "fem_mass_matrix", "fem_pinned_dofs",
              "fem_rest_operator"]


@pytest.mark.parametrize("name", PRECOMPUTE)
def test_precompute_errors_name_their_operation(name):
    fn = getattr(s, name)
    w = q.World()
    with pytest.raises(RuntimeError, match=rf"^subspace::precompute::{name}: expected exactly one fem solid in world "
                                           r"\(got 0\)$"):
        fn(w)
    mesh = cube()
    q.fem.add_hex_solid(w, mesh, LINEAR, RHO)
    q.fem.add_hex_solid(w, mesh, LINEAR, RHO)
    with pytest.raises(RuntimeError, match=rf"^subspace::precompute::{name}: expected exactly one fem solid in world "
                                           r"\(got 2\)$"):
        fn(w)
    wq = q.World()
    q.fem.add_hex_solid(wq, mesh, LINEAR, RHO, order=q.fem.ElementOrder.Quadratic)
    with pytest.raises(RuntimeError, match=rf"^subspace::precompute::{name}: body is neither hex nor tet$"):
        fn(wq)


def test_precompute_muscle_fibre_errors():
    # A fibre field the operators could not use is refused when the muscle is declared.
    mesh = tet_beam()
    message = (r"^subspace muscle: muscle fiber field has 2 directions, expected 1 \(uniform\) "
               rf"or num_elements \({len(mesh.tets)}\)$")
    with pytest.raises(ValueError, match=message):
        precompute_world(mesh, muscles=[([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], 1.0)])
    with pytest.raises(ValueError, match=r"^subspace muscle: muscle fiber direction is \(near\) zero$"):
        precompute_world(mesh, muscles=[([[0.0, 0.0, 1e-13]], 1.0)])
    w, body, _ = precompute_world(mesh)
    for directions in ([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], [[0.0, 0.0, 1e-13]]):
        with pytest.raises(ValueError):
            s.add_muscle(w, body, np.array(directions), 1.0)
    assert s.num_muscles(w, body) == 0
    assert s.fem_muscle_stiffness_matrix(w).nnz == 0 or not s.fem_muscle_stiffness_matrix(w).toarray().any()
    assert abs(s.fem_rest_operator(w) - s.fem_elastic_stiffness_matrix(w)).max() == 0.0


# ---- muscles --------------------------------------------------------------------------------------------------------


def test_muscle_handles_and_actuation(tmp_path):
    basis = s.load(archive(tmp_path / "t.basis", 8, translation(8)))
    w = q.World()
    body = s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis)
    assert s.num_muscles(w, body) == 0
    with pytest.raises(ValueError, match=r"^subspace.add_muscle: directions must be \(num_elements, 3\) or \(1, 3\)$"):
        s.add_muscle(w, body, np.zeros((0, 3)), 1.0)
    for bad in (lambda: s.add_muscle(w, body, np.zeros((1, 2)), 1.0),
                lambda: s.add_muscle(w, body, [[1.0, 0.0, 0.0]], 1.0),
                lambda: s.add_muscle(w, body, None, 1.0),
                lambda: s.set_actuation(w, -1, 1.0)):
        with pytest.raises(TypeError):
            bad()
    assert s.num_muscles(w, body) == 0
    m = s.add_muscle(w, body, np.array([[0.0, 0.0, 2.0]], dtype=np.float32), 4.0)
    assert s.actuation(w, m) == 0.0 and s.num_muscles(w, body) == 1
    s.set_actuation(w, m, 0.5)
    assert s.actuation(w, m) == 0.5
    s.set_actuation(w, m, -1.0)
    assert s.actuation(w, m) == -1.0
    for fn in (lambda: s.actuation(w, body), lambda: s.set_actuation(w, body, 1.0)):
        with pytest.raises(RuntimeError) as info:
            fn()
        assert str(info.value) == f"Entity{{{body}}} has no SubspaceMuscle"
    # A muscle on a handle that names no body is refused at the call.
    with pytest.raises(RuntimeError, match=r"^Entity\{4321\} is not an entity of this world$"):
        s.add_muscle(w, 4321, np.array([[1.0, 0.0, 0.0]]), 1.0)
    assert s.num_muscles(w, 4321) == 0 and s.num_muscles(w, body) == 1
    assert s.num_bodies(w) == 1
    # After the refusals the body still falls; actuations may change between steps, muscles may not be added.
    w.step()
    assert s.read_state(w, body)[2] < 0.0
    s.set_actuation(w, m, 0.25)
    w.step()
    with pytest.raises(RuntimeError, match=r"^subspace::add_muscle: the world's structure is fixed after its first "
                                           r"step"):
        s.add_muscle(w, body, np.array([[1.0, 0.0, 0.0]]), 1.0)
    assert s.num_muscles(w, body) == 1
    w.step()


def modal_world_basis(tmp_path, mesh, material, fibre, k, extra_modes=4):
    """Translations, the activation mode of the muscle and the lowest elastic modes of the rest operator."""
    pw, _, _ = precompute_world(mesh, material, muscles=[(fibre, k)])
    K = s.fem_elastic_stiffness_matrix(pw).toarray()
    A = s.fem_muscle_stiffness_matrix(pw).toarray()
    R = s.fem_rest_operator(pw).toarray()
    m = s.fem_mass_matrix(pw)
    x0 = mesh.vertices.ravel()
    act = np.linalg.lstsq(K, -A @ x0, rcond=None)[0]
    _, V = scipy.linalg.eigh(R, np.diag(m))
    B = np.column_stack([rigid_modes(mesh.vertices)[:, :3], act / np.abs(act).max(), V[:, 6:6 + extra_modes]])
    n = len(mesh.vertices)
    return B, K, A, m, s.load(archive(tmp_path / "m.basis", n, B, r_modal=B.shape[1]))


class Capture(q.SolverObserver):
    def __init__(self):
        super().__init__()
        self.systems, self.iters = [], []

    def wants_linear_system(self):
        return True

    def wants_term_energy(self):
        return True

    def on_linear_system(self, report):
        self.systems.append(report.K.copy())

    def on_iteration(self, report):
        self.iters.append(report)


@pytest.mark.parametrize("handles", [False, True])
@pytest.mark.parametrize("alpha", [0.0, 0.7, -0.2])
def test_first_linear_system_is_the_reduced_rest_operator(tmp_path, alpha, handles):
    mesh = tet_beam()
    fibre, k, h = np.array([[1.0, 0.3, 0.0]]), 2e4, 0.01
    B, K, A, m, basis = modal_world_basis(tmp_path, mesh, LINEAR, fibre, k)
    if handles:  # two affine handles with weights varying over the nodes
        x = mesh.vertices
        w0 = 0.5 + 0.3 * np.sin(3.7 * np.arange(len(x)) + 1.0)
        B = np.hstack([affine_handle(x) * np.repeat(w0, 3)[:, None], affine_handle(x) * np.repeat(1 - w0, 3)[:, None]])
        basis = s.load(archive(tmp_path / "h.basis", len(x), B, kind=b"handles", num_handles=2))
    w = q.World(timestep=h, gravity=(0.0, 0.0, -9.81),
                newton=q.NewtonConfig(linear_solver=q.LinearSolverType.Pcg) if alpha < 0 else q.NewtonConfig())
    body = s.add_tet_body(w, mesh, LINEAR, RHO, basis)
    muscle = s.add_muscle(w, body, fibre, k)
    s.set_actuation(w, muscle, alpha)
    obs = Capture()
    w.set_observer(obs)
    w.step()
    expected = B.T @ (K + np.diag(m) / h**2 + alpha * A) @ B
    got = obs.systems[0].toarray()
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10 * np.abs(expected).max())
    names = [n for n, _ in obs.iters[0].term_energies[0]]
    assert names == ["subspace_inertia", "subspace_gravity", "subspace_elastic", "subspace_muscle"]
    # At z = 0 the muscle holds alpha k V / 2 (V = 0.25 m^3).
    assert dict(obs.iters[0].term_energies[0])["subspace_muscle"] == pytest.approx(alpha * k * 0.25 / 2, rel=1e-12)


def test_muscle_contracts_the_body_along_its_fibres(tmp_path):
    mesh = tet_beam()
    fibre, k = np.array([[1.0, 0.0, 0.0]]), 3e4
    _, _, _, _, basis = modal_world_basis(tmp_path, mesh, LINEAR, fibre, k)
    w = q.World(timestep=0.01, gravity=(0.0, 0.0, 0.0), time_stepping="quasi_static")
    body = s.add_tet_body(w, mesh, LINEAR, RHO, basis)
    muscle = s.add_muscle(w, body, fibre, k)
    w.step()
    np.testing.assert_allclose(s.deformed_positions(w, body), mesh.vertices, atol=1e-12)  # actuation 0
    s.set_actuation(w, muscle, 1.0)
    for _ in range(8):
        w.step()
    x = s.deformed_positions(w, body)
    extent = np.ptp(x, axis=0)
    assert extent[0] < 0.95  # shortened along the fibres ...
    assert extent[1] > 0.5 and extent[2] > 0.5  # ... and bulging across them
    np.testing.assert_allclose(x.mean(axis=0), mesh.vertices.mean(axis=0), atol=1e-9)
    # Released, it lengthens again from the next step on.
    s.set_actuation(w, muscle, 0.0)
    w.step()
    assert np.ptp(s.deformed_positions(w, body)[:, 0]) > extent[0]


def test_muscle_build_errors_surface_at_the_call(tmp_path):
    basis = s.load(archive(tmp_path / "t.basis", 8, translation(8)))
    cases = [(np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]),
              r"^subspace muscle: muscle fiber field has 2 directions, expected 1 \(uniform\) or num_elements \(1\)$"),
             (np.array([[0.0, 0.0, 0.0]]), r"^subspace muscle: muscle fiber direction is \(near\) zero$")]
    for directions, message in cases:
        w = q.World()
        body = s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis)
        with pytest.raises(ValueError, match=message):
            s.add_muscle(w, body, directions, 1.0)
        assert s.num_muscles(w, body) == 0
        w.step()
        assert s.read_state(w, body)[2] < 0.0


# ---- coupling: boundary conditions and contact ----------------------------------------------------------------------


def elastic_modes_basis(tmp_path, mesh, name, count=6):
    """Three translations and the lowest elastic modes of the mesh's free rest stiffness."""
    pw, _, _ = precompute_world(mesh)
    K = s.fem_elastic_stiffness_matrix(pw).toarray()
    _, V = scipy.linalg.eigh(K, np.diag(s.fem_mass_matrix(pw)))
    B = np.column_stack([rigid_modes(mesh.vertices)[:, :3], V[:, 6:6 + count]])
    return s.load(archive(tmp_path / name, len(mesh.vertices), B, r_modal=B.shape[1]))


def shifted(mesh, offset):
    return q.make_hex_mesh(mesh.vertices + np.asarray(offset), mesh.hexes)


@pytest.mark.parametrize("handles", [False, True])
def test_bodies_hanging_from_a_spring_pinned_slab_load_the_pin_with_their_weight(tmp_path, handles):
    # Spring pins take nodal bodies only; the subspace body hangs from a pinned slab by an attachment of its top
    # nodes, and a small subspace bob hangs from it by nodes that lie inside its bottom elements, not on its nodes.
    mesh = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (2, 2, 2))
    n = len(mesh.vertices)
    basis = (s.load(archive(tmp_path / "h.basis", n, affine_handle(mesh.vertices), kind=b"handles", num_handles=1))
             if handles else elastic_modes_basis(tmp_path, mesh, "g.basis"))
    g = 9.81
    newton = q.NewtonConfig(tolerance=1e-5, criterion=q.ConvergenceCriterion.GradientInfNorm, max_iters=50)
    w = q.World(gravity=(0.0, 0.0, -g), time_stepping="static", newton=newton)
    body = s.add_hex_body(w, mesh, LINEAR, RHO, basis)
    slab_mesh = shifted(q.make_beam_hex_mesh((1.0, 1.0, 0.2), (1, 1, 1)), (0.0, 0.0, 1.0))
    slab_density = 1.0
    slab = q.fem.add_hex_solid(w, slab_mesh, q.Corotational(youngs_modulus=1e7, poisson_ratio=0.3), slab_density)
    pin = q.boundary_conditions.pin_to_target(w, slab, list(range(8)), slab_mesh.vertices, 1e9)
    q.boundary_conditions.attach(w, body, [int(i) for i in np.flatnonzero(mesh.vertices[:, 2] == 1.0)], slab, 1e7)
    bob_mesh = shifted(q.make_beam_hex_mesh((0.3, 0.3, 0.3), (1, 1, 1)), (0.1, 0.15, -0.3))
    bob = s.add_hex_body(w, bob_mesh, LINEAR, RHO, s.load(archive(tmp_path / "t.basis", 8, translation(8))))
    q.boundary_conditions.attach(w, bob, [int(i) for i in np.flatnonzero(bob_mesh.vertices[:, 2] == 0.0)], body, 1e7)
    w.step()
    assert w.last_report().converged
    weight = (RHO * (1.0 + 0.3**3) + slab_density * 0.2) * g
    np.testing.assert_allclose(q.boundary_conditions.pin_forces(w, pin).sum(axis=0), [0.0, 0.0, -weight],
                               rtol=1e-6, atol=1e-6 * weight)
    assert s.read_state(w, body)[2] < 0.0  # it sags, but hangs on
    assert np.abs(s.deformed_positions(w, body) - mesh.vertices).max() < 0.1
    # The bob follows the points of the body it hangs from.
    bob_top = s.deformed_positions(w, bob)[bob_mesh.vertices[:, 2] == 0.0]
    assert np.abs(bob_top - bob_mesh.vertices[bob_mesh.vertices[:, 2] == 0.0]).max() < 0.1
    assert s.read_state(w, bob)[2] < s.read_state(w, body)[2]


@pytest.mark.parametrize("partner", ["handles", "fem"])
def test_a_body_falls_on_a_subspace_body_without_interpenetrating(tmp_path, partner):
    spatial = pytest.importorskip("scipy.spatial")
    base = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (2, 2, 2))
    n = len(base.vertices)
    lower = shifted(base, (0.0, 0.0, 0.002))
    upper = shifted(base, (0.3, 0.2, 1.05))
    generic = elastic_modes_basis(tmp_path, lower, "g.basis")
    handles = s.load(archive(tmp_path / "h.basis", n, affine_handle(upper.vertices), kind=b"handles", num_handles=1))
    w = q.World(timestep=0.01)
    soft = q.Corotational(youngs_modulus=1e5, poisson_ratio=0.3)
    a = s.add_hex_body(w, lower, soft, RHO, generic)
    b = (s.add_hex_body(w, upper, soft, RHO, handles) if partner == "handles"
         else q.fem.add_hex_solid(w, upper, soft, RHO))
    read_b = s.deformed_positions if partner == "handles" else q.fem.read_positions
    q.contact.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    q.contact.enable(w)
    def inside(x, points):
        # A trilinear hex lies in the hull of its corners, so the union of these hulls holds the body. The hull
        # of the whole body would also hold points beside a deformed, no longer convex body.
        return np.any([spatial.Delaunay(x[h]).find_simplex(points) >= 0 for h in base.hexes], axis=0)

    for _ in range(40):
        w.step()
        xa, xb = s.deformed_positions(w, a), read_b(w, b)
        assert not inside(xa, xb).any()
        assert not inside(xb, xa).any()
        assert xa[:, 2].min() > 0.0
    # The upper body fell onto the lower one and rests on it, the lower one on the plane.
    top_of_a = xa[base.vertices[:, 2] == 1.0, 2]
    bottom_of_b = xb[base.vertices[:, 2] == 0.0, 2]
    assert 0.0 < bottom_of_b.min() - top_of_a.max() < 2e-3
    assert xa[:, 2].min() < 2e-3


def test_modal_drop_example_runs(tmp_path, monkeypatch, capsys):
    import os
    import runpy

    pytest.importorskip("scipy.sparse.linalg")
    script = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "subspace_modal_drop.py")
    monkeypatch.setattr("sys.argv", [script, "--out", str(tmp_path), "--duration", "0.3", "--modes", "4"])
    runpy.run_path(script, run_name="__main__")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("basis: 189 x 7 saved to")
    lowest = [float(line.split("lowest z =")[1].split()[0]) for line in lines[1:31]]
    assert lowest[0] > 0.29 and 0.0 < lowest[-1] < 2e-3  # fell and rests on the plane
    assert (tmp_path / "beam.basis").exists()


def test_indefinite_muscle_hessian_under_the_direct_solver_says_so(tmp_path):
    mesh = tet_beam()
    fibre, k = np.array([[1.0, 0.0, 0.0]]), 3e4
    _, _, _, _, basis = modal_world_basis(tmp_path, mesh, LINEAR, fibre, k)
    w = q.World(timestep=0.01, gravity=(0.0, 0.0, 0.0))
    body = s.add_tet_body(w, mesh, LINEAR, RHO, basis)
    muscle = s.add_muscle(w, body, fibre, k)
    s.set_actuation(w, muscle, -50.0)  # a strong negative actuation outweighs elasticity and inertia
    with pytest.raises(RuntimeError, match=r"^EigenLLTSolver: factorize failed \(not SPD\?\) -- the Hessian is not "
                                           r"positive definite, as a negative muscle actuation can make it; keep muscle "
                                           r"actuations >= 0 or take a smaller time step \(a body too stiff "
                                           r"for its mass at this step rounds its matrix to a singular one\)$"):
        w.step()
    pcg = q.World(timestep=0.01, gravity=(0.0, 0.0, 0.0), newton=q.NewtonConfig(linear_solver=q.LinearSolverType.Pcg))
    body = s.add_tet_body(pcg, mesh, LINEAR, RHO, basis)
    s.set_actuation(pcg, s.add_muscle(pcg, body, fibre, k), -50.0)
    pcg.step()  # no factorisation to fail
    assert np.isfinite(s.read_state(pcg, body)).all()


def trilinear(mesh, x, rest):
    """x interpolated at the rest point by the unit-cell hex that holds it."""
    for hexa in mesh.hexes:
        lo = mesh.vertices[hexa].min(axis=0)
        t = rest - lo
        if (t >= 0).all() and (t <= 1).all():
            corner = mesh.vertices[hexa] - lo
            weights = np.prod(np.where(corner > 0.5, t, 1.0 - t), axis=1)
            return weights @ x[hexa]
    raise AssertionError("no element holds the point")


def test_cable_through_interior_points_contracts_both_paths_alike(tmp_path):
    # The points lie inside elements: generic bodies blend dense rows, handles bodies merge handle entries.
    bc = q.boundary_conditions
    mesh = q.make_beam_hex_mesh((2.0, 1.0, 1.0), (2, 1, 1))
    n = len(mesh.vertices)
    results = []
    for handles in (False, True):
        basis = (s.load(archive(tmp_path / "h.basis", n, affine_handle(mesh.vertices), kind=b"handles",
                                num_handles=1))
                 if handles else elastic_modes_basis(tmp_path, mesh, "g.basis", count=3 * n - 6))
        w = q.World(gravity=(0.0, 0.0, 0.0), time_stepping="quasi_static")
        body = s.add_hex_body(w, mesh, LINEAR, RHO, basis)
        cable = bc.add_cable(w, body, np.array([[0.1, 0.5, 0.5], [1.9, 0.5, 0.5]]), bc.CableMode.Length, 1e6)
        bc.set_cable_length(w, cable, 1.6)
        for _ in range(20):
            w.step()
        x = s.deformed_positions(w, body)
        assert 1.6 < bc.cable_length(w, cable) < 1.7 and np.ptp(x[:, 0]) < 1.9
        # The cable points ride on the body: its nodes interpolated at the points' rest positions.
        for p, rest in zip(bc.cable_points(w, cable), ([0.1, 0.5, 0.5], [1.9, 0.5, 0.5])):
            np.testing.assert_allclose(p, trilinear(mesh, x, np.array(rest)), atol=1e-12)
        results.append((bc.cable_length(w, cable), x))
    assert results[0][0] == pytest.approx(results[1][0], rel=1e-6)
    np.testing.assert_allclose(results[0][1], results[1][1], atol=1e-6)
