"""Energy: friction never adds energy at an impact.

Tilted bodies dropped on a contact plane or a wall of 5 cm triangles (mu on both sides, and 0 for the reference),
their lowest point released 5 cm over the floor, 0.4 s:
  affine  a 0.1 m affine cube of 1 kg tilted 20 degrees about y (drops.py)
  hex     a stiff FEM hex cube of 2 x 2 x 2 elements, E 1e8, 1 kg, tilted 20 degrees (drops.py)
  shell   a 0.1 m shell square with quadratic bending tilted 20 degrees (friction_kinds.py)
  rod     a 0.2 m rod tilted 20 degrees (friction_kinds.py)
  mpm     a 0.1 m MPM block of 4 x 4 x 2 particles tilted 20 degrees (friction_kinds.py); its energy has no
          elastic part and its velocities are read from positions, so its rows are judged by the baseline alone
Energy is kinetic plus gravitational plus elastic with the velocity the integrator carries ((x1 - x0) / h under
backward Euler, (3 x2 - 4 x1 + x0) / (2 h) under BDF2), as those scripts define it.

Measures per drop:
  flight gain %   the most energetic flight of at least 4 steps after the first contact (every point beyond dhat)
                  against the same drop's with mu 0, in percent of the energy at release: at most 0 (0.001 %, rounding). A drop with
                  friction that does not fly reads 0; one that flies where mu 0 does not reads 100.
  over release %  the same flight against the energy at release, in percent of it: at most 0 (0.001 %). Neither
                  materials nor contacts are damped and friction only takes energy, so no flight, with friction or
                  without, can carry more than the body was released with.
  friction work   (affine cubes, whose contact force is read exactly from their momentum balance) the largest
                  work of friction in one step, h f_xy . v_xy with v the velocity the step ends with, in mJ:
                  friction opposes each contact's sliding velocity, so at most 0.01 mJ (the solve's tolerance).

Rows scene=mu: the FEM cube under BDF2 at dt 1 and 2 ms, where its flights gain at mu 0.5 and 1, at mu 0.1 to 0.4
(no target): below mu 0.3 they keep less than the drop with mu 0 at both steps, at dt 1 ms more from 0.3 on (on the
plane at 2 ms from 0.4), near the mu from which the cube's undamped slide flutters (0.32, hex_flutter_oracle.py), a
flutter BDF2 damps only slowly at those steps.

The drop with mu 0 is a bound only where the integrator takes as much from both drops. It does not: what a flight
keeps is what the integrator's damping left of the impacts, and friction changes the impacts (a corner that sticks
pivots the body, where without friction it slides and the face slaps down). The rows at dt 25 us (scene=fine) show
it where the step hardly damps: a rod or an affine cube keeps nearly all of its release energy with friction and
without, and a FEM cube keeps more with friction than without (its impact without friction loses more; its flight
after keeps what it left).

    PY tests/cases/energy.py [--quick] [--threads N] [--csv FILE] [--only kind=affine]
"""
import numpy as np

from _common import G, SCHEMES, Counter, box, q, rotation, triangle_grid
from _table import DTS, Table
import drops
import friction_kinds as fk
import friction_work as fw

c = q.contact
DHAT = 1e-3
TILT = 20.0
T = 0.4
MIN_FLIGHT = 4
WORK_TOL = 1e-5  # J: a step's friction work counted as positive above this (the solve's tolerance, 1 kg)
GAIN_TOL = 1e-3  # %: the energies' rounding and the solve's tolerance, of the energy at release
KINDS = ("affine", "hex", "shell", "rod", "mpm")
FINE_DT = 2.5e-5  # s: a step at which the integrator hardly damps an impact
LOW_MUS = (0.1, 0.2, 0.3, 0.4)  # the mu rows of the FEM cube under BDF2 (scene=mu)
FINE_KINDS = ("affine", "hex", "rod")  # the kinds that fly in this scene


class Thin:
    """friction_kinds' shell, rod and MPM bodies, with their energy in drops.py's form."""

    def __init__(self, kind, w, mu):
        self.body = fk.make(kind, w, rotation((0.0, 1.0, 0.0), TILT), mu)
        self.offset = self.body.offset
        self.m = self.body.m[:, None]

    def positions(self):
        return self.body.positions()

    def energy(self, history, dt, scheme):
        X = history[-1]
        v = fk.state_velocity(history, dt, scheme)
        e = 0.5 * np.sum(self.m * v * v) + G * np.sum(self.m[:, 0] * X[:, 2])
        if self.body.elastic is not None:
            e += self.body.elastic(X)[1]
        return e


class Cube:
    """drops.py's affine and FEM cubes."""

    offset = 0.0

    def __init__(self, kind, w, mu):
        R = rotation((0.0, 1.0, 0.0), TILT)
        corners = box((-drops.SIZE / 2,) * 3, (drops.SIZE / 2,) * 3) @ R.T
        offset = np.array([drops.CENTRE_XY[0], drops.CENTRE_XY[1], drops.DROP - corners[:, 2].min()])
        self.cube = drops.BODIES["affine" if kind == "affine" else "fem"](w, R, offset, mu)
        self.positions = self.cube.positions
        self.energy = self.cube.energy


def drop(kind, surface, scheme, dt, mu):
    """(energy at release, the most energetic flight's or None, largest friction work in a step or None, Counter)."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=SCHEMES[scheme])
    body = Cube(kind, w, mu) if kind in ("affine", "hex") else Thin(kind, w, mu)
    c.enable(w, c.Config(dhat=DHAT))
    if surface == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        V, F = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    run = Counter(w)
    history = [body.positions()]
    touching = [False]
    flights, touched = [], False
    for _ in range(int(round(T / dt))):
        if not run.step():
            return body.energy([history[0], history[0]], dt, "BE"), None, None, run
        history.append(body.positions())
        clear = history[-1][:, 2].min() - body.offset > DHAT
        touching.append(not clear)
        if not touched and not clear:
            touched = True
        if touched and clear:
            if not flights or flights[-1][1] != len(history) - 2:
                flights.append([0, 0])
            flights[-1][0] += 1
            flights[-1][1] = len(history) - 1
    e0 = body.energy([history[0], history[0]], dt, "BE")  # at release, at rest
    # Each flight is read at its last step: BDF2's second root decays by 1/3 a step, so a flight's first steps still
    # carry the impact's transient.
    peak = max((body.energy(history[:f[1] + 1], dt, scheme) for f in flights if f[0] >= MIN_FLIGHT), default=None)
    work = None
    if kind == "affine":
        rest = body.cube.rest
        backward = fw.restarted_steps(scheme, touching)
        work = max(s[0] for s in fw.friction_work_per_step(history, dt, scheme, rest, backward))
    return e0, peak, work, run


def measure(t, case, reference, mu, gain_target):
    """The rows of one drop with friction mu; reference caches the drops with mu 0 by all else."""
    kind, surface, scheme, dt = case["kind"], case["surface"], case["scheme"], case["dt"]
    key = (kind, surface, scheme, dt)
    if key not in reference:
        reference[key] = drop(kind, surface, scheme, dt, 0.0)
    e0, peak0, _, _ = reference[key]
    e0, peak, work, run = drop(kind, surface, scheme, dt, mu)
    note = ""
    if peak is None:
        gain, over, note = 0.0, 0.0, "no flight"
    else:
        over = 100.0 * (peak - e0) / abs(e0)
        if peak0 is None:
            gain, note = 100.0, "flies where mu 0 does not"
        else:
            gain = 100.0 * (peak - peak0) / abs(e0)
    # The MPM block's energy has no elastic part and its velocities come from positions, so its flights differ
    # from mu 0's under backward Euler too: only the baseline judges it.
    judged = kind != "mpm"
    t.add(case, "flight gain %", gain, ("<=", GAIN_TOL) if judged and gain_target else None, "higher", 0.01, run,
          note)
    t.add(case, "over release %", over, ("<=", GAIN_TOL) if judged else None, "higher", 0.01, run, note)
    if work is not None:
        t.add(case, "friction work mJ", 1e3 * work, ("<=", 1e3 * WORK_TOL), "higher", 0.005, run)


def main():
    t = Table("energy", "energy in flight after contact against mu 0 and the release, and friction's work per step, "
              "20 degree tilt")
    mus = (0.5, 1.0)
    reference = {}
    for kind in KINDS:
        for surface in ("plane", "wall"):
            for scheme in ("BE", "BDF2"):
                for dt in DTS:
                    if t.quick and dt not in (0.002, 0.005, 0.01):
                        continue
                    for mu in mus:
                        if t.quick and mu != 1.0:
                            continue
                        case = dict(kind=kind, surface=surface, scheme=scheme, dt=dt, mu=mu)
                        if t.wanted(case):
                            measure(t, case, reference, mu, True)
    # The FEM cube under BDF2 at the steps where its flights gain, at lower mu: the gain starts where the cube's
    # undamped slide starts to flutter (hex_flutter_oracle.py). Evidence, not a target.
    if not t.quick:
        for surface in ("plane", "wall"):
            for dt in (0.001, 0.002):
                for mu in LOW_MUS:
                    case = dict(scene="mu", kind="hex", surface=surface, scheme="BDF2", dt=dt, mu=mu)
                    if t.wanted(case):
                        measure(t, case, reference, mu, False)
    # Where the step hardly damps an impact: the evidence of what the drop with mu 0 bounds, not a target.
    if not t.quick:
        for kind in FINE_KINDS:
            for mu in mus:
                case = dict(scene="fine", kind=kind, surface="plane", scheme="BDF2", dt=FINE_DT, mu=mu)
                if t.wanted(case):
                    measure(t, case, reference, mu, False)
    t.finish()


if __name__ == "__main__":
    main()
