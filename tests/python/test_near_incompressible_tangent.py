"""Nearly incompressible bodies (nu 0.49, and nu 0.45 in a static world) take the material's exact tangent.

The E 1e3 column of 12 triangles (0.1 x 0.1 x 0.5 m, StableNeoHookean, 1000 kg/m^3, dt 0.01) hangs by a weak pin
on its top face or by fem.pin_face. It stretches its top voxel layer eight-fold and more. With every point's
tangent projected, that layer's negative twist and flip curvatures (the pressure times the curvature of det F,
down to -600 mu) were clamped, though its neighbours hold them in the assembled matrix: Newton's model was 5 to
11 times stiffer than the energy along its steps, and every step was full and fell short. At voxel 0.025, 14
(Direct, gamma 10) and 12 (Pcg, least gamma) of 100 steps ended unconverged, 6 on fem.pin_face; a static solve at
the least gamma needed 1709 iterations under Direct and more than 400 under Pcg.
"""
import numpy as np
import pytest

import _quoril as q
from conftest import COLUMN_SIZE as SIZE, COLUMN_TOP as TOP, COLUMN_V as V, hung_column

e = q.embedded
LEAST = 3.19  # the least gamma the call takes at nu 0.49 on linear hexes


def column(h, solver, holder, gamma=None, max_iters=None, nu=0.49, **world):
    w, body = hung_column(1e3, nu, h, solver=solver, gamma=gamma, max_iters=max_iters, holder=holder, timestep=0.01,
                          **world)
    return w, body, lambda: float(np.linalg.norm(e.read_embedded_surface(w, body)[TOP] - V[TOP], axis=1).max()) / h


# (linear solver, holder, gamma, unconverged steps of 100 allowed): before, 14, 12, 6 and 6. fem.pin_face's last
# one (step 81) crept off a saddle with full steps on the projected matrix, its residual growing by a third an
# iteration; with the projected step doubled where the energy bends down it converges in 13 iterations.
STEPS = [("Direct", "weak_pin", 10.0, 3), ("Pcg", "weak_pin", LEAST, 3), ("Direct", "pin_face", None, 0),
         ("Pcg", "pin_face", None, 0)]


@pytest.mark.parametrize("solver, holder, gamma, allowed", STEPS)
def test_a_nearly_incompressible_column_at_small_voxels_steps_converged(solver, holder, gamma, allowed):
    w, body, gap = column(0.025, solver, holder, gamma=gamma, time_stepping="backward_euler")
    unconverged = 0
    for _ in range(100):
        w.step()  # raises nothing
        unconverged += not w.last_report().converged
        if holder == "weak_pin":
            assert gap() < 0.5
    assert unconverged <= allowed
    assert np.ptp(q.fem.read_positions(w, body)[:, 2]) > 2.5 * SIZE[2]


# A static solve converges within 400 iterations with the corners within half a voxel, at the least
# gamma and the default, under both solvers (before: 1709 and more than 400 at the least, 480 and 328 at the
# default), and hangs as long under either solver.
@pytest.mark.parametrize("gamma", [LEAST, None])
def test_a_static_solve_of_a_nearly_incompressible_column_converges_within_400_iterations(gamma):
    lengths = []
    for solver in ("Direct", "Pcg"):
        w, body, gap = column(0.05, solver, "weak_pin", gamma=gamma, max_iters=400, time_stepping="static")
        w.step()  # raises nothing
        r = w.last_report()
        assert r.converged, solver
        assert r.iterations <= 200, (solver, r.iterations)
        assert gap() < 0.5
        lengths.append(np.ptp(q.fem.read_positions(w, body)[:, 2]))
    np.testing.assert_allclose(lengths[0], lengths[1], rtol=2e-3)
    assert 7.0 * SIZE[2] < lengths[0] < 7.8 * SIZE[2]


# A static world takes the exact tangent from nu 0.4 on: the nu 0.45 column, which stepping worlds still project,
# converges within 400 iterations on either holder and solver (before: 579 and 572 on the weak pin, 614 and 567 on
# fem.pin_face), to the states a tolerance of 1e-6 and 3000 iterations reach: on the weak pin 3.593 m at either gamma
# and on either solver, on fem.pin_face 3.574 m. At the least gamma the solves ended 2 and 16 mm longer while a step
# that the pin's stiffening put uphill was kept.
@pytest.mark.parametrize("holder, gamma, solver, length", [
    ("weak_pin", 2.55, "Direct", 3.593), ("weak_pin", 2.55, "Pcg", 3.593), ("weak_pin", None, "Direct", 3.593),
    ("weak_pin", None, "Pcg", 3.593), ("pin_face", None, "Direct", 3.5741), ("pin_face", None, "Pcg", 3.5741)])
def test_a_static_nu045_column_converges_within_400_iterations(holder, gamma, solver, length):
    w, body, gap = column(0.05, solver, holder, gamma=gamma, max_iters=400, nu=0.45, time_stepping="static")
    w.step()  # raises nothing
    r = w.last_report()
    assert r.converged
    assert r.iterations <= 260, r.iterations
    if holder == "weak_pin":
        assert gap() < 0.5
    assert np.ptp(q.fem.read_positions(w, body)[:, 2]) == pytest.approx(length, abs=2e-3)
