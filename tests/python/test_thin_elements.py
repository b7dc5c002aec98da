"""Thin elements and short rod edges are taken at the call, lone ones too (one that shares its nodes with no other
element of its body): a pin or a contact added later can hold what their own mass cannot. A step that cannot factor
names the element and the cure, and is taken back."""
import os
import re

import numpy as np
import pytest

import _quoril as q

MESHES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases", "meshes")
STEEL = q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3)
G = np.array([0.0, 0.0, -9.81])


def gmsh_plate():
    """A 100 x 100 x 2 mm plate meshed by gmsh at 3 mm: 8,765 tets, slivers down to vol / L^3 = 4.6e-5."""
    d = np.load(os.path.join(MESHES, "plate_100x100x2mm_3mm.npz"))
    return q.make_tet_mesh(np.asarray(d["vertices"], dtype=float), np.asarray(d["tets"], dtype=np.int32))


def with_sliver(mesh, measure):
    """The mesh with a sliver tet (det J / L^3 = measure) standing on a triangle of its top face."""
    V, T = np.asarray(mesh.vertices, dtype=float), np.asarray(mesh.tets, dtype=np.int32)
    top = np.isclose(V[:, 2], V[:, 2].max())
    base = next([i for i in tet if top[i]] for tet in T if top[tet].sum() == 3)
    a, b, c = V[base]
    longest = max(np.linalg.norm(b - a), np.linalg.norm(c - a), np.linalg.norm(c - b))
    apex = a + [0.0, 0.0, measure * longest**3 / np.linalg.norm(np.cross(b - a, c - a))]
    tet = base + [len(V)] if np.cross(b - a, c - a)[2] > 0 else [base[0], base[2], base[1], len(V)]
    return q.make_tet_mesh(np.vstack([V, apex]), np.vstack([T, [tet]]).astype(np.int32))


def free_fall(dt, steps):
    """Backward Euler's drop from rest under gravity after `steps` steps: x_n = x_0 + n (n + 1) / 2 g dt^2."""
    return steps * (steps + 1) / 2 * G * dt**2


@pytest.mark.parametrize("stepping, dt", [("backward_euler", 0.5), ("backward_euler", 20.0), ("bdf2", 0.5)])
def test_a_gmsh_plate_with_its_natural_slivers_falls_freely_at_a_long_timestep(stepping, dt):
    w = q.World(timestep=dt, time_stepping=stepping)
    body = q.fem.add_tet_solid(w, gmsh_plate(), STEEL, 7800.0)
    x0 = q.fem.read_positions(w, body)
    w.step()
    w.step()
    assert w.last_report().converged
    drop = q.fem.read_positions(w, body) - x0
    # The free fall of the closed form (BDF2 starts with a backward Euler step, then drops 8/3 g dt^2 in two), as
    # good as rigid: nodes stray from it by no more than the Newton tolerance (1e-3 m/s) allows over a few steps.
    expected = free_fall(dt, 2)[2] if stepping == "backward_euler" else 8 / 3 * G[2] * dt**2
    assert drop[:, 2].mean() == pytest.approx(expected, rel=1e-6)
    assert abs(drop[:, :2]).max() < 3e-3 * dt and np.ptp(drop[:, 2]) < 3e-3 * dt


def test_a_pinned_quasi_static_cube_of_half_millimetre_hexes_at_dt_10_matches_the_static_solve():
    def world(stepping, dt):
        w = q.World(timestep=dt, time_stepping=stepping)
        body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.5e-3,) * 3, (3, 3, 3)), STEEL, 7800.0)
        q.fem.pin_face(w, body, 2, 0.0)
        return w, body

    w, body = world("quasi_static", 10.0)
    ref, ref_body = world("static", 10.0)
    for _ in range(2):
        w.step()
        assert w.last_report().converged
    ref.step()
    x, x_ref = q.fem.read_positions(w, body), q.fem.read_positions(ref, ref_body)
    sag = x_ref - np.asarray(q.make_beam_hex_mesh((1.5e-3,) * 3, (3, 3, 3)).vertices)
    assert sag[:, 2].min() < 0.0
    np.testing.assert_allclose(x, x_ref, rtol=0, atol=1e-6 * abs(sag).max())


def cube_world(dt=0.01):
    """A world with a free control cube beside whatever the test adds."""
    w = q.World(timestep=dt)
    cube = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((0.1, 0.1, 0.1), (1, 1, 1)), STEEL, 7800.0)
    return w, cube


@pytest.mark.parametrize("measure, size, pinned", [(1e-9, 0.01, False), (1e-7, 0.01, True), (3e-11, 0.1, False),
                                                   (3e-12, 0.01, True)])
def test_a_sliver_standing_on_a_meshed_steel_cube_is_taken_and_steps(measure, size, pinned):
    w, cube = cube_world()
    mesh = with_sliver(q.make_beam_tet_mesh((size,) * 3, (5, 5, 5)), measure)
    body = q.fem.add_tet_solid(w, mesh, STEEL, 7800.0)
    if pinned:
        q.fem.pin_face(w, body, 2, 0.0)
    x0 = q.fem.read_positions(w, body)
    for _ in range(2):
        w.step()
    x = q.fem.read_positions(w, body)
    assert np.isfinite(x).all()
    if not pinned:  # it falls with the cube, the sliver with it, within what the Newton tolerance leaves
        np.testing.assert_allclose(x[:, 2] - x0[:, 2], free_fall(0.01, 2)[2], rtol=0, atol=1e-2 * 0.01)
    assert q.fem.read_positions(w, cube)[:, 2].max() < 0.1


def two_pieces(h):
    """A meshed unit cube and, apart from it, a sliver tet of apex height h: the sliver is a lone element."""
    cube = q.make_beam_tet_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    V, T = np.asarray(cube.vertices), np.asarray(cube.tets)
    sliver = np.array([[3, 0, 0], [4, 0, 0], [3, 1, 0], [3, 0, h]], dtype=float)
    return q.make_tet_mesh(np.vstack([V, sliver]), np.vstack([T, np.arange(4) + len(V)]).astype(np.int32)), len(T)


def test_a_lone_sliver_in_a_body_of_several_pieces_is_named_by_its_index_and_steps_once_pinned():
    w = q.World(timestep=0.01)
    mesh, index = two_pieces(1e-10)
    soft = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)
    body = q.fem.add_tet_solid(w, mesh, soft, 1000.0)
    x0 = q.fem.read_positions(w, body)
    with pytest.raises(RuntimeError, match=rf"; in body {body}, its element {index} \(rest volume 1\.66667e-11 m\^3, "
                                           r"\S+ kg on its nodes\) shares no node with the rest of the body"):
        w.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, body), x0)
    q.fem.pin_face(w, body, 2, 0.0)  # the cube's base and the sliver's
    for _ in range(2):
        w.step()
        assert w.last_report().converged
    x = q.fem.read_positions(w, body)
    assert np.isfinite(x).all() and x[:, 2].max() < 1.0
    # Standing on a corner of the cube, sharing that one vertex, the same sliver is no longer alone.
    V, T = np.asarray(mesh.vertices)[:-4], np.asarray(mesh.tets)[:-1]
    corner = int(np.argmin(np.linalg.norm(V - [1.0, 0.0, 0.0], axis=1)))
    sliver = np.array([[1, -1, 0], [2, 0, 0], [1, 0, 1e-10]], dtype=float)
    joined = q.make_tet_mesh(np.vstack([V, sliver]), np.vstack([T, [[corner, len(V), len(V) + 1, len(V) + 2]]]))
    w, _ = cube_world()
    body = q.fem.add_tet_solid(w, joined, soft, 1000.0)
    w.step()
    assert np.isfinite(q.fem.read_positions(w, body)).all()


def rod(n, segment):
    return np.column_stack([np.arange(n) * segment, np.zeros(n), np.ones(n)])


@pytest.mark.parametrize("stepping, dt, pinned", [("backward_euler", 0.1, False), ("quasi_static", 1.0, True),
                                                  ("quasi_static", 10.0, True)])
def test_a_steel_rod_of_half_millimetre_segments_is_taken_and_steps(stepping, dt, pinned):
    w = q.World(timestep=dt, time_stepping=stepping)
    m = q.rods.RodMaterial()
    m.youngs_modulus, m.radius, m.density = 2e11, 5e-3, 7800.0
    body = q.rods.add_rod(w, rod(40, 5e-4), m)
    if pinned:
        q.rods.pin_vertices(w, body, [0, 1])
    for _ in range(2):
        w.step()
    x = q.rods.read_positions(w, body)
    assert np.isfinite(x).all() and w.last_report().converged
    if not pinned:
        np.testing.assert_allclose(x[:, 2] - 1.0, free_fall(dt, 2)[2], rtol=0, atol=2e-3 * dt)
    else:
        np.testing.assert_allclose(np.linalg.norm(np.diff(x, axis=0), axis=1), 5e-4, rtol=1e-3)


@pytest.mark.parametrize("L, dt", [(2e-10, 0.01), (4.4e-11, 0.002), (3e-10, 0.01)])
def test_a_three_vertex_rod_that_steps_is_taken(L, dt):
    """A straight short edge beside a 1 m one: these stepped before the inertia screen; it must not refuse them."""
    w = q.World(timestep=dt)
    body = q.rods.add_rod(w, np.array([[-1.0, 0, 1], [0, 0, 1], [L, 0, 1]]), q.rods.RodMaterial())
    for _ in range(3):
        w.step()
    assert np.isfinite(q.rods.read_positions(w, body)).all()


def test_a_step_that_cannot_factor_names_the_attached_sliver_and_the_cure_and_is_taken_back():
    """A sliver of det J / L^3 = 1e-11 on a free 1 cm steel cube is taken (pins or contact could hold it); its
    steps fail to factor, and the message names it, its ratio and what to do."""
    w = q.World(timestep=0.01)
    mesh = with_sliver(q.make_beam_tet_mesh((0.01,) * 3, (5, 5, 5)), 1e-11)
    body = q.fem.add_tet_solid(w, mesh, STEEL, 7800.0)
    x0 = q.fem.read_positions(w, body)
    with pytest.raises(RuntimeError) as info:
        w.step()
    message = str(info.value)
    assert message.startswith("EigenLLTSolver: factorize failed (not SPD?) -- ")
    sliver = len(np.asarray(mesh.tets)) - 1
    tail = re.search(rf"; in body {body}, its element {sliver} \(rest volume (\S+) m\^3, (\S+) kg on its nodes\) is "
                     r"the thinnest for that mass at dt = 0\.01 s \(16 eps k dt\^2 / m is (\S+), above 1\): a direct "
                     r"solve can round its stiffest mode past what the mass holds where nothing else holds it; "
                     r"thicken it or mesh around it, or take a smaller time step$", message)
    assert tail, message
    assert float(tail.group(3)) > 1.0
    np.testing.assert_array_equal(q.fem.read_positions(w, body), x0)


def test_no_note_where_every_element_is_thick_enough():
    w = q.World(time_stepping="static")
    q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1)), STEEL, 7800.0)
    with pytest.raises(RuntimeError) as info:
        w.step()
    assert "; in body" not in str(info.value)


def single_element(kind):
    """One well-shaped 0.5 mm element: a cube hex or a corner tet."""
    if kind.startswith("Q"):
        return q.make_beam_hex_mesh((5e-4,) * 3, (1, 1, 1))
    return q.make_tet_mesh(5e-4 * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]),
                           np.array([[0, 1, 2, 3]], dtype=np.int32))


def add_single(w, kind):
    add = q.fem.add_hex_solid if kind.startswith("Q") else q.fem.add_tet_solid
    order = q.fem.ElementOrder.Linear if kind.endswith("1") else q.fem.ElementOrder.Quadratic
    return add(w, single_element(kind), STEEL, 7800.0, order=order, consistent_mass=False)


@pytest.mark.parametrize("kind", ["Q1", "P1", "Q2", "P2"])
def test_a_single_element_pinned_after_the_add_call_steps_quasi_statically_at_dt_10(kind):
    """The add call cannot see the pin that comes later: a well-shaped lone element is taken, and pinned it steps."""
    w = q.World(timestep=10.0, time_stepping="quasi_static")
    body = add_single(w, kind)
    q.fem.pin_face(w, body, 2, 0.0)
    x0 = q.fem.read_positions(w, body)
    for _ in range(3):
        w.step()
        assert w.last_report().converged
    x = q.fem.read_positions(w, body)
    base = x0[:, 2] == 0.0
    np.testing.assert_array_equal(x[base], x0[base])
    # Steel sags by next to nothing under its own weight, and downwards.
    assert np.isfinite(x).all() and 0.0 < (x0 - x)[:, 2].max() < 1e-9


@pytest.mark.parametrize("kind", ["Q1", "P1"])
def test_a_free_single_element_whose_step_cannot_factor_is_named_rolled_back_and_steps_once_pinned(kind):
    """At dt 10 nothing but its 1 mg holds the free element's rigid motion against a direct solve's rounding of its
    stiffness: the step raises, names the element and the cure, and leaves the world as it was; the world is not
    lost, and pinned afterwards it steps as a world pinned from the start."""
    w = q.World(timestep=10.0)
    body = add_single(w, kind)
    x0 = q.fem.read_positions(w, body)
    with pytest.raises(RuntimeError) as info:
        w.step()
    message = str(info.value)
    assert message.startswith("EigenLLTSolver: factorize failed (not SPD?) -- ")
    tail = re.search(rf"; in body {body}, its element 0 \(rest volume (\S+) m\^3, (\S+) kg on its nodes\) shares no "
                     r"node with the rest of the body, and only that mass holds its rigid motion at dt = 10 s \(16 "
                     r"eps k dt\^2 / m is (\S+), above 1\): a direct solve rounds its stiffness past what the mass "
                     r"holds; pin it or rest it on a contact, or take a smaller time step$", message)
    assert tail, message
    volume = 5e-4**3 * (1.0 if kind == "Q1" else 1 / 6)
    assert float(tail.group(1)) == pytest.approx(volume, rel=1e-5)
    assert float(tail.group(2)) == pytest.approx(7800.0 * volume, rel=1e-3)
    assert float(tail.group(3)) > 1.0
    np.testing.assert_array_equal(q.fem.read_positions(w, body), x0)

    q.fem.pin_face(w, body, 2, 0.0)
    control = q.World(timestep=10.0)
    held = add_single(control, kind)
    q.fem.pin_face(control, held, 2, 0.0)
    for _ in range(3):
        w.step()
        control.step()
        assert w.last_report().converged
    np.testing.assert_array_equal(q.fem.read_positions(w, body), q.fem.read_positions(control, held))


@pytest.mark.parametrize("h", [1e-8, 1e-10])
def test_a_lone_sliver_is_named_free_and_steps_once_its_broad_face_is_pinned(h):
    """Held in its rigid motion, a free sliver's own deformation modes still span more than double precision
    resolves; with its broad face pinned only its apex is left, and that factors. The call cannot see the pin to
    come: the sliver is taken, its free step raises naming it and that cure, and pinned it steps."""
    w = q.World(timestep=0.01)
    sliver = q.make_tet_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, h]], dtype=float),
                             np.array([[0, 1, 2, 3]], dtype=np.int32))
    body = q.fem.add_tet_solid(w, sliver, q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.45), 1100.0)
    x0 = q.fem.read_positions(w, body)
    with pytest.raises(RuntimeError, match=rf"; in body {body}, its element 0 \(rest volume \S+ m\^3, \S+ kg on its "
                                           r"nodes\) shares no node with the rest of the body, .*; pin its broad face "
                                           r"\(all but one of its corners\) or thicken it, or take a smaller time "
                                           r"step$"):
        w.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, body), x0)
    q.fem.pin_face(w, body, 2, 0.0)
    for _ in range(3):
        w.step()
        assert w.last_report().converged
    x = q.fem.read_positions(w, body)
    np.testing.assert_array_equal(x[:3], x0[:3])
    assert np.isfinite(x).all()


def steel_rod(w, n=40, seg=5e-4):
    m = q.rods.RodMaterial()
    m.youngs_modulus, m.radius, m.density = 2e11, 5e-3, 7800.0
    X = np.column_stack([np.arange(n) * seg, np.zeros(n), np.full(n, 1.0)])
    return q.rods.add_rod(w, X, m)


def test_a_rod_step_that_cannot_factor_names_its_worst_edge_and_the_cure_and_is_taken_back():
    """A free steel rod of 0.5 mm edges at a 2 s quasi-static step: its bends outweigh the mass of their vertices.
    The message names the worst edge (the first of equals), its ratio against the closed form and the cure."""
    w = q.World(timestep=2.0, time_stepping="quasi_static")
    rod = steel_rod(w)
    x0 = q.rods.read_positions(w, rod)
    with pytest.raises(RuntimeError) as info:
        w.step()
    tail = re.search(rf"; in body {rod}, its edge 1 \(0\.0005 m beside edge 0 of 0\.0005 m\) is the shortest for its "
                     r"mass at dt = 2 s: their bend at vertex 1, (\S+) N/m, against the (\S+) kg of the three vertices "
                     r"it moves \(4 eps k dt\^2 / m is (\S+); a free rod's steps can fail from about 0\.5\): pin the "
                     r"rod, lengthen the edge or merge it into its neighbour, or take a smaller time step$",
                     str(info.value))
    assert tail, str(info.value)
    r, l = 5e-3, 5e-4
    k = 2e11 * np.pi * r**4 / 4 / l * (1 / l) ** 2  # E I / l_v times the turn 2 / (l (1 + cos 0)) squared
    m = 7800.0 * np.pi * r**2 * (l / 2 + l + l)  # vertices 0 (an end), 1 and 2
    assert (float(tail.group(1)), float(tail.group(2))) == (pytest.approx(k, rel=1e-3), pytest.approx(m, rel=1e-3))
    assert float(tail.group(3)) == pytest.approx(4 * np.finfo(float).eps * k * 2.0**2 / m, rel=1e-3)
    np.testing.assert_array_equal(q.rods.read_positions(w, rod), x0)
    # Pinned at one end, the same rod steps.
    q.rods.pin_vertices(w, rod, [0, 1])
    for _ in range(2):
        w.step()
    assert np.isfinite(q.rods.read_positions(w, rod)).all()



def hair(w, nu, n=30, seg=2.0**-13):  # a binary length: every edge is exactly as long
    m = q.rods.RodMaterial()
    m.youngs_modulus, m.poisson_ratio, m.radius, m.density = 4e9, nu, 5e-5, 1300.0
    X = np.column_stack([np.arange(n) * seg, np.zeros(n), np.full(n, 1.0)])
    return q.rods.add_rod(w, X, m)


HAIR_E, HAIR_R, HAIR_RHO, HAIR_L = 4e9, 5e-5, 1300.0, 2.0**-13
HAIR_A, HAIR_J = np.pi * HAIR_R**2, np.pi * HAIR_R**4 / 2


# (nu, dt, the note's tail, k and m in closed form, the pins that cure it). Thin long edges: the stretch of an end
# edge (the lightest vertices) outweighs every bend; at nu -0.9 the shear modulus is 5 E and the twist goes first.
ROD_MODES = [
    (0.3, 6.0,
     r"its edge 0 \(0\.00012207 m\) is the shortest for its mass at dt = 6 s: its stretch, (\S+) N/m, against the (\S+) kg "
     r"of its two vertices \(4 eps k dt\^2 / m is (\S+); a free rod's steps can fail from about 1\.5\): pin the rod, "
     r"lengthen the edge or merge it into its neighbour, or take a smaller time step$",
     HAIR_E * HAIR_A / HAIR_L, HAIR_RHO * HAIR_A * 1.5 * HAIR_L, ("vertices",)),
    (-0.9, 4.0,
     r"its edge 1 \(0\.00012207 m beside edge 0 of 0\.00012207 m\) is the shortest for its twist inertia at dt = 4 s: their "
     r"twist at vertex 1, (\S+) N m/rad, against the (\S+) kg m\^2 of the two edges it turns \(4 eps k dt\^2 / m is "
     r"(\S+); a free rod's steps can fail from about 4\): pin the rod and its twist \(rods\.pin_twist\), lengthen the "
     r"edge or merge it into its neighbour, or take a smaller time step$",
     HAIR_E / (2 * (1 - 0.9)) * HAIR_J / HAIR_L, HAIR_RHO * HAIR_J * 2 * HAIR_L, ("vertices", "twist")),
]


@pytest.mark.parametrize("nu, dt, tail, k, m, cure", ROD_MODES, ids=["stretch", "twist"])
def test_a_rod_step_that_cannot_factor_names_the_mode_that_fails_first(nu, dt, tail, k, m, cure):
    """The note weighs stretch and twist beside the bend: the mode whose ratio is furthest past where free rods were
    measured to fail names the edge. The step is taken back, a control body keeps moving, and once the named cure
    is applied the rod steps."""
    w = q.World(timestep=dt, time_stepping="quasi_static")
    rod = hair(w, nu)
    control = steel_rod(w, n=5, seg=0.1)  # long edges: nothing near its ratios
    x0, c0 = q.rods.read_positions(w, rod), q.rods.read_positions(w, control)
    with pytest.raises(RuntimeError) as info:
        w.step()
    found = re.search(rf"; in body {rod}, " + tail, str(info.value))
    assert found, str(info.value)
    assert (float(found.group(1)), float(found.group(2))) == (pytest.approx(k, rel=1e-3), pytest.approx(m, rel=1e-3))
    assert float(found.group(3)) == pytest.approx(4 * np.finfo(float).eps * k * dt**2 / m, rel=1e-3)
    np.testing.assert_array_equal(q.rods.read_positions(w, rod), x0)
    np.testing.assert_array_equal(q.rods.read_positions(w, control), c0)
    if "vertices" in cure:
        q.rods.pin_vertices(w, rod, [0, 1])
    if "twist" in cure:
        q.rods.pin_twist(w, rod, [0])
    for _ in range(2):
        w.step()
    assert np.isfinite(q.rods.read_positions(w, rod)).all()
    assert q.rods.read_positions(w, control)[:, 2].max() < c0[:, 2].max() - 1e-3  # the control rod falls
