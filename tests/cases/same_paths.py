"""Same paths: final positions of blocks sliding on a 30 degree slope with friction (mu 0.5) under backward Euler,
quasi-static and static stepping, for every body kind on a contact plane and on a wall of 5 cm triangles, written
to an archive; run it with two builds' pythons and compare the archives with np.array_equal (bit for bit).

    PY tests/cases/same_paths.py OUT.npz [--threads N]
    python tests/cases/same_paths.py --compare A.npz B.npz
"""
import math
import sys

import numpy as np


def compare(a_path, b_path):
    a, b = np.load(a_path), np.load(b_path)
    same = 0
    for k in sorted(set(a.files) | set(b.files)):
        eq = k in a.files and k in b.files and np.array_equal(a[k], b[k])
        same += eq
        print(f"{k:32s} {'same' if eq else 'DIFFERENT'}")
    print(f"# {same} of {len(set(a.files) | set(b.files))} rows bit-identical")


def main():
    if sys.argv[1] == "--compare":
        compare(sys.argv[2], sys.argv[3])
        return
    from _common import G, add_block, q, rotation, triangle_grid
    threads = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 2
    q.set_max_threads(threads)
    a = math.radians(30.0)
    out = {}
    for scheme, steps in (("backward_euler", 40), ("quasi_static", 10), ("static", 3)):
        for floor in ("plane", "wall"):
            for kind in ("hex", "tet", "affine", "shell", "rod", "mpm"):
                if scheme == "static" and kind not in ("hex", "tet"):
                    continue
                w = q.World(timestep=0.005, time_stepping=scheme,
                            gravity=(G * math.sin(a), 0.0, -G * math.cos(a)))
                if scheme == "static":
                    # Nothing holds a free block in a static world: a cantilever pinned at x = 0 sags onto the floor.
                    make = q.make_beam_hex_mesh if kind == "hex" else q.make_beam_tet_mesh
                    mesh = q.transform_mesh(make((0.5, 0.1, 0.1), (5, 1, 1)), t=(0.0, -0.05, 0.0015))
                    add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
                    b = add(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
                    q.fem.pin_face(w, b, 0, 0.0)
                    q.contact.set_body_friction(w, b, 0.5)
                    read = lambda: np.asarray(q.fem.read_positions(w, b))  # noqa: E731
                else:
                    read = add_block(w, kind, 0.5)
                q.contact.enable(w, q.contact.Config(dhat=1e-3))
                if floor == "plane":
                    q.contact.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.5)
                else:
                    V, F = triangle_grid(np.linspace(-0.3, 0.7, 21), np.linspace(-0.3, 0.3, 13))
                    q.contact.add_wall(w, "floor", V, F, friction_mu=0.5)
                try:
                    for _ in range(steps):
                        w.step()
                    out[f"{scheme}-{floor}-{kind}"] = read()
                except Exception as e:  # noqa: BLE001 -- a raise is a result too
                    out[f"{scheme}-{floor}-{kind}"] = np.frombuffer(str(e).encode(), np.uint8)
    np.savez(sys.argv[1], **out)
    print(f"# {len(out)} rows written to {sys.argv[1]}")


if __name__ == "__main__":
    main()
