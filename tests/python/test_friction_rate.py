"""Blocks slide at Coulomb's rate g (sin a - mu cos a) on planes and walls of triangles, whatever their weight and
stiffness.

A block whose bottom edges lie along the wall's edges meets it in nearly parallel edge pairs, whose barrier the
mollifier fades. Those pairs carry part of the load (2 to 4 % when the block rocks or turns a little) and must carry
as much friction: without it heavy and soft blocks slid 5 to 9 % faster than Coulomb's rate.

Under BDF2 a stiff block chatters on its contact at dt 0.001, its load swinging from nothing to several times its
weight every dozen steps. Its friction must follow the load's peaks as well as its troughs.
"""
import math

import numpy as np
import pytest

import _quoril as q
from conftest import triangle_grid

c = q.contact
G = 9.81
GAP = 1.5e-3  # released 0.5 mm outside the barrier's reach
T = 1.0


def affine_basis(path, X):
    """The 12 affine coordinates of the nodes X as a subspace basis archive."""
    B = np.zeros((3 * len(X), 12))
    aug = np.column_stack([np.ones(len(X)), X])
    for j in range(4):
        for k in range(3):
            B[k::3, 3 * j + k] = aug[:, j]
    with open(path, "wb") as f:
        np.savez(f, x0=np.zeros(B.shape[0]), B=B, num_nodes=np.array([len(X)], np.int32),
                 r_modal=np.array([12], np.int32), num_handles=np.array([0], np.int32),
                 basis_kind=np.frombuffer(b"modal", np.uint8), mesh_hash=np.zeros(32, np.uint8))
    return q.subspace.load(str(path))


def add_block(w, kind, mu, mass, E, tmp_path, gap=GAP):
    """A 0.1 x 0.1 x 0.05 m block of `mass` kg, its bottom `gap` above z = 0; returns its point reader."""
    rho = mass / 5e-4
    if kind == "affine":
        V = np.array([[x, y, z] for z in (0.0, 0.05) for y in (-0.05, 0.05) for x in (-0.05, 0.05)]) + [0, 0, gap]
        F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4], [2, 6, 3], [3, 6, 7],
                      [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
        b = q.affine.add_affine_body(w, V, F, density=rho, stiffness=1e8, friction_mu=mu)
        return lambda: np.asarray(q.affine.surface(w, b)[0])
    material = q.StableNeoHookean(youngs_modulus=E, poisson_ratio=0.3)
    if kind == "subspace":
        mesh = q.make_beam_hex_mesh((0.1, 0.1, 0.05), (1, 1, 1))
        basis = affine_basis(tmp_path / "affine.basis", np.asarray(mesh.vertices))
        mesh = q.transform_mesh(mesh, t=np.array([-0.05, -0.05, gap]))
        b = q.subspace.add_hex_body(w, mesh, material, rho, basis, friction_mu=mu)
        return lambda: np.asarray(q.subspace.deformed_positions(w, b))
    make = q.make_beam_hex_mesh if kind == "hex" else q.make_beam_tet_mesh
    mesh = q.transform_mesh(make((0.1, 0.1, 0.05), (2, 2, 1)), t=np.array([-0.05, -0.05, gap]))
    add = q.fem.add_hex_solid if kind == "hex" else q.fem.add_tet_solid
    b = add(w, mesh, material, rho)
    c.set_body_friction(w, b, mu)
    return lambda: np.asarray(q.fem.read_positions(w, b))


def slide(kind, floor, scheme, mass, E, tmp_path, angle=35.0, mu=0.5, dt=0.005):
    """The block's fitted acceleration over Coulomb's, after 0.4 s of a 1 s slide down a contact plane or a wall of
    5 cm triangles."""
    a = math.radians(angle)
    w = q.World(timestep=dt, gravity=(G * math.sin(a), 0.0, -G * math.cos(a)), time_stepping=scheme)
    points = add_block(w, kind, mu, mass, E, tmp_path)
    c.enable(w, c.Config(dhat=1e-3))
    coulomb = G * (math.sin(a) - mu * math.cos(a))
    if floor == "plane":
        c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)
    else:
        n = int(math.ceil((0.5 * coulomb * T ** 2 + 0.8) / 0.05))
        V, F = triangle_grid(np.linspace(-0.3, -0.3 + 0.05 * n, n + 1), np.linspace(-0.3, 0.3, 13))
        c.add_wall(w, "floor", V, F, friction_mu=mu)
    centres = [points()[:, 0].mean()]
    for _ in range(int(round(T / dt))):
        w.step()
        assert w.last_report().converged
        centres.append(points()[:, 0].mean())
    v = np.diff(centres) / dt
    t = (np.arange(len(v)) + 0.5) * dt
    return np.polyfit(t[t > 0.4], v[t > 0.4], 1)[0] / coulomb


# Heavy, light, soft and stiff blocks on walls of triangles, which their bottom edges meet in nearly parallel pairs.
@pytest.mark.parametrize("kind, floor, scheme, mass, E, dt", [
    ("hex", "wall", "bdf2", 10.0, 1e7, 0.005),
    ("tet", "wall", "bdf2", 0.1, 1e7, 0.005),
    ("subspace", "wall", "bdf2", 0.5, 1e5, 0.005),
    ("subspace", "wall", "backward_euler", 0.5, 1e5, 0.005),
    ("affine", "wall", "bdf2", 0.5, 1e7, 0.001),
])
def test_a_block_slides_at_the_coulomb_rate(tmp_path, kind, floor, scheme, mass, E, dt):
    assert slide(kind, floor, scheme, mass, E, tmp_path, dt=dt) == pytest.approx(1.0, abs=0.03)


# An elastic block's undamped slide flutters from some mu on (friction, mu times each contact's load, turns part
# of the slope's pull into a swing that shifts the load): the soft subspace block's from about 0.4, where BDF2 at dt
# 1 to 2 ms does not damp it; the stiff FEM hex block's from about 0.27, where BDF2 at dt 1 ms does not at mu 1.
# Below it, BDF2 at those steps keeps Coulomb's rate.
@pytest.mark.parametrize("kind, E, angle, mu, dt", [
    ("subspace", 1e5, 35.0, 0.3, 0.001),
    ("subspace", 1e5, 35.0, 0.3, 0.002),
    ("hex", 1e7, 50.0, 0.2, 0.001),
])
def test_a_block_below_its_flutter_slides_at_the_coulomb_rate_under_bdf2(tmp_path, kind, E, angle, mu, dt):
    assert slide(kind, "plane", "bdf2", 0.5, E, tmp_path, angle=angle, mu=mu, dt=dt) == pytest.approx(1.0, abs=0.01)


# Near the friction angle (tan a = 1.15 mu) the rate magnifies a friction error 6.5 times. A stiff block chattering
# on a plane at dt 0.001: the chatter is irregular and the rate moves by several percent with the block's placement,
# hence the wider bound.
def test_a_chattering_block_near_the_friction_angle_slides_at_the_coulomb_rate(tmp_path):
    assert slide("affine", "plane", "bdf2", 0.5, 1e7, tmp_path, angle=60.0, mu=1.5, dt=0.001) == pytest.approx(
        1.0, abs=0.07)


# A heavy or soft block's load swings within each step: friction taken at each step's converged state must add up
# to mu times the load over the slide, near the friction angle (60 degrees, mu 1.5: tan a = 1.15 mu) as at 35.
@pytest.mark.parametrize("kind, floor, mass, E, angle, mu", [
    ("affine", "wall", 10.0, 1e7, 60.0, 1.5),
    ("hex", "wall", 10.0, 1e7, 60.0, 1.5),
    ("subspace", "wall", 0.5, 1e5, 60.0, 1.5),
    ("subspace", "plane", 10.0, 1e7, 60.0, 1.5),
    ("subspace", "wall", 10.0, 1e5, 35.0, 0.5),
])
def test_a_block_whose_load_swings_slides_at_the_coulomb_rate(tmp_path, kind, floor, mass, E, angle, mu):
    assert slide(kind, floor, "bdf2", mass, E, tmp_path, angle=angle, mu=mu) == pytest.approx(1.0, abs=0.03)


# A soft block sliding at dt 0.001 hops off its contact for up to a dozen steps at a time: each return is a landing,
# and its friction acts as on a block that never left.
@pytest.mark.parametrize("kind, floor, mass, E, angle, mu, dt", [
    ("subspace", "plane", 10.0, 1e5, 35.0, 0.5, 0.001),
    ("subspace", "wall", 0.5, 1e5, 35.0, 0.5, 0.001),
])
def test_a_hopping_block_slides_at_the_coulomb_rate(tmp_path, kind, floor, mass, E, angle, mu, dt):
    assert slide(kind, floor, "bdf2", mass, E, tmp_path, angle=angle, mu=mu, dt=dt) == pytest.approx(1.0, abs=0.03)


# A stiff FEM block chattering near the friction angle at dt 0.001, its load swinging from nothing to ten times its
# weight's: its friction must follow each peak. The chatter is irregular and the rate moves with the block's
# placement by several percent over placements 0.01 mm apart, hence the wide bound.
def test_a_chattering_fem_block_near_the_friction_angle_slides_near_the_coulomb_rate(tmp_path):
    assert slide("hex", "plane", "bdf2", 0.5, 1e7, tmp_path, angle=60.0, mu=1.5, dt=0.001) == pytest.approx(
        1.0, abs=0.15)


# A heavy stiff block and a light soft one rock on a plane near the friction angle at dt 0.005, their loads swinging
# by a factor of ten: their friction must follow the rising loads, which come onto points that had none, as well as
# the falling ones.
@pytest.mark.parametrize("kind, mass, E", [
    ("hex", 10.0, 1e7),
    ("subspace", 0.5, 1e5),
])
def test_a_block_rocking_near_the_friction_angle_slides_at_the_coulomb_rate(tmp_path, kind, mass, E):
    assert slide(kind, "plane", "bdf2", mass, E, tmp_path, angle=60.0, mu=1.5) == pytest.approx(1.0, abs=0.03)


# A light stiff block near the friction angle (0.1 kg, 60 degrees, mu 1.5: the rate magnifies a friction error 6.5
# times) leans on its front rows; its back row carries almost nothing and sits at the barrier's edge, where Newton
# closes in slowly. Friction must follow the load the block actually carries, under every integrator.
@pytest.mark.parametrize("scheme", ["backward_euler", "bdf2"])
@pytest.mark.parametrize("kind, floor", [("hex", "plane"), ("tet", "plane"), ("tet", "wall")])
def test_a_light_block_near_the_friction_angle_slides_at_the_coulomb_rate(tmp_path, kind, floor, scheme):
    assert slide(kind, floor, scheme, 0.1, 1e7, tmp_path, angle=60.0, mu=1.5) == pytest.approx(1.0, abs=0.03)
