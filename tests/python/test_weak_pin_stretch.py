"""A soft column hung by a weak pin on its top face through large stretch.

A 0.1 x 0.1 x 0.5 m StableNeoHookean column (E 3e3 or 1e3 Pa) at the default gamma
stretches its top layer several times over; the pin's penalty must follow the
stiffness the material gains there. Each row steps 100 dynamic steps of
1/100 s (no step may raise or end unconverged, the pinned corners stay within
a quarter voxel of their targets), then (with the direct solver) settles the
same column in a quasi-static world, where the pin must carry the weight: with the body at
rest the pin is the only force against gravity, and the backward-Euler
balance of the last step gives it from the node masses.
"""
import numpy as np
import pytest

import _quoril as q

e = q.embedded
SIZE = (0.1, 0.1, 0.5)
RHO = 1000.0
G = 9.81


def box(lo, hi):
    V = np.array([[hi[0] if c & 1 else lo[0], hi[1] if c & 2 else lo[1], hi[2] if c & 4 else lo[2]] for c in range(8)])
    F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)
    return V, F


def node_masses(X, h):
    # The voxels tile the box exactly: a node carries rho h^3 / 8 per hex it touches.
    count = np.ones(len(X))
    for a in range(3):
        on_side = (np.abs(X[:, a] - X[:, a].min()) < 1e-9) | (np.abs(X[:, a] - X[:, a].max()) < 1e-9)
        count *= np.where(on_side, 1.0, 2.0)
    return count * RHO * h**3 / 8


def hung_column(E, h, solver, **world):
    newton = q.NewtonConfig()
    if solver == "Pcg":
        newton.linear_solver = q.LinearSolverType.Pcg
        newton.pcg_max_iters = -1
    w = q.World(newton=newton, **world)
    V, F = box((0.0, 0.0, 0.0), SIZE)
    body = e.add_embedded_solid(w, V, F, h, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=0.3), RHO)
    top_faces = [i for i in range(len(F)) if np.all(V[F[i], 2] == SIZE[2])]
    e.attach_weak_pin(w, body, top_faces, V)
    return w, body, V, V[:, 2] == SIZE[2]


def step_all(w, body, V, top, steps):
    """Steps; returns the unconverged count, the largest corner gap and the last two positions."""
    unconverged, gap, xs = 0, 0.0, [q.fem.read_positions(w, body)]
    for _ in range(steps):
        w.step()
        unconverged += not w.last_report().converged
        gap = max(gap, np.abs(e.read_embedded_surface(w, body)[top] - V[top]).max())
        xs = [xs[-1], q.fem.read_positions(w, body)]
    return unconverged, gap, xs


# (E, voxel, linear solver). Every E 3e3 row fails on the code whose penalty
# stays at the rest modulus: Direct raises "factorize failed" from step 59
# (voxel 0.05) and 43 (voxel 0.025); Pcg ends 43 and 59 steps unconverged and
# loses the body. At E 1e3 the column stretches about nine times; with the
# penalty following the tangent alone, step 62 at voxel 0.025 ends unconverged
# after 20 iterations, and at voxel 0.05 the corners sag 0.62 h, which the
# traction's share of the penalty does not yet bring under h / 4 (a stiffer
# penalty does, but then stalls the E 3e3 column's projected Newton at its
# bounce): that row holds its corners within 0.65 h, as the README says.
# Quasi-static settling by E: (dt, steps, every step converges). From rest the
# E 1e3 column's first steps jump to six times its length; the same column held
# by fem.pin_face leaves one of those steps unconverged too, so there only the
# settled state is checked.
SETTLE = {3e3: (0.3, 60, True), 1e3: (0.1, 150, False)}
# (E, voxel, linear solver, largest corner gap over the voxel)
CASES = [
    (3e3, 0.05, "Direct", 0.25),
    (3e3, 0.025, "Direct", 0.25),
    (3e3, 0.05, "Pcg", 0.25),
    (3e3, 0.025, "Pcg", 0.25),
    (1e3, 0.05, "Direct", 0.65),
    (1e3, 0.025, "Direct", 0.25),
    (1e3, 0.05, "Pcg", 0.65),
    (1e3, 0.025, "Pcg", 0.25),
]


@pytest.mark.parametrize("E, h, solver, gap_bound", CASES)
def test_a_soft_column_stays_held_through_large_stretch_and_its_pin_carries_the_weight(E, h, solver, gap_bound):
    w, body, V, top = hung_column(E, h, solver, timestep=0.01)
    unconverged, gap, xs = step_all(w, body, V, top, 100)
    assert unconverged == 0
    assert gap < gap_bound * h
    # It did stretch: the top layer well past where the rest penalty held.
    assert np.ptp(xs[-1][:, 2]) > 2.5 * SIZE[2]

    if solver != "Direct":
        return  # the settled balance below does not depend on the linear solver
    dt, steps, all_converge = SETTLE[E]
    w, body, V, top = hung_column(E, h, solver, timestep=dt, time_stepping="quasi_static")
    m = node_masses(q.fem.read_positions(w, body), h)
    unconverged, gap, (x0, x1) = step_all(w, body, V, top, steps)
    if all_converge:
        assert unconverged == 0
    assert gap < gap_bound * h
    weight = G * m.sum()
    np.testing.assert_allclose(weight, G * RHO * np.prod(SIZE), rtol=1e-12)
    # Quasi-static: the step starts at rest, so m (x1 - x0) / dt^2 is the net force.
    pin_force = (m[:, None] * (x1 - x0)).sum(axis=0) / dt**2 + [0.0, 0.0, weight]
    assert abs(pin_force[2] - weight) < 0.01 * weight
    assert np.linalg.norm(pin_force[:2]) < 0.01 * weight
    assert np.ptp(x1[:, 2]) > 2.0 * SIZE[2]
