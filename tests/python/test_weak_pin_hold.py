"""A weak pin at high Poisson ratios, after a throw, and the calls it refuses.

The column: a 0.1 x 0.1 x 0.5 m box of 12 triangles, StableNeoHookean, 1000 kg/m^3, hung by a weak pin on its top
face, dt 0.01. Each row is kept short (coarse voxels, few steps).
"""
import numpy as np
import pytest

import _quoril as q
from conftest import COLUMN_SIZE as SIZE, COLUMN_TOP as TOP, COLUMN_TOP_FACES as TOP_FACES, COLUMN_V as V, \
    CUBE_F as F, hung_column, newton_config

e = q.embedded


def column(E, nu, h, order="Linear", solver="Direct", gamma=None, max_iters=None, **world):
    return hung_column(E, nu, h, order, solver, gamma, max_iters, timestep=0.01, **world)


def gap(w, body, targets=V):
    return np.linalg.norm(e.read_embedded_surface(w, body)[TOP] - targets[TOP], axis=1).max()


# E 1e3, nu 0.45, voxel 0.05, default gamma: the pin's quadrature points sit where the top voxel faces' saddle mode
# vanishes, so the code before let that mode open: from step 46 steps reported converged with the corners up to
# 5.8 voxels off (233 of 300 steps), at gamma 3.71 and under BDF2 alike. Guard points at the pieces' corners hold it.
# nu 0.49 (voxel 0.025, and quadratic hexes at 0.05) raised "factorize failed" in 9 to 67 % of the steps.
# (nu, voxel, order, integrator, linear solver, steps)
HOLDS = [(0.45, 0.05, "Linear", "backward_euler", "Direct", 120),
         (0.45, 0.05, "Linear", "bdf2", "Direct", 120),
         (0.45, 0.05, "Linear", "backward_euler", "Pcg", 120),
         (0.49, 0.05, "Quadratic", "backward_euler", "Direct", 60)]


@pytest.mark.parametrize("nu, h, order, stepping, solver, steps", HOLDS)
def test_a_soft_column_near_incompressibility_keeps_its_pin_within_a_voxel_and_never_raises(
        nu, h, order, stepping, solver, steps):
    w, body = column(1e3, nu, h, order, solver, time_stepping=stepping)
    for _ in range(steps):
        w.step()  # raises nothing
        if w.last_report().converged:
            assert gap(w, body) < h
    assert np.ptp(q.fem.read_positions(w, body)[:, 2]) > 2.0 * SIZE[2]  # it did stretch


# One static step at nu 0.45 (the column stretches to 7 times its length): the code before raised "factorize
# failed" under Direct at gamma 10. It converges slowly, in 874 iterations.
def test_a_static_solve_at_nu_045_converges_with_the_pin_within_half_a_voxel():
    w, body = column(1e3, 0.45, 0.05, max_iters=1000, time_stepping="static")
    w.step()
    assert w.last_report().converged
    assert gap(w, body) < 0.5 * 0.05
    assert np.ptp(q.fem.read_positions(w, body)[:, 2]) > 6.0 * SIZE[2]



# A soft column on quadratic hexes at the least gamma the call takes (2.0 at nu 0.3): in its fourth step the body
# slides off the pin in the solve's last iterations, before the penalty, raised within the solve, pulls it back, and
# the step raises that the pin let go. The world was lost: every later step started from the same state and let go
# the same way. The step after a let-go starts with the pin stiffened for the gap it let go at, and holds. (Its fifth
# step creeps after a shortened Newton step: reported converged 1.8 times tolerance x dt from its solution when the
# rate was asked only right after a shortened step, it now ends unconverged, its pin held as before.)
def test_a_soft_quadratic_column_at_the_least_gamma_that_lets_go_once_holds_on_the_next_step():
    w, body = column(1e3, 0.3, 0.05, "Quadratic", gamma=2.0)
    raised = steps_raising(w, body, 8, ("the pin let go", "the next step starts with the pin stiffened"), 0.05,
                           held_from=4, converged_from=5)
    assert len(raised) <= 1


def steps_raising(w, body, steps, words, h, held_from=0, converged_from=None):
    """Steps the world: a step that raises says every one of words, and every other step from held_from on
    holds the pin within half a voxel, and converges from converged_from (held_from where None) on. The indices of
    the steps that raised."""
    converged_from = held_from if converged_from is None else converged_from
    raised = []
    for k in range(steps):
        try:
            w.step()
        except RuntimeError as ex:
            assert all(word in str(ex) for word in words), str(ex)
            raised.append(k)
            continue
        if k >= converged_from:
            assert w.last_report().converged
        if k >= held_from:
            assert gap(w, body) < 0.5 * h
    return raised


# A static step stops once a Newton step moves no node by more than tolerance x dt: 0.1 m at dt 100, two voxels of
# 0.05. The pin is a lagged quantity of the solve: a pass that ends with it let go past half a voxel raises it, and
# the next pass holds it. The soft column on conjugate gradients at nu 0.3, hanging, needs that: its first pass's
# minimiser holds the pin 0.50 voxel off at any tolerance. With a single pass (the classic one-solve lag) nothing is
# retaken: the step is reported unconverged in the pin's words, naming the passes among the cures, and the state
# stays finite. At nu 0.45 the first pass holds the pin (it used to pass at a saddle two voxels short, the pin let
# go; it is now asked where the solve would end). With its targets pulled up two voxels, the first pass used to pass
# the same way at a saddle; it now goes on to a state that holds the pin within that pass. Pulled targets put back
# are held in the next step.
@pytest.mark.parametrize("nu,pull,retakes", [(0.3, 0.0, True), (0.45, 0.0, False), (0.45, 2.0, False)],
                         ids=["hanging nu 0.3", "hanging nu 0.45", "pulled up 2 voxels"])
def test_a_static_step_holds_its_pin_within_half_a_voxel_or_is_not_reported_converged(nu, pull, retakes, capfd):
    h = 0.05
    targets = V + [0.0, 0.0, pull * h]

    def solve(passes=None):
        newton = newton_config("Pcg", 400)
        if passes is not None:
            newton.max_lag_passes = passes
        w, body = hung_column(1e3, nu, h, newton=newton, timestep=100.0, time_stepping="static")
        e.set_pin_targets(w, body, targets)
        capfd.readouterr()
        w.step()
        return w, body, capfd.readouterr().out

    w, body, out = solve()
    r = w.last_report()
    assert r.converged and r.lag_converged and (r.lag_passes > 1) == retakes, out
    assert gap(w, body, targets) < 0.5 * h
    if pull:  # the targets put back: the next step holds them
        e.set_pin_targets(w, body, V)
        w.step()
        assert w.last_report().converged
        assert gap(w, body) < 0.5 * h

    w, body, out = solve(passes=1)
    r = w.last_report()
    if not retakes:
        assert r.converged and gap(w, body, targets) < 0.5 * h, out
        return
    assert not r.converged and not r.lag_converged
    assert f"step 1 ended within the tolerance, but the weak pin of Entity{{{body}}} holds a point " in out, out
    assert "allow more lag passes (NewtonConfig(max_lag_passes=...))" in out
    assert np.isfinite(e.read_embedded_surface(w, body)).all()
    assert gap(w, body, targets) > 0.5 * h


# A stiffer column (E 1e5, nu 0.45, linear hexes) at the least gamma (2.55) under BDF2 at dt 5 ms, max_iters 30: in
# its 17th step a Newton direction of the matrix the soft pin makes nearly singular carried the pinned layer far off,
# where its stiffening grew past what the matrix can resolve, and the step failed to factorise. Every later step
# started from the same state and failed the same way (44 of 60 steps raised). Tried again unchanged, such a step
# starts with the pin stiffened by the doublings the failed solve made; the step that carried the layer off is now
# taken back where the stiffened pin puts it uphill, and every step holds.
def test_a_column_at_the_least_gamma_whose_matrix_failed_once_holds_on_the_next_step():
    h = 0.05
    w, body = hung_column(1e5, 0.45, h, "Linear", "Direct", 2.55, 30, timestep=0.005, time_stepping="bdf2")
    assert len(steps_raising(w, body, 30, ("factorize failed", "weak pin"), h)) <= 1


# The column on quadratic hexes at its least gamma (2.9) under BDF2 at dt 5 ms, its targets lifted 3 m after 5
# steps: that step's Newton matrix does not factorise with the pin's penalty doubled, and the step raises.
LIFTED = V + [0.0, 0.0, 3.0]


def lifted_column():
    w, body = hung_column(1e5, 0.45, 0.05, "Quadratic", "Direct", 2.9, 30, timestep=0.005, time_stepping="bdf2")
    for _ in range(5):
        w.step()
    return w, body


# Tried again unchanged, that step starts with the pin stiffened by the doublings its solve made, and steps.
def test_a_step_whose_matrix_failed_steps_when_tried_again_unchanged():
    w, body = lifted_column()
    e.set_pin_targets(w, body, LIFTED)
    with pytest.raises(RuntimeError, match="factorize failed"):
        w.step()
    for _ in range(3):
        w.step()
    assert np.isfinite(e.read_embedded_surface(w, body)).all()


# Its targets moved elsewhere after the failed step instead: the steps after it are those of a twin that reached the
# same state and never tried that step, to the bit.
def test_a_failed_factorisation_leaves_no_trace_on_a_step_with_other_targets():
    w, body = lifted_column()
    e.set_pin_targets(w, body, LIFTED)
    with pytest.raises(RuntimeError, match="factorize failed"):
        w.step()
    twin, twin_body = lifted_column()
    moved = V + [0.005, 0.0, 0.0]
    for world, b in ((w, body), (twin, twin_body)):
        e.set_pin_targets(world, b, moved)
        for _ in range(3):
            world.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, body), q.fem.read_positions(twin, twin_body))


# The same column, its targets lifted d for one step and put back. A pinned point nearly at rest whose targets jumped
# away counted as carried off by the body's momentum, so the pin let go only past the gap it began with: the lift step
# ended part of the way, unconverged, with the pinned face folded over 8 voxels from its targets (1 m under backward
# Euler), and every step after the put-back failed to factorise. The lift now raises that the pin let go and is taken
# back; after the put-back every step converges with the pin held, and a control body keeps falling.
@pytest.mark.parametrize("stepping, d", [("backward_euler", 1.0), ("backward_euler", 5.0), ("bdf2", 0.5),
                                         ("bdf2", 2.0)])
def test_targets_lifted_far_at_rest_let_go_and_the_column_goes_on(stepping, d):
    w, body = hung_column(1e5, 0.45, 0.05, "Quadratic", "Direct", 2.9, 30, timestep=0.005, time_stepping=stepping)
    control = e.add_embedded_solid(w, V + [1.0, 0.0, 0.0], F, 0.05,
                                   q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    for _ in range(5):
        w.step()
    before = q.fem.read_positions(w, body).copy()
    e.set_pin_targets(w, body, V + [0.0, 0.0, d])
    with pytest.raises(RuntimeError, match="so the pin let go of it"):
        w.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, body), before)
    e.set_pin_targets(w, body, V)
    for _ in range(10):
        z = q.fem.read_positions(w, control)[:, 2].mean()
        w.step()
        assert w.last_report().converged
        assert q.fem.read_positions(w, control)[:, 2].mean() < z
    assert gap(w, body) < 0.5 * 0.05
    # The raised step left nothing behind: a twin that never saw the lift steps to the same bits.
    twin, twin_body = hung_column(1e5, 0.45, 0.05, "Quadratic", "Direct", 2.9, 30, timestep=0.005,
                                  time_stepping=stepping)
    e.add_embedded_solid(twin, V + [1.0, 0.0, 0.0], F, 0.05, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3),
                         1000.0)
    for _ in range(15):
        twin.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, body), q.fem.read_positions(twin, twin_body))


# Static steps of the soft nu 0.45 column on conjugate gradients at the default gamma, its targets driven sideways
# (x += 0.05 sin 2 pi t, t = 0.01 s a step): conjugate gradients past the pin's non-positive curvature returned a
# direction that climbed, and the second step held its position, unconverged and 0.74 voxel off. Such a direction
# now stiffens the pin, as a failed factorisation does on the direct solver, and the column ends as on that solver.
def test_a_driven_static_column_on_conjugate_gradients_steps_as_on_the_direct_solver():
    h = 0.05
    lengths = {}
    for solver in ("Pcg", "Direct"):
        w, body = hung_column(1e3, 0.45, h, solver=solver, max_iters=400, timestep=0.01, time_stepping="static")
        for k in (1, 2):
            targets = V.copy()
            targets[:, 0] += 0.05 * np.sin(2.0 * np.pi * 0.01 * k)
            e.set_pin_targets(w, body, targets)
            w.step()
            r = w.last_report()
            assert r.converged and not any(it.line_search_failed for it in r.per_iteration), (solver, k)
            assert gap(w, body, targets) < 0.5 * h
        lengths[solver] = np.ptp(q.fem.read_positions(w, body)[:, 2])
    assert lengths["Pcg"] == pytest.approx(lengths["Direct"], rel=2e-3)
    assert lengths["Pcg"] > 6.0 * SIZE[2]  # it did stretch


# The hanging nu 0.3 column of the test above, stepped on under the same targets: the stiffening a solve raised its
# pin to carries into the next static solves, and a start left with the pin let go raises it again. With a single
# pass a step cannot raise it within itself: the first step ends with it let go, unconverged, and the offset shrinks
# until the pin holds, converged (from the second step). With the default passes every step holds it.
def test_a_static_column_whose_pin_let_go_holds_it_in_the_steps_after():
    h = 0.05
    for passes, held_from in ((1, 1), (None, 0)):
        newton = newton_config("Pcg", 400)
        if passes is not None:
            newton.max_lag_passes = passes
        w, body = hung_column(1e3, 0.3, h, newton=newton, timestep=100.0, time_stepping="static")
        gaps = []
        for step in range(6):
            w.step()
            gaps.append(gap(w, body))
            if step >= held_from:
                assert w.last_report().converged, (passes, gaps)
                assert gaps[-1] < 0.5 * h, (passes, gaps)
            else:
                assert not w.last_report().converged, (passes, gaps)
                assert gaps[-1] > 0.5 * h, (passes, gaps)
        if passes == 1:
            assert all(b < a for a, b in zip(gaps[:held_from + 1], gaps[1:held_from + 1])), gaps


# Targets thrown up d for one step and set back (E 1e5, nu 0.3): the code before ended the 3 m throw unconverged
# with the top at 3.6 m, and then every later step raised. Now the throw step either holds or raises and is taken
# back; afterwards the column steps on, converged, with its pin held.
@pytest.mark.parametrize("d", [3.0, 30.0])
def test_a_pin_thrown_far_and_put_back_goes_on(d):
    w, body = column(1e5, 0.3, 0.05)
    control, control_body = column(1e5, 0.3, 0.05)
    for _ in range(19):
        w.step()
        control.step()
    e.set_pin_targets(w, body, V + [0.0, 0.0, d])
    raised = False
    try:
        w.step()
    except RuntimeError:
        raised = True
    e.set_pin_targets(w, body, V)
    for _ in range(30):
        w.step()
        control.step()
        if raised:  # a step taken back leaves nothing the next ones read
            assert np.array_equal(e.read_embedded_surface(w, body), e.read_embedded_surface(control, control_body))
    assert w.last_report().converged
    assert gap(w, body) < 0.05


# Targets thrown up d for one step and set back (nu 0.3), beside a free control body. The code before ended the E 1e7
# throws of 10 and 30 m with the column following at 1000 m/s and more, and then raised at every later step ("the pin
# let go"): the put-back step's first iterate stretched the pinned layer under the traction term's pull, which grew
# with the gap (hundreds of voxels), the stiffening that followed that strain grew 1e11 times within the solve, and
# the body never came back. Now the throw either holds or raises and is taken back; after the put-back no step raises,
# the pinned face comes back within half a voxel and the control body keeps falling.
THROWS = [(E, d) for E in (1e5, 1e7) for d in (0.5, 10.0, 30.0, 1000.0)]


@pytest.mark.parametrize("E, d", THROWS)
def test_a_pin_thrown_far_and_put_back_comes_back(E, d):
    w, body = column(E, 0.3, 0.05)
    free = e.add_embedded_solid(w, V + [1.0, 0.0, 0.0], F, 0.05,
                                q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    for _ in range(19):
        w.step()
    before = e.read_embedded_surface(w, body).copy()
    e.set_pin_targets(w, body, V + [0.0, 0.0, d])
    try:
        w.step()
    except RuntimeError as ex:
        assert "the pin let go" in str(ex) or "factorize failed" in str(ex)
        np.testing.assert_array_equal(e.read_embedded_surface(w, body), before)  # taken back
    e.set_pin_targets(w, body, V)
    gaps = []
    for _ in range(40):
        z = q.fem.read_positions(w, free)[:, 2].mean()
        w.step()  # raises nothing
        assert q.fem.read_positions(w, free)[:, 2].mean() < z  # the control body keeps falling
        gaps.append(gap(w, body))
    assert max(gaps[-10:]) < 0.5 * 0.05


# A stiff column (E 1e7, nu 0.3) under BDF2, its targets thrown up 3 m for one step and put back: it swings back
# stretched and buckling, where the projected elastic tangent clamps the layer's negative curvatures. Newton then
# crawled with full steps that fell short, and 49 of the 60 steps after the put-back ended unconverged, the last of
# them at the 59th. With the exact tangent wherever the projection clamps (its projected one only where the
# assembled matrix is indefinite), every step from the 20th on converges.
def test_a_stiff_column_thrown_and_put_back_under_bdf2_settles_its_steps():
    w, body = column(1e7, 0.3, 0.05, time_stepping="bdf2")
    for _ in range(19):
        w.step()
    e.set_pin_targets(w, body, V + [0.0, 0.0, 3.0])
    w.step()
    e.set_pin_targets(w, body, V)
    converged = []
    for _ in range(60):
        w.step()
        converged.append(w.last_report().converged)
    assert all(converged[19:]), converged
    assert gap(w, body) < 0.5 * 0.05


# Gammas at which the column held on the code before the last change, refused by it; accepted and held now.
# (nu, E, gamma, integrator)
HELD_BEFORE = [(0.0, 1e5, 1.5, "backward_euler"), (0.3, 1e5, 2.1, "backward_euler"),
               (0.45, 1e5, 3.3, "backward_euler"), (0.45, 1e7, 3.0, "bdf2"), (0.45, 1e7, 3.0, "static")]


@pytest.mark.parametrize("nu, E, gamma, stepping", HELD_BEFORE)
def test_a_gamma_that_held_before_is_accepted_and_holds(nu, E, gamma, stepping):
    w, body = column(E, nu, 0.05, gamma=gamma, time_stepping=stepping)
    for _ in range(1 if stepping == "static" else 30):
        w.step()
        assert w.last_report().converged
    assert gap(w, body) < 0.1 * 0.05


def test_a_second_weak_pin_on_one_body_is_refused_and_the_world_goes_on():
    w, body = column(1e5, 0.3, 0.05)
    other = e.add_embedded_solid(w, V + [1.0, 0.0, 0.0], F, 0.05, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    with pytest.raises(ValueError, match="already carries a weak pin, and a body carries at most one"):
        e.attach_weak_pin(w, body, TOP_FACES, V + [0.0, 0.0, 1.0], gamma=20.0)
    np.testing.assert_array_equal(e.pin_targets(w, body), V)
    z0 = q.fem.read_positions(w, other)[:, 2].mean()
    for _ in range(5):
        w.step()
    assert q.fem.read_positions(w, other)[:, 2].mean() < z0 - 1e-3  # the free body falls
    assert gap(w, body) < 0.01 * 0.05  # the first pin holds


@pytest.mark.parametrize("surface, message", [
    ("open", r"edge \(\d+, \d+\) is used by 1 triangle; the surface must be closed"),
    ("inward", r"the surface encloses 0.005 m\^3 with its normals pointing in"),
])
def test_an_open_or_inward_surface_is_refused_and_the_world_goes_on(surface, message):
    w = q.World(timestep=0.01)
    control = e.add_embedded_solid(w, V, F, 0.05, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    bad = F[:-1] if surface == "open" else F[:, [0, 2, 1]]
    with pytest.raises(ValueError, match=message):
        e.add_embedded_solid(w, V + [1.0, 0.0, 0.0], bad, 0.05, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    z0 = q.fem.read_positions(w, control)[:, 2].mean()
    for _ in range(3):
        w.step()
    assert q.fem.read_positions(w, control)[:, 2].mean() < z0 - 1e-4


# The same at max_iters 2, where the thrown step's solve ends unconverged before the step raises: that solve's mark
# (the next solve must measure its rate before it may pass) goes back with the step. Kept, it made every later step of
# this world take other iterations than the control's.
@pytest.mark.parametrize("d", [10.0, 30.0])
def test_a_pin_thrown_far_and_put_back_at_a_low_cap_goes_on_as_if_never_thrown(d):
    w, body = column(1e5, 0.3, 0.05, max_iters=2)
    control, control_body = column(1e5, 0.3, 0.05, max_iters=2)
    for _ in range(2):
        w.step()
        control.step()
    e.set_pin_targets(w, body, V + [0.0, 0.0, d])
    with pytest.raises(RuntimeError):
        w.step()
    e.set_pin_targets(w, body, V)
    for _ in range(10):
        w.step()
        control.step()
        assert w.last_report().iterations == control.last_report().iterations
        assert np.array_equal(e.read_embedded_surface(w, body), e.read_embedded_surface(control, control_body))
