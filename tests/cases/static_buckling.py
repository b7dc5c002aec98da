"""Static buckling: upright columns under their own weight, one static step from rest, at position tolerances from far
below their shortening under that weight to a good part of their length.

The columns of tests/python/test_static_saddle.py, clamped at their foot: a rod (E 1 MPa, radius 2 mm, 13 vertices),
a 2 x 2 cm hex column (E 0.1 MPa, 24 x 2 x 2 hexes) and a 1 cm strip of a 1 mm sheet (E 1 MPa), at 0.6, 1.2, 1.6 and
2.5 times Greenhill's length (beyond 1 they buckle), one static step at the default tolerance and dt 0.01 to 100 (the
position tolerance is 1e-3 x dt), against a tight solve (tolerance 1e-7) at the smallest dt.

Measures per column, ratio and dt:
  converged     1 where the step converged, 0 where not or raised (against the baseline);
  energy over   (E - E_tight) / |E_tight|, the energy the step ends at over the tight solve's: 0 at its minimum, above
  tight         0 where it stopped short (a note: iterations, and how far the top moved sideways over the length).

    PY tests/cases/static_buckling.py [--threads N] [--csv FILE] [--only 'column=rod,dt=10']
"""
import itertools

import numpy as np

from _common import q
from _table import Table
from test_static_saddle import hex_column, rod_column, shell_column

COLUMNS = {"rod": (rod_column, 2, (0.01, 0.1, 1.0, 10.0)), "hex": (hex_column, 0, (1.0, 10.0, 100.0)),
           "shell": (shell_column, 2, (0.01, 0.1, 1.0, 10.0))}


def solve(column, length, dt, tolerance=None, rest_energy=None):
    """(converged, energy it ends at, iterations, top's motion, energy at rest) of one static step, or None where it
    raised. A step of 0 iterations ends at rest, whose energy the caller gives (rest_energy)."""
    newton = None if tolerance is None else q.NewtonConfig(max_iters=2000, tolerance=tolerance)
    w, _, top, rest = column(length, dt, newton)
    try:
        w.step()
    except RuntimeError:
        return None
    r = w.last_report()
    start = r.per_iteration[0].energy if r.per_iteration else rest_energy
    energy = r.per_iteration[-1].accepted_energy if r.per_iteration else rest_energy
    return bool(r.converged), energy, r.iterations, top() - rest, start


def main():
    t = Table("static_buckling", "upright columns under their weight, one static step: energy against a tight solve")
    for name, (column, axis, dts) in COLUMNS.items():
        critical = column(1.0, dts[0])[1]
        for ratio in (0.6, 1.2, 1.6, 2.5):
            runs = [({"column": name, "ratio": ratio, "dt": dt}, dt) for dt in dts]
            runs = [(case, dt) for case, dt in runs if t.wanted(case)]
            if not runs:
                continue
            tight = solve(column, ratio * critical, dts[0], tolerance=1e-7)
            for case, dt in runs:
                out = solve(column, ratio * critical, dt, rest_energy=None if tight is None else tight[4])
                if out is None:
                    t.add(case, "converged", 0, None, "lower", 0, note="raised")
                    continue
                converged, energy, iterations, moved, _ = out
                t.add(case, "converged", int(converged), None, "lower", 0)
                over = None if tight is None else (energy - tight[1]) / max(abs(tight[1]), 1e-300)
                side = np.linalg.norm(np.delete(moved, axis)) / (ratio * critical)
                t.add(case, "energy over tight", over, None, "higher", 1e-6,
                      note=f"{iterations} iterations, sideways {side:.3f} x L")
    t.finish()


if __name__ == "__main__":
    main()
