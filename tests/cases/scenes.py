"""Scenes: what friction costs the solver at the default NewtonConfig.

  stack3     three 0.1 m affine cubes (1 kg) stacked on a contact plane, knocked over by a fourth thrown at the
             top one at 2 m/s; mu 0.5, dt 0.005, 300 steps
  ball       a soft embedded ball (r 0.1 m, 320 triangles, voxel 0.05, E 1e5) rolling down a 20 degree ramp of
             5 cm triangles (gravity turned by the angle); mu 0.5, dt 0.005, 200 steps
  cloth      a 0.4 m shell cloth (10 x 10 cells, E 1e6) dropped on a 0.3 x 0.3 x 0.1 m hex block pinned at its
             bottom, tilted 20 degrees; mu 0.5, dt 0.005, 200 steps
  boxes4     four stacked affine boxes of 0.2 x 0.2 x 0.1 m on a plane, the bottom one pushed off at 2 m/s;
             mu 0.5, dt 0.005, 200 steps
  icosphere  an affine icosphere (r 0.1 m, 320 triangles) rolling at 1 m/s on a plane; mu 0.5, dt 0.005, 400 steps
  bigfem     a 0.5 m FEM tet cube (E 1e6; --tets sets its size, 6 tets a grid cell) landing at 1 m/s on a plane;
             mu 0.5, dt 0.01, 6 steps

Reported: unconverged steps, steps that raised, Newton iterations a step (mean, and the most), wall and CPU
milliseconds a step (CPU summed over the threads), and how far the tracked body's centre moved (dx, dz, m).

    PY tests/cases/scenes.py [--quick] [--threads N] [--tets N] [--pcg] [--only a,b] [--max-iters N]
"""
import math
import time

import numpy as np

from _common import CUBE_F, G, SCHEMES, Counter, box, header, icosphere, parse, print_table, q, shell_grid, \
    triangle_grid

c = q.contact
MU = 0.5
GAP = 1.5e-3


NEWTON = {}


def world(scheme, dt, **kw):
    return q.World(timestep=dt, time_stepping=scheme, **NEWTON, **kw)


def tilted(degrees):
    a = math.radians(degrees)
    return (G * math.sin(a), 0.0, -G * math.cos(a))


def plane(w):
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=MU)


def stack3(scheme, args):
    w = world(scheme, 0.005)
    a = q.affine
    s, z = 0.1, GAP
    cubes = []
    for _ in range(3):
        cubes.append(a.add_affine_body(w, box((-s / 2, -s / 2, z), (s / 2, s / 2, z + s)), CUBE_F, density=1000.0,
                                       friction_mu=MU))
        z += s + GAP
    z_top = z - s - GAP
    thrown = a.add_affine_body(w, box((-0.35, -s / 2, z_top), (-0.25, s / 2, z_top + s)), CUBE_F, density=1000.0,
                               friction_mu=MU)
    a.set_velocity(w, thrown, np.array([2.0, 0.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    plane(w)
    return w, lambda: np.asarray(a.surface(w, cubes[-1])[0]), 300


def ball(scheme, args, angle=20.0):
    w = world(scheme, 0.005, gravity=tilted(angle))
    V, F = icosphere(0.1, 2)
    V = V + [0.0, 0.0, 0.1 + GAP]
    b = q.embedded.add_embedded_solid(w, V, F, 0.05, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3),
                                      1000.0, friction_mu=MU)
    c.enable(w, c.Config(dhat=1e-3))
    RV, RF = triangle_grid(np.linspace(-0.3, 1.5, 37), np.linspace(-0.3, 0.3, 13))
    c.add_wall(w, "ramp", RV, RF, friction_mu=MU)
    return w, lambda: np.asarray(q.fem.read_positions(w, b)), 200


def cloth(scheme, args):
    w = world(scheme, 0.005, gravity=tilted(20.0))
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.3, 0.3, 0.1), (3, 3, 1)), t=(-0.15, -0.15, 0.0))
    block = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, block, 2, 0.0)
    c.set_body_friction(w, block, MU)
    V, F = shell_grid(10, 0.4)
    V = V + [-0.2, -0.2, 0.1 + GAP]
    cfg = q.shells.ShellConfig()
    cfg.youngs_modulus = 1e6
    b = q.shells.add_shell(w, V, F, cfg, friction_mu=MU)
    c.enable(w, c.Config(dhat=1e-3))
    return w, lambda: np.asarray(q.shells.read_positions(w, b)), 200


def boxes4(scheme, args):
    w = world(scheme, 0.005)
    a = q.affine
    z, bodies = GAP, []
    for _ in range(4):
        bodies.append(a.add_affine_body(w, box((-0.1, -0.1, z), (0.1, 0.1, z + 0.1)), CUBE_F, density=500.0,
                                        friction_mu=MU))
        z += 0.1 + GAP
    a.set_velocity(w, bodies[0], np.array([2.0, 0.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    plane(w)
    return w, lambda: np.asarray(a.surface(w, bodies[-1])[0]), 200


def rolling(scheme, args):
    w = world(scheme, 0.005)
    V, F = icosphere(0.1, 2)
    V = V + [0.0, 0.0, 0.1 + GAP]
    b = q.affine.add_affine_body(w, V, F, density=1000.0, friction_mu=MU)
    q.affine.set_velocity(w, b, np.array([1.0, 0.0, 0.0]), np.array([0.0, 10.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    plane(w)
    return w, lambda: np.asarray(q.affine.surface(w, b)[0]), 400


def bigfem(scheme, args):
    n = max(2, int(round((args.tets / 6.0) ** (1.0 / 3.0))))
    newton = NEWTON.get("newton", q.NewtonConfig())
    if args.pcg:
        newton.linear_solver = q.LinearSolverType.Pcg
        newton.pcg_max_iters = -1
    w = q.World(timestep=0.01, time_stepping=scheme, newton=newton)
    mesh = q.transform_mesh(q.make_beam_tet_mesh((0.5, 0.5, 0.5), (n, n, n)), t=(-0.25, -0.25, GAP))
    b = q.fem.add_tet_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.set_velocity(w, b, np.tile([0.0, 0.0, -1.0], (len(mesh.vertices), 1)))
    c.set_body_friction(w, b, MU)
    c.enable(w, c.Config(dhat=1e-3))
    plane(w)
    return w, lambda: np.asarray(q.fem.read_positions(w, b)), 6


SCENES = {"stack3": stack3, "ball": ball, "cloth": cloth, "boxes4": boxes4, "icosphere": rolling,
          "bigfem": bigfem}


def main():
    def extra(p):
        p.add_argument("--tets", type=int, default=10368, help="tets of the big FEM body (6 per grid cell; "
                       "196608 for a 32^3 grid)")
        p.add_argument("--pcg", action="store_true", help="the big FEM body with PCG (no cap) instead of the "
                       "direct solver")
        p.add_argument("--only", default="", help="comma-separated scene names")
        p.add_argument("--max-iters", type=int, default=0, help="NewtonConfig.max_iters (default: the default)")

    args = parse(__doc__.splitlines()[0], extra)
    header("scenes: solver cost with friction at " + (f"max_iters {args.max_iters}" if args.max_iters else
                                                      "the default NewtonConfig"), args)
    if args.max_iters:
        NEWTON["newton"] = q.NewtonConfig(max_iters=args.max_iters)
    names = [n for n in SCENES if not args.only or n in args.only.split(",")]
    if args.quick and not args.only:
        names = ["stack3", "ball", "cloth", "icosphere"]
    rows, t0 = [], time.perf_counter()
    for name in names:
        for scheme in ("BDF2", "BE"):
            w, points, steps = SCENES[name](SCHEMES[scheme], args)
            if args.quick and name == "icosphere":
                steps = 200
            run = Counter(w)
            start = points().mean(axis=0)
            for _ in range(steps):
                if not run.step():
                    break
            moved = points().mean(axis=0) - start
            per = run.per_step
            rows.append((name, scheme, run.steps, run.unconverged, run.raised, run.its, max(per) if per else None,
                         run.ms, run.cpu_ms, moved[0], moved[2],
                         " ".join(str(k) for k in per) if name == "bigfem" else ""))
    print_table([("scene", "{}"), ("scheme", "{}"), ("steps", "{}"), ("unconv", "{}"), ("raised", "{}"),
                 ("it/step", "{:.2f}"), ("max it", "{}"), ("ms/step", "{:.1f}"), ("cpu ms/step", "{:.1f}"),
                 ("dx", "{:+.3f}"), ("dz", "{:+.3f}"), ("iterations", "{}")], rows)
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
