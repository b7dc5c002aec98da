"""Inputs at the edges of the add-time rules. Only what no later call can cure is refused at the call (degenerate
or non-finite geometry); what a pin, a support or another setting can cure is taken, and a step that cannot be
solved raises, names the element and the cure, leaves the world as it was, and steps once cured."""
import re

import numpy as np
import pytest

import _quoril as q
from conftest import CUBE_F, box, square_sheet, with_rim_sliver

e = q.embedded
STEEL = q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3)
SOFT = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)


def sheet(w, E, nu, rho, t, side, n=6):
    c = q.shells.ShellConfig()
    c.youngs_modulus, c.poisson_ratio, c.density, c.thickness = E, nu, rho, t
    V, F = square_sheet(side, n)
    return q.shells.add_shell(w, V, F, c), [i for i in range(len(V)) if V[i, 1] == 0.0]


def steps_converged(w, n):
    for _ in range(n):
        w.step()
        assert w.last_report().converged


def steps(w, n):
    """Steps without raising: what the sheets below ask. Whether such a sheet's steps converge is
    test_hinged_sheets.py's question; at these time steps a hinged sheet creeps, and its first step ends unconverged."""
    for _ in range(n):
        w.step()


# ---- 1. Sheets pinned on an edge step far past the ratio at which free lone triangles fail.

SHEETS = [  # (name, E, nu, rho, thickness, side, stepping, dt)
    ("aluminium foil 20 um, quasi-static dt 10", 7e10, 0.33, 2700.0, 2e-5, 0.1, "quasi_static", 10.0),
    ("silicon membrane 1 um, dt 1", 1.7e11, 0.28, 2330.0, 1e-6, 0.01, "backward_euler", 1.0),
    ("stiff 0.3 nm sheet, dt 0.01", 1e12, 0.17, 2200.0, 3e-10, 1e-4, "backward_euler", 0.01),
    ("stiff 0.3 nm sheet, quasi-static dt 1", 1e12, 0.17, 2200.0, 3e-10, 1e-4, "quasi_static", 1.0),
    ("stiff 0.3 nm sheet, BDF2 dt 1", 1e12, 0.17, 2200.0, 3e-10, 1e-4, "bdf2", 1.0),
]


@pytest.mark.parametrize("E, nu, rho, t, side, stepping, dt", [s[1:] for s in SHEETS], ids=[s[0] for s in SHEETS])
def test_a_sheet_pinned_on_an_edge_is_taken_and_steps(E, nu, rho, t, side, stepping, dt):
    w = q.World(timestep=dt, time_stepping=stepping)
    body, edge = sheet(w, E, nu, rho, t, side)
    q.shells.pin_vertices(w, body, edge)
    x0 = q.shells.read_positions(w, body)
    steps(w, 6)
    x = q.shells.read_positions(w, body)
    assert np.isfinite(x).all()
    np.testing.assert_array_equal(x[edge], x0[edge])
    assert x[:, 2].min() < 0.0  # it sags under gravity


def test_a_free_sheet_whose_step_cannot_factor_names_its_triangle_and_steps_once_pinned():
    """The stiff 0.3 nm sheet free at dt 1: nothing but its picograms hold its membrane against the solve's
    rounding. The step raises, names the worst triangle and the cure, and is taken back; pinned, it steps."""
    w = q.World(timestep=1.0)
    body, edge = sheet(w, 1e12, 0.17, 2200.0, 3e-10, 1e-4)
    x0 = q.shells.read_positions(w, body)
    with pytest.raises(RuntimeError) as info:
        w.step()
    message = str(info.value)
    assert re.search(rf"; in body {body}, its triangle \d+ \(rest area \S+ m\^2, \S+ kg on its vertices\) is the "
                     r"smallest or thinnest for that mass at dt = 1 s: .* \(eps k dt\^2 / m is \S+; free triangles "
                     r"fail from about 0\.2\); pin the sheet \(shells\.pin_vertices\), enlarge the triangle or merge "
                     r"it into its neighbours, or take a smaller time step$", message), message
    np.testing.assert_array_equal(q.shells.read_positions(w, body), x0)
    q.shells.pin_vertices(w, body, edge)
    steps(w, 3)
    assert np.isfinite(q.shells.read_positions(w, body)).all()


# ---- 2. Shell slivers above the shape bound step; below it (where even every vertex pinned failed) refused.

def cloth_with_rim_sliver(s):
    """A 5 cm cloth with a sliver of shape measure 2 A / L^2 = s on its rim."""
    V, F = square_sheet(0.05, 5)
    return with_rim_sliver(V, F, s * np.linalg.norm(V[1] - V[0]))


@pytest.mark.parametrize("s", [4e-9, 1e-8, 1.5e-8])
@pytest.mark.parametrize("pins", ["every vertex", "the sliver"])
def test_an_attached_shell_sliver_above_the_shape_bound_steps(s, pins):
    w = q.World(timestep=0.01)
    V, F = cloth_with_rim_sliver(s)
    body = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
    q.shells.pin_vertices(w, body, list(range(len(V))) if pins == "every vertex" else [0, 1, len(V) - 1])
    steps_converged(w, 3)
    x = q.shells.read_positions(w, body)
    assert np.isfinite(x).all()
    if pins == "every vertex":
        np.testing.assert_array_equal(x, V)


def test_a_shell_sliver_below_the_shape_bound_is_refused_and_the_world_goes_on():
    w = q.World(timestep=0.01)
    control, _ = sheet(w, 1e6, 0.3, 300.0, 5e-4, 0.05, n=2)
    V, F = cloth_with_rim_sliver(3e-9)
    count, stamp = w.entity_count, w.structure_stamp
    with pytest.raises(ValueError, match=r"^shells::add_shell: triangle 50 is degenerate \(rest area \S+ m\^2 "
                                         r"against longest edge 0\.01 m: 2 A / L\^2 is 3e-09, below 3\.725e-09"):
        q.shells.add_shell(w, V + [1.0, 0.0, 0.0], F, q.shells.ShellConfig())
    assert (w.entity_count, w.structure_stamp) == (count, stamp)
    z0 = q.shells.read_positions(w, control)[:, 2].mean()
    for _ in range(3):
        w.step()
    assert q.shells.read_positions(w, control)[:, 2].mean() < z0 - 1e-4


# ---- 3. Three-vertex rods: taken, and pinned they step.

def steel_rod(w, n, seg=5e-4):
    m = q.rods.RodMaterial()
    m.youngs_modulus, m.radius, m.density = 2e11, 5e-3, 7800.0
    return q.rods.add_rod(w, np.column_stack([np.arange(n) * seg, np.zeros(n), np.ones(n)]), m)


@pytest.mark.parametrize("n", [3, 4])
@pytest.mark.parametrize("pins", ["all", "both ends", "one end"])
def test_a_short_steel_rod_pinned_steps_quasi_statically_at_dt_1(n, pins):
    w = q.World(timestep=1.0, time_stepping="quasi_static")
    body = steel_rod(w, n)
    q.rods.pin_vertices(w, body, {"all": list(range(n)), "both ends": [0, n - 1], "one end": [0, 1]}[pins])
    steps_converged(w, 3)
    x = q.rods.read_positions(w, body)
    assert np.isfinite(x).all()
    np.testing.assert_allclose(np.linalg.norm(np.diff(x, axis=0), axis=1), 5e-4, rtol=1e-6)


def test_a_free_three_vertex_rod_whose_step_cannot_factor_names_its_edge_and_steps_once_pinned():
    w = q.World(timestep=1.0, time_stepping="quasi_static")
    body = steel_rod(w, 3)
    x0 = q.rods.read_positions(w, body)
    with pytest.raises(RuntimeError, match=rf"; in body {body}, its edge \d .*: pin the rod, lengthen the edge or "
                                           r"merge it into its neighbour, or take a smaller time step$"):
        w.step()
    np.testing.assert_array_equal(q.rods.read_positions(w, body), x0)
    q.rods.pin_vertices(w, body, [0, 1])
    steps_converged(w, 3)


# ---- 4. A lone sliver with its base pinned leaves only its apex free: taken, and it steps.

@pytest.mark.parametrize("material, rho", [(STEEL, 7800.0), (q.StableNeoHookean(youngs_modulus=1e6,
                                                                                 poisson_ratio=0.45), 1100.0)],
                         ids=["steel", "soft"])
@pytest.mark.parametrize("size", [1.0, 1e-3])
@pytest.mark.parametrize("stepping, dt", [("backward_euler", 0.01), ("quasi_static", 1.0)])
def test_a_lone_sliver_pinned_on_its_base_steps(material, rho, size, stepping, dt):
    w = q.World(timestep=dt, time_stepping=stepping)
    mesh = q.make_tet_mesh(size * np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1e-8]]),
                           np.array([[0, 1, 2, 3]], np.int32))
    body = q.fem.add_tet_solid(w, mesh, material, rho)
    q.fem.pin_face(w, body, 2, 0.0)
    steps_converged(w, 3)
    x = q.fem.read_positions(w, body)
    assert np.isfinite(x).all()
    np.testing.assert_array_equal(x[:3], np.asarray(mesh.vertices)[:3])


# ---- 5. Embedded triangle soups are welded by position; each closed surface is judged by its own winding.

VB = box((0.0, 0.0, 0.0), (0.1, 0.1, 0.1))
SOUP_V = VB[CUBE_F.reshape(-1)]
SOUP_F = np.arange(len(SOUP_V), dtype=np.int32).reshape(-1, 3)
SURFACES = {
    "soup": (SOUP_V, SOUP_F),
    "soup, coordinates rounded through float32": (SOUP_V.astype(np.float32).astype(float) * (1 + 1e-13), SOUP_F),
    "one triangle twice": (VB, np.vstack([CUBE_F, CUBE_F[:1]]).astype(np.int32)),
    "cavity inside": (np.vstack([VB, box((0.03,) * 3, (0.07,) * 3)]),
                      np.vstack([CUBE_F, CUBE_F[:, [0, 2, 1]] + 8]).astype(np.int32)),
}


@pytest.mark.parametrize("surface", SURFACES)
@pytest.mark.parametrize("extra", ["", "weak pin", "contact"])
def test_an_embedded_surface_that_describes_a_closed_outward_solid_is_taken_and_steps(surface, extra):
    V, F = SURFACES[surface]
    w = q.World(timestep=0.01)
    body = e.add_embedded_solid(w, V, F, 0.025, SOFT, 1000.0)
    if extra == "weak pin":
        top = [t for t in range(len(F)) if np.allclose(V[F[t], 2], 0.1)]
        e.attach_weak_pin(w, body, top, V)
    if extra == "contact":
        q.contact.enable(w)
        q.contact.add_plane(w, np.array([0.0, 0.0, -0.002]), np.array([0.0, 0.0, 1.0]))
    steps_converged(w, 4 if extra != "contact" else 12)
    x = e.read_embedded_surface(w, body)
    assert np.isfinite(x).all()
    if extra == "":
        assert x[:, 2].min() < -1e-3  # free: it falls
    if extra == "contact":
        assert -0.002 < x[:, 2].min() < -1e-3  # it falls onto the plane and rests there


def test_an_outward_box_with_an_inverted_box_outside_it_is_refused_and_the_world_goes_on():
    w = q.World(timestep=0.01)
    control = e.add_embedded_solid(w, VB + [1.0, 0.0, 0.0], CUBE_F, 0.025, SOFT, 1000.0)
    V = np.vstack([VB, box((0.3, 0.0, 0.0), (0.35, 0.05, 0.05))])  # smaller: the total signed volume is positive
    F = np.vstack([CUBE_F, CUBE_F[:, [0, 2, 1]] + 8]).astype(np.int32)
    count, stamp = w.entity_count, w.structure_stamp
    with pytest.raises(ValueError, match=r"^embedded::add_embedded_solid: the closed surface through triangle 12 is "
                                         r"wound inward \(it encloses 0\.000125 m\^3 with its normals pointing in\) but "
                                         r"lies inside no outward-wound surface of the body"):
        e.add_embedded_solid(w, V, F, 0.025, SOFT, 1000.0)
    assert (w.entity_count, w.structure_stamp) == (count, stamp)
    z0 = q.fem.read_positions(w, control)[:, 2].mean()
    for _ in range(3):
        w.step()
    assert q.fem.read_positions(w, control)[:, 2].mean() < z0 - 1e-4


@pytest.mark.parametrize("name, V, F, message", [
    ("open soup", SOUP_V, SOUP_F[:-1], r"edge \(\d+, \d+\) is used by 1 triangle \(vertices welded by position, "
                                       r"repeated triangles dropped\); the surface must be closed"),
    ("inward soup", SOUP_V, SOUP_F[:, [0, 2, 1]], r"the surface encloses 0\.001 m\^3 with its normals pointing in"),
])
def test_a_soup_that_is_open_or_inward_once_welded_is_refused(name, V, F, message):
    w = q.World(timestep=0.01)
    with pytest.raises(ValueError, match=message):
        e.add_embedded_solid(w, V, F, 0.025, SOFT, 1000.0)
    assert w.entity_count == 0
