"""A block sliding on a contact plane carries its friction's moment by loading its front edge more than its back one.

A rigid block sliding at a steady speed down a slope is pushed by mu N at its base, below its centre: the plane's
normal forces must shift towards its front edge to balance that moment, so the front sinks deeper into the barrier
than the back. The gaps it rests at follow from the barrier's force law, the plane pairs' weights (a quarter of each
vertex's rest area) and the friction's moment alone; an independent planar model of the block (its four bottom
vertices in a back and a front pair) predicts them to a fraction of a micrometre. A friction force taken at the
wrong normal force, applied at the wrong point, or a change of the pair weights, moves them by micrometres.
"""
import math

import numpy as np
import pytest

import _quoril as q

c = q.contact
G = 9.81
ANGLE = 60.0
L, H, MASS = 0.1, 0.05, 0.5
DHAT, KAPPA = 1e-3, 1e5
GAP = 1.5e-3
F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4], [2, 6, 3], [3, 6, 7],
              [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
V = np.array([[x, y, z] for z in (0.0, H) for y in (-L / 2, L / 2) for x in (-L / 2, L / 2)])


def pair_weights():
    """Back and front bottom pairs' summed plane weights: a quarter of each vertex's rest area."""
    area = np.zeros(8)
    for f in F:
        area[f] += 0.5 * np.linalg.norm(np.cross(V[f[1]] - V[f[0]], V[f[2]] - V[f[0]])) / 3.0
    w = 0.25 * area
    return np.array([w[0] + w[2], w[1] + w[3]])


def normal_force(d):
    """The plane barrier's force on a unit-weight point at gap d (0 < d < dhat)."""
    x, xhat = d * d, DHAT * DHAT
    b1 = (xhat - x) * (2.0 * math.log(x / xhat) - xhat / x + 1.0)
    return -2.0 * KAPPA / DHAT ** 3 * d * b1


def steady_gaps(mu):
    """Back and front gaps at which a planar rigid block sliding steadily is balanced: the normal forces carry the
    weight's normal part and, about the centre, the moment of mu N acting H / 2 below it."""
    w = pair_weights()
    a = math.radians(ANGLE)
    weight = MASS * G * math.cos(a)

    def residual(p):
        d = np.array([p[0] - p[1] * L / 2, p[0] + p[1] * L / 2])  # mean gap, tilt (small)
        n = w * np.array([normal_force(g) for g in d])
        return np.array([n.sum() - weight, L / 2 * (n[1] - n[0]) - mu * n.sum() * H / 2]), d

    p = np.array([0.98e-3, 0.0])
    for _ in range(50):
        r, d = residual(p)
        J = np.empty((2, 2))
        for j, e in enumerate((1e-10, 1e-8)):
            dp = np.zeros(2)
            dp[j] = e
            J[:, j] = (residual(p + dp)[0] - residual(p - dp)[0]) / (2 * e)
        p = p - np.linalg.solve(J, r)
    return residual(p)[1]


@pytest.mark.parametrize("mu", [1.5, 1.0, 0.5, 0.0])
def test_sliding_block_rests_on_the_gaps_its_friction_moment_gives(mu):
    # Backward Euler: its damping settles the landing's rocking. Undamped, the steady slide of this model is itself
    # unstable above mu 1.18 (its rocking and sinking modes merge), and BDF2 at this step damps it too little to
    # settle.
    a = math.radians(ANGLE)
    w = q.World(timestep=1e-3, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping="backward_euler")
    b = q.affine.add_affine_body(w, V + [0.0, 0.0, GAP], F, density=MASS / (L * L * H), stiffness=1e8,
                                 friction_mu=mu)
    c.enable(w, c.Config(dhat=DHAT, kappa=KAPPA))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    for _ in range(300):
        w.step()
    P = np.asarray(q.affine.surface(w, b)[0])
    back, front = 0.5 * (P[0, 2] + P[2, 2]), 0.5 * (P[1, 2] + P[3, 2])
    ob, of = steady_gaps(mu)
    # the front sinks by about 11 micrometres more than the back at mu 1.5; 0.3 of one is the model's agreement
    assert abs((back - front) - (ob - of)) < 0.3e-6, (back - front, ob - of)
    assert abs((back + front) - (ob + of)) < 0.6e-6, (back + front, ob + of)
    assert P[:, 0].mean() > 0.03  # it slid: mu < tan 60 degrees in every case
