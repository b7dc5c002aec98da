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
from conftest import COLUMN_RHO as RHO, COLUMN_SIZE as SIZE, COLUMN_TOP as TOP, COLUMN_V as V, CUBE_F, hung_column

e = q.embedded
G = 9.81


def node_masses(X, h):
    # The voxels tile the box exactly: a node carries rho h^3 / 8 per hex it touches.
    count = np.ones(len(X))
    for a in range(3):
        on_side = (np.abs(X[:, a] - X[:, a].min()) < 1e-9) | (np.abs(X[:, a] - X[:, a].max()) < 1e-9)
        count *= np.where(on_side, 1.0, 2.0)
    return count * RHO * h**3 / 8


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
    w, body = hung_column(E, 0.3, h, solver=solver, timestep=0.01)
    unconverged, gap, xs = step_all(w, body, V, TOP, 100)
    assert unconverged == 0
    assert gap < gap_bound * h
    # It did stretch: the top layer well past where the rest penalty held.
    assert np.ptp(xs[-1][:, 2]) > 2.5 * SIZE[2]

    if solver != "Direct":
        return  # the settled balance below does not depend on the linear solver
    dt, steps, all_converge = SETTLE[E]
    w, body = hung_column(E, 0.3, h, solver=solver, timestep=dt, time_stepping="quasi_static")
    m = node_masses(q.fem.read_positions(w, body), h)
    unconverged, gap, (x0, x1) = step_all(w, body, V, TOP, steps)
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


def grid_box(n=(4, 4, 20)):
    """The column's surface with n[a] triangle pairs along axis a on every face, outward wound."""
    index, V, F = {}, [], []

    def vertex(p):
        key = tuple(np.round(p, 12))
        if key not in index:
            index[key] = len(V)
            V.append(p)
        return index[key]

    for axis in range(3):
        a1, a2 = [a for a in range(3) if a != axis]
        for side in (0, 1):
            for i in range(n[a1]):
                for j in range(n[a2]):
                    def at(ii, jj):
                        p = np.zeros(3)
                        p[axis], p[a1], p[a2] = SIZE[axis] * side, SIZE[a1] * ii / n[a1], SIZE[a2] * jj / n[a2]
                        return vertex(p)
                    quad = at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)
                    F += [[quad[0], quad[1], quad[2]], [quad[0], quad[2], quad[3]]]
    V, F = np.array(V), np.array(F, dtype=np.int32)
    centre = V.mean(axis=0)
    for k, (a, b, c) in enumerate(V[F]):
        if np.cross(b - a, c - a) @ ((a + b + c) / 3 - centre) < 0:
            F[k] = F[k][[0, 2, 1]]
    return V, F


# The two surfaces of the column: the 12-triangle box at voxel 0.05 and a
# 4 x 4 x 20 box at voxel 0.025.
SURFACES = {"box12": (lambda: (V, CUBE_F), 0.05), "grid": (grid_box, 0.025)}


def column(surface, solver, E=1e3, nu=0.3, max_iters=None, gamma=None, order="Linear", **world):
    make, h = SURFACES[surface]
    Vs, Fs = make()
    w, body = hung_column(E, nu, h, order, solver, gamma, max_iters, surface=(Vs, Fs), **world)
    return w, body, Vs, Vs[:, 2] == SIZE[2], h


def corner_gap(w, body, V, top):
    return np.abs(e.read_embedded_surface(w, body)[top] - V[top]).max()


# gamma 3, steps of 1/100 s: 70 on the box, 60 on the finer surface. The old code, whose stiffened penalty kept
# gamma's own margin, failed every row: on the 12-triangle box steps 55 to 58
# reported converged with the corners 1.1 to 2.0 voxels off, and from step 57
# the steps raised "factorize failed"; on the 4 x 4 x 20 surface Direct raised
# from step 53 and Pcg threw the body kilometres from step 52. Over 300 steps
# the box's corners now lag at most 0.93 h, as at the default gamma (0.92 h).
# Under BDF2 the old code let the box's corners pass a voxel within 70 steps and raised later. (surface, linear
# solver, largest corner gap over the voxel, integrator)
SMALL_GAMMA = [("box12", "Direct", 1.0, "backward_euler"), ("box12", "Pcg", 1.0, "backward_euler"),
               ("grid", "Direct", 0.25, "backward_euler"), ("grid", "Pcg", 0.25, "backward_euler"),
               ("box12", "Direct", 1.0, "bdf2"), ("box12", "Pcg", 1.0, "bdf2")]


@pytest.mark.parametrize("surface, solver, gap_bound, time_stepping", SMALL_GAMMA)
def test_a_small_gamma_holds_the_pin_through_large_stretch(surface, solver, gap_bound, time_stepping):
    w, body, V, top, h = column(surface, solver, gamma=3.0, timestep=0.01, time_stepping=time_stepping)
    for _ in range(70 if surface == "box12" else 60):
        w.step()  # raises nothing
        assert w.last_report().converged
        assert corner_gap(w, body, V, top) < gap_bound * h
    assert np.ptp(q.fem.read_positions(w, body)[:, 2]) > 2.5 * SIZE[2]


# One static step from rest, where the pin's stiffening starts at 1 and must
# follow the iterate within the solve. The old code raised "factorize failed"
# under Direct and let the pin go under Pcg (the body 17 and 505 times its
# length). The column stretches about 6.4 times at its top; a solve of that
# converges only linearly, as the same column on fem.pin_face does (268 and
# 287 iterations there), hence max_iters 400.
STATIC = [("box12", "Direct"), ("box12", "Pcg"), ("grid", "Direct"), ("grid", "Pcg")]


@pytest.mark.parametrize("surface, solver", STATIC)
def test_a_static_solve_of_a_soft_column_converges_with_the_pin_held(surface, solver):
    # The guard points do not act in a static world: acting on the iterates of the column stretching from rest,
    # they held the box's corners 0.44 voxel off and took 586 iterations (294 and 0.15 without them).
    w, body, V, top, h = column(surface, solver, max_iters=400, timestep=0.01, time_stepping="static")
    w.step()
    assert w.last_report().converged
    assert corner_gap(w, body, V, top) < 0.5 * h
    length = np.ptp(q.fem.read_positions(w, body)[:, 2])
    if surface != "box12" or solver != "Direct":
        assert 6.0 * SIZE[2] < length < 7.0 * SIZE[2]
        return
    # The same column held by fem.pin_face on its top nodes hangs as long.
    w2, held = hung_column(1e3, 0.3, h, max_iters=400, holder="pin_face", surface=SURFACES[surface][0](),
                           timestep=0.01, time_stepping="static")
    w2.step()
    assert w2.last_report().converged
    np.testing.assert_allclose(length, np.ptp(q.fem.read_positions(w2, held)[:, 2]), rtol=0.01)


# The least gamma attach_weak_pin takes grows with the material's
# lam / (lam + 2 mu) = q and the element order: 1.5 + 1.9 q^3 on linear hexes,
# 1.85 + 1.9 q^3 on quadratic ones, rounded up to hundredths, just above the
# least at which the column (pinned on whole voxel faces, the worst placement
# measured) is definite at rest. At the least gamma a column of E 1e5 steps
# 30 backward-Euler steps without raising (the code before the bound raised
# there, from nu 0.45: "factorize failed"; now the pin stiffens and a step
# or two may end unconverged) and a static step converges; at the gammas the
# earlier bound 2.1 + 2.4 q^2 took (2.1, 2.55, 3.71, 4.32) every step
# converges. That bound refused gammas at which the column held before it:
# 1.5 (nu 0), 2.1 (nu 0.3), 3.3 (nu 0.45).
# (element order, Poisson's ratio, the least gamma, a gamma at which every step converges)
LEAST_GAMMA = [("Linear", 0.0, 1.5, 2.1), ("Linear", 0.3, 1.65, 2.55), ("Linear", 0.45, 2.55, 3.71),
               ("Linear", 0.49, 3.19, 4.32), ("Quadratic", 0.0, 1.85, 2.1), ("Quadratic", 0.3, 2.0, 2.55)]


@pytest.mark.parametrize("order, nu, least, holds", LEAST_GAMMA)
def test_a_gamma_below_the_least_that_holds_is_refused_and_the_least_holds(order, nu, least, holds):
    with pytest.raises(ValueError, match=rf"gamma = {0.99 * least:g} is below {least:g}, the least that keeps"):
        hung_column(1e5, nu, 0.05, order, gamma=0.99 * least)
    for gamma in (least, holds):
        for stepping, steps in (("backward_euler", 30), ("static", 1)):
            w, body = hung_column(1e5, nu, 0.05, order, gamma=gamma, timestep=0.01, time_stepping=stepping)
            unconverged = 0
            for _ in range(steps):
                w.step()  # raises nothing
                unconverged += not w.last_report().converged
            assert unconverged <= (0 if gamma == holds or stepping == "static" else 2)
            assert corner_gap(w, body, V, TOP) < 0.1 * 0.05


# Near incompressibility (nu 0.49) the weak pin's penalty grows past 2 mu + lam, as lam^2 / mu: with 2 mu + lam
# alone the traction terms outgrew it. Steps of the E 1e3 column then converged slowly: on the 12-triangle box at
# voxel 0.05 up to 3 of 100 steps ended unconverged (linear hexes) and 28 (quadratic), and a static solve did not
# converge in 1500 iterations (linear) or raised "factorize failed" after every stiffening doubling (quadratic,
# gamma 10). (element order, linear solver, gamma, integrator, steps allowed to end unconverged of 100): on
# quadratic hexes the same column held by fem.pin_face ends 4 of these 100 steps unconverged, from the body alone
# (the weak pin now 5).
NEAR_INCOMPRESSIBLE = [("Linear", "Direct", 3.19, "backward_euler", 0), ("Linear", "Direct", None, "backward_euler", 0),
                       ("Linear", "Pcg", None, "backward_euler", 0), ("Linear", "Direct", 3.19, "bdf2", 0),
                       ("Quadratic", "Direct", None, "backward_euler", 8)]


@pytest.mark.parametrize("order, solver, gamma, time_stepping, unconverged_allowed", NEAR_INCOMPRESSIBLE)
def test_a_nearly_incompressible_column_steps_converged_with_its_pin_held(order, solver, gamma, time_stepping,
                                                                         unconverged_allowed):
    w, body, V, top, h = column("box12", solver, nu=0.49, gamma=gamma, timestep=0.01, time_stepping=time_stepping,
                                order=order)
    unconverged = 0
    for _ in range(100):
        w.step()  # raises nothing
        unconverged += not w.last_report().converged
        assert corner_gap(w, body, V, top) < h
    assert unconverged <= unconverged_allowed
    assert np.ptp(q.fem.read_positions(w, body)[:, 2]) > 2.5 * SIZE[2]


# A static solve of the nu 0.49 column: it converges with its corners within half a voxel, and hangs as long as on
# fem.pin_face, within the spread of that column's equilibria (on linear hexes 3.679 m straight and 3.709 m
# twisted, 0.8 % apart: HANG_RTOL). On quadratic hexes it converges within 400 iterations at gamma 10 and at the
# least gamma the call takes (3.54), where projecting the material's tangent in the pin's traction terms left it 424
# (Newton halving its steps to the end), and so does it on serendipity hexes (there, unconverged after 400).
HANG_RTOL = 0.01 + 0.008  # a percent, and the spread of the held column's equilibria


@pytest.mark.parametrize("order, gamma, max_iters", [("Linear", None, 1000), ("Quadratic", 10.0, 400),
                                                     ("Quadratic", 3.54, 400), ("QuadraticSerendipity", 10.0, 400)])
def test_a_static_solve_of_a_nearly_incompressible_column_converges_with_the_pin_held(order, gamma, max_iters):
    w, body, V, top, h = column("box12", "Direct", nu=0.49, gamma=gamma, max_iters=max_iters, timestep=0.01,
                                time_stepping="static", order=order)
    w.step()  # raises nothing
    assert w.last_report().converged
    assert corner_gap(w, body, V, top) < 0.5 * h
    w2, held = hung_column(1e3, 0.49, h, order, max_iters=3000, holder="pin_face", timestep=0.01,
                           time_stepping="static")
    w2.step()
    assert w2.last_report().converged
    np.testing.assert_allclose(np.ptp(q.fem.read_positions(w, body)[:, 2]),
                               np.ptp(q.fem.read_positions(w2, held)[:, 2]), rtol=HANG_RTOL)


# The same static solve under Pcg with the cap lifted (pcg_max_iters=-1). Its late Newton systems need 2.2 to 2.6
# times the column's 297 DOFs in conjugate-gradient iterations (condition about 3e5 after the diagonal scaling), so
# a cap of twice the DOF count stopped every one short: each direction then read as an unbounded step and the solve
# ended unconverged at 3000 iterations, though its corners had settled within 0.12 voxel. At least 1000 iterations
# it converges in about 1100, twice the same column on fem.pin_face under Pcg (about 570), and hangs as long as on
# fem.pin_face, within the spread of that column's equilibria (both solvers now end it at the straight one).
def test_a_static_pcg_solve_of_a_nearly_incompressible_column_converges_with_the_pin_held():
    w, body, V, top, h = column("box12", "Pcg", nu=0.49, max_iters=1300, timestep=0.01, time_stepping="static")
    w.step()  # raises nothing
    r = w.last_report()
    assert r.converged
    assert r.iterations <= 1300
    assert max(it.linear_iters for it in r.per_iteration) > 2 * q.fem.read_positions(w, body).size
    assert corner_gap(w, body, V, top) < 0.5 * h
    held = {}
    for solver in (q.LinearSolverType.Pcg, q.LinearSolverType.Direct):
        newton = q.NewtonConfig(max_iters=3000, linear_solver=solver, pcg_max_iters=-1)
        w2, b2 = hung_column(1e3, 0.49, h, holder="pin_face", newton=newton, timestep=0.01, time_stepping="static")
        w2.step()
        assert w2.last_report().converged
        held[solver] = (w2.last_report().iterations, np.ptp(q.fem.read_positions(w2, b2)[:, 2]))
    assert r.iterations <= 2.5 * held[q.LinearSolverType.Pcg][0]
    np.testing.assert_allclose(np.ptp(q.fem.read_positions(w, body)[:, 2]), held[q.LinearSolverType.Direct][1],
                               rtol=HANG_RTOL)
