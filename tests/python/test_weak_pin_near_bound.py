"""Weak pins near their bound: iterative solves that keep moving, and converged states that hold their pins.

The column: a 0.1 x 0.1 x 0.5 m box of 12 triangles, StableNeoHookean, 1000 kg/m^3, hung by a weak pin on its top
face, dt 0.01, voxel 0.05, linear hexes.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import COLUMN_TOP as TOP, COLUMN_V as V, hung_column

e = q.embedded
H = 0.05


def column(E, nu, solver="Direct", gamma=None, max_iters=None, order="Linear", **world):
    return hung_column(E, nu, H, order=order, solver=solver, gamma=gamma, max_iters=max_iters, **world)


def offset_in_voxels(w, body, targets=V):
    return np.linalg.norm(e.read_embedded_surface(w, body)[TOP] - targets[TOP], axis=1).max() / H


# Conjugate gradients met the indefinite part a pin this soft adds and returned directions that did not descend:
# from step 4 to 11 on every step held its position unconverged and the column never moved again (89 to 96 of 100
# steps), while the direct solver held. (E, nu, gamma, integrator)
PCG_SOFT = [(1e5, 0.45, 2.55, "backward_euler"), (1e5, 0.45, 3.0, "backward_euler"),
            (1e5, 0.3, 1.65, "backward_euler"), (1e5, 0.3, 1.65, "bdf2")]


@pytest.mark.parametrize("E, nu, gamma, stepping", PCG_SOFT)
def test_a_soft_pin_on_conjugate_gradients_keeps_the_column_moving_and_held(E, nu, gamma, stepping):
    w, body = column(E, nu, "Pcg", gamma, timestep=0.01, time_stepping=stepping)
    last = e.read_embedded_surface(w, body).copy()
    converged = 0
    for _ in range(40):
        w.step()
        now = e.read_embedded_surface(w, body).copy()
        assert not np.array_equal(now, last)  # never frozen
        last = now
        if w.last_report().converged:
            converged += 1
            assert offset_in_voxels(w, body) < 1.0
    assert converged >= 30


# Targets moved sideways (x += 0.05 sin 2 pi t): the soft column reported converged steps with a pinned point 1.06
# to 1.69 voxels off (nu 0.42 to 0.455, default gamma); at the least gamma, nu 0.3, one step 1.11 voxels off. The
# pin holds its quadrature points within half a voxel at every converged state it is shown; the surface's corners
# between them stay well within a voxel. (nu, gamma, integrator)
DRIVEN = [(0.42, None, "backward_euler"), (0.45, None, "backward_euler"), (0.455, None, "bdf2"),
          (0.3, "least", "backward_euler")]


def least_gamma(E, nu, order="Linear"):
    lo, hi = 0.01, 100.0
    while hi - lo > 0.005:
        mid = 0.5 * (lo + hi)
        try:
            column(E, nu, gamma=mid, order=order, timestep=0.01)
            hi = mid
        except ValueError:
            lo = mid
    return hi


@pytest.mark.parametrize("nu, gamma, stepping", DRIVEN)
def test_a_driven_pin_reports_converged_only_while_it_holds(nu, gamma, stepping):
    if gamma == "least":
        gamma = least_gamma(1e3, nu)
    w, body = column(1e3, nu, gamma=gamma, timestep=0.01, time_stepping=stepping)
    converged = 0
    for k in range(100):
        targets = V.copy()
        targets[:, 0] += 0.05 * math.sin(2.0 * math.pi * 0.01 * (k + 1))
        e.set_pin_targets(w, body, targets)
        w.step()
        if w.last_report().converged:
            converged += 1
            assert offset_in_voxels(w, body, targets) < 0.75
    assert converged >= 90


# The driven column on quadratic hexes at its least gamma under BDF2 (E 1e5, nu 0.45): in its 21st step a Newton
# step on the pin's soft penalty stretched the pinned layer and lowered the energy by 2,400 J; the pin stiffened for
# that stretch at the next iterate, which put the state 1e7 J above where the step began, and Newton never came back:
# the step ended unconverged 0.9 voxel off and every later one raised that the pin let go. A step the stiffened pin
# puts uphill is taken back.
def test_a_driven_pin_at_its_least_gamma_on_quadratic_hexes_converges_every_step():
    gamma = math.floor(least_gamma(1e5, 0.45, order="Quadratic") * 100.0) / 100.0  # the call's bound, 2.90
    w, body = column(1e5, 0.45, gamma=gamma, order="Quadratic", timestep=0.01, time_stepping="bdf2")
    for k in range(40):
        targets = V.copy()
        targets[:, 0] += 0.05 * math.sin(2.0 * math.pi * 0.01 * (k + 1))
        e.set_pin_targets(w, body, targets)
        w.step()
        assert w.last_report().converged, k
        assert offset_in_voxels(w, body, targets) < 0.5, k


# A static solve of the nu 0.49 column at a time step of 1 s or more reported converged with its corners 1.2 to 1.5
# voxels off, 0.45 m short of its minimiser. At dt 10 the rule's points were held (0.01 voxel) and the corners
# between them 1.45 voxels off: the guard points that hold that mode do not act in a static solve, so raising the
# penalty did not move them and the solve settled a voxel off. Now they act once a converged state lets a corner go.
@pytest.mark.parametrize("dt", [1.0, 10.0])
def test_a_static_nearly_incompressible_column_converges_only_with_its_pins_held(dt):
    w, body = column(1e3, 0.49, max_iters=3000, timestep=dt, time_stepping="static")
    w.step()
    r = w.last_report()
    assert r.converged
    assert offset_in_voxels(w, body) <= 0.5
