"""Affine bodies spun fast: which spins the call takes and which steps follow them.

A free 0.2 m affine cube (the default density and stiffness) given omega about z with affine.set_velocity, then
stepped --steps times (backward Euler, or --stepping bdf2) at dt 1, 2, 5 and 10 ms. One CSV row per cell:
omega (rad/s), dt (s), the turn omega dt (rad), the call (taken / refused), the steps that raised, converged and ended
unconverged, the turn the body made over the steps it took (rad, summed per step modulo 2 pi, so
only meaningful below pi a step), and the first message.

    PY tests/cases/affine_spin.py [--steps N] [--stepping backward_euler|bdf2] [--omegas 0.1,1,...] [--dts 0.001,...]

Run it on two builds and compare the rows: a spin that stepped on one must not be refused on the other.
"""
import math
import sys

import numpy as np

from _common import CUBE_F, Counter, header, parse, q

a = q.affine
CUBE_V = 0.2 * np.array([[k & 1, (k >> 1) & 1, (k >> 2) & 1] for k in range(8)], float)
# Fast but followable spins, then spins no step can follow (the last two overflow the stretch the step predicts).
OMEGAS = (0.1, 0.3, 1.0, 3.0, 10.0, 30.0, 100.0, 300.0, 1e3, 3e3, 1e4, 1e15, 1e77, 1e78, 1e100, 1e150)
DTS = (0.001, 0.002, 0.005, 0.01)


def turned(w, b):
    """The angle (rad, in (-pi, pi]) of the body's edge from corner 0 to corner 1 about z."""
    V = np.asarray(a.surface(w, b)[0])
    return math.atan2(V[1, 1] - V[0, 1], V[1, 0] - V[0, 0])


def cell(omega, dt, steps, stepping):
    w = q.World(timestep=dt, time_stepping=stepping)
    b = a.add_affine_body(w, CUBE_V - 0.1, CUBE_F)
    try:
        a.set_velocity(w, b, np.zeros(3), np.array([0.0, 0.0, omega]))
    except ValueError as ex:
        return "refused", 0, 0, 0, float("nan"), str(ex)
    run = Counter(w)
    total, last = 0.0, turned(w, b)
    for _ in range(steps):
        if not run.step():
            continue
        now = turned(w, b)
        total += (now - last + math.pi) % (2.0 * math.pi) - math.pi
        last = now
    return "taken", run.raised, run.converged, run.unconverged, total, run.message


def main():
    def extra(p):
        p.add_argument("--steps", type=int, default=5)
        p.add_argument("--stepping", default="backward_euler")
        p.add_argument("--omegas", default=",".join(f"{x:g}" for x in OMEGAS))
        p.add_argument("--dts", default=",".join(f"{x:g}" for x in DTS))
    args = parse(__doc__.splitlines()[0], extra)
    header(f"affine_spin: {args.steps} steps, {args.stepping}", args)
    print("omega,dt,turn_per_step,call,raised,converged,unconverged,turned,message")
    for omega in (float(x) for x in args.omegas.split(",")):
        for dt in (float(x) for x in args.dts.split(",")):
            call, raised, conv, unconv, total, message = cell(omega, dt, args.steps, args.stepping)
            message = message.replace('"', "'")
            print(f'{omega:g},{dt:g},{omega * dt:.4g},{call},{raised},{conv},{unconv},{total:.4g},"{message[:160]}"')


if __name__ == "__main__":
    sys.exit(main())
