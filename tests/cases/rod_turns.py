"""Rod turns: rods whose pin targets turn them far within one step.

A rod's twist is measured against frames carried from the tangents of the last accepted step; a solve whose edges
turn most of a half turn carries them where that transport is all but undefined. A straight rod and a bent,
non-planar one (E 1e7, radius 2 mm, 0.4 m, 9 vertices, no gravity), every vertex on a stiff pin (k 1e9 Pa) whose
targets turn 60 to 175 degrees a step about an axis across the rod, 12 steps under backward Euler and BDF2 at dt 0.01
and 0.1. (A rod folding over in one static solve: static_buckling.py.)

Measures per rod, integrator, dt and turn:
  converged steps  of the 12 (against the baseline);
  off target m     the largest distance of a vertex from its target over the steps (against the baseline).

    PY tests/cases/rod_turns.py [--threads N] [--csv FILE] [--only 'shape=bent,stepping=bdf2']
"""
import itertools
import math

import numpy as np

from _common import q
from _table import Table

STEPS = 12


def polyline(shape):
    X = np.zeros((9, 3))
    X[:, 0] = np.linspace(0.0, 0.4, 9)
    if shape == "bent":
        s = np.linspace(0.0, 1.0, 9)
        X[:, 1] = 0.08 * np.sin(math.pi * s)
        X[:, 2] = 0.05 * s * s
    return X


def driven(shape, stepping, dt, degrees):
    """(converged steps, largest distance off target in m; None where a step raised)."""
    w = q.World(timestep=dt, time_stepping=stepping, gravity=(0.0, 0.0, 0.0))
    m = q.rods.RodMaterial()
    m.youngs_modulus, m.radius = 1e7, 2e-3
    X = polyline(shape)
    b = q.rods.add_rod(w, X, m)
    pin = q.boundary_conditions.pin_to_target(w, b, list(range(len(X))), X, 1e9)
    axis = np.array([0.0, 0.3, 1.0]) / math.hypot(0.3, 1.0)
    K = np.cross(np.eye(3), axis)
    converged, off = 0, 0.0
    for step in range(1, STEPS + 1):
        a = math.radians(degrees) * step
        T = X @ (np.eye(3) + math.sin(a) * K + (1.0 - math.cos(a)) * K @ K).T
        q.boundary_conditions.set_pin_targets(w, pin, T)
        try:
            w.step()
        except RuntimeError:
            return converged, None
        converged += bool(w.last_report().converged)
        off = max(off, float(np.abs(np.asarray(q.rods.read_positions(w, b)) - T).max()))
    return converged, off


def main():
    t = Table("rod_turns", "rods turned far within one step by their pins' targets")
    for shape, stepping, dt, degrees in itertools.product(("straight", "bent"), ("backward_euler", "bdf2"),
                                                          (0.01, 0.1), (60, 100, 150, 175)):
        case = {"shape": shape, "stepping": stepping, "dt": dt, "turn": degrees}
        if not t.wanted(case):
            continue
        converged, off = driven(shape, stepping, dt, degrees)
        t.add(case, "converged steps", converged, None, "lower", 0, note=f"of {STEPS}")
        t.add(case, "off target m", off, None, "higher", 1e-6)
    t.finish()


if __name__ == "__main__":
    main()
