import os
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import _quoril as q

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
    w.step()
    assert s.read_state(w, control)[2] < 0.0
    # A plain solid, and a handle that names no entity of this world.
    plain = q.fem.add_hex_solid(w, mesh, MATERIAL, 1000.0)
    with pytest.raises(RuntimeError, match=r"^Entity\{\d+\} has no $"):
        s.read_state(w, plain)
    with pytest.raises(RuntimeError, match=r"^Entity\{12345\} is not an entity of this world$"):
        s.deformed_positions(w, 12345)


def test_node_count_mismatch_is_reported_at_the_first_step(tmp_path):
    basis = s.load(archive(tmp_path / "t.basis", 12, translation(12)))
    w = q.World()
    s.add_hex_body(w, cube(), MATERIAL, 1000.0, basis)
    with pytest.raises(RuntimeError, match=r"^SubspaceModule: body Entity\{0\} basis num_nodes \(12\) does not "
                                           r"match world body num_nodes \(8\)$"):
        w.step()


def test_docstrings():
    assert s.__doc__ == "Subspace runtime + offline precompute helpers."
    assert "Parse a .basis file into an opaque `Basis` handle." in s.load.__doc__
    assert "Tet counterpart of `add_hex_body`." in s.add_tet_body.__doc__
    assert "Number of subspace bodies in the world." in s.num_bodies.__doc__
