"""Friction's share of each step's energy change in the drops of drops.py (affine cubes on a plane and on a wall of
5 cm triangles), read from the positions alone.

An implicit step's momentum balance gives the contact force on the body: for BDF2, M (3/2 v2 - 2 v1 + 1/2 v0) / h
= f (v the velocity the integrator carries, v0 and v1 those of the two steps before), for backward Euler
M (v1 - v0) / h = f. Less gravity and the affine body's own stiffness, w ||A A^T - I||^2, what is left is the
contact force. On a floor in z = 0 the barrier pushes along z and friction acts in x and y, and the body's
generalized force splits by rows: its x and y rows come from friction alone. So friction's work in a step is
h f_xy . v_xy, with the velocity the step ends with; this is the friction term of the integrator's energy balance
(for BDF2, E_G = (|v1|_M^2 + |2 v1 - v0|_M^2) / 4 changes by h f . v1 less a dissipation |v2 - 2 v1 + v0|_M^2 / 4;
for backward Euler, |v|_M^2 / 2 changes by h f . v1 less |v1 - v0|_M^2 / 2). Friction feeds the body where that
work is positive. The work along the step's displacement, f . (x1 - x0), is printed as well: under BDF2 it is not
the energy's term, and it can be positive where friction slows a corner that the blend carries on.

On the wall, contacts whose closest points are not straight above one another (a corner beside a wall edge) push
partly sideways, so the split is exact on the plane and close on the wall.

    PY tests/cases/friction_work.py [--quick] [--threads N]
"""
import time

import numpy as np

from _common import CUBE_F, G, SCHEMES, box, header, parse, print_table, q, rotation, step_converged, triangle_grid

c = q.contact
SIZE = 0.1
MASS = 1.0
STIFFNESS = 1e8
DHAT = 1e-3
DROP = 0.05
T = 0.4
CENTRE_XY = np.array([0.013, 0.021])  # off the wall's grid lines
SECOND_MOMENT = MASS * SIZE ** 2 / 12.0  # per axis, about the centre
TOL = 1e-5  # J: a step's friction work counted as positive above this (the solve's tolerance)


def restarted_steps(scheme, touching):
    """Per step k, whether it is a backward Euler step: every step but BDF2's, BDF2's first, and the BDF2 step after
    one in which a contact began (touching[k]: the body within the barrier's reach when step k ended)."""
    return [scheme != "BDF2" or k < 2 or (touching[k - 1] and not touching[k - 2]) for k in range(len(touching))]


def friction_work_per_step(history, dt, scheme, rest, backward=None):
    """Per step k >= 1: (friction work h f_xy . v_xy, friction work along the step f_xy . (x_k - x_{k-1}),
    contact force's vertical work h f_z . v_z), in J. backward[k]: step k is a backward Euler step (by default
    every step but BDF2's from the second)."""
    if backward is None:
        backward = [scheme != "BDF2" or k < 2 for k in range(len(history))]
    pinv = np.linalg.pinv(rest)
    w_el = SIZE ** 3 * STIFFNESS

    def velocity(k):
        if k == 0:
            return np.zeros_like(history[0])
        if not backward[k]:
            return (3.0 * history[k] - 4.0 * history[k - 1] + history[k - 2]) / (2.0 * dt)
        return (history[k] - history[k - 1]) / dt

    def fit(V):
        vc = V.mean(axis=0)
        return vc, (pinv @ (V - vc)).T  # centre velocity, d/dt of the affine map

    vel = [fit(velocity(k)) for k in range(len(history))]
    out = []
    for k in range(1, len(history)):
        P = history[k]
        A = (pinv @ (P - P.mean(axis=0))).T
        if not backward[k]:
            w = (1.5, -2.0, 0.5)
            acc = [sum(wi * vel[k - i][j] for i, wi in enumerate(w)) / dt for j in (0, 1)]
        else:
            acc = [(vel[k][j] - vel[k - 1][j]) / dt for j in (0, 1)]
        f_c = MASS * acc[0] - MASS * np.array([0.0, 0.0, -G])
        f_A = SECOND_MOMENT * acc[1] + 4.0 * w_el * (A @ A.T - np.eye(3)) @ A
        vc, Ad = vel[k]
        # Along the step's displacement: the corners' motion over the step, fitted alike.
        dc, dA = fit(history[k] - history[k - 1])
        friction = dt * (f_c[:2] @ vc[:2] + np.sum(f_A[:2] * Ad[:2]))
        along = f_c[:2] @ dc[:2] + np.sum(f_A[:2] * dA[:2])
        normal = dt * (f_c[2] * vc[2] + f_A[2] @ Ad[2])
        out.append((friction, along, normal))
    return out


def drop(floor, scheme, dt, tilt, mu):
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=SCHEMES[scheme])
    R = rotation((0.0, 1.0, 0.0), tilt)
    corners = box((-SIZE / 2,) * 3, (SIZE / 2,) * 3) @ R.T
    V = corners + np.array([CENTRE_XY[0], CENTRE_XY[1], DROP - corners[:, 2].min()])
    b = q.affine.add_affine_body(w, V, CUBE_F, density=MASS / SIZE ** 3, stiffness=STIFFNESS, friction_mu=mu)
    c.enable(w, c.Config(dhat=DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        Vw, Fw = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", Vw, Fw, friction_mu=mu)
    history = [np.asarray(q.affine.surface(w, b)[0])]
    unconverged = 0
    for _ in range(int(round(T / dt))):
        w.step()
        unconverged += 0 if step_converged(w.last_report()) else 1
        history.append(np.asarray(q.affine.surface(w, b)[0]))
    return friction_work_per_step(history, dt, scheme, V - V.mean(axis=0)), unconverged


def main():
    args = parse(__doc__.splitlines()[0])
    header("friction's work per step in drops (mJ): h f_xy . v_xy, the term of the integrator's energy balance", args)
    if args.quick:
        sets = [(f, s, dt, t, mu) for s in ("BDF2", "BE") for f in ("plane", "wall") for dt in (0.005, 0.002)
                for t in (5.0, 30.0) for mu in (0.5, 1.0)]
    else:
        sets = [(f, s, dt, t, mu) for s in ("BDF2", "BE") for f in ("plane", "wall") for dt in (0.005, 0.002)
                for t in (5.0, 10.0, 20.0, 30.0) for mu in (0.5, 1.0, 1.5)]
    rows, summary, t0 = [], {}, time.perf_counter()
    for floor, scheme, dt, tilt, mu in sets:
        steps, unconverged = drop(floor, scheme, dt, tilt, mu)
        fw = np.array([s[0] for s in steps])
        along = np.array([s[1] for s in steps])
        feeding = int(np.sum(fw > TOL))
        rows.append((scheme, floor, dt, tilt, mu, 1e3 * fw.max(), feeding, 1e3 * fw.sum(), 1e3 * along.max(),
                     int(np.sum(along > TOL)), unconverged))
        s = summary.setdefault((scheme, floor), dict(drops=0, feeding=0, steps=0, worst=-np.inf, along=0,
                                                     along_worst=-np.inf, unconv=0))
        s["drops"] += 1
        s["feeding"] += feeding > 0
        s["steps"] += feeding
        s["worst"] = max(s["worst"], 1e3 * fw.max())
        s["along"] += int(np.sum(along > TOL)) > 0
        s["along_worst"] = max(s["along_worst"], 1e3 * along.max())
        s["unconv"] += unconverged
    print_table([("scheme", "{}"), ("floor", "{}"), ("dt", "{:g}"), ("tilt", "{:g}"), ("mu", "{:g}"),
                 ("max step", "{:+.3f}"), ("steps > 0", "{}"), ("sum", "{:+.1f}"), ("along: max step", "{:+.3f}"),
                 ("along: steps > 0", "{}"), ("unconv", "{}")], rows)
    print()
    print(f"# summary: drops in which friction's work is positive in some step (above {1e3 * TOL:g} mJ), such steps,")
    print("# the largest; the same for the work along the step's displacement")
    print_table([("scheme", "{}"), ("floor", "{}"), ("drops", "{}"), ("feeding drops", "{}"), ("steps", "{}"),
                 ("max step", "{:+.3f}"), ("along: drops", "{}"), ("along: max step", "{:+.3f}"),
                 ("unconv", "{}")],
                [(k[0], k[1], s["drops"], s["feeding"], s["steps"], s["worst"], s["along"], s["along_worst"],
                  s["unconv"]) for k, s in summary.items()])
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
