"""Shell landings: what a shell square landing with friction costs the solver at the default NewtonConfig.

A 0.1 m shell square (a 4 x 4 grid of cells, two triangles each, default ShellConfig), tilted about y, its lowest
point released 5 cm above a contact plane, mu on both sides; 0.4 s. Reported per drop: unconverged steps, Newton
iterations a step (mean and most), the steps whose line search took a step of 1/8 or less at least three times
(crawling solves), and wall milliseconds a step; summed per scheme and mu, CPU milliseconds a step as well. Then
the BDF2 drops at mu 1.5 over contact.Config epsv (m/s: 0.001, 0.01 the default, 0.1, 1): how the cost follows the
width of friction's static band, epsv x dt (not in --quick).

    PY tests/cases/shell_landings.py [--quick] [--threads N]
"""
import time

import numpy as np

from _common import G, SCHEMES, Counter, header, parse, print_table, q, rotation, triangle_grid

c = q.contact
DHAT = 1e-3
T = 0.4


def landing(scheme, dt, tilt, mu, epsv=None):
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=SCHEMES[scheme])
    V, F = triangle_grid(np.linspace(-0.05, 0.05, 5), np.linspace(-0.05, 0.05, 5))
    V = V @ rotation((0.0, 1.0, 0.0), tilt).T
    V[:, 2] += 0.05 - V[:, 2].min()
    q.shells.add_shell(w, V, F.astype(np.int32), q.shells.ShellConfig(), friction_mu=mu)
    c.enable(w, c.Config(dhat=DHAT) if epsv is None else c.Config(dhat=DHAT, epsv=epsv))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    run = Counter(w)
    crawling = 0
    for _ in range(int(round(T / dt))):
        if not run.step():
            break
        short = sum(1 for it in w.last_report().per_iteration if 0.0 < it.step_size <= 0.125)
        crawling += 1 if short >= 3 else 0
    return run, crawling


def main():
    args = parse(__doc__.splitlines()[0])
    header("shell_landings: a shell square landing on a contact plane", args)
    if args.quick:
        sets = [("BDF2", dt, t, 1.5) for dt in (0.005, 0.002) for t in (10.0, 30.0)]
    else:
        sets = [(s, dt, t, mu) for s in ("BDF2", "BE") for mu in (1.5, 0.5, 0.0) for dt in (0.005, 0.002)
                for t in (10.0, 30.0)]
    rows, totals = [], {}
    t0 = time.time()
    for scheme, dt, tilt, mu in sets:
        run, crawling = landing(scheme, dt, tilt, mu)
        rows.append([scheme, f"{dt:g}", f"{tilt:g}", f"{mu:g}", run.steps, run.unconverged, run.raised,
                     f"{run.its:.2f}", max(run.per_step, default=0), crawling, f"{run.ms:.1f}"])
        k = (scheme, mu)
        u, i, n, cpu = totals.get(k, (0, 0, 0, 0.0))
        totals[k] = (u + run.unconverged, i + run.iters, n + run.steps, cpu + run.cpu)
    print_table([(n, "{}") for n in ("scheme", "dt", "tilt", "mu", "steps", "unconv", "raised", "it/step", "max it",
                                      "crawling", "ms/step")], rows)
    print()
    print("# summary per scheme and mu: unconverged steps over the drops, iterations and CPU milliseconds (all threads)"
          " a step")
    print_table([(n, "{}") for n in ("scheme", "mu", "unconv", "it/step", "cpu ms/step")],
                [[s, f"{mu:g}", u, f"{i / max(n, 1):.2f}", f"{1e3 * cpu / max(n, 1):.2f}"]
                 for (s, mu), (u, i, n, cpu) in totals.items()])
    if not args.quick:
        print()
        print("# BDF2, mu 1.5, over epsv: iterations a step and the most in a step")
        rows = []
        for epsv in (0.001, 0.01, 0.1, 1.0):
            for dt in (0.005, 0.002):
                for tilt in (10.0, 30.0):
                    run, crawling = landing("BDF2", dt, tilt, 1.5, epsv)
                    rows.append([f"{epsv:g}", f"{dt:g}", f"{tilt:g}", run.unconverged, f"{run.its:.2f}",
                                 max(run.per_step, default=0), crawling])
        print_table([(n, "{}") for n in ("epsv", "dt", "tilt", "unconv", "it/step", "max it", "crawling")], rows)
    print(f"# {time.time() - t0:.0f} s")


if __name__ == "__main__":
    main()
