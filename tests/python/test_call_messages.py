"""A call given a handle of another kind keeps the world's own message and adds a note naming the call and the
handle it takes."""
import traceback

import numpy as np
import pytest

import _quoril as q

c, bc = q.contact, q.boundary_conditions

CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
CUBE_V = np.array([[k & 1, (k >> 1) & 1, (k >> 2) & 1] for k in range(8)], float) * 0.2

BODY = ("a body's handle, from a function that adds one (fem.add_hex_solid, affine.add_affine_body, "
        "shells.add_shell, ...), not that of a plane, a wall, a joint, a muscle or a pin")
FRICTION_BODY = ("a body's handle, from a function that adds one (fem.add_hex_solid, affine.add_affine_body, "
                 "shells.add_shell, ...); a plane or a wall takes its coefficient from contact.add_plane or "
                 "contact.add_wall")
SOLID = "a solid's handle, from fem.add_hex_solid, fem.add_tet_solid or embedded.add_embedded_solid"
AFFINE = "an affine body's handle, from affine.add_affine_body"
JOINT = ("a joint's handle, from affine.add_spherical_joint, add_revolute_joint, add_fixed_joint or "
         "add_prismatic_joint")


class Scene:
    """One handle of every kind the calls below are given by mistake."""

    def __init__(self):
        self.w = w = q.World()
        self.fem = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1)),
                                       q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
        self.affine = q.affine.add_affine_body(w, CUBE_V + [2.0, 0.0, 0.0], CUBE_F)
        self.joint = q.affine.add_revolute_joint(w, self.affine, (2.0, 0.0, 0.0), (2.0, 1.0, 0.0))
        X = np.column_stack([np.linspace(0.0, 0.3, 4), np.full(4, 2.0), np.zeros(4)])
        self.rod = q.rods.add_rod(w, X, q.rods.RodMaterial())
        T = np.array([[0.0, 0.0, 3.0], [1.0, 0.0, 3.0], [0.0, 1.0, 3.0]])
        self.shell = q.shells.add_shell(w, T, np.array([[0, 1, 2]], np.int32), q.shells.ShellConfig())
        self.plane = c.add_plane(w, np.array([0.0, 0.0, -5.0]), np.array([0.0, 0.0, 1.0]))
        self.wall = c.add_wall(w, "floor", T - [0.0, 0.0, 10.0], np.array([[0, 1, 2]], np.int32))
        self.pin = bc.pin_to_target(w, self.fem, [0], np.zeros((1, 3)), 1.0)
        c.enable(w)

    def state(self):
        return self.w.entity_count, self.w.structure_stamp, q.fem.read_positions(self.w, self.fem).tolist()


# call, the handle it is given, exception, the component the core looked for, what the call takes
CASES = [
    ("affine.set_velocity", lambda s, h: q.affine.set_velocity(s.w, h, np.zeros(3)), "fem", RuntimeError,
     "AffineVelocityCommand", AFFINE),
    ("affine.surface", lambda s, h: q.affine.surface(s.w, h), "shell", RuntimeError, "AffineBody", AFFINE),
    ("affine.add_actuator", lambda s, h: q.affine.add_actuator(s.w, h), "affine", ValueError, "AffineJoint", JOINT),
    ("contact.set_body_friction", lambda s, h: c.set_body_friction(s.w, h, 0.5), "plane", RuntimeError, "BodyTag",
     FRICTION_BODY),
    ("contact.set_body_friction", lambda s, h: c.set_body_friction(s.w, h, 0.5), "wall", RuntimeError, "BodyTag",
     FRICTION_BODY),
    ("contact.set_self_contact", lambda s, h: c.set_self_contact(s.w, h, True), "joint", RuntimeError, "BodyTag",
     BODY),
    ("contact.exclude_body_from_contact", lambda s, h: c.exclude_body_from_contact(s.w, h), "pin", RuntimeError,
     "BodyTag", BODY),
    ("fem.read_positions", lambda s, h: q.fem.read_positions(s.w, h), "affine", RuntimeError, "Positions", SOLID),
    ("fem.pin_face", lambda s, h: q.fem.pin_face(s.w, h, 2, 0.0), "shell", RuntimeError, "PinnedNode", SOLID),
    ("shells.read_positions", lambda s, h: q.shells.read_positions(s.w, h), "rod", RuntimeError,
     "shells::ShellPositions", "a shell's handle, from shells.add_shell"),
    ("rods.pin_vertices", lambda s, h: q.rods.pin_vertices(s.w, h, [0]), "shell", RuntimeError, "RodPinnedVertices",
     "a rod's handle, from rods.add_rod"),
    ("rods.set_muscle_activation", lambda s, h: q.rods.set_muscle_activation(s.w, h, 0.5), "rod", RuntimeError,
     "RodMuscle", "a rod muscle's handle, from rods.add_rod_muscle"),
    ("boundary_conditions.set_pin_stiffness", lambda s, h: bc.set_pin_stiffness(s.w, h, 2.0), "fem", RuntimeError,
     "SpringPin", "a pin's handle, from boundary_conditions.pin_to_target"),
    ("boundary_conditions.add_cable", lambda s, h: bc.add_cable(s.w, h, np.eye(3)), "plane", RuntimeError, "BodyTag",
     BODY),
    ("embedded.pin_targets", lambda s, h: q.embedded.pin_targets(s.w, h), "fem", RuntimeError, "NitschePin",
     "the handle of an embedded body that embedded.attach_weak_pin was given"),
    ("subspace.read_state", lambda s, h: q.subspace.read_state(s.w, h), "fem", RuntimeError, "ReducedState",
     "a subspace body's handle, from subspace.add_hex_body or subspace.add_tet_body"),
]


@pytest.mark.parametrize("name, call, kind, error, component, takes", CASES,
                         ids=[f"{row[0]}({row[2]})" for row in CASES])
def test_a_handle_of_another_kind_is_refused_with_a_note_on_the_call_and_what_it_takes(name, call, kind, error,
                                                                                       component, takes):
    s = Scene()
    before = s.state()
    handle = getattr(s, kind)
    with pytest.raises(error) as info:
        call(s, handle)
    assert str(info.value) == f"Entity{{{handle}}} has no {component}"
    assert info.value.__notes__ == [f"{name} takes {takes}"]
    assert f"{name} takes {takes}" in "".join(traceback.format_exception(info.value))
    assert s.state() == before
    # The world still steps, its bodies falling.
    z = q.fem.read_positions(s.w, s.fem)[:, 2].copy()
    s.w.step()
    assert np.all(q.fem.read_positions(s.w, s.fem)[:, 2] < z)


def test_the_right_handles_still_work_and_a_dead_handle_keeps_the_worlds_words():
    s = Scene()
    q.affine.set_velocity(s.w, s.affine, np.array([1.0, 0.0, 0.0]))
    c.set_body_friction(s.w, s.fem, 0.5)
    for call in (lambda: q.affine.set_velocity(s.w, 123456, np.zeros(3)),
                 lambda: c.set_body_friction(s.w, 123456, 0.5)):
        with pytest.raises(RuntimeError, match=r"^Entity\{123456\} is not an entity of this world$") as info:
            call()
        assert not hasattr(info.value, "__notes__")
    # An error that is not about the handle passes unchanged.
    with pytest.raises(ValueError, match=r"^contact::set_body_friction: friction_mu must be >= 0$") as info:
        c.set_body_friction(s.w, s.fem, -1.0)
    assert not hasattr(info.value, "__notes__")


# Input every later step failed on, or that silently meant something else, refused at the call: call, message.
REFUSED = [
    ("mpm.add_mpm_particles with a negative contact radius",
     lambda s: q.mpm.add_mpm_particles(s.w, np.array([[0.0, 0.0, 4.0], [0.05, 0.0, 4.0]]), 1.25e-4,
                                       q.mpm.MpmMaterial(), particle_contact_radius=-0.01),
     "add_mpm_particles: particle_contact_radius -0.01 is negative; it must be > 0 m, or 0 for half the cube root of "
     "particle_volume"),
    ("World with a timestep of 1e300", lambda s: q.World(timestep=1e300),
     "World: timestep 1e+300 is longer than a step can take: the step's displacements dt * v and g * dt^2 overflow "
     "the energy (timestep must be at most 1.341e+154 s)"),
    ("World under BDF2 with a timestep of 2e154", lambda s: q.World(timestep=2e154, time_stepping="bdf2"),
     "World: timestep 2e+154 is longer than a step can take: the step's displacements dt * v and g * dt^2 overflow "
     "the energy (timestep must be at most 1.341e+154 s)"),
    ("contact.MeshBvh with a NaN vertex",
     lambda s: c.MeshBvh(np.array([[0.0, 0.0, 0.0], [1.0, np.nan, 0.0], [0.0, 1.0, 0.0]]), np.array([[0, 1, 2]])),
     "MeshBvh: vertex 1 is (1, nan, 0); every coordinate must be finite"),
    ("contact.MeshBvh with an infinite vertex",
     lambda s: c.MeshBvh(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, -np.inf]]), np.array([[0, 1, 2]])),
     "MeshBvh: vertex 2 is (0, 1, -inf); every coordinate must be finite"),
]


@pytest.mark.parametrize("call, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_input_no_step_could_take_is_refused_at_the_call_and_the_world_steps_on(call, message):
    s = Scene()
    before = s.state()
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value) == message
    assert s.state() == before
    z = q.fem.read_positions(s.w, s.fem)[:, 2].copy()
    s.w.step()
    assert np.all(q.fem.read_positions(s.w, s.fem)[:, 2] < z)


def test_the_longest_timesteps_still_step():
    """A static world takes any timestep; the others up to the bound, where a free box falls (unconverged at such a
    step, but finite)."""
    w = q.World(timestep=1e300, time_stepping="static")
    body = q.affine.add_affine_body(w, CUBE_V, CUBE_F)
    q.affine.add_fixed_joint(w, body, (0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    w.step()
    assert w.last_report().converged
    w = q.World(timestep=1e154, gravity=(0.0, 0.0, 0.0))
    body = q.affine.add_affine_body(w, CUBE_V, CUBE_F)
    w.step()
    assert np.isfinite(q.affine.surface(w, body)[0]).all()
