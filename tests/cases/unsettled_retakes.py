"""BDF2 steps whose friction retake could not settle in the iterations left: how many end unconverged, and how many
end at the state the retake was taken at (converged there under the friction the retake replaced).

A step is counted as taken back when it used every Newton iteration, reports convergence, and its residual is the
one of an iteration that ended in a retake (step size 0). Rows: the shell and rod drops of friction_kinds.py --cost
(24 a kind and floor: dt 0.005 and 0.002, tilt 5 to 30 degrees, mu 0.5 to 1.5) and the stack of stack_speeds.py
over its 8 throw speeds.

    PY tests/cases/unsettled_retakes.py [--threads N] [--quick]
"""
import numpy as np

from _common import CUBE_F, G, box, header, parse, print_table, q, rotation, triangle_grid
import friction_kinds as fk

c = fk.c


def taken_back(r, max_iters):
    if not r.converged or r.iterations < max_iters:
        return False
    return any(it.step_size == 0.0 and it.residual == r.final_residual for it in r.per_iteration)


def run(w, steps, tally, max_iters):
    for _ in range(steps):
        try:
            w.step()
        except Exception:
            tally["raised"] += 1
            return
        r = w.last_report()
        tally["steps"] += 1
        tally["iters"] += r.iterations
        tally["unconverged"] += 0 if r.converged else 1
        tally["taken back"] += 1 if taken_back(r, max_iters) else 0


def drop(kind, floor, dt, tilt, mu, tally, max_iters):
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping="bdf2")
    fk.make(kind, w, rotation((0.0, 1.0, 0.0), tilt), mu)
    c.enable(w, c.Config(dhat=fk.DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        Vw, Fw = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", Vw, Fw, friction_mu=mu)
    run(w, int(round(fk.T / dt)), tally, max_iters)


def stack(v, tally, max_iters):
    # stack_speeds.py's scene, stepped here to read each report.
    w = q.World(timestep=0.005, time_stepping="bdf2")
    a, s, z, mu = q.affine, 0.1, 1.5e-3, 0.5
    for _ in range(3):
        a.add_affine_body(w, box((-s / 2, -s / 2, z), (s / 2, s / 2, z + s)), CUBE_F,
                          density=1000.0, friction_mu=mu)
        z += s + 1.5e-3
    z_top = z - s - 1.5e-3
    thrown = a.add_affine_body(w, box((-0.35, -s / 2, z_top), (-0.25, s / 2, z_top + s)),
                               CUBE_F, density=1000.0, friction_mu=mu)
    a.set_velocity(w, thrown, np.array([v, 0.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    run(w, 300, tally, max_iters)


def main():
    args = parse(__doc__.splitlines()[0])
    header("BDF2 steps whose retake could not settle: unconverged, or taken back to the retake's state", args)
    max_iters = q.NewtonConfig().max_iters
    kinds = ("shell",) if args.quick else ("shell", "shell-bac", "rod", "arc")
    rows = []
    for kind in kinds:
        for floor in ("plane", "wall"):
            tally = dict(steps=0, iters=0, unconverged=0, raised=0, **{"taken back": 0})
            n = 0
            for dt in (0.005, 0.002):
                for tilt in (5.0, 10.0, 20.0, 30.0):
                    for mu in (0.5, 1.0, 1.5):
                        drop(kind, floor, dt, tilt, mu, tally, max_iters)
                        n += 1
            rows.append((kind, floor, n, tally["unconverged"], tally["taken back"], tally["raised"],
                         tally["iters"] / max(tally["steps"], 1)))
    tally = dict(steps=0, iters=0, unconverged=0, raised=0, **{"taken back": 0})
    speeds = (1.8, 1.9, 1.95, 2.0, 2.05, 2.1, 2.2, 2.5)
    for v in speeds:
        stack(v, tally, max_iters)
    rows.append(("stack3", "plane", len(speeds), tally["unconverged"], tally["taken back"], tally["raised"],
                 tally["iters"] / max(tally["steps"], 1)))
    print_table([("kind", "{}"), ("floor", "{}"), ("runs", "{}"), ("unconv", "{}"), ("taken back", "{}"),
                 ("raised", "{}"), ("it/step", "{:.3f}")], rows)


if __name__ == "__main__":
    main()
