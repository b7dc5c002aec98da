"""The nearly incompressible column (nu 0.49) on its weak pin beside fem.pin_face, and what stayed the same.

The 0.1 x 0.1 x 0.5 m box of 12 triangles (E 1e3 Pa, StableNeoHookean, 1000 kg/m^3) of weak_pins.py, dt 0.01:

    PY tests/cases/weak_pin_nu49.py [--only static,least,steps,crawl,same] [--threads N]

Tables
  static: one static step (max_iters 3000) by nu, order and linear solver, on the weak pin (default gamma) and on
          fem.pin_face: converged?, Newton iterations, the largest conjugate-gradient count of an iteration over
          the DOF count, corner gap in voxels, length, the energy the last line search accepted (where rows end
          at different lengths, it tells their minimisers apart).
  least:  the nu 0.49 static step on the weak pin at the least gamma the call takes, Direct.
  steps:  100 steps of the nu 0.49 rows weak_pins.py counts unconverged steps on, on the weak pin and on
          fem.pin_face: unconverged steps, Newton iterations, the steps that ended unconverged.
  crawl:  inside the first step of a row that ends unconverged, on each pin: how Newton's matrix misjudges the
          energy's curvature along its steps, where, and how fast the steps shrink.
  same:   small-strain and cap-free rows (nu 0 and 0.3, q1 and q2, Direct and Pcg, every integrator, 20 steps; the
          nu 0.45 dynamic rows) as a hash of the final positions, to compare builds row by row.
"""
import argparse
import hashlib
import sys
import time

import numpy as np

from _common import q
from conftest import COLUMN_SIZE as SIZE, COLUMN_TOP as TOP, COLUMN_V as V, hung_column

e = q.embedded
ORDERS = {"q1": "Linear", "q2": "Quadratic"}


def make(nu, h, order, solver, stepping, pin, gamma=None, max_iters=None, E=1e3):
    return hung_column(E, nu, h, ORDERS[order], solver, gamma, max_iters, pin, timestep=0.01, time_stepping=stepping)


def gap(w, body, h):
    return float(np.linalg.norm(e.read_embedded_surface(w, body)[TOP] - V[TOP], axis=1).max()) / h


def static_table():
    print("\n## static: one step, max_iters 3000, default gamma")
    print(f"{'nu':>5} {'ord':>3} {'solver':>6} {'pin':>9} | {'result':>6} {'iters':>5} {'cg/n':>5} {'gap':>6} "
          f"{'length':>7} {'E J':>11} {'s':>5}")
    for nu in (0.3, 0.45, 0.49):
        for order in ("q1", "q2"):
            for solver in ("Direct", "Pcg"):
                for pin in ("weak_pin", "pin_face"):
                    w, body = make(nu, 0.05, order, solver, "static", pin, max_iters=3000)
                    t0 = time.perf_counter()
                    try:
                        w.step()
                    except RuntimeError as ex:
                        print(f"{nu:5.2f} {order:>3} {solver:>6} {pin:>9} | raised {str(ex)[:50]}", flush=True)
                        continue
                    r = w.last_report()
                    n = q.fem.read_positions(w, body).size
                    cg = max((it.linear_iters for it in r.per_iteration), default=0) / n if solver == "Pcg" else 0
                    g = f"{gap(w, body, 0.05):6.3f}" if pin == "weak_pin" else f"{'':>6}"
                    L = np.ptp(q.fem.read_positions(w, body)[:, 2])
                    energy = r.per_iteration[-1].accepted_energy if r.per_iteration else float("nan")
                    print(f"{nu:5.2f} {order:>3} {solver:>6} {pin:>9} | {'conv' if r.converged else 'UNCONV':>6} "
                          f"{r.iterations:5d} {cg:5.2f} {g} {L:7.4f} {energy:11.5f} {time.perf_counter() - t0:5.1f}",
                          flush=True)


STEP_ROWS = [(0.05, "q1", "Direct", "backward_euler", "least"), (0.05, "q1", "Direct", "backward_euler", 10.0),
             (0.05, "q1", "Pcg", "backward_euler", 10.0), (0.05, "q1", "Direct", "bdf2", 10.0),
             (0.025, "q1", "Direct", "backward_euler", 10.0), (0.025, "q1", "Pcg", "backward_euler", "least"),
             (0.05, "q2", "Direct", "backward_euler", 10.0), (0.05, "q2", "Direct", "bdf2", "least")]
LEAST = {"q1": 3.19, "q2": 3.54}  # the least gamma the call takes at nu 0.49 (weak_pins.py, bound table)


def least_table():
    print("\n## least: one static step (max_iters 3000) at nu 0.49 on the weak pin at the least gamma, Direct")
    print(f"{'ord':>3} {'gamma':>6} | {'result':>6} {'iters':>5} {'gap':>6}")
    for order in ("q1", "q2"):
        try:
            w, body = make(0.49, 0.05, order, "Direct", "static", "weak_pin", gamma=LEAST[order], max_iters=3000)
            w.step()
        except (ValueError, RuntimeError) as ex:
            print(f"{order:>3} {LEAST[order]:6.2f} | raised {str(ex)[:50]}", flush=True)
            continue
        r = w.last_report()
        print(f"{order:>3} {LEAST[order]:6.2f} | {'conv' if r.converged else 'UNCONV':>6} {r.iterations:5d} "
              f"{gap(w, body, 0.05):6.3f}", flush=True)


def steps_table():
    print("\n## steps: nu 0.49, E 1e3, 100 steps of dt 0.01")
    print(f"{'h':>6} {'ord':>3} {'solver':>6} {'stepping':>14} {'gamma':>6} {'pin':>9} | {'unconv':>6} {'iters':>5} "
          f"{'worst':>5} {'s':>5} | unconverged steps")
    for h, order, solver, stepping, g in STEP_ROWS:
        gamma = LEAST[order] if g == "least" else g
        for pin in ("weak_pin", "pin_face"):
            try:
                w, body = make(0.49, h, order, solver, stepping, pin, gamma=gamma)
            except ValueError:
                print(f"{h:6.3f} {order:>3} {solver:>6} {stepping:>14} {gamma:6.2f} {pin:>9} | refused", flush=True)
                continue
            unconv, iters, worst = [], 0, 0.0
            t0 = time.perf_counter()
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
                if pin == "weak_pin":
                    worst = max(worst, gap(w, body, h))
            print(f"{h:6.3f} {order:>3} {solver:>6} {stepping:>14} {gamma:6.2f} {pin:>9} | {len(unconv):6d} "
                  f"{iters:5d} {worst:5.2f} {time.perf_counter() - t0:5.1f} | {' '.join(unconv)}", flush=True)


class Systems(q.SolverObserver):
    """Keeps each Newton iteration's matrix, right-hand side (minus the gradient) and state while on."""

    def __init__(self):
        super().__init__()
        self.on = False
        self.rows = []
        self.iters = []

    def wants_linear_system(self):
        return self.on

    def on_linear_system(self, report):
        if self.on:
            K = report.K
            row = (K.toarray() if hasattr(K, "toarray") else np.asarray(K), np.array(report.b), np.array(report.x))
            # A system solved again at the same state (its matrix projected after it was found indefinite)
            # replaces the first.
            if self.rows and self.iters[-1] == report.iter:
                self.rows[-1] = row
            else:
                self.rows.append(row)
                self.iters.append(report.iter)


# (voxel, order, solver, stepping, gamma, the step each pin first ends unconverged on: weak pin, fem.pin_face)
CRAWL_ROWS = [(0.025, "q1", "Direct", "backward_euler", 10.0, 78, 79),
              (0.05, "q2", "Direct", "backward_euler", 10.0, 70, 68)]


def crawl_table():
    print("\n## crawl: inside a step that ends unconverged (nu 0.49), how far Newton's matrix is from the energy")
    print("curvature = s.(g1 - g0) / s.K s over each accepted step s: 1 for an exact model, below 1 where the")
    print("matrix is stiffer than the energy (full steps that fall short). mismatch = |g1 - g0 - K s| on the nodes")
    print("of the top voxel layer over the rest. rate = the step's largest move over the one before.")
    print(f"{'h':>6} {'ord':>3} {'pin':>9} {'step':>4} | {'iters':>5} {'full':>4} {'curvature':>9} {'mismatch':>8} "
          f"{'rate':>5}")
    for h, order, solver, stepping, gamma, wp_step, pf_step in CRAWL_ROWS:
        for pin, at in (("weak_pin", wp_step), ("pin_face", pf_step)):
            try:
                w, body = make(0.49, h, order, solver, stepping, pin, gamma=gamma)
            except ValueError:
                print(f"{h:6.3f} {order:>3} {pin:>9} {at:4d} | refused")
                continue
            top = q.fem.read_positions(w, body)[:, 2] > SIZE[2] - h - 1e-9
            obs = Systems()
            w.set_observer(obs)
            try:
                for _ in range(at):
                    w.step()
                obs.on = True
                w.step()
            except RuntimeError as ex:
                print(f"{h:6.3f} {order:>3} {pin:>9} {at:4d} | raised {str(ex)[:40]}")
                continue
            r = w.last_report()
            curv, mis, rate, last = [], [], [], None
            for (K, b0, x0), (_, b1, x1) in zip(obs.rows[1:-1], obs.rows[2:]):
                s, y = x1 - x0, b0 - b1
                Ks = K @ s
                curv.append(s @ y / (s @ Ks))
                d = np.linalg.norm((y - Ks).reshape(-1, 3)[:len(top)], axis=1)
                mis.append(np.linalg.norm(d[top]) / max(np.linalg.norm(d[~top]), 1e-300))
                m = np.abs(s).max()
                if last:
                    rate.append(m / last)
                last = m
            full = sum(it.step_size == 1.0 for it in r.per_iteration)
            print(f"{h:6.3f} {order:>3} {pin:>9} {at:4d} | {r.iterations:5d} {full:4d} {np.median(curv):9.3f} "
                  f"{np.median(mis):8.1f} {np.median(rate):5.3f}", flush=True)


def same_table():
    print("\n## same: 20 steps (1 static), hash of the final positions")
    rows = []
    for nu in (0.0, 0.3):
        for order in ("q1", "q2"):
            for solver in ("Direct", "Pcg"):
                for stepping in ("backward_euler", "bdf2", "quasi_static", "static"):
                    for pin in ("weak_pin", "pin_face"):
                        rows.append((nu, 0.05, order, solver, stepping, pin, 1e3))
        rows.append((nu, 0.05, "q1", "Pcg", "backward_euler", "weak_pin", 1e5))
        rows.append((nu, 0.025, "q1", "Pcg", "backward_euler", "weak_pin", 1e3))
    for solver in ("Direct", "Pcg"):
        rows.append((0.45, 0.05, "q1", solver, "backward_euler", "weak_pin", 1e3))
        rows.append((0.45, 0.05, "q2", solver, "backward_euler", "weak_pin", 1e3))
    for nu, h, order, solver, stepping, pin, E in rows:
        w, body = make(nu, h, order, solver, stepping, pin, E=E)
        out = ""
        try:
            for _ in range(1 if stepping == "static" else 20):
                w.step()
            x = q.fem.read_positions(w, body)
            out = hashlib.sha1(np.ascontiguousarray(x).tobytes()).hexdigest()[:16]
        except RuntimeError as ex:
            out = "raised " + str(ex)[:30]
        print(f"{nu:5.2f} {h:6.3f} {order:>3} {solver:>6} {stepping:>14} {pin:>9} {E:7.0e} | {out}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="")
    ap.add_argument("--threads", type=int, default=0, help="cap the worker threads (0: all)")
    a = ap.parse_args()
    if a.threads > 0 and hasattr(q, "set_max_threads"):
        q.set_max_threads(a.threads)
    print(f"# weak_pin_nu49 on {q.__file__}")
    t0 = time.time()
    for name, fn in {"static": static_table, "least": least_table, "steps": steps_table, "crawl": crawl_table, "same": same_table}.items():
        if a.only and name not in a.only.split(","):
            continue
        fn()
    print(f"\n# {time.time() - t0:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
