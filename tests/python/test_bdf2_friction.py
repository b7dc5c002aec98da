"""Friction under BDF2 feeds no motion: a cube that lands while it slides down a 35-degree incline neither rocks
up nor turns over, and slides at Coulomb's rate.

A BDF2 step's velocity is (x_new - 4/3 x + 1/3 x_prev) / (2h / 3). Friction measured from x over h opposed a mix
of the new velocity and the last one, and a normal force lagged from the end of an impact kept acting while the
corner rebounded: a 0.1 m affine cube rocked up and turned over. A rigid cube cannot tip here (friction moves the
normal force forward by mu h / 2 = 0.025 m, inside the 0.05 m half-width). Oracles: the tilt stays small, the body
accelerates at g (sin a - mu cos a), and the rocking energy (the kinetic energy of the non-translational part of
the motion, largest in each 0.1 s window) never grows past the landing's own or a small fraction of the energy that
tips the cube over an edge.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import triangle_grid

c = q.contact
G = 9.81
MU = 0.5
ANGLE = math.radians(35.0)
SIZE = 0.1
TIP = G * math.cos(ANGLE) * SIZE * (math.sqrt(2.0) - 1.0) / 2.0  # lifts the centre over an edge: 0.168 J
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


def wall(w):
    """5 cm triangles, long enough for 1.5 s of sliding."""
    V, F = triangle_grid(np.linspace(-0.3, 2.2, 51), np.linspace(-0.3, 0.3, 13))
    c.add_wall(w, "floor", V, F, friction_mu=MU)


def drop(kind, floor, dt, T=1.5):
    """A 1 kg cube of 0.1 m released 1.5 mm above the floor (0.5 mm outside the barrier's reach) under gravity
    turned by 35 degrees: its largest tilt (degrees), acceleration over Coulomb's and rocking energies (J)."""
    w = q.World(timestep=dt, gravity=(G * math.sin(ANGLE), 0.0, -G * math.cos(ANGLE)), time_stepping="bdf2")
    rho = 1.0 / SIZE ** 3
    if kind == "affine":
        V = (np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) - [0.5, 0.5, 0.0]) * SIZE
        b = q.affine.add_affine_body(w, V + [0, 0, 1.5e-3], CUBE_F, density=rho, stiffness=1e8, friction_mu=MU)
        positions = lambda: q.affine.surface(w, b)[0]  # noqa: E731
    else:
        mesh = q.transform_mesh(q.make_beam_hex_mesh((SIZE,) * 3, (2, 2, 2)), t=(-SIZE / 2, -SIZE / 2, 1.5e-3))
        b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e8, poisson_ratio=0.3), rho)
        c.set_body_friction(w, b, MU)
        positions = lambda: q.fem.read_positions(w, b)  # noqa: E731
    c.enable(w, c.Config(dhat=1e-3))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=MU)
    else:
        wall(w)
    P = positions()
    rest = P - P.mean(axis=0)
    fit = np.linalg.pinv(rest)
    moment = np.eye(3) * SIZE ** 2 / 12.0  # per kg, about the centre
    history, tilt, rocking = [P], 0.0, []
    for _ in range(int(round(T / dt))):
        w.step()
        assert w.last_report().converged
        P = positions()
        history.append(P)
        up = (fit @ (P - P.mean(axis=0))).T[:, 2]
        tilt = max(tilt, math.degrees(math.acos(np.clip(up[2] / np.linalg.norm(up), -1.0, 1.0))))
        if len(history) >= 3:
            v = (3 * history[-1] - 4 * history[-2] + history[-3]) / (2 * dt)  # the BDF2 step's velocity
            B = (fit @ (v - v.mean(axis=0))).T
            rocking.append(0.5 * np.trace(B @ moment @ B.T))
    centres = np.array([h.mean(axis=0)[0] for h in history])
    t = (np.arange(len(centres) - 1) + 0.5) * dt
    keep = t > 0.4
    acc = np.polyfit(t[keep], np.diff(centres)[keep] / dt, 1)[0]
    n = int(round(0.1 / dt))
    windows = [max(rocking[i:i + n]) for i in range(0, len(rocking) - n + 1, n)]
    return tilt, acc / (G * (math.sin(ANGLE) - MU * math.cos(ANGLE))), np.array(windows)


CASES = [  # before: largest tilt 180, 95.8, 180, 4.5 and 179 degrees
    ("affine", "plane", 0.005),
    ("affine", "plane", 0.001),
    ("affine", "wall", 0.005),
    ("hex", "plane", 0.005),
    ("hex", "wall", 0.005),
]


@pytest.mark.parametrize("kind, floor, dt", CASES)
def test_a_cube_landing_on_an_incline_under_bdf2_slides_without_rocking_up(kind, floor, dt):
    tilt, rate, windows = drop(kind, floor, dt)
    assert tilt < 2.0
    assert rate == pytest.approx(1.0, abs=0.03)
    # After the landing the rocking stays below the landing's own or a thousandth of the tipping energy, whichever
    # is larger: a cube rocking up grows past both (it passes 1e-3 J in its first windows). It need not die out:
    # BDF2 damps less at small steps, and at dt 0.001 the landing's rocking decays over the whole slide; the
    # barrier's stiff contact chatters and friction turns a little of that into rocking. On a wall of triangles
    # crossing their edges stirs it too.
    assert windows[1:].max() < max(1e-3 * TIP, windows[0]), windows
    if floor == "plane":
        # And it ends below the landing's.
        assert windows[-3:].max() < windows[0], windows
