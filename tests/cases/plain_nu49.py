"""Plain FEM bodies at nu 0.49 (or --nu; no weak pins): unconverged steps and Newton iterations, to compare builds.

    PY tests/cases/plain_nu49.py [--threads N] [--nu NU] [--steppings static,...]

Two scenes, StableNeoHookean, 1000 kg/m^3, dt 0.01:
  cantilever: a 0.5 x 0.1 x 0.1 m beam (5 x 1 x 1 cells), E 1e4 Pa, held by fem.pin_face at x = 0, sagging;
  column:     a 0.1 x 0.1 x 0.5 m column (2 x 2 x 10 cells), E 1e3 Pa, held by fem.pin_face at its top, stretching.
Hex and tet meshes, linear and quadratic elements; backward Euler and BDF2 (100 steps, default NewtonConfig) and
one static step (max_iters 3000). Each row: unconverged steps (raised ones marked !), Newton iterations, the tip's
(cantilever: lowest z; column: length) final value, and for a static step the energy its solve ends at (a column
stretched several-fold has several equilibria: it tells a lower one from another).
"""
import argparse
import sys
import time

import numpy as np

import _quoril as q


def make(scene, kind, order, stepping, nu=0.49):
    newton = q.NewtonConfig()
    if stepping == "static":
        newton.max_iters = 3000
    w = q.World(newton=newton, timestep=0.01, time_stepping=stepping)
    if scene == "cantilever":
        dims, cells, E, axis, at = (0.5, 0.1, 0.1), (5, 1, 1), 1e4, 0, 0.0
    else:
        dims, cells, E, axis, at = (0.1, 0.1, 0.5), (2, 2, 10), 1e3, 2, 0.5
    mesh = (q.make_beam_hex_mesh if kind == "hex" else q.make_beam_tet_mesh)(dims, cells)
    add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
    body = add(w, mesh, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=nu), 1000.0,
               order=getattr(q.fem.ElementOrder, order))
    q.fem.pin_face(w, body, axis, at)
    return w, body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--nu", type=float, default=0.49)
    ap.add_argument("--steppings", default="backward_euler,bdf2,static")
    a = ap.parse_args()
    if a.threads > 0:
        q.set_max_threads(a.threads)
    print(f"# plain_nu49 on {q.__file__}, nu {a.nu}")
    print(f"{'scene':>10} {'kind':>4} {'order':>9} {'stepping':>14} | {'unconv':>6} {'iters':>6} {'tip':>8} "
          f"{'E J':>10} {'s':>5} | unconverged steps")
    t0 = time.time()
    for scene in ("cantilever", "column"):
        for kind in ("hex", "tet"):
            for order in ("Linear", "Quadratic"):
                for stepping in a.steppings.split(","):
                    try:
                        w, body = make(scene, kind, order, stepping, a.nu)
                    except (ValueError, RuntimeError) as ex:
                        print(f"{scene:>10} {kind:>4} {order:>9} {stepping:>14} | refused {str(ex)[:50]}", flush=True)
                        continue
                    t1 = time.perf_counter()
                    unconv, iters = [], 0
                    for s in range(1 if stepping == "static" else 100):
                        try:
                            w.step()
                        except RuntimeError:
                            unconv.append(f"{s}!")
                            continue
                        r = w.last_report()
                        iters += r.iterations
                        if not r.converged:
                            unconv.append(str(s))
                    x = q.fem.read_positions(w, body)
                    tip = x[:, 2].min() if scene == "cantilever" else np.ptp(x[:, 2])
                    r = w.last_report()
                    energy = r.per_iteration[-1].accepted_energy if stepping == "static" and r.per_iteration else None
                    energy = "" if energy is None else f"{energy:.5f}"
                    print(f"{scene:>10} {kind:>4} {order:>9} {stepping:>14} | {len(unconv):6d} {iters:6d} {tip:8.4f} "
                          f"{energy:>10} {time.perf_counter() - t1:5.1f} | {' '.join(unconv)}", flush=True)
    print(f"\n# {time.time() - t0:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
