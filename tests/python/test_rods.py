import numpy as np
import pytest

import _quoril as q

r = q.rods


def line(n=8, length=1.0):
    return np.column_stack([np.linspace(0.0, length, n), np.zeros(n), np.zeros(n)])


def test_material_defaults_and_conversions():
    m = r.RodMaterial()
    assert (m.youngs_modulus, m.poisson_ratio, m.radius, m.density) == (1000000.0, 0.3, 0.01, 1000.0)
    assert m.discretization is r.RodDiscretization.DiscreteElasticRods
    for bad in (lambda: r.RodMaterial(1e6), lambda: r.RodMaterial(radius=0.02)):
        with pytest.raises(TypeError):
            bad()
    m.radius = -1.0
    assert m.radius == -1.0
    m.discretization = 0
    with pytest.raises(TypeError):
        m.discretization = 1
    assert r.__doc__ == "Discrete elastic rods."


def test_world_functions_and_errors():
    w = q.World()
    rod = r.add_rod(w, line(), r.RodMaterial(), friction_mu=0.2)
    assert w.alive(rod)
    np.testing.assert_array_equal(r.read_positions(w, rod), line())
    with pytest.raises(TypeError):
        r.add_rod(w, line(), r.RodMaterial(), 0.2)
    with pytest.raises(RuntimeError, match=r"^rods::add_rod: X must be \(num_verts >= 2, 3\)$"):
        r.add_rod(w, np.zeros((1, 3)), r.RodMaterial())
    with pytest.raises(RuntimeError, match=r"^rods::add_rod: X must be \(num_verts >= 2, 3\)$"):
        r.add_rod(w, np.zeros((4, 2)), r.RodMaterial())
    mus = r.add_rod_muscle(w, rod, [0, 3, 7], 10.0, 0.5, 0.1)
    assert r.num_muscles(w, rod) == 1 and r.muscle_activation(w, mus) == 0.0
    r.set_muscle_activation(w, mus, 1.5)  # stored unclamped
    assert r.muscle_activation(w, mus) == 1.5
    assert r.muscle_length(w, mus) == pytest.approx(1.0)
    assert r.muscle_force(w, mus) == 0.0
    with pytest.raises(RuntimeError, match=r"^rods::add_rod_muscle: path_vertices must have >= 2 vertices$"):
        r.add_rod_muscle(w, rod, [1], 1.0, 1.0, 0.0)
    with pytest.raises(RuntimeError, match=r"^rods::add_rod_muscle: path vertex out of range for its rod$"):
        r.add_rod_muscle(w, rod, [0, 99], 1.0, 1.0, 0.0)
    with pytest.raises(RuntimeError):
        r.muscle_force(w, rod)
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            r.read_positions(w, bad)


def test_a_rod_pinned_at_one_end_hangs_down():
    w = q.World(timestep=0.01)
    mat = r.RodMaterial()
    rod = r.add_rod(w, line(10, 0.5), mat)
    r.pin_vertices(w, rod, [0, 1])
    r.pin_twist(w, rod, [0])
    for _ in range(20):
        w.step()
    x = r.read_positions(w, rod)
    np.testing.assert_array_equal(x[:2], line(10, 0.5)[:2])
    assert x[-1, 2] < -1e-3 and np.isfinite(x).all()
    # Inextensible to within a few percent: every segment keeps about its rest length.
    seg = np.linalg.norm(np.diff(x, axis=0), axis=1)
    np.testing.assert_allclose(seg, 0.5 / 9, rtol=0.05)
