"""After the first step a world's structure is fixed: every operation that would create an entity or
change what the first step baked raises at the call, changes nothing, and the world steps on exactly
like one that never saw the call."""

import numpy as np
import pytest

import _quoril as q
from conftest import shell_grid

fem, contact, bc = q.fem, q.contact, q.boundary_conditions
shells, rods, affine, mpm, embedded, subspace = q.shells, q.rods, q.affine, q.mpm, q.embedded, q.subspace

FIXED = ": the world's structure is fixed after its first step. The DOF layout, terms, and per-body slices are " \
        "baked then; build the world's structure before stepping it"
MATERIAL = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)


def cube_mesh(x0=0.0):
    return q.transform_mesh(q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1)), t=(x0, 0.0, 0.0))


def box_surface(lo, hi):
    """A closed box surface: 8 corners (bit a, b, c of the index picks hi on x, y, z), 12 outward triangles."""
    V = np.array([[hi[0] if c & 1 else lo[0], hi[1] if c & 2 else lo[1], hi[2] if c & 4 else lo[2]]
                  for c in range(8)], float)
    F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], dtype=np.int32)
    return V, F


def translation_basis(path, n):
    B = np.zeros((3 * n, 3))
    for c in range(3):
        B[c::3, c] = 1.0
    with open(path, "wb") as f:
        np.savez(f, x0=np.zeros(3 * n), B=B, num_nodes=np.array([n], np.int32), r_modal=np.array([3], np.int32),
                 num_handles=np.array([0], np.int32), basis_kind=np.frombuffer(b"modal", np.uint8),
                 mesh_hash=np.zeros(32, np.uint8))
    return subspace.load(str(path))


ROD_LINE = np.array([[0.0, 0.0, 1.0], [0.1, 0.0, 1.0], [0.2, 0.0, 1.0], [0.3, 0.0, 1.0]])


# Each scene builds a small world of one kind and returns it with its handles and a reader of every
# body's state; the same builder makes the world under test and its control.
def fem_scene(_):
    w = q.World(timestep=0.01)
    body = fem.add_hex_solid(w, cube_mesh(), MATERIAL, 1000.0)
    other = fem.add_hex_solid(w, cube_mesh(1.0), MATERIAL, 1000.0)
    h = dict(body=body, other=other)
    return w, h, lambda: np.vstack([fem.read_positions(w, body), fem.read_positions(w, other)])


def shell_scene(_):
    w = q.World(timestep=0.01)
    V, F = shell_grid(2)
    body = shells.add_shell(w, V, F, shells.ShellConfig())
    return w, dict(body=body, V=V, F=F), lambda: shells.read_positions(w, body)


def rod_scene(_):
    w = q.World(timestep=0.01)
    rod = rods.add_rod(w, ROD_LINE, rods.RodMaterial())
    rods.add_rod_muscle(w, rod, [0, 3], 1.0, 0.3, 0.0)
    return w, dict(rod=rod), lambda: rods.read_positions(w, rod)


def affine_scene(_):
    w = q.World(timestep=0.01)
    V0, F = box_surface((-0.5, -0.5, -0.5), (0.5, 0.5, 0.5))
    b0 = affine.add_affine_body(w, V0, F)
    b1 = affine.add_affine_body(w, V0 + [1.5, 0.0, 0.0], F)
    joint = affine.add_revolute_joint(w, b0, (0.75, 0.0, 0.0), (0.75, 1.0, 0.0), body_j=b1)
    h = dict(b0=b0, b1=b1, joint=joint, V=V0, F=F)
    return w, h, lambda: np.vstack([affine.surface(w, b0)[0], affine.surface(w, b1)[0]])


def mpm_scene(_):
    w = q.World(timestep=0.005)
    g = np.arange(3) * 0.05
    x, y, z = np.meshgrid(g, g, g, indexing="ij")
    P = np.column_stack([x.ravel(), y.ravel(), z.ravel()]) + [0.013, 0.021, 0.517]
    material = mpm.MpmMaterial(model=q.MaterialModel.StableNeoHookean, mu=1e4, lam=1e4)
    mpm.add_mpm_particles(w, P, 1e-4, material, cell_size=0.1)
    return w, dict(P=P, material=material), lambda: mpm.read_particles(w)


def fem_beside_particles_scene(tmp_path):
    """An FEM body alone, with the particles of a first MPM body ready to add (a world holds one MPM body)."""
    w, h, state = fem_scene(tmp_path)
    _, particles, _ = mpm_scene(tmp_path)
    return w, {**h, **particles}, state


def embedded_scene(_):
    w = q.World(timestep=0.01)
    V, F = box_surface((0.1, 0.1, 0.1), (0.9, 0.9, 0.9))
    body = embedded.add_embedded_solid(w, V, F, 0.4, MATERIAL, 1000.0)
    return w, dict(body=body, V=V, F=F), lambda: embedded.read_embedded_surface(w, body)


def subspace_scene(tmp_path):
    w = q.World(timestep=0.01)
    basis = translation_basis(tmp_path / "t.basis", 8)
    body = subspace.add_hex_body(w, cube_mesh(), MATERIAL, 1000.0, basis)
    anchor = fem.add_hex_solid(w, cube_mesh(1.0), MATERIAL, 1000.0)
    h = dict(body=body, anchor=anchor, basis=basis)
    return w, h, lambda: np.vstack([subspace.deformed_positions(w, body), fem.read_positions(w, anchor)])


WALL_V = np.array([[-2.0, -2.0, -1.0], [2.0, -2.0, -1.0], [0.0, 2.0, -1.0]])
WALL_F = np.array([[0, 1, 2]], dtype=np.int32)
TET = q.make_beam_tet_mesh((1.0, 1.0, 1.0), (1, 1, 1))

# (C++ scope in the message, scene, the call): every operation that creates an entity or advances
# the structure stamp, in every submodule.
CASES = [
    ("fem::add_hex_solid", fem_scene, lambda w, h: fem.add_hex_solid(w, cube_mesh(3.0), MATERIAL, 1000.0)),
    ("fem::add_tet_solid", fem_scene, lambda w, h: fem.add_tet_solid(w, TET, MATERIAL, 1000.0)),
    ("fem::pin_face", fem_scene, lambda w, h: fem.pin_face(w, h["body"], 2, 0.0)),
    ("contact::enable", fem_scene, lambda w, h: contact.enable(w)),
    ("contact::add_plane", fem_scene, lambda w, h: contact.add_plane(w, np.array([0.0, 0.0, -1.0]), np.array([0.0, 0.0, 1.0]))),
    ("contact::add_wall", fem_scene, lambda w, h: contact.add_wall(w, "floor", WALL_V, WALL_F)),
    ("contact::exclude_body_pair", fem_scene, lambda w, h: contact.exclude_body_pair(w, h["body"], h["other"])),
    ("contact::set_self_contact", fem_scene, lambda w, h: contact.set_self_contact(w, h["body"], False)),
    ("contact::exclude_body_from_contact", fem_scene, lambda w, h: contact.exclude_body_from_contact(w, h["body"])),
    ("contact::set_body_friction", fem_scene, lambda w, h: contact.set_body_friction(w, h["body"], 0.5)),
    ("boundary_conditions::stitch", fem_scene, lambda w, h: bc.stitch(w, h["other"], [0, 2, 4, 6], h["body"])),
    ("boundary_conditions::pin_to_target", fem_scene,
     lambda w, h: bc.pin_to_target(w, h["body"], [0], np.zeros((1, 3)), 1.0)),
    ("boundary_conditions::attach_surface_load", fem_scene,
     lambda w, h: bc.attach_surface_load(w, h["body"], [0], np.ones((1, 3)))),
    ("boundary_conditions::add_pressure_cavity", fem_scene,
     lambda w, h: bc.add_pressure_cavity(w, h["body"], list(range(12)), 10.0)),
    ("boundary_conditions::add_cable", fem_scene,
     lambda w, h: bc.add_cable(w, h["body"], np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]))),
    ("boundary_conditions::attach", subspace_scene, lambda w, h: bc.attach(w, h["body"], [1, 3], h["anchor"])),
    ("shells::add_shell", shell_scene, lambda w, h: shells.add_shell(w, h["V"] + 2.0, h["F"], shells.ShellConfig())),
    ("shells::pin_vertices", shell_scene, lambda w, h: shells.pin_vertices(w, h["body"], [0])),
    ("shells::pin_face", shell_scene, lambda w, h: shells.pin_face(w, h["body"], 0, 0.0)),
    ("rods::add_rod", rod_scene, lambda w, h: rods.add_rod(w, ROD_LINE + 1.0, rods.RodMaterial())),
    ("rods::pin_vertices", rod_scene, lambda w, h: rods.pin_vertices(w, h["rod"], [0])),
    ("rods::pin_twist", rod_scene, lambda w, h: rods.pin_twist(w, h["rod"], [0])),
    ("rods::add_rod_muscle", rod_scene, lambda w, h: rods.add_rod_muscle(w, h["rod"], [0, 2], 1.0, 0.2, 0.0)),
    ("affine::add_affine_body", affine_scene, lambda w, h: affine.add_affine_body(w, h["V"] + 4.0, h["F"])),
    ("affine::add_spherical_joint", affine_scene,
     lambda w, h: affine.add_spherical_joint(w, h["b0"], (0.75, 0.0, 0.0), body_j=h["b1"])),
    ("affine::add_revolute_joint", affine_scene,
     lambda w, h: affine.add_revolute_joint(w, h["b0"], (0.75, 0.0, 0.0), (0.75, 0.0, 1.0), body_j=h["b1"])),
    ("affine::add_fixed_joint", affine_scene,
     lambda w, h: affine.add_fixed_joint(w, h["b0"], (0.75, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0),
                                         body_j=h["b1"])),
    ("affine::add_prismatic_joint", affine_scene,
     lambda w, h: affine.add_prismatic_joint(w, h["b0"], (0.75, 0.0, 0.0), (1.0, 0.0, 0.0), body_j=h["b1"])),
    ("affine::add_actuator", affine_scene, lambda w, h: affine.add_actuator(w, h["joint"])),
    ("affine::add_joint_limit", affine_scene, lambda w, h: affine.add_joint_limit(w, h["joint"], -1.0, 1.0)),
    ("affine::add_joint_velocity_limit", affine_scene,
     lambda w, h: affine.add_joint_velocity_limit(w, h["joint"], 5.0)),
    ("affine::add_line_muscle", affine_scene,
     lambda w, h: affine.add_line_muscle(w, [h["b0"], h["b1"]], np.array([[0.0, 0.0, 0.5], [1.5, 0.0, 0.5]]),
                                         100.0, 1.0, 0.5)),
    ("mpm::add_mpm_particles", fem_beside_particles_scene,
     lambda w, h: mpm.add_mpm_particles(w, h["P"] + 3.0, 1e-4, h["material"], cell_size=0.1)),
    ("mpm::attach_wall_noslip", mpm_scene, lambda w, h: mpm.attach_wall_noslip(w)),
    ("embedded::add_embedded_solid", embedded_scene,
     lambda w, h: embedded.add_embedded_solid(w, h["V"] + 2.0, h["F"], 0.4, MATERIAL, 1000.0)),
    ("embedded::attach_weak_pin", embedded_scene, lambda w, h: embedded.attach_weak_pin(w, h["body"], [0], h["V"])),
    ("subspace::add_hex_body", subspace_scene,
     lambda w, h: subspace.add_hex_body(w, cube_mesh(3.0), MATERIAL, 1000.0, h["basis"])),
    ("subspace::add_tet_body", subspace_scene,
     lambda w, h: subspace.add_tet_body(w, TET, MATERIAL, 1000.0, h["basis"])),
    ("subspace::add_muscle", subspace_scene,
     lambda w, h: subspace.add_muscle(w, h["body"], np.array([[1.0, 0.0, 0.0]]), 1.0)),
]


@pytest.mark.parametrize("scope, scene, call", CASES, ids=[c[0] for c in CASES])
def test_a_structural_edit_after_the_first_step_is_refused_at_the_call(tmp_path, scope, scene, call):
    # The same call is accepted before the first step: what the table refuses is the timing alone.
    before_step, hb, _ = scene(tmp_path)
    count, stamp = before_step.entity_count, before_step.structure_stamp
    call(before_step, hb)
    assert before_step.structure_stamp > stamp and before_step.entity_count >= count

    w, h, state = scene(tmp_path)
    control, _, control_state = scene(tmp_path)
    w.step()
    control.step()
    count, stamp, before = w.entity_count, w.structure_stamp, state()
    with pytest.raises(RuntimeError) as raised:
        call(w, h)
    assert str(raised.value) == scope + FIXED
    assert (w.entity_count, w.structure_stamp) == (count, stamp)
    np.testing.assert_array_equal(state(), before)
    for _ in range(2):
        w.step()
        control.step()
    assert not np.array_equal(state(), before)  # the bodies still move
    np.testing.assert_array_equal(state(), control_state())
    assert (w.entity_count, w.structure_stamp) == (count, stamp)


def test_the_structure_is_open_until_the_first_step_builds_the_simulator():
    w = q.World()
    assert (w.entity_count, w.structure_stamp) == (0, 0)
    # A first step that fails to build leaves the world open for the missing body.
    with pytest.raises(RuntimeError, match="^World::step: nothing to simulate"):
        w.step()
    body = fem.add_hex_solid(w, cube_mesh(), MATERIAL, 1000.0)
    fem.pin_face(w, body, 2, 0.0)
    assert (w.entity_count, w.structure_stamp) == (1, 2)
    w.step()
    with pytest.raises(RuntimeError, match="^fem::pin_face: the world's structure is fixed after its first step"):
        fem.pin_face(w, body, 2, 1.0)


# Settings that steer a built world leave the structure alone and keep working between steps:
# (what, scene, set-up before the first step returning a handle, the setter called after it).
SETTERS = [
    ("pin targets and stiffness", fem_scene, lambda w, h: bc.pin_to_target(w, h["body"], [0], np.zeros((1, 3)), 1.0),
     lambda w, h, pin: (bc.set_pin_targets(w, pin, np.ones((1, 3))), bc.set_pin_stiffness(w, pin, 2.0))),
    ("tractions", fem_scene, lambda w, h: bc.attach_surface_load(w, h["body"], [0], np.ones((1, 3))),
     lambda w, h, load: bc.set_tractions(w, load, np.full((1, 3), 2.0))),
    ("cavity pressure", fem_scene, lambda w, h: bc.add_pressure_cavity(w, h["body"], list(range(12)), 10.0),
     lambda w, h, cavity: bc.set_cavity_pressure(w, cavity, 20.0)),
    ("cable tension", fem_scene,
     lambda w, h: bc.add_cable(w, h["body"], np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]])),
     lambda w, h, cable: bc.set_cable_tension(w, cable, 1.0)),
    ("rod muscle activation", rod_scene, lambda w, h: rods.add_rod_muscle(w, h["rod"], [0, 2], 1.0, 0.2, 0.0),
     lambda w, h, muscle: rods.set_muscle_activation(w, muscle, 0.5)),
    ("actuator target", affine_scene, lambda w, h: affine.add_actuator(w, h["joint"]),
     lambda w, h, actuator: affine.set_actuator_target(w, actuator, 0.3)),
    ("weak pin targets and detach", embedded_scene, lambda w, h: embedded.attach_weak_pin(w, h["body"], [0], h["V"]),
     lambda w, h, _: (embedded.set_pin_targets(w, h["body"], h["V"] + 0.01), embedded.detach_weak_pin(w, h["body"]))),
    ("subspace muscle actuation", subspace_scene,
     lambda w, h: subspace.add_muscle(w, h["body"], np.array([[1.0, 0.0, 0.0]]), 1.0),
     lambda w, h, muscle: subspace.set_actuation(w, muscle, 0.5)),
]


@pytest.mark.parametrize("what, scene, setup, setter", SETTERS, ids=[c[0] for c in SETTERS])
def test_setters_keep_working_after_the_first_step(tmp_path, what, scene, setup, setter):
    w, h, state = scene(tmp_path)
    handle = setup(w, h)
    w.step()
    count, stamp, before = w.entity_count, w.structure_stamp, state()
    setter(w, h, handle)
    w.step()
    assert (w.entity_count, w.structure_stamp) == (count, stamp)
    assert not np.array_equal(state(), before)
