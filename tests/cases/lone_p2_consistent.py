"""Lone quadratic tets on consistent mass, free and pinned on their base: which the add call refuses and which step,
over the sliver's apex height and the time step. Not collected by pytest.

    PY tests/cases/lone_p2_consistent.py

A cell reads REF (refused at the call), ok (4 steps taken) or raise (a step failed to factor). The sliver is the unit
right tet with its apex h above the base: det J / L^3 = h / 2^1.5."""
import os
import sys

import numpy as np

HEIGHTS = [1e-8, 1e-7, 1e-6, 1e-5, 2.83e-5, 5e-5, 1e-4, 1.5e-4, 2e-4, 2.5e-4, 3e-4, 1e-3]
TIMESTEPS = [1e-6, 1e-4, 1e-2, 1.0, 10.0]
RATIOS = [0.3, 0.45, 0.49]


def run(q, h, dt, nu, pinned, steps=4):
    w = q.World(timestep=dt, time_stepping="backward_euler")
    mesh = q.make_tet_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, h]], dtype=float),
                           np.array([[0, 1, 2, 3]], dtype=np.int32))
    mat = q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=nu)
    try:
        body = q.fem.add_tet_solid(w, mesh, mat, 1100.0, order=q.fem.ElementOrder.Quadratic, consistent_mass=True)
    except ValueError:
        return "REF"
    if pinned:
        q.fem.pin_face(w, body, 2, 0.0, 1e-14)
    for _ in range(steps):
        try:
            w.step()
        except RuntimeError:
            return "raise"
    return "ok"


def main():
    import _quoril as q
    table = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)  # the solver's warnings go to stderr
    for nu in RATIOS:
        for pinned in (False, True):
            print(f"# nu {nu}, {'pinned on its base' if pinned else 'free'}; rows h (det J / L^3 = h / 2.83), "
                  f"columns dt", file=table)
            print("h\t" + "\t".join(f"{dt:g}" for dt in TIMESTEPS), file=table)
            for h in HEIGHTS:
                print(f"{h:g}\t" + "\t".join(run(q, h, dt, nu, pinned) for dt in TIMESTEPS), file=table, flush=True)


if __name__ == "__main__":
    sys.exit(main())
