"""Energy in flight after a contact, with friction against without (mu 0), for tilted cubes dropped on a contact
plane and on a wall of 5 cm triangles, under backward Euler and BDF2.

Energy: 1/2 m |dx/h|^2 over the body plus m g at the mid-step height, from two successive states; in free flight
it is constant for both integrators (their flight is an exact parabola). Taken at the first steps after the first
contact at which no point is within the barrier's reach. Usage: PY friction_drops.py [affine|fem|all] [quick]
"""
import math
import os
import sys

import numpy as np

import _quoril as q
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from conftest import triangle_grid  # noqa: E402

c = q.contact
G = 9.81
SIZE = 0.1
DHAT = 1e-3
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


def rotation(axis, degrees):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    t = math.radians(degrees)
    return np.eye(3) + math.sin(t) * K + (1 - math.cos(t)) * K @ K


def drop(kind, floor, tilt, mu, dt, scheme, height=0.05, T=0.45):
    """(energy at release, energy in the first flight after a contact or None)."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=scheme)
    R = rotation((1.0, 0.0, 0.0), tilt)
    if kind == "affine":
        V = (np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) - 0.5) * SIZE
        V = V @ R.T
        V[:, 2] += height - V[:, 2].min()
        b = q.affine.add_affine_body(w, V, CUBE_F, density=1.0 / SIZE ** 3, stiffness=1e8, friction_mu=mu)
        read = lambda: q.affine.surface(w, b)[0]  # noqa: E731
        # Corners of a parallelepiped: the body's second moment is a third of theirs.
        def energy(P0, P1):
            v = (P1 - P0) / dt
            vc = v.mean(axis=0)
            ke = 0.5 * (vc @ vc + np.mean(np.sum((v - vc) ** 2, axis=1)) / 3.0)
            return ke + G * 0.5 * (P0[:, 2].mean() + P1[:, 2].mean())
    else:
        mesh = q.make_beam_hex_mesh((SIZE,) * 3, (2, 2, 2))
        X = (np.asarray(mesh.vertices) - SIZE / 2) @ R.T
        t = np.array([0.0, 0.0, height - X[:, 2].min()])
        mesh = q.transform_mesh(q.make_beam_hex_mesh((SIZE,) * 3, (2, 2, 2)), A=R, t=R @ np.full(3, -SIZE / 2) + t)
        b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e8, poisson_ratio=0.3), 1.0 / SIZE ** 3)
        c.set_body_friction(w, b, mu)
        read = lambda: q.fem.read_positions(w, b)  # noqa: E731
        # Lumped masses of 2 x 2 x 2 trilinear cells: each cell's eighth to each of its nodes.
        P = read()
        lo, hi = P.min(axis=0), P.max(axis=0)
        idx = np.rint((np.asarray(mesh.vertices) - np.asarray(mesh.vertices).min(axis=0)) / (SIZE / 2)).astype(int)
        touch = np.prod(np.where((idx == 1), 2, 1), axis=1)
        m = touch / 64.0

        def energy(P0, P1):
            v = (P1 - P0) / dt
            return 0.5 * np.sum(m * np.sum(v * v, axis=1)) + G * np.sum(m * 0.5 * (P0[:, 2] + P1[:, 2]))
    c.enable(w, c.Config(dhat=DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        V, F = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    P = read()
    e0 = G * (P[:, 2].mean() if kind == "affine" else np.sum(m * P[:, 2]))
    touched, free = False, []
    for _ in range(int(round(T / dt))):
        w.step()
        Q = read()
        low = Q[:, 2].min()
        if low < DHAT:
            touched = True
            free = []
        elif touched and P[:, 2].min() > DHAT:
            free.append(energy(P, Q))
            if len(free) == 3:
                return e0, float(np.median(free))
        P = Q
    return e0, None


def main():
    kinds = ["affine", "fem"] if len(sys.argv) < 2 or sys.argv[1] == "all" else [sys.argv[1]]
    quick = "quick" in sys.argv
    tilts = [10, 30] if quick else [5, 10, 20, 30]
    mus = [1.0] if quick else [0.5, 1.0, 1.5]
    print(f"{'scheme':14s} {'kind':6s} {'floor':5s} {'tilt':>4s} {'dt':>6s} {'mu':>4s} {'E_drop':>8s} {'E_mu0':>8s} "
          f"{'E_mu':>8s} {'mu-mu0':>7s} (mJ)")
    for scheme in ["backward_euler", "bdf2"]:
        for kind in kinds:
            gains = n = 0
            for floor in ["plane", "wall"]:
                for dt in [0.005, 0.002]:
                    for tilt in (tilts if kind == "affine" else [10, 30]):
                        e0, ref = drop(kind, floor, tilt, 0.0, dt, scheme)
                        for mu in (mus if kind == "affine" else [1.0]):
                            _, e = drop(kind, floor, tilt, mu, dt, scheme)
                            fmt = lambda v: "   -    " if v is None else f"{1e3 * v:8.1f}"  # noqa: E731
                            d = None if (e is None or ref is None) else e - ref
                            n += 1
                            gains += d is not None and d > 1e-4
                            print(f"{scheme:14s} {kind:6s} {floor:5s} {tilt:4d} {dt:6.3f} {mu:4.1f} {fmt(e0)} {fmt(ref)} "
                                  f"{fmt(e)} {'   -' if d is None else f'{1e3 * d:7.1f}'}", flush=True)
            print(f"# {scheme} {kind}: {gains} of {n} drops fly with more energy than with mu 0", flush=True)


if __name__ == "__main__":
    main()
