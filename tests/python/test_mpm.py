import math

import numpy as np
import pytest

import _quoril as q
from conftest import doc_text

m = q.mpm


def cube(n=3, spacing=0.05, origin=(0.013, 0.021, 0.517)):
    g = np.arange(n) * spacing
    x, y, z = np.meshgrid(g, g, g, indexing="ij")
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()]) + np.asarray(origin)


def solid():
    return m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=1e4, lam=1e4)


def rod_line():
    return np.array([[0.0, 2.0, 1.0], [0.1, 2.0, 1.0], [0.2, 2.0, 1.0]])


def test_classes_and_docstrings():
    mat = m.MpmMaterial()
    assert (mat.model, mat.mu, mat.lam, mat.density) == (q.MaterialModel.QuadraticVolume, 0.0, 1e6, 1000.0)
    with pytest.raises(TypeError):
        m.MpmMaterial(1000.0)
    mat.mu = 5.0
    mat.model = q.MaterialModel.StableNeoHookean
    assert (mat.mu, mat.model) == (5.0, q.MaterialModel.StableNeoHookean)
    assert doc_text(m.MpmMaterial.density) == "Mass density (kg/m^3)."
    assert doc_text(m.MpmMaterial.lam) == "First Lame parameter (Pa); for `QuadraticVolume`, the bulk modulus."
    assert m.MpmMaterial.__doc__.startswith("The material every particle of an MPM body shares")
    cfg = m.WallNoSlipConfig()
    assert (cfg.beta, cfg.quad_order) == (1.0, 1)
    with pytest.raises(TypeError):
        m.WallNoSlipConfig(2.0)
    assert m.__doc__ == "MPM (CDPI) particle bodies (CPU / Accelerate / CUDA)."
    assert [s.name for s in m.MpmScheme] == ["Cdpi", "Lite"]
    assert m.MpmScheme.Lite != 1
    assert doc_text(m.read_particles).startswith("Return the current particle positions")


def test_read_particles_and_schemes():
    w = q.World()
    empty = m.read_particles(w)
    assert empty.shape == (0, 0) and empty.dtype == np.float64
    X = cube(2)
    body = m.add_mpm_particles(w, X, 1e-4, m.MpmMaterial(), friction_mu=0.1)
    assert isinstance(body, int) and body >= 0
    out = m.read_particles(w)
    np.testing.assert_array_equal(out, X)
    assert out.flags.f_contiguous
    out[0, 0] = 99.0  # a copy
    assert m.read_particles(w)[0, 0] == X[0, 0]
    # Any memory order and dtype convertible to float64.
    for positions in (np.asfortranarray(X), X.astype(np.float32), X.astype(np.int64)):
        m.add_mpm_particles(q.World(), positions, 1e-4, m.MpmMaterial())
    for scheme in ("lite", m.MpmScheme.Lite, 1, "cdpi", m.MpmScheme.Cdpi, 0):
        m.add_mpm_particles(q.World(), X, 1e-4, m.MpmMaterial(), scheme=scheme)
    with pytest.raises(ValueError, match=r"^unknown MPM scheme 'Lite' \(want 'cdpi', 'lite'\)$"):
        m.add_mpm_particles(q.World(), X, 1e-4, m.MpmMaterial(), scheme="Lite")
    with pytest.raises(TypeError):
        m.add_mpm_particles(q.World(), X, 1e-4, m.MpmMaterial(), "lite")
    with pytest.raises(TypeError):
        m.add_mpm_particles(q.World(), X, 1e-4, m.MpmMaterial(), project_positive_definite=1)
    with pytest.raises(TypeError):
        m.add_mpm_particles(q.World(), X.tolist(), 1e-4, m.MpmMaterial())
    with pytest.raises(TypeError):
        m.add_mpm_particles(q.World(), None, 1e-4, m.MpmMaterial())


BAD = [
    (dict(positions=np.zeros((3, 2))), RuntimeError, r"^add_mpm_particles: positions must be P x 3$"),
    (dict(positions=np.zeros((0, 3))), RuntimeError, r"^add_mpm_particles: empty particle set$"),
    (dict(material=m.MpmMaterial(model=q.MaterialModel.Corotational)), RuntimeError,
     r"^add_mpm_particles: an MPM body cannot use the corotational material model \(supported: "
     r"stable_neohookean, quadratic_volume\)$"),
    (dict(cdpi_domain_scale=1.0), ValueError, r"; got 1\.000000$"),
    (dict(cdpi_domain_scale=math.nan), ValueError, r"^add_mpm_particles: cdpi_domain_scale must be in \(0, 1\)"),
    (dict(positions=np.full((2, 3), np.nan)), ValueError, r"^add_mpm_particles: positions must be finite \(row 0"),
    (dict(cell_size=0.0), ValueError, r"^add_mpm_particles: cell_size must be finite and > 0"),
    (dict(cell_size=math.inf), ValueError, r"^add_mpm_particles: cell_size must be finite and > 0"),
    (dict(particle_volume=-1e-4), ValueError, r"^add_mpm_particles: particle_volume must be finite and > 0"),
    (dict(particle_volume=math.nan), ValueError, r"^add_mpm_particles: particle_volume must be finite and > 0"),
    (dict(material=m.MpmMaterial(density=0.0)), ValueError, r"^add_mpm_particles: material\.density must be"),
    (dict(positions=cube(2) + 3e5), ValueError,
     r"^add_mpm_particles: particle 0 lies beyond the grid's key range \(\|x / cell_size\| must stay below 2\^20\)$"),
    (dict(cell_size=1e-300), ValueError, r"^add_mpm_particles: particle 0 lies beyond the grid's key range"),
    # The first step would fail (or hold the body still) with a cell volume that overflows.
    (dict(cell_size=1e300), ValueError,
     r"^add_mpm_particles: cell_size must be below 5\.644e\+102 m, where its cell volume overflows; got 1e\+300$"),
    (dict(cell_size=1e103), ValueError, r"^add_mpm_particles: cell_size must be below 5\.644e\+102 m"),
    # Finite moduli whose energy overflows: refused as a FEM solid's are.
    (dict(material=m.MpmMaterial(mu=1e200, lam=1e200)), ValueError,
     r"^add_mpm_particles: material\.lam must be at most 1\.341e\+154 in magnitude \(a larger modulus overflows the "
     r"energy\), got 1e\+200$"),
    (dict(material=m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=1e200, lam=1e4)), ValueError,
     r"^add_mpm_particles: material\.mu must be at most 1\.341e\+154 in magnitude \(a larger modulus overflows the "
     r"energy\), got 1e\+200$"),
    (dict(particle_volume=1e30), ValueError,
     r"^add_mpm_particles: particle_volume 1e\+30 gives a contact radius of 5e\+09 m, more than one cell "
     r"\(cell_size 0\.1 m\)"),
]


@pytest.mark.parametrize("edit,exc,pattern", BAD)
def test_bad_input_leaves_the_world_unchanged(edit, exc, pattern):
    args = dict(positions=cube(2), particle_volume=1e-4, material=solid(), cell_size=0.1, cdpi_domain_scale=0.5)
    args.update(edit)

    def world_with_rod():
        w = q.World(timestep=0.01)
        rod = q.rods.add_rod(w, rod_line(), q.rods.RodMaterial())
        return w, rod

    reference, _ = world_with_rod()
    expected_body = m.add_mpm_particles(reference, cube(2), 1e-4, solid(), cell_size=0.1)

    w, rod = world_with_rod()
    with pytest.raises(exc, match=pattern):
        m.add_mpm_particles(w, args["positions"], args["particle_volume"], args["material"],
                            cell_size=args["cell_size"], cdpi_domain_scale=args["cdpi_domain_scale"])
    assert m.read_particles(w).shape == (0, 0)
    # Nothing was created: the next body takes the entity the first would have.
    assert m.add_mpm_particles(w, cube(2), 1e-4, solid(), cell_size=0.1) == expected_body
    w.step()
    assert q.rods.read_positions(w, rod)[1, 2] < 1.0
    assert m.read_particles(w)[0, 2] < cube(2)[0, 2]


STEEL = m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=7.7e10, lam=1.15e11, density=7800.0)


@pytest.mark.parametrize("scheme, material", [("cdpi", STEEL), ("lite", m.MpmMaterial(lam=2.2e9))],
                         ids=["steel", "water"])
@pytest.mark.parametrize("dt", [1e-3, 1e-6])
def test_steel_and_water_blocks_fall_as_backward_euler_says(scheme, material, dt):
    """Legitimate extremes still step: an unstressed block of steel (or water) in SI units falls as a rigid body,
    z_n = -g dt^2 n (n + 1) / 2."""
    w = q.World(timestep=dt, newton=q.NewtonConfig(tolerance=1e-10, max_iters=50))
    m.add_mpm_particles(w, cube(), 1.25e-4, material, cell_size=0.05, scheme=scheme)
    n = 4
    for _ in range(n):
        w.step()
        assert w.last_report().converged
    fall = -9.81 * dt**2 * n * (n + 1) / 2
    np.testing.assert_allclose(m.read_particles(w) - cube(), np.tile([0.0, 0.0, fall], (len(cube()), 1)), rtol=1e-6,
                               atol=1e-15)  # a few ulp of the coordinates


@pytest.mark.parametrize("mu,message", [(-0.5, "must be >= 0"), (float("nan"), "must be >= 0"),
                                        (float("inf"), "must be finite"),
                                        (1e300, r"1e\+300 overflows the friction force \(it must stay below 1\.341e\+154\)")])
def test_bad_friction_leaves_no_body(mu, message):
    w = q.World()
    with pytest.raises(ValueError, match=rf"^mpm::add_mpm_particles: friction_mu {message}$"):
        m.add_mpm_particles(w, cube(2), 1e-4, solid(), friction_mu=mu)
    assert m.read_particles(w).shape == (0, 0)


def test_free_fall_and_grid_cells():
    dt, g = 0.01, (0.0, 0.0, -9.81)
    w = q.World(timestep=dt, gravity=g, newton=q.NewtonConfig(tolerance=1e-10, max_iters=50))
    cells, h = m.read_grid_cells(w)
    assert cells.shape == (0, 0) and cells.dtype == np.int32 and h == 0.0
    X = cube(3)
    m.add_mpm_particles(w, X, 0.05 ** 3, solid(), cell_size=0.1, cdpi_domain_scale=0.5)
    steps = 4
    for _ in range(steps):
        before = m.read_particles(w)
        w.step()
    np.testing.assert_allclose(m.read_particles(w), X + np.array(g) * dt * dt * steps * (steps + 1) / 2, atol=1e-10)

    # The cells of the last rebuild, from the positions before the last step.
    cells, h = m.read_grid_cells(w)
    assert h == 0.1 and cells.dtype == np.int32 and cells.flags.f_contiguous
    a = 0.05
    expected = []
    for x in before:
        for k in range(8):
            s = np.array([0.5 if (k >> r) & 1 else -0.5 for r in range(3)])
            c = tuple(int(v) for v in np.floor((x + a * s) / h))
            if c not in expected:
                expected.append(c)
    np.testing.assert_array_equal(cells, np.array(expected, dtype=np.int32))


def test_grid_cells_of_a_world_without_mpm():
    w = q.World()
    q.rods.add_rod(w, rod_line(), q.rods.RodMaterial())
    w.step()
    cells, h = m.read_grid_cells(w)
    assert cells.shape == (0, 3) and cells.dtype == np.int32 and h == 0.0
    assert m.read_particles(w).shape == (0, 0)


def test_wall_noslip_weight_is_checked():
    w = q.World()
    cfg = m.WallNoSlipConfig()
    cfg.beta = -1.0
    with pytest.raises(ValueError, match=r"^mpm::attach_wall_noslip: config\.beta must be finite and >= 0"):
        m.attach_wall_noslip(w, cfg)
    m.attach_wall_noslip(w)


def test_structural_edits_after_a_step():
    w = q.World()
    m.add_mpm_particles(w, cube(2), 1e-4, solid(), cell_size=0.1)
    w.step()
    with pytest.raises(RuntimeError, match="^mpm::attach_wall_noslip: the world's structure is fixed after its "
                                           "first step"):
        m.attach_wall_noslip(w)
    w.step()
    # A second MPM body is refused at the call: the first step could not take it, and no call removes it.
    w2, reference = q.World(), q.World()
    first = m.add_mpm_particles(w2, cube(2), 1e-4, solid(), cell_size=0.1)
    m.add_mpm_particles(reference, cube(2), 1e-4, solid(), cell_size=0.1)
    with pytest.raises(ValueError, match=rf"^mpm::add_mpm_particles: only one MPM body per simulator is supported "
                                         rf"\(the world already has Entity\{{{first}\}}\)$"):
        m.add_mpm_particles(w2, cube(2) + [1.0, 0.0, 0.0], 1e-4, solid(), cell_size=0.1)
    assert not w2.alive(first + 1)
    w2.step()
    reference.step()
    np.testing.assert_array_equal(m.read_particles(w2), m.read_particles(reference))
    assert m.read_particles(w2)[0, 2] < cube(2)[0, 2]
