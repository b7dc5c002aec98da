"""Friction's lag is retaken in passes, each a Newton solve with its own iteration budget.

A stack of three 0.1 m affine cubes on a plane is knocked over by a fourth thrown at it (mu 0.5, dt 0.005): impacts,
rocking and sliding in one scene. Oracles: NewtonConfig.max_iters only bounds each pass, so caps of 20, 30 and 40
give the same states within the tolerance wherever every step converges; the reports say how many passes ran;
max_lag_passes=1 keeps each step's friction from its start and says when that lag had not settled.
"""
import numpy as np
import pytest

import _quoril as q

CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)

c = q.contact


def box(lo, hi):
    return np.array([[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]]
                     for k in range(8)], float)


def knocked_stack(v, scheme, newton=None, steps=50):
    """Each step's report and the thrown cube's surface after each step."""
    w = q.World(timestep=0.005, time_stepping=scheme, newton=newton or q.NewtonConfig())
    s, z, mu = 0.1, 1.5e-3, 0.5
    for _ in range(3):
        q.affine.add_affine_body(w, box((-s / 2, -s / 2, z), (s / 2, s / 2, z + s)), CUBE_F, density=1000.0,
                                 friction_mu=mu)
        z += s + 1.5e-3
    z -= s + 1.5e-3
    thrown = q.affine.add_affine_body(w, box((-0.35, -s / 2, z), (-0.25, s / 2, z + s)), CUBE_F, density=1000.0,
                                      friction_mu=mu)
    q.affine.set_velocity(w, thrown, np.array([v, 0.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    reports, states = [], []
    for _ in range(steps):
        w.step()
        reports.append(w.last_report())
        states.append(np.array(q.affine.surface(w, thrown)[0]))
    return reports, np.array(states)


@pytest.mark.parametrize("scheme", ["backward_euler", "bdf2"])
def test_the_iteration_cap_decides_nothing_where_every_step_converges(scheme):
    # A throw slow enough that every step's lag settles, at every cap (a faster one leaves its impact's step
    # unsettled, and then the cap may decide which of two lags the step ends with).
    runs = [knocked_stack(0.5, scheme, q.NewtonConfig(max_iters=cap), steps=80) for cap in (20, 30, 40)]
    # Only where every step converged and settled. A pass that ran out of its cap handed its state to the next
    # pass, which reaches the same fixed point within the tolerance by another path: the states agree to one
    # step's position tolerance (tolerance x dt).
    runs = [run for run in runs if all(r.converged and r.lag_converged for r in run[0])]
    assert len(runs) >= 2
    bound = q.NewtonConfig().tolerance * 0.005
    for reports, states in runs[1:]:
        assert np.abs(states - runs[0][1]).max() <= bound


@pytest.mark.parametrize("scheme", ["backward_euler", "bdf2"])
def test_the_reports_count_the_passes(scheme):
    reports, _ = knocked_stack(2.2, scheme)
    passes = [r.lag_passes for r in reports]
    assert min(passes) >= 1 and max(passes) <= q.NewtonConfig().max_lag_passes
    # The flight before the impact lags nothing new; the impact's steps retake.
    assert max(passes) > 1
    assert all(r.lag_converged for r in reports if r.converged and r.lag_passes < q.NewtonConfig().max_lag_passes)

    # One pass: the friction of each step's start, and no claim that it settled where it did not.
    single, _ = knocked_stack(2.2, scheme, q.NewtonConfig(max_lag_passes=1))
    assert all(r.lag_passes == 1 for r in single)
    assert any(not r.lag_converged for r in single)


def test_max_lag_passes_is_checked():
    with pytest.raises(ValueError, match="max_lag_passes must be >= 1, got 0"):
        q.NewtonConfig(max_lag_passes=0)
    assert q.NewtonConfig().max_lag_passes >= 1


@pytest.mark.parametrize("scheme", ["backward_euler", "bdf2"])
def test_the_default_passes_settle_the_lag_of_a_knocked_stack(scheme):
    # The lag converges linearly and the stack's impacts and rocking need many passes: at the default cap a step
    # whose lag has not settled is rare (the impact can cycle between two lags), where four passes leave many.
    def unsettled(newton=None):
        reports, _ = knocked_stack(2.0, scheme, newton, steps=150)
        assert all(r.converged for r in reports)
        return sum(not r.lag_converged for r in reports)

    default = unsettled()
    assert default <= 1
    assert unsettled(q.NewtonConfig(max_lag_passes=4)) > 5
