"""Why the static nu 0.45 column at the least gamma hangs longer under Pcg than under Direct.

The weak-pinned column of weak_pins.py (E 1e3, StableNeoHookean, voxel 0.05, q1, dt 0.01, max_iters 3000), one
static step under each linear solver:
  - at the default tolerance and at tolerance 1e-5 with conjugate gradients to 1e-10 (is it the velocity criterion
    meeting Pcg's tolerance?);
  - with the pin's targets turned by eps about the column's axis (a push off the column's mirror symmetry);
  - at voxels 0.05 and 0.025, the least gamma (2.55) and the default.
Each row: converged?, iterations, length, corner gap in voxels, "asym" = how far the state is from its mirror image
about the cross-section's diagonal x = y (the largest distance of a node's image from the nearest node), and the
energy the last line search accepted.

    PY tests/cases/static_symmetry.py
"""
import sys

import numpy as np

from _common import q
from conftest import COLUMN_TOP as TOP, COLUMN_V as V, hung_column, newton_config

e = q.embedded


def asym(x):
    m = x[:, [1, 0, 2]]
    return np.linalg.norm(m[:, None, :] - x[None, :, :], axis=2).min(axis=1).max()


def solve(solver, h=0.05, gamma=2.55, eps=0.0, tight=False):
    c, s = np.cos(eps), np.sin(eps)
    T = V.copy()
    T[:, 0] = 0.05 + c * (V[:, 0] - 0.05) - s * (V[:, 1] - 0.05)
    T[:, 1] = 0.05 + s * (V[:, 0] - 0.05) + c * (V[:, 1] - 0.05)
    newton = newton_config(solver, max_iters=3000)
    if tight:
        newton.tolerance = 1e-5
        if solver == "Pcg":
            newton.pcg_tolerance = 1e-10
    w, body = hung_column(1e3, 0.45, h, gamma=gamma, targets=T, newton=newton, timestep=0.01,
                          time_stepping="static")
    w.step()
    r = w.last_report()
    x = q.fem.read_positions(w, body)
    gap = np.linalg.norm(e.read_embedded_surface(w, body)[TOP] - T[TOP], axis=1).max() / h
    return (f"{'conv' if r.converged else 'UNCONV':>6} {r.iterations:5d} {np.ptp(x[:, 2]):8.5f} {gap:6.3f} "
            f"{asym(x):7.4f} {r.per_iteration[-1].accepted_energy:10.5f}")


def main():
    print(f"# static_symmetry on {q.__file__}")
    print(f"{'h':>6} {'gamma':>7} {'eps':>6} {'tol':>7} {'solver':>6} | {'result':>6} {'iters':>5} {'length':>8} "
          f"{'gap':>6} {'asym':>7} {'energy':>10}")
    rows = [(0.05, 2.55, 0.0, False), (0.05, 2.55, 0.0, True), (0.05, 2.55, 1e-6, False), (0.05, 2.55, 1e-4, False),
            (0.025, 2.55, 0.0, False), (0.05, None, 0.0, False), (0.025, None, 0.0, False)]
    for h, gamma, eps, tight in rows:
        for solver in ("Direct", "Pcg"):
            print(f"{h:6.3f} {str(gamma):>7} {eps:6.0e} {'1e-5' if tight else 'default':>7} {solver:>6} | "
                  f"{solve(solver, h, gamma, eps, tight)}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
