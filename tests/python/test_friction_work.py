"""Friction takes energy and never gives it, under every integrator, and carries riders along at their carrier's
speed whatever mix of integrators the two step with.

Between bodies that step alike, each friction record measures its displacement from where their velocity update
starts (the solve's start x under backward Euler, the blend 4/3 x - 1/3 x_prev over 2h/3 under BDF2), so that its
force opposes the velocity the step ends with; a record across points of different steps, or of a body landing from
flight in its first step of contact, measures from the solve's start. Friction once fed bouncing cubes (1124.7 mJ in
flight with mu 1 against 1016.6 frictionless) and held a backward-Euler rider at 2/3 of a BDF2 plate's speed.
Oracles: the energy in flight with mu 0 in the same scene, and the plate's speed. Friction's term in each step's
energy balance is checked in test_friction_energy_balance.py.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import triangle_grid

c = q.contact
G = 9.81
SIZE = 0.1
DHAT = 1e-3
GAP = 1.5e-3
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


def rotation(axis, degrees):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    t = math.radians(degrees)
    return np.eye(3) + math.sin(t) * K + (1 - math.cos(t)) * K @ K


def box(lo, hi):
    return np.array([[x, y, z] for z in (lo[2], hi[2]) for y in (lo[1], hi[1]) for x in (lo[0], hi[0])], float)


def drop(kind, floor, tilt, mu, dt, scheme, observer=None, newton=None, T=0.45, with_release=False):
    """A 0.1 m cube of 1 kg, tilted, its lowest point released 5 cm above the floor: the energy (J) of its first
    flight after a contact, or None (with_release: the energy at release and that). Energy: 1/2 m |dx / h|^2 plus
    m g at the mid-step height, from two successive states, which both integrators keep constant in free flight
    (their flight is an exact parabola)."""
    kw = {} if newton is None else {"newton": newton}
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=scheme, **kw)
    R = rotation((1.0, 0.0, 0.0), tilt)
    if kind == "affine":
        V = (box([0, 0, 0], [1, 1, 1]) - 0.5) * SIZE @ R.T
        V[:, 2] += 0.05 - V[:, 2].min()
        b = q.affine.add_affine_body(w, V, CUBE_F, density=1.0 / SIZE ** 3, stiffness=1e8, friction_mu=mu)
        read = lambda: q.affine.surface(w, b)[0]  # noqa: E731
        m = None
    else:
        X = (np.asarray(q.make_beam_hex_mesh((SIZE,) * 3, (2, 2, 2)).vertices) - SIZE / 2) @ R.T
        t = R @ np.full(3, -SIZE / 2) + [0.0, 0.0, 0.05 - X[:, 2].min()]
        mesh = q.transform_mesh(q.make_beam_hex_mesh((SIZE,) * 3, (2, 2, 2)), A=R, t=t)
        b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e8, poisson_ratio=0.3), 1.0 / SIZE ** 3)
        c.set_body_friction(w, b, mu)
        read = lambda: q.fem.read_positions(w, b)  # noqa: E731
        # Lumped masses: each of the 8 cells gives an eighth of its mass to each of its nodes.
        idx = np.rint(np.asarray(q.make_beam_hex_mesh((SIZE,) * 3, (2, 2, 2)).vertices) / (SIZE / 2)).astype(int)
        m = np.prod(np.where(idx == 1, 2, 1), axis=1) / 64.0

    def energy(P0, P1):
        v = (P1 - P0) / dt
        z = 0.5 * (P0[:, 2] + P1[:, 2])
        if m is None:  # the corners of a parallelepiped: the body's second moment is a third of theirs
            vc = v.mean(axis=0)
            return 0.5 * (vc @ vc + np.mean(np.sum((v - vc) ** 2, axis=1)) / 3.0) + G * z.mean()
        return 0.5 * np.sum(m * np.sum(v * v, axis=1)) + G * np.sum(m * z)

    c.enable(w, c.Config(dhat=DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        V, F = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    if observer is not None:
        w.set_observer(observer)
    P = read()
    release = energy(P, P)
    touched, free = False, []
    for _ in range(int(round(T / dt))):
        w.step()
        if observer is not None:
            observer.step_done(w.last_report())
        Q = read()
        if Q[:, 2].min() < DHAT:
            touched, free = True, []
        elif touched and P[:, 2].min() > DHAT:
            free.append(energy(P, Q))
            if len(free) == 3:
                flight = float(np.median(free))
                return (release, flight) if with_release else flight
        P = Q
    return (release, None) if with_release else None


DROPS = [  # kind, floor, tilt, mu, dt, scheme; with friction the BDF2 rows flew off with 67 to 194 mJ more
    ("affine", "plane", 10, 1.0, 0.005, "bdf2"),
    ("affine", "wall", 10, 1.5, 0.005, "bdf2"),
    ("fem", "plane", 10, 1.0, 0.005, "bdf2"),
    ("fem", "wall", 10, 1.0, 0.005, "bdf2"),
    ("affine", "plane", 20, 1.0, 0.002, "backward_euler"),
    # A near-flat landing with friction retaken at every normal force that changed: 692.4 mJ against 686.0.
    ("affine", "plane", 5, 1.5, 0.005, "bdf2"),
]


@pytest.mark.parametrize("kind, floor, tilt, mu, dt, scheme", DROPS)
def test_a_cube_flies_off_a_contact_with_no_more_energy_than_without_friction(kind, floor, tilt, mu, dt, scheme):
    free = drop(kind, floor, tilt, 0.0, dt, scheme)
    rough = drop(kind, floor, tilt, mu, dt, scheme)
    assert free is not None and rough is not None
    assert rough <= free


# Neither materials nor contacts are damped and friction only takes energy: whatever the integrator's damping leaves
# of the impacts, a flight carries no more than the cube was released with, with friction or without. (The drop
# with mu 0 bounds it only where the integrator takes as much from both: friction changes the impacts.)
@pytest.mark.parametrize("dt", [0.001, 0.002, 0.005, 0.01])
@pytest.mark.parametrize("mu", [0.0, 1.0])
@pytest.mark.parametrize("kind, floor, tilt, scheme", sorted({(k, f, t, s) for k, f, t, _, _, s in DROPS}))
def test_a_cube_flies_off_a_contact_with_no_more_energy_than_it_was_released_with(kind, floor, tilt, scheme, mu, dt):
    release, flight = drop(kind, floor, tilt, mu, dt, scheme, with_release=True)
    if flight is not None:
        assert flight <= release * (1.0 + 1e-9), (flight, release)


def add_plate(w, kind):
    """A 0.6 x 0.3 x 0.05 m plate of 4.5 kg, frictionless itself, sliding at 1 m/s GAP above the plane."""
    lo, hi = np.array([-0.3, -0.15, GAP]), np.array([0.3, 0.15, GAP + 0.05])
    if kind == "affine":
        b = q.affine.add_affine_body(w, box(lo, hi), CUBE_F, density=500.0, stiffness=1e8, friction_mu=0.0)
        q.affine.set_velocity(w, b, np.array([1.0, 0.0, 0.0]))
        return lambda: q.affine.surface(w, b)[0]
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.6, 0.3, 0.05), (6, 3, 1)), t=lo)
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3), 500.0)
    c.set_body_friction(w, b, 0.0)
    q.fem.set_velocity(w, b, np.tile([1.0, 0.0, 0.0], (len(mesh.vertices), 1)))
    return lambda: q.fem.read_positions(w, b)


def add_rider(w, kind, z0, mu=1.0, size=0.1):
    """A 0.5 kg block (a sheet for shells) at rest GAP above z0; mu 0.5 with the plate (the surfaces' mean)."""
    h = size / 2
    if kind == "hex":
        mesh = q.transform_mesh(q.make_beam_hex_mesh((size, size, h), (2, 2, 1)), t=np.array([-h, -h, z0 + GAP]))
        b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3),
                                0.5 / (size * size * h))
        c.set_body_friction(w, b, mu)
        return lambda: q.fem.read_positions(w, b)
    if kind == "affine":
        b = q.affine.add_affine_body(w, box([-h, -h, z0 + GAP], [h, h, z0 + GAP + h]), CUBE_F,
                                     density=0.5 / (size * size * h), stiffness=1e8, friction_mu=mu)
        return lambda: q.affine.surface(w, b)[0]
    if kind == "shell":
        V, F = triangle_grid(np.linspace(-h, h, 5), np.linspace(-h, h, 5), z0 + GAP)
        cfg = q.shells.ShellConfig()
        cfg.youngs_modulus = 1e7
        b = q.shells.add_shell(w, V, F, cfg, friction_mu=mu)
        return lambda: q.shells.read_positions(w, b)
    # A CDPI solid of 4 x 4 x 2 particles, which steps with backward Euler in any world.
    axes = [(np.arange(k) + 0.5) * 0.025 for k in (4, 4, 2)]
    X = np.column_stack([a.ravel() for a in np.meshgrid(*axes, indexing="ij")]) + [-h, -h, z0 + GAP + 0.005]
    solid = q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, density=1000.0, mu=2e5, lam=2e5)
    q.mpm.add_mpm_particles(w, X, 0.025 ** 3, solid, cell_size=0.05, particle_contact_radius=0.005, friction_mu=mu)
    return lambda: q.mpm.read_particles(w)


@pytest.mark.parametrize("scheme", ["backward_euler", "bdf2"])
@pytest.mark.parametrize("plate, rider", [("affine", "mpm"), ("affine", "affine"), ("affine", "hex"),
                                          ("affine", "shell"), ("fem", "mpm")])
def test_a_rider_moves_with_its_carrier_whatever_their_integrators(plate, rider, scheme):
    # Friction brings the rider to the plate's speed within 0.2 s, then static friction holds it there. Under
    # BDF2 the backward-Euler particles settled at 2/3 of the plate's speed and slid off it.
    dt = 0.005
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=scheme)
    read_plate = add_plate(w, plate)
    read_rider = add_rider(w, rider, GAP + 0.05)
    c.enable(w, c.Config(dhat=DHAT))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.0)
    xr, xp = [], []
    for _ in range(100):
        w.step()
        xr.append(read_rider()[:, 0].mean())
        xp.append(read_plate()[:, 0].mean())
    n = 20
    v_rider = (xr[-1] - xr[-1 - n]) / (n * dt)
    v_plate = (xp[-1] - xp[-1 - n]) / (n * dt)
    assert abs(v_rider - v_plate) < 1e-3
    # The rider's momentum came from the plate (0.5 kg of a 5 kg pair; a sheet is lighter).
    assert 0.89 < v_plate < 1.0


@pytest.mark.parametrize("plate, rider", [("affine", "affine"), ("affine", "hex"), ("fem", "affine"), ("fem", "hex"),
                                          ("affine", "shell")])
def test_a_rider_landing_on_a_bdf2_carrier_catches_up_within_a_quarter_second(plate, rider):
    # Coulomb's law brings the rider to the plate's speed about 0.2 s after it lands (relative deceleration
    # mu g (1 + 0.5 / 4.5)). A retake of friction at a converged state measured a landing rider's friction from
    # that state, so it had none for the rest of the step, and the rider still slid at 2 mm/s at 0.25 s.
    dt = 0.005
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping="bdf2")
    read_plate = add_plate(w, plate)
    read_rider = add_rider(w, rider, GAP + 0.05)
    c.enable(w, c.Config(dhat=DHAT))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.0)
    xr, xp = [], []
    for _ in range(50):
        w.step()
        xr.append(read_rider()[:, 0].mean())
        xp.append(read_plate()[:, 0].mean())
    n = 5
    slip = ((xp[-1] - xp[-1 - n]) - (xr[-1] - xr[-1 - n])) / (n * dt)
    assert abs(slip) < 1e-3



def subspace_block(w, mu):
    """A 0.1 x 0.1 x 0.05 m hex block of 0.5 kg reduced to an affine basis (12 coordinates), GAP above z = 0."""
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.1, 0.1, 0.05), (2, 2, 1)), t=np.array([-0.05, -0.05, GAP]))
    X = np.asarray(mesh.vertices)
    B = np.zeros((3 * len(X), 12))
    aug = np.column_stack([np.ones(len(X)), X])
    for j in range(4):
        for k in range(3):
            B[k::3, 3 * j + k] = aug[:, j]
    return mesh, B


@pytest.mark.parametrize("floor, angle, mu", [("plane", 35.0, 0.5), ("wall", 35.0, 0.5), ("plane", 60.0, 1.5),
                                              ("wall", 60.0, 1.5)])
def test_a_subspace_block_slides_at_the_coulomb_rate_under_bdf2(tmp_path, floor, angle, mu):
    # On the wall at 35 degrees it slid with 0.944 mu N.
    dt = 0.005
    a = math.radians(angle)
    w = q.World(timestep=dt, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping="bdf2")
    mesh, B = subspace_block(w, mu)
    path = tmp_path / "affine.basis"
    with open(path, "wb") as f:
        np.savez(f, x0=np.zeros(B.shape[0]), B=B, num_nodes=np.array([B.shape[0] // 3], np.int32),
                 r_modal=np.array([12], np.int32), num_handles=np.array([0], np.int32),
                 basis_kind=np.frombuffer(b"modal", np.uint8), mesh_hash=np.zeros(32, np.uint8))
    body = q.subspace.add_hex_body(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3),
                                   0.5 / 5e-4, q.subspace.load(str(path)), friction_mu=mu)
    c.enable(w, c.Config(dhat=DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        V, F = triangle_grid(np.linspace(-0.3, 3.2, 71), np.linspace(-0.3, 0.3, 13))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    P = q.subspace.deformed_positions(w, body)
    fit = np.linalg.pinv(P - P.mean(axis=0))
    centres, tilt = [P.mean(axis=0)[0]], 0.0
    for _ in range(160):
        w.step()
        assert w.last_report().converged
        P = q.subspace.deformed_positions(w, body)
        centres.append(P.mean(axis=0)[0])
        up = (fit @ (P - P.mean(axis=0))).T[:, 2]
        tilt = max(tilt, math.degrees(math.acos(np.clip(up[2] / np.linalg.norm(up), -1.0, 1.0))))
    v = np.diff(centres) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    acc = np.polyfit(t[t > 0.3], v[t > 0.3], 1)[0]
    assert (G * math.sin(a) - acc) / (G * math.cos(a) * mu) == pytest.approx(1.0, abs=0.03)
    # Statics keeps it flat: friction moves the normal force forward by mu h / 2 < 0.05 m.
    assert tilt < 2.0
