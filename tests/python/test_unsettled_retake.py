"""A BDF2 solve whose friction retake settles only at its last iteration, or not at all, ends converged.

Friction's normal forces are retaken at a converged state when they moved; the solve then goes on with the new
function. A shell square (its default bending) landing with mu 1.5 (tilt 20 degrees, dt 0.005) was retaken late in
its 55th step and crawled after it to the last iteration. The state its last iteration reaches is tested too: there
it has converged under the retaken friction, and the step ends there. A retake that the last iteration has not
settled either is taken back: the state of the retake had converged under the friction the step started with, which
fed nothing there, so that is where such a step ends (the solver's own tests build one).
A stack of three cubes knocked over by a fourth ended impact steps unconverged alike. Oracles: the iterate each
Newton system was assembled at, the residual of the iteration that retook, and drops that never end a step
unconverged.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import triangle_grid

CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)

c = q.contact
G = 9.81


class States(q.SolverObserver):
    """The state each Newton system of the latest step was assembled at."""

    def __init__(self):
        super().__init__()
        self.x = []

    def wants_linear_system(self):
        return True

    def on_linear_system(self, r):
        self.x.append(np.array(r.x))


def shell_drop(dt, tilt, mu, steps, quadratic=True):
    """A 0.1 m square of 4 x 4 cells (quadratic or default bending, no self-contact), tilted about y, its lowest
    point 5 cm above a contact plane; yields each step's report, the systems' states and the final positions."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping="bdf2")
    V0, F = triangle_grid(np.linspace(-0.05, 0.05, 5), np.linspace(-0.05, 0.05, 5))
    cfg = q.shells.ShellConfig()
    if quadratic:
        cfg.bending_model = q.shells.BendingModel.QuadraticLagrange
    a = math.radians(tilt)
    R = np.array([[math.cos(a), 0.0, math.sin(a)], [0.0, 1.0, 0.0], [-math.sin(a), 0.0, math.cos(a)]])
    V = V0 @ R.T
    V += np.array([0.013, 0.021, 0.05 - V[:, 2].min()])
    b = q.shells.add_shell(w, V0, F.astype(np.int32), cfg, friction_mu=mu)
    q.shells.set_initial_positions(w, b, V)
    c.set_self_contact(w, b, False)
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    states = States()
    w.set_observer(states)
    for _ in range(steps):
        states.x = []
        w.step()
        yield w.last_report(), states.x, np.asarray(q.shells.read_positions(w, b))


def test_a_retake_that_settles_late_or_not_at_all_ends_the_step_converged():
    full = []
    for k, (r, xs, X) in enumerate(shell_drop(0.005, 20.0, 1.5, 60, quadratic=False)):
        assert r.converged, k + 1
        assert X[:, 2].min() > 0.0
        if r.iterations < q.NewtonConfig().max_iters:
            continue
        # A full solve that converged after a retake late in it.
        retakes = [it.iter for it in r.per_iteration if it.step_size == 0.0]
        assert retakes, k + 1
        assert r.final_residual < q.NewtonConfig().tolerance
        after = [xs[i + 1][:X.size] for i in retakes]
        if r.final_residual in [r.per_iteration[i].residual for i in retakes]:
            # Taken back: the next system was assembled at the retake's state, and the step ends there, bit for
            # bit (the default bending's directors follow the positions in the state).
            assert any(np.array_equal(X.ravel(), x) for x in after), k + 1
        else:
            # Settled at the last iteration: tested there, one system more than iterations.
            assert len(xs) == r.iterations + 1, k + 1
            assert not any(np.array_equal(X.ravel(), x) for x in after), k + 1
        full.append(k + 1)
    assert full == [55]


def test_a_long_solve_that_settles_its_retake_keeps_it():
    """The same drop at mu 1.5 retakes late in long solves that settle in time: those end at the new minimum."""
    long_steps = 0
    for r, xs, X in shell_drop(0.005, 30.0, 1.5, 80):
        assert r.converged
        retakes = [it.iter for it in r.per_iteration if it.step_size == 0.0]
        if not retakes or r.iterations < 10:
            continue
        long_steps += 1
        assert r.final_residual < q.NewtonConfig().tolerance
        # Converged on after the last retake: the final state is none of the retakes' states.
        assert not any(np.array_equal(X.ravel(), xs[i + 1]) for i in retakes)
    assert long_steps > 0


def box(lo, hi):
    return np.array([[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]]
                     for k in range(8)], float)


def knocked_stack(v):
    """Three affine 0.1 m cubes (1 kg, mu 0.5) stacked on a plane, a fourth thrown at the top one at v m/s."""
    w = q.World(timestep=0.005, time_stepping="bdf2")
    s, z = 0.1, 1.5e-3
    for _ in range(3):
        q.affine.add_affine_body(w, box((-s / 2, -s / 2, z), (s / 2, s / 2, z + s)), CUBE_F, density=1000.0,
                                 friction_mu=0.5)
        z += s + 1.5e-3
    z -= s + 1.5e-3
    thrown = q.affine.add_affine_body(w, box((-0.35, -s / 2, z), (-0.25, s / 2, z + s)), CUBE_F, density=1000.0,
                                      friction_mu=0.5)
    q.affine.set_velocity(w, thrown, np.array([v, 0.0, 0.0]))
    c.enable(w, c.Config(dhat=1e-3))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.5)
    return w


# Throws with a step that retakes and runs to the last iteration. Such steps ended unconverged after a retake at an
# earlier converged state (1.65 m/s step 88 and 1.85 m/s step 85, before BDF2 solves waited for friction's lagged
# loads to match the model's balance; the stack's path is chaotic, and the throws below are this build's).
@pytest.mark.parametrize("v, step", [(1.7, 117), (2.25, 146)])
def test_a_stack_impact_step_whose_retake_settles_late_ends_converged(v, step):
    w = knocked_stack(v)
    for _ in range(step):
        w.step()
    r = w.last_report()
    assert r.converged
    assert r.iterations == q.NewtonConfig().max_iters
    assert any(it.step_size == 0.0 for it in r.per_iteration)
    assert r.final_residual < q.NewtonConfig().tolerance
