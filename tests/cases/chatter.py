"""Chatter: BDF2 blocks whose contact load swings (dt 0.001, or heavy and soft blocks), each slid from several
placements 0.01 mm apart, since the chatter is irregular and one slide's rate moves by several percent with them.

Each row is a slopes.py slide (0.1 x 0.1 x 0.05 m block released 1.5 mm over a contact plane or a wall of 5 cm
triangles, 1 s, rate fitted after 0.4 s) at four release heights. Columns: Coulomb's rate per placement, their mean,
the placements more than 3 % off; "airborne" is the mean share of steps after 0.4 s with the whole block beyond the
barrier's reach (dhat 1 mm), i.e. hopping; "tilt" the largest top-face tilt (degrees).

    PY tests/cases/chatter.py [--threads N] [--schemes BDF2,BE] [--light-walls]

--light-walls slides instead the FEM blocks near the friction angle on the wall that read more friction than mu N
under either integrator (light ones, or at dt 0.01), whose rate moves with the placement too.
"""
import math

import numpy as np

from _common import G, SCHEMES, add_block, header, parse, print_table, q, triangle_grid

c = q.contact
T = 1.0
GAPS = (1.50e-3, 1.51e-3, 1.52e-3, 1.53e-3)
# kind, floor, angle, mu, dt, mass
ROWS = [("hex", "plane", 60.0, 1.5, 0.001, 0.5), ("tet", "plane", 60.0, 1.5, 0.001, 0.5),
        ("affine", "plane", 60.0, 1.5, 0.001, 0.5), ("subspace", "plane", 60.0, 1.5, 0.001, 0.5),
        ("subspace-soft", "plane", 35.0, 0.5, 0.001, 0.5), ("subspace-soft", "plane", 35.0, 0.5, 0.001, 10.0),
        ("subspace-soft", "wall", 35.0, 0.5, 0.001, 0.5), ("subspace-soft", "wall", 35.0, 0.5, 0.001, 10.0),
        ("subspace-soft", "plane", 60.0, 1.5, 0.001, 0.5),
        ("hex", "plane", 60.0, 1.5, 0.005, 10.0), ("subspace-soft", "plane", 60.0, 1.5, 0.005, 0.5),
        ("subspace-soft", "plane", 35.0, 0.5, 0.005, 10.0)]
LIGHT_WALLS = [("hex", "wall", 60.0, 1.5, 0.005, 0.1), ("tet", "wall", 60.0, 1.5, 0.005, 0.1),
               ("hex", "wall", 60.0, 1.5, 0.005, 0.5), ("hex", "wall", 60.0, 1.5, 0.01, 0.5)]


def slide(kind, floor, scheme, angle, mu, dt, mass, gap):
    a = math.radians(angle)
    w = q.World(timestep=dt, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping=SCHEMES[scheme])
    if kind == "subspace-soft":
        points = add_block(w, "subspace", mu, mass=mass, E=1e5, gap=gap)
    else:
        points = add_block(w, kind, mu, mass=mass, gap=gap)
    c.enable(w, c.Config(dhat=1e-3))
    coulomb = G * (math.sin(a) - mu * math.cos(a))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        n = int(math.ceil((0.5 * max(coulomb, 0.0) * T ** 2 + 0.8) / 0.05))
        V, F = triangle_grid(np.linspace(-0.3, -0.3 + 0.05 * n, n + 1), np.linspace(-0.3, 0.3, 13))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    P = points()
    top = P[:, 2] > P[:, 2].max() - 1e-4
    centres, lows, tilt = [P.mean(axis=0)], [P[:, 2].min()], 0.0
    for _ in range(int(round(T / dt))):
        try:
            w.step()
        except Exception:
            return None, None, None
        P = points()
        centres.append(P.mean(axis=0))
        lows.append(P[:, 2].min())
        Q = P[top] - P[top].mean(axis=0)
        n_top = np.linalg.svd(Q)[2][2]
        tilt = max(tilt, math.degrees(math.acos(min(1.0, abs(n_top[2])))))
    x = np.array(centres)[:, 0]
    v = np.diff(x) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    rate = np.polyfit(t[t > 0.4], v[t > 0.4], 1)[0] / coulomb
    late = np.arange(len(lows)) * dt > 0.4
    return rate, float(np.mean(np.array(lows)[late] > 1e-3)), tilt


def main():
    def extra(p):
        p.add_argument("--schemes", default="BDF2", help="comma-separated integrators (BDF2, BE)")
        p.add_argument("--light-walls", action="store_true", help="the light FEM blocks on the wall instead")

    args = parse(__doc__.splitlines()[0], extra)
    header("chatter: Coulomb's rate of chattering and hopping blocks over four placements", args)
    rows, off_total = [], 0
    for scheme in [s for s in args.schemes.split(",") if s]:
        for kind, floor, angle, mu, dt, mass in (LIGHT_WALLS if args.light_walls else ROWS):
            got = [slide(kind, floor, scheme, angle, mu, dt, mass, g) for g in GAPS]
            rates = [r for r, _, _ in got if r is not None]
            off = sum(abs(r - 1.0) > 0.03 for r in rates) + sum(r is None for r, _, _ in got)
            off_total += off
            rows.append((scheme, kind, floor, angle, mu, dt, mass, " ".join(f"{r:.3f}" for r in rates) or "-",
                         float(np.mean(rates)) if rates else None, off,
                         float(np.mean([h for _, h, _ in got if h is not None])) if rates else None,
                         max(tl for _, _, tl in got if tl is not None) if rates else None))
    print_table([("scheme", "{}"), ("kind", "{}"), ("floor", "{}"), ("angle", "{:g}"), ("mu", "{:g}"), ("dt", "{:g}"),
                 ("kg", "{:g}"), ("rates", "{}"), ("mean", "{:.3f}"), ("off>3%", "{}"), ("airborne", "{:.2f}"),
                 ("tilt", "{:.1f}")], rows)
    print(f"# {off_total} of {4 * len(rows)} slides more than 3 % off Coulomb's rate")


if __name__ == "__main__":
    main()
