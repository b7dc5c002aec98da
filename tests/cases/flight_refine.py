"""Energy in flight with and without friction as the time step shrinks.

The drops of `drops.py` (affine cube) and `friction_kinds.py` (straight rod, bent rod) whose flight after an impact
reads more energy with friction than with mu 0 at the tables' time steps, stepped again at 1/2, 1/4, ... of them.
Each cell is the most energetic flight of at least 4 steps after the first contact (mJ), as in those scripts.

At the coarse steps the integrator's own loss at a stiff impact differs between runs with and without friction
(mu 0 loses up to 70 % of the energy at dt 0.005 where it keeps it at 0.25 ms), so the comparison reads that loss.
As the step shrinks the loss goes, and with it every gain: friction's flights end below mu 0's.

    PY tests/cases/flight_refine.py [--quick] [--threads N]
"""
import drops
import friction_kinds
from _common import header, parse, print_table

MUS = (0.0, 0.5, 1.0, 1.5)
CASES = [  # (body, floor, tilt, scheme, time steps)
    ("affine", "plane", 5.0, "BDF2", (0.002, 0.001, 0.0005, 0.00025)),
    ("affine", "wall", 5.0, "BDF2", (0.002, 0.001, 0.0005, 0.00025)),
    ("rod", "plane", 20.0, "BDF2", (0.005, 0.002, 0.001, 0.0005, 0.00025)),
    ("rod", "wall", 20.0, "BDF2", (0.005, 0.002, 0.001, 0.0005, 0.00025)),
    ("rod", "plane", 30.0, "BDF2", (0.005, 0.002, 0.001, 0.0005, 0.00025)),
    ("arc", "plane", 5.0, "BDF2", (0.005, 0.002, 0.001, 0.0005, 0.00025)),
    ("arc", "wall", 30.0, "BDF2", (0.005, 0.002, 0.001, 0.0005, 0.00025)),
    ("arc", "plane", 5.0, "BE", (0.002, 0.001, 0.0005, 0.00025)),
]


def peak(body, floor, scheme, dt, tilt, mu):
    if body == "affine":
        return drops.drop(body, floor, scheme, dt, tilt, mu)["peak"]
    return friction_kinds.drop(body, floor, scheme, dt, tilt, mu)[1]


def main():
    args = parse(__doc__.splitlines()[0])
    header("energy in flight against mu 0 as the time step shrinks, mJ (most energetic flight of 4+ steps)", args)
    cases = CASES[:2] if args.quick else CASES
    rows = []
    for body, floor, tilt, scheme, dts in cases:
        for dt in dts:
            e = [peak(body, floor, scheme, dt, tilt, mu) for mu in MUS]
            ref = e[0]
            gains = [100.0 * (x / ref - 1.0) for x in e[1:] if x is not None and ref]
            worst = max(gains) if gains else None
            rows.append([body, scheme, floor, tilt, dt] + ["-" if x is None else f"{1e3 * x:.3f}" for x in e]
                        + ["-" if worst is None else f"{worst:+.2f}"])
    cols = [("body", "{}"), ("scheme", "{}"), ("floor", "{}"), ("tilt", "{:g}"), ("dt", "{:g}")] + \
        [(f"mu {mu:g}", "{}") for mu in MUS] + [("worst gain%", "{}")]
    print_table(cols, rows)


if __name__ == "__main__":
    main()
