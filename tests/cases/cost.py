"""Cost: what contact with friction costs the solver, at the default NewtonConfig.

Scenes (scenes.py's builders, mu 0.5, under both integrators):
  stack3     three 0.1 m affine cubes on a contact plane knocked over by a fourth (cap.py's stack3), thrown at 1, 2,
             3 and 4 m/s with 1 kg cubes and at 2 m/s with 2 kg cubes; dt 0.005, 300 steps
  ball       a soft embedded ball (r 0.1 m, E 1e5) rolling down a ramp of 5 cm triangles at 20 and 30 degrees;
             dt 0.005, 200 steps
  cloth      a 0.4 m shell cloth dropped on a pinned hex block, 20 degrees; dt 0.005, 200 steps
  boxes4     four stacked affine boxes, the bottom one pushed off at 2 m/s; dt 0.005, 200 steps
  icosphere  an affine icosphere rolling at 1 m/s on a plane; dt 0.005, 400 steps
  bigfem     a 0.5 m FEM tet cube of 10,368 tets (196,608 with --big) landing at 1 m/s on a plane; dt 0.01, 6 steps

Rows scene=stack3-jitter: each knocked stack again at its throw speed and at 2e-3, 1e-3 and 1e-4 m/s either side
of it (7 runs, a tenth of the tolerance's velocity and less): the steps that warn, summed and at most over the
runs. The stack is chaotic: one step's pass more or less moves the rest by up to the tolerance and can move a warned
step in or out, as a throw speed 1e-4 m/s off does; a stack's row above is one of these samples (not in --quick).

Measures per scene: unconverged steps (steps that raised count 1000), of them the steps whose Newton solve did not
converge (`SolveReport.converged`; the others converged with friction's lag unsettled, `lag_converged`: a build
whose report has no lag test counts only these), and CPU milliseconds a step (summed over the threads). None has an
absolute target: the baseline check fails a scene with more unconverged steps than its baseline's, or more than 1.3
times its CPU a step.

    PY tests/cases/cost.py [--quick] [--threads N] [--csv FILE] [--big] [--only scene=ball]
"""
import types

from _common import SCHEMES, Counter
from _table import Table
import cap
import scenes

THROWS = cap.THROWS
JITTER = (-2e-3, -1e-3, -1e-4, 0.0, 1e-4, 1e-3, 2e-3)  # m/s added to a throw


def run_scene(name, scheme, big, **kw):
    args = types.SimpleNamespace(tets=196608 if big else 10368, pcg=False)
    w, _, steps = scenes.SCENES[name](SCHEMES[scheme], args, **kw)
    run = Counter(w)
    for _ in range(steps):
        if not run.step():
            break
    return run


def main():
    t = Table("cost", "unconverged steps and CPU a step of contact scenes with friction, default NewtonConfig",
              lambda p: p.add_argument("--big", action="store_true", help="the 196,608-tet landing instead of 10,368"))
    cases = []
    for speed, mass in (THROWS[1:2] if t.quick else THROWS):
        cases.append((dict(scene="stack3", throw=speed, kg=mass), lambda s, v=speed, m=mass: cap.stack3(s, v, m)[1]))
    for angle in ((30.0,) if t.quick else (20.0, 30.0)):
        cases.append((dict(scene="ball", angle=angle), lambda s, a=angle: run_scene("ball", s, False, angle=a)))
    names = ("cloth", "icosphere") if t.quick else ("cloth", "boxes4", "icosphere", "bigfem")
    for name in names:
        label = dict(scene=name)
        if name == "bigfem":
            label["tets"] = 196608 if t.args.big else 10368
        cases.append((label, lambda s, n=name: run_scene(n, s, t.args.big)))
    for label, fn in cases:
        for scheme in ("BE", "BDF2"):
            case = dict(label, scheme=scheme)
            if not t.wanted(case):
                continue
            run = fn(scheme)
            t.add(case, "unconverged", run.unconverged + 1000 * run.raised, None, "higher", 0, run)
            t.add(case, "Newton unconverged", run.newton_unconverged + 1000 * run.raised, None, "higher", 0, run)
            t.add(case, "cpu ms/step", run.cpu_ms, None, "higher", "x1.3", run)
    if not t.quick:
        for speed, mass in THROWS:
            for scheme in ("BE", "BDF2"):
                case = dict(scene="stack3-jitter", throw=speed, kg=mass, scheme=scheme)
                if not t.wanted(case):
                    continue
                runs = [cap.stack3(scheme, speed + d, mass)[1] for d in JITTER]
                warned = [r.unconverged + 1000 * r.raised for r in runs]
                note = " ".join(str(n) for n in warned)
                t.add(case, "warned steps, 7 throws", sum(warned), None, "higher", 1, runs[3], note=note)
                t.add(case, "most in one throw", max(warned), None, "higher", 0, runs[3], note=note)
    t.finish()


if __name__ == "__main__":
    main()
