"""Friction at the default Newton settings: Coulomb's law for every body kind, on planes and walls, at any barrier
stiffness.

A solve ends within its tolerance (about 1e-3 m/s x dt) of the minimiser, and the barrier's equilibrium gap is 1 to
20 um: the barrier's force at that end state can be tens of percent off the force that acted, and friction lags it
into the next step. Oracles: on an incline of angle a above the friction angle a body accelerates at
g (sin a - mu cos a), so friction / normal force is mu; a body sliding on a level floor stops after v^2 / (2 mu g);
a body at rest takes m g from the floor. The incline is the level floor under gravity turned by the angle; frames
turn and move the whole scene.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import triangle_grid

c = q.contact
G = 9.81
MU = 0.5
DHAT = 1e-3
GAP = 1.5e-3  # released 0.5 mm outside the barrier's reach

CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


def rotation(axis, degrees):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    t = math.radians(degrees)
    return np.eye(3) + math.sin(t) * K + (1 - math.cos(t)) * K @ K


FRAMES = {"flat": (np.eye(3), np.zeros(3)),
          "tilted": (rotation((1, 2, 0.5), 37.0), np.zeros(3)),
          "offset": (rotation((1, 2, 0.5), 37.0), np.array([3.0, -2.0, 1.5]))}


def grid(n_x, n_y, lo, hi, z=0.0):
    """A rectangle of 2 n_x n_y triangles in the plane at height z, wound to face +z."""
    return triangle_grid(np.linspace(lo[0], hi[0], n_x + 1), np.linspace(lo[1], hi[1], n_y + 1), z)


def place(V, R, o):
    return np.asarray(V, float) @ R.T + o


def add_body(w, kind, R, o, size=0.1):
    """A body of 0.5 kg, size x size x size / 2 (a sheet or a rod of length size for shells and rods), GAP above
    z = 0 in the frame (its contact offset included); returns a function reading its positions."""
    h = size / 2
    if kind in ("hex", "tet"):
        make = q.make_beam_hex_mesh if kind == "hex" else q.make_beam_tet_mesh
        mesh = q.transform_mesh(make((size, size, h), (2, 2, 1)), A=R, t=R @ np.array([-h, -h, GAP]) + o)
        add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
        b = add(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3), 0.5 / (size * size * h))
        c.set_body_friction(w, b, MU)
        return lambda: q.fem.read_positions(w, b)
    if kind == "affine":
        V = (np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) - [0.5, 0.5, 0.0])
        V = V * [size, size, h] + [0.0, 0.0, GAP]
        b = q.affine.add_affine_body(w, place(V, R, o), CUBE_F, density=0.5 / (size * size * h), stiffness=1e8,
                                     friction_mu=MU)
        return lambda: q.affine.surface(w, b)[0]
    if kind == "shell":
        V, F = grid(4, 4, (-h, -h), (h, h), GAP)
        cfg = q.shells.ShellConfig()
        cfg.youngs_modulus = 1e7
        b = q.shells.add_shell(w, place(V, R, o), F, cfg, friction_mu=MU)
        return lambda: q.shells.read_positions(w, b)
    if kind == "mpm":
        # A CDPI solid of 4 x 4 x 2 particles at 2.5 cm, its particles' contact radius 5 mm.
        axes = [(np.arange(k) + 0.5) * 0.025 for k in (4, 4, 2)]
        X = np.column_stack([a.ravel() for a in np.meshgrid(*axes, indexing="ij")])
        X += [-h, -h, GAP + 0.005 - 0.0125]
        solid = q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, density=1000.0, mu=2e5, lam=2e5)
        q.mpm.add_mpm_particles(w, place(X, R, o), 0.025 ** 3, solid, cell_size=0.05, particle_contact_radius=0.005,
                                friction_mu=MU)
        return lambda: q.mpm.read_particles(w)
    material = q.rods.RodMaterial()
    material.youngs_modulus = 1e7
    X = np.column_stack([np.zeros(9), np.linspace(-h, h, 9), np.full(9, GAP + material.radius)])
    b = q.rods.add_rod(w, place(X, R, o), material, friction_mu=MU)
    return lambda: q.rods.read_positions(w, b)


def add_floor(w, floor, R, o):
    if floor == "plane":
        c.add_plane(w, o, R[:, 2].copy(), friction_mu=MU)
    else:
        # 5 cm triangles whose lines run under the body's nodes and edges.
        V, F = grid(30, 12, (-0.3, -0.3), (1.2, 0.3))
        c.add_wall(w, "floor", place(V, R, o), F, friction_mu=MU)


def incline(kind, floor, frame, kappa, dt, angle=35.0, T=1.0, newton=None, time_stepping="backward_euler",
            face="bottom"):
    """Friction over normal force, read off the fitted acceleration once the body slides, and the largest spread
    of the bottom's (or the top's) heights over the run (a body that tips, rocks or hops shows it)."""
    R, o = FRAMES[frame]
    a = math.radians(angle)
    kw = {} if newton is None else {"newton": newton}
    kw["time_stepping"] = time_stepping
    w = q.World(timestep=dt, gravity=tuple(R @ [G * math.sin(a), 0.0, -G * math.cos(a)]), **kw)
    positions = add_body(w, kind, R, o)
    c.enable(w, c.Config(dhat=DHAT, kappa=kappa))
    add_floor(w, floor, R, o)
    local = lambda: (positions() - o) @ R  # noqa: E731
    P = local()
    bottom = P[:, 2] < P[:, 2].min() + 1e-3 if face == "bottom" else P[:, 2] > P[:, 2].max() - 1e-3
    centres, spread = [P.mean(axis=0)], 0.0
    for _ in range(int(round(T / dt))):
        w.step()
        assert w.last_report().converged
        P = local()
        centres.append(P.mean(axis=0))
        spread = max(spread, np.ptp(P[bottom, 2]))
    v = np.diff(np.array(centres)[:, 0]) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    keep = t > 0.4  # a soft barrier (kappa 1e4) takes its load over a few tenths of a second
    acc = np.polyfit(t[keep], v[keep], 1)[0]
    return (G * math.sin(a) - acc) / (G * math.cos(a)), spread


CASES = [  # body, floor, frame, kappa, dt; the end state's own barrier force gave up to 1.5 mu on these
    ("hex", "plane", "flat", 1e7, 0.01),
    ("hex", "wall", "flat", 1e7, 0.01),
    ("hex", "plane", "tilted", 1e6, 0.0025),
    ("hex", "wall", "offset", 1e7, 0.01),
    ("hex", "wall", "flat", 1e4, 0.001),
    ("tet", "plane", "offset", 1e7, 0.01),
    ("tet", "wall", "flat", 1e6, 0.005),
    ("affine", "plane", "tilted", 1e7, 0.01),
    ("affine", "wall", "offset", 1e7, 0.0025),
    ("shell", "plane", "tilted", 1e5, 0.01),
    ("shell", "wall", "flat", 1e7, 0.01),
    ("rod", "plane", "offset", 1e7, 0.005),
    ("rod", "wall", "flat", 1e5, 0.01),
    ("mpm", "plane", "tilted", 1e7, 0.01),
    ("mpm", "wall", "flat", 1e7, 0.005),
]


@pytest.mark.parametrize("kind, floor, frame, kappa, dt", CASES)
def test_friction_at_the_default_newton_settings_is_mu_times_the_normal_force(kind, floor, frame, kappa, dt):
    ratio, spread = incline(kind, floor, frame, kappa, dt)
    assert ratio / MU == pytest.approx(1.0, abs=0.03)
    assert spread < 1e-3


BDF2_CASES = [  # body, floor, kappa, dt; under BDF2 the hex block accelerated at 1.107 the Coulomb rate on the wall
    ("hex", "plane", 1e5, 0.005),
    ("hex", "wall", 1e5, 0.005),
    ("tet", "plane", 1e7, 0.005),
    ("tet", "wall", 1e5, 0.005),
    ("affine", "plane", 1e5, 0.005),
    ("affine", "wall", 1e7, 0.005),
    ("shell", "plane", 1e5, 0.01),
    ("shell", "wall", 1e7, 0.01),
    ("rod", "plane", 1e7, 0.005),
    ("rod", "wall", 1e5, 0.01),
    # MPM steps with backward Euler in a BDF2 world; its contacts with BDF2 bodies take the shorter step.
    ("mpm", "plane", 1e7, 0.01),
    ("mpm", "wall", 1e5, 0.005),
]


@pytest.mark.parametrize("kind, floor, kappa, dt", BDF2_CASES)
def test_friction_under_bdf2_is_mu_times_the_normal_force_and_blocks_slide_level(kind, floor, kappa, dt):
    face = "top" if kind in ("hex", "tet", "affine") else "bottom"
    ratio, spread = incline(kind, floor, "flat", kappa, dt, time_stepping="bdf2", face=face)
    assert ratio / MU == pytest.approx(1.0, abs=0.03)
    # Their top faces spread 0.6 to 0.8 mm as the blocks rocked.
    assert spread < (0.3e-3 if face == "top" else 1e-3)


@pytest.mark.parametrize("time_stepping", ["backward_euler", "bdf2"])
@pytest.mark.parametrize("kind", ["hex", "tet"])
@pytest.mark.parametrize("floor", ["plane", "wall"])
def test_a_block_on_a_35_degree_incline_slides_at_the_coulomb_rate_at_the_default_settings(kind, floor, time_stepping):
    # The default kappa (1e5) and time step: the hex block slid at 0.78 of the Coulomb rate on the plane.
    ratio, _ = incline(kind, floor, "flat", c.Config().kappa, 0.01, time_stepping=time_stepping)
    assert ratio / MU == pytest.approx(1.0, abs=0.03 * (math.tan(math.radians(35.0)) / MU - 1.0))


def slide_to_rest(size, newton=None):
    """How far a FEM cube of edge size, thrown at 0.5 m/s along a level plane, slides before it stops."""
    w = q.World(timestep=0.01, gravity=(0.0, 0.0, -G), **({} if newton is None else {"newton": newton}))
    mesh = q.transform_mesh(q.make_beam_hex_mesh((size, size, size), (2, 2, 2)), t=(0.0, 0.0, GAP))
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3), 1000.0)
    c.set_body_friction(w, b, MU)
    q.fem.set_velocity(w, b, np.tile([0.5, 0.0, 0.0], (27, 1)))
    c.enable(w, c.Config(dhat=DHAT))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=MU)
    x0 = q.fem.read_positions(w, b)[:, 0].mean()
    for _ in range(30):
        w.step()
    return q.fem.read_positions(w, b)[:, 0].mean() - x0


@pytest.mark.parametrize("size", [0.01, 0.02])
def test_a_small_cube_slides_as_far_as_a_finely_converged_one(size):
    # The barrier scales with area and the weight with volume: at the default tolerance a 1 cm cube stopped after
    # 74 % of the distance.
    tight = slide_to_rest(size, q.NewtonConfig(tolerance=1e-5, max_iters=50))
    # At most Coulomb's distance from 0.5 m/s plus a free slide while it falls the whole gap; at least backward
    # Euler's Coulomb distance (v^2 / 2a - v h / 2 at step h) from the speed its landing leaves, the landing's
    # friction impulse being at most mu times the momentum of a fall through the gap.
    h, a = 0.01, MU * G
    fall = math.sqrt(2 * GAP / G)
    landed = 0.5 - MU * G * fall
    assert landed ** 2 / (2 * a) - landed * h / 2 < tight < 0.5 ** 2 / (2 * a) + 0.5 * fall
    assert slide_to_rest(size) == pytest.approx(tight, rel=0.05)


@pytest.mark.parametrize("floor", ["plane", "wall"])
@pytest.mark.parametrize("kappa", [1e5, 1e7])
def test_a_block_at_rest_takes_its_weight_from_either_floor(floor, kappa):
    dt = 0.005
    R, o = FRAMES["flat"]
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G))
    positions = add_body(w, "hex", R, o)
    c.enable(w, c.Config(dhat=DHAT, kappa=kappa))
    add_floor(w, floor, R, o)
    z = []
    for _ in range(120):
        w.step()
        z.append(positions()[:, 2].mean())
    vz = np.diff(z) / dt
    impulse = np.diff(vz[-21:]) + G * dt  # the floor's impulse per step over m
    np.testing.assert_allclose(impulse / (G * dt), 1.0, atol=0.01)
    assert 0.0 < positions()[:, 2].min() < DHAT
