"""Riders: a body carried by another moves with it where static friction holds.

Carriers, over a contact plane, each with mu 0 on its own surface:
  affine     an affine plate of 0.6 x 0.3 x 0.05 m (9 kg) gliding at 1 m/s over a frictionless plane
  fem        the same plate of FEM hexes (12 x 6 x 1, E 1e7)
  turntable  an affine plate of 0.6 x 0.6 x 0.05 m (18 kg) spinning at 2 rad/s about its centre over a frictionless
             plane; the rider sits 0.2 m from the axis (it needs 0.8 m/s^2 towards it)
  braking    the affine plate gliding at 1.5 m/s over a plane of mu 0.4 (0.2 with the plate's 0): it slows at about
             2 m/s^2, and stops after about 0.75 s
A rider of add_block's shapes (0.5 kg, mu 1.0, so 0.5 between rider and carrier; every body kind) starts at rest 1.5
mm over the carrier; friction brings it to the carrier's speed within about 0.2 s, and from then on static friction
must hold it. The slip is the rider's mean speed relative to the carrier over the holding window (0.3 to 0.8 s;
0.35 to 0.65 s on the braking plate), the rider's centre taken in the carrier's own frame (an affine map fitted to
the carrier's points). Wanted: no more than epsv (contact.Config epsv, the slip at which the smoothed friction reaches
mu N; the held loads here are a fifth of that or less, so their creep is well below it).

    PY tests/cases/riders.py [--quick] [--threads N] [--csv FILE] [--only rider=mpm]
"""
import numpy as np

from _common import CUBE_F, G, KINDS, SCHEMES, Counter, add_block, box, q
from _table import Table

c = q.contact
GAP = 1.5e-3
H = 0.05
T = 0.8
EPSV = c.Config().epsv
CARRIERS = ("affine", "fem", "turntable", "braking")


def add_carrier(w, carrier):
    """The carrier's points' reader and the rider's frame origin on it."""
    if carrier == "fem":
        mesh = q.transform_mesh(q.make_beam_hex_mesh((0.6, 0.3, H), (12, 6, 1)), t=(0.0, -0.15, GAP))
        b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3), 1000.0)
        c.set_body_friction(w, b, 0.0)
        q.fem.set_velocity(w, b, np.tile([1.0, 0.0, 0.0], (len(mesh.vertices), 1)))
        return (lambda: np.asarray(q.fem.read_positions(w, b))), np.array([0.45, 0.0, GAP + H])
    if carrier == "turntable":
        b = q.affine.add_affine_body(w, box((-0.3, -0.3, GAP), (0.3, 0.3, GAP + H)), CUBE_F, density=1000.0,
                                     stiffness=1e8, friction_mu=0.0)
        q.affine.set_velocity(w, b, np.zeros(3), np.array([0.0, 0.0, 2.0]))
        return (lambda: np.asarray(q.affine.surface(w, b)[0])), np.array([0.2, 0.0, GAP + H])
    b = q.affine.add_affine_body(w, box((0.0, -0.15, GAP), (0.6, 0.15, GAP + H)), CUBE_F, density=1000.0,
                                 stiffness=1e8, friction_mu=0.0)
    q.affine.set_velocity(w, b, np.array([1.5 if carrier == "braking" else 1.0, 0.0, 0.0]))
    return (lambda: np.asarray(q.affine.surface(w, b)[0])), np.array([0.45, 0.0, GAP + H])


def ride(carrier, rider, scheme, dt):
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=SCHEMES[scheme])
    carrier_points, origin = add_carrier(w, carrier)
    rider_points = add_block(w, rider, 1.0, o=origin)
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.4 if carrier == "braking" else 0.0)
    X0 = carrier_points()
    aug0 = np.column_stack([X0, np.ones(len(X0))])
    fit = np.linalg.pinv(aug0)
    run = Counter(w)
    local = []
    for _ in range(int(round(T / dt))):
        if not run.step():
            return None, run
        M = fit @ carrier_points()  # (4, 3): x = [X 1] M
        A, t = M[:3].T, M[3]
        local.append(np.linalg.solve(A, rider_points.weights @ rider_points() - t))
    lo, hi = (0.35, 0.65) if carrier == "braking" else (0.3, T)
    i, j = int(round(lo / dt)) - 1, int(round(hi / dt)) - 1
    return float(np.linalg.norm(local[j][:2] - local[i][:2]) / (hi - lo)), run


def main():
    t = Table("riders", "riders held by static friction on moving carriers: slip relative to the carrier, m/s")
    dts = (0.005,) if t.quick else (0.002, 0.005, 0.01)
    riders = ("mpm", "affine", "hex", "shell") if t.quick else KINDS
    for carrier in CARRIERS:
        for rider in riders:
            for scheme in ("BE", "BDF2"):
                for dt in dts:
                    case = dict(carrier=carrier, rider=rider, scheme=scheme, dt=dt)
                    if not t.wanted(case):
                        continue
                    slip, run = ride(carrier, rider, scheme, dt)
                    t.add(case, "slip m/s", slip, ("<=", EPSV), "higher", 0.1 * EPSV, run)
    t.finish()


if __name__ == "__main__":
    main()
