"""Placement spread: how far two sensitive BDF2 friction figures move when the placement moves a little.

1. Thin landings (the measure of tests/python/test_friction_energy_balance.py): a 0.1 m shell square, a 0.2 m rod
   and a rod bent to a quarter circle, tilted about y by 9 to 11 and 29 to 31 degrees, released 5 cm above a plane,
   dt 0.005, 0.4 s. Reported: friction's largest sideways term of one step over the test's bound (above 1 fails),
   and the step it falls in.
2. A stiff affine block chattering on a contact plane near its friction angle (the slide of
   tests/python/test_friction_rate.py, mu 1.5, dt 0.001): the rate over Coulomb's at slopes of 59.9 to 60.1 degrees
   (the test takes 60 and 1 +- 0.07).

A single row that fails between rows that pass is the path's irregularity, not a rule: compare the spread.

    PY tests/cases/placement_spread.py [--quick] [--threads N]
"""
import os
import sys

import numpy as np

from _common import header, parse, print_table

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import test_friction_energy_balance as balance  # noqa: E402
import test_friction_rate as rate  # noqa: E402


def thin_rows(quick):
    tilts = (10.0, 30.0) if quick else (9.0, 10.0, 11.0, 29.0, 30.0, 31.0)
    rows = []
    for kind in ("shell", "rod", "bent rod"):
        for mu in (0.5, 1.5):
            for tilt in tilts:
                try:
                    terms, mass = balance.thin_friction_terms(kind, "bdf2", 0.005, tilt, mu)
                except Exception as e:  # an older build without the API
                    rows.append((kind, mu, tilt, None, None, type(e).__name__))
                    continue
                bound = max(1e-5 * mass, 0.5 * mu * mass * balance.G * balance.EPSV * 0.005)
                r = float(terms.max() / bound)
                rows.append((kind, mu, tilt, r, int(np.argmax(terms)) + 1, "FAIL" if r >= 1.0 else ""))
    return rows


def chatter_rows(quick):
    import tempfile
    import pathlib
    angles = (59.95, 60.0, 60.05) if quick else (59.9, 59.95, 60.0, 60.05, 60.1)
    rows = []
    for a in angles:
        try:
            r = rate.slide("affine", "plane", "bdf2", 0.5, 1e7, pathlib.Path(tempfile.mkdtemp()), angle=a, mu=1.5,
                           dt=0.001)
        except Exception as e:
            rows.append((a, None, type(e).__name__))
            continue
        rows.append((a, r, "FAIL" if abs(r - 1.0) > 0.07 else ""))
    return rows


def main():
    args = parse(__doc__.splitlines()[0])
    header("placement spread: thin landings' worst friction step, chattering block's rate", args)
    thin = thin_rows(args.quick)
    print_table([("body", "{}"), ("mu", "{:.1f}"), ("tilt", "{:.1f}"), ("max/bound", "{:.4f}"), ("step", "{:d}"),
                 ("", "{}")], thin)
    fails = sum(1 for r in thin if r[5] == "FAIL")
    print(f"# thin landings over the bound: {fails} of {len(thin)}")
    print()
    chatter = chatter_rows(args.quick)
    print_table([("slope", "{:.2f}"), ("rate", "{:.4f}"), ("", "{}")], chatter)
    rates = [r[1] for r in chatter if r[1] is not None]
    if rates:
        print(f"# chattering block: mean {np.mean(rates):.4f}  least {min(rates):.4f}  most {max(rates):.4f}  "
              f"outside 1 +- 0.07: {sum(1 for r in rates if abs(r - 1.0) > 0.07)} of {len(rates)}")


if __name__ == "__main__":
    main()
