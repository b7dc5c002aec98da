"""Weak pins on a hung column: how well they hold, what gamma the call takes, and throws put back.

A 0.1 x 0.1 x 0.5 m box of 12 triangles, StableNeoHookean, 1000 kg/m^3, voxelized, hung by a weak pin on its top
face, dt 0.01. Runs on any build (rows whose API is missing are skipped):

    PY tests/cases/weak_pins.py [--quick] [--only hold|static|throw|bound|rest]

Tables
  hold:   dynamic steps (backward Euler, BDF2): steps that report converged with a pinned corner more than a voxel
          off ("let go"), unconverged steps, steps that raised, the worst corner gap in voxels.
  static: one static step (max_iters 400): converged?, corner gap in voxels, raised?
  throw:  the nu 0.3 column at E 1e5 and 1e7, 19 steps, targets thrown up by d for one step and set back, 30 more
          steps: the throw step, then steps that raised, ended unconverged or let go, the worst and the end gap.
  column: the static column (E 1e3, voxel 0.05, q1, default gamma, dt 0.01, max_iters 3000) by nu: iterations,
          corner sag in voxels and length, beside the same column held by fem.pin_face.
  bound:  the least gamma the call accepts over E and nu, and the least gamma at which the pinned column's Newton
          matrix at rest is definite (the smallest eigenvalue of the first static iteration's matrix).
"""
import argparse
import math
import sys
import time

import numpy as np

from _common import q
from conftest import COLUMN_TOP as TOP, COLUMN_V as V, hung_column

e = q.embedded
ORDERS = {"q1": "Linear", "q2": "Quadratic", "s2": "QuadraticSerendipity"}


def make(E, nu, h, order="q1", solver="Direct", stepping="backward_euler", gamma=None, max_iters=None, dt=0.01):
    return hung_column(E, nu, h, ORDERS[order], solver, gamma, max_iters, timestep=dt, time_stepping=stepping)


def gap(w, body, targets=V):
    return float(np.linalg.norm(e.read_embedded_surface(w, body)[TOP] - targets[TOP], axis=1).max())


def accepts(E, nu, h, order, gamma):
    try:
        make(E, nu, h, order, gamma=gamma)
        return True
    except ValueError:
        return False


def least_accepted(E, nu, h=0.05, order="q1"):
    """The least gamma (to 0.01) the call takes; 0 when it takes 0.01."""
    if accepts(E, nu, h, order, 0.01):
        return 0.0
    lo, hi = 0.01, 100.0
    while hi - lo > 0.005:
        mid = 0.5 * (lo + hi)
        lo, hi = (lo, mid) if accepts(E, nu, h, order, mid) else (mid, hi)
    g = math.floor(lo * 100) / 100
    while not accepts(E, nu, h, order, g):
        g = round(g + 0.01, 2)
    return g


# ---------------------------------------------------------------------------------------------------------- hold
def hold_row(E, nu, h, order, solver, stepping, gamma, steps):
    try:
        w, body = make(E, nu, h, order, solver, stepping, gamma)
    except ValueError:
        return None
    let_go = unconv = raised = 0
    worst = 0.0
    for _ in range(steps):
        try:
            w.step()
        except RuntimeError:
            raised += 1
            continue
        g = gap(w, body) / h
        worst = max(worst, g)
        if not w.last_report().converged:
            unconv += 1
        elif g > 1.0:
            let_go += 1
    return let_go, unconv, raised, worst


def static_row(E, nu, h, order, solver, gamma):
    try:
        w, body = make(E, nu, h, order, solver, "static", gamma, max_iters=400)
    except ValueError:
        return None
    try:
        w.step()
    except RuntimeError as ex:
        return ("raised", str(ex).split(";")[0][:40])
    r = w.last_report()
    return ("conv" if r.converged else "UNCONV", f"{gap(w, body) / h:.3f}", r.iterations)


def current_least(nu, order):
    return least_accepted(1e5, nu, 0.05, order)


def hold_table(quick):
    nus = [0.0, 0.3, 0.45, 0.49]
    Es = [1e3, 1e5, 1e7] if quick else [1e3, 3e3, 1e4, 1e5, 1e7]
    steps = 100 if quick else 300
    rows = []
    if quick:
        for nu in nus:
            for E in Es:
                for g in ("least", 10.0):
                    rows.append((E, nu, 0.05, "q1", "Direct", "backward_euler", g))
                rows.append((E, nu, 0.05, "q1", "Pcg", "backward_euler", 10.0))
                rows.append((E, nu, 0.05, "q1", "Direct", "bdf2", 10.0))
            rows.append((1e3, nu, 0.025, "q1", "Direct", "backward_euler", 10.0))
            rows.append((1e3, nu, 0.025, "q1", "Pcg", "backward_euler", "least"))
            rows.append((1e3, nu, 0.05, "q2", "Direct", "backward_euler", 10.0))
            rows.append((1e3, nu, 0.05, "q2", "Direct", "bdf2", "least"))
    else:
        for nu in nus:
            for E in Es:
                for h in (0.05, 0.025):
                    for order in ("q1", "q2"):
                        if order == "q2" and h == 0.025:
                            continue
                        for solver in ("Direct", "Pcg"):
                            for stepping in ("backward_euler", "bdf2"):
                                for g in ("least", 10.0):
                                    rows.append((E, nu, h, order, solver, stepping, g))
    print(f"\n## hold: {steps} steps of dt 0.01; let go = converged with a corner more than a voxel off")
    print(f"{'E':>7} {'nu':>5} {'h':>6} {'ord':>3} {'solver':>6} {'stepping':>14} {'gamma':>6} | "
          f"{'let go':>6} {'unconv':>6} {'raised':>6} {'worst':>7}")
    least_cache = {}
    totals = [0, 0, 0]
    for E, nu, h, order, solver, stepping, g in rows:
        if g == "least":
            key = (nu, order)
            if key not in least_cache:
                least_cache[key] = current_least(nu, order)
            g = least_cache[key] or None
            if g is None:
                continue  # a build that takes any gamma has no least
        r = hold_row(E, nu, h, order, solver, stepping, g, steps)
        if r is None:
            out = "refused"
        else:
            for i in range(3):
                totals[i] += r[i]
            out = f"{r[0]:6d} {r[1]:6d} {r[2]:6d} {r[3]:7.2f}"
        print(f"{E:7.0e} {nu:5.2f} {h:6.3f} {order:>3} {solver:>6} {stepping:>14} {g:6.2f} | {out}", flush=True)
    print(f"total: let go {totals[0]}, unconverged {totals[1]}, raised {totals[2]}")


def static_table(quick):
    nus = [0.0, 0.3, 0.45, 0.49]
    Es = [1e3, 1e5, 1e7]
    print("\n## static: one step, max_iters 400, dt 0.01")
    print(f"{'E':>7} {'nu':>5} {'h':>6} {'ord':>3} {'solver':>6} {'gamma':>6} | result")
    for nu in nus:
        for E in Es:
            for h, order in ((0.05, "q1"), (0.025, "q1"), (0.05, "q2")):
                if quick and (h, order) != (0.05, "q1") and E != 1e3:
                    continue
                for solver in ("Direct", "Pcg"):
                    for g in ("least", 10.0):
                        if g == "least":
                            g = current_least(nu, order) or None
                            if g is None:
                                continue
                        r = static_row(E, nu, h, order, solver, g)
                        print(f"{E:7.0e} {nu:5.2f} {h:6.3f} {order:>3} {solver:>6} {g:6.2f} | "
                              f"{'refused' if r is None else ' '.join(str(x) for x in r)}", flush=True)


def column_table(quick):
    print("\n## column: static, E 1e3, voxel 0.05, default gamma, dt 0.01, max_iters 3000")
    print(f"{'nu':>5} {'ord':>3} {'solver':>6} | {'weak pin: result':>18} {'iters':>5} {'sag':>6} {'length':>7} | "
          f"{'pin_face: iters':>15} {'length':>7}")
    for nu in (0.0, 0.3, 0.45, 0.49):
        for order in ("q1", "q2"):
            for solver in ("Direct", "Pcg"):
                if order == "q2" and solver == "Pcg" and quick:
                    continue
                w, body = make(1e3, nu, 0.05, order, solver, "static", None, max_iters=3000)
                try:
                    w.step()
                    r = w.last_report()
                    L = np.ptp(q.fem.read_positions(w, body)[:, 2])
                    out = f"{'conv' if r.converged else 'UNCONV':>18} {r.iterations:5d} {gap(w, body) / 0.05:6.3f} {L:7.4f}"
                except RuntimeError as ex:
                    out = f"{'raised ' + str(ex)[:30]:>40}"
                w2, held = hung_column(1e3, nu, 0.05, ORDERS[order], solver, max_iters=3000, holder="pin_face",
                                       timestep=0.01, time_stepping="static")
                try:
                    w2.step()
                    r2 = w2.last_report()
                    ref = f"{('' if r2.converged else 'U') + str(r2.iterations):>15} {np.ptp(q.fem.read_positions(w2, held)[:, 2]):7.4f}"
                except RuntimeError:
                    ref = f"{'raised':>15} {'':>7}"
                print(f"{nu:5.2f} {order:>3} {solver:>6} | {out} | {ref}", flush=True)


# --------------------------------------------------------------------------------------------------------- throw
def throw_table(quick):
    print("\n## throw: nu 0.3, voxel 0.05, 19 steps, targets up d for one step, set back, 30 steps; gaps in voxels")
    print(f"{'E':>7} {'stepping':>14} {'solver':>6} {'d':>6} | {'throw step':>22} | {'raised':>6} {'unconv':>6} "
          f"{'let go':>6} {'end gap':>8}")
    for E in (1e5, 1e7):
        for stepping in ("backward_euler", "bdf2"):
            for solver in ("Direct", "Pcg"):
                if quick and solver == "Pcg" and stepping == "bdf2":
                    continue
                for d in (0.5, 3.0, 10.0, 30.0, 1000.0):
                    w, body = make(E, 0.3, 0.05, solver=solver, stepping=stepping)
                    for _ in range(19):
                        w.step()
                    thrown = V + np.array([0.0, 0.0, d])
                    e.set_pin_targets(w, body, thrown)
                    try:
                        w.step()
                        r = w.last_report()
                        ts = f"{'conv' if r.converged else 'unconv'} top {e.read_embedded_surface(w, body)[:, 2].max():.2f}"
                    except RuntimeError as ex:
                        ts = "raised " + str(ex)[:12]
                    e.set_pin_targets(w, body, V)
                    raised = unconv = let_go = 0
                    for _ in range(30):
                        try:
                            w.step()
                        except RuntimeError:
                            raised += 1
                            continue
                        if not w.last_report().converged:
                            unconv += 1
                        elif gap(w, body) > 0.05:
                            let_go += 1
                    end = gap(w, body) / 0.05
                    print(f"{E:7.0e} {stepping:>14} {solver:>6} {d:6g} | {ts:>22} | {raised:6d} {unconv:6d} {let_go:6d} "
                          f"{end:8.3f}", flush=True)


# --------------------------------------------------------------------------------------------------------- bound
class Capture(q.SolverObserver):
    def __init__(self):
        super().__init__()
        self.K = None

    def wants_linear_system(self):
        return True

    def on_linear_system(self, report):
        if self.K is None:
            self.K = report.K


def rest_min_eig(nu, order, gamma, h=0.05, E=1e5):
    """+1 when the static column's Newton matrix at rest is positive definite, else -1."""
    w, body = make(E, nu, h, order, "Direct", "static", gamma, max_iters=1)
    obs = Capture()
    w.set_observer(obs)
    try:
        w.step()
    except RuntimeError:
        pass
    K = obs.K
    K = K.toarray() if hasattr(K, "toarray") else np.asarray(K)
    try:
        np.linalg.cholesky(0.5 * (K + K.T))
        return 1.0
    except np.linalg.LinAlgError:
        return -1.0


def rest_bound(nu, order, h=0.05):
    lo, hi = 0.5, 10.0
    while hi - lo > 0.01:
        mid = 0.5 * (lo + hi)
        try:
            pos = rest_min_eig(nu, order, mid, h) > 0
        except ValueError:
            return None  # refused: this build's bound lies above
        lo, hi = (lo, mid) if pos else (mid, hi)
    return hi


def bound_table(quick):
    nus = [0.0, 0.1, 0.2, 0.3, 0.4, 0.45, 0.48, 0.49]
    Es = [1e3, 1e5, 1e7, 1e9]
    print("\n## bound: least gamma the call accepts (voxel 0.05), by order; E in columns")
    for order in ("q1", "q2", "s2"):
        print(f"{order}  nu   " + " ".join(f"{E:>8.0e}" for E in Es))
        for nu in nus:
            print(f"   {nu:5.2f} " + " ".join(f"{least_accepted(E, nu, 0.05, order):8.2f}" for E in Es),
                  flush=True)


def rest_table(quick):
    nus = [0.0, 0.3, 0.45, 0.49] if quick else [0.0, 0.1, 0.2, 0.3, 0.4, 0.45, 0.48, 0.49]
    print("\n## rest: least gamma (to 0.01) at which the pinned column's Newton matrix at rest is definite "
          "(independent of E: both parts scale with it)")
    print(f"{'nu':>5} " + " ".join(f"{o + ' h=' + str(h):>12}" for o in ("q1", "q2", "s2") for h in (0.05, 0.025)
                                   if not (quick and h == 0.025)))
    for nu in nus:
        cells = []
        for o in ("q1", "q2", "s2"):
            for h in (0.05, 0.025):
                if quick and h == 0.025:
                    continue
                if o != "q1" and h == 0.025:
                    cells.append(f"{'-':>12}")
                    continue
                b = rest_bound(nu, o, h)
                cells.append(f"{'refused' if b is None else f'{b:.2f}':>12}")
        print(f"{nu:5.2f} " + " ".join(cells), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--threads", type=int, default=0, help="cap the worker threads (0: all)")
    a = ap.parse_args()
    if a.threads > 0 and hasattr(q, "set_max_threads"):
        q.set_max_threads(a.threads)
    print(f"# weak_pins ({'quick' if a.quick else 'full'}) on {q.__file__}")
    t0 = time.time()
    tables = {"bound": bound_table, "rest": rest_table, "throw": throw_table, "column": column_table,
              "static": static_table, "hold": hold_table}
    for name, fn in tables.items():
        if a.only and name not in a.only.split(","):
            continue
        fn(a.quick)
    print(f"\n# {time.time() - t0:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
