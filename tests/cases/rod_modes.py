"""Which mode of a free rod fails first: hair-like rods (E 4e9, r 0.05 mm) of short edges, where the stretch of an
edge outweighs its bends, and the same at nu -0.9, where the twist does. Each row gives the closed-form ratios
4 eps k dt^2 / m of an interior edge (stretch, twist, bend), whether 4 quasi-static steps step, and the mode and
ratio the failed step's message names. Not collected by pytest.

    PY tests/cases/rod_modes.py"""
import os
import re

import numpy as np

EPS = np.finfo(float).eps


def ratios(E, nu, r, rho, l, dt):
    A, J = np.pi * r * r, np.pi * r**4 / 2
    stretch = 4 * EPS * E * A / l * dt * dt / (rho * A * 2 * l)
    twist = 4 * EPS * E / (2 * (1 + nu)) * J / l * dt * dt / (rho * J * 2 * l)
    bend = 4 * EPS * E * np.pi * r**4 / 4 / l**3 * dt * dt / (rho * A * 3 * l)
    return stretch, twist, bend


def run(q, E, nu, r, rho, l, dt, n=30, pin=()):
    w = q.World(timestep=dt, time_stepping="quasi_static")
    m = q.rods.RodMaterial()
    m.youngs_modulus, m.poisson_ratio, m.radius, m.density = E, nu, r, rho
    rod = q.rods.add_rod(w, np.column_stack([np.arange(n) * l, np.zeros(n), np.full(n, 1.0)]), m)
    if "vertices" in pin:
        q.rods.pin_vertices(w, rod, [0, 1])
    if "twist" in pin:
        q.rods.pin_twist(w, rod, [0])
    for k in range(4):
        try:
            w.step()
        except RuntimeError as e:
            found = re.search(r"in body \d+, its edge .*?: (their|its) (\w+)[ ,].*?is (\S+);", str(e))
            return f"raise at step {k + 1}: " + (f"{found.group(2)} {found.group(3)}" if found else "(no note)")
    return "ok"


def main():
    import _quoril as q
    table = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    print("nu\tedge\tdt\tstretch\ttwist\tbend\tfree\tpinned (vertices 0, 1)\tpinned and twist 0 pinned", file=table)
    for nu, l in ((0.3, 1e-4), (-0.9, 1e-4), (0.3, 3e-4)):
        for dt in (1, 1.6, 2, 2.5, 3, 4, 6, 10):
            E, r, rho = 4e9, 5e-5, 1300.0
            s, t, b = ratios(E, nu, r, rho, l, dt)
            cells = [run(q, E, nu, r, rho, l, dt, pin=p) for p in ((), ("vertices",), ("vertices", "twist"))]
            print(f"{nu}\t{l:g}\t{dt:g}\t{s:.3g}\t{t:.3g}\t{b:.3g}\t" + "\t".join(cells), file=table, flush=True)


if __name__ == "__main__":
    main()
