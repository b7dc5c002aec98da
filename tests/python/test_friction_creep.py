"""Creep below the friction angle: a block held by smoothed friction slips at the speed where the smoothing's
force carries the slope's pull, under every integrator and for every body kind.

Friction's force is mu N f1(|v| / epsv), f1(y) = 2 y - y^2 below 1 (contact.Config epsv). On a slope of angle a
below the friction angle, steady creep carries the whole pull, mu N f1 = m g sin a with N = m g cos a: the block
creeps at v = epsv (1 - sqrt(1 - tan a / mu)) under backward Euler, BDF2 and static steps (whose slip is a step's
displacement over dt), however its weight spreads over its contact points, since every point slips alike. A
quasi-static step starts from rest, so its inertia m v / h joins the balance: v / h + mu g cos a f1(v / epsv) =
g sin a.

A static step is an equilibrium in itself: its first step must carry the pull too. Where its friction was taken
from a start pressed deep into the barrier (a normal force hundreds of times the weight) and retaken at the
equilibrium, the retaken friction must not be judged by a step on a matrix that carries the old, far stiffer one.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import triangle_grid
import test_friction_rate as friction_rate

c = q.contact
G = 9.81
EPSV = c.Config().epsv  # m/s
ANGLE, MU = 20.0, 0.5   # tan a / mu = 0.73: held, creeping at 0.48 epsv
MASS = 0.5              # kg
DTS = (0.001, 0.0015, 0.002, 0.003, 0.005, 0.01)  # s


def creep_speed(dt, quasi_static=False):
    a = math.radians(ANGLE)
    A, C = MU * G * math.cos(a), G * math.sin(a)
    if not quasi_static:
        return EPSV * (1.0 - math.sqrt(1.0 - C / A))
    B = EPSV / dt + 2.0 * A  # A y^2 - B y + C = 0 in y = v / epsv
    return EPSV * (B - math.sqrt(B * B - 4.0 * A * C)) / (2.0 * A)


def add_block(w, kind, gap, tmp_path):
    """A 0.5 kg body (a 0.1 x 0.1 x 0.05 m block, a 0.1 m sheet, a 0.1 m rod across the slope, or 4 x 4 x 2 MPM
    particles) its bottom `gap` above z = 0; returns a function giving its points' mean x (a rigid shift moves
    every point alike, so the mean follows the creep)."""
    if kind in ("hex", "tet", "affine", "subspace"):
        points = friction_rate.add_block(w, kind, MU, MASS, 1e7, tmp_path, gap=gap)
        return lambda: float(points()[:, 0].mean())
    if kind == "shell":
        V, F = triangle_grid(np.linspace(-0.05, 0.05, 5), np.linspace(-0.05, 0.05, 5), gap)
        cfg = q.shells.ShellConfig()
        cfg.youngs_modulus = 1e7
        cfg.density = MASS / (cfg.thickness * 0.01)
        b = q.shells.add_shell(w, V, F.astype(np.int32), cfg, friction_mu=MU)
        return lambda: float(np.asarray(q.shells.read_positions(w, b))[:, 0].mean())
    if kind == "rod":
        material = q.rods.RodMaterial()
        material.youngs_modulus = 1e7
        material.density = MASS / (math.pi * material.radius ** 2 * 0.1)
        X = np.column_stack([np.zeros(9), np.linspace(-0.05, 0.05, 9), np.full(9, gap + material.radius)])
        b = q.rods.add_rod(w, X, material, friction_mu=MU)
        return lambda: float(np.asarray(q.rods.read_positions(w, b))[:, 0].mean())
    assert kind == "mpm"
    d = 0.025
    axes = [(np.arange(k) + 0.5) * d for k in (4, 4, 2)]
    X = np.column_stack([a.ravel() for a in np.meshgrid(*axes, indexing="ij")]) + [-0.05, -0.05, gap - 0.3 * d]
    solid = q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, density=MASS / (32 * d ** 3), mu=2e5, lam=2e5)
    q.mpm.add_mpm_particles(w, X, d ** 3, solid, cell_size=2 * d, particle_contact_radius=0.2 * d, friction_mu=MU)
    return lambda: float(np.asarray(q.mpm.read_particles(w))[:, 0].mean())


def slope_world(kind, scheme, dt, gap, tmp_path, floor="plane"):
    a = math.radians(ANGLE)
    w = q.World(timestep=dt, time_stepping=scheme, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)))
    x = add_block(w, kind, gap, tmp_path)
    c.enable(w, c.Config(dhat=1e-3))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=MU)
    else:
        # 5 cm triangles, their lines off the block's edges and corners.
        V, F = triangle_grid(np.linspace(-0.287, 0.713, 21), np.linspace(-0.279, 0.321, 13))
        c.add_wall(w, "floor", V, F, friction_mu=MU)
    return w, x


@pytest.mark.parametrize("dt", DTS)
@pytest.mark.parametrize("scheme", ["backward_euler", "bdf2", "quasi_static"])
@pytest.mark.parametrize("kind", ["hex", "tet", "affine", "subspace", "shell", "rod", "mpm"])
def test_a_held_block_creeps_at_the_speed_where_smoothed_friction_carries_the_slope(kind, scheme, dt, tmp_path):
    w, x = slope_world(kind, scheme, dt, 1.5e-3, tmp_path)
    steps = int(round(0.4 / dt))
    xs = []
    for _ in range(steps):
        w.step()
        r = w.last_report()
        assert r.converged and r.lag_converged
        xs.append(x())
    half = steps // 2
    v = (xs[-1] - xs[half]) / ((steps - 1 - half) * dt)
    # MPM particles step with backward Euler in a BDF2 world: both creep alike.
    assert v / creep_speed(dt, scheme == "quasi_static") == pytest.approx(1.0, abs=0.01)


def static_moves(kind, dt, floor, tmp_path):
    """Four static steps of a block released inside the barrier's reach (0.5 mm of 1 mm), pressed there with far
    more than its weight: each step's displacement along the slope over dt, over the creep speed. Nothing but
    friction holds these free bodies in a static world, so they start in contact; shells, rods and particles have
    modes friction does not hold (a rod's twist) or start outside the barrier."""
    w, x = slope_world(kind, "static", dt, 5e-4, tmp_path, floor)
    moves = []
    x0 = x()
    for _ in range(4):
        w.step()
        r = w.last_report()
        assert r.converged and r.lag_converged
        moves.append((x() - x0) / dt / creep_speed(dt))
        x0 = x()
    return moves


STATIC = [pytest.mark.parametrize("floor", ["plane", "wall"]), pytest.mark.parametrize("dt", DTS),
          pytest.mark.parametrize("kind", ["hex", "tet", "affine", "subspace"])]


def static_cases(test):
    for mark in STATIC:
        test = mark(test)
    return test


@static_cases
def test_static_steps_of_a_held_block_creep_at_the_speed_of_the_other_integrators(kind, dt, floor, tmp_path):
    np.testing.assert_allclose(static_moves(kind, dt, floor, tmp_path)[2:], 1.0, atol=0.01)


def test_the_first_static_step_of_a_held_block_carries_the_slope(tmp_path):
    # It also carries the body's elastic shear under the pull, which only adds to its creep. One case table, one
    # known gap: 29 of its 48 cases still settle with the block held.
    short = {(kind, dt, floor): round(static_moves(kind, dt, floor, tmp_path)[0], 3)
             for kind in ("hex", "tet", "affine", "subspace") for dt in DTS for floor in ("plane", "wall")}
    assert {case: move for case, move in short.items() if not move > 0.99} == {}
