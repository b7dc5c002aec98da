"""Ball trace: where a soft ball rolling down a ramp spends its Newton iterations under BDF2.

The ball of scenes.py (an embedded icosphere, r 0.1 m, E 1e5, on a 20 degree ramp of 5 cm triangles, mu 0.5,
dt 0.005, 200 steps), stepped by BDF2 and backward Euler. From each step's report.per_iteration it counts:

  it/step     Newton iterations a step
  retake      iterations that ended in a retake of friction's normal forces (no line-search step: step size 0)
  cut         iterations whose line search shortened the Newton step (0 < step size < 1)
  full        iterations that took the full Newton step
  2nd drop    the residual after the first iteration over the one before it (median over the steps)
  >5 it       steps that took more than 5 iterations

--steps N prints every step's residuals and step sizes as well (for the first N steps).

    PY tests/cases/ball_trace.py [--steps N] [--threads N]
"""
import statistics
import time

from _common import SCHEMES, header, parse, print_table, step_converged
import scenes


def main():
    def extra(p):
        p.add_argument("--steps", type=int, default=0, help="print the first N steps' iterations")

    args = parse(__doc__.splitlines()[0], extra)
    header("ball trace: the ramp ball's Newton iterations", args)
    rows, t0 = [], time.perf_counter()
    for scheme in ("BDF2", "BE"):
        w, _, steps = scenes.ball(SCHEMES[scheme], args)
        its = retakes = cuts = full = long_steps = unconverged = 0
        drops = []
        for s in range(steps):
            w.step()
            r = w.last_report()
            per = list(r.per_iteration)
            its += r.iterations
            unconverged += 0 if step_converged(r) else 1
            long_steps += 1 if r.iterations > 5 else 0
            for it in per:
                if it.step_size == 0.0 and not it.line_search_failed:
                    retakes += 1
                elif it.step_size < 1.0:
                    cuts += 1
                else:
                    full += 1
            if len(per) >= 2 and per[0].residual > 0.0:
                drops.append(per[1].residual / per[0].residual)
            if s < args.steps:
                print(f"# {scheme} step {s}: {r.iterations} it, " +
                      " ".join(f"{it.residual:.1e}/{it.step_size:.2f}" for it in per))
        n = float(steps)
        rows.append((scheme, steps, unconverged, its / n, retakes / n, cuts / n, full / n,
                     statistics.median(drops) if drops else None, long_steps))
    print_table([("scheme", "{}"), ("steps", "{}"), ("unconv", "{}"), ("it/step", "{:.2f}"), ("retake", "{:.2f}"),
                 ("cut", "{:.2f}"), ("full", "{:.2f}"), ("2nd drop", "{:.3f}"), (">5 it", "{}")], rows)
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
