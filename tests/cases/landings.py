"""Landings: a body that lands while it slides gets Coulomb's friction over the landing.

Two scenes, 1 kg bodies of add_block's shapes (0.1 x 0.1 x 0.05 m affine, hex and tet blocks, E 1e7; a 0.1 m shell
sheet; a 0.1 m rod across the slide), mu on both sides, dhat 1 mm, on a contact plane or a wall of 5 cm triangles:
  throw    affine, hex and tet blocks released flat 5 cm over the floor at the speed of a 0.15 m fall (so they land
           as if dropped 0.2 m) and sideways at 2 m/s (2 mu times the landing speed where that is more, so that they
           slide through the landing), under plain gravity
  incline  every kind released at rest 3 cm over the floor under gravity turned by atan(2 mu): it lands sliding
           with twice as much sideways speed as friction can take from the landing, and slides on

The figure is the contact's sideways impulse over mu times its normal impulse over the landing (from the first step
whose contact force pushes up by more than a twentieth of the weight to two steps after the first whose normal momentum is no longer downward, and at
least 20 ms: friction lagged from one step's normal force acts in the next), read from the
body's momentum as its integrator carries it (the row sums of the mass matrix weigh the points; BDF2's momentum
balance telescopes to M (3/2 v_K - 1/2 v_K-1) against the same before the landing) less gravity's impulse. A body
sliding through the landing gets exactly mu N: 1. Wanted: at least 0.9.

    PY tests/cases/landings.py [--quick] [--threads N] [--csv FILE] [--only kind=hex,dt=0.005]
"""
import math

import numpy as np

from _common import G, SCHEMES, Counter, add_block, add_surface, q
from _table import DTS, Table

c = q.contact
DHAT = 1e-3
MASS = 1.0
KINDS = {"throw": ("affine", "hex", "tet"), "incline": ("affine", "hex", "tet", "shell", "rod")}
MUS = (0.25, 0.5, 1.0)
V_LAND = math.sqrt(2.0 * G * 0.2)  # m/s: the landing speed of a 0.2 m drop
WINDOW = 0.02  # s: the shortest landing window (the lagged friction of the steps after the impact belongs to it)


def landing_world(scene, kind, surface, scheme, mu, dt, newton=None):
    """The body released for its landing: (world, its point reader, gravity, initial velocity)."""
    if scene == "throw":
        gravity = np.array([0.0, 0.0, -G])
        gap = 0.05
        v0 = np.array([max(2.0, 2.0 * mu * V_LAND), 0.0, -math.sqrt(2.0 * G * 0.15)])
    else:
        a = math.atan(2.0 * mu)
        gravity = np.array([G * math.sin(a), 0.0, -G * math.cos(a)])
        gap = 0.03
        v0 = np.zeros(3)
    w = q.World(timestep=dt, gravity=tuple(gravity), time_stepping=SCHEMES[scheme], newton=newton or q.NewtonConfig())
    points = add_block(w, kind, mu, mass=MASS, gap=gap)
    if scene == "throw":
        if kind == "affine":
            q.affine.set_velocity(w, points.body, v0)
        else:
            q.fem.set_velocity(w, points.body, np.tile(v0, (len(points()), 1)))
    c.enable(w, c.Config(dhat=DHAT))
    add_surface(w, surface, mu, x=(-0.3, 2.0))
    return w, points, gravity, v0


def land(scene, kind, surface, scheme, mu, dt):
    w, points, gravity, v0 = landing_world(scene, kind, surface, scheme, mu, dt)
    weights = points.weights
    centres = [weights @ points()]
    vel, mom = [v0], [v0]
    run = Counter(w)
    first = settled = None
    for k in range(1, int(round(0.6 / dt)) + 1):
        if not run.step():
            return None, run, "raised"
        P = points()
        centres.append(weights @ P)
        if scheme == "BDF2" and k >= 2:
            v = (3.0 * centres[k] - 4.0 * centres[k - 1] + centres[k - 2]) / (2.0 * dt)
            p = 1.5 * v - 0.5 * vel[k - 1]
        else:
            v = (centres[k] - centres[k - 1]) / dt
            p = v
        vel.append(v)
        mom.append(p)
        # The landing begins with the first step whose contact force pushes up by more than a twentieth of the
        # weight: free flight reads none (the contact offsets of shells and rods need no guess).
        if first is None and MASS * (p[2] - mom[k - 1][2] - gravity[2] * dt) > 0.05 * MASS * abs(gravity[2]) * dt:
            first = k
            if k < 3:
                return None, run, "landed in the first two steps"
        if first is not None and settled is None and p[2] >= 0.0:
            settled = k
        if settled is not None and k >= max(settled + 2, first + math.ceil(WINDOW / dt) - 1):
            J = MASS * (mom[k] - mom[first - 1]) - MASS * gravity * (k - first + 1) * dt
            ratio = float(np.linalg.norm(J[:2]) / (mu * J[2]))
            note = f"{k - first + 1} steps"
            if np.linalg.norm(v[:2]) < 0.05:
                note += ", stopped sliding"
            return ratio, run, note
    return None, run, "no landing"


def main():
    t = Table("landings", "friction over a landing: sideways impulse / (mu normal impulse), 1 kg, dhat 1 mm")
    cases = []
    for scene in ("throw", "incline"):
        for kind in KINDS[scene]:
            for surface in ("plane", "wall"):
                for scheme in ("BE", "BDF2"):
                    for mu in MUS:
                        for dt in DTS:
                            if t.quick and not (mu == 0.5 and dt in (0.002, 0.005, 0.01)):
                                continue
                            cases.append(dict(scene=scene, kind=kind, surface=surface, scheme=scheme, mu=mu, dt=dt))
    for case in cases:
        if not t.wanted(case):
            continue
        ratio, run, note = land(**case)
        t.add(case, "J_t/(mu J_n)", ratio, (">=", 0.9), "lower", 0.02, run, note)
    t.finish()


if __name__ == "__main__":
    main()
