"""Soft tip: a soft block sliding at 60 degrees and mu 1.5, stepped at shorter and shorter time steps.

The slopes table's soft subspace block (0.1 x 0.1 x 0.05 m, E 1e5, 0.5 kg, dhat 1 mm) turns over under BDF2 at dt
0.001 and stays flat under backward Euler at that step, though its base is twice its height and a rigid block cannot
tip at mu < 2. Here the same slide is run under both integrators down to dt 5e-5, where neither damps much, next to
the same block stiff (E 1e7), at lower mu, and a soft FEM hex block. "tilt" is the largest tilt of the block's top face over the run
(degrees), "hop" the largest height of its lowest corner (mm; it starts at 1.5, and above dhat (1 mm) the block is off the floor on all four
corners), "rate" its acceleration after 0.4 s over Coulomb's, as in slopes.py.

    PY tests/cases/soft_tip.py [--quick] [--threads N] [--floors plane,wall] [--fem]

--quick keeps dt 0.001 and 1e-4 only. --fem runs instead the slope table's stiff FEM hex block (E 1e7, 2 x 2 x 1
hexes) at 60 degrees and mu 1.5 under both integrators from dt 0.002 down to 1e-4, and the affine block (its stiffness
1e8 in the E column) beside it.
"""
import math
import time

import numpy as np

from _common import G, SCHEMES, Counter, add_block, header, parse, print_table, q
from slopes import T, add_floor

c = q.contact


def slide(kind, floor, scheme, dt, E, mu, angle=60.0, mass=0.5):
    a = math.radians(angle)
    w = q.World(timestep=dt, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping=SCHEMES[scheme])
    points = add_block(w, kind, mu, mass=mass, E=E)
    c.enable(w, c.Config(dhat=1e-3))
    coulomb = G * (math.sin(a) - mu * math.cos(a))
    add_floor(w, floor, mu, coulomb)
    P = points()
    top = P[:, 2] > P[:, 2].max() - 1e-4
    run = Counter(w)
    xs, tilt, hop = [P[:, 0].mean()], 0.0, 0.0
    for _ in range(int(round(T / dt))):
        if not run.step():
            break
        P = points()
        xs.append(P[:, 0].mean())
        hop = max(hop, P[:, 2].min())
        Q = P[top] - P[top].mean(axis=0)
        n_top = np.linalg.svd(Q)[2][2]
        up = P[top].mean(axis=0) - P[~top].mean(axis=0)
        n_top = n_top if n_top @ up > 0 else -n_top
        tilt = max(tilt, math.degrees(math.acos(np.clip(n_top[2], -1.0, 1.0))))
    rate = None
    v = np.diff(np.array(xs)) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    if len(v) == int(round(T / dt)) and coulomb > 0:
        rate = np.polyfit(t[t > 0.4], v[t > 0.4], 1)[0] / coulomb
    return rate, tilt, 1e3 * hop, run


def main():
    def extra(p):
        p.add_argument("--floors", default="plane,wall", help="comma-separated floors (plane, wall)")

    def both(p):
        extra(p)
        p.add_argument("--fem", action="store_true", help="the stiff FEM hex and the affine block as dt shrinks")

    args = parse(__doc__.splitlines()[0], both)
    header("soft tip: a soft block at 60 degrees, mu 1.5, under both integrators as the time step shrinks", args)
    steps = (0.001, 1e-4) if args.quick else (0.001, 5e-4, 2.5e-4, 1e-4, 5e-5)
    floors = [f for f in args.floors.split(",") if f]
    cases = [("subspace", f, s, dt, 1e5, 1.5) for f in floors for s in ("BE", "BDF2") for dt in steps]
    # Controls: the same block stiff, and soft at lower mu, at a short step; a soft FEM hex block (2 x 2 x 1).
    cases += [("subspace", f, "BE", 1e-4, 1e7, 1.5) for f in floors]
    cases += [("subspace", f, "BE", 1e-4, 1e5, mu) for f in floors for mu in (0.5, 1.0)]
    cases += [("hex", f, s, dt, 1e5, 1.5) for f in floors for s, dt in (("BE", 0.001), ("BDF2", 0.001), ("BE", 1e-4))]
    if args.fem:
        steps = (0.002, 0.001, 5e-4, 2.5e-4, 1.25e-4, 1e-4)
        cases = [(k, f, s, dt, E, 1.5) for k, E in (("hex", 1e7), ("affine", 1e8)) for f in floors
                 for s in ("BE", "BDF2") for dt in steps]
    rows, t0 = [], time.perf_counter()
    for kind, floor, scheme, dt, E, mu in cases:
        rate, tilt, hop, run = slide(kind, floor, scheme, dt, E, mu)
        rows.append((kind, floor, scheme, dt, E, mu, rate, tilt, hop, run.unconverged, run.its))
    print_table([("kind", "{}"), ("floor", "{}"), ("scheme", "{}"), ("dt", "{:g}"), ("E", "{:g}"), ("mu", "{:g}"), ("rate", "{:.3f}"),
                 ("tilt", "{:.2f}"), ("hop mm", "{:.2f}"), ("unconv", "{}"), ("it/step", "{:.2f}")], rows)
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
