"""Friction against a contact plane: Coulomb's law, and the same forces as a triangle wall of that plane.

Oracles: a body sliding on a level floor decelerates at mu g; on an incline of angle a above the friction angle
it accelerates at g (sin a - mu cos a), below it it stays put; a body at rest takes m g from the floor, read off
its momentum. The wall is two triangles far larger than the body, so each body point meets it as a point over a
triangle's interior, as it meets the plane.
"""
import math

import numpy as np
import pytest

import _quoril as q

c = q.contact
G = 9.81
EPSV = 0.01  # the default friction velocity threshold (m/s)

# 8 corners (vertex a + 2b + 4c at offsets a, b, c) and 12 outward triangles.
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)

# The tables compare the plane with the wall on finely converged states (1e-5 m/s), where neither depends on how
# the lagged normal forces are taken from the last Newton model; test_lagged_friction.py covers the defaults.
TIGHT = dict(newton=q.NewtonConfig(tolerance=1e-5, max_iters=50))


def add_floor(w, kind, mu, normal=(0.0, 0.0, 1.0)):
    if kind == "plane":
        c.add_plane(w, np.zeros(3), np.array(normal), friction_mu=mu)
    else:
        V = np.array([[-2, -2, 0], [4, -2, 0], [4, 2, 0], [-2, 2, 0]], float)
        c.add_wall(w, "floor", V, np.array([[0, 1, 2], [0, 2, 3]], np.int32), friction_mu=mu)


class Cube:
    """An affine 0.1 m cube of 1 kg with friction_mu mu, its bottom `gap` above z = 0."""

    def __init__(self, w, mu, gap):
        V = (np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) - 0.5) * 0.1
        V[:, 2] += 0.05 + gap
        V[:, 1] += 0.3  # over the interior of the wall's second triangle
        self.w, self.b = w, q.affine.add_affine_body(w, V, CUBE_F, density=1000.0, stiffness=1e8, friction_mu=mu)
        self.mass = 1.0

    def set_velocity(self, v):
        q.affine.set_velocity(self.w, self.b, np.array(v, float))

    def positions(self):
        return q.affine.surface(self.w, self.b)[0]

    def bottom(self, P):
        return P[:4]


class Block:
    """A FEM block of 0.2 m in 4 x 4 x 4 hexes (E 1e5, 500 kg/m^3), friction_mu mu, its bottom `gap` above z = 0."""

    def __init__(self, w, mu, gap):
        mesh = q.transform_mesh(q.make_beam_hex_mesh((0.2, 0.2, 0.2), (4, 4, 4)), t=(0.0, 0.2, gap))
        self.w = w
        self.b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 500.0)
        c.set_body_friction(w, self.b, mu)
        P = self.positions()
        self.low = P[:, 2] < P[:, 2].min() + 1e-9
        self.mass = 500.0 * 0.2 ** 3

    def set_velocity(self, v):
        q.fem.set_velocity(self.w, self.b, np.tile(np.array(v, float), (125, 1)))

    def positions(self):
        return q.fem.read_positions(self.w, self.b)

    def bottom(self, P):
        return P[self.low]


BODIES = {"cube": (Cube, 0.3), "block": (Block, 0.5)}


def slide(body, kind, kappa, dt, T, gravity=(0.0, 0.0, -G), v0=0.0, gap=1.5e-3, **world):
    """Centre positions at every step, the largest spread of the bottom's heights, and the last state."""
    make, mu = BODIES[body]
    w = q.World(timestep=dt, gravity=gravity, **world)
    b = make(w, mu, gap)
    if v0:
        b.set_velocity([v0, 0.0, 0.0])
    c.enable(w, c.Config(dhat=1e-3, kappa=kappa))
    add_floor(w, kind, mu)
    centres, lift = [b.positions().mean(axis=0)], 0.0
    for _ in range(int(round(T / dt))):
        w.step()
        P = b.positions()
        centres.append(P.mean(axis=0))
        z = b.bottom(P)[:, 2]
        lift = max(lift, z.max() - z.min())
    return np.array(centres), lift, b.positions(), mu


def deceleration(centres, dt, after=0.05):
    """Minus the slope of the fitted x velocity after `after` seconds, while the body still moves."""
    v = np.diff(centres[:, 0]) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    keep = (t > after) & (v > 0.1)
    return -np.polyfit(t[keep], v[keep], 1)[0]


# ---- the scene at the default settings --------------------------------------------------------------------


@pytest.mark.parametrize("dt", [0.0025, 0.005, 0.01])
def test_a_cube_sliding_on_a_plane_at_the_default_settings_decelerates_at_mu_g_and_stays_flat(dt):
    # kappa 1e5 is the default; the unweighted plane barrier gave 1.10 mu g at dt 0.005 and tipped the cube
    # over at dt 0.01.
    for kind in ("plane", "wall"):
        centres, lift, _, mu = slide("cube", kind, 1e5, dt, 0.4, v0=2.0)
        assert deceleration(centres, dt) == pytest.approx(mu * G, rel=0.03), kind
        assert lift < 1e-3, kind


# ---- plane against wall over kappa and dt --------------------------------------------------------------------------


@pytest.mark.parametrize("body", ["cube", "block"])
@pytest.mark.parametrize("kappa", [1e4, 1e6, 1e8])
@pytest.mark.parametrize("dt", [0.0025, 0.01])
def test_sliding_on_a_plane_decelerates_at_mu_g_as_on_a_wall_of_that_plane(body, kappa, dt):
    runs = {kind: slide(body, kind, kappa, dt, 0.3, v0=2.0, **TIGHT) for kind in ("plane", "wall")}
    for kind, (centres, lift, _, mu) in runs.items():
        assert deceleration(centres, dt) == pytest.approx(mu * G, rel=0.03), kind
        if body == "cube":
            assert lift < 1e-3, kind  # it would tip only for mu > 1
    # The soft block rocks a few mm on its springs, the same on either floor.
    (cp, lp, Pp, _), (cw, lw, Pw, _) = runs["plane"], runs["wall"]
    assert lp == pytest.approx(lw, rel=0.05, abs=1e-4)
    np.testing.assert_allclose(Pp, Pw, atol=1e-4)


# ---- the incline ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("angle", [35.0, 20.0])  # the friction angle of mu 0.5 is 26.6 degrees
@pytest.mark.parametrize("dt, newton", [(0.0025, {}), (0.005, {}), (0.01, TIGHT)], ids=["0.0025", "0.005", "0.01"])
def test_a_block_on_an_incline_slides_at_the_coulomb_rate_above_the_friction_angle_and_sticks_below(
        angle, dt, newton):
    # The incline is the level floor under gravity turned by the angle. At the default settings the unweighted
    # plane held the block with 0.61 times the normal force at dt 0.005.
    a = math.radians(angle)
    gravity = (G * math.sin(a), 0.0, -G * math.cos(a))
    for kind in ("plane", "wall"):
        centres, _, _, mu = slide("block", kind, 1e5, dt, 0.6, gravity=gravity, gap=5e-4, **newton)
        v = np.diff(centres[:, 0]) / dt
        coulomb = G * (math.sin(a) - mu * math.cos(a))
        if coulomb > 0:
            t = (np.arange(len(v)) + 0.5) * dt
            keep = t > 0.2
            assert np.polyfit(t[keep], v[keep], 1)[0] == pytest.approx(coulomb, rel=0.03), kind
        else:
            # Held by static friction: it creeps below the smoothing's threshold speed and no faster, where
            # without friction it would have slid 0.6 m.
            assert np.abs(v[-int(0.2 / dt):]).max() < EPSV, kind
            assert centres[-1, 0] - centres[0, 0] < 0.01, kind


# ---- at rest --------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("body", ["cube", "block"])
@pytest.mark.parametrize("kappa", [1e4, 1e5, 1e8])
def test_a_body_at_rest_on_a_plane_takes_its_weight_from_it(body, kappa):
    dt = 0.005
    centres, _, P, _ = slide(body, "plane", kappa, dt, 0.6, gap=5e-4)
    # Once settled, the floor's impulse over each step (momentum change plus gravity's share) is m g dt.
    vz = np.diff(centres[:, 2]) / dt
    impulse = np.diff(vz[-21:]) + G * dt
    np.testing.assert_allclose(impulse / (G * dt), 1.0, atol=0.01)
    assert np.abs(np.diff(centres[-21:], axis=0)).max() / dt < 1e-3
    assert 0.0 < P[:, 2].min() < 1e-3
