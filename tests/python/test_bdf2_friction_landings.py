"""Landings with high friction under BDF2 converge at the default NewtonConfig.

Under BDF2 a friction record between bodies that step alike measures from the blend 4/3 x - 1/3 x_prev, so a
moving point starts each solve a third of its last step behind that origin and must be carried through it or onto
it. Along a slide the dissipation potential's Hessian has no stiffness, and Newton steps that cross the origin
used to cross back at the next iteration: the line search halved them while the residual stalled, and a landing
step ended unconverged after 20 iterations (a 0.1 m shell square with mu 1.5 in 3 of 4 drops, a stiff FEM cube
tilted 10 degrees with mu 1.5). Oracle: the solve reports.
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


def shell_landing(dt, tilt, mu, floor="plane", T=0.4):
    """A 0.1 m shell square (4 x 4 cells of two triangles), tilted, its lowest point 5 cm above a contact plane or a
    wall of 5 cm triangles (centred off its grid lines): the Newton iterations of each step, and how many steps
    ended unconverged."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping="bdf2")
    V, F = triangle_grid(np.linspace(-0.05, 0.05, 5), np.linspace(-0.05, 0.05, 5))
    V = V @ tilt_about_y(tilt).T
    V[:, 2] += 0.05 - V[:, 2].min()
    b = q.shells.add_shell(w, V, F.astype(np.int32), q.shells.ShellConfig(), friction_mu=mu)
    c.enable(w, c.Config(dhat=DHAT))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        q.shells.set_initial_positions(w, b, V + np.array([0.013, 0.021, 0.0]))
        c.set_self_contact(w, b, False)
        Vw, Fw = triangle_grid(np.linspace(-0.5, 0.5, 21), np.linspace(-0.5, 0.5, 21))
        c.add_wall(w, "floor", Vw, Fw, friction_mu=mu)
    iterations, unconverged = [], 0
    for _ in range(int(round(T / dt))):
        w.step()
        r = w.last_report()
        iterations.append(r.iterations)
        unconverged += 0 if r.converged else 1
    assert np.asarray(q.shells.read_positions(w, b))[:, 2].min() > 0.0
    return iterations, unconverged


# Drops with high friction, whose landing steps are the hardest for Newton: every step converges, within a bound on
# the iterations (mu 0.5 and 0 on the plane cost less).
@pytest.mark.parametrize("dt, tilt, mu, floor", [(0.005, 10.0, 1.5, "plane"), (0.005, 30.0, 1.5, "plane"),
                                                 (0.002, 10.0, 1.5, "plane"), (0.002, 30.0, 1.5, "plane"),
                                                 (0.005, 20.0, 1.0, "wall")])
def test_a_shell_landing_with_high_friction_converges(dt, tilt, mu, floor):
    iterations, unconverged = shell_landing(dt, tilt, mu, floor)
    assert unconverged == 0
    # A landing step that crawls runs to the 20-iteration cap.
    assert max(iterations) <= 18
    assert np.mean(iterations) < 6.0


def fem_drop(mu, dt=0.005, tilt=10.0, T=0.4):
    """A stiff 0.1 m hex cube of 1 kg (2 x 2 x 2 cells, E 1e8), tilted about y, its lowest corner 5 cm above a
    contact plane: the Newton iterations of each step, and how many steps ended unconverged."""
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
    iterations, unconverged = [], 0
    for _ in range(int(round(T / dt))):
        w.step()
        r = w.last_report()
        iterations.append(r.iterations)
        unconverged += 0 if r.converged else 1
    assert np.asarray(q.fem.read_positions(w, b))[:, 2].min() > 0.0
    return iterations, unconverged


def test_a_stiff_fem_cube_landing_with_high_friction_converges():
    iterations, unconverged = fem_drop(1.5)
    assert unconverged == 0
    # Its crawling landing step took all 20 iterations; now the longest takes 17.
    assert max(iterations) <= 18
