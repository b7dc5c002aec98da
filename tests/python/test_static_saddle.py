"""A static solve ends at a minimum of the energy, not at a saddle its projected matrices hide."""
import numpy as np
import pytest

import _quoril as q

G = 9.81
# A column clamped at its foot buckles under its own weight beyond
# L^3 = 7.837 E I / (rho g A) (Greenhill).
GREENHILL = 7.837


def rod_column(L, dt, newton=None):
    """An upright rod (E 1 MPa, radius 2 mm) clamped at its foot: its top vertex and that vertex at rest."""
    E, r, rho = 1e6, 2e-3, 1000.0
    w = q.World(timestep=dt, time_stepping="static", newton=newton or q.NewtonConfig(max_iters=300))
    m = q.rods.RodMaterial()
    m.youngs_modulus, m.poisson_ratio, m.radius, m.density = E, 0.3, r, rho
    X = np.zeros((13, 3))
    X[:, 2] = np.linspace(0.0, L, 13)
    b = q.rods.add_rod(w, X, m)
    q.rods.pin_vertices(w, b, [0, 1])
    q.rods.pin_twist(w, b, [0])
    critical = (GREENHILL * E * r * r / 4.0 / (rho * G)) ** (1.0 / 3.0)
    return w, critical, lambda: np.asarray(q.rods.read_positions(w, b))[-1], X[-1]


def hex_column(L, dt, newton=None):
    """A 2 x 2 cm hex column (E 0.1 MPa) clamped at x = 0 with gravity along -x: its top corner and where it rests."""
    E, a, rho = 1e5, 0.02, 1000.0
    w = q.World(timestep=dt, time_stepping="static", gravity=(-G, 0.0, 0.0),
                newton=newton or q.NewtonConfig(max_iters=300))
    mesh = q.make_beam_hex_mesh((L, a, a), (24, 2, 2))
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=0.3), rho)
    q.fem.pin_face(w, b, 0, 0.0)
    X = np.asarray(q.fem.read_positions(w, b)).copy()
    top = int(np.argmax(X[:, 0] + X[:, 1] + X[:, 2]))
    critical = (GREENHILL * E * a * a / 12.0 / (rho * G)) ** (1.0 / 3.0)
    return w, critical, lambda: np.asarray(q.fem.read_positions(w, b))[top], X[top]


def shell_column(L, dt, newton=None):
    """An upright 1 cm wide strip of a 1 mm sheet (E 1 MPa, nu 0) clamped along its foot: its top corner and where
    it rests."""
    E, t, rho, W = 1e6, 1e-3, 1000.0, 0.01
    xs, zs = np.linspace(0.0, W, 3), np.linspace(0.0, L, 17)
    V = np.array([[x, 0.0, z] for z in zs for x in xs])
    F = np.array([f for j in range(16) for i in range(2)
                  for f in ([3 * j + i, 3 * j + i + 1, 3 * j + i + 4], [3 * j + i, 3 * j + i + 4, 3 * j + i + 3])],
                 dtype=np.int32)
    w = q.World(timestep=dt, time_stepping="static", newton=newton or q.NewtonConfig(max_iters=300))
    c = q.shells.ShellConfig()
    c.youngs_modulus, c.poisson_ratio, c.density, c.thickness = E, 0.0, rho, t
    b = q.shells.add_shell(w, V, F, c)
    q.shells.pin_vertices(w, b, list(range(6)))  # the two lowest rows
    critical = (GREENHILL * E * t * t / 12.0 / (rho * G)) ** (1.0 / 3.0)
    return w, critical, lambda: np.asarray(q.shells.read_positions(w, b))[-1], V[-1]


# dt sets the position tolerance (tolerance x dt). At the larger dt the
# column's shortening under its weight is below it: the first Newton step
# passes at once, and the saddle question is asked where that step leads.
@pytest.mark.parametrize("column,axis,dt", [(rod_column, 2, 0.01), (rod_column, 2, 1.0), (hex_column, 0, 1.0),
                                            (hex_column, 0, 10.0), (shell_column, 2, 0.01), (shell_column, 2, 1.0)],
                         ids=["rod", "rod-dt1", "hex", "hex-dt10", "shell", "shell-dt1"])
@pytest.mark.parametrize("ratio,buckles", [(0.6, False), (1.6, True)])
def test_a_heavy_column_buckles_past_its_critical_length(column, axis, dt, ratio, buckles):
    critical = column(1.0, dt)[1]
    w, _, top, rest = column(ratio * critical, dt)
    w.step()
    r = w.last_report()
    assert r.converged
    sideways = np.delete(top() - rest, axis)
    if buckles:
        # Standing straight is stationary too: a solve that stopped there
        # would leave the top where it was, sideways.
        assert np.linalg.norm(sideways) > 0.2 * ratio * critical
        assert r.per_iteration[-1].accepted_energy < r.per_iteration[0].energy
        # Bent, it is a minimum: the next static step converges near where it
        # starts, and the one after passes where that one ends. (Turning the
        # bend about the column's axis costs almost nothing: along that the
        # last step of a solve can be shorter than the distance left.)
        bent = top().copy()
        w.step()
        r = w.last_report()
        assert r.converged
        assert np.abs(top() - bent).max() < 2e-3 * dt  # twice the default tolerance x dt
        w.step()
        r = w.last_report()
        assert r.converged and r.iterations == 0
    else:
        assert np.abs(sideways).max() < 1e-3 * ratio * critical


@pytest.mark.parametrize("ratio", [1.6, 2.5])
def test_a_loose_tolerance_does_not_stop_a_column_on_its_way_down(ratio):
    # At dt 10 the strip's position tolerance is 1 cm, a sixth to a tenth of
    # its length. Stepped off its saddle, the Newton step met negative
    # curvature and was shorter than that: it certified no minimum, and the
    # solve goes on down to the energy a tight solve ends at.
    critical = shell_column(1.0, 0.01)[1]
    energies = []
    for dt in (0.01, 10.0):
        w = shell_column(ratio * critical, dt)[0]
        w.step()
        r = w.last_report()
        assert r.converged
        energies.append(r.per_iteration[-1].accepted_energy)
    assert energies[1] == pytest.approx(energies[0], rel=1e-3)


def test_a_rod_folds_over_in_one_static_solve():
    # Far past its critical length, at a dt whose position tolerance is 1 cm,
    # the rod folds over and hangs below its clamp: its upper edges turn more
    # than a half turn within one solve.
    critical = rod_column(1.0, 10.0)[1]
    w, _, top, rest = rod_column(2.5 * critical, 10.0)
    w.step()
    r = w.last_report()
    assert r.converged
    assert top()[2] < -0.5 * rest[2]
    hung = top().copy()
    w.step()
    assert w.last_report().converged
    assert np.abs(top() - hung).max() < 2e-3 * 10.0


def soft_column_on_a_pinned_face(dt, tolerance=1e-3, solver="Direct"):
    """The soft embedded column (E 1 kPa, 0.1 x 0.1 x 0.5 m, voxel 0.05) hung from its pinned top face: the
    energy its static solve ends at."""
    V = np.array([[0.1 if c & 1 else 0.0, 0.1 if c & 2 else 0.0, 0.5 if c & 4 else 0.0] for c in range(8)])
    F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)
    newton = q.NewtonConfig(max_iters=2000, tolerance=tolerance, linear_solver=getattr(q.LinearSolverType, solver))
    w = q.World(timestep=dt, time_stepping="static", newton=newton)
    body = q.embedded.add_embedded_solid(w, V, F, 0.05, q.StableNeoHookean(youngs_modulus=1e3, poisson_ratio=0.3),
                                         1000.0)
    q.fem.pin_face(w, body, 2, 0.5)
    w.step()
    r = w.last_report()
    assert r.converged
    return r.per_iteration[-1].accepted_energy


@pytest.mark.parametrize("solver", ["Direct", "Pcg"])
def test_a_static_solve_does_not_stop_at_a_saddle_its_tolerance_reaches(solver):
    # At dt 0.1 and 1 the column's iteration passes near a saddle 0.38 J
    # above the minimum, where its looser position tolerance is met.
    least = soft_column_on_a_pinned_face(0.01, tolerance=1e-7)
    for dt in (0.1, 1.0):
        assert soft_column_on_a_pinned_face(dt, solver=solver) == pytest.approx(least, abs=1e-5)
