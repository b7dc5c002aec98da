"""Slopes: Coulomb's law for blocks of every body kind on inclines.

A block of 0.1 x 0.1 x 0.05 m (FEM hex or tet, affine, subspace with the 12 affine coordinates of one hex; E 1e7,
subspace-soft E 1e5; a 0.1 m sheet for shells, a 0.1 m rod across the slope) released 1.5 mm over a contact plane or a wall of 5 cm triangles, under
gravity turned by the slope angle; mu on both sides, dhat 1 mm, kappa 1e5 (the default). Where tan a > mu it must
accelerate at g (sin a - mu cos a): "rate" is the fitted acceleration (x velocity after 0.4 s of 1 s) over that,
"f/muN" the friction it implies over mu times the normal force. Where tan a < mu it must stay put but for the
smoothing's creep: "creep" is its largest speed over the last 0.2 s (m/s). "tilt" is the largest tilt of the
block's top face (of the sheet for shells; none for rods) over the run, in degrees: a block whose base is twice its
height cannot turn over on any of these slopes. The grid is sampled: every kind on both floors under both
integrators at 35 degrees, mu 0.5, dt 0.005, 0.5 kg, and from there one setting changed at a time.

    PY tests/cases/slopes.py [--quick | --wide] [--threads N] [--kinds hex,affine,...] [--schemes BDF2,BE]
                             [--floors plane,wall] [--only angle=60,mu=1.5,dt=0.001;dt=0.001,mass=10]
                             [--tolerance 1e-4]

--only keeps the rows whose settings match every given one (after --quick/--wide/--kinds pick them).
"""
import math
import time

import numpy as np

from _common import G, SCHEMES, Counter, add_block, header, parse, print_table, q, triangle_grid

c = q.contact
KINDS = ("hex", "tet", "affine", "subspace", "subspace-soft", "shell", "rod")
T = 1.0
BASE = dict(angle=35.0, mu=0.5, dt=0.005, mass=0.5)
VARIATIONS = [dict(angle=10.0), dict(angle=20.0), dict(angle=45.0), dict(angle=60.0),
              dict(mu=0.1), dict(mu=1.0), dict(angle=60.0, mu=1.5), dict(angle=45.0, mu=0.8),
              dict(dt=0.001), dict(dt=0.01), dict(mass=0.1), dict(mass=10.0)]

# The widened sample: the slopes' and friction's extremes (10 and 60 degrees, mu 0.1 and 1.5; at 60 degrees mu 1.5 a
# block slides at 0.12 g and cannot tip), each with the time steps' and the masses' extremes.
WIDE = [dict(angle=10.0, mu=0.1), dict(angle=60.0, mu=0.1), dict(angle=60.0, mu=1.5),
        dict(mass=10.0), dict(mass=0.1), dict(dt=0.001), dict(dt=0.01),
        dict(mass=10.0, dt=0.001), dict(mass=10.0, dt=0.01), dict(mass=0.1, dt=0.01),
        dict(angle=10.0, mu=0.1, mass=10.0), dict(angle=60.0, mu=1.5, mass=10.0),
        dict(angle=60.0, mu=1.5, mass=0.1), dict(angle=60.0, mu=1.5, dt=0.001), dict(angle=60.0, mu=1.5, dt=0.01),
        dict(angle=10.0, mu=0.1, dt=0.01), dict(angle=35.0, mu=1.5)]
TOLERANCE = None  # the Newton tolerance (m/s); None keeps the default NewtonConfig


def add_floor(w, floor, mu, coulomb):
    """A contact plane, or a wall of 5 cm triangles long enough for a slide of T at the acceleration coulomb."""
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        length = 0.5 * max(coulomb, 0.0) * T ** 2 + 0.5
        n = int(math.ceil((length + 0.3) / 0.05))
        V, F = triangle_grid(np.linspace(-0.3, -0.3 + 0.05 * n, n + 1), np.linspace(-0.3, 0.3, 13))
        c.add_wall(w, "floor", V, F, friction_mu=mu)


def slide(kind, floor, scheme, angle, mu, dt, mass):
    a = math.radians(angle)
    extra = {} if TOLERANCE is None else dict(newton=q.NewtonConfig(tolerance=TOLERANCE))
    w = q.World(timestep=dt, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping=SCHEMES[scheme],
                **extra)
    if kind == "subspace-soft":
        points = add_block(w, "subspace", mu, mass=mass, E=1e5)
    else:
        points = add_block(w, kind, mu, mass=mass)
    c.enable(w, c.Config(dhat=1e-3))
    coulomb = G * (math.sin(a) - mu * math.cos(a))
    add_floor(w, floor, mu, coulomb)
    P = points()
    rest = P - P.mean(axis=0)
    top = P[:, 2] > P[:, 2].max() - 1e-4
    flat = kind == "shell"
    fit = np.linalg.pinv(rest[:, :2] if flat else rest)
    run = Counter(w)
    centres, tilt = [P.mean(axis=0)], 0.0
    for _ in range(int(round(T / dt))):
        if not run.step():
            break
        P = points()
        centres.append(P.mean(axis=0))
        if kind != "rod":
            A = (fit @ (P - P.mean(axis=0))).T
            up = np.cross(A[:, 0], A[:, 1]) if flat else A[:, 2]
            # The top face's own normal for solids: fit a plane through its points.
            if not flat:
                Q = P[top] - P[top].mean(axis=0)
                n_top = np.linalg.svd(Q)[2][2]
                up = n_top if n_top @ up > 0 else -n_top
            tilt = max(tilt, math.degrees(math.acos(np.clip(up[2] / np.linalg.norm(up), -1.0, 1.0))))
    x = np.array(centres)[:, 0]
    v = np.diff(x) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    rate = ratio = creep = None
    if len(v) == int(round(T / dt)):
        if coulomb > 0:
            acc = np.polyfit(t[t > 0.4], v[t > 0.4], 1)[0]
            rate = acc / coulomb
            ratio = (G * math.sin(a) - acc) / (G * math.cos(a) * mu)
        else:
            creep = float(np.abs(v[t > T - 0.2]).max())
    return rate, ratio, creep, x[-1] - x[0], None if kind == "rod" else tilt, run


def main():
    def extra(p):
        p.add_argument("--kinds", default=",".join(KINDS), help="comma-separated body kinds")

    def wide(p):
        p.add_argument("--wide", action="store_true",
                       help="the widened grid: every kind on both floors under both integrators over slopes 10 to 60 "
                            "degrees, mu 0.1 to 1.5, dt 0.001 to 0.01 and 0.1 to 10 kg, sampled")

    def both(p):
        extra(p)
        wide(p)
        p.add_argument("--schemes", default="BDF2,BE", help="comma-separated integrators (BDF2, BE)")
        p.add_argument("--floors", default="plane,wall", help="comma-separated floors (plane, wall)")
        p.add_argument("--tolerance", type=float, default=None,
                       help="the Newton tolerance in m/s (default: the default NewtonConfig's)")
        p.add_argument("--only", default="", help="keep only rows with these settings, e.g. angle=60,mu=1.5,dt=0.001 "
                                                              "(';' between alternatives)")

    args = parse(__doc__.splitlines()[0], both)
    global TOLERANCE
    TOLERANCE = args.tolerance
    header("slopes: Coulomb's rate, creep and tilt of blocks on inclines, dhat 1 mm, kappa 1e5"
           + ("" if TOLERANCE is None else f", Newton tolerance {TOLERANCE:g} m/s"), args)
    kinds = [k for k in args.kinds.split(",") if k]
    schemes = [s for s in args.schemes.split(",") if s]
    cases = []
    if args.quick:
        cases += [(k, f, "BDF2", BASE) for k in kinds for f in ("plane", "wall")]
        cases += [(k, f, s, dict(BASE, angle=60.0, mu=1.5)) for k in ("subspace", "subspace-soft")
                  for s in ("BDF2", "BE") for f in ("plane", "wall")]
        cases += [(k, f, "BE", BASE) for k in ("subspace", "subspace-soft") for f in ("plane", "wall")]
    elif args.wide:
        for s in schemes:
            for f in ("plane", "wall"):
                for k in kinds:
                    cases += [(k, f, s, dict(BASE, **v)) for v in [{}] + WIDE]
    else:
        for s in ("BDF2", "BE"):
            for f in ("plane", "wall"):
                for k in kinds:
                    cases += [(k, f, s, dict(BASE, **v)) for v in [{}] + VARIATIONS]
    floors = [f for f in args.floors.split(",") if f]
    # Groups separated by ';' are alternatives; within one, every setting must match.
    groups = [{k: float(v) for k, v in (kv.split("=") for kv in g.split(",") if kv)} for g in args.only.split(";")]
    cases = [c for c in cases if c[1] in floors and c[2] in schemes
             and any(all(abs(c[3][k] - v) <= 1e-12 * max(1.0, abs(v)) for k, v in g.items()) for g in groups)]
    rows, t0 = [], time.perf_counter()
    bad = {}
    for kind, floor, scheme, p in cases:
        rate, ratio, creep, dist, tilt, run = slide(kind, floor, scheme, **p)
        rows.append((scheme, kind, floor, p["angle"], p["mu"], p["dt"], p["mass"], rate, ratio, creep, dist, tilt,
                     run.unconverged, run.raised, run.its))
        b = bad.setdefault((scheme, floor), dict(rows=0, off=0, turned=0, unconv=0, raised=0, worst=0.0))
        b["rows"] += 1
        if rate is not None and abs(rate - 1.0) > 0.03:
            b["off"] += 1
        if rate is not None:
            b["worst"] = max(b["worst"], abs(rate - 1.0))
        b["turned"] += tilt is not None and tilt > 10.0
        b["unconv"] += run.unconverged
        b["raised"] += run.raised
    print_table([("scheme", "{}"), ("kind", "{}"), ("floor", "{}"), ("angle", "{:g}"), ("mu", "{:g}"),
                 ("dt", "{:g}"), ("kg", "{:g}"), ("rate", "{:.3f}"), ("f/muN", "{:.3f}"), ("creep", "{:.4f}"),
                 ("dist", "{:.3f}"), ("tilt", "{:.2f}"), ("unconv", "{}"), ("raised", "{}"), ("it/step", "{:.2f}")],
                rows)
    print()
    print("# summary: rows whose rate is off Coulomb's by more than 3 %, the largest |rate - 1|, rows tilted past "
          "10 degrees")
    print_table([("scheme", "{}"), ("floor", "{}"), ("rows", "{}"), ("rate off >3%", "{}"), ("worst |rate-1|", "{:.3f}"),
                 ("tilt>10", "{}"), ("unconv", "{}"), ("raised", "{}")],
                [(k[0], k[1], b["rows"], b["off"], b["worst"], b["turned"], b["unconv"], b["raised"])
                 for k, b in bad.items()])
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
