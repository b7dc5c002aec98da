"""Landings with high friction under BDF2 converge at the default NewtonConfig.

Under BDF2 a friction record between bodies that step alike measures from the blend 4/3 x - 1/3 x_prev, so a
moving point starts each solve a third of its last step behind that origin and must be carried through it or onto
it. Along a slide the dissipation potential's Hessian has no stiffness, and Newton steps that cross the origin
used to cross back at the next iteration: the line search halved them while the residual stalled, and a landing
step ended unconverged after 20 iterations (a 0.1 m shell square with mu 1.5 in 3 of 4 drops, a stiff FEM cube
tilted 10 degrees with mu 1.5, which then flew off with 3 % more energy than without friction). Oracles: the solve
reports, and the energy in flight with mu 0 in the same scene.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import triangle_grid

c = q.contact
G = 9.81
DHAT = 1e-3


def tilt_about_y(degrees):
    a = math.radians(degrees)
    return np.array([[math.cos(a), 0.0, math.sin(a)], [0.0, 1.0, 0.0], [-math.sin(a), 0.0, math.cos(a)]])


def shell_landing(dt, tilt, mu, T=0.4):
    """A 0.1 m shell square (4 x 4 cells of two triangles), tilted, its lowest point 5 cm above a contact plane:
    the Newton iterations of each step, and how many steps ended unconverged."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping="bdf2")
    V, F = triangle_grid(np.linspace(-0.05, 0.05, 5), np.linspace(-0.05, 0.05, 5))
    V = V @ tilt_about_y(tilt).T
    V[:, 2] += 0.05 - V[:, 2].min()
    b = q.shells.add_shell(w, V, F.astype(np.int32), q.shells.ShellConfig(), friction_mu=mu)
    c.enable(w, c.Config(dhat=DHAT))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    iterations, unconverged = [], 0
    for _ in range(int(round(T / dt))):
        w.step()
        r = w.last_report()
        iterations.append(r.iterations)
        unconverged += 0 if r.converged else 1
    assert np.asarray(q.shells.read_positions(w, b))[:, 2].min() > 0.0
    return iterations, unconverged


# The three drops that ended a landing step unconverged; mu 0.5 and 0 never did.
@pytest.mark.parametrize("dt, tilt", [(0.005, 10.0), (0.005, 30.0), (0.002, 10.0)])
def test_a_shell_landing_with_high_friction_converges(dt, tilt):
    iterations, unconverged = shell_landing(dt, tilt, 1.5)
    assert unconverged == 0
    # The crawling steps took all 20 iterations; the rest took at most 17.
    assert max(iterations) <= 18
    assert np.mean(iterations) < 6.0


def fem_drop(mu, dt=0.005, tilt=10.0, T=0.4):
    """A stiff 0.1 m hex cube of 1 kg (2 x 2 x 2 cells, E 1e8), tilted about y, its lowest corner 5 cm above a
    contact plane: the unconverged steps and the most energetic flight of at least 4 steps (J; kinetic with the
    lumped masses and BDF2's velocity, gravitational and elastic), or None."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping="bdf2")
    size, R = 0.1, tilt_about_y(tilt)
    mesh = q.make_beam_hex_mesh((size,) * 3, (2, 2, 2))
    X = np.asarray(mesh.vertices)
    lowest = ((X - X.mean(axis=0)) @ R.T)[:, 2].min()
    mesh = q.transform_mesh(mesh, A=R, t=np.array([0.013, 0.021, 0.05 - lowest]) - R @ X.mean(axis=0))
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e8, poisson_ratio=0.3), 1.0 / size ** 3)
    c.set_body_friction(w, b, mu)
    c.enable(w, c.Config(dhat=DHAT))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    idx = np.rint(X / (size / 2)).astype(int)
    m = np.prod(np.where(idx == 1, 2, 1), axis=1) / 64.0
    H = [np.asarray(q.fem.read_positions(w, b))]
    unconverged, touched, flight, best = 0, False, [], None
    for _ in range(int(round(T / dt))):
        w.step()
        unconverged += 0 if w.last_report().converged else 1
        H.append(np.asarray(q.fem.read_positions(w, b)))
        clear = H[-1][:, 2].min() > DHAT
        if not clear:
            touched, flight = True, []
            continue
        if not touched or len(H) < 3:
            continue
        v = (3.0 * H[-1] - 4.0 * H[-2] + H[-3]) / (2.0 * dt)
        elastic = np.sum(q.fem.read_strain_energy_density(w, b, nodal=False)) * (size / 2) ** 3
        flight.append(0.5 * np.sum(m * np.sum(v * v, axis=1)) + G * m @ H[-1][:, 2] + elastic)
        if len(flight) >= 4:
            best = flight[-1] if best is None else max(best, flight[-1])
    return unconverged, best


def test_a_stiff_fem_cube_landing_with_high_friction_converges_and_gains_nothing():
    unconverged, rough = fem_drop(1.5)
    free_unconverged, free = fem_drop(0.0)
    assert unconverged == 0 and free_unconverged == 0
    assert rough is not None and free is not None
    # BDF2 returns a few percent more than an impact gave it, with or without friction; friction must not add
    # to that beyond the energy measure's spread between bounces.
    assert rough <= 1.01 * free
