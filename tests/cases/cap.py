"""The cap: NewtonConfig.max_iters decides nothing where every step converges.

The stack of three 0.1 m affine cubes on a contact plane knocked over by a fourth thrown at the top one (scenes.py's
stack3; mu 0.5, dt 0.005, 300 steps), over throw speeds and cube masses, under both integrators, stepped with
max_iters 20, 30 and 40 (the default NewtonConfig otherwise). Each step's solve stops within the Newton tolerance
(`NewtonConfig.tolerance`, m/s), so a step's converged state is fixed to within tolerance x dt; over the run the
states may drift apart by at most the sum of that over the steps.

Measures per throw and cap (20 and 30, each against 40):
  state diff m   the largest distance between the same surface point of any cube at the same step, over the run:
                 at most 300 x tolerance x dt (1.5 mm) where every step of both runs converged; where some did not,
                 only against the baseline.
  unconverged    steps that ended unconverged with this cap (no absolute target; against the baseline).

    PY tests/cases/cap.py [--quick] [--threads N] [--csv FILE]
"""
import numpy as np

from _common import CUBE_F, SCHEMES, Counter, box, q
from _table import Table

c = q.contact
STEPS = 300
DT = 0.005
# (m/s, kg). At 0.5 m/s every step's lag settles, so the tolerance bound is judged there; the faster throws
# leave their impact's step unsettled (the lag's two-cycle) and are judged against the baseline only.
THROWS = ((0.5, 1.0), (1.0, 1.0), (2.0, 1.0), (3.0, 1.0), (4.0, 1.0), (2.0, 2.0))


def stack3(scheme, speed, mass, max_iters=None, mu=0.5, offset=0.0, dt=DT):
    """offset (m): the thrown cube shifted sideways (y), so that its side edges miss the top cube's; dt (s): the
    step, over the same STEPS x DT of time."""
    newton = q.NewtonConfig() if max_iters is None else q.NewtonConfig(max_iters=max_iters)
    w = q.World(timestep=dt, time_stepping=SCHEMES[scheme], newton=newton)
    a, s, z = q.affine, 0.1, 1.5e-3
    rho = mass / s ** 3
    bodies = []
    for _ in range(3):
        bodies.append(a.add_affine_body(w, box((-s / 2, -s / 2, z), (s / 2, s / 2, z + s)), CUBE_F, density=rho,
                                        friction_mu=mu))
        z += s + 1.5e-3
    z_top = z - s - 1.5e-3
    thrown = a.add_affine_body(w, box((-0.35, -s / 2 + offset, z_top), (-0.25, s / 2 + offset, z_top + s)), CUBE_F,
                               density=rho, friction_mu=mu)
    bodies.append(thrown)
    a.set_velocity(w, thrown, np.array([speed, 0.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    run = Counter(w)
    states = []
    for _ in range(int(round(STEPS * DT / dt))):
        if not run.step():
            break
        states.append(np.vstack([np.asarray(a.surface(w, b)[0]) for b in bodies]))
    return np.array(states), run


def main():
    t = Table("cap", "knocked-over stack at max_iters 20, 30 and 40: states against 40's")
    bound = STEPS * q.NewtonConfig().tolerance * DT
    throws = THROWS[:3] if t.quick else THROWS
    for speed, mass in throws:
        for scheme in ("BE", "BDF2"):
            runs = {}
            for cap in (40, 30, 20):
                case = dict(scene="stack3", throw=speed, kg=mass, scheme=scheme, max_iters=cap)
                if not t.wanted(case) and cap != 40:
                    continue
                runs[cap] = stack3(scheme, speed, mass, cap)
                if not t.wanted(case):
                    continue
                states, run = runs[cap]
                t.add(case, "unconverged", run.unconverged + 1000 * run.raised, None, "higher", 0, run)
                if cap == 40:
                    continue
                ref, ref_run = runs[40]
                n = min(len(ref), len(states))
                diff = float(np.linalg.norm(states[:n] - ref[:n], axis=2).max()) if n else None
                converged = run.unconverged + run.raised + ref_run.unconverged + ref_run.raised == 0
                t.add(case, "state diff m", diff, ("<=", bound) if converged else None, "higher", 1e-4, run,
                      "" if converged else "unconverged steps")
    t.finish()


if __name__ == "__main__":
    main()
