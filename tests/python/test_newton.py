"""What the Newton solve of a step keeps and refuses, seen from Python."""

import math

import numpy as np
import pytest

import _quoril as q

a = q.affine


def snh():
    return q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)


def beam():
    return q.make_beam_hex_mesh((0.2, 0.1, 0.1), (2, 1, 1))


def cube_surface(center, side):
    """Closed outward triangle surface of an axis-aligned cube."""
    V = np.array([[(i & 1), (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], float) - 0.5
    F = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                  [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]], dtype=np.int32)
    return V * side + np.asarray(center, float), F


@pytest.mark.parametrize("speed", [5e-4, 0.5])
def test_a_body_slower_than_the_tolerance_still_drifts(speed):
    h = 1.0 / 60.0
    w = q.World(timestep=h, gravity=(0.0, 0.0, 0.0))
    body = q.fem.add_hex_solid(w, beam(), snh(), 1000.0)
    x0 = q.fem.read_positions(w, body)
    v = np.tile([speed, -0.5 * speed, 0.0], (len(x0), 1))
    q.fem.set_velocity(w, body, v)
    for _ in range(60):
        w.step()
        assert w.last_report().converged
    np.testing.assert_allclose(q.fem.read_positions(w, body), x0 + 60 * h * v, rtol=0, atol=1e-12)


def test_a_poisoned_parameter_raises_on_the_next_step_and_the_world_steps_once_mended():
    w = q.World(timestep=0.02, gravity=(0.0, 0.0, -9.81))
    V, F = cube_surface((0.5, 0.0, 0.0), 0.2)
    hinged = a.add_affine_body(w, V, F)
    act = a.add_actuator(w, a.add_revolute_joint(w, hinged, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0)), 1e4)
    control = q.fem.add_hex_solid(w, beam(), snh(), 1000.0)
    a.set_actuator_target(w, act, 0.2)
    for _ in range(3):
        w.step()
    hinged_before = a.surface(w, hinged)[0].copy()
    control_before = q.fem.read_positions(w, control)

    try:
        a.set_actuator_target(w, act, float("nan"))
    except ValueError:
        pass  # refused at the setter: the world never holds the NaN
    else:
        with pytest.raises(RuntimeError, match=r"not finite at the start of iteration 0 \(.*\"affine_revolute_actuator\": "
                                               r"energy nan, gradient not finite"):
            w.step()
        # Nothing of the failed step reached the world.
        np.testing.assert_array_equal(a.surface(w, hinged)[0], hinged_before)
        np.testing.assert_array_equal(q.fem.read_positions(w, control), control_before)

    a.set_actuator_target(w, act, 0.2)
    w.step()
    assert w.last_report().converged
    assert np.abs(q.fem.read_positions(w, control) - control_before).max() > 1e-3  # it keeps falling


def test_unused_vertices_stay_put_and_mirrored_elements_are_refused(capfd):
    m = beam()
    V = np.vstack([np.asarray(m.vertices), [[3.0, 3.0, 3.0]]])
    H = np.asarray(m.hexes, dtype=np.int32)
    w = q.World(timestep=0.01)
    body = q.fem.add_hex_solid(w, q.make_hex_mesh(V, H), snh(), 1000.0)
    out = capfd.readouterr().out
    assert "fem::add_hex_solid: 1 vertices are used by no element (the first is vertex 12)" in out
    for _ in range(3):
        w.step()
    x = q.fem.read_positions(w, body)
    np.testing.assert_array_equal(x[12], [3.0, 3.0, 3.0])
    assert (x[:12, 2] - V[:12, 2]).max() < -1e-3  # the rest falls

    mirrored = H.copy()
    mirrored[1] = mirrored[1][[4, 5, 6, 7, 0, 1, 2, 3]]
    w2 = q.World()
    with pytest.raises(ValueError, match=r"^fem::add_hex_solid: element 1 has a non-positive rest volume \(-0\.001\)$"):
        q.fem.add_hex_solid(w2, q.make_hex_mesh(np.asarray(m.vertices), mirrored), snh(), 1000.0)
    assert not w2.alive(0)


PCG = q.LinearSolverType.Pcg


@pytest.mark.parametrize("newton, gravity", [
    (q.NewtonConfig(), -9.81),
    (q.NewtonConfig(linear_solver=PCG), -9.81),
    (q.NewtonConfig(linear_solver=PCG, pcg_max_iters=2), -9.81),
    # Near rest a capped solve leaves a direction far below the tolerance.
    (q.NewtonConfig(linear_solver=PCG, pcg_max_iters=2), -1e-6),
    (q.NewtonConfig(linear_solver=PCG, pcg_max_iters=-1), -9.81),
    (q.NewtonConfig(linear_solver=PCG, pcg_max_iters=2, criterion=q.ConvergenceCriterion.VelocityAvgL2), -1e-6),
    (q.NewtonConfig(criterion=q.ConvergenceCriterion.GradientInfNorm, tolerance=1e-9, max_iters=3), -9.81),
], ids=["direct", "pcg", "pcg-capped", "pcg-capped-near-rest", "pcg-uncapped", "pcg-capped-avg-near-rest",
        "gradient-capped"])
def test_the_reported_residual_is_the_one_the_convergence_test_used(newton, gravity):
    # The report must never show a residual below the tolerance for a step it
    # calls unconverged, nor the reverse.
    w = q.World(timestep=0.01, gravity=(0.0, 0.0, gravity), newton=newton)
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (8, 2, 2)), snh(), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    verdicts = []
    for _ in range(4):
        w.step()
        r = w.last_report()
        verdicts.append(r.converged)
        assert r.converged == (r.final_residual < newton.tolerance), (r.converged, r.final_residual)
        for it in r.per_iteration:
            assert not it.residual < newton.tolerance
    capped = newton.pcg_max_iters == 2 or newton.max_iters == 3
    assert not any(verdicts) if capped else all(verdicts)


GRAD = q.ConvergenceCriterion.GradientInfNorm
# (time stepping, Newton settings, text the warning must hold). A static step has no inertia, so a smaller time step
# only tightens the velocity criteria's position tolerance (tolerance x dt); the warning used to advise it anyway.
UNCONVERGED_REMEDIES = [
    ("static", dict(max_iters=3),
     "; raise NewtonConfig(max_iters=...) above 3 or loosen the position tolerance, tolerance x dt = 1e-05 m here, "
     "with a larger time step or NewtonConfig(tolerance=...) (a static step has no inertia: a smaller time step only "
     "tightens it)"),
    # Below what rounding lets the line search resolve (a static solve reaches 4e-15 m/s and 4e-16 N here): it stops
    # without descent.
    ("static", dict(tolerance=1e-15, max_iters=200),
     " (the line search found no descent), residual"),
    ("static", dict(tolerance=1e-17, max_iters=200, criterion=GRAD), "; loosen NewtonConfig(tolerance=...)"),
    ("backward_euler", dict(max_iters=1), "; raise NewtonConfig(max_iters=...) above 1 or take a smaller time step"),
]


@pytest.mark.parametrize("time_stepping, newton, expected", UNCONVERGED_REMEDIES,
                         ids=["static-max-iters", "static-held", "static-gradient", "dynamic-max-iters"])
def test_a_static_worlds_unconverged_warning_does_not_advise_a_smaller_time_step(time_stepping, newton, expected,
                                                                                   capfd):
    w = q.World(timestep=0.01, time_stepping=time_stepping, newton=q.NewtonConfig(**newton))
    mesh = q.make_beam_hex_mesh((0.02, 0.001, 0.001), (20, 1, 1))  # sags 4.8 mm, a quarter of its length
    body = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=3e5, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    capfd.readouterr()
    w.step()
    assert not w.last_report().converged
    lines = [s for s in capfd.readouterr().out.splitlines() if "ended unconverged" in s]
    assert len(lines) == 1 and expected in lines[0], lines
    if time_stepping != "static":
        return
    assert "smaller time step" not in lines[0].replace("a smaller time step only tightens it", "")
    if newton.get("criterion") == GRAD:
        assert "time step" not in lines[0]
    else:
        assert lines[0].endswith(", with a larger time step or NewtonConfig(tolerance=...) (a static step has no "
                                 "inertia: a smaller time step only tightens it)")


def static_cantilever(dt, tolerance):
    w = q.World(timestep=dt, time_stepping="static", newton=q.NewtonConfig(tolerance=tolerance, max_iters=100))
    mesh = q.make_beam_hex_mesh((0.02, 0.001, 0.001), (20, 1, 1))
    body = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=3e5, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    w.step()
    assert w.last_report().converged
    return q.fem.read_positions(w, body), w.last_report().iterations


def test_a_static_solve_depends_on_the_time_step_only_through_tolerance_times_dt():
    # The velocity criterion stops once no node would move more than tolerance x dt; nothing else in a static
    # step sees dt. The 2 cm cantilever sags 4.8 mm. A state that passes lies within tolerance x dt of the
    # minimiser (1.4 to 3.2 times that when only the steps right after a shortened one asked the rate: at 1e-3 m
    # one iteration stopped it at a third of the sag; its steps on the exact curvature now pass within 1e-10 m).
    sag = {}
    for product in (1e-3, 1e-4, 1e-5, 1e-6, 1e-9):
        runs = [static_cantilever(dt, product / dt) for dt in (0.001, 0.01, 1.0)]
        for x, iters in runs[1:]:
            np.testing.assert_array_equal(x, runs[0][0])
            assert iters == runs[0][1]
        sag[product] = -runs[0][0][:, 2].min()
    exact = sag[1e-9]
    assert exact == pytest.approx(4.816e-3, rel=1e-3)
    # A looser position tolerance ends no nearer the minimiser, and within that tolerance of it.
    products = (1e-3, 1e-4, 1e-5, 1e-6)
    gaps = [exact - sag[p] for p in products]
    assert all(a >= b for a, b in zip(gaps, gaps[1:]))
    assert all(0.0 < gap <= p for gap, p in zip(gaps, products)), gaps
