import numpy as np
import pytest
from scipy.spatial import Delaunay

import _quoril as q
from conftest import doc_text

m = q.mpm
c = q.contact
W = "_quoril.World"
ROWS_IN = "numpy.ndarray[dtype=float64, writable=False, shape=(*, *), order='*']"

FUNCTIONS = {
    "add_mpm_particles": (
        f"def add_mpm_particles(world: {W}, positions: {ROWS_IN}, particle_volume: float, "
        "material: _quoril.mpm.MpmMaterial, *, scheme: _quoril.mpm.MpmScheme | str = \\0, cell_size: float = \\1, "
        "cdpi_domain_scale: float = \\2, project_positive_definite: bool = \\3, "
        "particle_contact_radius: float = \\4, friction_mu: float = \\5) -> int",
        (m.MpmScheme.Cdpi, 0.05, 0.5, True, 0.0, 0.0),
        "Add an MPM body; its presence activates the MPM module. `positions` is a (P, 3) array of particle "
        "positions; all particles share `particle_volume` and `material`. Raises on a `material.model` MPM does not "
        "run. The keyword arguments are the body's scheme, background grid and solver settings; `scheme` takes an "
        "`MpmScheme` or 'cdpi' / 'lite'. `friction_mu` is the body's surface Coulomb coefficient (>= 0); 0 is "
        "frictionless. One MPM body per world.",
    ),
    "read_grid_cells": (
        f"def read_grid_cells(simulator: {W}) -> tuple[numpy.ndarray[dtype=int32, shape=(*, *), order='F'], float]",
        None,
        "Return `(ijks, cell_size)` for the live active sparse grid. `ijks` is an (N, 3) int32 array of cell "
        "integer coordinates; the cell with index (i, j, k) spans world AABB ([i*cs, (i+1)*cs] x [j*cs, (j+1)*cs] x "
        "[k*cs, (k+1)*cs]). Returns an empty array before `initialize()` or for non-MPM simulators.",
    ),
    "read_particles": (
        f"def read_particles(world: {W}) -> numpy.ndarray[dtype=float64, shape=(*, *), order='F']",
        None,
        "Return the current particle positions of the (single) MPM body as a (P, 3) array. Empty if the world has "
        "no MPM body.",
    ),
    "attach_wall_noslip": (
        f"def attach_wall_noslip(world: {W}, config: _quoril.mpm.WallNoSlipConfig = \\0) -> None",
        "default wall config",
        "Enable the variational wall no-slip penalty on this world. Attach walls via "
        "`quoril.contact.add_wall(world, name, V, F)`; the MPM module emits this term at simulator initialize().",
    ),
}


def lattice(counts, spacing, origin):
    axes = [np.arange(n) * spacing for n in counts]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()]) + np.asarray(origin, float)


# ---- the submodule's face -------------------------------------------------------------------------------------------


def test_public_names_and_enum():
    assert [n for n in m.__dict__ if not n.startswith("_")] == [
        "MpmMaterial", "MpmScheme", "WallNoSlipConfig", "add_mpm_particles", "read_grid_cells", "read_particles",
        "attach_wall_noslip"]
    assert [(s.name, s.value) for s in m.MpmScheme] == [("Cdpi", 0), ("Lite", 1)]
    assert not isinstance(m.MpmScheme.Lite, int)
    assert m.MpmScheme.__doc__ is None and m.WallNoSlipConfig.__doc__ is None


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_defaults_and_docstring(name):
    sig, defaults, doc = FUNCTIONS[name]
    fn = getattr(m, name)
    (got_sig, got_doc, got_defaults), = fn.__nb_signature__
    assert got_sig == sig
    assert got_doc == doc and doc_text(fn) == doc
    if defaults is None:
        assert got_defaults is None
    elif defaults == "default wall config":
        (cfg,) = got_defaults
        assert isinstance(cfg, m.WallNoSlipConfig) and (cfg.beta, cfg.quad_order) == (1.0, 1)
        assert fn.__nb_signature__[0][2][0] is cfg  # made once, at registration
    else:
        assert got_defaults == defaults
        assert all(type(a) is type(b) for a, b in zip(got_defaults, defaults))


def test_class_signatures_and_property_docs():
    (sig, doc, defaults), = m.MpmMaterial.__init__.__nb_signature__
    assert sig == ("def __init__(self, *, model: _quoril.MaterialModel = \\0, mu: float = \\1, lam: float = \\2, "
                   "density: float = \\3) -> None")
    assert doc is None
    assert defaults == (q.MaterialModel.QuadraticVolume, 0.0, 1e6, 1000.0)
    assert m.MpmMaterial.__doc__ == (
        "The material every particle of an MPM body shares: `MaterialModel.QuadraticVolume` (a fluid) or "
        "`MaterialModel.StableNeoHookean` (an elastic solid; `MpmScheme.Cdpi` on the cpu and accelerate backends "
        "only).")
    docs = {"density": "Mass density (kg/m^3).", "mu": "Shear modulus (Pa), read by `StableNeoHookean`.",
            "lam": "First Lame parameter (Pa); for `QuadraticVolume`, the bulk modulus.",
            "model": "The constitutive model: `MaterialModel.QuadraticVolume` or `MaterialModel.StableNeoHookean`."}
    for prop, text in docs.items():
        getter, = getattr(m.MpmMaterial, prop).fget.__nb_signature__
        setter, = getattr(m.MpmMaterial, prop).fset.__nb_signature__
        kind = "_quoril.MaterialModel" if prop == "model" else "float"
        assert getter == (f"def (self) -> {kind}", text, None)
        assert setter == (f"def (self, arg: {kind}, /) -> None", text, None)
    assert m.WallNoSlipConfig.__init__.__nb_signature__ == (("def __init__(self) -> None", None, None),)
    for prop, kind in (("beta", "float"), ("quad_order", "int")):
        assert getattr(m.WallNoSlipConfig, prop).fget.__nb_signature__ == ((f"def (self) -> {kind}", None, None),)
        assert getattr(m.WallNoSlipConfig, prop).fset.__nb_signature__ == (
            (f"def (self, arg: {kind}, /) -> None", None, None),)
    cfg = m.WallNoSlipConfig()
    cfg.beta, cfg.quad_order = 2.5, 2
    assert (cfg.beta, cfg.quad_order) == (2.5, 2)
    with pytest.raises(TypeError):
        cfg.quad_order = 1.5
    with pytest.raises(TypeError):
        m.MpmMaterial(q.MaterialModel.QuadraticVolume)


def test_schemes_by_name_value_and_member_make_the_same_body():
    X = lattice((2, 2, 2), 0.025, (0.0, 0.0, 0.5))
    cells = []
    for scheme in ("lite", m.MpmScheme.Lite, 1):
        w = q.World(timestep=0.01)
        m.add_mpm_particles(w, X, 0.025 ** 3, m.MpmMaterial(), scheme=scheme)
        w.step()
        cells.append(m.read_grid_cells(w)[0])
    for other in cells[1:]:
        np.testing.assert_array_equal(other, cells[0])
    with pytest.raises(ValueError, match=r"^unknown MPM scheme 'LITE' \(want 'cdpi', 'lite'\)$"):
        m.add_mpm_particles(q.World(), X, 1e-4, m.MpmMaterial(), scheme="LITE")
    with pytest.raises(TypeError):
        m.add_mpm_particles(q.World(), X, 1e-4, m.MpmMaterial(), scheme=2.0)


def test_wall_noslip_settings_are_checked_at_the_call():
    w = q.World(timestep=0.01)
    m.add_mpm_particles(w, lattice((2, 2, 2), 0.025, (0, 0, 0.5)), 1.5e-5, m.MpmMaterial())
    for order in (0, 3):
        cfg = m.WallNoSlipConfig()
        cfg.quad_order = order
        with pytest.raises(ValueError, match=r"^mpm::attach_wall_noslip: config\.quad_order must be 1 \(centroid\) "
                                             rf"or 2 \(edge midpoints\); got {order}$"):
            m.attach_wall_noslip(w, cfg)
    # Nothing was attached: the body steps without a wall term.
    before = m.read_particles(w)
    w.step()
    assert (m.read_particles(w)[:, 2] < before[:, 2]).all()


def test_a_lite_solid_is_refused_at_the_call():
    w = q.World()
    control = m.add_mpm_particles(w, lattice((2, 2, 2), 0.025, (0, 0, 0)), 1e-5, m.MpmMaterial(lam=1e5),
                                  scheme="lite")
    with pytest.raises(ValueError, match=r"^the MPM Lite scheme supports only the QuadraticVolume \(fluid\) "
                                         r"material model, not stable_neohookean; use MpmScheme.Cdpi for an "
                                         r"elastic solid$"):
        m.add_mpm_particles(w, lattice((2, 2, 2), 0.025, (1, 0, 0)), 1e-5,
                            m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=1e4, lam=1e4), scheme="lite")
    z0 = m.read_particles(w)[:, 2].copy()
    w.step()
    P = m.read_particles(w)
    assert len(P) == len(z0) and (P[:, 2] < z0).all()


# ---- Lite bodies ----------------------------------------------------------------------------------------------------


def lite_cells(X, h):
    """The Lite active cells of the particles X, in first-appearance order, computed independently."""
    base = np.floor(X / h - 0.5).astype(np.int64)
    offsets = np.array([[k & 1, (k >> 1) & 1, k >> 2] for k in range(8)])
    candidates = (base[:, None, :] + offsets[None, :, :]).reshape(-1, 3)
    _, first = np.unique(candidates, axis=0, return_index=True)
    return candidates[np.sort(first)].astype(np.int32)


def test_lite_free_fall_is_exact_and_grid_cells_match_numpy():
    dt, g = 0.01, np.array([0.3, 0.0, -9.81])
    w = q.World(timestep=dt, gravity=tuple(g), newton=q.NewtonConfig(tolerance=1e-10, max_iters=50))
    rng = np.random.default_rng(3)
    X = rng.uniform(-0.12, 0.12, size=(40, 3)) + [0.0, 0.0, 1.0]
    m.add_mpm_particles(w, X, 0.02 ** 3, m.MpmMaterial(lam=1e5), scheme="lite", cell_size=0.04)
    for n in range(1, 5):
        before = m.read_particles(w)
        w.step()
        np.testing.assert_allclose(m.read_particles(w), X + g * dt * dt * n * (n + 1) / 2, rtol=0, atol=1e-12)
    cells, h = m.read_grid_cells(w)
    assert h == 0.04 and cells.dtype == np.int32 and cells.flags.f_contiguous
    np.testing.assert_array_equal(cells, lite_cells(before, h))


def box_planes(world, side):
    for origin, normal in (((0, 0, 0), (0, 0, 1)), ((0, 0, 0), (1, 0, 0)), ((0, 0, 0), (0, 1, 0)),
                           ((side, side, 0), (-1, 0, 0)), ((side, side, 0), (0, -1, 0))):
        c.add_plane(world, np.array(origin, float), np.array(normal, float))


def test_a_lite_column_in_a_box_settles_above_the_floor():
    w = q.World(timestep=0.01)
    X = lattice((4, 4, 6), 0.025, (0.0125, 0.0125, 0.0125))
    m.add_mpm_particles(w, X, 0.025 ** 3, m.MpmMaterial(lam=2e5), scheme="lite", cell_size=0.05,
                        particle_contact_radius=0.005)
    c.enable(w, c.Config(dhat=0.003))
    box_planes(w, 0.1)
    tops = []
    for _ in range(40):
        before = m.read_particles(w)
        w.step()
        P = m.read_particles(w)
        assert P[:, 2].min() > 0.005
        tops.append(P[:, 2].max())
    # It spreads to the side walls and comes to rest, the column still standing.
    assert 0.1 < tops[-1] < 0.1375
    assert np.abs(P - before).max() < 1e-3


# ---- particle contact with FEM solids -------------------------------------------------------------------------------


def inside(points, vertices):
    return Delaunay(vertices).find_simplex(points) >= 0


def test_an_mpm_block_dropped_on_a_fem_solid_rests_on_it():
    w = q.World(timestep=0.01)
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.2, 0.2, 0.1), (2, 2, 1)), t=(-0.1, -0.1, 0.0))
    fem = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 500.0)
    q.fem.pin_face(w, fem, 2, 0.0)
    X = lattice((3, 3, 3), 0.025, (-0.025, -0.025, 0.13))
    solid = m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=2e4, lam=2e4)
    m.add_mpm_particles(w, X, 0.025 ** 3, solid, cell_size=0.05, particle_contact_radius=0.005)
    c.enable(w, c.Config(dhat=0.003))
    for _ in range(30):
        w.step()
        P, V = m.read_particles(w), q.fem.read_positions(w, fem)
        assert not inside(P, V).any()
        assert P[:, 2].min() > V[:, 2].max()
    # It came down 2.5 cm and rests on the block's top, within the particle radius and the barrier's reach.
    assert P[:, 2].min() - V[:, 2].max() < 0.005 + 0.003
    w.step()
    assert np.abs(m.read_particles(w) - P).max() < 1e-4


def test_a_fem_solid_dropped_into_a_lite_fluid_pushes_it_aside():
    side = 0.15
    w = q.World(timestep=0.01)
    X = lattice((6, 6, 3), 0.025, (0.0125, 0.0125, 0.0125))
    m.add_mpm_particles(w, X, 0.025 ** 3, m.MpmMaterial(lam=1e5), scheme="lite", cell_size=0.05,
                        particle_contact_radius=0.004)
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.06, 0.06, 0.06), (2, 2, 2)), t=(0.045, 0.045, 0.1))
    fem = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 2000.0)
    c.enable(w, c.Config(dhat=0.003))
    box_planes(w, side)
    lowest = []
    for _ in range(40):
        w.step()
        P, V = m.read_particles(w), q.fem.read_positions(w, fem)
        assert not inside(P, V).any()
        lowest.append(V[:, 2].min())
    # The cube went in below the fluid's surface (about 0.05 m once the fluid has spread to the walls), and the
    # fluid under it holds it well above the floor.
    assert lowest[-1] < 0.05
    assert lowest[-1] > 0.03
    assert P[:, 2].max() > lowest[-1]


def block_on_plane_beside_a_particle(timestep, res):
    """A 0.2 x 0.2 x 0.1 m block 3 mm above a plane, and one Lite particle 2 m away."""
    w = q.World(timestep=timestep)
    plane = c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    m.add_mpm_particles(w, np.array([[2.0, 0.0, 0.5]]), 1e-4, m.MpmMaterial(), scheme="lite")
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.2, 0.2, 0.1), res), t=(0.0, 0.0, 0.003))
    block = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    c.enable(w, c.Config(dhat=0.002))
    return w, plane, block


def test_a_block_resting_on_a_plane_beside_particles_keeps_stepping():
    # 8 x 8 x 1 hexes: the smallest block whose flattened bottom was taken for a self-intersection, from step 14.
    w, _, block = block_on_plane_beside_a_particle(0.001, (8, 8, 1))
    lowest = []
    for _ in range(200):
        w.step()
        lowest.append(q.fem.read_positions(w, block)[:, 2].min())
    assert min(lowest) > 0.0
    assert lowest[-1] < 0.002  # it came down and rests within the barrier's reach
    assert np.allclose(m.read_particles(w), [[2.0, 0.0, 0.5 - 0.5 * 9.81 * 0.2 ** 2]], atol=2e-3)


def test_a_self_intersecting_body_beside_particles_is_refused():
    w, _, block = block_on_plane_beside_a_particle(0.01, (2, 2, 1))
    # One body of two cubes, the second pushed halfway into the first.
    cube = q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1))
    V = np.vstack([cube.vertices, cube.vertices + [0.05, 0.03, 0.04]]) + [0.5, 0.0, 0.2]
    H = np.vstack([cube.hexes, cube.hexes + 8]).astype(np.int32)
    tangled = q.fem.add_hex_solid(w, q.make_hex_mesh(V, H), q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    before = q.fem.read_positions(w, block), q.fem.read_positions(w, tangled), m.read_particles(w)
    message = (rf"^contact: the surface of Entity\{{{tangled}\}} already intersects or touches itself \(one of its "
               r"edges meets one of its faces\)\. Untangle it before stepping\.$")
    for _ in range(2):  # refused again: the refused step moved nothing
        with pytest.raises(ValueError, match=message):
            w.step()
        after = q.fem.read_positions(w, block), q.fem.read_positions(w, tangled), m.read_particles(w)
        for got, expected in zip(after, before):
            np.testing.assert_array_equal(got, expected)
