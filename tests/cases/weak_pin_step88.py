"""Inside the one unconverged step of the nu 0.49 column on its weak pin (voxel 0.025, q1, backward Euler).

The column of weak_pin_nu49.py (E 1e3, nu 0.49, 12-triangle 0.1 x 0.1 x 0.5 box, dt 0.01), 100 steps:

    PY tests/cases/weak_pin_step88.py [--max-iters N] [--threads N] [--gammas]

For each row (Direct at gamma 10, Pcg at the least gamma 3.19) it lists the steps that end unconverged and, for the
first of them, each Newton iteration: whether its matrix was the one first assembled ("first": on builds with the
exact tangent above the onset, the exact one) or the projected one taken after the first was found indefinite
("fallback": a state whose system is reported twice), the accepted step size, the residual,
the accepted energy, and curv = s.(g1 - g0) / s.K s along the accepted step s: 1 for an exact model, above 1 where
the matrix is softer than the energy, near or below 0 where the energy bends down along the step.
With --gammas it lists instead, for gamma 3.19 to 40 under Direct and Pcg, the steps that end unconverged.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import weak_pin_nu49 as wp  # noqa: E402

q = wp.q
ROWS = [("Direct", 10.0), ("Pcg", 3.19)]


class Systems(q.SolverObserver):
    def __init__(self):
        super().__init__()
        self.on = False
        self.rows = []
        self.projected = set()

    def wants_linear_system(self):
        return self.on

    def on_linear_system(self, report):
        if not self.on:
            return
        K = report.K.tocsr() if hasattr(report.K, "tocsr") else np.asarray(report.K)
        row = (report.iter, K, np.array(report.b), np.array(report.x))
        if self.rows and self.rows[-1][0] == report.iter:
            self.rows[-1] = row
            self.projected.add(report.iter)
        else:
            self.rows.append(row)


def run(solver, gamma, max_iters):
    w, body = wp.make(0.49, 0.025, "q1", solver, "backward_euler", "weak_pin", gamma=gamma, max_iters=max_iters)
    obs = Systems()
    w.set_observer(obs)
    unconv, iters, first, t0 = [], 0, None, time.perf_counter()
    for s in range(100):
        obs.on = first is None
        obs.rows, obs.projected = [], set()
        try:
            w.step()
        except RuntimeError:
            unconv.append(f"{s}!")
            continue
        r = w.last_report()
        iters += r.iterations
        if not r.converged:
            unconv.append(str(s))
            if first is None:
                first = (s, r, list(obs.rows), set(obs.projected))
    print(f"\n{solver} gamma {gamma} max_iters {max_iters}: unconverged {len(unconv)} [{' '.join(unconv)}], "
          f"{iters} iterations, {time.perf_counter() - t0:.1f} s", flush=True)
    if first is None:
        return
    s, r, rows, projected = first
    print(f"step {s}: {r.iterations} iterations, residual {r.final_residual:.3e}")
    print(f"{'it':>3} {'matrix':>9} {'alpha':>7} {'residual':>9} {'energy':>10} {'curv':>8}")
    for (i, K, b0, x0), (_, _, b1, x1) in zip(rows[:-1], rows[1:]):
        sv, y = x1 - x0, b0 - b1
        it = r.per_iteration[i]
        kind = "fallback" if i in projected else "first"
        print(f"{i:3d} {kind:>9} {it.step_size:7.4f} {it.residual:9.3e} {it.accepted_energy:10.5f} "
              f"{sv @ y / (sv @ (K @ sv)):8.3f}", flush=True)


def gammas(max_iters):
    print(f"\n## gammas: unconverged steps of 100, max_iters {max_iters}")
    for solver in ("Direct", "Pcg"):
        for gamma in (3.19, 5.0, 10.0, 20.0, 40.0):
            w, body = wp.make(0.49, 0.025, "q1", solver, "backward_euler", "weak_pin", gamma=gamma,
                              max_iters=max_iters)
            unconv, iters = [], 0
            for s in range(100):
                try:
                    w.step()
                except RuntimeError:
                    unconv.append(f"{s}!")
                    continue
                r = w.last_report()
                iters += r.iterations
                if not r.converged:
                    unconv.append(str(s))
            print(f"{solver:>6} {gamma:6.2f} | {len(unconv):3d} {iters:5d} | {' '.join(unconv)}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-iters", type=int, default=20)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--gammas", action="store_true")
    a = ap.parse_args()
    if a.threads > 0 and hasattr(q, "set_max_threads"):
        q.set_max_threads(a.threads)
    print(f"# weak_pin_step88 on {q.__file__}")
    if a.gammas:
        gammas(a.max_iters)
        return
    for solver, gamma in ROWS:
        run(solver, gamma, a.max_iters)


if __name__ == "__main__":
    sys.exit(main())
