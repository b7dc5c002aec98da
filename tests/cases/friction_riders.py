"""A body riding a plate that moves at 1 m/s over a frictionless plane: the rider starts at rest, friction
(mu 0.5 between rider and plate) brings it to the plate's speed, and static friction must then hold it there,
whatever mix of integrators the two step with (MPM always steps backward Euler).

Prints the slip (rider's mean speed minus the plate's over the last 0.1 s) and the plate's speed.
Usage: PY friction_riders.py [quick]
"""
import os
import sys

import numpy as np

import _quoril as q

q.set_max_threads(2)  # the machine is shared
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from conftest import triangle_grid  # noqa: E402

c = q.contact
G = 9.81
GAP = 1.5e-3
THICK = 0.05


CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


def box(lo, hi):
    return np.array([[x, y, z] for z in (lo[2], hi[2]) for y in (lo[1], hi[1]) for x in (lo[0], hi[0])], float)


def add_plate(w, kind):
    lo, hi = np.array([-0.3, -0.15, GAP]), np.array([0.3, 0.15, GAP + THICK])
    if kind == "affine":
        b = q.affine.add_affine_body(w, box(lo, hi), CUBE_F, density=500.0, stiffness=1e8, friction_mu=0.0)
        q.affine.set_velocity(w, b, np.array([1.0, 0.0, 0.0]))
        return lambda: q.affine.surface(w, b)[0]
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.6, 0.3, THICK), (6, 3, 1)), t=lo)
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3), 500.0)
    c.set_body_friction(w, b, 0.0)
    q.fem.set_velocity(w, b, np.tile([1.0, 0.0, 0.0], (len(mesh.vertices), 1)))
    return lambda: q.fem.read_positions(w, b)


def add_rider(w, kind, z0, mu=1.0, size=0.1):
    """A 0.5 kg body (a sheet or a rod of length size for shells and rods) GAP above z0."""
    h = size / 2
    if kind in ("hex", "tet"):
        make = q.make_beam_hex_mesh if kind == "hex" else q.make_beam_tet_mesh
        mesh = q.transform_mesh(make((size, size, h), (2, 2, 1)), t=np.array([-h, -h, z0 + GAP]))
        add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
        b = add(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3), 0.5 / (size * size * h))
        c.set_body_friction(w, b, mu)
        return lambda: q.fem.read_positions(w, b)
    if kind == "affine":
        V = box([-h, -h, z0 + GAP], [h, h, z0 + GAP + h])
        b = q.affine.add_affine_body(w, V, CUBE_F, density=0.5 / (size * size * h), stiffness=1e8, friction_mu=mu)
        return lambda: q.affine.surface(w, b)[0]
    if kind == "shell":
        V, F = triangle_grid(np.linspace(-h, h, 5), np.linspace(-h, h, 5), z0 + GAP)
        cfg = q.shells.ShellConfig()
        cfg.youngs_modulus = 1e7
        b = q.shells.add_shell(w, V, F, cfg, friction_mu=mu)
        return lambda: q.shells.read_positions(w, b)
    if kind == "mpm":
        axes = [(np.arange(k) + 0.5) * 0.025 for k in (4, 4, 2)]
        X = np.column_stack([a.ravel() for a in np.meshgrid(*axes, indexing="ij")])
        X += [-h, -h, z0 + GAP + 0.005]
        solid = q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, density=1000.0, mu=2e5, lam=2e5)
        q.mpm.add_mpm_particles(w, X, 0.025 ** 3, solid, cell_size=0.05, particle_contact_radius=0.005,
                                friction_mu=mu)
        return lambda: q.mpm.read_particles(w)
    material = q.rods.RodMaterial()
    material.youngs_modulus = 1e7
    X = np.column_stack([np.linspace(-h, h, 9), np.zeros(9), np.full(9, z0 + GAP + material.radius)])
    b = q.rods.add_rod(w, X, material, friction_mu=mu)
    return lambda: q.rods.read_positions(w, b)


def ride(rider, plate, scheme, dt=0.005, T=0.5):
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=scheme)
    read_plate = add_plate(w, plate)
    read_rider = add_rider(w, rider, GAP + THICK)
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.0)
    xs, xp, unconverged = [], [], 0
    for _ in range(int(round(T / dt))):
        w.step()
        unconverged += not w.last_report().converged
        xs.append(read_rider()[:, 0].mean())
        xp.append(read_plate()[:, 0].mean())
    n = int(round(0.1 / dt))
    vr = (xs[-1] - xs[-1 - n]) / (n * dt)
    vp = (xp[-1] - xp[-1 - n]) / (n * dt)
    return vr - vp, vp, unconverged


def main():
    riders = ["mpm", "affine", "hex"] if "quick" in sys.argv else ["mpm", "affine", "hex", "tet", "shell", "rod"]
    print(f"{'scheme':14s} {'rider':6s} {'plate':6s} {'slip m/s':>9s} {'plate m/s':>9s} unconv")
    for scheme in ["backward_euler", "bdf2"]:
        for plate in ["affine", "fem"]:
            for rider in riders:
                try:
                    slip, vp, u = ride(rider, plate, scheme)
                    print(f"{scheme:14s} {rider:6s} {plate:6s} {slip:9.4f} {vp:9.4f} {u:6d}", flush=True)
                except Exception as e:  # noqa: BLE001
                    print(f"{scheme:14s} {rider:6s} {plate:6s} raised {type(e).__name__}: {str(e)[:80]}", flush=True)


if __name__ == "__main__":
    main()
