"""Blocks of 0.1 x 0.1 x 0.05 m sliding down planes and walls of 5 cm triangles: friction over normal force read
off the fitted acceleration (mu for Coulomb), and the largest tilt of the block (degrees). A rigid block of this
shape cannot tip while it slides below mu 2 (friction moves the normal force forward by mu h / 2).

Usage: PY friction_blocks.py [subspace|wide] ...
"""
import math
import os
import sys
import tempfile

import numpy as np

import _quoril as q
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from conftest import triangle_grid  # noqa: E402

c = q.contact
G = 9.81
GAP = 1.5e-3
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
TMP = tempfile.mkdtemp()


def add_block(w, kind, mu, mass, size=0.1):
    h = size / 2
    if kind in ("hex", "tet", "subspace"):
        make = q.make_beam_tet_mesh if kind == "tet" else q.make_beam_hex_mesh
        mesh = q.transform_mesh(make((size, size, h), (2, 2, 1)), t=np.array([-h, -h, GAP]))
        rho = mass / (size * size * h)
        mat = q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3)
        if kind == "subspace":
            X = np.asarray(mesh.vertices)
            B = np.zeros((3 * len(X), 12))
            aug = np.column_stack([np.ones(len(X)), X])
            for j in range(4):
                for k in range(3):
                    B[k::3, 3 * j + k] = aug[:, j]
            path = os.path.join(TMP, "affine.basis")
            with open(path, "wb") as f:
                np.savez(f, x0=np.zeros(3 * len(X)), B=B, num_nodes=np.array([len(X)], np.int32),
                         r_modal=np.array([12], np.int32), num_handles=np.array([0], np.int32),
                         basis_kind=np.frombuffer(b"modal", np.uint8), mesh_hash=np.zeros(32, np.uint8))
            b = q.subspace.add_hex_body(w, mesh, mat, rho, q.subspace.load(path), friction_mu=mu)
            return lambda: q.subspace.deformed_positions(w, b)
        add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
        b = add(w, mesh, mat, rho)
        c.set_body_friction(w, b, mu)
        return lambda: q.fem.read_positions(w, b)
    V = (np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) - [0.5, 0.5, 0.0])
    V = V * [size, size, h] + [0.0, 0.0, GAP]
    b = q.affine.add_affine_body(w, V, CUBE_F, density=mass / (size * size * h), stiffness=1e8, friction_mu=mu)
    return lambda: q.affine.surface(w, b)[0]


def incline(kind, floor, angle, mu, dt, scheme, mass=0.5, T=0.8, kappa=1e5):
    a = math.radians(angle)
    w = q.World(timestep=dt, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping=scheme)
    read = add_block(w, kind, mu, mass)
    c.enable(w, c.Config(dhat=1e-3, kappa=kappa * mass / 0.5))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        V, F = triangle_grid(np.linspace(-0.3, 3.2, 71), np.linspace(-0.3, 0.3, 13))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    P = read()
    rest = P - P.mean(axis=0)
    fit = np.linalg.pinv(rest)
    centres, tilt, unconverged, iters = [P.mean(axis=0)[0]], 0.0, 0, 0
    for _ in range(int(round(T / dt))):
        w.step()
        r = w.last_report()
        unconverged += not r.converged
        iters += r.iterations
        P = read()
        centres.append(P.mean(axis=0)[0])
        up = (fit @ (P - P.mean(axis=0))).T[:, 2]
        tilt = max(tilt, math.degrees(math.acos(np.clip(up[2] / np.linalg.norm(up), -1.0, 1.0))))
    v = np.diff(centres) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    keep = t > 0.3
    acc = np.polyfit(t[keep], v[keep], 1)[0]
    ratio = (G * math.sin(a) - acc) / (G * math.cos(a)) / mu
    rate = acc / (G * (math.sin(a) - mu * math.cos(a)))
    return ratio, rate, tilt, unconverged, iters / (len(centres) - 1)


def main():
    rows = []
    if "subspace" in sys.argv or len(sys.argv) < 2:
        for scheme in ["backward_euler", "bdf2"]:
            for floor in ["plane", "wall"]:
                for angle, mu in [(35, 0.5), (60, 1.5)]:
                    for kind in ["subspace", "hex", "affine"]:
                        rows.append((kind, floor, angle, mu, 0.005, scheme, 0.5))
    if "wide" in sys.argv:
        for kind in ["hex", "tet", "affine", "subspace"]:
            for floor in ["plane", "wall"]:
                for angle, mu, dt, mass in [(10, 0.1, 0.01, 0.1), (35, 0.5, 0.001, 1.0), (45, 0.8, 0.005, 10.0),
                                            (60, 1.5, 0.01, 0.5), (60, 1.5, 0.002, 10.0)]:
                    rows.append((kind, floor, angle, mu, dt, "bdf2", mass))
    print(f"{'scheme':14s} {'kind':8s} {'floor':5s} {'deg':>3s} {'mu':>4s} {'dt':>6s} {'kg':>4s} {'f/muN':>6s} "
          f"{'rate':>6s} {'tilt':>6s} unconv iters/step")
    for kind, floor, angle, mu, dt, scheme, mass in rows:
        try:
            ratio, rate, tilt, u, it = incline(kind, floor, angle, mu, dt, scheme, mass)
            print(f"{scheme:14s} {kind:8s} {floor:5s} {angle:3d} {mu:4.1f} {dt:6.3f} {mass:4.1f} {ratio:6.3f} "
                  f"{rate:6.3f} {tilt:6.1f} {u:6d} {it:6.2f}", flush=True)
        except Exception as e:  # noqa: BLE001
            print(f"{scheme:14s} {kind:8s} {floor:5s} {angle:3d} raised {type(e).__name__}: {str(e)[:80]}", flush=True)


if __name__ == "__main__":
    main()
