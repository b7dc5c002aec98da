import math
import re

import numpy as np
import pytest

import _quoril as q

MATERIALS = [
    q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3),
    q.Corotational(youngs_modulus=1e6, poisson_ratio=0.3),
    q.StableFung(youngs_modulus=1e6, poisson_ratio=0.3, mu1=1e4, gamma=1.0),
    q.NeohookeanBW(youngs_modulus=1e6, poisson_ratio=0.3),
    q.ARAP(youngs_modulus=1e6, poisson_ratio=0.3),
    q.QuadraticVolume(youngs_modulus=1e6, poisson_ratio=0.3),
]


def hex1():
    return q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))


def tet1():
    return q.make_tet_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=float),
                           np.array([[0, 1, 2, 3]], dtype=np.int32))


def sliver_tet(h, scale=1.0):
    """The unit tet with its apex h above the opposite face, all scaled by `scale`."""
    return q.make_tet_mesh(scale * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, h]], dtype=float),
                           np.array([[0, 1, 2, 3]], dtype=np.int32))


def flat_hex(h):
    """A unit square of height h, its nodes listed from a grid (x fastest, then y, then z)."""
    grid = np.array([[x, y, z] for z in (0.0, h) for y in (0.0, 1.0) for x in (0.0, 1.0)])
    return q.make_hex_mesh(grid, np.array([[0, 1, 3, 2, 4, 5, 7, 6]], dtype=np.int32))


def degenerate(kind, h):
    # The sliver tet's longest edge is sqrt(2), so det J / L^3 = h / 2^1.5; the flat hex's is h.
    volume, longest, measure = (h / 6, "1.41421", h / 2 ** 1.5) if kind == "tet" else (h, "1", h)
    return (f"fem::add_{kind}_solid: element 0 is degenerate (rest volume {volume:.6g} m^3 against longest edge "
            f"{longest} m: det J / L^3 is {measure:.4g}, below 1.819e-12, too flat for any step to factor)")


def test_element_order_enum():
    E = q.fem.ElementOrder
    assert [(m.name, m.value) for m in E] == [("Linear", 0), ("Quadratic", 1), ("QuadraticSerendipity", 2)]
    assert not hasattr(q.fem, "Linear")
    assert E.Linear != 0
    assert q.fem.__doc__ == "FEM solid bodies."


@pytest.mark.parametrize("material", MATERIALS, ids=lambda m: type(m).__name__)
def test_every_material_steps(material):
    # Inertia keeps the volume-only model well posed.
    w = q.World(timestep=0.05)
    mesh = q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1))
    body = q.fem.add_hex_solid(w, mesh, material, 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    w.step()
    x = q.fem.read_positions(w, body)
    assert np.isfinite(x).all()
    assert x[:, 2].min() < -1e-4  # it sags
    tw = q.World(timestep=0.05)
    tb = q.fem.add_tet_solid(tw, q.make_beam_tet_mesh((1.0, 0.2, 0.2), (4, 1, 1)), material, 1000.0)
    q.fem.pin_face(tw, tb, 0, 0.0)
    tw.step()
    assert np.isfinite(q.fem.read_positions(tw, tb)).all()


def test_orders_and_node_counts():
    w = q.World()
    snh = MATERIALS[0]
    assert q.fem.read_positions(w, q.fem.add_hex_solid(w, hex1(), snh, 1.0)).shape == (8, 3)
    q2 = q.fem.add_hex_solid(w, hex1(), snh, 1.0, order=1)
    assert q.fem.read_positions(w, q2).shape == (27, 3)
    s = q.fem.add_hex_solid(w, hex1(), snh, 1000, order=q.fem.ElementOrder.QuadraticSerendipity)
    assert q.fem.read_positions(w, s).shape == (20, 3)
    p2 = q.fem.add_tet_solid(w, tet1(), snh, 1.0, order=q.fem.ElementOrder.Quadratic)
    assert q.fem.read_positions(w, p2).shape == (10, 3)
    # Promoted nodes follow the mesh's own vertices.
    np.testing.assert_array_equal(q.fem.read_positions(w, q2)[:8], hex1().vertices)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda w: q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1.0, order=3), TypeError),
        (lambda w: q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1.0, q.fem.ElementOrder.Linear), TypeError),
        (lambda w: q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1.0, consistent_mass=1), TypeError),
        (lambda w: q.fem.add_hex_solid(w, tet1(), MATERIALS[0], 1.0), TypeError),
        (lambda w: q.fem.add_hex_solid(w, hex1(), q.LameParams(), 1.0), TypeError),
        (lambda w: q.fem.set_velocity(w, 0, np.zeros((8, 2))), TypeError),
        (lambda w: q.fem.read_positions(w, -1), TypeError),
    ],
)
def test_type_errors(call, error):
    with pytest.raises(error):
        call(q.World())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: q.fem.add_tet_solid(w, q.TetMesh(), MATERIALS[0], 1.0, order=2),
         "fem::add_tet_solid: QuadraticSerendipity is hex-only; use Quadratic for a P2 tet"),
        (lambda w: q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 0.0), "fem: a hex_q1 body needs a positive density"),
        (lambda w: q.fem.add_hex_solid(w, q.HexMesh(), MATERIALS[0], 1.0, order=1),
         "fem: a hex_q2 body needs a non-empty mesh"),
        (lambda w: q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1.0, friction_mu=-0.1),
         "fem::add_hex_solid: friction_mu must be >= 0"),
        (lambda w: q.fem.add_tet_solid(w, tet1(), MATERIALS[0], 1.0, friction_mu=-0.1),
         "fem::add_tet_solid: friction_mu must be >= 0"),
        (lambda w: q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1.0, friction_mu=1e300),
         "fem::add_hex_solid: friction_mu 1e+300 overflows the friction force (it must stay below 1.341e+154)"),
        (lambda w: q.fem.add_hex_solid(w, hex1(), q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.5), 1.0),
         None),
        (lambda w: q.fem.add_tet_solid(w, sliver_tet(1e-12), MATERIALS[0], 1.0), degenerate("tet", 1e-12)),
        (lambda w: q.fem.add_hex_solid(w, flat_hex(1e-100), MATERIALS[0], 1.0), degenerate("hex", 1e-100)),
    ],
)
def test_value_errors_leave_the_world_unchanged(call, message):
    w = q.World()
    with pytest.raises(ValueError) as e:
        call(w)
    if message is not None:
        assert str(e.value) == message
    assert not w.alive(0)


LINEAR, QUADRATIC, SERENDIPITY = (q.fem.ElementOrder.Linear, q.fem.ElementOrder.Quadratic,
                                  q.fem.ElementOrder.QuadraticSerendipity)


def tet_body(h, order=LINEAR, scale=1.0):
    return lambda w: q.fem.add_tet_solid(w, sliver_tet(h, scale), MATERIALS[0], 1000.0, order=order)


def hex_body(h, order=LINEAR):
    return lambda w: q.fem.add_hex_solid(w, flat_hex(h), MATERIALS[0], 1000.0, order=order)


SOFT = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)
FLAT_BOUND = np.finfo(float).eps ** 0.75  # the smallest det J / L^3


def lone(mesh, order=LINEAR, consistent_mass=True):
    add = q.fem.add_tet_solid if isinstance(mesh, q.TetMesh) else q.fem.add_hex_solid
    return lambda w: add(w, mesh, SOFT, 1000.0, order=order, consistent_mass=consistent_mass)


def sliver_on_cube(h):
    """The sliver tet standing on the top face of a meshed unit cube: it shares its base nodes with the cube."""
    cube = q.make_beam_tet_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    V = np.asarray(cube.vertices) - [0.0, 0.0, 1.0]
    base = [int(np.flatnonzero((np.abs(V - p) < 1e-12).all(axis=1))[0]) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0])]
    tets = np.vstack([np.asarray(cube.tets), [base + [len(V)]]]).astype(np.int32)
    return q.make_tet_mesh(np.vstack([V, [0.0, 0.0, h]]), tets)


TAKEN_RAISES_UNTIL_PINNED = "taken; its step raises until it is pinned"


# (name, timestep, adder, refusal or None). The bound is det J / L^3 >= 1.819e-12: h = 5.145e-12 for the sliver
# tet, 1.819e-12 for the flat hex. Flatter elements failed every step ("factorize failed") at the default
# timestep; those just inside it step when the timestep is small against the time a wave crosses them.
REST_SHAPES = [
    ("sliver tet 1e-12", 0.01, tet_body(1e-12), degenerate("tet", 1e-12)),
    ("P2 sliver tet 1e-100", 0.01, tet_body(1e-100, QUADRATIC), degenerate("tet", 1e-100)),
    ("subnormal sliver tet", 0.01, tet_body(1e-310), degenerate("tet", 1e-310)),
    ("sliver tet just outside", 1e-6, tet_body(5.1e-12), degenerate("tet", 5.1e-12)),
    ("flat hex 1e-100", 0.01, hex_body(1e-100), degenerate("hex", 1e-100)),
    ("flat serendipity hex 1e-100", 0.01, hex_body(1e-100, SERENDIPITY), degenerate("hex", 1e-100)),
    ("flat hex just outside", 1e-6, hex_body(1.8e-12, QUADRATIC), degenerate("hex", 1.8e-12)),
    ("sliver tet just inside", 1e-6, tet_body(5.2e-12), None),
    ("sliver tet 1e-7", 0.01, tet_body(1e-7), None),
    ("P2 sliver tet 1e-3", 0.01, tet_body(1e-3, QUADRATIC), None),
    ("flat hex just inside", 1e-6, hex_body(1.85e-12), None),
    ("flat hex 1e-6", 0.01, hex_body(1e-6), None),
    ("10 um tet", 0.01, tet_body(1.0, scale=1e-5), None),
    ("1 um tet", 0.01, tet_body(1.0, scale=1e-6), None),
    ("10 um P2 tet", 0.01, tet_body(1.0, QUADRATIC, scale=1e-5), None),
    ("1 km tet", 0.01, tet_body(1.0, scale=1e3), None),
    # A lone element holds its stiffest mode only with its own mass; a direct solve's rounding of that stiffness
    # outweighed it (E 1e5, rho 1000, dt 0.01) and every free step failed to factor. A pin on its base holds it, and
    # the call cannot see a pin to come: taken, and a free step raises naming it. The same slivers standing on a
    # meshed cube share their base with the cube's mass and step down to the flatness bound; so does a lone tet
    # of det J / L^3 = 1e-8.
    ("lone tet 1.01 x the flatness bound", 0.01, lone(sliver_tet(1.01 * FLAT_BOUND * 2**1.5)),
     TAKEN_RAISES_UNTIL_PINNED),
    ("lone tet 1e-11", 0.01, lone(sliver_tet(1e-11 * 2**1.5)), TAKEN_RAISES_UNTIL_PINNED),
    ("lone tet, apex 1e-10 above its base", 0.01, lone(sliver_tet(1e-10)), TAKEN_RAISES_UNTIL_PINNED),
    ("lone hex of height 1e-10", 0.01, lone(flat_hex(1e-10)), TAKEN_RAISES_UNTIL_PINNED),
    ("lone hex 1.01 x the flatness bound", 0.01, lone(flat_hex(1.01 * FLAT_BOUND)), TAKEN_RAISES_UNTIL_PINNED),
    ("lone P2 tet 1e-9 on lumped mass", 0.01, lone(sliver_tet(1e-9 * 2**1.5), QUADRATIC, False),
     TAKEN_RAISES_UNTIL_PINNED),
    # On consistent mass a lone quadratic element's own matrix decides: a tet_p2's mass matrix is singular, and its
    # lone slivers failed every free step up to det J / L^3 of about 4e-5, whatever the timestep.
    ("lone P2 tet 1e-5", 0.01, lone(sliver_tet(1e-5 * 2**1.5), QUADRATIC), TAKEN_RAISES_UNTIL_PINNED),
    ("lone P2 tet 2.5e-5", 0.01, lone(sliver_tet(7e-5), QUADRATIC), TAKEN_RAISES_UNTIL_PINNED),
    ("lone P2 tet 1e-7", 0.01, lone(sliver_tet(1e-7 * 2**1.5), QUADRATIC), TAKEN_RAISES_UNTIL_PINNED),
    ("lone Q2 hex 1e-8", 0.01, lone(flat_hex(1e-8), QUADRATIC), TAKEN_RAISES_UNTIL_PINNED),
    ("lone serendipity hex 1e-8", 0.01, lone(flat_hex(1e-8), SERENDIPITY), TAKEN_RAISES_UNTIL_PINNED),
    ("lone P2 tet 1e-5 on lumped mass", 0.01, lone(sliver_tet(1e-5 * 2**1.5), QUADRATIC, False), None),
    ("lone P2 tet 1e-3", 0.01, lone(sliver_tet(1e-3 * 2**1.5), QUADRATIC), None),
    ("lone Q2 hex 1e-5", 0.01, lone(flat_hex(1e-5), QUADRATIC), None),
    ("sliver 1.01 x the bound on a meshed cube", 0.01, lone(sliver_on_cube(1.01 * FLAT_BOUND * 2**1.5)), None),
    ("sliver, apex 1e-10, on a meshed cube", 0.01, lone(sliver_on_cube(1e-10)), None),
    ("lone tet 1e-8", 0.01, lone(sliver_tet(1e-8 * 2**1.5)), None),
    ("lone hex 1e-8", 0.01, lone(flat_hex(1e-8)), None),
    ("lone tet 1e-11 at dt 1e-6", 1e-6, lone(sliver_tet(1e-11 * 2**1.5)), None),
]


@pytest.mark.parametrize("timestep, add, message", [c[1:] for c in REST_SHAPES], ids=[c[0] for c in REST_SHAPES])
def test_rest_shapes_too_flat_to_step_are_refused_and_the_others_step(timestep, add, message):
    def world():
        w = q.World(timestep=timestep)
        return w, q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1000.0)

    w, cube = world()
    if message is TAKEN_RAISES_UNTIL_PINNED:
        body = add(w)
        x0 = q.fem.read_positions(w, cube)
        # A tet_p2 on consistent mass is weighed by its own matrix's spread, the others by eps k dt^2 / m.
        named = (rf"; in body {body}, its element 0 .* shares no node with the rest of the body, and only that mass "
                 r"holds its rigid motion at dt = 0\.01 s \(16 eps (times the eigenvalue ratio of M / dt\^2 \+ K|k "
                 r"dt\^2 / m) is \S+, above 1\): .*; (pin it or rest it on a contact|pin its broad face \(all but one "
                 r"of its corners\) or thicken it), or take a smaller time step$")
        with pytest.raises(RuntimeError, match=named):
            w.step()
        np.testing.assert_array_equal(q.fem.read_positions(w, cube), x0)
        q.fem.pin_face(w, body, 2, 0.0, 1e-14)
        assert np.isfinite(two_steps(w, body)).all()
        assert q.fem.read_positions(w, cube)[:, 2].max() < 1.0
        return
    if message is None:
        body = add(w)
        assert np.isfinite(two_steps(w, body)).all()
        assert q.fem.read_positions(w, cube)[:, 2].max() < 1.0  # the control cube falls
        return
    count, stamp = w.entity_count, w.structure_stamp
    with pytest.raises(ValueError) as info:
        add(w)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(info.value)), str(info.value)
    else:
        assert str(info.value) == message
    assert (w.entity_count, w.structure_stamp) == (count, stamp)
    control, control_cube = world()
    x = two_steps(w, cube)
    np.testing.assert_array_equal(x, two_steps(control, control_cube))
    assert x[:, 2].max() < 1.0


def scalar_stiffness(X):
    """Volume and sum_q w_q det J_q g_q g_q^T of a linear tet or a trilinear hex (2 x 2 x 2 Gauss points)."""
    if len(X) == 4:
        G = np.array([[-1, -1, -1], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=float)
        J = X.T @ G
        g = G @ np.linalg.inv(J)
        return np.linalg.det(J) / 6, np.linalg.det(J) / 6 * g @ g.T
    corners = np.array([[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1], [-1, -1, 1], [1, -1, 1], [1, 1, 1],
                        [-1, 1, 1]], dtype=float)
    volume, K = 0.0, np.zeros((8, 8))
    for point in corners / np.sqrt(3):
        G = np.empty((8, 3))
        for i in range(3):
            j, k = (i + 1) % 3, (i + 2) % 3
            G[:, i] = corners[:, i] * (1 + corners[:, j] * point[j]) * (1 + corners[:, k] * point[k]) / 8
        J = X.T @ G
        g = G @ np.linalg.inv(J)
        volume += np.linalg.det(J)
        K += np.linalg.det(J) * g @ g.T
    return volume, K


@pytest.mark.parametrize("mesh", [sliver_tet(1e-10), sliver_tet(3e-9, scale=1e-3), flat_hex(1e-10),
                                  q.transform_mesh(flat_hex(2e-10), A=np.diag([0.3, 1.0, 2.0]))],
                         ids=["unit tet, apex 1e-10", "1 mm tet, apex 3e-12 m", "unit hex 1e-10",
                              "stretched hex 4e-10"])
@pytest.mark.parametrize("dt", [0.01, 0.002])
def test_a_lone_elements_note_weighs_its_stiffest_mode_against_its_mass(mesh, dt):
    """A failed free step reports 16 eps k dt^2 / m with k = (lam + 2 mu) times the largest eigenvalue of the
    element's scalar stiffness and m its own mass, as NumPy computes them; the step is taken back."""
    w = q.World(timestep=dt)
    body = lone(mesh)(w)
    x0 = q.fem.read_positions(w, body)
    with pytest.raises(RuntimeError) as info:
        w.step()
    found = re.search(rf"; in body {body}, its element (\d+) \(rest volume (\S+) m\^3, (\S+) kg on its nodes\) shares "
                      r"no node with the rest of the body, and only that mass holds its rigid motion at "
                      rf"dt = {dt:g} s \(16 eps k dt\^2 / m is (\S+), above 1\)", str(info.value))
    assert found, str(info.value)
    e, volume, mass, ratio = found.groups()
    kind = "tet" if isinstance(mesh, q.TetMesh) else "hex"
    X = np.asarray(mesh.vertices)[np.asarray(mesh.tets if kind == "tet" else mesh.hexes)[0]]
    V, K = scalar_stiffness(X)
    E, nu = 1e5, 0.3
    modulus = E * (1 - nu) / ((1 + nu) * (1 - 2 * nu))
    expected_k = modulus * np.linalg.eigvalsh(K).max()
    assert (int(e), float(volume), float(mass)) == (0, pytest.approx(V, rel=1e-5), pytest.approx(1000.0 * V, rel=1e-3))
    assert float(ratio) == pytest.approx(16 * np.finfo(float).eps * expected_k * dt**2 / (1000.0 * V), rel=1e-3)
    np.testing.assert_array_equal(q.fem.read_positions(w, body), x0)


def test_density_int_is_accepted():
    w = q.World()
    assert w.alive(q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1000))


def test_state_edits_and_read_back():
    w = q.World()
    body = q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1000.0)
    x0 = q.fem.read_positions(w, body)
    A = np.array([[1.0, 0.2, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 2.0]])
    q.fem.apply_affine_transform(w, body, np.asfortranarray(A), [0.0, 0.0, 1.0])
    x1 = q.fem.read_positions(w, body)
    np.testing.assert_allclose(x1, x0 @ A.T + [0, 0, 1])
    q.fem.apply_affine_transform(w, body, np.eye(3), (0, 0, 0))
    np.testing.assert_array_equal(q.fem.read_positions(w, body), x1)
    with pytest.raises(TypeError):
        q.fem.apply_affine_transform(w, body, [[1, 0, 0], [0, 1, 0], [0, 0, 1]], (0, 0, 0))
    with pytest.raises(ValueError, match=r"^fem::set_velocity: v must have shape \(num_nodes, 3\)$"):
        q.fem.set_velocity(w, body, np.zeros((9, 3)))
    for axis in (3, -1):
        with pytest.raises(ValueError, match="^fem::pin_face: axis must be 0, 1, or 2$"):
            q.fem.pin_face(w, body, axis, 0.0)
    tris = q.fem.read_surface_triangles(w, body)
    assert tris.shape == (12, 3) and tris.dtype == np.int32 and tris.flags.f_contiguous
    mesh = q.fem.read_mesh(w, body)
    np.testing.assert_array_equal(mesh.vertices, x1)
    assert q.fem.read_tet_mesh(w, body).num_nodes == 0
    with pytest.raises(RuntimeError, match=r"^Entity\{12345\} is not an entity of this world$"):
        q.fem.read_positions(w, 12345)
    with pytest.raises(RuntimeError, match=r"^Entity\{12345\} is not an entity of this world$"):
        q.fem.read_mesh(w, 12345)


def test_set_velocity_moves_a_free_body():
    w = q.World(gravity=(0, 0, 0), timestep=0.1)
    body = q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1000.0)
    q.fem.set_velocity(w, body, np.tile([1.0, 0.0, 0.0], (8, 1)))
    w.step()
    np.testing.assert_allclose(q.fem.read_positions(w, body), hex1().vertices + [0.1, 0, 0], atol=1e-10)


def test_free_fall_under_backward_euler():
    h, g = 0.01, 9.81
    w = q.World(timestep=h, gravity=(0, 0, -g))
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1, 1, 1), (2, 2, 2)), MATERIALS[0], 1000.0)
    x0 = q.fem.read_positions(w, body)
    for n in range(1, 6):
        w.step()
        dz = q.fem.read_positions(w, body)[:, 2] - x0[:, 2]
        np.testing.assert_allclose(dz, -g * h * h * n * (n + 1) / 2, rtol=1e-9)


def test_pinned_nodes_never_move(beam_world):
    w, body = beam_world
    pinned = np.isclose(q.fem.read_positions(w, body)[:, 0], 0.0)
    x0 = q.fem.read_positions(w, body)
    w.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, body)[pinned], x0[pinned])


def snh_psi(F, mu, lam):
    J = np.linalg.det(F)
    return 0.5 * mu * (np.sum(F * F) - 3) - mu * (J - 1) + 0.5 * (mu + lam) * (J - 1) ** 2


def test_stress_read_back():
    E, nu = 1e6, 0.3
    mu, lam = E / (2 * (1 + nu)), E * nu / ((1 + nu) * (1 - 2 * nu))
    w = q.World()
    mesh = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (2, 2, 2))
    body = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=nu), 1000.0)
    assert q.fem.read_von_mises(w, body).shape == (mesh.num_nodes,)
    assert q.fem.read_von_mises(w, body, nodal=False).shape == (mesh.num_elems,)

    c, s = np.cos(0.7), np.sin(0.7)
    R = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    q.fem.apply_affine_transform(w, body, R, (1.0, 2.0, 3.0))
    assert np.abs(q.fem.read_von_mises(w, body)).max() < 1e-6 * mu

    wb = q.World()
    b2 = q.fem.add_hex_solid(wb, mesh, q.StableNeoHookean(youngs_modulus=E, poisson_ratio=nu), 1000.0)
    F = np.diag([1.1, 0.95, 1.02])
    q.fem.apply_affine_transform(wb, b2, F, (0, 0, 0))
    for nodal in (True, False):
        psi = q.fem.read_strain_energy_density(wb, b2, nodal=nodal)
        np.testing.assert_allclose(psi, snh_psi(F, mu, lam), rtol=1e-10)
    unit = q.fem.read_strain_energy_density(wb, b2, nodal=False, unit_material=True)
    np.testing.assert_allclose(unit, snh_psi(F, 1.0, 1.0), rtol=1e-10)
    first = q.fem.read_von_mises(wb, b2)
    np.testing.assert_array_equal(first, q.fem.read_von_mises(wb, b2))

    tw = q.World()
    tb = q.fem.add_tet_solid(tw, tet1(), MATERIALS[0], 1000.0)
    with pytest.raises(RuntimeError, match="^fem::stress: body lacks"):
        q.fem.read_von_mises(tw, tb)
    with pytest.raises(RuntimeError, match="^fem::read_surface_triangles: body has no element component$"):
        q.fem.read_surface_triangles(tw, 999)


from conftest import doc_text


@pytest.mark.parametrize(
    "tol, pinned_x",
    [
        (1e-6, {0.0}),
        (0.5, {0.0}),  # the nodes at x = 0.5 lie exactly tol away: not pinned
        (0.5000001, {0.0, 0.5}),
    ],
)
def test_pin_face_takes_nodes_strictly_within_tol(tol, pinned_x):
    w = q.World(timestep=0.01)
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 1.0, 1.0), (2, 1, 1)), MATERIALS[0], 1000.0)
    q.fem.pin_face(w, body, 0, 0.0, tol=tol)
    x0 = q.fem.read_positions(w, body)
    w.step()
    moved = np.abs(q.fem.read_positions(w, body) - x0).max(axis=1) > 0
    assert {float(x) for x in x0[~moved, 0]} == pinned_x


NO_NODE = "fem::pin_face: no node lies within tol = "


@pytest.mark.parametrize(
    "axis, coord, tol, message",
    [
        (0, math.nan, 1e-6, "fem::pin_face: coord must be finite, got nan"),
        (1, math.inf, 1e-6, "fem::pin_face: coord must be finite, got inf"),
        (0, 1.0, -1e-6, "fem::pin_face: tol must be finite and >= 0, got -1e-06"),
        (0, 1.0, math.nan, "fem::pin_face: tol must be finite and >= 0, got nan"),
        (0, 1.0, math.inf, "fem::pin_face: tol must be finite and >= 0, got inf"),
        (0, 0.0, 0.0, NO_NODE + "0 of coord = 0 on axis 0; the body's rest extent along axis 0 is [0, 1]"),
        (0, 1.1, 1e-6, NO_NODE + "1e-06 of coord = 1.1 on axis 0; the body's rest extent along axis 0 is [0, 1]"),
        (2, 0.1, 1e-3, NO_NODE + "0.001 of coord = 0.1 on axis 2; the body's rest extent along axis 2 is [0, 0.2]"),
    ],
)
def test_pin_face_refuses_a_call_that_pins_nothing(axis, coord, tol, message):
    def hanging():
        w = q.World(timestep=0.01)
        body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1)), MATERIALS[0], 1000.0)
        q.fem.pin_face(w, body, 0, 0.0)
        return w, body

    control, cb = hanging()
    w, body = hanging()
    with pytest.raises(ValueError) as e:
        q.fem.pin_face(w, body, axis, coord, tol)
    assert str(e.value) == message
    for world in (w, control):
        for _ in range(3):
            world.step()  # also: the refused call was no structural edit
    np.testing.assert_array_equal(q.fem.read_positions(w, body), q.fem.read_positions(control, cb))
    assert q.fem.read_positions(w, body)[:, 2].min() < -1e-4


def test_read_mesh_is_empty_for_bodies_without_linear_hexes():
    w = q.World()
    bodies = [
        q.fem.add_tet_solid(w, tet1(), MATERIALS[0], 1000.0),
        q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1000.0, order=q.fem.ElementOrder.Quadratic),
        q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1000.0, order=q.fem.ElementOrder.QuadraticSerendipity),
    ]
    for b in bodies:
        m = q.fem.read_mesh(w, b)
        assert (m.num_nodes, m.num_elems) == (0, 0)
    p2 = q.fem.add_tet_solid(w, tet1(), MATERIALS[0], 1000.0, order=q.fem.ElementOrder.Quadratic)
    assert q.fem.read_tet_mesh(w, p2).num_nodes == 0
    t = q.fem.read_tet_mesh(w, bodies[0])
    np.testing.assert_array_equal(t.vertices, tet1().vertices)
    np.testing.assert_array_equal(t.tets, tet1().tets)
    with pytest.raises(RuntimeError, match="^fem::stress: body lacks"):
        q.fem.read_strain_energy_density(w, bodies[1])


def test_keywords_and_positions():
    w = q.World()
    body = q.fem.add_hex_solid(world=w, mesh=hex1(), material=MATERIALS[0], density=1000.0, order=0,
                               consistent_mass=False, friction_mu=0.3)
    q.fem.pin_face(world=w, body=body, axis=2, coord=0.0, tol=1e-3)
    q.fem.set_velocity(world=w, body=body, v=np.zeros((8, 3), dtype=np.int64))
    q.fem.apply_affine_transform(world=w, body=body, A=np.eye(3), t=np.zeros(3))
    assert q.fem.read_positions(world=w, body=body).shape == (8, 3)
    assert q.fem.read_von_mises(w, body, False, True).shape == (1,)
    with pytest.raises(TypeError):
        q.fem.read_von_mises(w, body, nodal=1)
    with pytest.raises(TypeError):
        q.fem.pin_face(w, body, 2**40, 0.0)
    with pytest.raises(TypeError):
        q.fem.read_positions(w, 2**32)


FEM_DOCS = [
    ("add_hex_solid",
     "Add a hex solid body running `material` (a constitutive model carrying the parameters it reads). `order` selects "
     "Q1 linear (default), Q2 Lagrange (Quadratic), or Q2 serendipity (QuadraticSerendipity); quadratic orders promote "
     "the linear mesh internally. `consistent_mass` (default True) runs a quadratic body on the consistent mass "
     "matrix; False falls back to HRZ-lumped mass. Linear bodies are lumped either way. `friction_mu` is the body's "
     "surface Coulomb coefficient (>= 0); 0 is frictionless."),
    ("add_tet_solid",
     "Add a tet solid body running `material`. `order` selects P1 linear (default) or P2 (Quadratic); P2 promotes the "
     "linear mesh internally. `consistent_mass` (default True) runs a P2 body on the consistent mass matrix; False "
     "falls back to HRZ-lumped mass. `friction_mu` is the body's surface Coulomb coefficient (>= 0); 0 is "
     "frictionless."),
    ("apply_affine_transform",
     "Apply a general affine map p -> A p + t to a body's current positions, leaving its rest geometry alone: the "
     "body starts strained and relaxes toward its unchanged rest shape once stepped. To place a body instead, pass "
     "the mesh through `transform_mesh` before building it."),
    ("set_velocity",
     "Overwrite per-node velocities for a body. `v` must have shape (num_nodes, 3). Read when the simulator is built "
     "(the first step); each step publishes the end-of-step velocities back."),
    ("pin_face", ""),
    ("read_mesh", ""),
    ("read_tet_mesh",
     "Read back the current deformed mesh of a tet solid. Returns an empty TetMesh if `body` is a hex body."),
    ("read_positions",
     "Read the current deformed node positions (num_nodes, 3) of any solid body, regardless of element family "
     "(linear or quadratic)."),
    ("read_surface_triangles",
     "Boundary triangles (F, 3) indexed into read_positions. Quadratic bodies return the linear sub-triangle "
     "tessellation of the curved surface (corner/edge/center nodes) used for contact and rendering."),
    ("read_von_mises",
     "Von Mises Cauchy stress (Pa) of a hex solid at the current deformation. nodal=True returns a superconvergent "
     "per-node field (length num_nodes); nodal=False returns raw per-element values (length num_hexes). "
     "unit_material=True evaluates with unit moduli (mu = lam = 1) everywhere -- a stiffness-independent strain "
     "measure, so a soft and a stiff region are comparable."),
    ("read_strain_energy_density",
     "Hyperelastic strain energy density (J/m^3 = Pa) of a hex solid at the current deformation -- unlike von Mises "
     "it includes the volumetric (pressure) term. nodal=True returns a superconvergent per-node field (length "
     "num_nodes); nodal=False returns raw per-element values (length num_hexes). See read_von_mises for "
     "unit_material."),
]


@pytest.mark.parametrize("name, doc", FEM_DOCS)
def test_fem_docstrings(name, doc):
    assert doc_text(getattr(q.fem, name)) == doc


def test_fem_registration_order():
    assert [n for n in vars(q.fem) if not n.startswith("_")] == ["ElementOrder"] + [n for n, _ in FEM_DOCS]


def falling_cube():
    w = q.World()
    body = q.fem.add_hex_solid(w, hex1(), MATERIALS[0], 1000.0)
    return w, body


def two_steps(w, body):
    w.step()
    w.step()
    return q.fem.read_positions(w, body)


NAN, INF = float("nan"), float("inf")
DET_MESSAGE = r"fem::apply_affine_transform: det A must be > 0 \(A would invert the body\)"


@pytest.mark.parametrize(
    "A, t, message",
    [
        (np.diag([1.0, NAN, 1.0]), (0, 0, 0), "fem::apply_affine_transform: A must be finite"),
        (np.array([[1.0, INF, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]), (0, 0, 0),
         "fem::apply_affine_transform: A must be finite"),
        (np.eye(3), (0, NAN, 0), "fem::apply_affine_transform: t must be finite"),
        (np.diag([-1.0, 1.0, 1.0]), (0, 0, 0), DET_MESSAGE),
        (np.zeros((3, 3)), (0, 0, 0), DET_MESSAGE),
        (1e308 * np.eye(3), (1e308, 0, 0), "fem::apply_affine_transform: the transformed positions are not finite"),
    ],
)
def test_affine_transform_refuses_maps_that_break_the_body(A, t, message):
    control, control_body = falling_cube()
    expected = two_steps(control, control_body)
    w, body = falling_cube()
    x0 = q.fem.read_positions(w, body)
    with pytest.raises(ValueError, match="^" + message + "$"):
        q.fem.apply_affine_transform(w, body, A, t)
    np.testing.assert_array_equal(q.fem.read_positions(w, body), x0)
    x = two_steps(w, body)
    np.testing.assert_array_equal(x, expected)
    assert x[:, 2].max() < 1.0 - 1e-4  # it does fall


def test_non_finite_velocity_is_refused_and_the_body_still_falls():
    control, control_body = falling_cube()
    expected = two_steps(control, control_body)
    w, body = falling_cube()
    v = np.zeros((8, 3))
    v[5, 1] = NAN
    with pytest.raises(ValueError, match=r"^fem::set_velocity: v must be finite \(row 5 is not\)$"):
        q.fem.set_velocity(w, body, v)
    np.testing.assert_array_equal(two_steps(w, body), expected)


@pytest.mark.parametrize("call, what", [
    (lambda w, b: q.fem.set_velocity(w, b, np.ones((8, 3))), "fem::set_velocity"),
    (lambda w, b: q.fem.apply_affine_transform(w, b, np.eye(3), (0.0, 0.0, 1.0)), "fem::apply_affine_transform"),
])
def test_state_writes_after_the_first_step_are_refused_not_lost(call, what):
    # The simulator reads them once; a later write would vanish at the next step.
    control, control_body = falling_cube()
    expected = two_steps(control, control_body)
    w, body = falling_cube()
    w.step()
    x1 = q.fem.read_positions(w, body)
    with pytest.raises(RuntimeError, match="^" + what + ": the world has already stepped"):
        call(w, body)
    np.testing.assert_array_equal(q.fem.read_positions(w, body), x1)
    w.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, body), expected)


# ---- start states whose energy overflows are refused at the call --------------------------------------------------

def p2_tet(w):
    return q.fem.add_tet_solid(w, tet1(), MATERIALS[0], 1000.0, order=q.fem.ElementOrder.Quadratic)


def uniform(n, v):
    return np.tile(np.asarray(v, dtype=float), (n, 1))


def with_row(a, row, value):
    a = np.array(a, dtype=float)
    a[row] = value
    return a


CRUSHED = ("fem::set_velocity: v carries the body so far in the first step that rounding crushes element 0: its "
           "predicted positions x + dt v (dt = 0.0166667 s) reach {} m, where doubles are {} m apart, enough to halve "
           "the element's volume or flatten it")
COMPONENT = ", whose square overflows the energy (every component must stay below 1.341e+154 {})"
# (name, the body, the call, message). The kinetic energies are 0.5 M |v|^2 for a uniform velocity, with M the
# density times the volume (lumped or consistent, the mass sums to M): 1000 kg for the cube, 1000/6 kg for the tet.
START_STATE_REFUSALS = [
    ("velocity 1e200", None, lambda w, b: q.fem.set_velocity(w, b, with_row(np.zeros((8, 3)), 5, [0.0, 1e200, 0.0])),
     "fem::set_velocity: v row 5 has a component of 1e+200 m/s" + COMPONENT.format("m/s")),
    ("velocity -1.4e154", None, lambda w, b: q.fem.set_velocity(w, b, with_row(np.zeros((8, 3)), 2, [-1.4e154, 0, 0])),
     "fem::set_velocity: v row 2 has a component of -1.4e+154 m/s" + COMPONENT.format("m/s")),
    ("kinetic energy of a cube at 1e153 m/s", None, lambda w, b: q.fem.set_velocity(w, b, uniform(8, [0, 0, 1e153])),
     "fem::set_velocity: v gives the body a kinetic energy of 5e+308 J, which overflows the energy (it must stay "
     "below 4.494e+307 J); its fastest node, row 0, moves at 1e+153 m/s"),
    ("kinetic energy of a consistent-mass P2 tet at 3e153 m/s", p2_tet,
     lambda w, b: q.fem.set_velocity(w, b, uniform(10, [3e153, 0, 0])),
     "fem::set_velocity: v gives the body a kinetic energy of 7.5e+308 J, which overflows the energy (it must stay "
     "below 4.494e+307 J); its fastest node, row 0, moves at 3e+153 m/s"),
    # 1e17 + 1 rounds to 1e17: every node of the cube lands on one point.
    ("positions moved by 1e17", None, lambda w, b: q.fem.apply_affine_transform(w, b, np.eye(3), (1e17, 0.0, 0.0)),
     "fem::apply_affine_transform: element 0 has a non-positive transformed volume (0)"),
    ("tet positions shrunk by 1e-120", p2_tet,
     lambda w, b: q.fem.apply_affine_transform(w, b, 1e-120 * np.eye(3), (0.0, 0.0, 0.0)),
     "fem::apply_affine_transform: element 0 has a non-positive transformed volume (0)"),
    # The first step's positions x + dt v sit where doubles are too far apart to hold the element: the step would
    # fail or drop the velocity.
    ("velocity 1e100", None, lambda w, b: q.fem.set_velocity(w, b, uniform(8, [1e100, 0.0, 0.0])),
     CRUSHED.format("1.667e+98", "3.035e+82")),
    ("velocity 1e18", None, lambda w, b: q.fem.set_velocity(w, b, uniform(8, [0.0, -1e18, 0.0])),
     CRUSHED.format("1.667e+16", "2")),
    ("P2 tet velocity 1e17", p2_tet, lambda w, b: q.fem.set_velocity(w, b, uniform(10, [0.0, 0.0, 1e17])),
     CRUSHED.format("1.667e+15", "0.25")),
    ("positions moved by 1e200", None, lambda w, b: q.fem.apply_affine_transform(w, b, np.eye(3), (0.0, 0.0, 1e200)),
     "fem::apply_affine_transform: the transformed positions row 0 has a component of 1e+200 m" + COMPONENT.format("m")),
]


@pytest.mark.parametrize("body, call, message", [c[1:] for c in START_STATE_REFUSALS],
                         ids=[c[0] for c in START_STATE_REFUSALS])
def test_start_states_whose_energy_overflows_are_refused_and_the_bodies_still_fall(body, call, message):
    def world():
        w, cube = falling_cube()
        target = body(w) if body else cube
        return w, cube, target

    control, control_cube, control_target = world()
    expected = two_steps(control, control_cube), q.fem.read_positions(control, control_target)
    w, cube, target = world()
    count, stamp, x0 = w.entity_count, w.structure_stamp, q.fem.read_positions(w, target)
    with pytest.raises(ValueError) as info:
        call(w, target)
    assert str(info.value) == message
    assert (w.entity_count, w.structure_stamp) == (count, stamp)
    np.testing.assert_array_equal(q.fem.read_positions(w, target), x0)
    np.testing.assert_array_equal(two_steps(w, cube), expected[0])
    np.testing.assert_array_equal(q.fem.read_positions(w, target), expected[1])
    assert expected[0][:, 2].max() < 1.0 - 1e-4  # the cube falls


def test_a_steel_cube_thrown_at_1000_m_per_s_flies():
    # A large but sane start state: each step moves it by v dt, as free flight says.
    w = q.World(timestep=1e-3, gravity=(0.0, 0.0, 0.0))
    steel = q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3)
    body = q.fem.add_hex_solid(w, hex1(), steel, 7850.0)
    q.fem.apply_affine_transform(w, body, np.eye(3), (1e6, 0.0, 0.0))
    q.fem.set_velocity(w, body, uniform(8, [1000.0, 0.0, 0.0]))
    w.step()
    assert w.last_report().converged
    np.testing.assert_allclose(q.fem.read_positions(w, body), hex1().vertices + [1e6 + 1.0, 0.0, 0.0], atol=1e-9)


@pytest.mark.parametrize("body, velocity, converged", [
    (None, lambda x: uniform(8, [1e13, 0.0, 0.0]), True),
    # Rounding at 1.7e14 m moves the cube's corners by 1.6% of its side: the steps carry it, if unconverged.
    (None, lambda x: uniform(8, [1e16, 0.0, 0.0]), None),
    (p2_tet, lambda x: uniform(10, [0.0, 0.0, 1000.0]), True),
    (None, lambda x: np.cross([0.0, 0.0, 300.0], x - x.mean(axis=0)), True),
    # Targets the velocity itself inverts or flattens are the solver's to resist, not rounding.
    (None, lambda x: -120.0 * (x - x.mean(axis=0)), True),
    (None, lambda x: -60.0 * np.c_[np.zeros((8, 2)), x[:, 2] - x[:, 2].mean()], True),
], ids=["1e13 m/s", "1e16 m/s", "P2 tet at 1000 m/s", "spin at 300 rad/s", "inverting in one step",
        "flattening in one step"])
def test_velocities_the_first_step_can_carry_are_taken(body, velocity, converged):
    w, cube = falling_cube()
    target = body(w) if body else cube
    x = q.fem.read_positions(w, target)
    v = velocity(x)
    q.fem.set_velocity(w, target, v)
    w.step()
    assert converged is None or w.last_report().converged == converged
    # The mean moves with the mean velocity (gravity aside): the velocity was carried.
    dt, g = 1.0 / 60.0, np.array([0.0, 0.0, -9.81])
    np.testing.assert_allclose(q.fem.read_positions(w, target).mean(axis=0),
                               x.mean(axis=0) + dt * v.mean(axis=0) + dt * dt * g, rtol=1e-12, atol=1e-9)


def test_a_velocity_just_below_the_energy_bound_passes_the_energy_test():
    # The bound, 4.494e307 J, is 0.5 * 1000 kg * v^2 at v = 2.998e152 m/s. Just below it the energy passes, and
    # the velocity is refused only because no step (dt >= 8.6e-78 s) could carry a 1 m cube that far.
    w, body = falling_cube()
    with pytest.raises(ValueError, match=r"^fem::set_velocity: v carries the body so far in the first step that "
                                         r"rounding crushes element 0"):
        q.fem.set_velocity(w, body, uniform(8, [0.0, 0.0, 2.99e152]))
    with pytest.raises(ValueError, match=r"^fem::set_velocity: v gives the body a kinetic energy of 4\.5e\+307 J"):
        q.fem.set_velocity(w, body, uniform(8, [0.0, 0.0, 3.0e152]))


def test_a_first_step_that_raised_leaves_the_start_state_open():
    # A scale of 2^60 strains the cube far past what its stiffness matrix can be factorized at (a scale whose
    # elastic forces overflow is refused at the call): the first step raises before it changes anything, and the
    # positions and velocities can still be mended; the world then steps as if they had never been touched.
    control, control_body = falling_cube()
    expected = two_steps(control, control_body)
    w, body = falling_cube()
    q.fem.apply_affine_transform(w, body, 2.0 ** 60 * np.eye(3), (0.0, 0.0, 0.0))
    count, stamp = w.entity_count, w.structure_stamp
    with pytest.raises(RuntimeError, match="^EigenLLTSolver: factorize failed"):
        w.step()
    assert (w.entity_count, w.structure_stamp) == (count, stamp)
    np.testing.assert_array_equal(q.fem.read_positions(w, body), 2.0 ** 60 * hex1().vertices)
    q.fem.set_velocity(w, body, uniform(8, [0.0, 0.0, 1.0]))
    q.fem.apply_affine_transform(w, body, 2.0 ** -60 * np.eye(3), (0.0, 0.0, 0.0))
    q.fem.set_velocity(w, body, np.zeros((8, 3)))
    np.testing.assert_array_equal(two_steps(w, body), expected)
    with pytest.raises(RuntimeError, match="^fem::set_velocity: the world has already stepped"):
        q.fem.set_velocity(w, body, np.zeros((8, 3)))
