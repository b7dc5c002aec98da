"""A static solve steps on the energy's exact curvature where the projected matrices overestimate it.

Soft columns (E 1e3 Pa, 0.1 x 0.1 x 0.5 m) hung in a static world stretch several-fold; their projected matrices
curve up many-fold more than the energy along a few directions, and projected Newton's full steps fell short
along them: a residual falling by a fraction of a percent an iteration. Before, on the direct solver: the finer
column (a 4 x 4 x 20 surface at voxel 0.025) on fem.pin_face took 864 iterations at dt 0.01; the weak-pinned one
at nu 0.45, voxel 0.025 and the least gamma took 304.
"""
import numpy as np
import pytest

from conftest import COLUMN_TOP as TOP, COLUMN_V as V, hung_column, newton_config
from test_weak_pin_stretch import grid_box

import _quoril as q


def hang(nu, holder, gamma=None, tolerance=1e-3, max_iters=100):
    newton = newton_config("Direct", max_iters)
    newton.tolerance = tolerance
    surface = grid_box() if holder == "pin_face" else None
    w, body = hung_column(1e3, nu, 0.025, gamma=gamma, holder=holder, surface=surface, newton=newton, timestep=0.01,
                          time_stepping="static")
    w.step()
    return w, body, w.last_report()


# (nu, holder, gamma): the two solves above.
CASES = [(0.3, "pin_face", None), (0.45, "weak_pin", 2.55)]


@pytest.mark.parametrize("nu, holder, gamma", CASES)
def test_a_static_solve_of_a_stretched_column_converges_within_100_iterations(nu, holder, gamma):
    w, body, r = hang(nu, holder, gamma)
    assert r.converged, r.iterations
    # Where a solve with a position tolerance 100 times tighter ends.
    _, _, tight = hang(nu, holder, gamma, tolerance=1e-5, max_iters=400)
    assert tight.converged
    assert r.per_iteration[-1].accepted_energy == pytest.approx(tight.per_iteration[-1].accepted_energy, abs=1e-5)
    if holder == "weak_pin":
        corners = q.embedded.read_embedded_surface(w, body)[TOP]
        assert np.linalg.norm(corners - V[TOP], axis=1).max() < 0.5 * 0.025
