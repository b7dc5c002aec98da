"""The README's contact and weak-pin figures, each measured over its range.

Sections (all by default; name some on the command line to run only those):
  glide      a frictionless 0.1 m affine cube (1 kg, dt 0.005) set down on a wall of 5 cm triangles, over
             placements of its bottom corners relative to the triangles (named ones, then a scan of offsets
             x >= y over a cell, the grid's diagonal running along x = y): speed at 0.5 s, distance in 2 s
  wall       friction / (mu N) at mu 0.5 on a 35-degree incline, backward Euler, kappa 1e4 and 1e5, dt 0.001 to
             0.01, every body kind on a plane and on a wall of 5 cm triangles: fitted over t > 0.4 s and over
             the last third of the 1 s slide
  wallrange  backward Euler on walls at kappa 1e5, affine, hex and tet blocks and cubes over three placements
             on the triangles, dt 0.001 to 0.01, 1.5 s
  long       3 s slides (up to 4.8 m/s) on walls at kappa 1e5, both integrators
  bdf2       the same under BDF2 on walls at kappa 1e5 (and 1e7), 0.1 and 0.5 kg blocks and 1 kg cubes, 35 degrees
             mu 0.5 (three placements) and 45 degrees mu 0.8: friction / (mu N), acceleration over Coulomb's, the
             top face's height spread
  mu15       0.1 x 0.1 x 0.05 m FEM blocks, mu 1.5 (and 1), slopes tan a = 1.1 to 1.25 mu, on a wall, dt 0.005
             and 0.01, kappa 1e5 and 1e7, backward Euler and BDF2: friction / (mu N)
  weakpin    the embedded E 1e3 column hung on a weak pin at the default gamma (and 3), 1000 steps of 0.01 s: the
             top corners' lag in voxels (largest by distance and by coordinate, at which step, converged steps more than a voxel off, the
             largest over the last 200 steps), backward Euler and BDF2, voxels 0.05 and 0.025

Each row that a build cannot run prints why and the table goes on.
Run: PY tests/cases/readme_figures.py [section ...]
"""
import math
import os
import sys
import time

import numpy as np

import _quoril as q
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from conftest import triangle_grid  # noqa: E402
from test_weak_pin_stretch import grid_box  # noqa: E402  (the column's surface)
from _common import step_converged  # noqa: E402

c = q.contact
G = 9.81
DHAT = 1e-3
GAP = 1.5e-3  # released 0.5 mm outside the barrier's reach
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
UNIT_BOX = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float)


def row_guard(label, fn):
    t0 = time.perf_counter()
    try:
        out = fn()
    except Exception as ex:  # noqa: BLE001
        print(f"{label}  raised: {str(ex)[:100]}", flush=True)
        return
    print(f"{label}  {out}  ({time.perf_counter() - t0:.0f} s)", flush=True)


# ---------------------------------------------------------------- glide
def glide(offset, T=2.0, dt=0.005, plane=False):
    """Frictionless cube whose centre sits at offset (x, y) from a vertex of the 5 cm grid."""
    w = q.World(timestep=dt)
    V = (UNIT_BOX - [0.5, 0.5, 0.0]) * 0.1 + [offset[0], offset[1], GAP]
    b = q.affine.add_affine_body(w, V, CUBE_F, density=1000.0, friction_mu=0.0)
    c.enable(w, c.Config())
    if plane:
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.0)
    else:
        Vw, Fw = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", Vw, Fw, friction_mu=0.0)
    centre = lambda: q.affine.surface(w, b)[0].mean(axis=0)  # noqa: E731
    p0 = centre()
    path = [p0]
    unconverged = 0
    for _ in range(int(round(T / dt))):
        w.step()
        unconverged += not step_converged(w.last_report())
        path.append(centre())
    path = np.array(path)
    k = int(round(0.5 / dt))
    v05 = np.linalg.norm(path[k + 1, :2] - path[k - 1, :2]) / (2 * dt)
    d2 = np.linalg.norm(path[-1, :2] - p0[:2])
    return (f"speed at 0.5 s {v05 * 1e3:6.2f} mm/s, moved {d2 * 1e3:6.2f} mm in {T:g} s ({d2:.2e} m), "
            f"unconverged {unconverged}")


GLIDE_PLACEMENTS = [  # corners relative to the grid: (label, centre offset from a vertex)
    ("corners on vertices", (0.0, 0.0)),
    ("corners mid-diagonal", (0.025, 0.025)),
    ("corners mid x-edge", (0.025, 0.0)),
    ("corners mid y-edge", (0.0, 0.025)),
    ("corners 1/4 diagonal", (0.0125, 0.0125)),
    ("corners 3/4 diagonal", (0.0375, 0.0375)),
    ("corners (0.01, 0.03)", (0.01, 0.03)),
    ("corners (0.03, 0.01)", (0.03, 0.01)),
    ("corners (0.0125, 0)", (0.0125, 0.0)),
    ("corners (0.005, 0.005)", (0.005, 0.005)),
] + [(f"corners ({x:.4f}, {y:.4f})", (x, y)) for x in np.arange(0.0, 0.05, 0.00625) for y in np.arange(0.0, 0.05, 0.00625)
     if y <= x]


def section_glide():
    print("== glide: frictionless affine cube on 5 cm triangles, dt 0.005")
    for label, off in GLIDE_PLACEMENTS:
        row_guard(f"{label:24}", lambda off=off: glide(off))
    row_guard(f"{'on a contact plane':24}", lambda: glide((0.0, 0.0), plane=True))


# ---------------------------------------------------------------- inclines
def add_body(w, kind, mu, size=0.1, mass=0.5, thick=None, stiff=1e7, offset=(0.0, 0.0)):
    """A body of the given mass, size x size x thick (size / 2 by default), GAP above z = 0, its centre at
    offset from a vertex of the walls' grid."""
    h = size / 2
    t = h if thick is None else thick
    ox, oy = offset
    if kind in ("hex", "tet"):
        make = q.make_beam_hex_mesh if kind == "hex" else q.make_beam_tet_mesh
        mesh = q.transform_mesh(make((size, size, t), (2, 2, 1)), t=(ox - h, oy - h, GAP))
        add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
        b = add(w, mesh, q.StableNeoHookean(youngs_modulus=stiff, poisson_ratio=0.3), mass / (size * size * t))
        c.set_body_friction(w, b, mu)
        return lambda: q.fem.read_positions(w, b)
    if kind == "affine":
        V = (UNIT_BOX - [0.5, 0.5, 0.0]) * [size, size, t] + [ox, oy, GAP]
        b = q.affine.add_affine_body(w, V, CUBE_F, density=mass / (size * size * t), stiffness=1e8, friction_mu=mu)
        return lambda: q.affine.surface(w, b)[0]
    if kind == "shell":
        V, F = triangle_grid(np.linspace(-h, h, 5), np.linspace(-h, h, 5), GAP)
        cfg = q.shells.ShellConfig()
        cfg.youngs_modulus = 1e7
        b = q.shells.add_shell(w, V, F, cfg, friction_mu=mu)
        return lambda: q.shells.read_positions(w, b)
    material = q.rods.RodMaterial()
    material.youngs_modulus = 1e7
    X = np.column_stack([np.zeros(9), np.linspace(-h, h, 9), np.full(9, GAP + material.radius)])
    b = q.rods.add_rod(w, X, material, friction_mu=mu)
    return lambda: q.rods.read_positions(w, b)


def incline(kind, floor, kappa, dt, angle=35.0, mu=0.5, T=1.0, time_stepping="backward_euler", mass=0.5,
            thick=None, offset=(0.0, 0.0)):
    """(friction / mu N over t > 0.4 s, over the last third, acceleration / Coulomb's, top spread m, unconverged)."""
    a = math.radians(angle)
    w = q.World(timestep=dt, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping=time_stepping)
    positions = add_body(w, kind, mu, mass=mass, thick=thick, offset=offset)
    c.enable(w, c.Config(dhat=DHAT, kappa=kappa))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        end = 1.2 if T <= 1.0 else 2.5 if T <= 1.5 else 0.9 * T * T  # past where the body goes
        Vw, Fw = triangle_grid(np.linspace(-0.3, end, int(round((end + 0.3) / 0.05)) + 1), np.linspace(-0.3, 0.3, 13))
        c.add_wall(w, "floor", Vw, Fw, friction_mu=mu)
    P = positions()
    top = P[:, 2] > P[:, 2].max() - 1e-3
    centres, spread, unconverged = [P.mean(axis=0)], 0.0, 0
    for _ in range(int(round(T / dt))):
        w.step()
        unconverged += not step_converged(w.last_report())
        P = positions()
        centres.append(P.mean(axis=0))
        spread = max(spread, np.ptp(P[top, 2]))
    v = np.diff(np.array(centres)[:, 0]) / dt
    t = (np.arange(len(v)) + 0.5) * dt

    def ratio(keep):
        acc = np.polyfit(t[keep], v[keep], 1)[0]
        return (G * math.sin(a) - acc) / (G * math.cos(a)) / mu, acc

    r_all, acc = ratio(t > 0.4)
    r_last, _ = ratio(t > T * 2 / 3)
    coulomb = G * (math.sin(a) - mu * math.cos(a))
    return r_all, r_last, acc / coulomb, spread, unconverged


def fmt_incline(res):
    r_all, r_last, rate, spread, unc = res
    return (f"f/muN {r_all:6.3f}  last third {r_last:6.3f}  rate/Coulomb {rate:6.3f}  top spread "
            f"{spread * 1e3:5.2f} mm  unconverged {unc}")


def section_wall():
    print("== friction / (mu N), mu 0.5, 35 degrees, backward Euler, 0.5 kg, default NewtonConfig")
    for floor in ("wall", "plane"):
        for kappa in (1e4, 1e5):
            for kind in ("affine", "hex", "tet", "shell", "rod"):
                for dt in (0.001, 0.0025, 0.005, 0.01):
                    row_guard(f"{floor:5} kappa {kappa:5.0e} {kind:6} dt {dt:6g}",
                              lambda: fmt_incline(incline(kind, floor, kappa, dt)))


SHAPES = {"block": dict(mass=0.5), "block 0.1 kg": dict(mass=0.1), "cube": dict(mass=1.0, thick=0.1)}
OFFSETS = {"on vertices": (0.0, 0.0), "mid-diagonal": (0.025, 0.025), "(0.0125, 0)": (0.0125, 0.0)}


def section_wallrange():
    print("== backward Euler on walls at kappa 1e5, 35 degrees, mu 0.5, 1.5 s: blocks (0.1 x 0.1 x 0.05 m) and cubes,"
          " corners over three placements")
    for kind in ("affine", "hex", "tet"):
        for shape in ("block", "cube"):
            for place, off in OFFSETS.items():
                for dt in (0.001, 0.005, 0.01):
                    row_guard(f"{kind:6} {shape:5} {place:12} dt {dt:6g}",
                              lambda: fmt_incline(incline(kind, "wall", 1e5, dt, T=1.5, offset=off, **SHAPES[shape])))


def section_long():
    print("== longer slides on walls at kappa 1e5, 35 degrees, mu 0.5, 3 s (up to 4.8 m/s), blocks on vertices")
    for ts in ("backward_euler", "bdf2"):
        for kind in ("affine", "hex", "tet"):
            for dt in (0.005, 0.01):
                row_guard(f"{ts:14} {kind:6} dt {dt:6g}",
                          lambda: fmt_incline(incline(kind, "wall", 1e5, dt, T=3.0, time_stepping=ts)))


def section_bdf2():
    print("== BDF2 on walls of 5 cm triangles, 1.5 s: friction / (mu N), rate over Coulomb's, top spread")
    for angle, mu in ((35.0, 0.5), (45.0, 0.8)):
        for kind in ("affine", "hex", "tet"):
            for shape in SHAPES:
                for place, off in OFFSETS.items():
                    if angle == 45.0 and place != "on vertices":
                        continue
                    for dt in (0.001, 0.005, 0.01):
                        row_guard(f"kappa 1e5 {angle:2.0f} deg mu {mu} {kind:6} {shape:12} {place:12} dt {dt:6g}",
                                  lambda: fmt_incline(incline(kind, "wall", 1e5, dt, angle=angle, mu=mu, T=1.5,
                                                              time_stepping="bdf2", offset=off, **SHAPES[shape])))
    for kind in ("affine", "hex", "tet"):
        for dt in (0.001, 0.005, 0.01):
            row_guard(f"kappa 1e7 35 deg mu 0.5 {kind:6} block on vertices dt {dt:6g}",
                      lambda: fmt_incline(incline(kind, "wall", 1e7, dt, T=1.5, time_stepping="bdf2")))
    print("-- the same on a plane at kappa 1e5 (reference)")
    for kind in ("affine", "hex", "tet"):
        for dt in (0.001, 0.005, 0.01):
            row_guard(f"plane kappa 1e5 35 deg mu 0.5 {kind:6} block dt {dt:6g}",
                      lambda: fmt_incline(incline(kind, "plane", 1e5, dt, T=1.5, time_stepping="bdf2")))


def section_mu15():
    print("== 0.1 x 0.1 x 0.05 m FEM blocks just past the friction angle on a wall: friction / (mu N)")
    for ts in ("backward_euler", "bdf2"):
        for mu in (1.5, 1.0):
            for kind in ("hex", "tet"):
                for kappa in (1e5, 1e7):
                    for dt in (0.005, 0.01):
                        for k in (1.1, 1.175, 1.25):
                            angle = math.degrees(math.atan(k * mu))
                            row_guard(f"{ts:14} mu {mu} {kind} kappa {kappa:5.0e} dt {dt:5g} tan a {k} mu",
                                      lambda: fmt_incline(incline(kind, "wall", kappa, dt, angle=angle, mu=mu,
                                                                  time_stepping=ts)))


# ---------------------------------------------------------------- weak pin
SIZE = (0.1, 0.1, 0.5)


def box():
    V = np.array([[SIZE[0] if k & 1 else 0.0, SIZE[1] if k & 2 else 0.0, SIZE[2] if k & 4 else 0.0]
                  for k in range(8)])
    return V, CUBE_F


def weak_pin_lag(voxel, time_stepping, steps=1000, gamma=None):
    e = q.embedded
    w = q.World(timestep=0.01, time_stepping=time_stepping)
    V, F = box() if voxel == 0.05 else grid_box()
    body = e.add_embedded_solid(w, V, F, voxel, q.StableNeoHookean(youngs_modulus=1e3, poisson_ratio=0.3), 1000.0)
    top_faces = [i for i in range(len(F)) if np.all(V[F[i], 2] == SIZE[2])]
    if gamma is None:
        e.attach_weak_pin(w, body, top_faces, V)
    else:
        e.attach_weak_pin(w, body, top_faces, V, gamma=gamma)
    top = V[:, 2] == SIZE[2]
    lags, coord, conv, raised = [], [], [], 0
    longest = 0.0
    for _ in range(steps):
        try:
            w.step()
        except RuntimeError:
            raised += 1
            lags.append(float("nan"))
            coord.append(float("nan"))
            conv.append(False)
            continue
        conv.append(step_converged(w.last_report()))
        d = e.read_embedded_surface(w, body)[top] - V[top]
        lags.append(np.linalg.norm(d, axis=1).max() / voxel)
        coord.append(np.abs(d).max() / voxel)
        longest = max(longest, np.ptp(q.fem.read_positions(w, body)[:, 2]) / SIZE[2])
    lags, coord, conv = np.array(lags), np.array(coord), np.array(conv)
    worst = int(np.nanargmax(lags))
    off = int(np.sum(conv & (lags > 1.0)))
    peaks = np.argsort(np.nan_to_num(lags, nan=-1))[::-1]
    top3 = []
    for p in peaks:
        if all(abs(p - s) > 10 for s in top3):
            top3.append(int(p))
        if len(top3) == 3:
            break
    return (f"largest lag {lags[worst]:.3f} voxel at step {worst + 1} (peaks at steps {[s + 1 for s in top3]}; "
            f"largest coordinate {np.nanmax(coord):.3f}), converged steps > 1 voxel off {off}, "
            f"steps 301-1000 up to {np.nanmax(lags[300:]):.3f}, last 200 up to {np.nanmax(lags[-200:]):.3f}, "
            f"last {lags[-1]:.3f}, unconverged {int(np.sum(~conv)) - raised}, raised {raised}, "
            f"longest {longest:.1f} lengths")


def section_weakpin():
    print("== weak pin: E 1e3 column at the default gamma, 1000 steps of 0.01 s, lag of the top corners in voxels")
    for voxel in (0.05, 0.025):
        for ts in ("backward_euler", "bdf2"):
            row_guard(f"voxel {voxel:5} {ts:14}", lambda: weak_pin_lag(voxel, ts))
    for ts in ("backward_euler", "bdf2"):
        row_guard(f"voxel  0.05 {ts:14} gamma 3", lambda: weak_pin_lag(0.05, ts, gamma=3.0))


SECTIONS = {"glide": section_glide, "wall": section_wall, "wallrange": section_wallrange, "long": section_long, "bdf2": section_bdf2, "mu15": section_mu15,
            "weakpin": section_weakpin}


if __name__ == "__main__":
    print(f"quoril {q.library_version() if hasattr(q, 'library_version') else '?'}")
    for name in sys.argv[1:] or list(SECTIONS):
        SECTIONS[name]()
