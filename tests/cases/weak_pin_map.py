"""The weak-pin map: how the column of weak_pins.py holds on its pin over materials, voxels, orders, solvers,
integrators and scenes, and what throws of its targets, put back, leave behind.

The 0.1 x 0.1 x 0.5 m StableNeoHookean column (1000 kg/m^3) hung by a weak pin on its top face, dt 0.01:

    PY tests/cases/weak_pin_map.py [--quick] [--only map|throw] [--steps N] [--threads N] [--shard K/N]

Tables
  map:   every cell runs --steps steps (40 by default; static: 3 steps). Scenes: hanging (at rest under gravity),
         swinging (started turning about the pin at 2 rad/s; not static) and driven (targets x += 0.05 sin 2 pi t).
         A cell is: steps converged / steps, the largest offset of a pinned point from its target in voxels among
         the converged steps, frozen steps (the body did not move at all in a step that did not converge), steps
         that raised. `least` is the least gamma the call takes for the body (to 0.01).
         The product nu {0, 0.3, 0.45, 0.49} x gamma {least, default} x E {1e3, 1e5, 1e7} x Direct, Pcg x
         backward Euler, BDF2, static x the three scenes runs in full on voxel 0.05 with linear hexes; voxel 0.025
         (linear) and quadratic hexes (voxel 0.05) run on nu {0.3, 0.45, 0.49} x E {1e3, 1e5} (--quick: voxel 0.05,
         linear, E {1e3, 1e5}, nu {0.3, 0.45, 0.49}).
  throw: E 1e5, 1e6, 1e7, nu 0.3, voxel 0.05, default gamma: 19 steps, targets moved up by d (0.5 to 1000 m) for
         one step and put back, then 60 steps: what the throw step did, steps that raised, converged, and the
         step after the put-back from which every step converged, and the pinned points' offset at the end.
"""
import argparse
import math
import sys
import time

import numpy as np

from _common import q
from conftest import COLUMN_SIZE as SIZE, COLUMN_V as V
from weak_pins import e, gap, least_accepted, make  # the column and its pin

ORDERS = {"q1": "Linear", "q2": "Quadratic"}
SOLVERS = ("Direct", "Pcg")
STEPPINGS = ("backward_euler", "bdf2", "static")
SCENES = ("hanging", "swinging", "driven")
DEFAULT_GAMMA = 10.0
SWING_RATE = 2.0  # rad/s about the pinned edge's line, at the start
DRIVE_AMPLITUDE = 0.05  # m, sideways
DRIVE_PERIOD = 1.0  # s


_least = {}


def least_gamma(E, nu, h, order):
    """The least gamma (to 0.01) the call takes; None when it takes 0.01 (no bound)."""
    key = (E, nu, h, order)
    if key not in _least:
        _least[key] = least_accepted(E, nu, h, order) or None
    return _least[key]


def drive_targets(t):
    T = V.copy()
    T[:, 0] += DRIVE_AMPLITUDE * math.sin(2.0 * math.pi * t / DRIVE_PERIOD)
    return T


def run_cell(E, nu, h, order, solver, stepping, gamma, scene, steps):
    try:
        w, body = make(E, nu, h, order, solver, stepping, gamma, max_iters=400 if stepping == "static" else None)
    except ValueError as ex:
        return "refused " + str(ex)[:30]
    if scene == "swinging":
        X = q.fem.read_positions(w, body)
        v = np.zeros_like(X)
        v[:, 0] = SWING_RATE * (SIZE[2] - X[:, 2])
        q.fem.set_velocity(w, body, v)
    n = 3 if stepping == "static" and scene == "hanging" else steps
    conv = frozen = raised = 0
    worst = 0.0
    last = None
    for k in range(n):
        targets = V
        if scene == "driven":
            targets = drive_targets((k + 1) * 0.01)
            e.set_pin_targets(w, body, targets)
        try:
            w.step()
        except RuntimeError:
            raised += 1
            continue
        pos = e.read_embedded_surface(w, body)
        r = w.last_report()
        if r.converged:
            conv += 1
            worst = max(worst, gap(w, body, targets) / h)
        elif last is not None and np.array_equal(pos, last):
            frozen += 1
        last = pos.copy()
    return conv, n, worst, frozen, raised


def fmt_cell(r):
    if isinstance(r, str):
        return r
    conv, n, worst, frozen, raised = r
    return f"{conv:3d}/{n:<3d} {worst:6.2f} {frozen:4d} {raised:4d}"


def map_rows(quick):
    # (voxel, order, nus, Es): voxel 0.05 on linear hexes over every nu and E, then the finer voxel and the quadratic
    # hexes over fewer (--quick: the first block, fewer still).
    blocks = [(0.05, "q1", (0.3, 0.45, 0.49) if quick else (0.0, 0.3, 0.45, 0.49),
               (1e3, 1e5) if quick else (1e3, 1e5, 1e7))]
    if not quick:
        blocks += [(h, order, (0.3, 0.45, 0.49), (1e3, 1e5)) for h, order in ((0.025, "q1"), (0.05, "q2"))]
    return [(E, nu, h, order, solver, stepping, g, scene)
            for h, order, nus, Es in blocks for nu in nus for E in Es for g in ("least", "default")
            for solver in SOLVERS for stepping in STEPPINGS for scene in SCENES
            if not (stepping == "static" and scene == "swinging")]


def map_table(args):
    rows = map_rows(args.quick)
    k, nshards = (int(x) for x in args.shard.split("/"))
    rows = rows[k::nshards]
    print(f"\n## map: {args.steps} steps of dt 0.01 (static hanging: 3 steps, max_iters 400)")
    print("cell: converged/steps, largest pinned-point offset among converged steps (voxels), frozen, raised")
    print(f"{'E':>7} {'nu':>5} {'h':>6} {'ord':>3} {'solver':>6} {'stepping':>14} {'gamma':>7} {'scene':>8} | cell")
    for E, nu, h, order, solver, stepping, g, scene in rows:
        if g == "least":
            gamma = least_gamma(E, nu, h, order)
            if gamma is None:
                continue
        else:
            gamma = None
        t0 = time.time()
        r = run_cell(E, nu, h, order, solver, stepping, gamma, scene, args.steps)
        gtxt = f"{gamma:7.2f}" if gamma is not None else f"{DEFAULT_GAMMA:7.2f}"
        print(f"{E:7.0e} {nu:5.2f} {h:6.3f} {order:>3} {solver:>6} {stepping:>14} {gtxt} {scene:>8} | "
              f"{fmt_cell(r)}   {time.time() - t0:5.1f}s", flush=True)


def throw_table(args):
    print("\n## throw: nu 0.3, voxel 0.05, default gamma: 19 steps, targets up d for one step, put back, 60 steps")
    print(f"{'E':>7} {'stepping':>14} {'solver':>6} {'d':>6} | {'throw step':>24} | {'raised':>6} {'conv':>5} "
          f"{'all conv from':>13} {'end off':>8}")
    Es = (1e5, 1e7) if args.quick else (1e5, 1e6, 1e7)
    ds = (0.5, 10.0, 30.0, 1000.0) if args.quick else (0.5, 3.0, 10.0, 30.0, 100.0, 1000.0)
    for E in Es:
        for stepping in ("backward_euler", "bdf2"):
            for solver in SOLVERS:
                if args.quick and (stepping, solver) == ("bdf2", "Pcg"):
                    continue
                for d in ds:
                    w, body = make(E, 0.3, 0.05, solver=solver, stepping=stepping)
                    for _ in range(19):
                        w.step()
                    e.set_pin_targets(w, body, V + np.array([0.0, 0.0, d]))
                    try:
                        w.step()
                        r = w.last_report()
                        top = e.read_embedded_surface(w, body)[:, 2].max()
                        ts = f"{'conv' if r.converged else 'unconv'} top {top:.2f}"
                    except RuntimeError:
                        ts = "raised"
                    e.set_pin_targets(w, body, V)
                    raised = conv = 0
                    from_step = None
                    for k in range(60):
                        try:
                            w.step()
                            ok = w.last_report().converged
                        except RuntimeError:
                            raised += 1
                            ok = False
                        conv += ok
                        if ok and from_step is None:
                            from_step = k + 1
                        elif not ok:
                            from_step = None
                    end = gap(w, body, V) / 0.05
                    print(f"{E:7.0e} {stepping:>14} {solver:>6} {d:6g} | {ts:>24} | {raised:6d} {conv:5d} "
                          f"{'-' if from_step is None else from_step:>13} {end:8.3f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--steps", type=int, default=40)
    ap.add_argument("--threads", type=int, default=0, help="cap the worker threads (0: all)")
    ap.add_argument("--shard", default="0/1", help="K/N: run every N-th map row from row K")
    a = ap.parse_args()
    if a.threads > 0 and hasattr(q, "set_max_threads"):
        q.set_max_threads(a.threads)
    print(f"# weak_pin_map ({'quick' if a.quick else 'full'}) on {q.__file__}")
    t0 = time.time()
    for name, fn in (("map", map_table), ("throw", throw_table)):
        if a.only and name not in a.only.split(","):
            continue
        fn(a)
    print(f"\n# {time.time() - t0:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
