"""A frictionless impact never throws a body back faster than it came, and BDF2 keeps more of it than backward Euler.

Neither the materials nor the contact barrier are damped, so a bounce loses only what the integrator damps. BDF2
extrapolates its last two states; across an impact, where the velocity jumps within a step, that extrapolation once
threw a cube back at 1.17 times its speed, and the step after a contact begins is now a backward Euler step.
Oracle: a body of each kind dropped flat at 5 m/s on a frictionless plane; its rebound speed, from the rise of its
centre of mass after the impact (energy: v_out / v_in = sqrt(rise / fall)), is below its impact speed, and backward
Euler's is at most BDF2's.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import CUBE_F, box, drop_restitution, triangle_grid

G = 9.81
DHAT = 1e-3
SPEED = 5.0  # m/s at first contact
FALL = SPEED ** 2 / (2 * G)
SIZE = 0.1
MASS = 0.5


def add(w, kind):
    """A body of MASS kg, its lowest surface FALL + DHAT over z = 0; (read positions, offset of its contact surface
    below its lowest point)."""
    z = FALL + DHAT
    h = SIZE / 2
    if kind == "affine":
        V = box((-h, -h, z), (h, h, z + h))
        b = q.affine.add_affine_body(w, V, CUBE_F, density=MASS / (SIZE * SIZE * h), stiffness=1e8)
        return lambda: np.asarray(q.affine.surface(w, b)[0]), 0.0
    if kind == "hex":
        mesh = q.transform_mesh(q.make_beam_hex_mesh((SIZE, SIZE, h), (2, 2, 1)), t=np.array([-h, -h, z]))
        b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3),
                                MASS / (SIZE * SIZE * h))
        return lambda: np.asarray(q.fem.read_positions(w, b)), 0.0
    if kind == "shell":
        cfg = q.shells.ShellConfig()
        cfg.youngs_modulus = 1e7
        cfg.density = MASS / (cfg.thickness * SIZE * SIZE)
        V, F = triangle_grid(np.linspace(-h, h, 5), np.linspace(-h, h, 5), z + cfg.thickness / 2)
        b = q.shells.add_shell(w, V, F, cfg)
        return lambda: np.asarray(q.shells.read_positions(w, b)), cfg.thickness / 2
    if kind == "rod":
        m = q.rods.RodMaterial()
        m.youngs_modulus = 1e7
        m.density = MASS / (math.pi * m.radius ** 2 * SIZE)
        X = np.column_stack([np.zeros(9), np.linspace(-h, h, 9), np.full(9, z + m.radius)])
        b = q.rods.add_rod(w, X, m)
        return lambda: np.asarray(q.rods.read_positions(w, b)), m.radius
    raise ValueError(kind)


def restitution(kind, scheme, dt):
    """Rebound speed over impact speed of a flat frictionless drop: sqrt(rise / fall) of the centre of mass (0
    where the body does not leave the barrier's reach)."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=scheme)
    read, offset = add(w, kind)
    q.contact.enable(w, q.contact.Config(dhat=DHAT))
    q.contact.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.0)

    def step():
        w.step()
        return True

    # The mean of the points is the centre of mass of each of these symmetric bodies moving rigidly. Time to fall,
    # then at most the flight of a rebound at five times the impact speed.
    e = drop_restitution(step, read, lambda X: float(X[:, 2].mean()), offset, DHAT, int(6 * SPEED / G / dt),
                         int(0.2 / dt))
    assert np.isfinite(e), "the body never reached the plane"
    return e


@pytest.mark.parametrize("dt", [0.001, 0.005, 0.01])
@pytest.mark.parametrize("kind", ["affine", "hex", "shell", "rod"])
def test_a_frictionless_impact_rebounds_slower_than_it_came_and_backward_euler_keeps_less(kind, dt):
    bdf2 = restitution(kind, "bdf2", dt)
    be = restitution(kind, "backward_euler", dt)
    assert bdf2 < 1.0, f"BDF2 threw the {kind} back at {bdf2:.3f} of its impact speed"
    assert be < 1.0, f"backward Euler threw the {kind} back at {be:.3f} of its impact speed"
    assert be <= bdf2, f"backward Euler kept {be:.3f} of the impact speed, BDF2 {bdf2:.3f}"
