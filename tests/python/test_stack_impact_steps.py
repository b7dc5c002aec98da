"""Impact steps of a knocked-over stack under BDF2: two rules for solves that are still going late.

Three 0.1 m affine cubes stacked on a plane are knocked over by a fourth (mu 0.5, dt 0.005).

A late full step along which the energy curves far less than its Newton model may be lengthened. In some impact
steps the lower cubes rock on each other: the contact bends the energy down along that motion where the barrier's
projected matrix does not, and full Newton steps moved every cube by the same small amount an iteration until the
solve ran out of iterations. Oracles: the step's own report (it converges; every lengthened step is a late one,
lowers the energy and leaves the line search's first trial at the full step) and backward Euler, which never
lengthens a step.

Friction that feeds the thrown cube is shed at the first iterate near convergence once no later convergence could
retake, not at the convergence: shed there, at the 11th to 15th iteration, the changed function did not settle in
the iterations left. Oracles: the shed iteration's place, residual and energy (friction taken off lowers it), and
convergence under the solver's own tolerance.
"""
import numpy as np
import pytest

import _quoril as q

CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)

c = q.contact

# The iteration (counted from 0) from which a BDF2 line search may go past the full step.
LATE = 14


def box(lo, hi):
    return np.array([[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]]
                     for k in range(8)], float)


def knocked_stack(v, scheme):
    w = q.World(timestep=0.005, time_stepping=scheme)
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
    return w


def lengthened(report):
    return [it for it in report.per_iteration if it.step_size > 1.0]


# Throw speed and the impact step (1-based) that crawled to max_iters with full steps before.
@pytest.mark.parametrize("v, step", [(2.2, 19), (2.35, 18)])
def test_crawling_impact_step_converges(v, step):
    q.set_max_threads(2)
    w = knocked_stack(v, "bdf2")
    for _ in range(step - 1):
        w.step()
        r = w.last_report()
        for it in lengthened(r):
            assert it.iter >= LATE
    w.step()
    r = w.last_report()
    assert r.converged, f"step {step} ended unconverged, residual {r.final_residual:.3e}"
    assert r.final_residual < q.NewtonConfig().tolerance
    assert r.iterations < q.NewtonConfig().max_iters
    longer = lengthened(r)
    assert longer, "the step converged without a lengthened step: the scene no longer exercises the rule"
    for it in longer:
        assert it.iter >= LATE
        assert it.initial_step_size == 1.0 and it.bt_iters == 0
        assert it.accepted_energy < it.energy
        # Doubled from the full step: a power of two, at most 16.
        assert it.step_size in (2.0, 4.0, 8.0, 16.0)


def test_backward_euler_never_lengthens():
    q.set_max_threads(2)
    w = knocked_stack(2.2, "backward_euler")
    for _ in range(40):
        w.step()
        assert not lengthened(w.last_report())


# Throw speed and the impact step (1-based) that shed at its convergence and ran out before.
@pytest.mark.parametrize("v, step", [(1.65, 26), (1.8, 24), (2.8, 16)])
def test_feeding_friction_shed_near_convergence_settles(v, step):
    q.set_max_threads(2)
    cfg = q.NewtonConfig()
    w = knocked_stack(v, "bdf2")
    for _ in range(step):
        w.step()
    r = w.last_report()
    assert r.converged, f"step {step} ended unconverged, residual {r.final_residual:.3e}"
    assert r.final_residual < cfg.tolerance
    # A change of the function ends an iteration with step size 0.
    changes = [k for k, it in enumerate(r.per_iteration) if it.step_size == 0.0]
    assert len(changes) == 1
    k = changes[0]
    it = r.per_iteration[k]
    # Not converged there, but within 100 tolerances of it ...
    assert cfg.tolerance <= it.residual < 100.0 * cfg.tolerance
    # ... and where a convergence at the next iteration would leave no room for a retake.
    assert cfg.max_iters - (k + 2) < k + 1
    # Friction taken off: the energy at the same state fell, and the solve went on from there.
    assert it.energy == it.accepted_energy
    assert it.energy < r.per_iteration[k - 1].accepted_energy
    assert r.per_iteration[k + 1].energy == it.energy
