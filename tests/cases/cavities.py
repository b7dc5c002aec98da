"""Time affine.add_affine_body on a box holding n^3 cube cavities (each wound inward, 12 triangles), and check that
the winding test still refuses an inward surface outside every outward one.

Also a sphere of 12 m^2 triangles around n^3 cavities, with a stray cavity in a corner of its bounding box (outside
it: refused) or just inside it (accepted).

Run with either build's python: PY tests/cases/cavities.py [n ...] [s<m>x<n> ...] (default 10 20 30 s32x10 s64x10
s128x20)."""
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


def sphere(m, radius):
    """A closed, outward-wound sphere of 12 m^2 triangles: the six faces of a cube, m x m each, pushed out."""
    V, F, index = [], [], {}
    for axis in range(3):
        for sign in (-1.0, 1.0):
            ids = np.empty((m + 1, m + 1), np.int64)
            for i in range(m + 1):
                for j in range(m + 1):
                    p = np.zeros(3)
                    p[axis], p[(axis + 1) % 3], p[(axis + 2) % 3] = sign, -1 + 2 * i / m, -1 + 2 * j / m
                    key = tuple(np.round(p * m).astype(int))
                    if key not in index:
                        index[key] = len(V)
                        V.append(p / np.linalg.norm(p) * radius)
                    ids[i, j] = index[key]
            for i in range(m):
                for j in range(m):
                    a, b, c, d = ids[i, j], ids[i + 1, j], ids[i + 1, j + 1], ids[i, j + 1]
                    F += [[a, b, c], [a, c, d]] if sign > 0 else [[a, c, b], [a, d, c]]
    return np.array(V), np.array(F, np.int64)


def sphere_with_cavities(m, n, stray=None):
    """A sphere of radius n around n^3 cavities of side 0.2 on a 0.5 grid; `stray` adds one at that corner."""
    Vo, Fo = sphere(m, float(n))
    g = (np.arange(n) - n / 2 + 0.25) * 0.5
    corners = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
    if stray is not None:
        corners = np.vstack([corners, [stray]])
    Vs, Fs, base = [Vo], [Fo], len(Vo)
    for c in corners:
        Vs.append(CUBE_V * 0.2 + c)
        Fs.append(CUBE_F[:, ::-1] + base)
        base += 8
    return np.vstack(Vs), np.vstack(Fs).astype(np.int32)


def accepted(V, F):
    try:
        q.affine.add_affine_body(q.World(), V, F)
        return "accepted"
    except ValueError:
        return "refused"


def main():
    args = sys.argv[1:]
    sizes = [int(a) for a in args if not a.startswith("s")] or [10, 20, 30]
    spheres = [tuple(int(v) for v in a[1:].split("x")) for a in args if a.startswith("s")] or [(32, 10), (64, 10),
                                                                                               (128, 20)]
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
    # A fine outer surface around many cavities; a stray cavity inside its bounding box but outside it (refused), or
    # just inside it (accepted).
    print(f"{'sphere':>9} {'cavities':>9} {'triangles':>10} {'add (s)':>9}  stray cube in the box's corner / inside")
    for m, n in spheres:
        V, F = sphere_with_cavities(m, n)
        w = q.World()
        t0 = time.perf_counter()
        q.affine.add_affine_body(w, V, F)
        dt = time.perf_counter() - t0
        corner = accepted(*sphere_with_cavities(m, n, stray=[0.8 * n] * 3))
        inside = accepted(*sphere_with_cavities(m, n, stray=[0.55 * n] * 3))
        print(f"{12 * m * m:>9} {n**3:>9} {F.shape[0]:>10} {dt:>9.3f}  {corner} / {inside}", flush=True)


if __name__ == "__main__":
    main()
