import math
import re

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import _quoril as q
from conftest import doc_text

a = q.affine

# Rendered parameter types.
W = "_quoril.World"
P3 = "tuple[float, float, float]"
RO3 = "numpy.ndarray[dtype=float64, writable=False, shape=(*, 3), order='*']"
ROI = "numpy.ndarray[dtype=int32, writable=False, shape=(*, *), order='*']"
ROWS3 = "numpy.ndarray[dtype=float64, shape=(*, 3), order='C']"
VEC3 = "numpy.ndarray[dtype=float64, shape=(3), order='C']"
FCOL = "numpy.ndarray[dtype=int32, shape=(*, *), order='F']"
SEQ = "collections.abc.Sequence[int]"
MODE = "_quoril.affine.VelocityPenaltyMode"
MODEL = "_quoril.affine.MuscleModel"
OPT = "int | None"

# name: (parameters after `world` as (name, type[, default]), return type, docstring), in registration order.
FUNCTIONS = {
    "add_affine_body": (
        [("V", RO3), ("F", ROI), ("density", "float", 1000.0), ("stiffness", "float", 1e8),
         ("friction_mu", "float", 0.0)], "int",
        "Add a near-rigid affine body from a closed, outward-wound triangle surface mesh (V: (n,3), F: (m,3)). "
        "`stiffness` (Pa) is the orthogonality rigidity -- large values are effectively rigid. `friction_mu` is the "
        "body's surface Coulomb coefficient (>= 0); 0 is frictionless."),
    "add_spherical_joint": (
        [("body_i", "int"), ("anchor", P3), ("body_j", OPT, None), ("stiffness", "float", 1e8)], "int",
        "Spherical (ball) joint: pin `anchor` (rest world coords) on `body_i` to `body_j`, or to its fixed rest "
        "position if `body_j` is omitted. Free relative rotation."),
    "add_revolute_joint": (
        [("body_i", "int"), ("axis_p0", P3), ("axis_p1", P3), ("body_j", OPT, None), ("stiffness", "float", 1e8)],
        "int",
        "Revolute (hinge) joint: pin the axis line through `axis_p0`/`axis_p1` between `body_i` and `body_j` "
        "(grounded if omitted). One rotational DOF about that axis."),
    "add_fixed_joint": (
        [("body_i", "int"), ("origin", P3), ("axis_u", P3), ("axis_v", P3), ("body_j", OPT, None),
         ("stiffness", "float", 1e6)], "int",
        "Fixed (weld) joint: rigidly weld `body_i` to `body_j` (grounded if omitted), fully constraining their "
        "relative rigid pose. Pins the 3-point frame `origin`, `origin + axis_u`, `origin + axis_v` (rest world "
        "coords; axis_u, axis_v are non-collinear offset vectors). The welded pair is auto-excluded from contact. "
        "Each affine body keeps its residual deformation DOF, so a soft body welded under a stiff one stays "
        "pose-locked but still deformable."),
    "add_prismatic_joint": (
        [("body_i", "int"), ("anchor", P3), ("axis", P3), ("body_j", OPT, None), ("stiffness", "float", 1e8)], "int",
        "Prismatic (slider) joint: lock `body_i`'s orientation relative to `body_j` (the world if omitted) and let "
        "`anchor` slide only along a rail with direction `axis` fixed in `body_j`'s frame. `anchor` and `axis` are "
        "rest world coordinates. The joint coordinate (actuator target / value, limits) is the slide in m along the "
        "rail, measured in `body_j`'s frame, 0 at rest. A body-body pair is excluded from contact."),
    "add_actuator": (
        [("joint", "int"), ("stiffness", "float", 1e6)], "int",
        "Add a position-target actuator to an existing joint (the handle returned by add_*_joint). A separate energy "
        "term layered on the joint that drives its free DOF(s) toward a target set each control step with an "
        "implicit PD servo of gain `stiffness`. Set the command via affine.set_actuator_target / "
        "affine.set_actuator_rotation."),
    "add_joint_limit": (
        [("joint", "int"), ("lo", "float"), ("hi", "float"), ("margin", "float", 0.05),
         ("stiffness", "float", 1000.0)], "int",
        "Add a joint-limit barrier (C2 clamped log-barrier) to a revolute or prismatic joint, confining its "
        "coordinate to [lo, hi] (revolute angle in rad, must be within (-pi, pi); prismatic slide in m). `margin` is "
        "the activation distance from each limit. Stops over-travel without a wrap-through; spherical joints are "
        "unsupported."),
    "add_joint_velocity_limit": (
        [("joint", "int"), ("omega_max", "float"), ("stiffness", "float", 1e6),
         ("mode", MODE, a.VelocityPenaltyMode.Barrier), ("barrier_width_fraction", "float", 0.25)], "int",
        "Add a velocity limit to a revolute, prismatic, or spherical joint, capping its rate at `omega_max` "
        "(revolute rad/s, prismatic m/s, spherical angular-velocity magnitude rad/s) on the integrator-consistent "
        "joint velocity. `mode` is VelocityPenaltyMode.Barrier (the default HARD cap), .Quadratic (a soft cap: "
        "firmer than Cubic, no asymptote), .Cubic (C2 but soft near the cap). The barrier is a clamped log-barrier "
        "that activates `barrier_width_fraction * omega_max` below the wall and carries an analytic step filter, so "
        "Newton sees the cap before it steps through it, and the rate never exceeds omega_max. Fixed (weld) joints "
        "are unsupported."),
    "add_line_muscle": (
        [("bodies", SEQ), ("points", RO3), ("f_max", "float"), ("l_opt", "float"), ("l_tendon_slack", "float"),
         ("pennation", "float", 0.0), ("activation", "float", 0.0), ("model", MODEL, a.MuscleModel.Hill)], "int",
        "Add a Hill-type line muscle through `points` (n,3 rest world coords) on `bodies` (one affine body per "
        "point; consecutive points may share a body), spanning >= 2 distinct bodies. Hill params: `f_max` (N), "
        "`l_opt` (optimal fiber length, m), `l_tendon_slack` (m), `pennation` (rad). `activation` in [0,1] is the "
        "live command. `model` selects the force-length law (MuscleModel.Hill, the default, or "
        "MuscleModel.Polynomial -- a well-conditioned no-exp variant). Segments are straight -- wrap surfaces are not "
        "implemented. Set activation via affine.set_muscle_activation."),
    "num_bodies": ([], "int", "Number of affine bodies in the world."),
    "bodies": ([], "set",
               "Every affine body in the world, as a set -- there is no i-th body. Iterate it, or hold the handle "
               "add_affine_body returned."),
    "surface": ([("body", "int")], f"tuple[{ROWS3}, {FCOL}]",
                "Current world-space (V, F) triangle surface of affine body `body`. The rest surface before the first "
                "step."),
    "center_of_mass": ([("body", "int")], VEC3,
                       "Rest-frame centre of mass (3,) of affine body `body`, in meters. Computed from its rest "
                       "surface at creation and constant for the body's life; the body's 12 affine DOFs are taken "
                       "about it."),
    "num_actuators": ([], "int", "Number of affine actuators in the world."),
    "set_actuator_target": ([("actuator", "int"), ("value", "float")], "None",
                            "Set the position target of a revolute (relative angle, rad) or prismatic (slide "
                            "distance, m) actuator. Held until changed."),
    "set_actuator_rotation": ([("actuator", "int"), ("rotvec", P3)], "None",
                              "Set the target relative orientation of a spherical actuator, as a rotation vector "
                              "(axis * angle, rad)."),
    "set_velocity": ([("body", "int"), ("v", VEC3), ("omega", VEC3 + " | None", None)], "None",
                     "Set affine body `body`'s rigid velocity: centre-of-mass velocity `v` (m/s, world) and angular "
                     "velocity `omega` about the centre of mass (rad/s, world; None = no spin). A material point at x "
                     "moves at v + omega x (x - c), c the body's current centre of mass; any deformation rate is "
                     "zeroed. Applied at the next step(); only this body's history is rewritten, and the integrator "
                     "is unchanged."),
    "actuator_value": ([("actuator", "int")], "float",
                       "Current scalar coordinate of a revolute (angle, rad) or prismatic (slide, m) actuator, from "
                       "the accepted state -- the RL observation. Zero (the joint's rest configuration) before the "
                       "first step."),
    "actuator_target": ([("actuator", "int")], "float",
                        "Current target of a revolute (rad) or prismatic (m) actuator."),
    "num_muscles": ([], "int", "Number of affine line muscles in the world."),
    "set_muscle_activation": ([("muscle", "int"), ("activation", "float")], "None",
                              "Set the activation (command, typically in [0,1]) of line muscle `muscle`, the handle "
                              "add_line_muscle returned. Held until changed."),
    "muscle_activation": ([("muscle", "int")], "float", "Current activation of line muscle `muscle`."),
    "muscle_length": ([("muscle", "int")], "float",
                      "Muscle-tendon length (m) of line muscle `muscle` from the accepted state; its rest path length "
                      "before the first step."),
    "muscle_force": ([("muscle", "int")], "float",
                     "Tension (N) of line muscle `muscle` at its published length; zero before the first step."),
    "muscle_path": ([("muscle", "int")], ROWS3,
                    "Current world-space via-point polyline (n,3) of line muscle `muscle`; its rest points before the "
                    "first step."),
}

CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)


def cube(center=(0.0, 0.0, 0.0), side=1.0):
    """An axis-aligned cube: 8 corners (vertex a + 2b + 4c at offsets a, b, c) and 12 outward triangles."""
    V = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float) - 0.5
    return V * side + np.asarray(center, float), CUBE_F.copy()


def pose(V0, V1):
    """The affine map (A, t) with V1 = V0 A^T + t, by least squares over the vertices."""
    M, *_ = np.linalg.lstsq(np.hstack([V0, np.ones((len(V0), 1))]), V1, rcond=None)
    return M[:3].T, M[3]


@pytest.fixture
def world_with_cube():
    w = q.World()
    V, F = cube()
    return w, a.add_affine_body(w, V, F), V


# ---- the submodule's face -------------------------------------------------------------------------------------------


def test_submodule_registration():
    import quoril

    assert a.__doc__ == "Affine (articulated) bodies."
    assert quoril.affine.add_affine_body is a.add_affine_body
    public = [n for n in a.__dict__ if not n.startswith("_")]
    assert public == ["VelocityPenaltyMode", "MuscleModel"] + list(FUNCTIONS)
    assert [(m.name, m.value) for m in a.VelocityPenaltyMode] == [("Cubic", 0), ("Quadratic", 1), ("Barrier", 2)]
    assert [(m.name, m.value) for m in a.MuscleModel] == [("Hill", 0), ("Polynomial", 1)]
    assert not isinstance(a.MuscleModel.Hill, int)


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_defaults_and_docstring(name):
    params, ret, doc = FUNCTIONS[name]
    fn = getattr(a, name)
    (sig, fdoc, defaults), = fn.__nb_signature__
    rendered, k = [f"world: {W}"], 0
    for p in params:
        if len(p) == 3:
            rendered.append(f"{p[0]}: {p[1]} = \\{k}")
            k += 1
        else:
            rendered.append(f"{p[0]}: {p[1]}")
    assert sig == f"def {name}({', '.join(rendered)}) -> {ret}"
    expected = tuple(p[2] for p in params if len(p) == 3)
    if expected:
        assert defaults == expected
        assert all(type(x) is type(y) for x, y in zip(defaults, expected))
        assert fn.__nb_signature__[0][2][0] is defaults[0]  # made once, at registration
    else:
        assert defaults is None
    assert fdoc == doc
    assert doc_text(fn) == doc


# ---- bodies and readers ---------------------------------------------------------------------------------------------


def test_empty_world():
    w = q.World()
    assert a.bodies(w) == set() and a.num_bodies(w) == 0
    assert a.num_actuators(w) == 0 and a.num_muscles(w) == 0


def test_body_readers_return_fresh_copies(world_with_cube):
    w, b, V = world_with_cube
    other = a.add_affine_body(w, *cube(center=(3.0, 0.0, 0.0)), density=500.0, stiffness=1e7, friction_mu=0.3)
    assert a.bodies(w) == {b, other} and a.num_bodies(w) == 2
    assert all(type(e) is int and e >= 0 for e in a.bodies(w))
    Vs, Fs = a.surface(w, b)
    np.testing.assert_array_equal(Vs, V)
    np.testing.assert_array_equal(Fs, CUBE_F)
    assert Vs.dtype == np.float64 and Vs.flags.c_contiguous and Fs.dtype == np.int32 and Fs.flags.f_contiguous
    Vs[:] = 7.0
    np.testing.assert_array_equal(a.surface(w, b)[0], V)
    c = a.center_of_mass(w, other)
    np.testing.assert_allclose(c, [3.0, 0.0, 0.0], atol=1e-12)
    c[:] = 9.0
    assert a.center_of_mass(w, other) is not c
    np.testing.assert_allclose(a.center_of_mass(w, other), [3.0, 0.0, 0.0], atol=1e-12)


def test_array_arguments_are_converted():
    w = q.World()
    V, F = cube()
    # Strided float32 vertices and int64 / uint8 / Fortran-ordered triangles are copied in.
    Vs = np.asfortranarray(V.astype(np.float32))
    for F_in in (F.astype(np.int64), F.astype(np.uint8), np.asfortranarray(F)):
        b = a.add_affine_body(w, Vs, F_in)
        np.testing.assert_array_equal(a.surface(w, b)[1], F)
        np.testing.assert_allclose(a.surface(w, b)[0], V)
    # Triangles of a non-integer dtype are refused, not truncated (0.7 would become vertex 0).
    for bad_V, bad_F in ((V.tolist(), F), (V, F.tolist()), (V[:, :2], F), (None, F), (V, F.astype(np.float64)),
                         (V, F + 0.7), (V, F.astype(np.float32)), (V, F.astype(bool)),
                         (V, np.asfortranarray(F.astype(np.float64)))):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            a.add_affine_body(w, bad_V, bad_F)
    assert a.num_bodies(w) == 3
    z0 = a.surface(w, b)[0][:, 2].mean()
    w.step()
    assert a.surface(w, b)[0][:, 2].mean() < z0 - 1e-4


@pytest.mark.parametrize(
    "kwargs, V_F, exc, msg",
    [
        ({"friction_mu": -0.1}, None, ValueError, "affine::add_affine_body: friction_mu must be >= 0"),
        ({"friction_mu": float("nan")}, None, ValueError, "affine::add_affine_body: friction_mu must be >= 0"),
        ({}, "inverted", RuntimeError,
         "affine: body has non-positive volume; check that the surface mesh is closed with outward-wound triangles"),
        ({}, "two_columns", ValueError, "affine::add_affine_body: F must have 3 columns (one triangle per row)"),
        ({}, "out_of_range", ValueError,
         "affine::add_affine_body: F holds a vertex index outside [0, number of vertices)"),
        # 2**32 + 1 would wrap to vertex 1 in a plain int32 conversion.
        ({}, "wraps", ValueError, "affine::add_affine_body: F holds a vertex index outside [0, number of vertices)"),
    ],
)
def test_add_affine_body_errors_leave_the_world_unchanged(kwargs, V_F, exc, msg):
    w = q.World()
    V, F = cube()
    if V_F == "inverted":
        F = F[:, ::-1]
    elif V_F == "two_columns":
        F = F[:, :2]
    elif V_F == "out_of_range":
        F = F.copy()
        F[3, 1] = 8
    elif V_F == "wraps":
        F = F.astype(np.int64)
        F[0, 0] = 2**32 + 1
    with pytest.raises(exc) as info:
        a.add_affine_body(w, V, F, **kwargs)
    assert str(info.value) == msg
    assert a.num_bodies(w) == 0 and a.bodies(w) == set()


def with_sliver(V, F):
    """The cube with vertex 8 at the midpoint of edge (0, 1): triangle (0, 1, 4) split at it and the seam closed by
    the zero-area triangle (0, 1, 8)."""
    V = np.vstack([V, (V[0] + V[1]) / 2])
    F = np.vstack([F[:4], [[0, 8, 4], [8, 1, 4]], F[5:], [[0, 1, 8]]]).astype(np.int32)
    return V, F


@pytest.mark.parametrize("degenerate", [
    lambda V, F: (V, np.vstack([F, [[0, 0, 1]]])),
    lambda V, F: (V, np.vstack([[[3, 3, 3]], F, [[6, 2, 6]]])),
    with_sliver,
], ids=["plus a triangle with a repeated vertex", "plus two collapsed triangles", "with a zero-area sliver"])
def test_a_closed_surface_with_degenerate_triangles_falls_like_the_plain_cube(degenerate):
    """Degenerate triangles bound nothing: beside a closed surface they are accepted and change neither the mass nor
    the motion."""
    def run(V, F):
        w = q.World(timestep=0.01)
        body = a.add_affine_body(w, V, F)
        for _ in range(3):
            w.step()
            assert w.last_report().converged
        return a.surface(w, body)[0][:8]

    V, F = cube(side=0.5)
    plain = run(V, F)
    np.testing.assert_allclose(run(*degenerate(V, F)), plain, rtol=0, atol=1e-12)
    assert plain[:, 2].max() < 0.25 - 1e-3  # it falls


def with_cube(V, F, center, side, inward):
    """V, F with one more cube, wound inward when asked."""
    W, G = cube(center=center, side=side)
    return np.vstack([V, W]), np.vstack([F, (G[:, ::-1] if inward else G) + len(V)])


INWARD = ("affine::add_affine_body: the closed surface through triangle {} is wound inward (it encloses {:g} m^3 with "
          "its normals pointing in) but lies inside no outward-wound surface of the body; an inward-wound surface "
          "can only bound a cavity inside the solid, so flip its triangles if it is a solid of its own")


# (name, extra cubes as (center, side, inward), refusal or the centre of mass). An inside-out cube beside the first
# passed both surface checks but subtracted mass where there is none, and every step failed to factor. Nested in
# an outward cube it is a cavity: a hollow body, whose centre of mass moves away from the hole.
SURFACES = [
    ("inside-out cube beside it", [((3.0, 0.0, 0.0), 0.5, True)], INWARD.format(12, 0.125)),
    ("cavity, then an inside-out cube in the cavity",
     [((0.0, 0.0, 0.0), 0.6, True), ((0.0, 0.0, 0.0), 0.3, True)], INWARD.format(24, 0.027)),
    ("cube holding an off-centre cavity", [((0.2, 0.0, 0.0), 0.5, True)], (-0.2 * 0.125 / 0.875, 0.0, 0.0)),
    ("cavity holding an island", [((0.0, 0.1, 0.0), 0.6, True), ((0.0, 0.1, 0.0), 0.3, False)],
     (0.0, (0.1 * (0.027 - 0.216)) / (1.0 - 0.216 + 0.027), 0.0)),
    ("a second outward cube beside it", [((3.0, 0.0, 0.0), 0.5, False)], (3.0 * 0.125 / 1.125, 0.0, 0.0)),
]


@pytest.mark.parametrize("extra, expected", [c[1:] for c in SURFACES], ids=[c[0] for c in SURFACES])
def test_inward_wound_surfaces_are_taken_only_as_cavities(extra, expected):
    V, F = cube()
    for center, side, inward in extra:
        V, F = with_cube(V, F, center, side, inward)
    w = q.World(timestep=0.01)
    control = a.add_affine_body(w, *cube(center=(0.0, 0.0, 5.0), side=0.5))
    if isinstance(expected, str):
        count, stamp = w.entity_count, w.structure_stamp
        with pytest.raises(ValueError) as info:
            a.add_affine_body(w, V, F)
        assert str(info.value) == expected
        assert (w.entity_count, w.structure_stamp, a.num_bodies(w)) == (count, stamp, 1)
    else:
        body = a.add_affine_body(w, V, F)
        np.testing.assert_allclose(a.center_of_mass(w, body), expected, rtol=0, atol=1e-12)
    for _ in range(3):
        w.step()
        assert w.last_report().converged
    drop = 0.01**2 * 9.81 * 6  # three backward Euler steps from rest
    np.testing.assert_allclose(a.surface(w, control)[0][:, 2], cube(center=(0.0, 0.0, 5.0), side=0.5)[0][:, 2] - drop,
                               rtol=0, atol=1e-9)
    if not isinstance(expected, str):
        np.testing.assert_allclose(a.surface(w, body)[0], V - [0.0, 0.0, drop], rtol=0, atol=1e-9)


def sphere(m):
    """A closed, outward-wound unit sphere of 12 m^2 triangles: a cube's faces, m x m each, pushed out."""
    V, F, index = [], [], {}
    for axis in range(3):
        for sign in (-1.0, 1.0):
            ids = np.empty((m + 1, m + 1), np.int64)
            for i in range(m + 1):
                for j in range(m + 1):
                    p = np.zeros(3)
                    p[axis], p[(axis + 1) % 3], p[(axis + 2) % 3] = sign, -1 + 2 * i / m, -1 + 2 * j / m
                    key = tuple(np.round(p * m).astype(int))
                    if key not in index:
                        index[key] = len(V)
                        V.append(p / np.linalg.norm(p))
                    ids[i, j] = index[key]
            for i in range(m):
                for j in range(m):
                    a_, b, c, d = ids[i, j], ids[i + 1, j], ids[i + 1, j + 1], ids[i, j + 1]
                    F += [[a_, b, c], [a_, c, d]] if sign > 0 else [[a_, c, b], [a_, d, c]]
    return np.array(V), np.array(F, np.int32)


# A fine outer surface is summed through a hierarchy of patches: a cavity inside the sphere is taken, one inside its
# bounding box but outside the sphere is refused, as a sum over every triangle says.
@pytest.mark.parametrize("center, inside", [((0.4, 0.4, 0.4), True), ((0.85, 0.0, 0.0), True),
                                            ((0.0, 0.0, -0.85), True), ((0.8, 0.8, 0.8), False),
                                            ((0.78, 0.78, 0.0), False), ((-0.65, 0.65, -0.65), False)])
def test_a_cavity_of_a_fine_surface_is_judged_by_its_winding(center, inside):
    V, F = sphere(6)  # 432 triangles
    for c in ((0.0, 0.0, 0.0), (-0.3, 0.2, 0.1)):
        V, F = with_cube(V, F, c, 0.05, True)
    V, F = with_cube(V, F, center, 0.05, True)
    w = q.World(timestep=0.01)
    control = a.add_affine_body(w, *cube(center=(0.0, 0.0, 5.0), side=0.5))
    if inside:
        a.add_affine_body(w, V, F)
    else:
        with pytest.raises(ValueError) as info:
            a.add_affine_body(w, V, F)
        assert str(info.value) == INWARD.format(len(F) - 12, 0.05**3)
    w.step()
    assert a.surface(w, control)[0][:, 2].max() < 5.25 - 1e-4


# ---- joints, actuators, limits --------------------------------------------------------------------------------------


@pytest.mark.parametrize("point", [[0.5, 0.5, 0.5], (0.5, 0.5, 0.5), np.array([0.5, 0.5, 0.5]), (1, 0, True)])
def test_points_take_any_three_number_sequence(world_with_cube, point):
    w, b, _ = world_with_cube
    j = a.add_spherical_joint(w, b, point)
    assert type(j) is int and w.alive(j)


@pytest.mark.parametrize("point", [[0.5, 0.5], (0.0, 0.0, 0.0, 1.0), np.zeros(4), "abc", None, np.zeros((1, 3))])
def test_points_of_other_lengths_are_refused(world_with_cube, point):
    w, b, _ = world_with_cube
    for call in (lambda: a.add_spherical_joint(w, b, point),
                 lambda: a.add_revolute_joint(w, b, (0, 0, 0), point),
                 lambda: a.add_fixed_joint(w, b, (0, 0, 0), (1, 0, 0), point),
                 lambda: a.add_prismatic_joint(w, b, point, (1, 0, 0))):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("bad", [-1, 2**32, 1.0, "1"])
def test_entities_must_be_unsigned_32_bit_ints(world_with_cube, bad):
    w, b, _ = world_with_cube
    with pytest.raises(TypeError):
        a.center_of_mass(w, bad)
    with pytest.raises(TypeError):
        a.add_spherical_joint(w, b, (0, 0, 0), body_j=bad)
    with pytest.raises(TypeError):
        a.add_line_muscle(w, [b, bad], np.zeros((2, 3)), 1.0, 0.1, 0.1)


def test_world_none_is_refused():
    with pytest.raises(TypeError):
        a.num_bodies(None)


def test_joint_builders_accept_none_or_omitted_body_j(world_with_cube):
    w, b, _ = world_with_cube
    other = a.add_affine_body(w, *cube(center=(2.0, 0.0, 0.0)))
    joints = [
        a.add_spherical_joint(w, b, (0.5, 0, 0)),
        a.add_spherical_joint(w, b, (0.5, 0, 0), None),
        a.add_spherical_joint(w, b, (1.0, 0, 0), other, 1e7),
        a.add_revolute_joint(w, b, (0, 0, 0), (0, 0, 1), body_j=None, stiffness=1e5),
        a.add_fixed_joint(w, b, (0, 0, 0), (1, 0, 0), (0, 1, 0), other),
        a.add_prismatic_joint(w, body_i=b, anchor=(0, 0, 0), axis=(1, 0, 0), body_j=other),
    ]
    assert len(set(joints)) == len(joints) and all(w.alive(j) for j in joints)
    act = a.add_actuator(w, joints[3])
    assert a.num_actuators(w) == 1 and a.actuator_target(w, act) == 0.0 and a.actuator_value(w, act) == 0.0
    a.set_actuator_target(w, act, 1.25)
    assert a.actuator_target(w, act) == 1.25
    a.set_actuator_target(w, act, value=-7.0)  # stored unchecked
    assert a.actuator_target(w, act) == -7.0
    assert w.alive(a.add_joint_limit(w, joints[3], -1.0, 1.0))
    assert w.alive(a.add_joint_limit(w, joints[5], -0.2, 0.3, margin=0.01, stiffness=10.0))


def test_velocity_limit_modes_and_errors(world_with_cube):
    w, b, _ = world_with_cube
    j = a.add_revolute_joint(w, b, (0, 0, 0), (0, 0, 1))
    assert w.alive(a.add_joint_velocity_limit(w, j, 2.0))
    assert w.alive(a.add_joint_velocity_limit(w, j, 2.0, 1e5, 1))  # Quadratic by value
    assert w.alive(a.add_joint_velocity_limit(w, j, 2.0, mode=a.VelocityPenaltyMode.Cubic,
                                              barrier_width_fraction=5.0))  # the fraction is read by Barrier only
    with pytest.raises(TypeError):
        a.add_joint_velocity_limit(w, j, 2.0, mode="Barrier")
    with pytest.raises(TypeError):
        a.add_joint_velocity_limit(w, j, 2.0, mode=7)
    for fraction in (0.0, 1.0, -0.5):
        with pytest.raises(ValueError) as info:
            a.add_joint_velocity_limit(w, j, 2.0, barrier_width_fraction=fraction)
        assert str(info.value) == "add_joint_velocity_limit: barrier_width_fraction must be in (0, 1)"


def test_commands_on_the_wrong_entity_name_it(world_with_cube):
    w, b, _ = world_with_cube
    j = a.add_spherical_joint(w, b, (0, 0, 0))
    cases = [
        (j, lambda: a.set_actuator_target(w, j, 1.0), "AffineActuator"),
        (j, lambda: a.actuator_value(w, j), "AffineActuatorValue"),
        (j, lambda: a.set_actuator_rotation(w, j, (0, 0, 1)), "AffineActuator"),
        (j, lambda: a.set_velocity(w, j, np.zeros(3)), "AffineVelocityCommand"),
        (j, lambda: a.surface(w, j), "AffineBody"),
        (b, lambda: a.muscle_length(w, b), "AffineLineMuscleState"),
        (b, lambda: a.set_muscle_activation(w, b, 0.5), "AffineLineMuscle"),
    ]
    for entity, call, component in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == f"Entity{{{entity}}} has no {component}"
    with pytest.raises(RuntimeError) as info:
        a.center_of_mass(w, 123456)
    assert str(info.value) == "Entity{123456} is not an entity of this world"


# ---- velocities -----------------------------------------------------------------------------------------------------


def test_set_velocity_argument_forms(world_with_cube):
    w, b, _ = world_with_cube
    a.set_velocity(w, b, np.array([1, 2, 3]))  # ints converted
    a.set_velocity(w, b, np.zeros(3), None)
    a.set_velocity(w, b, v=np.zeros(3, np.float32), omega=np.ones(3))
    for v, omega in ((None, None), ([0.0, 0.0, 1.0], None), (np.zeros(2), None), (np.zeros(4), None),
                     (np.zeros(3), [0.0, 0.0, 1.0]), (np.zeros(3), np.zeros(2))):
        with pytest.raises(TypeError):
            a.set_velocity(w, b, v, omega)


@pytest.mark.parametrize("omega", [None, "omitted", (0.0, 0.0, 2.0)])
def test_set_velocity_moves_the_body_rigidly(omega):
    h = 0.01
    w = q.World(timestep=h, gravity=(0.0, 0.0, 0.0))
    V, F = cube(center=(1.0, 0.0, 0.0), side=0.5)
    b = a.add_affine_body(w, V, F)
    v = np.array([0.5, -0.25, 0.1])
    if omega == "omitted":
        a.set_velocity(w, b, v)
    else:
        a.set_velocity(w, b, v, None if omega is None else np.array(omega))
    w.step()
    A, t = pose(V, a.surface(w, b)[0])
    c = np.array([1.0, 0.0, 0.0])
    spin = 0.0 if not isinstance(omega, tuple) else omega[2]
    # One step: the centre moves by h v and the near-rigid body turns by h omega about it.
    np.testing.assert_allclose(A @ c + t, c + h * v, atol=1e-6)
    np.testing.assert_allclose(A, Rotation.from_rotvec([0.0, 0.0, h * spin]).as_matrix(), atol=1e-5)


# ---- line muscles ---------------------------------------------------------------------------------------------------


def two_bodies(w):
    b0 = a.add_affine_body(w, *cube(center=(0.0, 0.0, 0.0)))
    b1 = a.add_affine_body(w, *cube(center=(3.0, 0.0, 0.0)))
    return b0, b1


def test_line_muscle_description_and_readers():
    w = q.World()
    b0, b1 = two_bodies(w)
    pts = np.array([[0.5, 0.0, 0.0], [1.5, 0.0, 0.4], [2.5, 0.0, 0.0]])
    mus = a.add_line_muscle(w, (b0, b0, b1), pts, 100.0, 1.0, 0.5)
    assert a.num_muscles(w) == 1 and a.muscle_activation(w, mus) == 0.0
    assert a.muscle_force(w, mus) == 0.0
    assert a.muscle_length(w, mus) == pytest.approx(2.0 * math.hypot(1.0, 0.4))
    path = a.muscle_path(w, mus)
    np.testing.assert_array_equal(path, pts)
    path[:] = 0.0
    np.testing.assert_array_equal(a.muscle_path(w, mus), pts)
    a.set_muscle_activation(w, mus, 1.5)  # stored unclamped
    assert a.muscle_activation(w, mus) == 1.5
    other = a.add_line_muscle(w, [b0, b1], pts[[0, 2]].astype(np.float32), 1.0, 0.1, 0.1, 0.2, 0.3, 1)
    assert a.muscle_activation(w, other) == pytest.approx(0.3) and a.num_muscles(w) == 2
    a.add_line_muscle(w, [b0, b1], pts[[0, 2]], 1.0, 0.1, 0.1, model=a.MuscleModel.Polynomial)
    with pytest.raises(TypeError):
        a.add_line_muscle(w, [b0, b1], pts[[0, 2]], 1.0, 0.1, 0.1, model="Hill")
    for bodies, points in (("ab", pts[:2]), (b"ab", pts[:2]), ([b0, b1], pts[:2].tolist()), ([b0, b1], pts[:2, :2])):
        with pytest.raises(TypeError):
            a.add_line_muscle(w, bodies, points, 1.0, 0.1, 0.1)


@pytest.mark.parametrize(
    "n_bodies, n_points, msg",
    [
        (3, 2, "add_line_muscle: bodies and points must have the same length"),
        (2, 3, "add_line_muscle: bodies and points must have the same length"),
        (1, 1, "add_line_muscle: need >= 2 via-points and bodies.size() == points.size()"),
        (0, 0, "add_line_muscle: need >= 2 via-points and bodies.size() == points.size()"),
    ],
)
def test_line_muscle_errors(n_bodies, n_points, msg):
    w = q.World()
    b0, b1 = two_bodies(w)
    with pytest.raises(ValueError) as info:
        a.add_line_muscle(w, [b0, b1, b0][:n_bodies], np.zeros((n_points, 3)), 1.0, 0.1, 0.1)
    assert str(info.value) == msg
    assert a.num_muscles(w) == 0


# ---- rotation vectors -----------------------------------------------------------------------------------------------


def spherical_actuator_scene(rotvec, steps=150):
    w = q.World(timestep=0.02, gravity=(0.0, 0.0, 0.0))
    V, F = cube(side=0.2)
    b = a.add_affine_body(w, V, F)
    act = a.add_actuator(w, a.add_spherical_joint(w, b, (0.0, 0.0, 0.0)), 1e4)
    a.set_actuator_rotation(w, act, rotvec)
    for _ in range(steps):
        w.step()
    return pose(V, a.surface(w, b)[0])


@pytest.mark.parametrize("rotvec", [(0.3, -0.5, 0.8), (0.0, 0.0, math.pi / 2), (-1.2, 0.4, 0.1)])
def test_spherical_actuator_reaches_the_rotation_vector(rotvec):
    A, t = spherical_actuator_scene(rotvec)
    np.testing.assert_allclose(A, Rotation.from_rotvec(rotvec).as_matrix(), atol=2e-3)
    np.testing.assert_allclose(t, 0.0, atol=1e-4)


def test_quarter_turn_about_z_maps_x_onto_y():
    A, _ = spherical_actuator_scene((0.0, 0.0, math.pi / 2))
    np.testing.assert_allclose(A @ [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], atol=2e-3)


@pytest.mark.parametrize("rotvec", [(0.0, 0.0, 0.0), (1e-13, 0.0, 0.0)])
def test_zero_or_tiny_rotation_vector_commands_the_identity(rotvec):
    A, _ = spherical_actuator_scene(rotvec, steps=3)
    np.testing.assert_allclose(A, np.eye(3), atol=1e-9)


# ---- scenes ---------------------------------------------------------------------------------------------------------


def test_free_fall_follows_backward_euler():
    h, g = 0.01, 9.81
    w = q.World(timestep=h)
    V, F = cube(center=(0.2, -0.1, 1.0), side=0.3)
    b = a.add_affine_body(w, V, F)
    for n in range(1, 9):
        w.step()
        x = a.surface(w, b)[0]
        np.testing.assert_allclose(x[:, :2], V[:, :2], atol=1e-12)
        np.testing.assert_allclose(x[:, 2] - V[:, 2], -g * h * h * n * (n + 1) / 2, rtol=1e-7)
    np.testing.assert_allclose(a.center_of_mass(w, b), [0.2, -0.1, 1.0], atol=1e-12)  # rest frame, unchanged


def test_pendulum_on_a_revolute_joint_swings_like_a_rigid_pendulum():
    h, g, d, s = 0.005, 9.81, 0.5, 0.2
    w = q.World(timestep=h)
    V, F = cube(center=(d, 0.0, 0.0), side=s)
    b = a.add_affine_body(w, V, F)
    a.add_revolute_joint(w, b, (0.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    # Angle phi of the centre below the horizontal: phi'' = g d cos(phi) / (d^2 + s^2 / 6), by backward Euler.
    k = g * d / (d * d + s * s / 6.0)
    phi = omega = 0.0
    for _ in range(60):
        w.step()
        p = phi
        for _ in range(50):
            p -= (p - phi - h * (omega + h * k * math.cos(p))) / (1.0 + h * h * k * math.sin(p))
        omega, phi = omega + h * k * math.cos(p), p
    x = a.surface(w, b)[0]
    A, t = pose(V, x)
    c = A @ [d, 0.0, 0.0] + t
    assert phi > 0.8
    assert math.hypot(c[0], c[2]) == pytest.approx(d, abs=1e-4)  # stays on its circle about the hinge
    assert math.atan2(-c[2], c[0]) == pytest.approx(phi, rel=1e-2)
    np.testing.assert_allclose(x[:, 1], V[:, 1], atol=1e-5)  # swings in the plane normal to the axis
    np.testing.assert_allclose(A.T @ A, np.eye(3), atol=1e-4)  # near-rigid


def test_actuator_drives_a_hinge_toward_its_target():
    w = q.World(timestep=0.02, gravity=(0.0, 0.0, 0.0))
    V, F = cube(center=(0.5, 0.0, 0.0), side=0.2)
    b = a.add_affine_body(w, V, F)
    act = a.add_actuator(w, a.add_revolute_joint(w, b, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0)), 1e4)
    a.set_actuator_target(w, act, 0.5)
    values = []
    for _ in range(150):
        w.step()
        values.append(a.actuator_value(w, act))
    assert values[0] > 0.0 and values[-1] == pytest.approx(0.5, abs=2e-3)
    A, _ = pose(V, a.surface(w, b)[0])
    assert math.atan2(A[1, 0], A[0, 0]) == pytest.approx(values[-1], abs=1e-4)
    a.set_actuator_target(w, act, -0.25)
    for _ in range(150):
        w.step()
    assert a.actuator_value(w, act) == pytest.approx(-0.25, abs=2e-3)


def test_joint_limit_stops_an_actuated_hinge_inside_its_range():
    w = q.World(timestep=0.02, gravity=(0.0, 0.0, 0.0))
    V, F = cube(center=(0.5, 0.0, 0.0), side=0.2)
    b = a.add_affine_body(w, V, F)
    hinge = a.add_revolute_joint(w, b, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    act = a.add_actuator(w, hinge, 1e4)
    a.add_joint_limit(w, hinge, -0.1, 0.3)
    a.set_actuator_target(w, act, 0.8)  # past the upper bound
    values = []
    for _ in range(100):
        w.step()
        values.append(a.actuator_value(w, act))
    assert max(values) < 0.3
    assert values[-1] > 0.3 - 0.05  # held in the barrier zone of the bound
    a.set_actuator_target(w, act, -0.8)
    for _ in range(100):
        w.step()
        assert a.actuator_value(w, act) > -0.1
    assert a.actuator_value(w, act) < -0.1 + 0.05


@pytest.mark.parametrize("activation", [0.0, 1.0])
def test_active_muscle_pulls_two_free_bodies_together(activation):
    h, f_max, side, density = 0.01, 100.0, 0.5, 1000.0
    w = q.World(timestep=h, gravity=(0.0, 0.0, 0.0))
    V0, F = cube(side=side)
    V1, _ = cube(center=(1.0, 0.0, 0.0), side=side)
    b0, b1 = a.add_affine_body(w, V0, F, density), a.add_affine_body(w, V1, F, density)
    # Fibre length = 0.5 - 0.2 = l_opt: the muscle starts at the peak of its force-length curve.
    mus = a.add_line_muscle(w, [b0, b1], np.array([[0.25, 0.0, 0.0], [0.75, 0.0, 0.0]]), f_max, 0.3, 0.2,
                            activation=activation)
    mass = density * side**3
    for n in range(1, 6):
        w.step()
        path = a.muscle_path(w, mus)
        assert a.muscle_length(w, mus) == pytest.approx(np.linalg.norm(path[1] - path[0]), rel=1e-12)
        # Each body accelerates toward the other under a near-constant tension: backward-Euler drift.
        shift = activation * f_max / mass * h * h * n * (n + 1) / 2
        expected = [[0.25 + shift, 0.0, 0.0], [0.75 - shift, 0.0, 0.0]]
        np.testing.assert_allclose(path, expected, rtol=0, atol=1e-3 * shift + 1e-12)
        assert a.muscle_force(w, mus) == pytest.approx(activation * f_max, rel=1e-3, abs=1e-9)


# ---- bad input: refused at the call, the world steps on as before -----------------------------------------------------

NAN, INF = float("nan"), float("inf")


class BadInputScene:
    """Three jointed boxes with an actuator and a muscle, and a free box that falls (the control body)."""

    def __init__(self):
        self.w = w = q.World(timestep=0.01)
        self.b0 = a.add_affine_body(w, *cube(side=0.5))
        self.b1 = a.add_affine_body(w, *cube(center=(2.0, 0.0, 0.0), side=0.5))
        self.b2 = a.add_affine_body(w, *cube(center=(0.0, 3.0, 0.0), side=0.5))
        self.control = a.add_affine_body(w, *cube(center=(0.0, 0.0, 5.0), side=0.5))
        self.hinge = a.add_revolute_joint(w, self.b0, (0, 0, -0.25), (0, 0, 0.25))
        self.slider = a.add_prismatic_joint(w, self.b1, (2, 0, 0), (1, 0, 0), self.b0)
        self.ball = a.add_spherical_joint(w, self.b2, (0, 3, 0))
        self.weld = a.add_fixed_joint(w, self.b2, (0, 3, 0), (1, 0, 0), (0, 1, 0))
        self.act = a.add_actuator(w, self.hinge, 1e3)
        self.path = np.array([[0.25, 0.0, 0.0], [1.75, 0.0, 0.0]])
        self.mus = a.add_line_muscle(w, [self.b0, self.b1], self.path, 10.0, 1.0, 0.5)
        self.handles = [self.b0, self.b1, self.b2, self.control, self.hinge, self.slider, self.ball, self.weld,
                        self.act, self.mus]

    def muscle(self, **kwargs):
        args = dict(bodies=[self.b0, self.b1], points=self.path, f_max=10.0, l_opt=1.0, l_tendon_slack=0.5)
        args.update(kwargs)
        return a.add_line_muscle(self.w, **args)

    def surfaces(self):
        return [a.surface(self.w, b)[0] for b in (self.b0, self.b1, self.b2, self.control)]

    def readings(self):
        w = self.w
        return (a.num_bodies(w), a.num_actuators(w), a.num_muscles(w), a.actuator_target(w, self.act),
                a.actuator_value(w, self.act), a.muscle_activation(w, self.mus), a.muscle_length(w, self.mus))


def not_a_body(entity, role):
    return f"affine joint references{role}: Entity{{{entity}}} is not a body of this module"


NO_SCALAR = "affine joint limit: spherical and fixed joints have no scalar coordinate; limits are not supported"
# The coordinate after a step is 0 up to what gravity did to the slider.
RANGE = r"affine::add_joint_limit: the range \(lo, hi\) = \({}, {}\) must contain the joint's current coordinate \S+"

def open_edge(what):
    return (f"affine::add_affine_body: {what}; a closed, outward-wound surface shares every edge between exactly two "
            "triangles running along it in opposite directions (a triangle that repeats a vertex is not counted)")


BAD_CALLS = [
    # joints
    ("revolute zero axis", lambda s: a.add_revolute_joint(s.w, s.b0, (1, 0, 0), (1, 0, 0)),
     "affine::add_revolute_joint: the hinge axis axis_p1 - axis_p0 must be nonzero"),
    ("revolute NaN axis point", lambda s: a.add_revolute_joint(s.w, s.b0, (0, 0, 0), (0, NAN, 1)),
     "affine::add_revolute_joint: axis_p1 must be finite"),
    ("revolute inf axis point", lambda s: a.add_revolute_joint(s.w, s.b0, (INF, 0, 0), (0, 0, 1)),
     "affine::add_revolute_joint: axis_p0 must be finite"),
    ("revolute negative stiffness", lambda s: a.add_revolute_joint(s.w, s.b0, (0, 0, 0), (0, 0, 1), stiffness=-1.0),
     "affine::add_revolute_joint: stiffness must be finite and >= 0"),
    ("spherical NaN anchor", lambda s: a.add_spherical_joint(s.w, s.b0, (0, NAN, 0)),
     "affine::add_spherical_joint: anchor must be finite"),
    ("spherical inf stiffness", lambda s: a.add_spherical_joint(s.w, s.b0, (0, 0, 0), s.b1, INF),
     "affine::add_spherical_joint: stiffness must be finite and >= 0"),
    ("fixed inf origin", lambda s: a.add_fixed_joint(s.w, s.b0, (INF, 0, 0), (1, 0, 0), (0, 1, 0)),
     "affine::add_fixed_joint: origin must be finite"),
    ("fixed NaN axis", lambda s: a.add_fixed_joint(s.w, s.b0, (0, 0, 0), (NAN, 0, 0), (0, 1, 0)),
     "affine::add_fixed_joint: axis_u must be finite"),
    ("fixed collinear axes", lambda s: a.add_fixed_joint(s.w, s.b0, (0, 0, 0), (1, 0, 0), (-2, 0, 0)),
     "affine fixed joint: axis_u and axis_v must be nonzero and non-collinear (they span the weld frame)"),
    ("fixed NaN stiffness", lambda s: a.add_fixed_joint(s.w, s.b0, (0, 0, 0), (1, 0, 0), (0, 1, 0), s.b1, NAN),
     "affine::add_fixed_joint: stiffness must be finite and >= 0"),
    ("revolute stiffness 1e200", lambda s: a.add_revolute_joint(s.w, s.b0, (0, 0, 0), (0, 0, 1), stiffness=1e200),
     "affine::add_revolute_joint: stiffness 1e+200 overflows the energy (it must stay below 1.341e+154)"),
    ("prismatic zero axis", lambda s: a.add_prismatic_joint(s.w, s.b0, (0, 0, 0), (0, 0, 0)),
     "affine prismatic joint: degenerate joint axis"),
    ("prismatic NaN axis", lambda s: a.add_prismatic_joint(s.w, s.b0, (0, 0, 0), (0, 0, NAN)),
     "affine::add_prismatic_joint: axis must be finite"),
    ("joint on a joint", lambda s: a.add_spherical_joint(s.w, s.hinge, (0, 0, 0)),
     lambda s: not_a_body(s.hinge, "body_i")),
    ("joint to an unknown handle", lambda s: a.add_revolute_joint(s.w, s.b0, (0, 0, 0), (0, 0, 1), 9000),
     not_a_body(9000, "body_j")),
    # actuators
    ("actuator on a body", lambda s: a.add_actuator(s.w, s.b0), lambda s: f"Entity{{{s.b0}}} has no AffineJoint"),
    ("actuator on an actuator", lambda s: a.add_actuator(s.w, s.act), lambda s: f"Entity{{{s.act}}} has no AffineJoint"),
    ("actuator on an unknown handle", lambda s: a.add_actuator(s.w, 9000),
     "Entity{9000} is not an entity of this world"),
    ("actuator on a weld", lambda s: a.add_actuator(s.w, s.weld),
     "affine actuator: fixed (weld) joints have no free DOF to drive"),
    ("actuator NaN stiffness", lambda s: a.add_actuator(s.w, s.hinge, NAN),
     "affine::add_actuator: stiffness must be finite and >= 0"),
    ("actuator negative stiffness", lambda s: a.add_actuator(s.w, s.slider, -5.0),
     "affine::add_actuator: stiffness must be finite and >= 0"),
    ("NaN target", lambda s: a.set_actuator_target(s.w, s.act, NAN), "affine::set_actuator_target: value must be finite"),
    ("inf target", lambda s: a.set_actuator_target(s.w, s.act, -INF),
     "affine::set_actuator_target: value must be finite"),
    ("actuator stiffness 1e300", lambda s: a.add_actuator(s.w, s.hinge, 1e300),
     "affine::add_actuator: stiffness 1e+300 overflows the energy (it must stay below 1.341e+154)"),
    ("NaN rotation vector", lambda s: a.set_actuator_rotation(s.w, s.act, (NAN, 0, 0)),
     "affine::set_actuator_rotation: rotvec must be finite"),
    ("inf rotation vector", lambda s: a.set_actuator_rotation(s.w, s.act, (0, INF, 0)),
     "affine::set_actuator_rotation: rotvec must be finite"),
    # joint limits
    ("limit on a muscle", lambda s: a.add_joint_limit(s.w, s.mus, -1.0, 1.0), lambda s: f"Entity{{{s.mus}}} has no AffineJoint"),
    ("limit lo > hi", lambda s: a.add_joint_limit(s.w, s.hinge, 0.5, -0.5), "affine joint limit: require lo < hi"),
    ("limit NaN lo", lambda s: a.add_joint_limit(s.w, s.slider, NAN, 0.5), "affine joint limit: require lo < hi"),
    ("limit zero margin", lambda s: a.add_joint_limit(s.w, s.hinge, -0.5, 0.5, 0.0),
     "affine joint limit: margin must be > 0"),
    ("limit NaN margin", lambda s: a.add_joint_limit(s.w, s.slider, -0.5, 0.5, NAN),
     "affine joint limit: margin must be > 0"),
    ("limit on a ball", lambda s: a.add_joint_limit(s.w, s.ball, -0.5, 0.5), NO_SCALAR),
    ("limit on a weld", lambda s: a.add_joint_limit(s.w, s.weld, -0.5, 0.5), NO_SCALAR),
    ("revolute limit at pi", lambda s: a.add_joint_limit(s.w, s.hinge, -0.5, math.pi),
     "affine revolute joint limit: lo/hi must lie in (-pi, pi) (single-chart angle)"),
    ("prismatic limit to -inf", lambda s: a.add_joint_limit(s.w, s.slider, -INF, 0.5),
     "affine::add_joint_limit: lo must be finite"),
    ("limit inf stiffness", lambda s: a.add_joint_limit(s.w, s.hinge, -0.5, 0.5, stiffness=INF),
     "affine::add_joint_limit: stiffness must be finite and >= 0"),
    ("limit range beside the hinge", lambda s: a.add_joint_limit(s.w, s.hinge, 0.1, 0.5),
     re.compile(RANGE.format(0.1, 0.5))),
    ("limit range below the slide", lambda s: a.add_joint_limit(s.w, s.slider, -0.5, -0.01),
     re.compile(RANGE.format(-0.5, -0.01))),
    # velocity limits
    ("velocity limit on a body", lambda s: a.add_joint_velocity_limit(s.w, s.b1, 1.0),
     lambda s: f"Entity{{{s.b1}}} has no AffineJoint"),
    ("velocity limit zero cap", lambda s: a.add_joint_velocity_limit(s.w, s.hinge, 0.0),
     "affine joint velocity limit: omega_max must be > 0"),
    ("velocity limit NaN cap", lambda s: a.add_joint_velocity_limit(s.w, s.ball, NAN),
     "affine joint velocity limit: omega_max must be > 0"),
    ("velocity limit inf cap", lambda s: a.add_joint_velocity_limit(s.w, s.slider, INF),
     "add_joint_velocity_limit: omega_max must be finite"),
    ("velocity limit on a weld", lambda s: a.add_joint_velocity_limit(s.w, s.weld, 1.0),
     "affine joint velocity limit: fixed (weld) joints have no free DOF; velocity limits are not supported"),
    ("velocity limit negative stiffness", lambda s: a.add_joint_velocity_limit(s.w, s.hinge, 1.0, -1.0),
     "add_joint_velocity_limit: stiffness must be finite and >= 0"),
    ("velocity limit NaN stiffness", lambda s: a.add_joint_velocity_limit(s.w, s.slider, 1.0, NAN, 1),
     "add_joint_velocity_limit: stiffness must be finite and >= 0"),
    # line muscles
    ("muscle NaN via-point", lambda s: s.muscle(points=np.array([[0.25, 0, 0], [1.75, NAN, 0]])),
     "add_line_muscle: via-point 1 must be finite"),
    ("muscle inf f_max", lambda s: s.muscle(f_max=INF), "add_line_muscle: f_max must be finite"),
    ("muscle f_max 1e300", lambda s: s.muscle(f_max=1e300),
     "add_line_muscle: f_max 1e+300 with activation 0 gives a tension of 1e+300 that overflows the energy "
     "(f_max * cos(pennation) * max(1, |activation|) must stay below 1.341e+154 N)"),
    ("muscle tension past the bound through its activation", lambda s: s.muscle(f_max=-1e153, activation=20.0),
     "add_line_muscle: f_max -1e+153 with activation 20 gives a tension of 2e+154 that overflows the energy "
     "(f_max * cos(pennation) * max(1, |activation|) must stay below 1.341e+154 N)"),
    ("muscle NaN l_opt", lambda s: s.muscle(l_opt=NAN), "add_line_muscle: l_opt must be finite"),
    ("muscle zero l_opt", lambda s: s.muscle(l_opt=0.0), "affine line muscle: l_opt * cos(pennation) must be positive"),
    ("muscle negative l_opt", lambda s: s.muscle(l_opt=-0.5),
     "affine line muscle: l_opt * cos(pennation) must be positive"),
    ("muscle right-angle pennation", lambda s: s.muscle(pennation=math.pi / 2),
     "affine line muscle: l_opt * cos(pennation) must be positive"),
    ("muscle NaN slack", lambda s: s.muscle(l_tendon_slack=NAN), "add_line_muscle: l_tendon_slack must be finite"),
    ("muscle NaN activation", lambda s: s.muscle(activation=NAN), "add_line_muscle: activation must be finite"),
    ("muscle on one body", lambda s: s.muscle(bodies=[s.b0, s.b0]),
     "affine line muscle must span at least two distinct bodies"),
    ("muscle via a joint", lambda s: s.muscle(bodies=[s.b0, s.hinge]),
     lambda s: f"affine line muscle via-point: Entity{{{s.hinge}}} is not a body of this module"),
    ("NaN activation command", lambda s: a.set_muscle_activation(s.w, s.mus, NAN),
     "affine::set_muscle_activation: activation must be finite"),
    ("inf activation command", lambda s: a.set_muscle_activation(s.w, s.mus, INF),
     "affine::set_muscle_activation: activation must be finite"),
    # The scene's muscle has f_max 10: an activation of 1e300 gives a tension of 1e301.
    ("activation 1e300 command", lambda s: a.set_muscle_activation(s.w, s.mus, 1e300),
     "affine::set_muscle_activation: f_max 10 with activation 1e+300 gives a tension of 1e+301 that overflows the "
     "energy (f_max * cos(pennation) * max(1, |activation|) must stay below 1.341e+154 N)"),
    # bodies and velocities
    ("inf friction", lambda s: a.add_affine_body(s.w, *cube(center=(5, 5, 5)), friction_mu=INF),
     "affine::add_affine_body: friction_mu must be finite"),
    ("stiffness 1e200", lambda s: a.add_affine_body(s.w, *cube(center=(5, 5, 5)), stiffness=1e200),
     "affine::add_affine_body: stiffness 1e+200 overflows the energy (like any modulus it must stay below 1.341e+154 "
     "Pa)"),
    ("friction 1e300", lambda s: a.add_affine_body(s.w, *cube(center=(5, 5, 5)), friction_mu=1e300),
     "affine::add_affine_body: friction_mu 1e+300 overflows the friction force (it must stay below 1.341e+154)"),
    ("NaN vertex", lambda s: a.add_affine_body(s.w, np.where(np.eye(8, 3) > 0, NAN, cube()[0]), CUBE_F),
     "affine::add_affine_body: V must be finite"),
    # Open or inconsistently wound surfaces whose volume still comes out positive: every step would fail.
    ("cube missing a triangle", lambda s: a.add_affine_body(s.w, cube(center=(5, 5, 5))[0], CUBE_F[1:]),
     open_edge("edge (0, 1) is used by 1 triangle")),
    ("a triangle replaced by [0, 0, 1]",
     lambda s: a.add_affine_body(s.w, cube(center=(5, 5, 5))[0], np.vstack([[[0, 0, 1]], CUBE_F[1:]])),
     open_edge("edge (0, 1) is used by 1 triangle")),
    ("a triangle wound inward", lambda s: a.add_affine_body(s.w, cube(center=(5, 5, 5))[0],
                                                            np.vstack([[[0, 1, 2]], CUBE_F[1:]])),
     open_edge("edge (0, 1) is used by 2 triangles, both running along it in the same direction")),
    ("a triangle given twice", lambda s: a.add_affine_body(s.w, cube(center=(5, 5, 5))[0],
                                                           np.vstack([CUBE_F, CUBE_F[:1]])),
     open_edge("edge (0, 1) is used by 3 triangles, 1 running from 0 to 1 and 2 from 1 to 0")),
    ("an inside-out cube beside it", lambda s: a.add_affine_body(s.w, *with_cube(*cube(center=(5, 5, 5)), (7, 5, 5),
                                                                               0.5, True)),
     INWARD.format(12, 0.125)),
    ("NaN velocity", lambda s: a.set_velocity(s.w, s.control, np.array([0.0, NAN, 0.0])),
     "affine::set_velocity: v must be finite"),
    ("inf spin", lambda s: a.set_velocity(s.w, s.control, np.zeros(3), np.array([0.0, 0.0, INF])),
     "affine::set_velocity: omega must be finite"),
    # Finite velocities whose kinetic energy overflows: every later step would raise.
    ("velocity 1e155", lambda s: a.set_velocity(s.w, s.control, np.array([0.0, 1e155, 0.0])),
     "affine::set_velocity: v has a component of 1e+155 m/s, whose square overflows the energy (every component must "
     "stay below 1.341e+154 m/s)"),
    ("spin -1e300", lambda s: a.set_velocity(s.w, s.control, np.zeros(3), np.array([0.0, -1e300, 0.0])),
     "affine::set_velocity: omega has a component of -1e+300 rad/s, whose square overflows the energy (every "
     "component must stay below 1.341e+154 rad/s)"),
    # The control box weighs 125 kg: 0.5 m v^2 is 6.25e307 J.
    ("velocity 1e153", lambda s: a.set_velocity(s.w, s.control, np.array([1e153, 0.0, 0.0])),
     "affine::set_velocity: v 1e+153 m/s and omega 0 rad/s give the body (125 kg) a kinetic energy of up to "
     "6.25e+307 J, which overflows the energy (it must stay below 4.494e+307 J)"),
    ("actuator target 1e300", lambda s: a.set_actuator_target(s.w, s.act, 1e300),
     "affine::set_actuator_target: value 1e+300 with the actuator's stiffness 1000 gives a drive force of 1e+303 "
     "that overflows the energy (|value| and stiffness * |value| must stay below 1.341e+154)"),
    ("muscle negative f_max", lambda s: s.muscle(f_max=-1.0),
     "add_line_muscle: f_max -1 is negative; a muscle only pulls, so its maximum force must be >= 0 N"),
    # A joint from a body to itself binds nothing (and with contact its excluded pair would stop every step).
    ("revolute to itself", lambda s: a.add_revolute_joint(s.w, s.b0, (0, 0, 0), (0, 0, 1), s.b0),
     lambda s: SELF_JOINT.format("revolute", s.b0)),
    ("spherical to itself", lambda s: a.add_spherical_joint(s.w, s.b1, (2, 0, 0), s.b1),
     lambda s: SELF_JOINT.format("spherical", s.b1)),
    ("fixed to itself", lambda s: a.add_fixed_joint(s.w, s.b2, (0, 3, 0), (1, 0, 0), (0, 1, 0), s.b2),
     lambda s: SELF_JOINT.format("fixed", s.b2)),
    ("prismatic to itself", lambda s: a.add_prismatic_joint(s.w, s.control, (0, 0, 5), (1, 0, 0), s.control),
     lambda s: SELF_JOINT.format("prismatic", s.control)),
]

SELF_JOINT = ("affine::add_{}_joint: body_i and body_j are the same body Entity{{{}}}; a joint binds two bodies (leave "
              "body_j out to hold body_i to the world)")


@pytest.mark.parametrize("kind", ["spherical", "revolute", "fixed", "prismatic"])
def test_a_joint_from_a_body_to_itself_is_refused_with_contact_on_and_the_world_steps(kind):
    """With contact on, such a joint's excluded pair named the body twice and every later step raised."""
    w = q.World(timestep=0.01)
    q.contact.enable(w)
    body = a.add_affine_body(w, *cube(side=0.5))
    control = a.add_affine_body(w, *cube(center=(0.0, 0.0, 5.0), side=0.5))
    args = {"spherical": ((0, 0, 0),), "revolute": ((0, 0, 0), (0, 0, 1)), "fixed": ((0, 0, 0), (1, 0, 0), (0, 1, 0)),
            "prismatic": ((0, 0, 0), (1, 0, 0))}[kind]
    count = w.entity_count
    with pytest.raises(ValueError) as info:
        getattr(a, f"add_{kind}_joint")(w, body, *args, body)
    assert str(info.value) == SELF_JOINT.format(kind, body)
    assert w.entity_count == count
    w.step()
    assert a.surface(w, control)[0][:, 2].max() < 5.25 - 1e-4  # falls
    assert a.surface(w, body)[0][:, 2].max() < 0.25 - 1e-4


STRAY = "vertex 8 is in no triangle of F, so it has no area for contact; drop unreferenced vertices"


@pytest.mark.parametrize("contact_first", [True, False], ids=["contact enabled first", "body added first"])
def test_a_stray_vertex_is_refused_where_contact_would_meet_it(contact_first):
    """A vertex no triangle names has no area for contact: refused by whichever of the body and contact comes
    second. Without contact the body keeps it and falls."""
    V = np.vstack([cube(side=0.5)[0], [9.0, 9.0, 9.0]])
    w = q.World(timestep=0.01)
    control = a.add_affine_body(w, *cube(center=(0.0, 0.0, 5.0), side=0.5))
    if contact_first:
        q.contact.enable(w)
        with pytest.raises(ValueError) as info:
            a.add_affine_body(w, V, CUBE_F)
        assert str(info.value) == "affine::add_affine_body: " + STRAY
    else:
        body = a.add_affine_body(w, V, CUBE_F)
        stamp = w.structure_stamp
        with pytest.raises(ValueError) as info:
            q.contact.enable(w)
        assert str(info.value) == f"contact::enable: body Entity{{{body}}} has {STRAY.replace(' is in no triangle of F', ' in no triangle')}"
        assert w.structure_stamp == stamp
        w.step()  # no contact, so the stray vertex costs nothing
        assert a.surface(w, body)[0][:8, 2].mean() < 0.0
    assert a.num_bodies(w) == (1 if contact_first else 2)
    w.step()
    assert a.surface(w, control)[0][:, 2].mean() < 5.0


@pytest.fixture(scope="module")
def control_run():
    """The scene stepped without any bad call: once, then three more steps."""
    s = BadInputScene()
    s.w.step()
    readings = s.readings()
    for _ in range(3):
        s.w.step()
    return readings, s.surfaces()


@pytest.mark.parametrize("label, call, message", BAD_CALLS, ids=[row[0] for row in BAD_CALLS])
def test_bad_values_are_refused_and_the_world_steps_on_as_before(control_run, label, call, message):
    readings, surfaces = control_run
    s = BadInputScene()
    s.w.step()  # the simulator exists: a changed structure would make the next step fail
    with pytest.raises(ValueError) as info:
        call(s)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(info.value)), str(info.value)
    else:
        assert str(info.value) == (message(s) if callable(message) else message)
    assert not s.w.alive(max(s.handles) + 1)  # nothing was created
    assert s.readings() == readings
    for _ in range(3):
        s.w.step()
    for got, expected in zip(s.surfaces(), surfaces):
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12)
    assert surfaces[3][:, 2].max() < 5.25 - 1e-3  # the control box falls


@pytest.mark.parametrize("dt, steps", [(1e-6, 5), (0.01, 5)])
def test_a_steel_box_with_a_stiff_hinge_falls_as_backward_euler_says(dt, steps):
    """Legitimate extremes still step: steel (density 7800, stiffness 2e11 Pa) boxes at a 1 us or 10 ms step, one
    free and one hinged to it with a 1e9 actuator, fall together as backward Euler says: z_n = -g dt^2 n (n + 1) / 2."""
    w = q.World(timestep=dt, newton=q.NewtonConfig(tolerance=1e-10, max_iters=50))
    free = a.add_affine_body(w, *cube(), density=7800.0, stiffness=2e11)
    hinged = a.add_affine_body(w, *cube(center=(2.0, 0.0, 0.0)), density=7800.0, stiffness=2e11)
    hinge = a.add_revolute_joint(w, hinged, (1.5, 0.0, -1.0), (1.5, 0.0, 1.0), free, stiffness=1e11)
    a.add_actuator(w, hinge, 1e9)
    for _ in range(steps):
        w.step()
        assert w.last_report().converged
    fall = -9.81 * dt**2 * steps * (steps + 1) / 2
    for body, center in ((free, (0.0, 0.0, 0.0)), (hinged, (2.0, 0.0, 0.0))):
        np.testing.assert_allclose(a.surface(w, body)[0] - cube(center=center)[0], np.tile([0.0, 0.0, fall], (8, 1)),
                                   rtol=1e-6, atol=1e-9 * abs(fall))


def test_unknown_enum_values_are_refused_by_the_bindings():
    s = BadInputScene()
    with pytest.raises(TypeError):
        a.add_joint_velocity_limit(s.w, s.hinge, 1.0, mode=7)
    with pytest.raises(TypeError):
        s.muscle(model=5)
    assert a.num_muscles(s.w) == 1 and not s.w.alive(max(s.handles) + 1)


def test_bdf2_velocity_cap_holds_after_a_fast_velocity_command():
    """A velocity command above twice the cap: the next step starts from a finite energy and the hinge goes on
    turning forward, no faster than the cap, instead of being held and then turning backwards."""
    h, cap = 0.01, 1.5
    w = q.World(timestep=h, gravity=(0.0, 0.0, 0.0), time_stepping="bdf2",
                newton=q.NewtonConfig(tolerance=1e-6, max_iters=60))
    V, F = cube(side=0.1)
    b = a.add_affine_body(w, V, F, 1000.0, 1e7)
    hinge = a.add_revolute_joint(w, b, (0.0, 0.0, -0.05), (0.0, 0.0, 0.05))
    a.add_joint_velocity_limit(w, hinge, cap, 10.0)
    probe = a.add_actuator(w, hinge, 0.0)  # reads the hinge angle
    for _ in range(3):
        w.step()
    omega = 2.5 * cap
    a.set_velocity(w, b, np.zeros(3), np.array([0.0, 0.0, omega]))
    angles = [-h * omega, 0.0]  # the command rewrites the history as a turn at omega
    for _ in range(20):
        w.step()
        report = w.last_report()
        assert report.converged
        assert math.isfinite(report.per_iteration[0].energy)
        angles.append(a.actuator_value(w, probe))
    assert angles[2] > 0.5 * h * cap
    for n in range(2, len(angles)):
        assert angles[n] > 0.0
        assert abs(3.0 * angles[n] - 4.0 * angles[n - 1] + angles[n - 2]) / (2.0 * h) < cap * (1.0 + 1e-3)
