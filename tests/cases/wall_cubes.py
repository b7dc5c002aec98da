"""1 kg cubes (0.1 m, hex and tet FEM) sliding on a wall of 5 cm triangles at 45 degrees with mu 0.8 under BDF2
(kappa 1e5, 1.5 s), over eight placements of their corners on the triangles, at dt 0.01 and 0.005: the rate over
Coulomb's per placement, its mean and least, and the mean friction over mu N. Near the friction angle the rate
magnifies a friction error by mu / (tan a - mu) = 4, so one placement says little.

    PY tests/cases/wall_cubes.py [--threads N]
"""
import sys

import numpy as np

import readme_figures as rf

OFFSETS = [(0.0, 0.0), (0.005, 0.0), (0.01, 0.01), (0.0125, 0.0), (0.025, 0.025), (0.0, 0.02), (0.015, 0.005),
           (0.03, 0.01)]

if __name__ == "__main__":
    rf.q.set_max_threads(int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 2)
    print(f"# wall_cubes  python {sys.executable}")
    for kind in ("hex", "tet"):
        for dt in (0.01, 0.005):
            rates, forces = [], []
            for off in OFFSETS:
                r = rf.incline(kind, "wall", 1e5, dt, angle=45.0, mu=0.8, T=1.5, time_stepping="bdf2", offset=off,
                               **rf.SHAPES["cube"])
                forces.append(r[0])
                rates.append(r[2])
            print(f"{kind} dt {dt:5g}  rate {' '.join(f'{v:.3f}' for v in rates)}  mean {np.mean(rates):.3f}  least "
                  f"{np.min(rates):.3f}  f/muN mean {np.mean(forces):.4f}", flush=True)
