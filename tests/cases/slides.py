"""Slides: Coulomb's law for blocks of every body kind on inclines, at the default settings.

A block of add_block's shapes (0.1 x 0.1 x 0.05 m FEM hex or tet, affine, subspace with the 12 affine coordinates of
one hex; E 1e7, subspace-soft E 1e5; a 0.1 m sheet for shells, a 0.1 m rod across the slope) released 1.5 mm over a
contact plane, a wall of 5 cm triangles or a rough floor (add_surface), under gravity turned by the slope angle; mu
on both sides, dhat 1 mm, the default contact.Config and NewtonConfig. Axes: body kind, mass, angle, mu, surface,
integrator, dt; each setting is swept over every dt.

Measures per slide:
  rate   where tan a > mu, the fitted acceleration (centre velocity over the last 0.3 s of 0.5 s) over Coulomb's
         g (sin a - mu cos a). Wanted within 1 % at mu up to 1; within 3 % for the light FEM blocks at 60 degrees and
         mu 1.5 (tan a = 1.15 mu, where the rate magnifies a friction error 6.5 times); above mu 1.18 for the other
         kinds only against the baseline (the undamped model flutters there). The soft subspace block's undamped
         slide flutters from mu 0.41 (soft_flutter_oracle.py): its rows are judged against the baseline alone at
         the steps where its linearised slide grows as the integrator steps it (BDF2 at dt 1 to 2 ms at mu 0.5);
         at mu 0.3, below that, every row has its 1 %. The FEM hex block's flutters from about mu 0.2 to 0.27
         (hex_flutter_oracle.py); both integrators damp it at the table's steps but BDF2 at dt 1 ms at mu 1 and 1.5 (and
         1.5 ms at 0.5 kg), where the FEM rows keep their targets all the same.
  creep  where tan a < mu, the largest speed over the last 0.2 s (m/s): no more than epsv (contact.Config epsv, the
         slip at which the smoothed friction reaches mu N; a held block's load is below that).
  tilt   the largest tilt of the top face (of the sheet for shells; none for rods), degrees: a block whose base is
         twice its height cannot turn over on these slopes below mu 2: at most 10.
  turn   where tan a > mu, how far the slip of the contact points (those within dhat of the lowest, velocities as the
         integrator carries them) turns from the slope over the fit: 100 (1 - sum v_x / sum |v_xy|), percent. Friction
         along the slope falls short of mu N by about that much where the points vibrate sideways, and the rate
         exceeds Coulomb's by the fall times mu cos a / (sin a - mu cos a). Judged against the baseline alone.

Rows scene=fine: the soft subspace block (35 degrees, mu 0.5), the FEM hex block (E 1e7; 50 degrees, mu 1, on the
plane and on the wall) and the affine block beside it, 0.5 kg, at dt 100, 50 and 25 us under both integrators, where
neither damps much of what the 1.5 mm landing sets off (the elastic blocks' ringing, every block's rocking). No
target: there the undamped model's slide moves by several percent with the step, either way of Coulomb's rate
(at 50 degrees and mu 1 the rate magnifies a friction error 5.2 times), its points slip sideways and it tilts; a
rigid block's steady slide is not its oracle. At 50 us each runs once more at tolerance 1e-5 (a hundredth of the
default): what stays put is the model's (the hex's 1.26 on the plane), what moves is a chaotic slide's scatter.

Rows scene=tol: the BDF2 slides the README gives a tolerance for, at every dt: at its remedy,
NewtonConfig(tolerance=1e-4), the light FEM blocks at 60 degrees and mu 1.5 (target: within 3 %) and the stiff hex on
the wall at 50 degrees and mu 1 (within 1 %); the soft subspace block (35 degrees, mu 0.5, plane and wall) at 1e-4
and 1e-5, whose flutter no tolerance removes (the same targets as its rows above).

This table replaces the incline scripts slopes.py, light_blocks.py, soft_tip.py, wall_cubes.py, friction_blocks.py,
stiff_wall_blocks.py, chatter.py and placement_spread.py (their scenes are its rows).

    PY tests/cases/slides.py [--quick] [--threads N] [--csv FILE] [--only kind=hex,scheme=BDF2;mu=1.5]
"""
import functools
import math

import numpy as np

from _common import G, SCHEMES, Counter, add_block, add_surface, q, state_velocity
from _table import DTS, Table
import soft_flutter_oracle

c = q.contact
T = 0.5  # s: each slide's length; the rate is fitted over t > FIT
FIT = 0.2
DHAT = 1e-3  # m: the barrier's reach
EPSV = c.Config().epsv
BASE = dict(angle=35.0, mu=0.5, mass=0.5)
ALL = ("hex", "tet", "affine", "subspace", "subspace-soft", "shell", "rod")


def settings(quick):
    """(kind, surface, scheme, angle, mu, mass) of every setting, the most telling first; each is slid at every dt."""
    schemes = ("BE", "BDF2")
    out = []
    for kind in (("hex", "affine", "shell", "rod") if quick else ALL):
        out += [(kind, "plane", s, 35.0, 0.5, 0.5) for s in schemes]
    # The light FEM blocks near the friction angle (tan a = 1.15 mu).
    for kind in ("hex", "tet"):
        for surface in ("plane", "wall"):
            for mass in (0.1, 0.5):
                if not quick or (kind == "hex" and mass == 0.1):
                    out += [(kind, surface, s, 60.0, 1.5, mass) for s in schemes]
    for kind in (("affine", "shell") if quick else ALL):
        out += [(kind, "wall", s, 35.0, 0.5, 0.5) for s in schemes]
    for kind in (("affine",) if quick else ("affine", "hex", "shell", "rod")):
        out += [(kind, "rough", s, 35.0, 0.5, 0.5) for s in schemes]
    for kind in (("affine", "hex") if quick else ("affine", "hex", "rod")):
        for mass in (0.1, 10.0):
            out += [(kind, "plane", s, 35.0, 0.5, mass) for s in schemes]
    for kind in (("affine",) if quick else ("affine", "hex", "tet", "shell")):
        out += [(kind, "wall", s, 50.0, 1.0, 0.5) for s in schemes]  # tan a = 1.19 mu
    if not quick:
        out += [("hex", "plane", s, 10.0, 0.1, 0.5) for s in schemes]
        out += [(k, "plane", s, 20.0, 0.5, 0.5) for k in ("affine", "hex") for s in schemes]  # held: creep
        # The soft subspace block below the mu from which its undamped slide flutters (soft_flutter_oracle.py).
        out += [("subspace-soft", "plane", s, 35.0, 0.3, 0.5) for s in schemes]
        # The FEM hex block below the mu from which its undamped slide flutters (hex_flutter_oracle.py).
        out += [("hex", "plane", s, 50.0, 0.2, 0.5) for s in schemes]
        # The other kinds near the friction angle, where the undamped model flutters: against the baseline.
        out += [(k, "plane", s, 60.0, 1.5, 0.5) for k in ("affine", "subspace", "subspace-soft") for s in schemes]
        out += [("affine", "plane", s, 60.0, 1.5, 10.0) for s in schemes]
    return out


FINE_DTS = (1e-4, 5e-5, 2.5e-5)  # s: steps at which neither integrator damps an elastic block's vibration
FINE_TOLERANCE = 1e-5  # m/s: NewtonConfig.tolerance of the fine rows' second run at 50 us
FINE_MAX_ITERS = 200  # its Newton budget
# (kind, surface, angle, mu) of the fine rows, 0.5 kg each
FINE_SLIDES = (("subspace-soft", "plane", 35.0, 0.5), ("hex", "plane", 50.0, 1.0), ("hex", "wall", 50.0, 1.0),
               ("affine", "wall", 50.0, 1.0))
# The BDF2 slides the README gives a tolerance for: the light FEM blocks at 60 degrees and mu 1.5 and the stiff hex
# on the wall at 50 degrees and mu 1 at its remedy (tolerance 1e-4 m/s, the default max_iters), and the soft subspace
# block at 1e-4 and 1e-5 m/s, which it says no tolerance mends.
TOL_REMEDY = 1e-4  # m/s
TOL_SLIDES = [(k, s, 60.0, 1.5, m, TOL_REMEDY) for k in ("hex", "tet") for s in ("plane", "wall") for m in (0.1, 0.5)]
TOL_SLIDES += [("hex", "wall", 50.0, 1.0, 0.5, TOL_REMEDY)]
TOL_SLIDES += [("subspace-soft", s, 35.0, 0.5, 0.5, tol) for s in ("plane", "wall") for tol in (TOL_REMEDY, 1e-5)]


SOFT_E = 1e5  # Pa: Young's modulus of the subspace-soft block


@functools.lru_cache(maxsize=None)
def soft_stiffness(mu, angle):
    """M^-1 K of the soft block's steady slide in soft_flutter_oracle.py's planar model (None without one)."""
    block = soft_flutter_oracle.SoftBlock(mu, SOFT_E, angle)
    p = block.steady()
    return None if p is None else block.stiffness(p)


def soft_flutters(mu, angle, scheme, dt):
    """Whether the soft block's linearised undamped slide grows as the integrator steps it at dt: there its slide
    has no steady rate to hold to Coulomb's."""
    A = soft_stiffness(mu, angle)
    return A is not None and soft_flutter_oracle.step_growth(A, dt, scheme) > 0.0


def rate_target(kind, angle, mu, mass, scheme, dt):
    """(target, note) of a slide's rate: within 1 % at mu up to 1, within 3 % for the light FEM blocks above; none
    (the baseline alone) where the undamped model flutters: the other kinds above mu 1.18, and the soft block where
    its stepped slide grows (the oracle's block weighs soft_flutter_oracle.MASS)."""
    if kind == "subspace-soft" and mass != soft_flutter_oracle.MASS:
        raise ValueError(f"the flutter oracle's soft block weighs {soft_flutter_oracle.MASS} kg, not {mass}")
    if kind == "subspace-soft" and soft_flutters(mu, angle, scheme, dt):
        return None, "its undamped slide flutters, and grows at this step"
    if mu <= 1.0:
        return ("|x-1|<=", 0.01), ""
    if kind in ("hex", "tet"):
        return ("|x-1|<=", 0.03), ""
    return None, ""


def slip_turn(history, dt, scheme):
    """100 (1 - sum v_x / sum |v_xy|) over the points within DHAT of the lowest and the steps past FIT."""
    along = speed = 0.0
    for k in range(2, len(history)):
        if k * dt <= FIT:
            continue
        v = state_velocity(history[k - 2:k + 1], dt, scheme)
        P = history[k]
        low = P[:, 2] < P[:, 2].min() + DHAT
        along += v[low, 0].sum()
        speed += np.linalg.norm(v[low, :2], axis=1).sum()
    return 100.0 * (1.0 - along / speed) if speed > 0.0 else None


def slide_world(kind, surface, scheme, angle, mu, mass, dt, tolerance=None, max_iters=None):
    """The block released on the slope: (world, its point reader, Coulomb's acceleration); NewtonConfig's defaults
    where tolerance or max_iters is None."""
    a = math.radians(angle)
    settings = dict(tolerance=tolerance, max_iters=max_iters)
    newton = q.NewtonConfig(**{k: v for k, v in settings.items() if v is not None})
    w = q.World(timestep=dt, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping=SCHEMES[scheme],
                newton=newton)
    if kind == "subspace-soft":
        points = add_block(w, "subspace", mu, mass=mass, E=SOFT_E)
    else:
        points = add_block(w, kind, mu, mass=mass)
    c.enable(w, c.Config(dhat=DHAT))
    coulomb = G * (math.sin(a) - mu * math.cos(a))
    add_surface(w, surface, mu, x=(-0.3, 0.5 * max(coulomb, 0.0) * T ** 2 + 0.5))
    return w, points, coulomb


def slide(kind, surface, scheme, angle, mu, mass, dt, tolerance=None, max_iters=None):
    """(rate or None, creep or None, tilt or None, slip turn % or None, Counter); NewtonConfig's defaults where
    tolerance or max_iters is None."""
    w, points, coulomb = slide_world(kind, surface, scheme, angle, mu, mass, dt, tolerance, max_iters)
    P = points()
    rest = P - P.mean(axis=0)
    top = P[:, 2] > P[:, 2].max() - 1e-4
    flat = kind == "shell"
    fit = np.linalg.pinv(rest[:, :2] if flat else rest)
    run = Counter(w)
    xs, tilt, history = [points.weights @ P[:, 0]], 0.0, [P]
    for _ in range(int(round(T / dt))):
        if not run.step():
            return None, None, None, None, run
        P = points()
        history.append(P)
        xs.append(points.weights @ P[:, 0])
        if kind != "rod":
            if flat:
                A = (fit @ (P - P.mean(axis=0))).T
                up = np.cross(A[:, 0], A[:, 1])
            else:
                Q = P[top] - P[top].mean(axis=0)
                up = np.linalg.svd(Q)[2][2]
                up = up if up[2] > 0 else -up
            tilt = max(tilt, math.degrees(math.acos(np.clip(up[2] / np.linalg.norm(up), -1.0, 1.0))))
    v = np.diff(np.array(xs)) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    rate = creep = turn = None
    if coulomb > 0:
        rate = float(np.polyfit(t[t > FIT], v[t > FIT], 1)[0] / coulomb)
        turn = slip_turn(history, dt, scheme)
    else:
        creep = float(np.abs(v[t > T - 0.2]).max())
    return rate, creep, None if kind == "rod" else tilt, turn, run


def main():
    t = Table("slides", "Coulomb's rate, creep and tilt of blocks on inclines, default settings, dhat 1 mm")
    for kind, surface, scheme, angle, mu, mass in settings(t.quick):
        for dt in DTS:
            if t.quick and dt not in (0.001, 0.005, 0.01):
                continue
            case = dict(kind=kind, surface=surface, scheme=scheme, angle=angle, mu=mu, kg=mass, dt=dt)
            if not t.wanted(case):
                continue
            rate, creep, tilt, turn, run = slide(kind, surface, scheme, angle, mu, mass, dt)
            if math.tan(math.radians(angle)) > mu:
                target, note = rate_target(kind, angle, mu, mass, scheme, dt)
                t.add(case, "rate", rate, target, "off1", 0.005, run, note)
                t.add(case, "turn %", turn, None, "higher", 0.1, run)
            else:
                t.add(case, "creep m/s", creep, ("<=", EPSV), "higher", 0.1 * EPSV, run)
            if kind != "rod":
                t.add(case, "tilt deg", tilt, ("<=", 10.0), "higher", 1.0, run)
    # BDF2 slides at the README's smaller tolerance, with the targets of the same slides above.
    if not t.quick:
        for kind, surface, angle, mu, mass, tol in TOL_SLIDES:
            for dt in DTS:
                case = dict(scene="tol", kind=kind, surface=surface, scheme="BDF2", angle=angle, mu=mu, kg=mass, dt=dt,
                            tolerance=tol)
                if not t.wanted(case):
                    continue
                rate, _, tilt, turn, run = slide(kind, surface, "BDF2", angle, mu, mass, dt, tol)
                target, note = rate_target(kind, angle, mu, mass, "BDF2", dt)
                t.add(case, "rate", rate, target, "off1", 0.005, run, note)
                t.add(case, "tilt deg", tilt, ("<=", 10.0), "higher", 1.0, run)
    # Elastic blocks at steps where neither integrator damps their vibration: what their undamped model does (no
    # target: its slide is irregular, not a rigid block's), beside the affine block's.
    if not t.quick:
        for kind, surface, angle, mu in FINE_SLIDES:
            for scheme in ("BE", "BDF2"):
                for dt, tol in [(dt, None) for dt in FINE_DTS] + [(FINE_DTS[1], FINE_TOLERANCE)]:
                    case = dict(scene="fine", kind=kind, surface=surface, scheme=scheme, angle=angle, mu=mu, kg=0.5,
                                dt=dt)
                    if tol is not None:
                        case["tolerance"] = tol
                    if not t.wanted(case):
                        continue
                    rate, _, tilt, turn, run = slide(kind, surface, scheme, angle, mu, 0.5, dt, tol,
                                                     FINE_MAX_ITERS if tol is not None else None)
                    t.add(case, "rate", rate, None, "off1", 0.005, run)
                    t.add(case, "turn %", turn, None, "higher", 0.1, run)
                    t.add(case, "tilt deg", tilt, None, "higher", 1.0, run)
    t.finish()


if __name__ == "__main__":
    main()
