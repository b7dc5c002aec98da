"""What friction costs the Newton solver under BDF2.

Friction measured from the BDF2 blend 4/3 x - 1/3 x_prev starts each solve at the slip of the last step's motion,
not where friction will hold the contact points. Oracles: backward Euler's iterations on the same landing and the
same rolling ball; a body at rest on a deforming contact, whose forces do not change from step to step, takes at
most one Newton iteration a step; a shell landing with friction costs little more than without it.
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



def resting_on_a_block(w, kind):
    """A pinned 0.3 x 0.3 x 0.1 m hex block (E 1e6, mu 0.5) with, GAP above the middle of its top face, a 0.2 m
    shell cloth (6 x 6 cells, E 1e6) or a 0.1 x 0.1 x 0.05 m hex block (E 1e6), mu 0.5. Returns the carried body's
    positions reader."""
    elastic = q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3)
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.3, 0.3, 0.1), (3, 3, 1)), t=(-0.15, -0.15, 0.0))
    block = q.fem.add_hex_solid(w, mesh, elastic, 1000.0)
    q.fem.pin_face(w, block, 2, 0.0)
    c.set_body_friction(w, block, 0.5)
    if kind == "cloth":
        V, F = shell_grid(6, 0.2)
        cfg = q.shells.ShellConfig()
        cfg.youngs_modulus = 1e6
        b = q.shells.add_shell(w, V + [-0.1, -0.1, 0.1 + GAP], F, cfg, friction_mu=0.5)
        read = q.shells.read_positions
    else:
        mesh = q.transform_mesh(q.make_beam_hex_mesh((0.1, 0.1, 0.05), (2, 2, 1)), t=(-0.05, -0.05, 0.1 + GAP))
        b = q.fem.add_hex_solid(w, mesh, elastic, 1000.0)
        c.set_body_friction(w, b, 0.5)
        read = q.fem.read_positions
    c.enable(w, c.Config(dhat=1e-3))
    return lambda: np.asarray(read(w, b))


@pytest.mark.parametrize("time_stepping", ["backward_euler", "bdf2"])
@pytest.mark.parametrize("kind", ["cloth", "hex"])
def test_a_body_at_rest_on_a_deforming_contact_takes_at_most_one_newton_iteration_a_step(kind, time_stepping):
    # Gravity 20 degrees off the normal, below the friction angle: the carried body lands, settles and holds, creeping
    # at most epsv. At rest the forces that act do not change from step to step, so friction's lag settles where its
    # first pass ends and each step takes at most one Newton iteration.
    dt = 0.005
    a = math.radians(20.0)
    w = q.World(timestep=dt, time_stepping=time_stepping, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)))
    positions = resting_on_a_block(w, kind)
    iterations, history = [], []
    for _ in range(200):
        w.step()
        r = w.last_report()
        assert r.converged and r.lag_converged
        iterations.append(r.iterations)
        history.append(positions())
    assert np.abs(np.diff(history[-21:], axis=0)).max() / dt <= c.Config().epsv
    assert max(iterations[-40:]) <= 1, iterations[-40:]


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


def test_a_ball_rolling_down_a_ramp_costs_bdf2_at_most_1_45_times_backward_eulers_iterations():
    # The ball's contact patch takes new points at every step, each starting at the slip of the last step's motion,
    # -(x - x_prev) / 3, from where its first Newton step can carry it out of the sticking zone.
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
