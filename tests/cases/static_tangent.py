"""Static solves below nu 0.4: Newton iterations, and where each solve ends, to compare builds.

Rows (StableNeoHookean, 1000 kg/m^3, dt 0.01, one static step, max_iters 400 unless said):
  wpin:  the E 1e3 (or 1e5) 0.1 x 0.1 x 0.5 m column of 12 triangles hung by its weak pin (weak_pins.py), nu 0 and
         0.3, the least gamma the call takes and the default, q1 and q2, voxel 0.05 and 0.025, Direct and Pcg;
  face:  the same column held by fem.pin_face;
  plain: plain_nu49.py's cantilever (E 1e4, 0.5 m, sagging) and column (E 1e3, stretching), hex and tet, Linear and
         Quadratic, nu 0 and 0.3, max_iters 3000;
  small: a 2 cm x 1 mm x 1 mm hex cantilever (E 1e6, nu 0.3) pinned at one end.
Each row: converged?, Newton iterations, the tip (column: length; cantilever: lowest z), the energy the last line
search accepted ("E J": it tells apart two minimisers a solve may end at), the corner gap in voxels
(weak pin), and "off": the largest distance of a surface vertex (embedded columns) or a node (plain meshes) from
the same row solved to tolerance 1e-7 on this build,
over the position tolerance tolerance x dt = 1e-5 m, and that solve's iterations ("ref").

    PY tests/cases/static_tangent.py [--save FILE.npz] [--against FILE.npz] [--only wpin,face,plain,small]
    PY tests/cases/static_tangent.py --compare A.npz B.npz

--save keeps each row's final positions; --against adds "vs": the largest such distance from the saved row (another
build's), over the position tolerance.
"""
import argparse
import sys
import time

import numpy as np

import _quoril as q

e = q.embedded
SIZE = (0.1, 0.1, 0.5)
RHO = 1000.0
BOX_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)
V = np.array([[SIZE[0] if c & 1 else 0.0, SIZE[1] if c & 2 else 0.0, SIZE[2] if c & 4 else 0.0] for c in range(8)])
TOP_FACES = [i for i in range(12) if np.all(V[BOX_F[i], 2] == SIZE[2])]
TOP = V[:, 2] == SIZE[2]
ORDERS = {"q1": "Linear", "q2": "Quadratic"}
LEAST = {(0.0, "q1"): 1.5, (0.3, "q1"): 1.65, (0.0, "q2"): 1.85, (0.3, "q2"): 2.0}  # weak_pins.py's static table
POS_TOL = 1e-3 * 0.01


def newton(solver, max_iters, tol=None):
    n = q.NewtonConfig()
    n.max_iters = max_iters
    if tol is not None:
        n.tolerance = tol
    if solver == "Pcg":
        n.linear_solver = q.LinearSolverType.Pcg
        n.pcg_max_iters = -1
        if tol is not None:
            n.pcg_tolerance = 1e-10
    return n


def column(row, max_iters, tol=None):
    _, E, nu, h, order, solver, holder, gamma = row
    w = q.World(newton=newton(solver, max_iters, tol), timestep=0.01, time_stepping="static")
    body = e.add_embedded_solid(w, V, BOX_F, h, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=nu), RHO,
                                order=getattr(q.fem.ElementOrder, ORDERS[order]))
    if holder == "face":
        q.fem.pin_face(w, body, 2, SIZE[2])
    elif gamma == "default":
        e.attach_weak_pin(w, body, TOP_FACES, V)
    else:
        e.attach_weak_pin(w, body, TOP_FACES, V, gamma=LEAST[(nu, order)])
    return w, body


def plain(row, max_iters, tol=None):
    _, scene, kind, order, nu, solver = row
    w = q.World(newton=newton(solver, max_iters, tol), timestep=0.01, time_stepping="static")
    if scene == "cantilever":
        dims, cells, E, axis, at = (0.5, 0.1, 0.1), (5, 1, 1), 1e4, 0, 0.0
    elif scene == "column":
        dims, cells, E, axis, at = (0.1, 0.1, 0.5), (2, 2, 10), 1e3, 2, 0.5
    else:
        dims, cells, E, axis, at = (0.02, 0.001, 0.001), (20, 1, 1), 1e6, 0, 0.0
    mesh = (q.make_beam_hex_mesh if kind == "hex" else q.make_beam_tet_mesh)(dims, cells)
    add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
    body = add(w, mesh, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=nu), 1000.0,
               order=getattr(q.fem.ElementOrder, order))
    q.fem.pin_face(w, body, axis, at)
    return w, body


def rows(only):
    out = []
    if "wpin" in only or "face" in only:
        for nu in (0.0, 0.3):
            for h, order in ((0.05, "q1"), (0.025, "q1"), (0.05, "q2")):
                for solver in ("Direct", "Pcg"):
                    if "wpin" in only:
                        for g in ("least", "default"):
                            out.append(("wpin", 1e3, nu, h, order, solver, "wpin", g))
                    if "face" in only:
                        out.append(("face", 1e3, nu, h, order, solver, "face", None))
        if "wpin" in only:
            for solver in ("Direct", "Pcg"):
                out.append(("wpin", 1e5, 0.3, 0.05, "q1", solver, "wpin", "default"))
    if "plain" in only:
        for scene in ("cantilever", "column"):
            for kind in ("hex", "tet"):
                for order in ("Linear", "Quadratic"):
                    for nu in (0.0, 0.3):
                        out.append(("plain", scene, kind, order, nu, "Direct"))
    if "small" in only:
        for solver in ("Direct", "Pcg"):
            out.append(("small", "small", "hex", "Linear", 0.3, solver))
    return out


def solve(row, max_iters, tol=None):
    make = plain if row[0] in ("plain", "small") else column
    w, body = make(row, max_iters, tol)
    try:
        w.step()
    except RuntimeError as ex:
        return None, str(ex)[:40], w, body
    return where(row, w, body), w.last_report(), w, body


def where(row, w, body):
    """What a row is compared by: an embedded column's surface (the voxel layer under its pinned face folds, and
    its interior nodes have several equilibria a few centimetres apart), a plain mesh's nodes."""
    if row[0] in ("plain", "small"):
        return q.fem.read_positions(w, body).copy()
    return np.asarray(e.read_embedded_surface(w, body)).copy()


def symmetric_distance(a, b):
    """The least, over the eight symmetries of the column's square cross-section about its axis (x = y = 0.05),
    of the largest distance of a point of a from the nearest point of b so turned."""
    best = np.inf
    c = np.array([0.05, 0.05])
    for k in range(4):
        for mirror in (False, True):
            t = b.copy()
            u = t[:, :2] - c
            if mirror:
                u = u[:, ::-1]
            for _ in range(k):
                u = np.stack([-u[:, 1], u[:, 0]], axis=1)
            t[:, :2] = u + c
            d = np.linalg.norm(a[:, None, :] - t[None, :, :], axis=2).min(axis=1).max()
            best = min(best, d)
    return best


def label(row):
    if row[0] in ("plain", "small"):
        _, scene, kind, order, nu, solver = row
        return f"{scene:>10} {kind:>4} {order[:4]:>4} nu {nu:4.2f} {solver:>6}"
    _, E, nu, h, order, solver, holder, g = row
    return f"{holder:>4} E {E:5.0e} nu {nu:4.2f} h {h:5.3f} {order} {solver:>6} {str(g):>7}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="wpin,face,plain,small")
    ap.add_argument("--save", default="")
    ap.add_argument("--against", default="")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--compare", nargs=2, default=None)
    a = ap.parse_args()
    if a.compare:
        A, B = (dict(np.load(f)) for f in a.compare)
        print(f"# {a.compare[1]}'s rows against {a.compare[0]}'s, over the position tolerance: the largest distance of "
              "a point from its own; and, for the columns, of a point from the nearest point of the other state turned "
              "by the symmetry of the square cross-section (a quarter turn about the column's axis, a mirror) that "
              "brings them closest")
        for key in A:
            if key not in B:
                continue
            plain = np.linalg.norm(A[key] - B[key], axis=1).max() / POS_TOL
            sym = symmetric_distance(A[key], B[key]) / POS_TOL if "cantilever" not in key else plain
            print(f"{key:>48} | {plain:10.2f} {sym:10.2f}")
        return
    if a.threads > 0 and hasattr(q, "set_max_threads"):
        q.set_max_threads(a.threads)
    saved = dict(np.load(a.against)) if a.against else {}
    keep = {}
    print(f"# static_tangent on {q.__file__}")
    print(f"{'row':>52} | {'result':>6} {'iters':>5} {'tip':>8} {'E J':>13} {'gap':>6} {'off':>8} {'ref':>6} "
          f"{'vs':>8} {'s':>5}")
    t0 = time.time()
    for row in rows(a.only.split(",")):
        max_iters = 3000 if row[0] == "plain" else 400
        t1 = time.perf_counter()
        x, r, w, body = solve(row, max_iters)
        dt = time.perf_counter() - t1
        if x is None:
            print(f"{label(row):>52} | raised {r}", flush=True)
            continue
        key = label(row).replace(" ", "")
        keep[key] = x
        ref, rr, _, _ = solve(row, 3000, tol=1e-7)
        off = np.linalg.norm(x - ref, axis=1).max() / POS_TOL if ref is not None else float("nan")
        refit = "raised" if ref is None else f"{'' if rr.converged else 'U'}{rr.iterations}"
        vs = np.linalg.norm(x - saved[key], axis=1).max() / POS_TOL if key in saved else float("nan")
        if row[0] in ("plain", "small"):
            tip = x[:, 2].min() if row[1] != "column" else np.ptp(x[:, 2])
            gap = ""
        else:
            tip = np.ptp(q.fem.read_positions(w, body)[:, 2])
            gap = "" if row[6] == "face" else \
                f"{np.linalg.norm(e.read_embedded_surface(w, body)[TOP] - V[TOP], axis=1).max() / row[3]:6.3f}"
        energy = r.per_iteration[-1].accepted_energy if r.per_iteration else float("nan")
        print(f"{label(row):>52} | {'conv' if r.converged else 'UNCONV':>6} {r.iterations:5d} {tip:8.5f} "
              f"{energy:13.6e} {gap:>6} {off:8.2f} {refit:>6} {vs:8.2f} {dt:5.1f}", flush=True)
    if a.save:
        np.savez(a.save, **keep)
    print(f"\n# {time.time() - t0:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
