"""Steps whose first Newton step finds no descent: where the step raises and where it would hold silently.

Two scenes, each stepped 3 times from a fresh world at dt 1, 1.5, 2, 3, 5 and 10 ms with NewtonConfig max_iters 20,
30 and 40: a free 0.2 m affine cube spun about z at omega (30 to 1e15 rad/s), and a 0.2 m hex cube (E 1e5, nu 0.3)
with a spring pin of stiffness 1 pulling its node 0 toward a target d m away (0.3 to 1e20 m). One CSV row per cell:
the steps that raised, converged and ended unconverged, the steps held at start (one iteration, its line search
failed) that did not raise, and the first message. A held step that does not raise leaves the world where it was
and the next step holds the same way; a raise there is the only way on.

    PY tests/cases/held_thresholds.py [--steps N]
"""
import sys

import numpy as np

from _common import CUBE_F, Counter, header, parse, q

a, bc = q.affine, q.boundary_conditions
CUBE_V = 0.2 * np.array([[k & 1, (k >> 1) & 1, (k >> 2) & 1] for k in range(8)], float)
DTS = (0.001, 0.0015, 0.002, 0.003, 0.005, 0.01)
MAX_ITERS = (20, 30, 40)
OMEGAS = (30.0, 100.0, 300.0, 1e3, 1e4, 1e5, 1e6, 1e8, 1e10, 1e12, 1e15)
TARGETS = (0.3, 2.0, 20.0, 2e3, 2e5, 2e8, 2e10, 2e12, 1e15, 1e20)


def held(r):
    return r.iterations == 1 and len(r.per_iteration) == 1 and r.per_iteration[0].line_search_failed


def spin(w, omega):
    b = a.add_affine_body(w, CUBE_V - 0.1, CUBE_F)
    a.set_velocity(w, b, np.zeros(3), np.array([0.0, 0.0, omega]))


def pulled(w, d):
    b = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (2, 2, 2)),
                            q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    pin = bc.pin_to_target(w, b, [0], np.zeros((1, 3)), 1.0)
    bc.set_pin_targets(w, pin, np.array([[d, 0.0, 0.0]]))


def cell(scene, value, dt, max_iters, steps):
    w = q.World(timestep=dt, newton=q.NewtonConfig(max_iters=max_iters))
    scene(w, value)
    run, quiet = Counter(w), 0
    for _ in range(steps):
        if run.step():
            quiet += held(w.last_report())
    return run.raised, run.converged, run.unconverged, quiet, run.message.replace('"', "'")[:100]


def main():
    args = parse(__doc__.splitlines()[0], lambda p: p.add_argument("--steps", type=int, default=3))
    header(f"held_thresholds: {args.steps} steps", args)
    print("scene,value,dt,max_iters,raised,converged,unconverged,held_not_raised,message")
    for name, scene, values in (("spin", spin, OMEGAS), ("pin", pulled, TARGETS)):
        for value in values:
            for dt in DTS:
                for max_iters in MAX_ITERS:
                    raised, conv, unconv, quiet, message = cell(scene, value, dt, max_iters, args.steps)
                    print(f'{name},{value:g},{dt:g},{max_iters},{raised},{conv},{unconv},{quiet},"{message}"')


if __name__ == "__main__":
    sys.exit(main())
