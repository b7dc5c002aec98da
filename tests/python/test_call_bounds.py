"""Values past the bound of what they feed are refused at the call and leave the world as it was; large but sane
values are still taken and step.

Each scene sits in a world (dt 0.01, gravity) with a free affine cube 10 m away as the control body. A refused value
must raise ValueError naming the call and the bound; the world then steps bit for bit as a twin world that never saw
the call, and the control body falls.
"""
import os
import re
import tempfile

import numpy as np
import pytest

import _quoril as q

a, bc, e, s = q.affine, q.boundary_conditions, q.embedded, q.subspace
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
CORNERS = np.array([[k & 1, (k >> 1) & 1, (k >> 2) & 1] for k in range(8)], float)
CUBE_V = 0.2 * CORNERS  # 8 kg at the default density
COLUMN_V = CORNERS * [0.1, 0.1, 0.5]
TOP_FACES = [i for i in range(12) if np.all(COLUMN_V[CUBE_F[i], 2] == 0.5)]
STEPS = 3


def affine_cube(w, offset=(0.0, 0.0, 0.0)):
    b = a.add_affine_body(w, CUBE_V + offset, CUBE_F)
    return b, lambda: np.asarray(a.surface(w, b)[0])


def fem_cube(w):
    b = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (2, 2, 2)),
                            q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    return b, lambda: np.asarray(q.fem.read_positions(w, b))


def affine_basis_file(X):
    """A subspace basis of the 12 affine coordinates of the nodes X."""
    B = np.zeros((3 * len(X), 12))
    aug = np.column_stack([np.ones(len(X)), X])
    for j in range(4):
        for k in range(3):
            B[k::3, 3 * j + k] = aug[:, j]
    path = os.path.join(tempfile.mkdtemp(), "affine.basis")
    with open(path, "wb") as f:
        np.savez(f, x0=np.zeros(3 * len(X)), B=B, num_nodes=np.array([len(X)], np.int32),
                 r_modal=np.array([12], np.int32), num_handles=np.array([0], np.int32),
                 basis_kind=np.frombuffer(b"modal", np.uint8), mesh_hash=np.zeros(32, np.uint8))
    return path


# ---- scenes: each returns (apply(value), read()) -------------------------------------------------------------------

def joint(kind, between_bodies=False):
    def scene(w):
        b, read = affine_cube(w)
        other = [a.add_affine_body(w, CUBE_V + [0.0, 0.0, -0.3], CUBE_F)] if between_bodies else []
        args = {"spherical": lambda x: ((x, 0.0, 0.0),),
                "revolute": lambda x: ((x, 0.0, 0.0), (x, 0.0, 1.0)),
                "fixed": lambda x: ((x, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)),
                "prismatic": lambda x: ((x, 0.0, 0.0), (1.0, 0.0, 0.0))}[kind]
        return lambda x: getattr(a, f"add_{kind}_joint")(w, b, *args(x), *other), read
    return scene


def actuator_target(w):
    b0, read = affine_cube(w)
    b1 = a.add_affine_body(w, CUBE_V + [1.0, 0.0, 0.0], CUBE_F)
    act = a.add_actuator(w, a.add_revolute_joint(w, b0, (0, 0, 0), (0, 0, 1), b1), 1e3)
    return lambda x: a.set_actuator_target(w, act, x), read


def tendon_slack(w):
    b0, read = affine_cube(w)
    b1 = a.add_affine_body(w, CUBE_V + [1.0, 0.0, 0.0], CUBE_F)
    points = np.array([[0.2, 0.1, 0.1], [1.0, 0.1, 0.1]])
    return lambda x: a.add_line_muscle(w, [b0, b1], points, 10.0, 0.5, x), read


def muscle_via_point(w):
    b0, read = affine_cube(w)
    b1 = a.add_affine_body(w, CUBE_V + [1.0, 0.0, 0.0], CUBE_F)
    return (lambda x: a.add_line_muscle(w, [b0, b1], np.array([[0.2, 0.1, 0.1], [x, 0.1, 0.1]]), 10.0, 0.5, 0.2,
                                        activation=1.0)), read


def muscle_law(param, model):
    """A muscle of 10 N, l_opt 0.5 m and tendon 0.2 m on a path of 0.8 m, fully active, one of them set to x."""
    def scene(w):
        b0, read = affine_cube(w)
        b1 = a.add_affine_body(w, CUBE_V + [1.0, 0.0, 0.0], CUBE_F)
        law = {"f_max": 10.0, "l_opt": 0.5, "l_tendon_slack": 0.2}
        return (lambda x: a.add_line_muscle(w, [b0, b1], np.array([[0.2, 0.1, 0.1], [1.0, 0.1, 0.1]]),
                                            **{**law, param: x}, activation=1.0, model=getattr(a.MuscleModel, model))), read
    return scene


def subspace_actuation(w):
    mesh = q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1))
    basis = s.load(affine_basis_file(np.asarray(mesh.vertices)))
    b = s.add_hex_body(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0, basis)
    muscle = s.add_muscle(w, b, np.array([[1.0, 0.0, 0.0]]), 1e3)
    return lambda x: s.set_actuation(w, muscle, x), lambda: np.asarray(s.deformed_positions(w, b))


def weak_pin(attach):
    def scene(w):
        b = e.add_embedded_solid(w, COLUMN_V, CUBE_F, 0.05, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3),
                                 1000.0)
        read = lambda: np.asarray(e.read_embedded_surface(w, b))  # noqa: E731
        if attach:
            return lambda gamma: e.attach_weak_pin(w, b, TOP_FACES, COLUMN_V, gamma=gamma), read
        e.attach_weak_pin(w, b, TOP_FACES, COLUMN_V)
        return lambda x: e.set_pin_targets(w, b, COLUMN_V + [x, 0.0, 0.0]), read
    return scene


def cable_tension(w):
    b, read = fem_cube(w)
    q.fem.pin_face(w, b, 2, 0.0)
    cable = bc.add_cable(w, b, np.array([[0.05, 0.05, 0.05], [0.15, 0.15, 0.15]]), stiffness=100.0)
    return lambda x: bc.set_cable_tension(w, cable, x), read


def cavity_pressure(w):
    b, read = fem_cube(w)
    q.fem.pin_face(w, b, 2, 0.0)
    cavity = bc.add_pressure_cavity(w, b, list(range(len(q.fem.read_surface_triangles(w, b)))))
    return lambda x: bc.set_cavity_pressure(w, cavity, x), read


def traction(w):
    b, read = fem_cube(w)
    q.fem.pin_face(w, b, 2, 0.0)
    F = np.asarray(q.fem.read_surface_triangles(w, b))
    top = int(np.flatnonzero(np.all(read()[F][:, :, 2] > 0.19, axis=1))[0])
    load = bc.attach_surface_load(w, b, [top], np.zeros((1, 3)))
    return lambda x: bc.set_tractions(w, load, np.array([[0.0, 0.0, x]])), read


def spin(w):
    b, read = affine_cube(w)
    return lambda x: a.set_velocity(w, b, np.zeros(3), np.array([0.0, 0.0, x])), read


def spring_pin(w):
    b, read = fem_cube(w)
    pin = bc.pin_to_target(w, b, [0], np.zeros((1, 3)), 1.0)
    return lambda x: bc.set_pin_targets(w, pin, np.array([[x, 0.0, 0.0]])), read


def fem_scale(w):
    b, read = fem_cube(w)
    return lambda x: q.fem.apply_affine_transform(w, b, x * np.eye(3), np.zeros(3)), read


def shell_scale(w):
    xs = np.linspace(0.0, 0.2, 5)
    X, Y = np.meshgrid(xs, xs, indexing="ij")
    V = np.column_stack([X.ravel(), Y.ravel(), np.zeros(X.size)])
    F = np.array([[i * 5 + j, (i + 1) * 5 + j, (i + 1) * 5 + j + 1] for i in range(4) for j in range(4)] +
                 [[i * 5 + j, (i + 1) * 5 + j + 1, i * 5 + j + 1] for i in range(4) for j in range(4)], np.int32)
    b = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
    return lambda x: q.shells.set_initial_positions(w, b, V * x), lambda: np.asarray(q.shells.read_positions(w, b))


# name, scene, values refused, values taken, the refusal's message
ROWS = [
    ("affine.add_spherical_joint anchor", joint("spherical"), [1e200, 1e155], [1e3, 1e100],
     r"^affine::add_spherical_joint: anchor \(1e\+(200|155), 0, 0\) lies 1e\+(200|155) m from the centre of mass of "
     r"Entity\{\d+\}; with stiffness 1e\+08 N/m its lever arm overflows the joint's Hessian \(1 point of stiffness "
     r"\* r\^2 each must sum below 1\.798e\+308, so r below 1\.341e\+150 m\)$"),
    ("affine.add_spherical_joint anchor, two bodies", joint("spherical", True), [1e200], [1e3],
     r"^affine::add_spherical_joint: anchor \(1e\+200, 0, 0\) lies"),
    ("affine.add_revolute_joint axis_p0", joint("revolute"), [1e200, 1e150], [1e3],
     r"^affine::add_revolute_joint: axis_p0 \(1e\+(200|150), 0, 0\) lies"),
    ("affine.add_fixed_joint origin", joint("fixed"), [1e200], [1e3], r"^affine::add_fixed_joint: origin \(1e\+200"),
    ("affine.add_prismatic_joint anchor", joint("prismatic"), [1e200], [1e3],
     r"^affine::add_prismatic_joint: anchor \(1e\+200"),
    ("affine.add_line_muscle l_tendon_slack", tendon_slack, [-0.1], [0.0, 0.2, 1e300],
     r"^add_line_muscle: l_tendon_slack -0\.1 m is negative"),
    # A pull far stronger than the bodies' inertia ends where the path is shortest, and the Polynomial law's tension
    # is nought there.
    ("affine.add_line_muscle f_max, Polynomial", muscle_law("f_max", "Polynomial"), [1e200, 1e155], [1e15, 1e20],
     r"^add_line_muscle: f_max 1e\+(200|155) with activation 1 gives a tension of 1e\+(200|155) that overflows the "
     r"energy \(f_max \* cos\(pennation\) \* max\(1, \|activation\|\) must stay below 1\.341e\+154 N\)$"),
    ("affine.add_line_muscle f_max, Hill", muscle_law("f_max", "Hill"), [1e200], [1e6, 1e10],
     r"^add_line_muscle: f_max 1e\+200 with activation 1 gives a tension"),
    # The exponential passive curve of a fibre stretched 600 and 60 times overflows at the path the muscle starts on.
    ("affine.add_line_muscle l_opt, Hill", muscle_law("l_opt", "Hill"), [1e-3, 0.01], [10.0, 1e3],
     r"^add_line_muscle: at its path length of 0\.8 m, a fibre stretch of (600|60) \(path less l_tendon_slack 0\.2 m, "
     r"over l_opt \* cos\(pennation\) = 0\.0?01 m\), f_max 10 N with activation 1 gives a tension of .* N, an energy "
     r"of .* J and a path stiffness of .* N/m, which overflow the step \(each must stay below 1\.341e\+154\)$"),
    ("affine.add_line_muscle via-point", muscle_via_point, [1e200], [1.0],
     r"^add_line_muscle: via-point 1 lies 1e\+200 m from the centre of mass of Entity\{\d+\}; with a peak tension of "
     r"10 N its lever arm overflows"),
    ("affine.set_velocity omega", spin, [1e100, 1e78], [1.0, 10.0],
     r"^affine::set_velocity: omega 1e\+(100|78) rad/s turns the body by 1e\+(98|76) rad in a step of 0\.01 s, which its "
     r"affine map predicts as a stretch whose orthogonality energy \(stiffness 1e\+08 Pa \* volume 0\.008 m\^3 \* "
     r"\|A\^T A - I\|\^2\) is .* J and overflows the energy \(it must stay below 4\.494e\+307 J\)$"),
    ("boundary_conditions.set_pin_targets at stiffness 1", spring_pin, [], [1.0, 100.0], None),
    ("affine.set_actuator_target", actuator_target, [1e150, 1e80], [1.0],
     r"^affine::set_actuator_target: value 1e\+(150|80) with the actuator's stiffness 1000 gives a drive"),
    ("subspace.set_actuation", subspace_actuation, [1e300, 1e152], [1e2],
     r"^subspace::set_actuation: value 1e\+(300|152) with the muscle's stiffness 1000 gives a fibre stiffness"),
    ("embedded.set_pin_targets", weak_pin(False), [1e300, 1e151], [0.01],
     r"^embedded::set_pin_targets: targets row 0 has a component of 1e\+(300|151) m"),
    ("embedded.attach_weak_pin gamma", weak_pin(True), [1e200], [10.0, 1e3],
     r"^embedded::attach_weak_pin: gamma = 1e\+200 .* overflows the energy"),
    ("boundary_conditions.set_cable_tension", cable_tension, [1e150, 1e40], [1e3],
     r"^boundary_conditions::set_cable_tension: tension 1e\+(150|40) N gives a stress of .* Pa on a solid of 2 mu \+ "
     r"lam = 1\.346e\+05 Pa, which would stretch it by"),
    ("boundary_conditions.set_cavity_pressure", cavity_pressure, [1e150, -1e40], [1e4, -1e4],
     r"^boundary_conditions::set_cavity_pressure: pressure -?1e\+(150|40) Pa gives a stress of"),
    ("boundary_conditions.set_tractions", traction, [1e150, 1e40], [1e4],
     r"^boundary_conditions::set_tractions: tractions row 0 of 1e\+(150|40) Pa gives a stress of"),
    ("fem.apply_affine_transform scale", fem_scale, [1e100, 1e40], [1.5],
     r"^fem::apply_affine_transform: the transform stretches element 0 by 1e\+(100|40)"),
    ("shells.set_initial_positions scale", shell_scale, [1e150, 1e60], [1.5],
     r"^shells::set_initial_positions: X stretches triangle 0 by 1e\+(150|60)"),
]

BAD = [pytest.param(row, v, id=f"{row[0]}={v:g}") for row in ROWS for v in row[2]]
SANE = [pytest.param(row, v, id=f"{row[0]}={v:g}") for row in ROWS for v in row[3]]


def world_with_control():
    w = q.World(timestep=0.01)
    _, read = affine_cube(w, (10.0, 0.0, 0.0))
    return w, read


def steps_and_control_falls(w, read, control):
    """STEPS converged steps: the body stays finite and the control body falls."""
    z0 = control()[:, 2].mean()
    for _ in range(STEPS):
        w.step()
        assert w.last_report().converged
    assert np.isfinite(read()).all()
    assert control()[:, 2].mean() < z0 - 1e-3

def steps_as_its_twin(w, read, control, twin, twin_read):
    """STEPS steps of a world and its twin, the world's converged: the same states, and the control body falls."""
    z0 = control()[:, 2].mean()
    for _ in range(STEPS):
        w.step()
        twin.step()
        assert w.last_report().converged
    np.testing.assert_array_equal(read(), twin_read())
    assert control()[:, 2].mean() < z0 - 1e-3


@pytest.mark.parametrize("row,value", BAD)
def test_a_value_past_its_bound_is_refused_and_the_world_steps_as_if_never_called(row, value):
    _, scene, _, _, message = row
    w, control = world_with_control()
    apply, read = scene(w)
    twin, twin_control = world_with_control()
    _, twin_read = scene(twin)
    with pytest.raises(ValueError, match=message):
        apply(value)
    steps_as_its_twin(w, read, control, twin, twin_read)
    np.testing.assert_array_equal(control(), twin_control())


@pytest.mark.parametrize("row,value", SANE)
def test_a_large_but_sane_value_is_taken_and_steps(row, value):
    _, scene, _, _, _ = row
    w, control = world_with_control()
    apply, read = scene(w)
    apply(value)
    steps_and_control_falls(w, read, control)


@pytest.mark.parametrize("reader", ["read_mesh", "read_tet_mesh"])
def test_reading_the_mesh_of_a_handle_that_names_no_solid_raises(reader):
    w, _ = world_with_control()
    affine_body, _ = affine_cube(w, (0.0, 0.0, 1.0))
    with pytest.raises(RuntimeError, match=r"^Entity\{12345\} is not an entity of this world$"):
        getattr(q.fem, reader)(w, 12345)
    with pytest.raises(RuntimeError, match=rf"^Entity\{{{affine_body}\}} has no "):
        getattr(q.fem, reader)(w, affine_body)


@pytest.mark.parametrize("g,time_stepping", [(1e200, "backward_euler"), (1e160, "static"), (1e151, "bdf2")])
def test_a_gravity_that_overflows_the_energy_is_refused(g, time_stepping):
    with pytest.raises(ValueError, match=r"^World: gravity component -1e\+\d+ m/s\^2 overflows the energy"):
        q.World(timestep=1e2 if time_stepping == "bdf2" else 0.01, gravity=(0.0, 0.0, -g),
                time_stepping=time_stepping)


def test_a_large_gravity_is_taken_and_steps():
    w = q.World(timestep=0.01, gravity=(0.0, 0.0, -1e6))
    _, read = affine_cube(w)
    z0 = read()[:, 2].mean()
    w.step()
    assert w.last_report().converged and read()[:, 2].mean() < z0 - 1.0


# A spring pin whose first pull would stretch its solid past what the elastic energy holds fails the step with the
# bound and the cures, and the world stays as it was; it is checked at the step, as fixing the node later cures it.
@pytest.mark.parametrize("call", ["set_pin_targets", "pin_to_target", "set_pin_stiffness"])
def test_a_pin_whose_pull_would_stretch_its_solid_past_overflow_fails_the_step_until_moved_nearer(call):
    w, control = world_with_control()
    b, read = fem_cube(w)
    far = 1e100 if call != "set_pin_stiffness" else 1e33
    pin = bc.pin_to_target(w, b, [0], np.array([[far if call == "pin_to_target" else 0.0, 0.0, 0.0]]), 1.0)
    if call == "set_pin_targets":
        bc.set_pin_targets(w, pin, np.array([[far, 0.0, 0.0]]))
    elif call == "set_pin_stiffness":
        bc.set_pin_targets(w, pin, np.array([[far, 0.0, 0.0]]))
        bc.set_pin_stiffness(w, pin, 1e5)
    before, control_before = read().copy(), control().copy()
    with pytest.raises(RuntimeError, match=rf"^boundary_conditions: pin Entity\{{{pin}\}} row 0 lies {re.escape(f'{far:g}')} m from its "
                                           r"node's rest position; with stiffness .* on a solid of 2 mu \+ lam = "
                                           r"1\.346e\+05 Pa and 0\.2 m across, .* overflows its elastic energy .*; the "
                                           r"step was not taken \(move the target nearer, lower the stiffness or fix "
                                           r"the node\)$"):
        w.step()
    np.testing.assert_array_equal(read(), before)
    np.testing.assert_array_equal(control(), control_before)
    bc.set_pin_targets(w, pin, np.zeros((1, 3)))
    steps_and_control_falls(w, read, control)


# Once the world has stepped its fixed nodes are final: the same pull is refused at the call.
@pytest.mark.parametrize("call", ["set_pin_targets", "set_pin_stiffness"])
def test_a_pin_pull_past_overflow_is_refused_at_the_call_once_the_world_has_stepped(call):
    w, control = world_with_control()
    b, read = fem_cube(w)
    twin, twin_control = world_with_control()
    twin_b, twin_read = fem_cube(twin)
    pins = [bc.pin_to_target(world, body, [0], np.zeros((1, 3)), 1.0)
            for world, body in ((w, b), (twin, twin_b))]
    w.step()
    twin.step()
    if call == "set_pin_targets":
        with pytest.raises(ValueError, match=r"^boundary_conditions::set_pin_targets: targets row 0 lies 1e\+100 m "
                                             r"from its node's rest position; with stiffness 1 on a solid of"):
            bc.set_pin_targets(w, pins[0], np.array([[1e100, 0.0, 0.0]]))
    else:
        for world, pin in ((w, pins[0]), (twin, pins[1])):
            bc.set_pin_targets(world, pin, np.array([[1e33, 0.0, 0.0]]))
        with pytest.raises(ValueError, match=r"^boundary_conditions::set_pin_stiffness: targets row 0 lies 1e\+33 m "
                                             r"from its node's rest position; with stiffness 100000 on a solid of"):
            bc.set_pin_stiffness(w, pins[0], 1e5)
        for world, pin in ((w, pins[0]), (twin, pins[1])):
            bc.set_pin_targets(world, pin, np.zeros((1, 3)))
    steps_as_its_twin(w, read, control, twin, twin_read)


@pytest.mark.parametrize("time_stepping", ["backward_euler", "static"])
def test_a_far_pin_on_a_node_fixed_after_it_steps(time_stepping):
    w = q.World(timestep=0.01, time_stepping=time_stepping)
    held, _ = affine_cube(w, (10.0, 0.0, 0.0))
    if time_stepping == "static":  # held at three corners, or nothing is at rest
        for corner in [(10.0, 0.0, 0.0), (10.2, 0.0, 0.0), (10.0, 0.2, 0.0)]:
            a.add_spherical_joint(w, held, corner)
    b, read = fem_cube(w)
    pin = bc.pin_to_target(w, b, [0], np.array([[1e100, 0.0, 0.0]]), 1.0)
    q.fem.pin_face(w, b, 2, 0.0)  # the face holding node 0
    for _ in range(STEPS):
        w.step()
        assert w.last_report().converged
    bc.set_pin_targets(w, pin, np.array([[1e120, 0.0, 0.0]]))  # the node stays fixed
    w.step()
    assert w.last_report().converged
    assert np.isfinite(read()).all() and read()[0, 0] == 0.0


# Values that do not overflow but send the step's first Newton iterate far past its minimiser: the energy rises along
# the step faster than the line search bisects back, nothing moves and the next step would hold the same way. The
# step raises naming the value and the cures, the world stays as it was, and the cure makes it step again.
def far_spin(omega):
    def scene(w):
        b, read = affine_cube(w)
        a.set_velocity(w, b, np.zeros(3), np.array([0.0, 0.0, omega]))
        return read, lambda: a.set_velocity(w, b, np.zeros(3), np.zeros(3))
    return scene


def far_pin(target):
    def scene(w):
        b, read = fem_cube(w)
        pin = bc.pin_to_target(w, b, [0], np.zeros((1, 3)), 1.0)
        bc.set_pin_targets(w, pin, np.array([[target, 0.0, 0.0]]))
        return read, lambda: bc.set_pin_targets(w, pin, np.zeros((1, 3)))
    return scene


FAR_FIRST_STEPS = [pytest.param(far_spin(omega), rf"^affine: Entity\{{\d+\}} turns by .* rad in a step of 0\.01 s "
                                r"\(omega .* rad/s\), which its affine map predicts as a stretch of about .*, so the step "
                                r"found no descent from its start and was not taken \(give the body a smaller omega "
                                r"with affine\.set_velocity or take a smaller time step\)$", id=f"spin {omega:g}")
                   for omega in (1e15, 1e20, 1e50, 1e77)]
FAR_FIRST_STEPS += [pytest.param(far_pin(t), rf"^boundary_conditions: pin Entity\{{\d+\}} row 0 pulls its node with "
                                 r"stiffness 1 toward a target .* m away, .* times its solid's extent of 0\.2 m; .* the "
                                 r"step was not taken \(move the target nearer, lower the stiffness or fix the node\)$",
                                 id=f"pin target {t:g}") for t in (1e20, 1e30, 4e35)]
# Nearer, the first steps move the node far enough to round the solid's matrix to a singular one.
FAR_FIRST_STEPS += [pytest.param(far_pin(t), r" -- the Hessian is not positive definite, as a spring pin pulling its "
                                 r"node toward a target far beyond its solid \(Entity\{\d+\} row 0, .* times the "
                                 r"solid's extent of 0\.2 m away\) can make it; move the pin's target nearer, lower its "
                                 r"stiffness or fix its node", id=f"pin target {t:g}") for t in (1e12, 1e15)]


def crushing_cable(tension):
    def scene(w):
        b, read = fem_cube(w)
        cable = bc.add_cable(w, b, np.array([[0.05, 0.05, 0.05], [0.15, 0.15, 0.15]]), stiffness=100.0)
        bc.set_cable_tension(w, cable, tension)
        return read, lambda: bc.set_cable_tension(w, cable, 1e3)
    return scene


# A cable pulled to zero length resists sideways motion with its tension over the segment floor of 1e-9 m.
FAR_FIRST_STEPS += [pytest.param(crushing_cable(t), r" -- the Hessian is not positive definite, as a cable pulled to "
                                 r"zero length \(Entity\{\d+\} at 1e\+(15|20) N, .*\) can make it; lower the "
                                 r"cable's tension", id=f"cable tension {t:g}") for t in (1e15, 1e20)]


def crushing_muscle(f_max):
    def scene(w):
        b0, read = affine_cube(w)
        b1 = a.add_affine_body(w, CUBE_V + [1.0, 0.0, 0.0], CUBE_F)
        muscle = a.add_line_muscle(w, [b0, b1], np.array([[0.2, 0.1, 0.1], [1.0, 0.1, 0.1]]), f_max, 0.5, 0.2,
                                   activation=1.0)
        return read, lambda: a.set_muscle_activation(w, muscle, 0.0)
    return scene


# A Hill muscle's active tension is not nought at zero length: pulled there, its segment resists sideways motion with
# the tension over the segment floor of 1e-9 m, which rounds its bodies' inertia away.
FAR_FIRST_STEPS += [pytest.param(crushing_muscle(f), r" -- the Hessian is not positive definite, as a line muscle "
                                 r"pulled to zero length \(Entity\{\d+\} at .* N, whose segment resists sideways motion "
                                 r"with .* N/m there\) can make it; lower the muscle's activation with "
                                 r"affine\.set_muscle_activation", id=f"Hill muscle f_max {f:g}") for f in (1e15, 1e20)]


def strong_muscle(f_max, model, l_opt=0.65):
    """A fully active muscle between two cubes on a path of 0.8 m; at l_opt 0.65 m (tendon 0.2 m) the path is shorter
    than the fibre's optimum, so that switched off it pulls nothing; at 0.5 m it is stretched and its passive tension
    pulls at any activation."""
    def scene(w):
        b0, read = affine_cube(w)
        b1 = a.add_affine_body(w, CUBE_V + [1.0, 0.0, 0.0], CUBE_F)
        muscle = a.add_line_muscle(w, [b0, b1], np.array([[0.2, 0.1, 0.1], [1.0, 0.1, 0.1]]), f_max, l_opt, 0.2,
                                   activation=1.0, model=getattr(a.MuscleModel, model))
        return read, lambda: a.set_muscle_activation(w, muscle, 0.0)
    return scene


def strong_muscle_message(remedy):
    return (r" -- the Hessian is not positive definite, as a line muscle whose stiffness rounds its bodies' inertia "
            r"away \(Entity\{\d+\} at .* N, with a path stiffness of .* N/m, .* times the 8e\+04 N/m inertia of its "
            r"lightest body \(8 kg over \(0\.01 s\)\^2\), past the 4\.504e\+15 a double resolves\) can make it; "
            + remedy + r" or take a smaller time step \(a body too stiff for its mass")


# A muscle whose path stiffness outweighs its bodies' inertia (8 kg over (0.01 s)^2) by more than a double resolves
# rounds that inertia away: the step names the muscle and its cure.
FAR_FIRST_STEPS += [pytest.param(strong_muscle(f, model), strong_muscle_message(
                                     r"lower the muscle's activation with affine\.set_muscle_activation or build it "
                                     r"with a lower f_max"), id=f"{model} muscle f_max {f:g} on inertia")
                    for model in ("Hill", "Polynomial") for f in (1e30, 1e100)]


@pytest.mark.parametrize("scene,message", FAR_FIRST_STEPS)
def test_a_first_step_far_past_its_minimiser_raises_until_cured(scene, message):
    w, control = world_with_control()
    read, cure = scene(w)
    before, control_before = read().copy(), control().copy()
    for _ in range(2):
        with pytest.raises(RuntimeError, match=message):
            w.step()
        np.testing.assert_array_equal(read(), before)
        np.testing.assert_array_equal(control(), control_before)
    cure()
    # The raised steps left nothing behind: the world steps as one cured before it ever stepped.
    twin, _ = world_with_control()
    twin_read, twin_cure = scene(twin)
    twin_cure()
    steps_as_its_twin(w, read, control, twin, twin_read)
    assert np.isfinite(read()).all()


# A cable that crushes its solid pulls its ends together: the step stops where a segment is shortest rather than
# running through it, so the length reaches nought and the world goes on (a crushed solid's first step may take more
# than the default iterations).
@pytest.mark.parametrize("tension", [1e5, 1e7, 1e10])
@pytest.mark.parametrize("pinned", [True, False], ids=["pinned face", "free"])
def test_a_cable_that_crushes_its_solid_steps(tension, pinned):
    w, control = world_with_control()
    b, read = fem_cube(w)
    if pinned:
        q.fem.pin_face(w, b, 2, 0.0)
    cable = bc.add_cable(w, b, np.array([[0.05, 0.05, 0.05], [0.15, 0.15, 0.15]]), stiffness=100.0)
    bc.set_cable_tension(w, cable, tension)
    for _ in range(STEPS):
        z0 = control()[:, 2].mean()
        w.step()
        assert control()[:, 2].mean() < z0 - 1e-4
    assert w.last_report().converged
    assert np.isfinite(read()).all() and bc.cable_length(w, cable) < 1e-6


# Stretched past its optimum, the same muscle's passive tension alone outweighs the inertia: the step names the muscle
# and a lower f_max as its cure, and switching it off does not make it step.
@pytest.mark.parametrize("model", ["Hill", "Polynomial"])
@pytest.mark.parametrize("f_max", [1e30, 1e100])
def test_a_stretched_muscle_too_stiff_for_its_bodies_raises_naming_its_f_max(f_max, model):
    w, control = world_with_control()
    read, switch_off = strong_muscle(f_max, model, l_opt=0.5)(w)
    before, control_before = read().copy(), control().copy()
    message = strong_muscle_message(r"build the muscle with a lower f_max \(its passive tension alone, at activation "
                                    r"0, still outweighs that inertia\)")
    for cure in (lambda: None, switch_off):
        cure()
        with pytest.raises(RuntimeError, match=message):
            w.step()
        np.testing.assert_array_equal(read(), before)
        np.testing.assert_array_equal(control(), control_before)
