"""A static world's elastic bodies take the material's exact tangent at every Poisson ratio.

The E 1e3 column of 12 triangles (0.1 x 0.1 x 0.5 m, StableNeoHookean, 1000 kg/m^3, dt 0.01) hangs by a weak pin
on its top face or by fem.pin_face and stretches to five and six times its length. With every point's tangent
projected, Newton's matrix was about a hundred times stiffer than the energy along its steps, and the solves crawled
with full steps: the nu 0.3 column took 294 iterations at the default gamma and did not converge in 400 at the least
gamma (1.65), nor at nu 0 in fewer than 200. Their minimiser is the same; the exact tangent reaches it in a third of
the iterations or fewer.
"""
import numpy as np
import pytest

import _quoril as q

e = q.embedded
SIZE = (0.1, 0.1, 0.5)
V = np.array([[SIZE[0] if c & 1 else 0.0, SIZE[1] if c & 2 else 0.0, SIZE[2] if c & 4 else 0.0] for c in range(8)])
F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
              [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)
TOP_FACES = [i for i in range(len(F)) if np.all(V[F[i], 2] == SIZE[2])]
TOP = V[:, 2] == SIZE[2]
H = 0.05
POSITION_TOLERANCE = 1e-3 * 0.01  # the velocity criterion's tolerance times dt


def static_column(nu, holder, solver="Direct", gamma=None, tolerance=None, max_iters=400):
    newton = q.NewtonConfig()
    newton.max_iters = max_iters
    if tolerance is not None:
        newton.tolerance = tolerance
    if solver == "Pcg":
        newton.linear_solver = q.LinearSolverType.Pcg
        newton.pcg_max_iters = -1
        if tolerance is not None:
            newton.pcg_tolerance = 1e-10
    w = q.World(newton=newton, timestep=0.01, time_stepping="static")
    body = e.add_embedded_solid(w, V, F, H, q.StableNeoHookean(youngs_modulus=1e3, poisson_ratio=nu), 1000.0)
    if holder == "face":
        q.fem.pin_face(w, body, 2, SIZE[2])
    elif gamma is None:
        e.attach_weak_pin(w, body, TOP_FACES, V)
    else:
        e.attach_weak_pin(w, body, TOP_FACES, V, gamma=gamma)
    w.step()  # raises nothing
    gap = float(np.linalg.norm(e.read_embedded_surface(w, body)[TOP] - V[TOP], axis=1).max()) / H
    return w.last_report(), q.fem.read_positions(w, body), gap


# (nu, holder, gamma, iterations allowed): before, 219, 208, 400 unconverged, 294, 268.
ROWS = [(0.0, "weak_pin", 1.5, 100), (0.0, "weak_pin", None, 100), (0.3, "weak_pin", 1.65, 150),
        (0.3, "weak_pin", None, 100), (0.3, "face", None, 100)]


@pytest.mark.parametrize("nu, holder, gamma, allowed", ROWS)
def test_a_static_column_converges_fast_onto_its_minimiser(nu, holder, gamma, allowed):
    r, x, gap = static_column(nu, holder, gamma=gamma)
    assert r.converged
    assert r.iterations <= allowed, r.iterations
    if holder == "weak_pin":
        assert gap < 0.5
    # The minimiser: the same solve held to a hundredth of the tolerance.
    r_ref, x_ref, _ = static_column(nu, holder, gamma=gamma, tolerance=1e-5, max_iters=3000)
    assert r_ref.converged
    assert np.linalg.norm(x - x_ref, axis=1).max() < 10 * POSITION_TOLERANCE
    assert 4.5 * SIZE[2] < np.ptp(x[:, 2]) < 7.0 * SIZE[2]


# Conjugate gradients reach the column the direct solver reaches, as fast. The weak-pinned column has several
# minimisers within a tenth of a percent of its length (the pin holds within its slack anywhere): at the least gamma
# the two end at two of them, 2.8 mm apart.
@pytest.mark.parametrize("gamma", [1.65, None])
def test_a_static_nu03_column_hangs_alike_under_either_linear_solver(gamma):
    r_direct, x_direct, _ = static_column(0.3, "weak_pin", gamma=gamma)
    r_pcg, x_pcg, gap = static_column(0.3, "weak_pin", "Pcg", gamma=gamma)
    assert r_pcg.converged
    assert r_pcg.iterations <= 150, r_pcg.iterations
    assert gap < 0.5
    assert np.ptp(x_pcg[:, 2]) == pytest.approx(np.ptp(x_direct[:, 2]), rel=1e-3)
