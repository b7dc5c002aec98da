"""Riders: a body carried by another moves with it where static friction holds.

A plate of 0.6 x 0.3 x 0.05 m (affine, or FEM hexes with E 1e7; 9 kg, mu 0) glides at 1 m/s over a frictionless
contact plane; a rider of 0.5 kg (mu 1.0, so 0.5 between rider and plate) starts at rest 1.5 mm over its front end.
Friction brings the rider to the plate's speed within about 0.2 s (mu g = 4.9 m/s^2, slipping 0.1 m back); from
then on the slip must be 0. Velocities are centre displacements over the last 25 ms before 0.25 s and 1 s; "slid"
is how far the rider moved along the plate from 0.25 s to 1 s (m, negative: backwards); "off" says whether the
rider's centre left the plate or dropped below its top by 2 cm within 1 s.

    PY tests/cases/riders.py [--quick] [--threads N]
"""
import time

import numpy as np

from _common import CUBE_F, G, SCHEMES, Counter, add_block, box, header, parse, print_table, q

c = q.contact
L, W, H = 0.6, 0.3, 0.05
GAP = 1.5e-3
DT = 0.005
T = 1.0


def add_plate(w, kind):
    if kind == "affine":
        b = q.affine.add_affine_body(w, box((0.0, -W / 2, GAP), (L, W / 2, GAP + H)), CUBE_F, density=1000.0,
                                     stiffness=1e8, friction_mu=0.0)
        q.affine.set_velocity(w, b, np.array([1.0, 0.0, 0.0]))
        return lambda: np.asarray(q.affine.surface(w, b)[0])
    mesh = q.transform_mesh(q.make_beam_hex_mesh((L, W, H), (12, 6, 1)), t=(0.0, -W / 2, GAP))
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3), 1000.0)
    q.fem.set_velocity(w, b, np.tile([1.0, 0.0, 0.0], (len(mesh.vertices), 1)))
    return lambda: np.asarray(q.fem.read_positions(w, b))


def ride(rider, plate, scheme):
    w = q.World(timestep=DT, gravity=(0.0, 0.0, -G), time_stepping=SCHEMES[scheme])
    plate_points = add_plate(w, plate)
    rider_points = add_block(w, rider, 1.0, o=np.array([0.45, 0.0, GAP + H]))
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.0)
    run = Counter(w)
    xr, xp, off = [rider_points().mean(axis=0)], [plate_points().mean(axis=0)], False
    for _ in range(int(round(T / DT))):
        if not run.step():
            break
        R, P = rider_points(), plate_points()
        xr.append(R.mean(axis=0))
        xp.append(P.mean(axis=0))
        off = off or xr[-1][0] < P[:, 0].min() or xr[-1][2] < P[:, 2].max() - 0.02
    xr, xp = np.array(xr), np.array(xp)
    lag = int(round(0.025 / DT))

    def velocity(x, t):
        i = int(round(t / DT))
        return (x[i, 0] - x[i - lag, 0]) / (lag * DT) if i < len(x) else None

    out = []
    for t in (0.25, 1.0):
        vr, vp = velocity(xr, t), velocity(xp, t)
        out += [vr, vp, None if vr is None else vp - vr]
    i0 = int(round(0.25 / DT))
    v = np.diff(xr[:, 0]) / DT - np.diff(xp[:, 0]) / DT
    worst = float(np.abs(v[i0:]).max()) if len(v) > i0 else None
    rel = xr[:, 0] - xp[:, 0]
    slid = float(rel[-1] - rel[i0]) if len(rel) > i0 else None
    return out + [worst, slid, "yes" if off else "no", run.unconverged, run.raised, run.its]


def main():
    args = parse(__doc__.splitlines()[0])
    header("riders: a rider (mu 1.0 / plate mu 0) on a plate gliding at 1 m/s over a frictionless plane, dt 0.005",
           args)
    riders = ("mpm", "affine", "hex", "shell", "rod")
    plates = ("affine", "hex")
    if args.quick:
        cases = [(r, "affine", s) for s in ("BE", "BDF2") for r in ("mpm", "affine", "hex")]
    else:
        cases = [(r, p, s) for s in ("BE", "BDF2") for p in plates for r in riders]
    rows, t0 = [], time.perf_counter()
    for rider, plate, scheme in cases:
        rows.append(tuple([scheme, rider, plate] + ride(rider, plate, scheme)))
    print_table([("scheme", "{}"), ("rider", "{}"), ("plate", "{}"),
                 ("v_rider@0.25", "{:.4f}"), ("v_plate@0.25", "{:.4f}"), ("slip@0.25", "{:+.4f}"),
                 ("v_rider@1", "{:.4f}"), ("v_plate@1", "{:.4f}"), ("slip@1", "{:+.4f}"),
                 ("max|slip| 0.25-1", "{:.4f}"), ("slid 0.25-1", "{:+.4f}"), ("off", "{}"), ("unconv", "{}"), ("raised", "{}"),
                 ("it/step", "{:.2f}")], rows)
    print(f"# {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
