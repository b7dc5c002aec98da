"""What the time step does to a static solve.

A static world has no inertia, but its Newton solve stops when the largest
step of a node, divided by dt, falls below the tolerance: the position
tolerance is tolerance x dt. Rows: the soft embedded column (E 1e3 Pa,
nu 0.3, 0.1 x 0.1 x 0.5 m, the 12-triangle box at voxel 0.05 and a 4 x 4 x 20
surface at voxel 0.025 (col.025)) on its weak pin and on fem.pin_face,
and a 2 cm x 1 mm x 1 mm hex cantilever (E 1e6 and 3e5, tip sag 1.5 and
4.8 mm) pinned at one end, each solved in one
static step at dt 0.001 to 1 with the default tolerance (1e-3). The
reference is the same solve at dt 0.01 with tolerance 1e-7 (position
tolerance 1e-9 m). "gap" is the largest distance of a node from the
reference, "rel" that over the reference's largest displacement, "disp"
the largest displacement over the reference's, "dE J" the energy the solve
ends at above the reference's (a mirror image of the reference's state lies
far from it at the same energy).

Run: PY tests/cases/static_dt.py [scene ...] [dt ...]
"""
import os
import sys
import time

import numpy as np

import _quoril as q
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from test_weak_pin_stretch import grid_box  # noqa: E402  (the column's surface)

e = q.embedded
SIZE = (0.1, 0.1, 0.5)
RHO = 1000.0
BOX_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)


def box():
    V = np.array([[SIZE[0] if c & 1 else 0.0, SIZE[1] if c & 2 else 0.0, SIZE[2] if c & 4 else 0.0]
                  for c in range(8)])
    return V, BOX_F


def column(world, pin, voxel=0.05):
    V, F = box() if voxel == 0.05 else grid_box()
    body = e.add_embedded_solid(world, V, F, voxel, q.StableNeoHookean(youngs_modulus=1e3, poisson_ratio=0.3), RHO)
    if pin == "weak_pin":
        top_faces = [i for i in range(len(F)) if np.all(V[F[i], 2] == SIZE[2])]
        e.attach_weak_pin(world, body, top_faces, V)
    else:
        q.fem.pin_face(world, body, 2, SIZE[2])
    return body


def fine_column(world, pin):
    return column(world, pin, 0.025)


def cantilever(world, E):
    mesh = q.make_beam_hex_mesh((0.02, 0.001, 0.001), (20, 1, 1))
    body = q.fem.add_hex_solid(world, mesh, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=0.3), RHO)
    q.fem.pin_face(world, body, 0, 0.0)
    return body


SCENES = {"column/weak_pin": (column, "weak_pin"), "column/pin_face": (column, "pin_face"),
          "col.025/weak_pin": (fine_column, "weak_pin"), "col.025/pin_face": (fine_column, "pin_face"),
          "cantilever E 1e6": (cantilever, 1e6), "cantilever E 3e5": (cantilever, 3e5)}


def solve(scene, dt, tolerance=1e-3, max_iters=2000):
    make, pin = SCENES[scene]
    w = q.World(timestep=dt, time_stepping="static",
                newton=q.NewtonConfig(max_iters=max_iters, tolerance=tolerance))
    body = make(w, pin)
    x0 = q.fem.read_positions(w, body).copy()
    t0 = time.perf_counter()
    try:
        w.step()
    except Exception as ex:  # noqa: BLE001
        return None, x0, str(ex)[:60], time.perf_counter() - t0
    return w.last_report(), x0, q.fem.read_positions(w, body), time.perf_counter() - t0


def end_energy(r):
    return r.per_iteration[-1].accepted_energy if r.per_iteration else float("nan")


def row(scene, label, r, x, x0, xr, span, secs, er):
    if r is None:
        print(f"{scene:18} {label:>6} raised: {x}")
        return
    gap = np.linalg.norm(x - xr, axis=1).max() if xr is not None else float("nan")
    disp = np.linalg.norm(x - x0, axis=1).max()
    print(f"{scene:18} {label:>6} {r.iterations:5d} {'yes' if r.converged else 'NO':>5} {r.final_residual:9.2e} "
          f"{gap:9.2e} {gap / span:8.4f} {disp / span:7.4f} {end_energy(r) - er:9.2e} {secs:5.1f}")


def main():
    args = sys.argv[1:]
    scenes = [a for a in args if a in SCENES] or list(SCENES)
    dts = [float(a) for a in args if a not in SCENES] or [0.001, 0.01, 0.1, 1.0]
    print(f"{'scene':18} {'dt':>6} {'iters':>5} {'conv':>5} {'residual':>9} {'gap m':>9} {'rel':>8} "
          f"{'disp':>7} {'dE J':>9} {'s':>5}")
    for scene in scenes:
        ref, x0, xr, _ = solve(scene, 0.01, tolerance=1e-7, max_iters=5000)
        if ref is None or not ref.converged:
            # Without a reference the rows still show iterations and convergence.
            print(f"{scene:18} reference failed: {xr if ref is None else f'{ref.iterations} iterations'}")
            xr = None
            span = 1.0
            er = float("nan")
        else:
            span = np.linalg.norm(xr - x0, axis=1).max()
            er = end_energy(ref)
            print(f"{scene:18} {'ref':>6} {ref.iterations:5d} {'yes':>5} {ref.final_residual:9.2e} {0.0:9.2e} "
                  f"{0.0:8.4f} {1.0:7.4f} {0.0:9.2e}  (largest displacement {span:.4e} m, energy {er:.9g} J)")
        for dt in dts:
            r, _, x, secs = solve(scene, dt)
            row(scene, f"{dt:g}", r, x, x0, xr, span, secs, er)
        # The default max_iters at the dt the README's figures were measured at.
        r, _, x, secs = solve(scene, 0.01, max_iters=20)
        row(scene, "0.01*", r, x, x0, xr, span, secs, er)
    print("* the default max_iters (20); without a reference, disp is in m")


if __name__ == "__main__":
    main()
