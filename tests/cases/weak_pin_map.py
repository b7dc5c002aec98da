"""The weak-pin map: how the column of weak_pins.py holds on its pin over materials, voxels, orders, solvers,
integrators and scenes, and what throws of its targets, put back, leave behind.

The 0.1 x 0.1 x 0.5 m StableNeoHookean column (1000 kg/m^3) hung by a weak pin on its top face, dt 0.01:

    PY tests/cases/weak_pin_map.py [--quick] [--only table=map] [--steps N] [--threads N] [--csv FILE] [--shard K/N]

Tables (the case setting table=map, table=steps, table=jitter, table=throw or table=lift)
  map:   every cell runs --steps steps (40 by default; static: 3 steps). Scenes: hanging (at rest under gravity),
         swinging (started turning about the pin at 2 rad/s; not static) and driven (targets x += 0.05 sin 2 pi t).
         A cell's rows: steps that did not converge, the largest offset of a pinned point from its target in voxels
         among the converged steps, frozen steps (the body did not move at all in a step that did not converge),
         steps that raised. gamma=least is the least gamma the call takes for the body (to 0.01; the note gives it).
         The product nu {0, 0.3, 0.45, 0.49} x gamma {least, default} x E {1e3, 1e5, 1e7} x Direct, Pcg x
         backward Euler, BDF2, static x the three scenes runs in full on voxel 0.05 with linear hexes; voxel 0.025
         (linear) and quadratic hexes (voxel 0.05) run on nu {0.3, 0.45, 0.49} x E {1e3, 1e5} (--quick: voxel 0.05,
         linear, E {1e3, 1e5}, nu {0.3, 0.45, 0.49}).
  steps: columns hanging near the least gamma, over the step size and the Newton budget: dt {1, 1.5, 2, 3, 5,
         10} ms x max_iters {20, 30, 40} x backward Euler, BDF2 on the direct solver, 0.3 s each; a cell's rows as
         the map's. The columns: E 1e3, nu 0.3 on quadratic hexes; E 1e5 and E 1e3 at nu 0.45 on linear hexes
         (--quick: the first two, at dt 2, 5 and 10 ms).
  jitter: the static driven column of the map (E 1e3, nu 0.45, voxel 0.05, linear) rerun at drive amplitudes
         0.05 x (1 + k 1e-6), k < 8, x Direct, Pcg x least and default gamma: its static equilibria
         turn on the input's last digits; rows summed over the runs (steps that did not converge, steps that raised,
         the largest offset).
  throw: E 1e5, 1e6, 1e7, nu 0.3, voxel 0.05, default gamma: 19 steps, targets moved up by d (0.5 to 1000 m) for
         one step and put back, then 60 steps: what the throw step did (the note), steps that raised, steps that did
         not converge, the step after the put-back from which every step converged, and the pinned points' offset at
         the end in voxels.
  lift:  the nearly incompressible column (E 1e5, nu 0.45, voxel 0.05) on linear and quadratic hexes at the least
         and the default gamma, dt 5 ms and 2 ms (--quick: 5 ms), max_iters 30, both integrators on the direct
         solver: 5 steps, targets moved up by d (0.5 to 5 m; --quick: 1 and 2 m) for one step and put back, then 30
         steps; the throw table's rows.
"""
import math
import sys

import numpy as np

from _common import q
from _table import Table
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


def drive_targets(t, amplitude=DRIVE_AMPLITUDE):
    T = V.copy()
    T[:, 0] += amplitude * math.sin(2.0 * math.pi * t / DRIVE_PERIOD)
    return T


def run_cell(E, nu, h, order, solver, stepping, gamma, scene, steps, dt=0.01, max_iters=None,
             amplitude=DRIVE_AMPLITUDE):
    if max_iters is None and stepping == "static":
        max_iters = 400
    try:
        w, body = make(E, nu, h, order, solver, stepping, gamma, max_iters=max_iters, dt=dt)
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
            targets = drive_targets((k + 1) * dt, amplitude)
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


def map_table(table):
    args = table.args
    rows = map_rows(table.quick)
    k, nshards = (int(x) for x in args.shard.split("/"))
    for E, nu, h, order, solver, stepping, g, scene in rows[k::nshards]:
        case = dict(table="map", E=E, nu=nu, h=h, order=order, solver=solver, stepping=stepping, gamma=g, scene=scene)
        if not table.wanted(case):
            continue
        gamma = least_gamma(E, nu, h, order) if g == "least" else None
        if g == "least" and gamma is None:
            continue
        note = f"gamma {DEFAULT_GAMMA if gamma is None else gamma:.2f}"
        add_cell_rows(table, case, note, run_cell(E, nu, h, order, solver, stepping, gamma, scene, args.steps))


def add_cell_rows(table, case, note, r):
    if isinstance(r, str):
        table.add(case, "unconverged", None, None, "higher", 0, note=f"{note}; {r}")
        return
    conv, n, worst, frozen, raised = r
    table.add(case, "unconverged", n - conv, None, "higher", 0, note=f"{note}; {n} steps")
    table.add(case, "offset voxels", worst, None, "higher", 0.01, note=note)
    table.add(case, "frozen", frozen, None, "higher", 0, note=note)
    table.add(case, "raised", raised, None, "higher", 0, note=note)


def steps_table(table):
    if not table.args.shard.startswith("0/"):
        return  # whole, with the first shard
    columns = [(1e3, 0.3, "q2"), (1e5, 0.45, "q1")] + ([] if table.quick else [(1e3, 0.45, "q1")])
    dts = (0.002, 0.005, 0.01) if table.quick else (0.001, 0.0015, 0.002, 0.003, 0.005, 0.01)
    for E, nu, order in columns:
        gamma = least_gamma(E, nu, 0.05, order)
        for stepping in ("backward_euler", "bdf2"):
            for dt in dts:
                for cap in (20, 30, 40):
                    case = dict(table="steps", E=E, nu=nu, order=order, stepping=stepping, dt=dt, max_iters=cap)
                    if not table.wanted(case):
                        continue
                    note = f"gamma {DEFAULT_GAMMA if gamma is None else gamma:.2f}"
                    add_cell_rows(table, case, note, run_cell(E, nu, 0.05, order, "Direct", stepping, gamma,
                                                              "hanging", int(round(0.3 / dt)), dt, cap))


def jitter_table(table):
    """The static driven soft column (E 1e3, nu 0.45), whose static equilibria the drive carries it between: which
    one a step finds, and whether it ends unconverged or raises, turns on the last digits of the input. Its cell,
    rerun at drive amplitudes 1e-6 apart, shows how often, summed over the runs."""
    if not table.args.shard.startswith("0/"):
        return  # whole, with the first shard
    E, nu, h, order = 1e3, 0.45, 0.05, "q1"
    runs = 8
    for g in ("least", "default"):
        gamma = least_gamma(E, nu, h, order) if g == "least" else None
        note = f"gamma {DEFAULT_GAMMA if gamma is None else gamma:.2f}; {runs} runs, amplitude 0.05 x (1 + k 1e-6)"
        for solver in SOLVERS:
            case = dict(table="jitter", E=E, nu=nu, h=h, order=order, solver=solver, stepping="static", gamma=g,
                        scene="driven")
            if not table.wanted(case):
                continue
            unconverged = raised = runs_raised = 0
            worst = 0.0
            for k in range(runs):
                conv, n, off, _, up = run_cell(E, nu, h, order, solver, "static", gamma, "driven", table.args.steps,
                                               amplitude=DRIVE_AMPLITUDE * (1.0 + k * 1e-6))
                unconverged += n - conv
                raised += up
                runs_raised += up > 0
                worst = max(worst, off)
            table.add(case, "unconverged", unconverged, None, "higher", 0, note=note)
            table.add(case, "raised", raised, None, "higher", 0, note=f"{note}; {runs_raised} runs raised")
            table.add(case, "offset voxels", worst, None, "higher", 0.01, note=note)


def put_back(table, case, w, body, settle, d, after):
    """Steps `settle` steps, moves the targets up by d for one step and back, then steps `after` steps: the rows."""
    for _ in range(settle):
        w.step()
    e.set_pin_targets(w, body, V + np.array([0.0, 0.0, d]))
    try:
        w.step()
        r = w.last_report()
        top = e.read_embedded_surface(w, body)[:, 2].max()
        ts = f"throw step {'conv' if r.converged else 'unconv'} top {top:.2f}"
    except RuntimeError:
        ts = "throw step raised"
    e.set_pin_targets(w, body, V)
    raised = conv = 0
    from_step = None
    for k in range(after):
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
    table.add(case, "raised", raised, None, "higher", 0, note=ts)
    table.add(case, "unconverged", after - conv, None, "higher", 0, note=ts)
    table.add(case, "all converged from", from_step, None, "higher", 0, note=ts)
    table.add(case, "end offset voxels", gap(w, body, V) / 0.05, None, "higher", 0.01, note=ts)


def throw_table(table):
    Es = (1e5, 1e7) if table.quick else (1e5, 1e6, 1e7)
    ds = (0.5, 10.0, 30.0, 1000.0) if table.quick else (0.5, 3.0, 10.0, 30.0, 100.0, 1000.0)
    for E in Es:
        for stepping in ("backward_euler", "bdf2"):
            for solver in SOLVERS:
                if table.quick and (stepping, solver) == ("bdf2", "Pcg"):
                    continue
                for d in ds:
                    case = dict(table="throw", E=E, stepping=stepping, solver=solver, d=d)
                    if table.wanted(case):
                        put_back(table, case, *make(E, 0.3, 0.05, solver=solver, stepping=stepping), 19, d, 60)


def lift_table(table):
    ds = (1.0, 2.0) if table.quick else (0.5, 1.0, 2.0, 5.0)
    dts = (0.005,) if table.quick else (0.005, 0.002)
    for dt in dts:
        for order in ORDERS:
            for gamma in ("least", "default"):
                for stepping in ("backward_euler", "bdf2"):
                    for d in ds:
                        case = dict(table="lift", order=order, gamma=gamma, stepping=stepping, d=d)
                        if dt != 0.005:
                            case["dt"] = dt
                        if not table.wanted(case):
                            continue
                        g = least_gamma(1e5, 0.45, 0.05, order) if gamma == "least" else DEFAULT_GAMMA
                        w, body = make(1e5, 0.45, 0.05, order, "Direct", stepping, g, max_iters=30, dt=dt)
                        put_back(table, case, w, body, 5, d, 30)


def options(p):
    p.add_argument("--steps", type=int, default=40, help="steps of a map cell (static hanging: 3)")
    p.add_argument("--shard", default="0/1", help="K/N: run every N-th map row from row K")


def main():
    table = Table("weak_pin_map", "weak-pinned columns over nu, E, gamma, solver, integrator and scene, and throws "
                  "put back", options)
    map_table(table)
    steps_table(table)
    jitter_table(table)
    throw_table(table)
    lift_table(table)
    table.finish()


if __name__ == "__main__":
    sys.exit(main())
