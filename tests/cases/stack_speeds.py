"""The stack of three affine cubes (scenes.py stack3: 0.1 m, 1 kg, mu 0.5, dt 0.005, BDF2, 300 steps) knocked over by
a fourth thrown at 1.8 to 2.5 m/s: which steps end unconverged at the default NewtonConfig, and Newton iterations a
step. One throw speed decides little: the impact steps sit near max_iters in every build.

    PY tests/cases/stack_speeds.py [--threads N] [--wide]

--wide throws at 31 speeds from 1.5 to 3.0 m/s and prints only the throws with unconverged steps, then the totals.
--jitter throws each speed also at 1e-12 above and below it: the stack's path is chaotic, and such a change alone
moves one throw's iterations a step by up to 40 % (2.0 m/s: 5.51, 7.23 and 7.73 on one build), so a total over
the three says more than one over the speeds alone.
"""
import sys

import numpy as np

from _common import CUBE_F, box, q

c = q.contact


def stack3(v, mu=0.5):
    w = q.World(timestep=0.005, time_stepping="bdf2")
    a, s, z = q.affine, 0.1, 1.5e-3
    for _ in range(3):
        a.add_affine_body(w, box((-s / 2, -s / 2, z), (s / 2, s / 2, z + s)), CUBE_F, density=1000.0, friction_mu=mu)
        z += s + 1.5e-3
    z_top = z - s - 1.5e-3
    thrown = a.add_affine_body(w, box((-0.35, -s / 2, z_top), (-0.25, s / 2, z_top + s)), CUBE_F, density=1000.0,
                               friction_mu=mu)
    a.set_velocity(w, thrown, np.array([v, 0.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    unconverged, its = [], 0
    for i in range(300):
        w.step()
        r = w.last_report()
        its += r.iterations
        if not r.converged:
            unconverged.append(i + 1)
    return unconverged, its / 300


if __name__ == "__main__":
    q.set_max_threads(int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 2)
    print(f"# stack_speeds  python {sys.executable}")
    print(f"{'speed':>5}   {'it/step':>7}  unconverged steps")
    wide = "--wide" in sys.argv
    speeds = np.linspace(1.5, 3.0, 31) if wide else (1.8, 1.9, 1.95, 2.0, 2.05, 2.1, 2.2, 2.5)
    if "--jitter" in sys.argv:
        speeds = [float(v) * f for v in speeds for f in (1.0, 1.0 + 1e-12, 1.0 - 1e-12)]
    total, mean, hit = 0, [], 0
    for v in speeds:
        unc, its = stack3(float(v))
        total += len(unc)
        hit += 1 if unc else 0
        mean.append(its)
        if unc or not wide:
            print(f"{v:5.2f}{'' if float(v) == round(float(v), 2) else ('+' if v > round(float(v), 2) else '-')}  {its:7.2f}  {' '.join(map(str, unc)) or '-'}", flush=True)
    print(f"# {total} unconverged steps over {len(mean)} throws ({hit} throws with any), {np.mean(mean):.2f} iterations "
          "a step")
