"""CDPI particle bodies meeting a static floor: an elastic cube dropped on a wall bounces and comes to rest
without leaking through it, and a fluid block spreads over the floor under gravity."""
import numpy as np

import _quoril as q

m = q.mpm
c = q.contact


def lattice(counts, spacing, origin):
    axes = [np.arange(n) * spacing for n in counts]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()]) + np.asarray(origin, float)


def floor_wall(w, half=0.5):
    V = np.array([[-half, -half, 0.0], [half, -half, 0.0], [half, half, 0.0], [-half, half, 0.0]])
    F = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32)
    c.add_wall(w, "floor", V, F)


def test_an_elastic_cube_dropped_on_a_wall_bounces_and_rests_on_it():
    dt = 0.002
    w = q.World(timestep=dt)
    X = lattice((3, 3, 3), 0.025, (-0.025, -0.025, 0.1))
    solid = m.MpmMaterial(model=q.MaterialModel.StableNeoHookean, density=500.0, mu=2e5, lam=2e5)
    m.add_mpm_particles(w, X, 0.025 ** 3, solid, cell_size=0.05, particle_contact_radius=0.005)
    c.enable(w, c.Config(dhat=0.002))
    floor_wall(w)
    lowest, centre = [], []
    for _ in range(int(0.45 / dt)):
        w.step()
        P = m.read_particles(w)
        lowest.append(P[:, 2].min())
        centre.append(P[:, 2].mean())
    lowest, centre = np.array(lowest), np.array(centre)
    # Never through the wall: the particle radius keeps every particle above it.
    assert lowest.min() > 0.005
    # It hits the floor at about 0.13 s and comes back up by millimetres before it settles.
    impact = int(np.argmin(centre[: int(0.25 / dt)]))
    assert centre[impact:].max() > centre[impact] + 1e-3
    # At rest on the floor at the end, the cube's lowest particles just above the barrier's reach.
    assert abs(centre[-1] - centre[-2]) < 1e-7
    assert lowest[-1] < 0.005 + 0.002 + 0.002


def test_a_fluid_block_spreads_over_the_floor():
    w = q.World(timestep=0.01)
    X = lattice((4, 4, 4), 0.025, (-0.0375, -0.0375, 0.01))
    fluid = m.MpmMaterial(model=q.MaterialModel.QuadraticVolume, density=1000.0, mu=0.0, lam=1e5)
    m.add_mpm_particles(w, X, 0.025 ** 3, fluid, cell_size=0.05, particle_contact_radius=0.004)
    c.enable(w, c.Config(dhat=0.002))
    floor_wall(w)
    width0 = np.ptp(X[:, 0])
    for _ in range(40):
        w.step()
        P = m.read_particles(w)
        assert P[:, 2].min() > 0.004 - 1e-9
    assert np.ptp(P[:, 0]) > 1.2 * width0  # spread sideways
    assert P[:, 2].max() < X[:, 2].max() - 0.01  # and slumped
