"""A step that fails to factor after the world has stepped: the cure its message names (a pin, a contact) is a
structural edit, so the structure opens again, and the next step builds its simulator from the unchanged current
state of every body. (A simulator that could not carry some state over keeps the structure fixed, and the message
then asks for the world to be built again: see the world's C++ tests.)"""
import os
import tempfile

import numpy as np
import pytest

import _quoril as q

G = 9.81
DT = 10.0
STEEL = q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3)
SOFT = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)


class Count(q.SolverObserver):
    def __init__(self):
        super().__init__()
        self.steps = 0

    def on_step_end(self, report):
        self.steps += 1


def held_lone_element(stepping):
    """A 0.5 mm steel tet alone at dt 10 s (its own mass cannot hold its rigid motion: the add call takes it, as a
    pin may come), held by a stiff spring pin on all four nodes, beside a free-falling control cube."""
    w = q.World(timestep=DT, time_stepping=stepping)
    tet = q.make_tet_mesh(5e-4 * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]),
                          np.array([[0, 1, 2, 3]], dtype=np.int32))
    lone = q.fem.add_tet_solid(w, tet, STEEL, 7800.0)
    cube = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)), SOFT, 1000.0)
    pin = q.boundary_conditions.pin_to_target(w, lone, [0, 1, 2, 3], q.fem.read_positions(w, lone), 1e10)
    return w, lone, cube, pin


def free_fall(stepping, rebuilt_after, steps):
    """The control cube's drop after `steps` steps: backward Euler, or BDF2 started by a backward Euler step, and
    started again by one after the rebuild (its history is the simulator's; the velocity is the body's)."""
    x, v, x_prev, v_prev = 0.0, 0.0, None, None
    for n in range(steps):
        if stepping == "backward_euler" or n == 0 or n == rebuilt_after:
            x_new, v_new = x + DT * (v - G * DT), v - G * DT
        else:
            v_new = 4 / 3 * v - 1 / 3 * v_prev - 2 / 3 * DT * G
            x_new = 4 / 3 * x - 1 / 3 * x_prev + 2 / 3 * DT * v_new
        x_prev, v_prev, x, v = x, v, x_new, v_new
    return x


@pytest.mark.parametrize("stepping", ["backward_euler", "bdf2"])
def test_a_later_step_that_cannot_factor_leaves_the_structure_open_for_the_cure(stepping):
    w, lone, cube, pin = held_lone_element(stepping)
    targets = q.boundary_conditions.pin_targets(w, pin).copy()
    watch = Count()
    w.set_observer(watch)
    for _ in range(3):
        w.step()
        assert w.last_report().converged
    # The user lets go of the pin: only the element's own mass holds it now.
    q.boundary_conditions.set_pin_stiffness(w, pin, 1e-20)
    x_lone, x_cube = q.fem.read_positions(w, lone), q.fem.read_positions(w, cube)
    with pytest.raises(RuntimeError) as info:
        w.step()
    assert str(info.value).endswith(
        "a direct solve rounds its stiffness past what the mass holds; pin it or rest it on a contact, or take a "
        "smaller time step"), str(info.value)
    assert f"in body {lone}, its element 0 " in str(info.value)
    np.testing.assert_array_equal(q.fem.read_positions(w, lone), x_lone)
    np.testing.assert_array_equal(q.fem.read_positions(w, cube), x_cube)
    assert watch.steps == 3
    # The cure the message names: a pin. The next step builds the simulator anew from the current state.
    q.fem.pin_face(w, lone, 2, 0.0)
    for _ in range(3):
        w.step()
        assert w.last_report().converged
    assert watch.steps == 6  # the observer stays
    np.testing.assert_array_equal(q.boundary_conditions.pin_targets(w, pin), targets)  # and so do the pin's targets
    x = q.fem.read_positions(w, lone)
    np.testing.assert_array_equal(x[:3], x_lone[:3])  # the pinned face stays where it was
    assert np.isfinite(x).all()
    # The control cube kept its velocity through the rebuild: free fall from where it was, in closed form.
    rest = np.asarray(q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)).vertices)[:, 2]
    np.testing.assert_allclose(q.fem.read_positions(w, cube)[:, 2] - rest, free_fall(stepping, 3, 6), rtol=1e-12)


def test_a_plain_retry_keeps_the_simulator_and_fixes_the_structure_again():
    w, lone, cube, pin = held_lone_element("backward_euler")
    for _ in range(2):
        w.step()
    q.boundary_conditions.set_pin_stiffness(w, pin, 1e-20)
    with pytest.raises(RuntimeError):
        w.step()
    q.boundary_conditions.set_pin_stiffness(w, pin, 1e10)
    w.step()
    with pytest.raises(RuntimeError, match=r"^fem::pin_face: the world's structure is fixed after its first step"):
        q.fem.pin_face(w, lone, 2, 0.0)
    rest = np.asarray(q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)).vertices)[:, 2]
    np.testing.assert_allclose(q.fem.read_positions(w, cube)[:, 2] - rest, free_fall("backward_euler", -1, 3),
                               rtol=1e-12)


def swinging_rod(w):
    s = np.linspace(0, 1, 12)
    rod = q.rods.add_rod(w, np.column_stack([2 + 0.3 * np.cos(3 * s), 0.3 * np.sin(3 * s), 1 + 0.2 * s]),
                         q.rods.RodMaterial())
    q.rods.pin_vertices(w, rod, [0, 1])
    return lambda: q.rods.read_positions(w, rod)


def spinning_box(w):
    V = np.array([[x, y, z] for z in (0, 0.1) for y in (0, 0.1) for x in (0, 0.1)], dtype=float) + [4.0, 0.0, 0.0]
    F = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4], [2, 6, 7], [2, 7, 3],
                  [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]], dtype=np.int32)
    box = q.affine.add_affine_body(w, V, F, 1000.0)
    q.affine.set_velocity(w, box, np.array([0.1, 0.0, 0.0]), np.array([0.0, 0.3, 0.05]))
    return lambda: np.asarray(q.affine.surface(w, box)[0])


def free_shell(w):
    n = 4
    V = np.array([[6 + i / n, j / n, 1.0] for j in range(n + 1) for i in range(n + 1)], dtype=float)
    T = [[j * (n + 1) + i + d for d in tri] for j in range(n) for i in range(n)
         for tri in ((0, 1, n + 2), (0, n + 2, n + 1))]
    sheet = q.shells.add_shell(w, V, np.array(T, dtype=np.int32), q.shells.ShellConfig())
    return lambda: q.shells.read_positions(w, sheet)


def particles(w):
    X = np.array([[x, y, z] for z in (0, 0.05) for y in (0, 0.05) for x in (0, 0.05)], dtype=float) + [8, 0, 1]
    q.mpm.add_mpm_particles(w, X, 1e-4, q.mpm.MpmMaterial())
    return lambda: q.mpm.read_particles(w)


def subspace_cube(handles):
    """A subspace body of one hex, falling: on the three translations (its reduced coordinates in a block of their
    own) or on one affine handle (in the handles' block)."""
    def add(w):
        mesh = q.transform_mesh(q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)), t=np.array([10.0, 0.0, 0.0]))
        V = np.asarray(mesh.vertices)
        if handles:
            B = np.zeros((24, 12))
            aug = np.column_stack([np.ones(8), V])
            for j in range(4):
                for c in range(3):
                    B[c::3, 3 * j + c] = aug[:, j]
        else:
            B = np.zeros((24, 3))
            for c in range(3):
                B[c::3, c] = 1.0
        with tempfile.TemporaryDirectory() as folder:  # the basis is read at load
            path = os.path.join(folder, "cube.basis")
            with open(path, "wb") as f:
                np.savez(f, x0=np.zeros(24), B=B, num_nodes=np.array([8], np.int32),
                         r_modal=np.array([0 if handles else 3], np.int32),
                         num_handles=np.array([1 if handles else 0], np.int32),
                         basis_kind=np.frombuffer(b"handles" if handles else b"modal", np.uint8),
                         mesh_hash=np.zeros(32, np.uint8))
            basis = q.subspace.load(path)
        body = q.subspace.add_hex_body(w, mesh, SOFT, 1000.0, basis)
        return lambda: np.asarray(q.subspace.read_state(w, body))
    return add


@pytest.mark.parametrize("add", [swinging_rod, spinning_box, free_shell, particles, subspace_cube(False),
                                 subspace_cube(True)],
                         ids=["rod twists", "affine pose and rate", "shell directors", "MPM particles",
                              "subspace coordinates", "subspace handles"])
def test_a_rebuilt_simulator_goes_on_from_every_bodys_state(add):
    """Beside the lone element, a body whose state goes beyond positions and velocities: a pinned rod swinging (its
    twists and reference frames), a spinning affine box (its 12 coordinates and their rates), a cloth (its
    directors), MPM particles (deformation gradients, domains, affine inertias), a subspace body (its reduced
    coordinates and velocity). Under backward Euler, which keeps no history, the world that failed, was pinned and
    rebuilt steps them on bit for bit as the same world that never failed."""
    w, lone, cube, pin = held_lone_element("backward_euler")
    read = add(w)
    reference, _, _, _ = held_lone_element("backward_euler")
    read_reference = add(reference)
    for _ in range(3):
        w.step()
        reference.step()
    q.boundary_conditions.set_pin_stiffness(w, pin, 1e-20)
    with pytest.raises(RuntimeError):
        w.step()
    q.fem.pin_face(w, lone, 2, 0.0)
    for _ in range(3):
        w.step()
        reference.step()
    assert not np.array_equal(read(), add(q.World(timestep=DT))())  # it moved
    np.testing.assert_array_equal(read(), read_reference())
