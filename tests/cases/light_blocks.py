"""Light blocks near the friction angle: stiff FEM blocks (hex, tet; E 1e7) at 60 degrees with mu 1.5 (tan a = 1.15
mu: the rate magnifies a friction error 6.5 times), 0.1 and 0.5 kg, dt 0.005 and 0.01, on the contact plane and the
wall of slopes.py, at the default NewtonConfig, under both integrators. Such a block leans on its front rows; its
back row carries almost nothing and sits at the barrier's edge, where Newton closes in slowly.

"rate" and "f/muN" are slopes.py's (fitted acceleration over Coulomb's; the friction that implies over mu N),
"it/step" Newton iterations a step, "unconv" unconverged steps. Backward Euler's rows are the control: its solves
must be bit-identical across builds, so its rates must print the same digits.

    PY tests/cases/light_blocks.py [--threads N] [--tolerance 1e-4]
"""
import time

import slopes
from _common import header, parse, print_table

ROWS = [("hex", 0.005, 0.1), ("hex", 0.005, 0.5), ("hex", 0.01, 0.5),
        ("tet", 0.005, 0.1), ("tet", 0.005, 0.5), ("tet", 0.01, 0.5)]


def main():
    def extra(p):
        p.add_argument("--tolerance", type=float, default=None,
                       help="Newton tolerance (m/s); the default NewtonConfig without it")
    args = parse(__doc__.split("\n")[0], extra)
    slopes.TOLERANCE = args.tolerance
    header("light blocks: FEM blocks at 60 degrees, mu 1.5, default NewtonConfig"
           + ("" if args.tolerance is None else f", Newton tolerance {args.tolerance:g} m/s"), args)
    t0 = time.time()
    rows, off = [], {"BDF2": 0, "BE": 0}
    for scheme in ("BDF2", "BE"):
        for floor in ("plane", "wall"):
            for kind, dt, mass in ROWS:
                rate, ratio, _, _, tilt, run = slopes.slide(kind, floor, scheme, 60.0, 1.5, dt, mass)
                if rate is None or abs(rate - 1.0) > 0.03:
                    off[scheme] += 1
                rows.append((scheme, kind, floor, dt, mass, rate, ratio, tilt, run.unconverged, run.its))
    print_table([("scheme", "{}"), ("kind", "{}"), ("floor", "{}"), ("dt", "{:g}"), ("kg", "{:g}"),
                 ("rate", "{:.4f}"), ("f/muN", "{:.4f}"), ("tilt", "{:.2f}"), ("unconv", "{:d}"),
                 ("it/step", "{:.2f}")], rows)
    print(f"# off Coulomb's rate by more than 3 %: BDF2 {off['BDF2']} of {2 * len(ROWS)}, "
          f"BE {off['BE']} of {2 * len(ROWS)}")
    print(f"# {time.time() - t0:.0f} s")


if __name__ == "__main__":
    main()
