"""Hinged sheets: how far a thin sheet swinging about a pinned edge lags its solution at the default tolerance.

The sheets of the refusal table (conftest.THIN_SHEETS: an aluminium foil, a silicon membrane, a stiff 0.3 nm sheet,
cloth and a steel plate; 6 x 6 cells), pinned on one edge, fall from flat under gravity, 3 steps under backward Euler
and BDF2 at dt 1 ms, 10 ms and 1 s. Each sheet is stepped with the default NewtonConfig, at its cap and at
max_iters 2000 (where a creep runs until its test passes), and once solved tightly (tolerance 1e-5, a hundredth of the
default's, max_iters 2000) as the reference: the membrane's BDF2 steps at dt 10 ms and the steel plate's go no lower
than about 1e-5 and 1e-7 m/s, where their matrices' rounding leaves the line search no descent. A sheet that barely
resists
bending swings as a stiff membrane hinged on its pins: each Newton step moves its points along straight lines, which
stretches the membrane, and where the membrane is much stiffer than the inertia over a step Newton creeps toward the
solution in steps about as long as each other, shortened and whole steps in turn; there the convergence test asks
the steps' rate, and such a step ends unconverged (or runs on) rather than short of its solution. A step that starts
where such a creep ended unconverged asks the rate from its first direction on: the dt 1 s rows at the default cap,
where such steps passed at once, far from their solutions.

Measures per sheet, integrator and dt:
  converged      steps of 3 reported converged (against the baseline).
  edge off m     how far the free edge's middle lies from the reference's after 3 steps: at most 3 x tolerance x dt
                 (what 3 steps each converged to the tolerance allow) where all 3 steps were reported
                 converged, since a converged step that lags its solution further is a failure reported as success;
                 otherwise against the baseline. The note gives both angles about the pinned edge.

    PY tests/cases/hinged_sheets.py [--threads N] [--csv FILE] [--only 'sheet=silicon membrane 1 um;max_iters=2000']
"""
import numpy as np

from _common import q
from _table import Table
from conftest import THIN_SHEETS as SHEETS, hinged_sheet

STEPS = 3
REFERENCE = dict(tolerance=1e-5, max_iters=2000)


def swing(name, stepping, dt, newton):
    """(the free edge's middle after STEPS steps, or None if a step raised; its angle in degrees below the pinned
    edge's plane; steps reported converged)."""
    X, pinned, free, converged = hinged_sheet(*SHEETS[name], stepping, dt, newton, STEPS)
    if X is None:
        return None, None, converged
    edge = X[free].mean(axis=0)
    d = edge - X[pinned].mean(axis=0)
    return edge, float(np.degrees(np.arctan2(-d[2], d[1]))), converged


def main():
    t = Table("hinged_sheets", "thin sheets swinging about a pinned edge: default settings against a tight solve")
    for name in SHEETS:
        for stepping in ("backward_euler", "bdf2"):
            for dt in (1e-3, 1e-2, 1.0):
                reference = None
                for case, newton in t.capped({"sheet": name, "stepping": stepping, "dt": dt}, (None, 2000)):
                    if reference is None:
                        reference = swing(name, stepping, dt, q.NewtonConfig(**REFERENCE))
                    edge, angle, converged = swing(name, stepping, dt, newton)
                    ref, ref_angle, ref_converged = reference
                    t.add(case, "converged", converged, None, "lower", 0, note=f"reference {ref_converged} of {STEPS}")
                    off = None if edge is None or ref is None else float(np.linalg.norm(edge - ref))
                    bound = STEPS * q.NewtonConfig().tolerance * dt
                    judged = converged == STEPS and ref_converged == STEPS
                    note = "" if off is None else \
                        f"{angle:.3g} deg against {ref_angle:.3g}; {off / bound:.3g} x the bound"
                    t.add(case, "edge off m", off, ("<=", bound) if judged else None, "higher", 1e-6, note=note)
    t.finish()


if __name__ == "__main__":
    main()
