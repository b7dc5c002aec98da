"""Friction's term in each step's energy balance, read from the positions of a cube (and of shells and rods, further
down) landing on a contact plane.

An implicit step's momentum balance gives the force on the body: M (3/2 v2 - 2 v1 + 1/2 v0) / h under BDF2 (v the
velocity the integrator carries: (3 x2 - 4 x1 + x0) / (2 h)), M (v1 - v0) / h under backward Euler, which BDF2
also takes for its first step and for the step after one in which a contact began. Less gravity
and the affine body's stiffness w ||A A^T - I||^2, it is the contact force. On the plane z = 0 the barrier pushes
along z and friction in x and y, and an affine body's generalized force splits by rows, so its x and y rows are
friction's alone. Friction's term in the step's energy balance is h f . v with the velocity the step ends with:
BDF2's energy (|v1|_M^2 + |2 v1 - v0|_M^2) / 4 changes by h f . v2 less |v2 - 2 v1 + v0|_M^2 / 4, and backward
Euler's |v|_M^2 / 2 by h f . v1 less |v1 - v0|_M^2 / 2. Friction must never make that term positive. (Its work
along the step's displacement, f . (x1 - x0), is not BDF2's energy term: where the blend 4/3 x1 - 1/3 x0 carries a
corner on that friction slows, friction does positive work on the step's displacement while taking energy.)
"""
import math

import numpy as np
import pytest

import _quoril as q

c = q.contact
G = 9.81
SIZE = 0.1
MASS = 1.0
STIFFNESS = 1e8
DHAT = 1e-3
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


class _Touching(c.ContactObserver):
    """Whether the plane held any point when each step ended (its last report of the step)."""

    def __init__(self):
        super().__init__()
        self.now = False

    def on_prepare(self, report):
        self.now = report.n_pv_active > 0


def _backward_steps(bdf2, touching):
    """Per step k (from 1), whether it is a backward Euler step: every step without BDF2, the first, and under
    BDF2 the step after one in which a contact began (the integrator restarts there)."""
    return [not bdf2 or k < 2 or (touching[k - 1] and not touching[k - 2]) for k in range(len(touching))]


def corners():
    return np.array([[SIZE / 2 if k & 1 else -SIZE / 2, SIZE / 2 if k & 2 else -SIZE / 2,
                      SIZE / 2 if k & 4 else -SIZE / 2] for k in range(8)])


def friction_terms(scheme, dt, tilt, mu, T=0.4):
    """A 0.1 m cube of 1 kg, tilted about y, released with its lowest corner 5 cm above the plane: friction's term
    h f_xy . v_xy of every step (J)."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=scheme)
    t = math.radians(tilt)
    R = np.array([[math.cos(t), 0.0, math.sin(t)], [0.0, 1.0, 0.0], [-math.sin(t), 0.0, math.cos(t)]])
    V = corners() @ R.T
    V += [0.013, 0.021, 0.05 - V[:, 2].min()]
    b = q.affine.add_affine_body(w, V, CUBE_F, density=MASS / SIZE ** 3, stiffness=STIFFNESS, friction_mu=mu)
    touch = _Touching()
    c.enable(w, c.Config(dhat=DHAT), observer=touch)
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    X = [np.asarray(q.affine.surface(w, b)[0])]
    touching = [False]
    for _ in range(int(round(T / dt))):
        w.step()
        X.append(np.asarray(q.affine.surface(w, b)[0]))
        touching.append(touch.now)
    pinv = np.linalg.pinv(V - V.mean(axis=0))
    backward = _backward_steps(scheme == "bdf2", touching)

    def fit(P):  # centre and affine map (velocity, or displacement) of the corners' motion
        pc = P.mean(axis=0)
        return pc, (pinv @ (P - pc)).T

    vel = [fit(np.zeros_like(X[0]))]
    for k in range(1, len(X)):
        v = (X[k] - X[k - 1]) / dt if backward[k] else (3 * X[k] - 4 * X[k - 1] + X[k - 2]) / (2 * dt)
        vel.append(fit(v))
    terms = []
    for k in range(1, len(X)):
        weights = (1.0, -1.0) if backward[k] else (1.5, -2.0, 0.5)
        acc = [sum(wi * vel[k - i][j] for i, wi in enumerate(weights)) / dt for j in (0, 1)]
        A = fit(X[k])[1]
        f_centre = MASS * acc[0] + [0.0, 0.0, MASS * G]
        f_map = MASS * SIZE ** 2 / 12.0 * acc[1] + 4.0 * SIZE ** 3 * STIFFNESS * (A @ A.T - np.eye(3)) @ A
        vc, vA = vel[k]
        terms.append(dt * (f_centre[:2] @ vc[:2] + np.sum(f_map[:2] * vA[:2])))
    return np.array(terms)


ROUNDING = 1e-5  # J: the solve's tolerance on the momentum balance
EPSV = 0.01  # m/s: the default friction velocity threshold


@pytest.mark.parametrize("scheme", ["bdf2", "backward_euler"])
def test_a_frictionless_plane_does_no_sideways_work(scheme):
    # The measure itself: with mu 0 the contact pushes along z only, and the x and y rows of the momentum balance
    # hold without it (gravity and the body's stiffness account for everything), while the cube bounces.
    terms = friction_terms(scheme, 0.002, 20.0, 0.0)
    assert np.max(np.abs(terms)) < ROUNDING


@pytest.mark.parametrize("scheme, dt, tilt, mu", [
    # Tilted 5 degrees at dt 0.002 these drops fly off with 2.4 % more energy than their frictionless drop's most
    # energetic flight; friction takes energy in every step, and the flights differ by their bounces.
    ("bdf2", 0.002, 5.0, 1.0),
    ("bdf2", 0.002, 5.0, 1.5),
    ("bdf2", 0.005, 10.0, 1.0),
    ("bdf2", 0.005, 20.0, 1.0),
    # Landing steps that measured from the step's start fed these: 21.4, 15.1, 2.8, 2.0 and 0.24 mJ in one step.
    ("bdf2", 0.005, 30.0, 1.0),
    ("bdf2", 0.002, 5.0, 0.5),
    ("bdf2", 0.002, 20.0, 1.5),
    ("bdf2", 0.005, 10.0, 0.5),
    ("bdf2", 0.002, 30.0, 0.5),
    # A landing step whose first solve took 13 of its 20 iterations had no room for a retake and kept 15.8 mJ of
    # feeding until friction that feeds was taken off without one.
    ("bdf2", 0.005, 5.0, 1.5),
    ("backward_euler", 0.005, 10.0, 1.0),
    ("backward_euler", 0.002, 30.0, 1.5),
])
def test_friction_takes_energy_from_a_landing_cube_in_every_step(scheme, dt, tilt, mu):
    # Measured from the step's start under BDF2, friction held corners that the blend carried on, and pushed
    # them along their velocity: 230 to 263 mJ in one step of these BDF2 drops.
    terms = friction_terms(scheme, dt, tilt, mu)
    # A landing's feed below what friction's sticking zone resolves (its load over epsv dt) is left, so that
    # landings stay cheap: a fifth of that in one step of the mu 0.5 drop at dt 0.002, none elsewhere.
    assert terms.max() < max(ROUNDING, 0.5 * mu * MASS * G * EPSV * dt)
    assert terms.sum() < -1e-3  # it does act: 1 mJ at the least


# Shells and rods: each vertex carries a lumped mass m_i (a third of each triangle's rho t A, half of each edge's
# rho pi r^2 L) and its own momentum balance, m_i (3/2 v2 - 2 v1 + 1/2 v0) / h = f_i; less the elastic force, the
# x and y rows of what is left are friction's on the plane. The shell bends quadratically (an energy of its
# positions alone) and does not touch itself; its elastic force is the library's own: a world holding the shell
# alone, placed at rest at the step's positions without gravity, reports -grad E as its first Newton system's
# right-hand side. The rod's is its stretch and bend energies' gradient, taken by complex step; the bent rod lies
# in the vertical x-z plane and moves in it, so it does not twist.
class _FirstSystem(q.SolverObserver):
    def __init__(self):
        super().__init__()
        self.b = None

    def wants_linear_system(self):
        return True

    def on_linear_system(self, r):
        if self.b is None:
            self.b = np.array(r.b)
            self.K = r.K


def _shell(w, R, mu, bac):
    from conftest import triangle_grid
    V0, F = triangle_grid(np.linspace(-0.05, 0.05, 5), np.linspace(-0.05, 0.05, 5))
    cfg = q.shells.ShellConfig()
    if not bac:
        cfg.bending_model = q.shells.BendingModel.QuadraticLagrange
    b = q.shells.add_shell(w, V0, F, cfg, friction_mu=mu)
    q.shells.set_initial_positions(w, b, _place(V0, R, 0.0))
    c.set_self_contact(w, b, False)
    m = np.zeros(len(V0))
    for t in F:
        area = 0.5 * np.linalg.norm(np.cross(V0[t[1]] - V0[t[0]], V0[t[2]] - V0[t[0]]))
        m[t] += cfg.density * cfg.thickness * area / 3.0

    def elastic(X):
        newton = q.NewtonConfig(tolerance=1e-300, max_iters=1, project_positive_definite=not bac)
        tw = q.World(timestep=1.0 if bac else 0.01, gravity=(0.0, 0.0, 0.0), newton=newton)
        tb = q.shells.add_shell(tw, V0, F, cfg)
        q.shells.set_initial_positions(tw, tb, X)
        o = _FirstSystem()
        tw.set_observer(o)
        try:
            tw.step()
        except RuntimeError:
            pass  # an indefinite Hessian fails to factor after its system was reported
        n = X.size
        f = o.b[:n]
        if bac:
            # The default bending's edge directors balance it at every step (their inertia is t^2 / 24 of the
            # vertices') but start at rest in that world: one Newton step on them, the vertices held.
            K = o.K.toarray()
            f = f - K[:n, n:] @ np.linalg.solve(K[n:, n:], o.b[n:])
        return f.reshape(-1, 3)

    return (lambda: np.asarray(q.shells.read_positions(w, b))), m, elastic


def _rod_energy(X, rest, k_s, k_b):
    e, e0 = X[1:] - X[:-1], rest[1:] - rest[:-1]
    L = np.linalg.norm(e0, axis=1)
    s = np.sqrt(np.sum(e * e, axis=1)) / L - 1.0

    def kappa(E):
        a, b = E[:-1], E[1:]
        return 2.0 * np.cross(a, b) / (np.sqrt(np.sum(a * a, 1) * np.sum(b * b, 1)) + np.sum(a * b, 1))[:, None]

    d = kappa(e) - kappa(e0)
    return np.sum(0.5 * k_s * s * s * L) + np.sum(k_b / (L[:-1] + L[1:]) * np.sum(d * d, axis=1))


def _rod(w, R, mu, bent):
    mat = q.rods.RodMaterial()
    if bent:  # a quarter circle of radius 0.1 m in the x-z plane
        a = np.linspace(0.0, math.pi / 2, 11)
        X = np.column_stack([0.1 * np.sin(a), np.zeros(11), 0.1 * (1.0 - np.cos(a))])
    else:
        X = np.column_stack([np.linspace(-0.1, 0.1, 11), np.zeros(11), np.zeros(11)])
    X -= X.mean(axis=0)
    A = math.pi * mat.radius ** 2
    k_s, k_b = mat.youngs_modulus * A, mat.youngs_modulus * math.pi * mat.radius ** 4 / 4.0
    half = mat.density * A * np.linalg.norm(X[1:] - X[:-1], axis=1) / 2.0
    m = np.zeros(len(X))
    m[:-1] += half
    m[1:] += half
    b = q.rods.add_rod(w, _place(X, R, mat.radius), mat, friction_mu=mu)
    c.set_self_contact(w, b, False)

    def elastic(P):
        f, flat = np.zeros(P.size), P.ravel().astype(complex)
        for i in range(P.size):
            flat[i] += 1e-30j
            f[i] = -_rod_energy(flat.reshape(-1, 3), X, k_s, k_b).imag / 1e-30
            flat[i] -= 1e-30j
        return f.reshape(-1, 3)

    return (lambda: np.asarray(q.rods.read_positions(w, b))), m, elastic


def _place(X, R, offset):
    # Lowest point (its contact offset included) 5 cm above the plane.
    P = np.asarray(X, float) @ R.T
    return P + np.array([0.013, 0.021, 0.05 + offset - P[:, 2].min()])


def thin_friction_terms(kind, scheme, dt, tilt, mu, T=0.4):
    """Friction's term h sum_i f_i,xy . v_i,xy of every step (J) of a 0.1 m shell square, a 0.2 m rod, or a rod bent
    to a quarter circle, tilted about y and released 5 cm above the plane; and the body's mass."""
    w = q.World(timestep=dt, gravity=(0.0, 0.0, -G), time_stepping=scheme)
    t = math.radians(tilt)
    R = np.array([[math.cos(t), 0.0, math.sin(t)], [0.0, 1.0, 0.0], [-math.sin(t), 0.0, math.cos(t)]])
    if kind.startswith("shell"):
        read, m, elastic = _shell(w, R, mu, kind == "shell, default bending")
    else:
        read, m, elastic = _rod(w, R, mu, kind == "bent rod")
    touch = _Touching()
    c.enable(w, c.Config(dhat=DHAT), observer=touch)
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    X = [read().copy()]
    touching = [False]
    for _ in range(int(round(T / dt))):
        w.step()
        X.append(read().copy())
        touching.append(touch.now)
    backward = _backward_steps(scheme == "bdf2", touching)
    vel = [np.zeros_like(X[0])]
    for k in range(1, len(X)):
        vel.append((X[k] - X[k - 1]) / dt if backward[k] else (3 * X[k] - 4 * X[k - 1] + X[k - 2]) / (2 * dt))
    terms = []
    for k in range(1, len(X)):
        weights = (1.0, -1.0) if backward[k] else (1.5, -2.0, 0.5)
        acc = sum(wi * vel[k - i] for i, wi in enumerate(weights)) / dt
        f = m[:, None] * acc - elastic(X[k])
        terms.append(dt * np.sum(f[:, :2] * vel[k][:, :2]))
    return np.array(terms), m.sum()


@pytest.mark.parametrize("kind", ["shell", "rod", "bent rod"])
@pytest.mark.parametrize("scheme", ["bdf2", "backward_euler"])
def test_the_thin_measure_reads_no_sideways_work_without_friction(kind, scheme):
    # The measure itself: with mu 0 the plane pushes along z only, and mass, elastic force and gravity account
    # for the x and y rows of every vertex while the body lands, bends and (under BDF2) hops.
    terms, mass = thin_friction_terms(kind, scheme, 0.005, 10.0, 0.0)
    assert np.max(np.abs(terms)) < 1e-5 * mass


@pytest.mark.parametrize("kind, scheme, dt, tilt, mu", [
    # Under BDF2 a landing edge or end held from the step's start while the blend carried the rest of the body
    # on fed these, mostly into their bending: 64, 14, 83, 178 and 45 uJ in one step (8.7, 3.0, 1.8, 4.9 and 3.8
    # times what friction resolves at their weight).
    ("shell", "bdf2", 0.005, 10.0, 1.5),
    ("shell", "bdf2", 0.005, 30.0, 0.5),
    ("rod", "bdf2", 0.005, 10.0, 1.5),
    ("bent rod", "bdf2", 0.005, 10.0, 1.5),
    ("bent rod", "bdf2", 0.005, 10.0, 0.5),
    # The default bending (edge directors, read to about 1 uJ a step): 39 uJ in one step.
    ("shell, default bending", "bdf2", 0.005, 30.0, 1.5),
    ("shell", "backward_euler", 0.005, 10.0, 1.5),
    ("bent rod", "backward_euler", 0.005, 10.0, 0.5),
])
def test_friction_takes_energy_from_a_landing_shell_or_rod_in_every_step(kind, scheme, dt, tilt, mu):
    terms, mass = thin_friction_terms(kind, scheme, dt, tilt, mu)
    assert terms.max() < max(1e-5 * mass, 0.5 * mu * mass * G * EPSV * dt)
    assert terms.sum() < -1e-5 * mass  # it does act
