"""Bounces: what each integrator does to a frictionless impact.

A block of every kind (_common.add_block: 0.5 kg, hex, tet, affine, shell, rod, MPM and subspace, E 1e7) falls flat
onto a frictionless contact plane from rest, from the height that makes its impact speed 1 or 5 m/s, under backward
Euler and BDF2 at dt 1 to 10 ms. Neither the material nor the contact is damped: what the bounce loses is the
integrator's own damping.

Measure per drop:
  restitution   sqrt(rise / fall) of the body's centre of mass: rise from its height at first contact (the lowest
                point within dhat) to the apex of the flight that follows (0 where the body does not leave the
                barrier's reach), fall from release to first contact; the rebound speed over the impact speed.
                At most 1: an impact that throws a body back faster than it came gains energy.

    PY tests/cases/bounces.py [--quick] [--threads N] [--csv FILE] [--only kind=hex,scheme=BDF2]
"""
import math

import numpy as np

from _common import G, KINDS, SCHEMES, Counter, add_block, q
from conftest import drop_restitution
from _table import DTS, Table

DHAT = 1e-3
SPEEDS = (1.0, 5.0)  # m/s at first contact
SETTLE = 0.2  # s in contact after which a body that has not left counts as not bouncing


def bounce(kind, scheme, dt, speed):
    """(restitution or None if a step raised, Counter)."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=SCHEMES[scheme])
    points = add_block(w, kind, 0.0, gap=speed * speed / (2.0 * G) + DHAT)
    q.contact.enable(w, q.contact.Config(dhat=DHAT))
    q.contact.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.0)
    run = Counter(w)
    # Time to fall, then at most the flight of a rebound at twice the impact speed.
    steps = int(math.ceil((speed / G + 4.0 * speed / G + SETTLE) / dt))
    e = drop_restitution(run.step, points, lambda X: float(points.weights @ X[:, 2]), _offset(kind), DHAT, steps,
                         int(round(SETTLE / dt)))
    return e, run


def _offset(kind):
    """How far the kind's contact surface lies below its lowest point: a rod's radius, half a shell's thickness, an
    MPM particle's contact radius; none for solids, whose points are their surface."""
    if kind == "shell":
        return 0.5 * q.shells.ShellConfig().thickness
    if kind == "rod":
        return q.rods.RodMaterial().radius
    if kind == "mpm":
        return 0.2 * 0.1 / 4
    return 0.0


def main():
    t = Table("bounces", "restitution of a frictionless flat drop, every kind, per integrator and dt")
    for kind in KINDS:
        for scheme in ("BE", "BDF2"):
            for dt in DTS:
                if t.quick and dt not in (0.002, 0.01):
                    continue
                for speed in SPEEDS:
                    case = dict(kind=kind, scheme=scheme, dt=dt, speed=speed)
                    if not t.wanted(case):
                        continue
                    e, run = bounce(kind, scheme, dt, speed)
                    t.add(case, "restitution", e, ("<=", 1.0), "higher", 0.01, run,
                          "a step raised" if e is None else "")
    t.finish()


if __name__ == "__main__":
    main()
