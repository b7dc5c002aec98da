import numpy as np
import pytest

import _quoril as q

s = q.shells


def grid(n=4, size=1.0):
    xs = np.linspace(0.0, size, n + 1)
    X, Y = np.meshgrid(xs, xs, indexing="ij")
    V = np.column_stack([X.ravel(), Y.ravel(), np.zeros(X.size)])
    F = []
    for i in range(n):
        for j in range(n):
            a, b, c, d = i * (n + 1) + j, (i + 1) * (n + 1) + j, (i + 1) * (n + 1) + j + 1, i * (n + 1) + j + 1
            F += [[a, b, c], [a, c, d]]
    return V, np.array(F, dtype=np.int32)


def test_config_defaults_and_conversions():
    c = s.ShellConfig()
    assert (c.youngs_modulus, c.poisson_ratio, c.thickness, c.density) == (100000.0, 0.3, 0.001, 1000.0)
    assert c.membrane_model is s.MembraneModel.Koiter and c.bending_model is s.BendingModel.Bac
    assert c.strain_limit is False and c.strain_limit_ratio == 1.1
    with pytest.raises(TypeError):
        c.strain_limit = 1
    c.membrane_model = 1
    assert c.membrane_model is s.MembraneModel.NeoHookean
    assert s.__doc__ == "BAC + Koiter thin-shell bodies."


def test_add_shell_arguments():
    w = q.World()
    V, F = grid()
    body = s.add_shell(w, V, F, s.ShellConfig(), friction_mu=0.1)
    assert w.alive(body)
    with pytest.raises(TypeError):
        s.add_shell(w, V, F, s.ShellConfig(), 0.1)
    with pytest.raises(TypeError):
        s.add_shell(w, V, np.zeros((2, 4), dtype=np.int32), s.ShellConfig())
    with pytest.raises(RuntimeError, match="^shells::add_shell: F has no triangles$"):
        s.add_shell(w, V, np.zeros((0, 3), dtype=np.int32), s.ShellConfig())
    with pytest.raises(ValueError, match=r"^shells::add_shell: friction_mu must be >= 0$"):
        s.add_shell(w, V, F, s.ShellConfig(), friction_mu=-1.0)
    np.testing.assert_array_equal(s.read_triangles(w, body), F)
    assert s.read_triangles(w, body).dtype == np.int32


def test_initial_positions_and_pins():
    w = q.World()
    V, F = grid()
    body = s.add_shell(w, V, F, s.ShellConfig())
    for bad in (np.zeros((len(V), 2)), np.zeros((len(V), 4)), np.zeros((len(V) + 1, 3))):
        with pytest.raises(RuntimeError, match=r"^shells::set_initial_positions: shape mismatch \(expected \(num_verts, 3\)\)$"):
            s.set_initial_positions(w, body, bad)
    np.testing.assert_array_equal(s.read_positions(w, body), V)
    s.set_initial_positions(w, body, V + [0, 0, 1])
    np.testing.assert_array_equal(s.read_positions(w, body), V + [0, 0, 1])
    s.pin_vertices(w, body, [3, 1, 3])
    with pytest.raises(TypeError):
        s.pin_vertices(w, body, [2, "x"])
    with pytest.raises(ValueError, match=r"^shells::pin_face: axis must be 0, 1, or 2$"):
        s.pin_face(w, body, 3, 0.0)
    s.pin_face(w, body, 0, 0.0)
    for bad in (-1, 2**32):
        with pytest.raises(TypeError):
            s.read_positions(w, bad)


def test_a_pinned_sheet_sags_and_keeps_its_pins():
    w = q.World(timestep=0.01)
    V, F = grid(6, 0.5)
    cfg = s.ShellConfig()
    cfg.youngs_modulus = 1e6
    body = s.add_shell(w, V, F, cfg)
    s.pin_face(w, body, 0, 0.0)
    pinned = np.isclose(V[:, 0], 0.0)
    for _ in range(10):
        w.step()
    x = s.read_positions(w, body)
    np.testing.assert_array_equal(x[pinned], V[pinned])
    assert x[~pinned, 2].min() < -1e-4 and np.isfinite(x).all()
