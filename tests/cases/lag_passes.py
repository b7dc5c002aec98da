"""Lag passes: what the cap on friction's lagging loop (NewtonConfig.max_lag_passes) decides.

The knocked-over stack of three cubes (cap.py's stack3: throws of 1 to 4 m/s with 1 kg cubes, 2 m/s with 2 kg;
mu 0.5, dt 0.005, 300 steps), both integrators, at caps of 1, 4, 8, 12 and 16 passes (the default is marked).
Measures per cell: steps that warn (Newton unconverged, or its lag still changing when the passes ran out), Newton
iterations a step, passes a step, CPU milliseconds a step. The default is the cap from which steps that warn no
longer fall with more passes, where the cost a step has stopped growing.

Rows offset=0.01: the same stacks at the default cap with the thrown cube shifted 1 cm sideways, so that its side
edges and corners no longer meet the top cube's edge on edge: the impact's stencils between coincident edges are
what the lag's two-cycle at the throw's impact needs.
Rows dt=0.0025 and dt=0.001: the same stacks at the default cap at smaller steps over the same 1.5 s: the steps
that warn per run, the README's remedy.

    PY tests/cases/lag_passes.py [--quick] [--threads N] [--csv FILE] [--only passes=12]
"""
from _common import Counter, q
from _table import Table
import cap

CAPS = (1, 4, 8, 12, 16)


class PassCounter(Counter):
    def __init__(self, w):
        super().__init__(w)
        self.passes = 0

    def step(self):
        ok = super().step()
        if ok:
            self.passes += self.w.last_report().lag_passes
        return ok


OFFSET = 0.01  # m: the thrown cube's sideways shift in the offset rows
SMALL_DTS = (0.0025, 0.001)  # s: the smaller steps of the dt rows


def run(scheme, speed, mass, passes, offset=0.0, dt=cap.DT):
    config = q.NewtonConfig
    counter = cap.Counter
    try:
        cap.q.NewtonConfig = lambda *a, **k: config(*a, **{"max_lag_passes": passes, **k})
        cap.Counter = PassCounter
        return cap.stack3(scheme, speed, mass, offset=offset, dt=dt)[1]
    finally:
        cap.q.NewtonConfig = config
        cap.Counter = counter


def main():
    t = Table("lag_passes", "knocked-over stack at max_lag_passes 1 to 16: steps that warn and cost")
    default = q.NewtonConfig().max_lag_passes
    throws = cap.THROWS[1:3] if t.quick else cap.THROWS
    for passes in CAPS:
        for speed, mass in throws:
            for scheme in ("BE", "BDF2"):
                case = dict(scene="stack3", throw=speed, kg=mass, scheme=scheme, passes=passes)
                if not t.wanted(case):
                    continue
                r = run(scheme, speed, mass, passes)
                note = "default" if passes == default else ""
                t.add(case, "warned steps", r.unconverged + 1000 * r.raised, None, "higher", 0, r, note)
                t.add(case, "passes/step", round(r.passes / max(r.steps, 1), 2), None, "higher", 0.5, r, note)
                t.add(case, "cpu ms/step", r.cpu_ms, None, "higher", "x1.3", r, note)
    # The default cap with one setting of the stack changed: shifted, or at a smaller step.
    variants = [dict(offset=OFFSET)] + ([] if t.quick else [dict(dt=dt) for dt in SMALL_DTS])
    for variant in variants:
        for speed, mass in throws:
            for scheme in ("BE", "BDF2"):
                case = dict(scene="stack3", throw=speed, kg=mass, scheme=scheme, passes=default, **variant)
                if not t.wanted(case):
                    continue
                r = run(scheme, speed, mass, default, **variant)
                t.add(case, "warned steps", r.unconverged + 1000 * r.raised, None, "higher", 0, r)
                t.add(case, "passes/step", round(r.passes / max(r.steps, 1), 2), None, "higher", 0.5, r)
    t.finish()


if __name__ == "__main__":
    main()
