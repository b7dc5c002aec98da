"""Drops: does friction add energy at an impact?

A 0.1 m cube of 1 kg (affine, or a stiff FEM hex cube of 2 x 2 x 2 elements, E 1e8), tilted about the y axis,
released with its lowest edge 5 cm above a contact plane or a wall of 5 cm triangles, mu on both sides (0 for the
reference). Energy is kinetic plus gravitational (plus elastic for FEM) with the velocity the integrator carries
((x1 - x0) / h under backward Euler, (3 x2 - 4 x1 + x0) / (2 h) under BDF2); kinetic energy is exact for an affine
body (its 12 coordinates fitted to the corners, its second moment m s^2 / 12) and taken with the consistent mass
matrix for the FEM cube. E_drop is the energy at the last step before any vertex comes within dhat. After that:
1st, the energy at the last step of the first flight of at least 4 steps (every vertex farther than dhat: no
barrier energy; its length in steps is printed; a flight of one or two steps still carries the impact's transient
under BDF2, which decays by 1/3 a step); lng, the same for the longest flight; pk, the most energetic flight of at
least 4 steps. Each is set against the same drop with mu 0: friction must not do positive work. Flights with and
without friction come at different bounces (a first flight with friction can be a hop that mu 0 does not make, and
mu 0's longest flight can come after a bounce that friction's run never has), so pk against pk is the comparison
that does not depend on the bounces' timing.
Under backward Euler the cube does not leave the barrier's reach again in this scene, so only its solver figures
are read.

    PY tests/cases/drops.py [--quick] [--threads N]
"""
import math
import time

import numpy as np

from _common import CUBE_F, G, SCHEMES, Counter, box, header, parse, print_table, q, rotation, state_velocity, \
    triangle_grid

c = q.contact
SIZE = 0.1
MASS = 1.0
DHAT = 1e-3
DROP = 0.05
T = 0.4
CENTRE_XY = np.array([0.013, 0.021])  # off the wall's grid lines
MIN_FLIGHT = 4  # steps: BDF2's transient from the impact is down to (1/3)^4 by then


def hex_consistent_mass(mesh, density):
    """The consistent mass matrix (nodes x nodes) of an axis-aligned trilinear hex mesh."""
    X = np.asarray(mesh.vertices)
    H = np.asarray(mesh.hexes)
    n = len(X)
    M = np.zeros((n, n))
    for e in H:
        P = X[e]
        lo, hi = P.min(axis=0), P.max(axis=0)
        a = hi - lo
        xi = np.rint((P - lo) / a).astype(int)  # each node's corner (0/1 per axis)
        same = xi[:, None, :] == xi[None, :, :]
        M[np.ix_(e, e)] += density * np.prod(a) * np.prod(np.where(same, 1.0 / 3.0, 1.0 / 6.0), axis=2)
    return M


class AffineCube:
    def __init__(self, w, R, offset, mu):
        V = box((-SIZE / 2,) * 3, (SIZE / 2,) * 3) @ R.T + offset
        self.rest = V - V.mean(axis=0)
        self.pinv = np.linalg.pinv(self.rest)
        self.b = q.affine.add_affine_body(w, V, CUBE_F, density=MASS / SIZE ** 3, stiffness=1e8, friction_mu=mu)
        self.w = w

    def positions(self):
        return np.asarray(q.affine.surface(self.w, self.b)[0])

    def energy(self, history, dt, scheme):
        P = history[-1]
        V = state_velocity(history, dt, scheme)
        vc = V.mean(axis=0)
        Bt = self.pinv @ (V - vc)  # d/dt of the affine map, transposed
        kinetic = 0.5 * MASS * vc @ vc + 0.5 * MASS * SIZE ** 2 / 12.0 * np.sum(Bt * Bt)
        return kinetic + MASS * G * P[:, 2].mean()


class FemCube:
    def __init__(self, w, R, offset, mu):
        mesh = q.make_beam_hex_mesh((SIZE,) * 3, (2, 2, 2))
        rho = MASS / SIZE ** 3
        self.M = hex_consistent_mass(mesh, rho)
        self.nodal = self.M.sum(axis=1)
        X = np.asarray(mesh.vertices)
        centre = X.mean(axis=0)
        mesh = q.transform_mesh(mesh, A=R, t=offset - R @ centre)
        self.b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e8, poisson_ratio=0.3), rho)
        c.set_body_friction(w, self.b, mu)
        self.w = w
        self.element_volume = (SIZE / 2) ** 3

    def positions(self):
        return np.asarray(q.fem.read_positions(self.w, self.b))

    def energy(self, history, dt, scheme):
        P = history[-1]
        V = state_velocity(history, dt, scheme)
        kinetic = 0.5 * np.sum(V * (self.M @ V))
        elastic = np.sum(q.fem.read_strain_energy_density(self.w, self.b, nodal=False)) * self.element_volume
        return kinetic + G * self.nodal @ P[:, 2] + elastic


BODIES = {"affine": AffineCube, "fem": FemCube}


def drop(body, floor, scheme, dt, tilt, mu):
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=SCHEMES[scheme])
    R = rotation((0.0, 1.0, 0.0), tilt)
    corners = box((-SIZE / 2,) * 3, (SIZE / 2,) * 3) @ R.T
    offset = np.array([CENTRE_XY[0], CENTRE_XY[1], DROP - corners[:, 2].min()])
    cube = BODIES[body](w, R, offset, mu)
    c.enable(w, c.Config(dhat=DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        V, F = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    run = Counter(w)
    history = [cube.positions()]
    e_drop, flights, touched = None, [], False
    for _ in range(int(round(T / dt))):
        if not run.step():
            break
        history.append(cube.positions())
        clear = history[-1][:, 2].min() > DHAT
        e = cube.energy(history, dt, scheme)
        if not touched:
            if clear:
                e_drop = e
                continue
            touched = True
        if clear:
            if not flights or flights[-1][1] != len(history) - 2:
                flights.append([[], 0])
            flights[-1][0].append(e)
            flights[-1][1] = len(history) - 1
    # Each flight is read at its last step: BDF2's second root decays by 1/3 a step, so a flight's first steps
    # still carry the impact's transient.
    first = next((f[0] for f in flights if len(f[0]) >= MIN_FLIGHT), [])
    longest = max((f[0] for f in flights), key=len, default=[])
    # The most energetic flight: flights with and without friction come at different bounces, and the energy in
    # flight changes only at impacts, so friction that takes energy never lifts a drop above mu 0's best flight.
    peak = max((f[0] for f in flights if len(f[0]) >= MIN_FLIGHT), key=lambda e: e[-1], default=[])
    return dict(drop=e_drop, first=first[-1] if first else None, n_first=len(first),
                longest=longest[-1] if longest else None, n_longest=len(longest),
                peak=peak[-1] if peak else None, n_peak=len(peak), run=run)


def main():
    args = parse(__doc__.splitlines()[0])
    header("drops: energy in flight after a first impact, mJ (kinetic + gravitational [+ elastic])", args)
    if args.quick:
        sets = [("affine", f, s, 0.005, t, mu) for s in ("BDF2", "BE") for f in ("plane", "wall")
                for t in (5.0, 10.0, 20.0, 30.0) for mu in (1.0,)]
        sets += [("fem", "plane", s, 0.005, 10.0, 1.0) for s in ("BDF2", "BE")]
    else:
        sets = [("affine", f, s, dt, t, mu) for s in ("BDF2", "BE") for f in ("plane", "wall")
                for dt in (0.005, 0.002) for t in (5.0, 10.0, 20.0, 30.0) for mu in (0.5, 1.0, 1.5)]
        sets += [("fem", f, s, 0.005, t, mu) for s in ("BDF2", "BE") for f in ("plane", "wall")
                 for t in (10.0, 30.0) for mu in (0.5, 1.5)]
    reference = {}
    rows, t0 = [], time.perf_counter()
    summary = {}
    MEASURES = ("first", "longest", "peak")
    for body, floor, scheme, dt, tilt, mu in sets:
        key = (body, floor, scheme, dt, tilt)
        if key not in reference:
            reference[key] = r0 = drop(body, floor, scheme, dt, tilt, 0.0)
            row = [scheme, body, floor, dt, tilt, 0.0, ms(r0["drop"])]
            for m in MEASURES:
                row += [ms(r0[m]), ms(r0[m]), None] + [r0["n_" + m]]
            rows.append(tuple(row + [ratio(r0["first"], r0["drop"]), r0["run"].unconverged, r0["run"].raised,
                                     r0["run"].its]))
        r0 = reference[key]
        r = drop(body, floor, scheme, dt, tilt, mu)
        run = r["run"]
        row = [scheme, body, floor, dt, tilt, mu, ms(r["drop"])]
        s = summary.setdefault((scheme, body), dict(rows=0, unconv=0, raised=0, its=[]))
        s["rows"] += 1
        s["unconv"] += run.unconverged
        s["raised"] += run.raised
        s["its"].append(run.its)
        for m in MEASURES:
            gain = None if r[m] is None or r0[m] is None else r[m] - r0[m]
            row += [ms(r0[m]), ms(r[m]), None if gain is None else 100.0 * gain / r0[m]]
            row += [r["n_" + m]]
            s.setdefault(m + " none", 0)
            s.setdefault(m + " gains", 0)
            s.setdefault(m + " worst", None)
            if gain is None:
                s[m + " none"] += 1
            else:
                s[m + " gains"] += gain > 0.0
                pct = 100.0 * gain / r0[m]
                s[m + " worst"] = pct if s[m + " worst"] is None else max(s[m + " worst"], pct)
        rows.append(tuple(row + [ratio(r["first"], r["drop"]), run.unconverged, run.raised, run.its]))
    cols = [("scheme", "{}"), ("body", "{}"), ("floor", "{}"), ("dt", "{:g}"), ("tilt", "{:g}"), ("mu", "{:g}"),
            ("E_drop", "{:.1f}")]
    for m, tag in (("first", "1st"), ("longest", "lng"), ("peak", "pk")):
        cols += [(tag + "_mu0", "{:.1f}"), (tag, "{:.1f}"), (tag + " gain%", "{:+.2f}"), (tag + " n", "{}")]
    cols += [("1st/drop", "{:.3f}"), ("unconv", "{}"), ("raised", "{}"), ("it/step", "{:.2f}")]
    print_table(cols, rows)
    print()
    print("# summary over the rows with mu > 0 (the mu 0 rows' steps are not counted): drops whose energy in the")
    print("# first / longest / most energetic (pk) flight exceeds the same drop's with mu 0, the largest excess, and")
    print("# those without a flight")
    cols = [("scheme", "{}"), ("body", "{}"), ("drops", "{}")]
    for m, tag in (("first", "1st"), ("longest", "lng"), ("peak", "pk")):
        cols += [(tag + " gains", "{}"), (tag + " worst%", "{:+.2f}"), (tag + " none", "{}")]
    cols += [("unconv", "{}"), ("raised", "{}"), ("it/step", "{:.2f}")]
    out = []
    for k, s in summary.items():
        row = [k[0], k[1], s["rows"]]
        for m in MEASURES:
            row += [s[m + " gains"], s[m + " worst"], s[m + " none"]]
        out.append(tuple(row + [s["unconv"], s["raised"], float(np.mean(s["its"]))]))
    print_table(cols, out)
    print(f"# {time.perf_counter() - t0:.0f} s")


def fin(x):
    return x if math.isfinite(x) else None


def ratio(a, b):
    return None if a is None or b is None else a / b


def ms(e):
    return None if e is None else 1e3 * e


if __name__ == "__main__":
    main()
