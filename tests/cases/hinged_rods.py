"""Hinged rods: how far a thin steel rod's first step lags its solution at the default tolerance.

A steel rod (E 2e11, nu 0.3, 7800 kg/m^3) of 13 vertices, horizontal at rest and pinned at its first two, falls
under gravity for one backward Euler step (a first step from rest is the same under BDF2 and quasi-static steps). It
barely resists bending against its stretching stiffness, so Newton's straight steps stretch it and creep toward the
solution, their directions rising and falling for hundreds of iterations. Radii 5 to 50 um x lengths 0.1 to 0.5 m x
dt 0.1 to 10 s, each at the default cap and at max_iters 2000 (where a creep runs until its test passes), against a
tight solve (tolerance 1e-6, max_iters 5000) as the reference.

Measures per rod, dt and cap:
  converged      whether the step was reported converged (against the baseline).
  tip off m      how far the rod's vertices lie from the reference's (the largest over the vertices): at most
                 tolerance x dt where the step was reported converged, since a converged step that lags its solution
                 further is a failure reported as success; otherwise against the baseline.

    PY tests/cases/hinged_rods.py [--threads N] [--csv FILE] [--only 'radius=2e-05,max_iters=2000']
"""
import itertools

import numpy as np

from _common import q
from _table import Table
from conftest import hinged_rod

REFERENCE = dict(tolerance=1e-6, max_iters=5000)


def first_step(radius, length, dt, newton):
    """(the rod's vertices after its first step, or None if it raised; reported converged; Newton iterations)."""
    w, b = hinged_rod("backward_euler", dt, newton, radius, length)
    try:
        w.step()
    except RuntimeError:
        return None, False, 0
    report = w.last_report()
    return np.asarray(q.rods.read_positions(w, b)), bool(report.converged), report.iterations


def main():
    t = Table("hinged_rods", "thin steel rods hinged at one end, first step: default settings against a tight solve")
    for radius, length, dt in itertools.product((5e-6, 1e-5, 2e-5, 5e-5), (0.1, 0.2, 0.5), (0.1, 0.3, 1.0, 3.0, 10.0)):
        runs = list(t.capped({"radius": radius, "length": length, "dt": dt}, (None, 2000)))
        if not runs:
            continue
        ref, ref_converged, _ = first_step(radius, length, dt, q.NewtonConfig(**REFERENCE))
        bound = q.NewtonConfig().tolerance * dt
        for case, newton in runs:
            X, converged, iterations = first_step(radius, length, dt, newton)
            t.add(case, "converged", int(converged), None, "lower", 0,
                  note=f"{iterations} iterations; reference {'converged' if ref_converged else 'unconverged'}")
            off = None if X is None or ref is None else float(np.abs(X - ref).max())
            note = "" if off is None else f"{off / bound:.3g} x the bound"
            t.add(case, "tip off m", off, ("<=", bound) if converged and ref_converged else None, "higher", 1e-6,
                  note=note)
    t.finish()


if __name__ == "__main__":
    main()
