"""FEM blocks of 0.1 x 0.1 x 0.05 m with mu 1.5 just past the friction angle (tan a = 1.1, 1.175, 1.25 mu) on a wall
of 5 cm triangles at kappa 1e7, under BDF2, dt 0.005 and 0.01: friction / (mu N), the rate over Coulomb's and the
top face's spread (a block that turns over spreads by its size). The rows of readme_figures.py's mu15 section where
a skipped retake of friction's normal forces once turned blocks over.

    PY tests/cases/stiff_wall_blocks.py [--threads N]
"""
import math
import sys

import readme_figures as rf

if __name__ == "__main__":
    rf.q.set_max_threads(int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 2)
    for kind in ("hex", "tet"):
        for dt in (0.005, 0.01):
            for k in (1.1, 1.175, 1.25):
                angle = math.degrees(math.atan(k * 1.5))
                rf.row_guard(f"bdf2 mu 1.5 {kind} kappa 1e7 dt {dt:5g} tan a {k} mu",
                             lambda: rf.fmt_incline(rf.incline(kind, "wall", 1e7, dt, angle=angle, mu=1.5,
                                                               time_stepping="bdf2")))
