"""Time affine.add_affine_body on a box holding n^3 cube cavities (each wound inward, 12 triangles), and check that
the winding test still refuses an inward surface outside every outward one.

Run with either build's python: PY tests/cases/cavities.py [n ...] (default 10 20 30: 1k, 8k, 27k cavities)."""
import sys
import time

import numpy as np

import _quoril as q

CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int64)
CUBE_V = np.array([[k & 1, (k >> 1) & 1, (k >> 2) & 1] for k in range(8)], float)


def box_with_cavities(n, stray=False):
    """A box [0, n]^3 with a cube of side 0.5 wound inward in each unit cell; `stray` puts one more inward cube
    outside the box."""
    Vs, Fs = [CUBE_V * n], [CUBE_F]
    g = np.arange(n) + 0.25
    corners = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
    if stray:
        corners = np.vstack([corners, [[n + 2.0, 0.25, 0.25]]])
    base = 8
    for c in corners:
        Vs.append(CUBE_V * 0.5 + c)
        Fs.append(CUBE_F[:, ::-1] + base)
        base += 8
    return np.vstack(Vs), np.vstack(Fs).astype(np.int32)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10, 20, 30]
    print(f"{'cavities':>9} {'triangles':>10} {'add (s)':>9}  stray inward cube")
    for n in sizes:
        V, F = box_with_cavities(n)
        w = q.World()
        t0 = time.perf_counter()
        q.affine.add_affine_body(w, V, F)
        dt = time.perf_counter() - t0
        if n <= 10:
            Vs, Fs = box_with_cavities(n, stray=True)
            try:
                q.affine.add_affine_body(q.World(), Vs, Fs)
                stray = "accepted"
            except ValueError:
                stray = "refused"
        else:
            stray = "-"
        print(f"{n**3:>9} {F.shape[0]:>10} {dt:>9.3f}  {stray}", flush=True)


if __name__ == "__main__":
    main()
