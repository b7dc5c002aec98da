"""What friction costs the Newton solver under BDF2.

A body that lands from flight had friction measured from the BDF2 blend 4/3 x - 1/3 x_prev in its first steps of
contact: the blend extrapolates the sideways motion of the flight and of the frictionless impact step, so each solve
started far outside friction's sticking zone and crossed its kink (a 1296-tet cube landing at 1 m/s: 3 20 12 13 5 1
iterations against backward Euler's 3 1 1 4 4 4). Friction's normal forces were also retaken at nearly every step of
a body that rolls or rests on a deforming contact, where the forces that act do not change (the hold passes from
the points that leave the contact to the points that arrive), at two or three iterations each. Oracles: backward
Euler's iterations on the same landing, and the count of iterations that end in a retake.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import icosphere, shell_grid, triangle_grid

c = q.contact
G = 9.81
GAP = 1.5e-3


def landing(scheme, cells=6):
    """A 0.5 m FEM tet cube (6 tets a grid cell, E 1e6) released GAP above a plane (mu 0.5) at 1 m/s downwards."""
    w = q.World(timestep=0.01, time_stepping=scheme)
    mesh = q.transform_mesh(q.make_beam_tet_mesh((0.5, 0.5, 0.5), (cells,) * 3), t=(-0.25, -0.25, GAP))
    b = q.fem.add_tet_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.set_velocity(w, b, np.tile([0.0, 0.0, -1.0], (len(mesh.vertices), 1)))
    c.set_body_friction(w, b, 0.5)
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.5)
    iterations = []
    for _ in range(6):  # contact, rest and the rebound
        w.step()
        assert w.last_report().converged
        iterations.append(w.last_report().iterations)
    return iterations


def test_a_body_landing_from_flight_costs_bdf2_at_most_one_and_a_half_times_backward_eulers_iterations():
    bdf2, be = landing("bdf2"), landing("backward_euler")
    assert sum(bdf2) <= 1.5 * sum(be), (bdf2, be)
    # The steps in contact before the rebound take no more than backward Euler's, within what BDF2's stricter
    # velocity test asks (its velocity is dx over 2/3 h: one and a half times dx / h).
    assert sum(bdf2[1:3]) <= 1.5 * sum(be[1:3]) + 1, (bdf2, be)



def rolling_ball(w):
    """An affine icosphere (r 0.1 m, 320 triangles, 4.2 kg) rolling without slipping at 1 m/s on a plane."""
    V, F = icosphere(0.1)
    b = q.affine.add_affine_body(w, V + [0.0, 0.0, 0.1 + GAP], F, density=1000.0, friction_mu=0.5)
    q.affine.set_velocity(w, b, np.array([1.0, 0.0, 0.0]), np.array([0.0, 10.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.5)


def resting_cloth(w):
    """A 0.4 m shell cloth (10 x 10 cells, E 1e6) dropped on a pinned hex block; gravity 20 degrees off the
    normal, below the friction angle (mu 0.5), so the cloth comes to rest where it lands."""
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.3, 0.3, 0.1), (3, 3, 1)), t=(-0.15, -0.15, 0.0))
    block = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, block, 2, 0.0)
    c.set_body_friction(w, block, 0.5)
    V, F = shell_grid(10, 0.4)
    cfg = q.shells.ShellConfig()
    cfg.youngs_modulus = 1e6
    q.shells.add_shell(w, V + [-0.2, -0.2, 0.1 + GAP], F, cfg, friction_mu=0.5)
    c.enable(w, c.Config(dhat=1e-3))


def retakes(report):
    """The iterations that ended in a retake of friction's normal forces: they took no line-search step."""
    return sum(1 for it in report.per_iteration if it.step_size == 0.0 and not it.line_search_failed)


@pytest.mark.parametrize("scene, steps", [(rolling_ball, 120), (resting_cloth, 80)])
def test_friction_is_not_retaken_where_the_forces_that_act_do_not_change(scene, steps):
    # Retaken at 57 of 120 steps of the rolling ball and 96 of 120 of the cloth before.
    a = math.radians(20.0) if scene is resting_cloth else 0.0
    w = q.World(timestep=0.005, time_stepping="bdf2", gravity=(G * math.sin(a), 0.0, -G * math.cos(a)))
    scene(w)
    count = 0
    for _ in range(steps):
        w.step()
        assert w.last_report().converged
        count += retakes(w.last_report())
    assert count <= 0.1 * steps


def ramp_ball(scheme):
    """A soft embedded ball (r 0.1 m, 320 triangles, voxel 0.05, E 1e5) released GAP above a ramp of 5 cm
    triangles tilted 20 degrees (gravity turned by the angle), mu 0.5: it rolls down, its soft contact patch
    taking new points in front and letting go behind at every step."""
    a = math.radians(20.0)
    w = q.World(timestep=0.005, time_stepping=scheme, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)))
    V, F = icosphere(0.1, 2)
    q.embedded.add_embedded_solid(w, V + [0.0, 0.0, 0.1 + GAP], F, 0.05,
                                  q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0, friction_mu=0.5)
    c.enable(w, c.Config(dhat=1e-3))
    RV, RF = triangle_grid(np.linspace(-0.3, 1.5, 37), np.linspace(-0.3, 0.3, 13))
    c.add_wall(w, "ramp", RV, RF, friction_mu=0.5)
    iterations = []
    for _ in range(200):
        w.step()
        assert w.last_report().converged
        iterations.append(w.last_report().iterations)
    return np.mean(iterations)


def test_a_ball_rolling_down_a_ramp_costs_bdf2_at_most_1_4_times_friction_measured_from_x():
    # Friction measured from the BDF2 blend starts each solve at the slip of the last step's motion, -(x - x_prev)
    # / 3, not where friction will hold the contact points; from there the exact Hessian's first Newton step carried
    # them out of the sticking zone and the next ones crawled back with shortened line searches: 5.16 iterations a
    # step, against 3.34 when friction measured from x and backward Euler's 3.23. With the secant stiffness near
    # the sticking zone for the first model: 4.32. The bound, 1.45 times backward Euler's, is 1.4 times 3.34.
    bdf2, be = ramp_ball("bdf2"), ramp_ball("backward_euler")
    assert bdf2 <= 1.45 * be, (bdf2, be)



def shell_square_landing(dt, mu):
    """A 0.1 m shell square (4 x 4 cells, default ShellConfig) tilted 30 degrees about y, its lowest corner 5 cm
    above a plane, mu on both sides, BDF2, 0.4 s: it lands on an edge, slaps down and comes to rest.
    Returns the Newton iterations a step and the crawling steps (three or more line searches cut to 1/8)."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping="bdf2")
    V, F = triangle_grid(np.linspace(-0.05, 0.05, 5), np.linspace(-0.05, 0.05, 5))
    t = math.radians(30.0)
    V = V @ np.array([[math.cos(t), 0.0, math.sin(t)], [0.0, 1.0, 0.0], [-math.sin(t), 0.0, math.cos(t)]]).T
    V[:, 2] += 0.05 - V[:, 2].min()
    q.shells.add_shell(w, V, F.astype(np.int32), q.shells.ShellConfig(), friction_mu=mu)
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    iterations, crawling = [], 0
    for _ in range(int(round(0.4 / dt))):
        w.step()
        report = w.last_report()
        assert report.converged
        iterations.append(report.iterations)
        crawling += sum(1 for it in report.per_iteration if 0.0 < it.step_size <= 0.125) >= 3
    return np.mean(iterations), crawling


@pytest.mark.parametrize("dt", [0.005, 0.002])
def test_a_shell_landing_with_friction_costs_little_more_than_without(dt):
    # Friction costs the landing at most 1.6 times the frictionless landing's Newton iterations, and at most two of
    # its steps crawl.
    its, crawling = shell_square_landing(dt, 1.5)
    free, _ = shell_square_landing(dt, 0.0)
    assert its <= 1.6 * free, (its, free)
    assert crawling <= 2, crawling
