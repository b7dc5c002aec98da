import numpy as np
import pytest

import _quoril as q
from conftest import shell_grid as grid, square_sheet, with_rim_sliver

s = q.shells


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


@pytest.mark.parametrize("E, rho, h, dt", [(2e11, 7800.0, 1e-3, 1e-3), (2e11, 7800.0, 0.05, 1e-6), (1e5, 1000.0, 1e-3, 0.01)],
                         ids=["steel foil", "steel plate at 1 us", "rubber"])
def test_a_free_sheet_falls_as_backward_euler_says(E, rho, h, dt):
    """Legitimate extremes still step: a flat, unstressed sheet of steel in SI units falls as a rigid body,
    z_n = -g dt^2 n (n + 1) / 2."""
    w = q.World(timestep=dt, newton=q.NewtonConfig(tolerance=1e-10, max_iters=50))
    V, F = grid(3)
    body = s.add_shell(w, V, F, config(youngs_modulus=E, density=rho, thickness=h))
    n = 4
    for _ in range(n):
        w.step()
        assert w.last_report().converged
    fall = -9.81 * dt**2 * n * (n + 1) / 2
    np.testing.assert_allclose(s.read_positions(w, body) - V, np.tile([0.0, 0.0, fall], (len(V), 1)), rtol=1e-6,
                               atol=1e-9 * abs(fall) + 1e-15)  # a few ulp of the unit coordinates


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


# ---- bad values are refused at the call ---------------------------------------------------------------------------

NAN, INF = float("nan"), float("inf")
A = "shells::add_shell: "
PIN_RANGE = "extract_shell_host: pinned vertex index out of range (per-body)"


def config(**fields):
    c = s.ShellConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


class Scene:
    """A control sheet and a target sheet beside it, both falling."""

    def __init__(self):
        self.w = q.World(timestep=0.01)
        self.V, self.F = grid(2)  # 9 vertices, 8 triangles; 0, 1, 2 lie on one line
        self.control = s.add_shell(self.w, self.V, self.F, s.ShellConfig())
        self.target = s.add_shell(self.w, self.V + [2.0, 0.0, 0.0], self.F, s.ShellConfig())

    def state(self):
        return ([h for h in range(64) if self.w.alive(h)], s.read_positions(self.w, self.target).tolist(),
                s.read_triangles(self.w, self.target).tolist())

    def positions(self):
        return s.read_positions(self.w, self.control), s.read_positions(self.w, self.target)


def with_value(a, index, value):
    a = np.array(a, dtype=float)
    a[index] = value
    return a


def add(e, V=None, F=None, cfg=None, mu=0.0):
    s.add_shell(e.w, e.V if V is None else V, e.F if F is None else F, cfg or s.ShellConfig(), friction_mu=mu)


ONE = np.array([[0, 1, 2]], np.int32)
SLIVER = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.5, 1e-10, 0.0]]) + [0.0, 3.0, 0.0]

REFUSALS = [
    # Every later step of these raised (a NaN membrane energy, or a factorisation that failed).
    ("sliver 1e-10 m high", lambda e: add(e, V=SLIVER, F=ONE),
     A + "triangle 0 is degenerate (rest area 5e-11 m^2 against longest edge 1 m: 2 A / L^2 is 1e-10, below "
     "3.725e-09, too flat for its membrane energy to be evaluated); drop it or merge it into its neighbours"),
    ("vertex NaN", lambda e: add(e, V=with_value(e.V, (4, 1), NAN)), A + "vertex 4 has a non-finite coordinate"),
    ("vertex inf", lambda e: add(e, V=with_value(e.V, (8, 2), -INF)), A + "vertex 8 has a non-finite coordinate"),
    ("collinear triangle", lambda e: add(e, F=np.vstack([e.F, [[0, 1, 2]]]).astype(np.int32)),
     A + "triangle 8 has zero rest area"),
    ("repeated corner", lambda e: add(e, F=np.vstack([e.F[:3], [[4, 4, 5]]]).astype(np.int32)),
     A + "triangle 3 has zero rest area"),
    ("vertex in no triangle", lambda e: add(e, V=np.vstack([e.V, [[5.0, 5.0, 5.0]]])),
     A + "vertex 9 is in no triangle of F, so it has no mass and no area for contact; drop unreferenced vertices"),
    ("non-manifold edge", lambda e: add(e, F=np.vstack([e.F, e.F[:1], e.F[:1]]).astype(np.int32)),
     A + "build_shell_topology: non-manifold edge (>2 incident triangles)"),
    ("E 0", lambda e: add(e, cfg=config(youngs_modulus=0.0)), A + "config.youngs_modulus must be finite and > 0"),
    ("E inf", lambda e: add(e, cfg=config(youngs_modulus=INF)), A + "config.youngs_modulus must be finite and > 0"),
    ("E NaN", lambda e: add(e, cfg=config(youngs_modulus=NAN)), A + "config.youngs_modulus must be finite and > 0"),
    ("nu -1", lambda e: add(e, cfg=config(poisson_ratio=-1.0)), A + "config.poisson_ratio must lie in (-1, 1)"),
    ("nu 1", lambda e: add(e, cfg=config(poisson_ratio=1.0)), A + "config.poisson_ratio must lie in (-1, 1)"),
    ("nu NaN", lambda e: add(e, cfg=config(poisson_ratio=NAN)), A + "config.poisson_ratio must lie in (-1, 1)"),
    ("thickness 0", lambda e: add(e, cfg=config(thickness=0.0)), A + "config.thickness must be finite and > 0"),
    ("thickness inf", lambda e: add(e, cfg=config(thickness=INF)), A + "config.thickness must be finite and > 0"),
    ("density -1", lambda e: add(e, cfg=config(density=-1.0)), A + "config.density must be finite and > 0"),
    ("density NaN", lambda e: add(e, cfg=config(density=NAN)), A + "config.density must be finite and > 0"),
    ("strain-limit ratio 1", lambda e: add(e, cfg=config(strain_limit=True, strain_limit_ratio=1.0)),
     A + "config.strain_limit_ratio must be finite and > 1 when strain_limit is on"),
    ("strain-limit ratio NaN", lambda e: add(e, cfg=config(strain_limit=True, strain_limit_ratio=NAN)),
     A + "config.strain_limit_ratio must be finite and > 1 when strain_limit is on"),
    ("friction inf", lambda e: add(e, mu=INF), A + "friction_mu must be finite"),
    ("friction 1e200", lambda e: add(e, mu=1e200), "shells::add_shell: friction_mu 1e+200 overflows the friction force (it must stay below 1.341e+154)"),
    ("initial positions NaN", lambda e: s.set_initial_positions(e.w, e.target, with_value(e.V, (2, 0), NAN)),
     "shells::set_initial_positions: X must be finite (row 2 is not)"),
    # Finite coordinates whose square overflows the first step's energy.
    ("initial positions 1e200", lambda e: s.set_initial_positions(e.w, e.target, with_value(e.V, (3, 2), 1e200)),
     "shells::set_initial_positions: X row 3 has a component of 1e+200 m, whose square overflows the energy (every "
     "component must stay below 1.341e+154 m)"),
    ("initial positions -1.4e154", lambda e: s.set_initial_positions(e.w, e.target, with_value(e.V, (0, 0), -1.4e154)),
     "shells::set_initial_positions: X row 0 has a component of -1.4e+154 m, whose square overflows the energy "
     "(every component must stay below 1.341e+154 m)"),
    ("pin past the vertices", lambda e: s.pin_vertices(e.w, e.target, [0, 9]), PIN_RANGE),
    ("negative pin", lambda e: s.pin_vertices(e.w, e.target, [-1]), PIN_RANGE),
    ("pin_face coord NaN", lambda e: s.pin_face(e.w, e.target, 0, NAN), "shells::pin_face: coord must be finite"),
    ("pin_face tol NaN", lambda e: s.pin_face(e.w, e.target, 0, 0.0, NAN), "shells::pin_face: tol must be >= 0"),
    ("pin_face tol -1", lambda e: s.pin_face(e.w, e.target, 0, 0.0, -1.0), "shells::pin_face: tol must be >= 0"),
    # Pinning nothing would let the sheet fall as if unpinned.
    ("pin_face selecting nothing", lambda e: s.pin_face(e.w, e.target, 0, 0.0),
     "shells::pin_face: no vertex lies within tol = 1e-06 of coord = 0 on axis 0; the body's rest extent along axis 0 "
     "is [2, 3]"),
    ("pin_face with tol 0", lambda e: s.pin_face(e.w, e.target, 1, 0.5, 0.0),
     "shells::pin_face: no vertex lies within tol = 0 of coord = 0.5 on axis 1; the body's rest extent along axis 1 "
     "is [0, 1]"),
    # Finite moduli whose plane-stress stiffness overflows the energy.
    ("E 1e308", lambda e: add(e, cfg=config(youngs_modulus=1e308)),
     A + f"config.youngs_modulus 1e+308 with poisson_ratio 0.3 gives a stiffness of {1e308 / (1.0 - 0.3 * 0.3)!r} "
     "that overflows the energy (it must stay below 1.341e+154 Pa)"),
    # Finite thicknesses whose membrane or bending stiffness, or directors' mass, overflows.
    ("thickness 1e200", lambda e: add(e, cfg=config(thickness=1e200)),
     A + f"config.thickness 1e+200 gives a membrane stiffness E t / (1 - nu^2) of {1e5 * 1e200 / (1.0 - 0.09)!r} "
     "that overflows the energy (it must stay below 1.341e+154)"),
    ("thickness 1e60", lambda e: add(e, cfg=config(thickness=1e60)),
     A + f"config.thickness 1e+60 gives a bending stiffness E t^3 / (12 (1 - nu^2)) of "
     f"{1e5 * 1e60 * 1e60 * 1e60 / (12.0 * (1.0 - 0.09))!r} that overflows the energy (it must stay below "
     "1.341e+154)"),
    ("thickness 1e110 of a soft sheet", lambda e: add(e, cfg=config(thickness=1e110, youngs_modulus=1e-300)),
     A + "config.thickness 1e+110 gives a director mass density t^3 / 72 of inf that overflows the energy (it must "
     "stay below 1.798e+308)"),
    ("E 1e154 at nu 0.9999", lambda e: add(e, cfg=config(youngs_modulus=1e154, poisson_ratio=0.9999)),
     A + f"config.youngs_modulus 1e+154 with poisson_ratio 0.9999 gives a stiffness of "
     f"{1e154 / (1.0 - 0.9999 * 0.9999)!r} that overflows the energy (it must stay below 1.341e+154 Pa)"),
]


# What stepped before the sliver and mass bounds is still accepted and steps: flat and small triangles on either
# side of the bounds as measured (a sliver 3e-8 of its length high; a speck 1.8e-8 m across at eps k dt^2 / m of
# 0.09; 0.5 mm cloth at dt 1 s; a sliver 1e-5 of its length high on the rim of a 1 cm cloth at dt 0.1 s).
ACCEPTED = [
    ("sliver 3e-8 high", np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.5, 3e-8, 0.0]]), ONE, 1 / 60),
    ("speck 1.8e-8 across", np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.5, 0.75**0.5, 0.0]]) * 1.78e-8, ONE,
     1 / 60),
    ("0.5 mm cloth at dt 1", *square_sheet(0.005, 10), 1.0),
    ("sliver on a 1 cm cloth at dt 0.1", *with_rim_sliver(*square_sheet(0.05, 5), 1e-7), 0.1),
]


@pytest.mark.parametrize("V, F, dt", [r[1:] for r in ACCEPTED], ids=[r[0] for r in ACCEPTED])
def test_small_and_flat_triangles_that_step_are_accepted(V, F, dt):
    w = q.World(timestep=dt)
    body = s.add_shell(w, V, F, s.ShellConfig())
    for _ in range(3):
        w.step()
    assert np.isfinite(s.read_positions(w, body)).all()
    assert s.read_positions(w, body)[:, 2].max() < 0.0


@pytest.fixture(scope="module")
def falling_sheets():
    ref = Scene()
    ref.w.step()
    ref.w.step()
    control, target = ref.positions()
    assert control[:, 2].max() < -1e-4  # they fell
    return control, target


@pytest.mark.parametrize("when", ["before the first step", "between steps"])
@pytest.mark.parametrize("call,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_bad_values_are_refused_and_the_world_moves_on(falling_sheets, when, call, message):
    e = Scene()
    if when == "between steps":
        e.w.step()
    before = e.state()
    with pytest.raises(ValueError) as info:
        call(e)
    assert str(info.value) == message
    assert e.state() == before
    # A changed structure stamp would make this step fail; a poisoned value would hold every body still.
    for _ in range(1 if when == "between steps" else 2):
        e.w.step()
    control, target = e.positions()
    np.testing.assert_array_equal(control, falling_sheets[0])
    np.testing.assert_array_equal(target, falling_sheets[1])


# ---- the start state is read when the simulator is built --------------------------------------------------------

STARTED = ("shells::set_initial_positions: the world has already stepped; a shell body's positions are read when the "
           "simulator is built, so set them before the first step")


def test_initial_positions_after_the_first_step_are_refused_not_lost(falling_sheets):
    e = Scene()
    e.w.step()
    before = e.state()
    with pytest.raises(RuntimeError) as info:
        s.set_initial_positions(e.w, e.target, e.V + [2.0, 0.0, 5.0])
    assert str(info.value) == STARTED
    assert e.state() == before
    e.w.step()
    control, target = e.positions()
    np.testing.assert_array_equal(control, falling_sheets[0])
    np.testing.assert_array_equal(target, falling_sheets[1])


def test_a_sheet_placed_a_kilometre_up_falls_as_one_at_the_origin(falling_sheets):
    # A large but sane start: the same fall, shifted.
    e = Scene()
    s.set_initial_positions(e.w, e.target, e.V + [2.0, 0.0, 1000.0])
    e.w.step()
    e.w.step()
    control, target = e.positions()
    np.testing.assert_array_equal(control, falling_sheets[0])
    np.testing.assert_allclose(target - [0.0, 0.0, 1000.0], falling_sheets[1], atol=1e-9)


def test_a_first_step_that_raised_leaves_the_start_state_open(falling_sheets):
    # Stretched 2^60-fold, the sheet's stiffness matrix cannot be factorized (a stretch whose membrane forces
    # overflow is refused at the call): the first step raises before it changes anything, the positions can still be
    # mended, and the world then steps as if they had never been touched.
    e = Scene()
    s.set_initial_positions(e.w, e.target, (e.V + [2.0, 0.0, 0.0]) * 2.0 ** 60)
    with pytest.raises(RuntimeError, match="^EigenLLTSolver: factorize failed"):
        e.w.step()
    s.set_initial_positions(e.w, e.target, e.V + [2.0, 0.0, 0.0])
    e.w.step()
    e.w.step()
    control, target = e.positions()
    np.testing.assert_array_equal(control, falling_sheets[0])
    np.testing.assert_array_equal(target, falling_sheets[1])
    with pytest.raises(RuntimeError, match="^shells::set_initial_positions: the world has already stepped"):
        s.set_initial_positions(e.w, e.target, e.V)
