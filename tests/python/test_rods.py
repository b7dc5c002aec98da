import math
import re
import sys

import numpy as np
import pytest

import _quoril as q

r = q.rods


def line(n=8, length=1.0):
    return np.column_stack([np.linspace(0.0, length, n), np.zeros(n), np.zeros(n)])


def test_material_defaults_and_conversions():
    m = r.RodMaterial()
    assert (m.youngs_modulus, m.poisson_ratio, m.radius, m.density) == (1000000.0, 0.3, 0.01, 1000.0)
    assert m.discretization is r.RodDiscretization.DiscreteElasticRods
    for bad in (lambda: r.RodMaterial(1e6), lambda: r.RodMaterial(radius=0.02)):
        with pytest.raises(TypeError):
            bad()
    m.radius = -1.0
    assert m.radius == -1.0
    m.discretization = 0
    with pytest.raises(TypeError):
        m.discretization = 1
    assert r.__doc__ == "Discrete elastic rods."


def test_world_functions_and_errors():
    w = q.World()
    rod = r.add_rod(w, line(), r.RodMaterial(), friction_mu=0.2)
    assert w.alive(rod)
    np.testing.assert_array_equal(r.read_positions(w, rod), line())
    with pytest.raises(TypeError):
        r.add_rod(w, line(), r.RodMaterial(), 0.2)
    with pytest.raises(RuntimeError, match=r"^rods::add_rod: X must be \(num_verts >= 2, 3\)$"):
        r.add_rod(w, np.zeros((1, 3)), r.RodMaterial())
    with pytest.raises(RuntimeError, match=r"^rods::add_rod: X must be \(num_verts >= 2, 3\)$"):
        r.add_rod(w, np.zeros((4, 2)), r.RodMaterial())
    mus = r.add_rod_muscle(w, rod, [0, 3, 7], 10.0, 0.5, 0.1)
    assert r.num_muscles(w, rod) == 1 and r.muscle_activation(w, mus) == 0.0
    r.set_muscle_activation(w, mus, 1.5)  # stored unclamped
    assert r.muscle_activation(w, mus) == 1.5
    assert r.muscle_length(w, mus) == pytest.approx(1.0)
    assert r.muscle_force(w, mus) == 0.0
    with pytest.raises(RuntimeError, match=r"^rods::add_rod_muscle: path_vertices must have >= 2 vertices$"):
        r.add_rod_muscle(w, rod, [1], 1.0, 1.0, 0.0)
    with pytest.raises(RuntimeError, match=r"^rods::add_rod_muscle: path vertex out of range for its rod$"):
        r.add_rod_muscle(w, rod, [0, 99], 1.0, 1.0, 0.0)
    with pytest.raises(RuntimeError):
        r.muscle_force(w, rod)
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            r.read_positions(w, bad)


def test_a_rod_pinned_at_one_end_hangs_down():
    w = q.World(timestep=0.01)
    mat = r.RodMaterial()
    rod = r.add_rod(w, line(10, 0.5), mat)
    r.pin_vertices(w, rod, [0, 1])
    r.pin_twist(w, rod, [0])
    for _ in range(20):
        w.step()
    x = r.read_positions(w, rod)
    np.testing.assert_array_equal(x[:2], line(10, 0.5)[:2])
    assert x[-1, 2] < -1e-3 and np.isfinite(x).all()
    # Inextensible to within a few percent: every segment keeps about its rest length.
    seg = np.linalg.norm(np.diff(x, axis=0), axis=1)
    np.testing.assert_allclose(seg, 0.5 / 9, rtol=0.05)


def hanging_world():
    """A world whose rod hangs from its first vertex and carries one muscle."""
    w = q.World(timestep=0.01)
    x = line(5, 0.4)
    x[:, 2] = 0.02 * np.arange(5) ** 2  # not straight, so it swings
    rod = r.add_rod(w, x, r.RodMaterial())
    r.pin_vertices(w, rod, [0])
    mus = r.add_rod_muscle(w, rod, [0, 4], 1.0, 0.5, 0.0, activation=0.25)
    return w, rod, mus


def stepped(w, rod):
    for _ in range(3):
        w.step()
    return r.read_positions(w, rod)


def material(**fields):
    m = r.RodMaterial()
    for k, v in fields.items():
        setattr(m, k, v)
    return m


NAN, INF = float("nan"), float("inf")


def shortest(x):
    """A float as the library's messages print it (shortest round trip, no trailing .0)."""
    text = repr(x)
    return text[:-2] if text.endswith(".0") else text


def overflowing_tension(f_max, activation, pennation=0.0, scope="rods::add_rod_muscle"):
    peak = f_max * math.cos(pennation) * max(1.0, abs(activation))
    assert not abs(peak) <= math.sqrt(sys.float_info.max)
    return re.escape(f"{scope}: f_max {shortest(f_max)} with activation {shortest(activation)} gives a "
                     f"tension of {shortest(peak)} that overflows the energy (f_max * cos(pennation) * max(1, |activation|) must stay "
                     "below 1.341e+154 N)") + "$"


BAD_ROD_CALLS = [
    ({"friction_mu": -1.0}, "rods::add_rod: friction_mu must be >= 0"),
    ({"friction_mu": NAN}, "rods::add_rod: friction_mu must be >= 0"),
    ({"friction_mu": 1e300}, r"rods::add_rod: friction_mu 1e\+300 overflows the friction force \(it must stay below "
                             r"1\.341e\+154\)"),
    ({"friction_mu": INF}, "rods::add_rod: friction_mu must be finite"),
    ({"youngs_modulus": 0.0}, "rods::add_rod: material.youngs_modulus must be finite and > 0"),
    ({"youngs_modulus": INF}, "rods::add_rod: material.youngs_modulus must be finite and > 0"),
    ({"poisson_ratio": -1.0}, "rods::add_rod: material.poisson_ratio must be finite and > -1"),
    ({"radius": -0.01}, "rods::add_rod: material.radius must be finite and > 0"),
    ({"radius": NAN}, "rods::add_rod: material.radius must be finite and > 0"),
    ({"density": 0.0}, "rods::add_rod: material.density must be finite and > 0"),
    # Finite fields whose stiffness or inertia leaves the doubles are refused by the fields that give them.
    ({"youngs_modulus": 1e300, "radius": 1e10},
     r"rods::add_rod: material\.youngs_modulus 1e\+300 with radius 10000000000 gives a stretch stiffness E pi r\^2 of "
     r"inf N, which is not finite \(lower the modulus or the radius\)$"),
    ({"youngs_modulus": 1e300, "poisson_ratio": -1.0 + 1e-15},
     r"rods::add_rod: material\.youngs_modulus 1e\+300 with poisson_ratio -0\.999999999999999 and radius 0\.01 gives a twist "
     r"stiffness E / \(2 \(1 \+ nu\)\) pi r\^4 / 2 of inf N m\^2, which is not finite"),
    ({"radius": 1e-90}, r"rods::add_rod: material\.youngs_modulus 1000000 with radius 1e-90 gives a bending "
                        r"stiffness E pi r\^4 / 4 that underflows to 0 N m\^2: the rod would have a mode nothing "
                        r"holds \(raise the radius or the modulus\)$"),
    ({"youngs_modulus": 1e-300, "radius": 1e-10},
     r"rods::add_rod: material\.youngs_modulus 1e-300 with radius 1e-10 gives a bending stiffness E pi r\^4 / 4 that "
     r"underflows to 0 N m\^2"),
    ({"density": 1e-320}, r"rods::add_rod: material\.density 1e-320 with radius 0\.01 gives a vertex mass density "
                          r"pi r\^2 l / 2 of 0 kg at its shortest edge \(0\.5 m\), which underflows to 0 \(raise "
                          r"the radius or the density\)$"),
    ({"density": 1e300, "radius": 1e10},
     r"rods::add_rod: material\.density 1e\+300 with radius 10000000000 gives a vertex mass density pi r\^2 l / 2 of "
     r"inf kg at its shortest edge \(0\.5 m\), which is not finite \(lower the radius or the density\)$"),
]
BAD_MUSCLE_CALLS = [
    (dict(f_max=-1.0), "rods::add_rod_muscle: f_max must be finite and >= 0"),
    (dict(f_max=INF), "rods::add_rod_muscle: f_max must be finite and >= 0"),
    (dict(l_opt=0.0), "rods::add_rod_muscle: l_opt must be finite and > 0"),
    (dict(l_opt=NAN), "rods::add_rod_muscle: l_opt must be finite and > 0"),
    (dict(l_tendon_slack=NAN), "rods::add_rod_muscle: l_tendon_slack must be finite"),
    (dict(l_tendon_slack=-0.1), "rods::add_rod_muscle: l_tendon_slack must be >= 0"),
    (dict(l_tendon_slack=-5.0), "rods::add_rod_muscle: l_tendon_slack must be >= 0"),
    (dict(pennation=np.pi / 2), r"rods::add_rod_muscle: pennation must be finite with \|pennation\| < pi/2"),
    (dict(pennation=-2.0), r"rods::add_rod_muscle: pennation must be finite with \|pennation\| < pi/2"),
    (dict(activation=NAN), "rods::add_rod_muscle: activation must be finite"),
    # Finite values whose tension overflows the first step's energy and residual.
    (dict(f_max=1e300), overflowing_tension(1e300, 0.5)),
    (dict(f_max=1e154, activation=100.0), overflowing_tension(1e154, 100.0)),
    (dict(f_max=2e154, pennation=0.1), overflowing_tension(2e154, 0.5, 0.1)),
]


def degenerate_edge(L):
    return re.escape(f"rods::add_rod: edge 1 is degenerate ({L:g} m long against its neighbour edge 0 of 1 m: the "
                     f"ratio {L:.4g} is below 1.819e-12, too short for any step to factor)") + "$"


def too_short_for_dt(L, dt=0.01):
    """The note of a failed step on a three-vertex rod whose short edge L meets a 1 m one."""
    return (re.escape(f"its edge 1 ({L:g} m beside edge 0 of 1 m) is the shortest for its mass at dt = {dt:g} s: their "
                      "bend at vertex 1, ") + r"(\S+) N/m, against the (\S+) kg of the three vertices it moves \(4 eps k "
            r"dt\^2 / m is (\S+); a free rod's steps can fail from about 0\.5\): pin the rod, lengthen the edge or "
            r"merge it into its neighbour, or take a smaller time step$")


def refusals():
    for fields, message in BAD_ROD_CALLS:
        mu = fields.pop("friction_mu", 0.0)
        mat = material(**fields)
        yield (lambda w, rod, mus, mat=mat, mu=mu: r.add_rod(w, line(3), mat, friction_mu=mu)), message
    for k in range(3):
        x = line(3)
        x[1, k] = (NAN, INF, 0.0)[k]
        if k == 2:
            x[2] = x[1]
        message = "rods::add_rod: every edge of X must have a positive finite length"
        yield (lambda w, rod, mus, x=x: r.add_rod(w, x, r.RodMaterial())), message
    # An edge far shorter than its neighbour, or too short for its length squared to invert, failed every step.
    for L, message in ((1e-100, degenerate_edge(1e-100)), (1.8e-12, degenerate_edge(1.8e-12))):
        x = np.array([[0, 0, 0], [1, 0, 0], [1, L, 0]], dtype=float)
        yield (lambda w, rod, mus, x=x: r.add_rod(w, x, r.RodMaterial())), message
    message = (r"rods::add_rod: edge 0 is too short to simulate \(1e-160 m: the rod's terms divide by its length "
               r"squared, which overflows below 7\.458e-155 m\)$")
    yield (lambda w, rod, mus: r.add_rod(w, np.array([[0, 0, 0], [1e-160, 0, 0], [2e-160, 0, 0]]), r.RodMaterial())), message
    folds = (
        ([[0, 0, 0], [1, 0, 0], [0.5, 0, 0]], 1),
        ([[0, 0, 0], [0, 0, 1], [0, 1, 1], [0, 2, 1], [0, -3, 1]], 3),
        ([[0, 0, 0], [1, 0, 0], [1 - 1e-7, 1e-13, 0], [1, 1, 0]], 1),  # 1e-6 rad short of a reversal
    )
    for x, vertex in folds:
        message = (r"rods::add_rod: consecutive edges of X must not point in opposite directions \(the rod folds "
                   rf"back on itself at vertex {vertex}\)$")
        yield (lambda w, rod, mus, x=np.array(x, dtype=float): r.add_rod(w, x, r.RodMaterial())), message
    for fields, message in BAD_MUSCLE_CALLS:
        args = dict(f_max=10.0, l_opt=0.3, l_tendon_slack=0.0, pennation=0.0, activation=0.5)
        args.update(fields)
        yield (lambda w, rod, mus, a=args: r.add_rod_muscle(w, rod, [0, 2, 4], **a)), message
    # A pin outside the rod would be skipped and the rod would fall unpinned.
    pins = (
        (r.pin_vertices, [1, 5], r"rods::pin_vertices: index 5 is outside the rod's 5 vertices \(valid: 0 to 4\)$"),
        (r.pin_vertices, [-1], r"rods::pin_vertices: index -1 is outside the rod's 5 vertices"),
        (r.pin_twist, [4], r"rods::pin_twist: index 4 is outside the rod's 4 edges \(valid: 0 to 3\)$"),
        (r.pin_twist, [0, -2], r"rods::pin_twist: index -2 is outside the rod's 4 edges"),
    )
    for pin, indices, message in pins:
        yield (lambda w, rod, mus, pin=pin, i=indices: pin(w, rod, i)), message
    for a in (NAN, INF):
        message = "rods::set_muscle_activation: activation must be finite"
        yield (lambda w, rod, mus, a=a: r.set_muscle_activation(w, mus, a)), message
    # The hanging world's muscle has f_max 1: an activation past the bound overflows its tension.
    for a in (1e300, -2e154):
        yield ((lambda w, rod, mus, a=a: r.set_muscle_activation(w, mus, a)),
               overflowing_tension(1.0, a, scope="rods::set_muscle_activation"))


@pytest.mark.parametrize("call, message", list(refusals()))
def test_bad_values_are_refused_and_the_world_still_moves(call, message):
    w, rod, mus = hanging_world()
    with pytest.raises(ValueError, match="^" + message):
        call(w, rod, mus)
    assert r.muscle_activation(w, mus) == 0.25
    # Nothing was created: the next entity gets the handle it gets in an
    # untouched world, and the rod moves exactly as it does there.
    control, control_rod, _ = hanging_world()
    extra = r.add_rod_muscle(w, rod, [1, 2], 1.0, 1.0, 0.0)
    assert extra == r.add_rod_muscle(control, control_rod, [1, 2], 1.0, 1.0, 0.0)
    x = stepped(w, rod)
    np.testing.assert_array_equal(x, stepped(control, control_rod))
    assert x[-1, 2] < 0.32 - 1e-4  # it does fall


# (name, timestep, Young's modulus, X): rods whose edges are short, or short beside a long one, but within the
# bounds; each steps. The ratio 1.85e-12 steps only when the rod is soft against its timestep.
SHORT_EDGE_RODS = [
    ("1e-6 m edge", 0.01, 1e6, [[0, 0, 1], [0.5, 0, 1], [0.5, 1e-6, 1], [1.0, 1e-6, 1]]),
    ("ratio just inside", 1e-5, 1.0, [[0, 0, 1], [1, 0, 1], [1, 1.85e-12, 1]]),
    ("1 km edges", 0.01, 1e6, line(4, 3e3) + [0, 0, 1]),
    ("3e-9 m edge beside 1 m", 0.01, 1e6, [[0, 0, 1], [1, 0, 1], [1, 3e-9, 1]]),
    ("1e-11 m edge beside 1 m at dt 1e-5", 1e-5, 1e6, [[0, 0, 1], [1, 0, 1], [1, 1e-11, 1]]),
]


@pytest.mark.parametrize("timestep, E, X", [c[1:] for c in SHORT_EDGE_RODS], ids=[c[0] for c in SHORT_EDGE_RODS])
def test_short_edges_within_the_bounds_step(timestep, E, X):
    w = q.World(timestep=timestep)
    rod = r.add_rod(w, np.array(X, dtype=float), material(youngs_modulus=E))
    for _ in range(3):
        w.step()
    x = r.read_positions(w, rod)
    assert np.isfinite(x).all() and x[:, 2].max() < np.max(np.array(X)[:, 2])  # it falls


@pytest.mark.parametrize("L, dt, angle", [(1.84e-12, 0.01, 90), (1e-11, 0.01, 90), (5e-11, 0.01, 90),
                                          (1e-12 * 3, 0.002, 90), (1e-11, 0.01, 0), (2e-9, 0.002, 150)])
def test_a_short_edge_whose_free_step_cannot_factor_is_named_with_its_bend_and_steps_once_pinned(L, dt, angle):
    """A rod of three vertices, one bend, taken at the call (a pin to come can hold it). Free, its step fails to
    factor and is taken back; the message weighs 4 eps k dt^2 / m, k = (E pi r^4 / 4) / l_v
    (2 / (L (1 + cos phi)))^2 with l_v the mean of the two edges and phi their rest angle, m the lumped mass of the
    three vertices, rho pi r^2 (1 + L). Pinned, it steps. E 1e6 rods need a steel one for the folded row."""
    w = q.World(timestep=dt)
    mat = r.RodMaterial()
    if angle == 150:
        mat.youngs_modulus, mat.radius, mat.density = 2e11, 1e-3, 7800.0
    phi = math.radians(angle)
    X = np.array([[-1, 0, 0], [0, 0, 0], [L * math.cos(phi), L * math.sin(phi), 0]], dtype=float)
    rod = r.add_rod(w, X, mat)
    with pytest.raises(RuntimeError) as info:
        w.step()
    found = re.search(too_short_for_dt(L, dt), str(info.value))
    assert found, str(info.value)
    k, mass, ratio = (float(v) for v in found.groups())
    area = math.pi * mat.radius**2
    expected_k = mat.youngs_modulus * area * mat.radius**2 / 4 / ((1 + L) / 2) * (2 / (L * (1 + math.cos(phi)))) ** 2
    assert (mass, k) == (pytest.approx(mat.density * area * (1 + L), rel=1e-3), pytest.approx(expected_k, rel=1e-3))
    assert ratio == pytest.approx(4 * np.finfo(float).eps * expected_k * dt**2 / (mat.density * area), rel=1e-3)
    np.testing.assert_array_equal(r.read_positions(w, rod), X)
    r.pin_vertices(w, rod, [0, 1, 2])
    for _ in range(2):
        w.step()
        assert w.last_report().converged
    np.testing.assert_array_equal(r.read_positions(w, rod), X)


@pytest.mark.parametrize("E, rho, f_max", [(2e11, 7800.0, 1e4), (2e11, 7800.0, 1e2), (1e6, 1000.0, 0.1)],
                         ids=["steel, 10 kN", "steel, 100 N", "soft, 0.1 N"])
def test_a_muscle_shortens_a_steel_rod_as_hookes_law_says(E, rho, f_max):
    """Legitimate extremes still step: a muscle along a straight rod clamped at one end, at its optimal length and
    fully active, pulls with f_max and shortens the free part by f_max L / (E A)."""
    w = q.World(gravity=(0.0, 0.0, 0.0), time_stepping="static", newton=q.NewtonConfig(tolerance=1e-9, max_iters=50))
    rod = r.add_rod(w, line(5, 0.4), material(youngs_modulus=E, density=rho, radius=0.01))
    r.pin_vertices(w, rod, [0, 1])
    r.pin_twist(w, rod, [0])
    r.add_rod_muscle(w, rod, [0, 4], f_max, 0.4, 0.0, activation=1.0)
    w.step()
    assert w.last_report().converged
    x = r.read_positions(w, rod)
    np.testing.assert_allclose(0.4 - x[-1, 0], f_max * 0.3 / (E * math.pi * 0.01**2), rtol=1e-6)
    np.testing.assert_allclose(x[:, 1:], 0.0, atol=1e-12)


@pytest.mark.parametrize("stepping", ["backward_euler", "bdf2"])
def test_a_rod_turned_nearly_half_a_turn_a_step_follows(stepping):
    # Its targets turn 175 degrees a step about an axis across it: each
    # solve carries its edges' frames most of a half turn, where transport
    # from the step's start is all but undefined.
    w = q.World(timestep=0.1, time_stepping=stepping, gravity=(0.0, 0.0, 0.0))
    m = r.RodMaterial()
    m.youngs_modulus, m.radius = 1e7, 2e-3
    X = line(9, 0.4)
    b = r.add_rod(w, X, m)
    pin = q.boundary_conditions.pin_to_target(w, b, list(range(9)), X, 1e9)
    axis = np.array([0.0, 0.3, 1.0]) / math.hypot(0.3, 1.0)
    K = np.cross(np.eye(3), axis)
    for step in range(1, 13):
        a = math.radians(175.0) * step
        T = X @ (np.eye(3) + math.sin(a) * K + (1.0 - math.cos(a)) * K @ K).T
        q.boundary_conditions.set_pin_targets(w, pin, T)
        w.step()
        assert w.last_report().converged, step
        assert np.abs(np.asarray(r.read_positions(w, b)) - T).max() < 1e-3, step


def test_rods_rest_on_a_plane_at_their_own_radius():
    w = q.World(timestep=0.01)
    rods = []
    for k, radius in enumerate((0.01, 0.04)):
        x = line(5, 0.4)
        x[:, 1] = 0.5 * k
        x[:, 2] = 0.06
        rods.append((r.add_rod(w, x, material(radius=radius)), radius))
    q.contact.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    q.contact.enable(w)
    for _ in range(60):
        w.step()
    for rod, radius in rods:
        z = r.read_positions(w, rod)[:, 2]
        assert radius < z.min() and z.max() < radius + 1e-3
