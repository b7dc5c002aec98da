"""A step that raises leaves the world exactly as it was before the call.

Every row builds a world and a control world the same way and steps both. Then the world gets an input that makes
its next step raise, in all rows but one after its Newton iterates have moved (a weak pin's or a spring pin's
targets thrown far off, a muscle that pushes, an observer that raises mid-solve); the step raises, and the input is
put right. From there on the two worlds must step bit for bit alike for 8 steps, so everything one step hands the
next (positions, velocities and their BDF2 history, lagged friction data, the order the contact candidates come in,
the solver's counters) must be as it was before the step that raised.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import shell_grid, triangle_grid

e = q.embedded
c = q.contact

BOX_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)


def box(lo, hi):
    return np.array([[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]]
                     for k in range(8)], float)


def world(time_stepping, dt=0.01, projection=True, **kw):
    newton = q.NewtonConfig()
    newton.project_positive_definite = projection
    return q.World(timestep=dt, time_stepping=time_stepping, newton=newton, **kw)


def slope(degrees):
    a = math.radians(degrees)
    return (9.81 * math.sin(a), 0.0, -9.81 * math.cos(a))


class Raises(q.SolverObserver):
    """Raises from the first iteration report of a step once armed: the line search has moved the state then."""

    def __init__(self):
        super().__init__()
        self.armed = False

    def on_iteration(self, report):
        if self.armed:
            raise KeyError("from the observer")


# --- Worlds: each returns (world, read-back, handle the spoilers use) -----------------------------------------

def embedded_column(time_stepping="backward_euler"):
    """A soft column: E 1e5 StableNeoHookean, 0.1 x 0.1 x 0.5 m of 12 triangles, voxel 0.05, top face on a
    weak pin at the default gamma, dt 0.01."""
    w = q.World(timestep=0.01, time_stepping=time_stepping)
    V = box((0, 0, 0), (0.1, 0.1, 0.5))
    body = e.add_embedded_solid(w, V, BOX_F, 0.05, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    e.attach_weak_pin(w, body, [i for i in range(12) if np.all(V[BOX_F[i], 2] == 0.5)], V)
    return w, lambda: q.fem.read_positions(w, body), body


def fem_beam(time_stepping="backward_euler", tet=False, projection=True):
    """A 0.4 m cantilever of 4 x 1 x 1 elements falling from its pinned face, its tip node on a spring pin."""
    w = world(time_stepping, projection=projection)
    make, add = (q.make_beam_tet_mesh, q.fem.add_tet_solid) if tet else (q.make_beam_hex_mesh, q.fem.add_hex_solid)
    body = add(w, make((0.4, 0.1, 0.1), (4, 1, 1)), q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    X = q.fem.read_positions(w, body)
    pin = q.boundary_conditions.pin_to_target(w, body, [len(X) - 1], X[-1:], 1e4)
    return w, lambda: q.fem.read_positions(w, body), pin


def affine_pendulum(time_stepping="backward_euler", projection=True):
    """A 0.1 m affine cube on a revolute hinge, swinging, with a line muscle to a second, free cube."""
    w = world(time_stepping, projection=projection)
    a = q.affine
    b0 = a.add_affine_body(w, box((0.2, -0.05, -0.05), (0.3, 0.05, 0.05)), BOX_F)
    b1 = a.add_affine_body(w, box((0.5, -0.05, -0.05), (0.6, 0.05, 0.05)), BOX_F)
    a.add_revolute_joint(w, b0, (0.0, -1.0, 0.0), (0.0, 1.0, 0.0))
    muscle = a.add_line_muscle(w, [b0, b1], np.array([[0.3, 0.0, 0.0], [0.5, 0.0, 0.0]]), 50.0, 0.2, 0.0)
    return w, lambda: np.vstack([a.surface(w, b0)[0], a.surface(w, b1)[0]]), muscle


def shell_sheet(time_stepping="backward_euler", projection=True):
    """A 0.2 m square sheet of 32 triangles hanging from one edge, its far corner on a spring pin."""
    w = world(time_stepping, projection=projection)
    V, F = shell_grid(4, 0.2)
    cfg = q.shells.ShellConfig()
    cfg.youngs_modulus = 1e6
    body = q.shells.add_shell(w, V, F, cfg)
    q.shells.pin_vertices(w, body, list(range(5)))
    pin = q.boundary_conditions.pin_to_target(w, body, [24], V[24:], 1e4)
    return w, lambda: q.shells.read_positions(w, body), pin


def rod_with_muscle(time_stepping="backward_euler"):
    """A bent 0.4 m rod hanging from its first vertex, with a muscle along it."""
    w = q.World(timestep=0.01, time_stepping=time_stepping)
    x = np.column_stack([np.linspace(0.0, 0.4, 5), np.zeros(5), 0.02 * np.arange(5) ** 2])
    rod = q.rods.add_rod(w, x, q.rods.RodMaterial())
    q.rods.pin_vertices(w, rod, [0])
    muscle = q.rods.add_rod_muscle(w, rod, [0, 4], 1.0, 0.5, 0.0, activation=0.25)
    return w, lambda: q.rods.read_positions(w, rod), muscle


def sliding_block(kind, time_stepping, floor="plane", broadphase="FlatQbvh"):
    """A 0.1 x 0.1 x 0.05 m block (mu 0.5) sliding down a 35 degree slope, on a plane or a wall of triangles."""
    w = q.World(timestep=0.005, time_stepping=time_stepping, gravity=slope(35.0))
    if kind == "hex":
        body = q.fem.add_hex_solid(w, q.transform_mesh(q.make_beam_hex_mesh((0.1, 0.1, 0.05), (2, 2, 1)),
                                                       A=np.eye(3), t=np.array([-0.05, -0.05, 0.0012])),
                                   q.StableNeoHookean(youngs_modulus=1e7, poisson_ratio=0.3), 1000.0)
        c.set_body_friction(w, body, 0.5)
        read = lambda: q.fem.read_positions(w, body)  # noqa: E731
    else:
        body = q.affine.add_affine_body(w, box((-0.05, -0.05, 0.0012), (0.05, 0.05, 0.0512)), BOX_F,
                                        friction_mu=0.5)
        read = lambda: q.affine.surface(w, body)[0]  # noqa: E731
    c.enable(w, c.Config(dhat=1e-3, kappa=1e6, broadphase=getattr(c.BroadphaseKind, broadphase)))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.5)
    else:
        V, F = triangle_grid(np.linspace(-0.2, 0.6, 17), np.linspace(-0.2, 0.2, 9))
        c.add_wall(w, "floor", V, F, friction_mu=0.5)
    return w, read, body


def subspace_block(tmp_path, time_stepping="backward_euler"):
    """A 0.1 m hex cube reduced to an affine basis (12 coordinates), sliding on a plane (mu 0.5) down a slope."""
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)), A=np.eye(3),
                            t=np.array([-0.05, -0.05, 0.0012]))
    X = mesh.vertices
    B = np.zeros((3 * len(X), 12))
    aug = np.column_stack([np.ones(len(X)), X])
    for j in range(4):
        for k in range(3):
            B[k::3, 3 * j + k] = aug[:, j]
    path = tmp_path / "affine.basis"
    with open(path, "wb") as f:
        np.savez(f, x0=np.zeros(3 * len(X)), B=B, num_nodes=np.array([len(X)], np.int32),
                 r_modal=np.array([12], np.int32), num_handles=np.array([0], np.int32),
                 basis_kind=np.frombuffer(b"modal", np.uint8), mesh_hash=np.zeros(32, np.uint8))
    w = q.World(timestep=0.005, time_stepping=time_stepping, gravity=slope(35.0))
    body = q.subspace.add_hex_body(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0,
                                   q.subspace.load(str(path)), friction_mu=0.5)
    c.enable(w, c.Config(dhat=1e-3, kappa=1e6))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.5)
    return w, lambda: q.subspace.deformed_positions(w, body), body


def mpm_drop(time_stepping="backward_euler"):
    """A 4 x 4 x 2 CDPI particle block falling on a plane."""
    w = q.World(timestep=0.005, time_stepping=time_stepping)
    axes = [(np.arange(k) + 0.5) * 0.025 for k in (4, 4, 2)]
    X = np.column_stack([a.ravel() for a in np.meshgrid(*axes, indexing="ij")]) + [0.0, 0.0, 0.02]
    solid = q.mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, density=1000.0, mu=2e5, lam=2e5)
    q.mpm.add_mpm_particles(w, X, 0.025 ** 3, solid, cell_size=0.05, particle_contact_radius=0.005)
    c.enable(w, c.Config(dhat=1e-3, kappa=1e6))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    return w, lambda: q.mpm.read_particles(w), None


# --- Spoilers: each spoils the world's input and returns what puts it right -----------------------------------

def throw_pin_up(dz):
    def spoil(w, pinned):
        targets = e.pin_targets(w, pinned).copy()
        e.set_pin_targets(w, pinned, targets + [0.0, 0.0, dz])
        return lambda: e.set_pin_targets(w, pinned, targets)
    return spoil


def throw_spring_pin(w, pin):
    # A kilometre off: the stretched elements' Hessian, not projected, turns indefinite once the state has moved.
    targets = q.boundary_conditions.pin_targets(w, pin).copy()
    q.boundary_conditions.set_pin_targets(w, pin, targets + [-1e3, 0.0, 1e3])
    return lambda: q.boundary_conditions.set_pin_targets(w, pin, targets)


def muscle_pushes(module, activation):
    # A negative activation pushes, and the muscle's Hessian is no longer positive definite.
    def spoil(w, muscle):
        before = module.muscle_activation(w, muscle)
        module.set_muscle_activation(w, muscle, activation)
        return lambda: module.set_muscle_activation(w, muscle, before)
    return spoil


def observer_raises(w, _):
    obs = Raises()
    w.set_observer(obs)
    obs.armed = True

    def undo():
        obs.armed = False
    return undo


# id: (world maker, warm-up steps, spoiler, message the step raises)
CASES = {
    # The pin raises either when the Newton matrix cannot be factorised or, stiffened, when it ends let go.
    "weak pin 1e3 m": (embedded_column, 19, throw_pin_up(1e3), "factorize failed|the pin let go"),
    "weak pin 1e8 m": (embedded_column, 19, throw_pin_up(1e8), "factorize failed|the pin let go"),
    "weak pin BDF2 1e4 m": (lambda: embedded_column("bdf2"), 5, throw_pin_up(1e4),
                            "factorize failed|the pin let go"),
    "spring pin 1 km, hex beam": (lambda: fem_beam(projection=False), 3, throw_spring_pin, "factorize failed"),
    "spring pin 1 km, shell": (lambda: shell_sheet(projection=False), 3, throw_spring_pin, "factorize failed"),
    "affine muscle pushing": (lambda: affine_pendulum(projection=False), 3, muscle_pushes(q.affine, -10.0),
                              "factorize failed"),
    # This one raises at the first factorisation, before the state moved.
    "rod muscle pushing": (rod_with_muscle, 3, muscle_pushes(q.rods, -1e6), "factorize failed"),
    "observer, embedded weak pin": (embedded_column, 3, observer_raises, "from the observer"),
    "observer, hex beam": (fem_beam, 3, observer_raises, "from the observer"),
    "observer at the first step, static hex beam": (lambda: fem_beam("static"), 0, observer_raises,
                                                    "from the observer"),
    "spring pin 1 km, static hex beam": (lambda: fem_beam("static", projection=False), 1, throw_spring_pin,
                                         "factorize failed"),
    "observer, shell quasi-static": (lambda: shell_sheet("quasi_static"), 3, observer_raises, "from the observer"),
    "observer, tet beam BDF2": (lambda: fem_beam("bdf2", tet=True), 3, observer_raises, "from the observer"),
    "observer, affine hinge and muscle": (affine_pendulum, 3, observer_raises, "from the observer"),
    "observer, affine hinge BDF2": (lambda: affine_pendulum("bdf2"), 3, observer_raises, "from the observer"),
    "observer, shell BDF2": (lambda: shell_sheet("bdf2"), 3, observer_raises, "from the observer"),
    "observer, rod": (rod_with_muscle, 3, observer_raises, "from the observer"),
    "observer, rod BDF2": (lambda: rod_with_muscle("bdf2"), 3, observer_raises, "from the observer"),
    "observer, hex block sliding on a plane": (lambda: sliding_block("hex", "backward_euler"), 6, observer_raises,
                                               "from the observer"),
    "observer, hex block sliding on a plane BDF2": (lambda: sliding_block("hex", "bdf2"), 6, observer_raises,
                                                    "from the observer"),
    "observer, hex block sliding on a wall": (lambda: sliding_block("hex", "backward_euler", "wall"), 6,
                                              observer_raises, "from the observer"),
    "observer, affine block sliding on a wall BDF2": (lambda: sliding_block("affine", "bdf2", "wall"), 6,
                                                       observer_raises, "from the observer"),
    "observer, hex block on a wall, two-level broadphase BDF2": (
        lambda: sliding_block("hex", "bdf2", "wall", "TwoLevel"), 6, observer_raises, "from the observer"),
    "observer, affine block on a wall, affine-relative broadphase": (
        lambda: sliding_block("affine", "backward_euler", "wall", "AffineRelative"), 6, observer_raises,
        "from the observer"),
    "observer, subspace block sliding on a plane BDF2": ("subspace", 6, observer_raises, "from the observer"),
    "observer, MPM block on a plane": (mpm_drop, 3, observer_raises, "from the observer"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_step_that_raised_leaves_no_trace(case, tmp_path):
    make, warm, spoil, message = CASES[case]
    if make == "subspace":
        make = lambda: subspace_block(tmp_path, "bdf2")  # noqa: E731
    w, read, handle = make()
    control, read_control, _ = make()
    for _ in range(warm):
        w.step()
        control.step()
    before, report = read(), w.last_report()

    undo = spoil(w, handle)
    with pytest.raises((RuntimeError, KeyError), match=message):
        w.step()
    np.testing.assert_array_equal(read(), before)
    assert w.last_report().iterations == report.iterations
    assert w.last_report().final_residual == report.final_residual
    undo()

    for n in range(8):
        w.step()
        control.step()
        assert np.array_equal(read(), read_control()), f"step {n + 1} after the raise differs from the control"
        assert w.last_report().iterations == control.last_report().iterations
        assert w.last_report().final_residual == control.last_report().final_residual
