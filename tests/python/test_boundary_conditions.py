import numpy as np
import pytest

import _quoril as q
from conftest import doc_text

bc = q.boundary_conditions

# Rendered parameter types.
W = "_quoril.World"
SEQ = "collections.abc.Sequence[int]"
RO3 = "numpy.ndarray[dtype=float64, writable=False, shape=(*, 3), order='*']"
ROWS3 = "numpy.ndarray[dtype=float64, shape=(*, 3), order='C']"
MODE = "_quoril.boundary_conditions.CableMode"

STITCH_DOC = (
    "Kinematically bond `verts` (indices into the follower mesh's vertices) of `follower` onto `anchor`: the bonded "
    "verts carry no DOFs and their elastic energy is lifted onto the anchor's DOFs. `follower` must be a FEM, shell, "
    "or rod body; `anchor` is any body whose module supplies an interpolating point prolongation (FEM, embedded, "
    "affine or shell). Call before the first world.step(). When contact is built it bars the follower-vs-anchor "
    "pair itself, since a coincident bonded interface diverges the barrier.")
ATTACH_DOC = (
    "Pin `follower_verts` (indices into the follower mesh's nodes) of `follower` to `anchor` with a stiff penalty "
    "spring (0.5*stiffness*sum|x_follower - x_anchor|^2). Unlike stitch, neither side's DOFs are eliminated -- the "
    "bond is an energy term, so it works when the bonded point is not itself a DOF (subspace x0+Bz, affine A x_bar + "
    "p). The follower must be a subspace body and bonds at its nodes; the anchor interpolates them at their rest "
    "positions and may be a FEM, affine, embedded, subspace or shell body (not a rod or MPM body). Replaces the old "
    "subspace.add_attachment. Call before the first world.step().")
PIN_DOC = (
    "Pin `nodes` of `body` toward the matching rows of `targets` with the one-sided spring 0.5 * k * V_node * "
    "|x - t|^2, where V_node is the lumped nodal volume -- so `k` is a stiffness density (Pa) and the condition is "
    "mesh-resolution-independent. Works on any body whose vertices are nodal DOFs (FEM solid, shell, rod). Returns "
    "the pin entity. Use this when the body is also tracked by IPC contact -- hard Dirichlet would silently violate "
    "the barrier.")
LOAD_DOC = (
    "Attach a Neumann surface load to `body`: prescribe per-face `tractions` (`|load_faces| x 3`, Pa, world frame; "
    "row k the traction on `load_faces[k]`) over `load_faces` (indices into the body's boundary-surface triangles). "
    "Use np.tile(t, (len(load_faces), 1)) for a load that is the same on every face. Dead load -- world-frame "
    "traction over the rest area, discretization-agnostic and contact-free. Call before the first step. Returns the "
    "load entity, a child of `body`; a body may carry several, each retargeted with "
    "boundary_conditions.set_tractions(world, load, ...).")
CAVITY_DOC = (
    "Drive the volume enclosed by `faces` (indices into the body's boundary-surface triangles, e.g. one component of "
    "quoril.triangle_components) with a gauge pressure (Pa): the conservative potential -pressure * V(x), a follower "
    "pressure on the cavity walls. The faces must close; an internal void of a solid and a closed shell both work, "
    "whichever way they are wound. Returns the cavity entity.")
CABLE_DOC = (
    "Attach a cable (tendon) to `body` through rest-space `points` ((n >= 2, 3), meters, path order). Each point "
    "moves as the body interpolates it, so the cable can run through the interior or along the skin. FEM (any "
    "element), embedded, affine and subspace bodies take points inside their rest volume, shells points on their "
    "rest midsurface; rods and MPM carry no cable. `mode` (CableMode.Tension, the default, or CableMode.Length) is "
    "fixed for the cable's life. `stiffness` is its axial stiffness EA / L0 (N/m), read by the Length mode; the "
    "default is a 0.5 mm nylon tendon about 4 cm long. The cable starts slack: zero tension, or a target length "
    "equal to its rest length. Returns the cable entity.")

# name: (parameters as (name, type, default or None), return type, docstring or None), in registration order.
FUNCTIONS = {
    "stitch": ([("follower", "int"), ("verts", SEQ), ("anchor", "int")], "None", STITCH_DOC),
    "attach": ([("follower", "int"), ("follower_verts", SEQ), ("anchor", "int"), ("stiffness", "float", 1000000.0)],
               "None", ATTACH_DOC),
    "pin_to_target": ([("body", "int"), ("nodes", SEQ), ("targets", RO3), ("stiffness", "float")], "int", PIN_DOC),
    "set_pin_targets": ([("pin", "int"), ("targets", RO3)], "None",
                        "Update a pin's targets, shape (len(nodes), 3). `pin` is a handle from pin_to_target. Takes "
                        "effect on the next step."),
    "set_pin_stiffness": ([("pin", "int"), ("stiffness", "float")], "None",
                          "Update a pin's stiffness (Pa). Takes effect on the next step."),
    "pin_nodes": ([("pin", "int")], "list[int]", None),
    "pin_targets": ([("pin", "int")], ROWS3, None),
    "pin_stiffness": ([("pin", "int")], "float", None),
    "pin_forces": ([("pin", "int")], ROWS3,
                   "Per-node spring force k * V * (x - t) from the last accepted step, as a (len(nodes), 3) array. "
                   "Zero before the first step."),
    "pin_total_force": ([("pin", "int")], "tuple[float, float, float]",
                        "Sum of per-node forces for the given pin as a 3-tuple."),
    "num_pins": ([("body", "int")], "int", "Number of spring pins attached to a body."),
    "set_tractions": ([("load", "int"), ("tractions", ROWS3)], "None",
                      "Replace the load's whole field: `num_faces x 3`, row k the traction on `load_faces[k]`. Takes "
                      "effect on the next step."),
    "tractions": ([("load", "int")], ROWS3, "The load's current per-face tractions, `num_faces x 3` (Pa, world frame)."),
    "num_loaded_faces": ([("load", "int")], "int", "Faces the load's traction field spans (rows of `tractions`)."),
    "attach_surface_load": ([("body", "int"), ("load_faces", SEQ), ("tractions", ROWS3)], "int", LOAD_DOC),
    "add_pressure_cavity": ([("body", "int"), ("faces", SEQ), ("pressure", "float", 0.0)], "int", CAVITY_DOC),
    "set_cavity_pressure": ([("cavity", "int"), ("pressure", "float")], "None",
                            "Set a cavity's gauge pressure (Pa). Takes effect on the next step."),
    "cavity_volume": ([("cavity", "int")], "float",
                      "Volume (m^3) the cavity encloses at the last accepted step. Raises before the first step."),
    "add_cable": ([("body", "int"), ("points", ROWS3), ("mode", MODE, bc.CableMode.Tension),
                   ("stiffness", "float", 10000.0)], "int", CABLE_DOC),
    "set_cable_tension": ([("cable", "int"), ("tension", "float")], "None",
                          "Set a Tension cable's tension (N, >= 0): energy T * L. Takes effect on the next step; raises "
                          "for a Length cable."),
    "set_cable_length": ([("cable", "int"), ("length", "float")], "None",
                         "Set a Length cable's target length (m): a winch sets its rest length to `length`, so energy "
                         "0.5 * k * max(L - length, 0)^2 with the cable's stiffness k; it goes slack once shorter. "
                         "Takes effect on the next step; raises for a Tension cable."),
    "cable_mode": ([("cable", "int")], MODE, None),
    "cable_length": ([("cable", "int")], "float",
                     "Path length at the last accepted step (m); the rest length before the first."),
    "cable_tension": ([("cable", "int")], "float", "Tension at the last accepted step (N); 0 before the first."),
    "cable_points": ([("cable", "int")], ROWS3,
                     "World positions of the cable points at the last accepted step, (n, 3); the rest points before "
                     "the first."),
    "num_cables": ([("body", "int")], "int", "Number of cables attached to a body."),
}

TIGHT = q.NewtonConfig(tolerance=1e-7, criterion=q.ConvergenceCriterion.GradientInfNorm, max_iters=50)
LINEAR = q.Corotational(youngs_modulus=1e6, poisson_ratio=0.0)  # uniaxial stress is linear in the strain


def static_world(gravity=(0.0, 0.0, 0.0)):
    return q.World(time_stepping="static", gravity=gravity, newton=TIGHT)


def bar(w, size, cells, material=LINEAR, clamp=True, offset=(0.0, 0.0, 0.0)):
    mesh = q.make_beam_hex_mesh(size, cells)
    if any(offset):
        mesh = q.make_hex_mesh(mesh.vertices + np.asarray(offset), mesh.hexes)
    body = q.fem.add_hex_solid(w, mesh, material, 1000.0)
    if clamp:
        q.fem.pin_face(w, body, 0, offset[0])
    return body, mesh


def faces_at(w, body, axis, coord):
    x = q.fem.read_positions(w, body)
    F = q.fem.read_surface_triangles(w, body)
    return [k for k, f in enumerate(F) if np.allclose(x[f, axis], coord)]


def enclosed_volume(x, F):
    return float(np.einsum("ij,ij->i", x[F[:, 0]], np.cross(x[F[:, 1]], x[F[:, 2]])).sum() / 6.0)


# ---- the submodule's face -------------------------------------------------------------------------------------------


def test_submodule_registration():
    import quoril

    assert bc.__doc__ == ("Boundary conditions: Dirichlet (stitch, attach, soft pins) + Neumann (surface loads, "
                          "pressure cavities) + cable actuation.")
    assert quoril.boundary_conditions.add_cable is bc.add_cable
    public = [n for n in bc.__dict__ if not n.startswith("_")]
    funcs = [n for n in public if n != "CableMode"]
    assert funcs == list(FUNCTIONS)
    assert public.index("CableMode") == public.index("cavity_volume") + 1
    assert [(m.name, m.value) for m in bc.CableMode] == [("Tension", 0), ("Length", 1)]
    assert not isinstance(bc.CableMode.Tension, int)


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_defaults_and_docstring(name):
    params, ret, doc = FUNCTIONS[name]
    fn = getattr(bc, name)
    (sig, fdoc, defaults), = fn.__nb_signature__
    rendered, k = [f"world: {W}"], 0
    for p in params:
        if len(p) == 3:
            rendered.append(f"{p[0]}: {p[1]} = \\{k}")
            k += 1
        else:
            rendered.append(f"{p[0]}: {p[1]}")
    assert sig == f"def {name}({', '.join(rendered)}) -> {ret}"
    expected_defaults = tuple(p[2] for p in params if len(p) == 3)
    if expected_defaults:
        assert defaults == expected_defaults
        assert all(type(a) is type(b) for a, b in zip(defaults, expected_defaults))
        # made once, at registration
        assert fn.__nb_signature__[0][2][0] is defaults[0]
    else:
        assert defaults is None
    assert fdoc == doc
    if doc is not None:
        assert doc_text(fn) == doc


# ---- defaults and argument conversion -------------------------------------------------------------------------------


@pytest.fixture
def cube():
    w = q.World()
    body, mesh = bar(w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False)
    return w, body, mesh


def test_defaults_reach_the_core(cube):
    w, body, mesh = cube
    other, _ = bar(w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False, offset=(1.0, 0.0, 0.0))
    # Only subspace bodies can follow a penalty bond: a FEM follower is refused at the call.
    with pytest.raises(ValueError, match="is a FEM solid, which cannot follow an attach bond: only a subspace body can"):
        bc.attach(w, other, [0, 2], body)
    assert bc.stitch(w, follower=other, verts=(4, 6), anchor=body) is None
    pts = np.array([[0.1, 0.5, 0.5], [0.9, 0.5, 0.5]])
    cable = bc.add_cable(w, body, pts)
    assert bc.cable_mode(w, cable) is bc.CableMode.Tension
    length = bc.add_cable(w, body, pts, 1)
    assert bc.cable_mode(w, length) is bc.CableMode.Length
    assert bc.cable_length(w, length) == pytest.approx(0.8)
    F = q.fem.read_surface_triangles(w, body)
    cav = bc.add_pressure_cavity(w, body, list(range(len(F))))
    assert cav >= 0 and w.alive(cav)
    # every argument may be given by keyword
    pin = bc.pin_to_target(world=w, body=body, nodes=[1], targets=np.ones((1, 3)), stiffness=2.0)
    assert bc.pin_stiffness(world=w, pin=pin) == 2.0
    assert bc.num_cables(w, body) == 2 and bc.num_pins(w, body) == 1


def test_pin_reads_before_the_first_step(cube):
    w, body, mesh = cube
    targets = mesh.vertices[[3, 0, 3]] + 0.5
    pin = bc.pin_to_target(w, body, (3, 0, 3), targets, 1e3)
    nodes = bc.pin_nodes(w, pin)
    assert type(nodes) is list and nodes == [3, 0, 3]
    got = bc.pin_targets(w, pin)
    assert got.dtype == np.float64 and got.shape == (3, 3) and got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_array_equal(got, targets)
    got[:] = 99.0  # a copy: the pin does not move
    np.testing.assert_array_equal(bc.pin_targets(w, pin), targets)
    forces = bc.pin_forces(w, pin)
    assert forces.shape == (3, 3) and not forces.any()
    assert bc.pin_total_force(w, pin) == (0.0, 0.0, 0.0)
    assert bc.pin_stiffness(w, pin) == 1000.0
    bc.set_pin_stiffness(w, pin, 7)
    bc.set_pin_targets(w, pin, np.zeros((3, 3), dtype=np.int64))
    assert bc.pin_stiffness(w, pin) == 7.0 and not bc.pin_targets(w, pin).any()


@pytest.mark.parametrize("targets", [
    np.arange(6.0).reshape(2, 3),
    np.arange(12.0).reshape(4, 3)[::2],              # row stride
    np.asfortranarray(np.arange(6.0).reshape(2, 3)),  # column-major
    np.arange(12.0).reshape(2, 6)[:, ::2],           # element stride: converted
    np.arange(6).reshape(2, 3),                      # int64: converted
    np.arange(6, dtype=np.float32).reshape(2, 3),
])
def test_pin_targets_accept_any_float_block(cube, targets):
    w, body, _ = cube
    ro = np.array(targets)
    ro.setflags(write=False)
    for t in (targets, ro):
        pin = bc.pin_to_target(w, body, [0, 1], t, 1.0)
        np.testing.assert_array_equal(bc.pin_targets(w, pin), np.asarray(t, dtype=float))


def test_arrays_and_lists_are_copies(cube):
    w, body, _ = cube
    F = q.fem.read_surface_triangles(w, body)
    t = np.tile([1.0, 2.0, 3.0], (2, 1))
    faces = [0, 1]
    load = bc.attach_surface_load(w, body, faces, t)
    t[:] = 0.0
    faces.append(5)
    assert bc.num_loaded_faces(w, load) == 2
    got = bc.tractions(w, load)
    np.testing.assert_array_equal(got, np.tile([1.0, 2.0, 3.0], (2, 1)))
    got[:] = -1.0
    np.testing.assert_array_equal(bc.tractions(w, load), np.tile([1.0, 2.0, 3.0], (2, 1)))
    bc.set_tractions(w, load, np.asfortranarray(np.eye(3)[:2]))
    np.testing.assert_array_equal(bc.tractions(w, load), np.eye(3)[:2])
    pts = np.array([[0.2, 0.2, 0.2], [0.8, 0.8, 0.8]])
    cable = bc.add_cable(w, body, pts)
    out = bc.cable_points(w, cable)
    out[:] = 0.0
    np.testing.assert_array_equal(bc.cable_points(w, cable), pts)
    assert len(F) == 12


TYPE_ERRORS = [
    ("negative handle", lambda w, b, p: bc.pin_stiffness(w, -1)),
    ("handle past 32 bits", lambda w, b, p: bc.pin_stiffness(w, 2**32)),
    ("float handle", lambda w, b, p: bc.pin_stiffness(w, float(p))),
    ("None world", lambda w, b, p: bc.num_pins(None, b)),
    ("None argument", lambda w, b, p: bc.pin_to_target(w, b, None, np.zeros((1, 3)), 1.0)),
    ("targets as list", lambda w, b, p: bc.pin_to_target(w, b, [0], [[0.0, 0.0, 0.0]], 1.0)),
    ("targets (n, 2)", lambda w, b, p: bc.pin_to_target(w, b, [0], np.zeros((1, 2)), 1.0)),
    ("flat targets", lambda w, b, p: bc.pin_to_target(w, b, [0], np.zeros(3), 1.0)),
    ("nodes as str", lambda w, b, p: bc.pin_to_target(w, b, "0", np.zeros((1, 3)), 1.0)),
    ("nodes as bytes", lambda w, b, p: bc.pin_to_target(w, b, b"\x00", np.zeros((1, 3)), 1.0)),
    ("float node", lambda w, b, p: bc.pin_to_target(w, b, [0.0], np.zeros((1, 3)), 1.0)),
    ("node past int32", lambda w, b, p: bc.pin_to_target(w, b, [2**31], np.zeros((1, 3)), 1.0)),
    ("string stiffness", lambda w, b, p: bc.set_pin_stiffness(w, p, "1.0")),
    ("mode 2", lambda w, b, p: bc.add_cable(w, b, np.eye(3), 2)),
    ("mode as str", lambda w, b, p: bc.add_cable(w, b, np.eye(3), "Length")),
    ("3-d points", lambda w, b, p: bc.add_cable(w, b, np.zeros((2, 3, 1)))),
    ("tractions (n, 4)", lambda w, b, p: bc.attach_surface_load(w, b, [0], np.zeros((1, 4)))),
    ("unknown keyword", lambda w, b, p: bc.attach(w, b, [0], b, stiff=1.0)),
    ("missing argument", lambda w, b, p: bc.set_pin_targets(w, p)),
]


@pytest.mark.parametrize("call", [c for _, c in TYPE_ERRORS], ids=[n for n, _ in TYPE_ERRORS])
def test_conversion_failures_are_type_errors(cube, call):
    w, body, _ = cube
    pin = bc.pin_to_target(w, body, [0], np.zeros((1, 3)), 1.0)
    with pytest.raises(TypeError):
        call(w, body, pin)
    # nothing ran
    assert bc.num_pins(w, body) == 1 and bc.num_cables(w, body) == 0
    assert bc.pin_stiffness(w, pin) == 1.0


def test_scalars_take_numbers_of_any_kind(cube):
    w, body, _ = cube
    pin = bc.pin_to_target(w, body, range(2), np.zeros((2, 3)), np.float32(2.0))
    assert bc.pin_nodes(w, pin) == [0, 1]
    for value in (3, np.int64(4), np.float64(5.5)):
        bc.set_pin_stiffness(w, pin, value)
        assert bc.pin_stiffness(w, pin) == float(value)
    assert bc.pin_nodes(w, np.uint32(pin)) == [0, 1]


# ---- errors of the core -------------------------------------------------------------------------------------------

P = "boundary_conditions::"
# Said of every follower that is not a subspace body, with the calls that bond or hold its vertices instead.
CANNOT_FOLLOW = ("which cannot follow an attach bond: only a subspace body can (the bond is a spring from its nodes, "
                 "which move with its reduced coordinates). To bond the vertices of a FEM solid, shell or rod onto "
                 "another body use boundary_conditions.stitch; to hold a body's vertices near targets with springs "
                 "use boundary_conditions.pin_to_target")
CORE_ERRORS = [
    (lambda e: bc.pin_to_target(e.w, e.b, [], np.zeros((0, 3)), 1.0), ValueError,
     P + "pin_to_target: nodes must be non-empty"),
    (lambda e: bc.pin_to_target(e.w, e.b, [0, 1], np.zeros((3, 3)), 1.0), ValueError,
     P + "pin_to_target: targets must have shape (len(nodes), 3)"),
    (lambda e: bc.pin_to_target(e.w, e.b, [0], np.zeros((1, 3)), 0.0), ValueError,
     P + "pin_to_target: stiffness must be > 0"),
    (lambda e: bc.pin_to_target(e.w, e.b, [0], np.zeros((1, 3)), float("nan")), ValueError,
     P + "pin_to_target: stiffness must be > 0"),
    (lambda e: bc.pin_to_target(e.w, e.b, [8], np.zeros((1, 3)), 1.0), ValueError,
     P + "pin_to_target: node index out of range"),
    (lambda e: bc.pin_to_target(e.w, e.b, [-1], np.zeros((1, 3)), 1.0), ValueError,
     P + "pin_to_target: node index out of range"),
    (lambda e: bc.set_pin_targets(e.w, e.pin, np.zeros((2, 3))), ValueError,
     P + "set_pin_targets: shape mismatch (expected (len(nodes), 3))"),
    (lambda e: bc.set_pin_stiffness(e.w, e.pin, -1.0), ValueError, P + "set_pin_stiffness: stiffness must be > 0"),
    (lambda e: bc.set_tractions(e.w, e.load, np.zeros((2, 3))), RuntimeError,
     P + "set_tractions: expected one row per loaded face"),
    (lambda e: bc.attach_surface_load(e.w, e.b, [], np.zeros((0, 3))), RuntimeError,
     "attach_surface_load: load_faces is empty"),
    (lambda e: bc.attach_surface_load(e.w, e.b, [0, 1], np.zeros((1, 3))), RuntimeError,
     "attach_surface_load: expected one traction row per load face"),
    (lambda e: bc.add_pressure_cavity(e.w, e.b, [0], float("inf")), ValueError,
     "boundary_conditions: cavity pressure must be finite"),
    (lambda e: bc.add_pressure_cavity(e.w, e.b, [], 1.0), ValueError,
     P + "add_pressure_cavity: faces must be non-empty"),
    (lambda e: bc.set_cavity_pressure(e.w, e.cavity, float("nan")), ValueError,
     "boundary_conditions: cavity pressure must be finite"),
    (lambda e: bc.cavity_volume(e.w, e.cavity), RuntimeError,
     P + "cavity_volume: no step taken yet -- the volume is measured at each accepted step"),
    (lambda e: bc.add_cable(e.w, e.b, np.zeros((1, 3))), ValueError,
     P + "add_cable: points must have shape (n >= 2, 3)"),
    (lambda e: bc.add_cable(e.w, e.b, np.eye(3), stiffness=0.0), ValueError, P + "add_cable: stiffness must be > 0"),
    (lambda e: bc.set_cable_tension(e.w, e.cable, -1.0), ValueError,
     P + "set_cable_tension: tension must be >= 0 (a cable only pulls)"),
    (lambda e: bc.set_cable_tension(e.w, e.length_cable, 1.0), ValueError,
     P + "set_cable_tension: Entity{%(length_cable)d} is a Length cable; drive it with set_cable_length"),
    (lambda e: bc.set_cable_length(e.w, e.length_cable, -0.5), ValueError,
     P + "set_cable_length: target_length must be >= 0"),
    (lambda e: bc.set_cable_length(e.w, e.cable, 0.5), ValueError,
     P + "set_cable_length: Entity{%(cable)d} is a Tension cable; drive it with set_cable_tension"),
    (lambda e: bc.stitch(e.w, e.b, [9], e.b2), ValueError, P + "stitch: vertex index out of range"),
    # missing components and dead handles
    (lambda e: bc.pin_stiffness(e.w, e.cavity), RuntimeError, "Entity{%(cavity)d} has no SpringPin"),
    (lambda e: bc.cable_mode(e.w, e.load), RuntimeError, "Entity{%(load)d} has no Cable"),
    (lambda e: bc.tractions(e.w, e.pin), RuntimeError, "Entity{%(pin)d} has no SurfaceLoad"),
    (lambda e: bc.pin_to_target(e.w, e.pin, [0], np.zeros((1, 3)), 1.0), RuntimeError, "Entity{%(pin)d} has no BodyTag"),
    (lambda e: bc.pin_forces(e.w, 4000000000), RuntimeError, "Entity{4000000000} is not an entity of this world"),
    (lambda e: bc.add_cable(e.w, 12345, np.eye(3)), RuntimeError, "Entity{12345} is not an entity of this world"),
    (lambda e: bc.stitch(e.w, e.b, [0], 999), RuntimeError, "Entity{999} is not an entity of this world"),
]


class Env:
    def __init__(self):
        self.w = q.World()
        self.b, _ = bar(self.w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False)
        self.b2, _ = bar(self.w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False)
        self.pin = bc.pin_to_target(self.w, self.b, [0], np.zeros((1, 3)), 1.0)
        self.load = bc.attach_surface_load(self.w, self.b, [0], np.ones((1, 3)))
        self.cavity = bc.add_pressure_cavity(self.w, self.b, list(range(12)), 2.0)  # the whole closed box
        self.cable = bc.add_cable(self.w, self.b, np.array([[0.1, 0.1, 0.1], [0.9, 0.9, 0.9]]))
        self.length_cable = bc.add_cable(self.w, self.b, np.array([[0.1, 0.1, 0.1], [0.9, 0.9, 0.9]]),
                                         bc.CableMode.Length)

    def state(self):
        return (bc.num_pins(self.w, self.b), bc.num_cables(self.w, self.b), bc.pin_stiffness(self.w, self.pin),
                bc.pin_targets(self.w, self.pin).tolist(), bc.tractions(self.w, self.load).tolist(),
                bc.cable_length(self.w, self.length_cable), self.w.alive(self.b))


@pytest.mark.parametrize("case", range(len(CORE_ERRORS)))
def test_core_errors_keep_their_messages_and_leave_state_alone(case):
    call, kind, message = CORE_ERRORS[case]
    e = Env()
    before = e.state()
    with pytest.raises(kind) as info:
        call(e)
    assert str(info.value) == message % vars(e)
    assert e.state() == before


def test_counts_validate_nothing():
    e = Env()
    assert bc.num_pins(e.w, e.b2) == 0 and bc.num_cables(e.w, e.b2) == 0
    assert bc.num_pins(e.w, 4000000000) == 0 and bc.num_cables(e.w, e.pin) == 0
    assert bc.num_pins(e.w, e.b) == 1 and bc.num_cables(e.w, e.b) == 2


# ---- scenes -------------------------------------------------------------------------------------------------------


def test_spring_pins_carry_the_weight_of_a_body():
    # Every node pinned with equal k V: the body translates rigidly by rho g / k
    # and the pins together carry the body's weight M g.
    rho, k, g = 1000.0, 1e6, 9.81
    w = static_world(gravity=(0.0, 0.0, -g))
    body, mesh = bar(w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False)
    pin = bc.pin_to_target(w, body, list(range(8)), mesh.vertices, k)
    w.step()
    x = q.fem.read_positions(w, body)
    np.testing.assert_allclose(x - mesh.vertices, np.tile([0.0, 0.0, -rho * g / k], (8, 1)), atol=1e-12)
    forces = bc.pin_forces(w, pin)
    np.testing.assert_allclose(forces, k * 0.125 * (x - mesh.vertices), atol=1e-9)
    total = bc.pin_total_force(w, pin)
    assert all(type(c) is float for c in total)
    np.testing.assert_allclose(total, (0.0, 0.0, -rho * 1.0 * g), atol=1e-8)
    # the tuple is the column sum taken row by row from 0.0
    expect = [0.0, 0.0, 0.0]
    for row in forces:
        for c in range(3):
            expect[c] += float(row[c])
    assert total == tuple(expect)


def test_spring_pins_pull_a_body_to_moving_targets():
    w = static_world()
    body, mesh = bar(w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False)
    shift = np.array([0.05, -0.02, 0.1])
    pin = bc.pin_to_target(w, body, list(range(8)), mesh.vertices + shift, 1e5)
    w.step()
    np.testing.assert_allclose(q.fem.read_positions(w, body), mesh.vertices + shift, atol=1e-9)
    np.testing.assert_allclose(bc.pin_forces(w, pin), 0.0, atol=1e-6)
    # retargeting takes effect on the next step
    bc.set_pin_targets(w, pin, mesh.vertices - shift)
    np.testing.assert_allclose(q.fem.read_positions(w, body), mesh.vertices + shift, atol=1e-9)
    w.step()
    np.testing.assert_allclose(q.fem.read_positions(w, body), mesh.vertices - shift, atol=1e-9)


def test_surface_load_stretches_a_bar_by_tL_over_E():
    L, t, E = 2.0, 1e4, 1e6
    w = static_world()
    body, mesh = bar(w, (L, 0.5, 0.5), (4, 1, 1))
    end = faces_at(w, body, 0, L)
    assert len(end) == 2
    load = bc.attach_surface_load(w, body, end, np.tile([t, 0.0, 0.0], (len(end), 1)))
    w.step()
    x = q.fem.read_positions(w, body)
    tip = mesh.vertices[:, 0] == L
    stretch = (x - mesh.vertices)[tip, 0].mean()
    assert stretch == pytest.approx(t * L / E, rel=1e-3)
    # doubling the traction doubles the stretch (linear for this material at small strain)
    bc.set_tractions(w, load, np.tile([2 * t, 0.0, 0.0], (len(end), 1)))
    w.step()
    x2 = q.fem.read_positions(w, body)
    assert (x2 - mesh.vertices)[tip, 0].mean() == pytest.approx(2 * t * L / E, rel=2e-3)
    assert bc.num_loaded_faces(w, load) == 2


def test_pressure_cavity_inflates_a_closed_surface():
    w = static_world()
    body, mesh = bar(w, (1.0, 1.0, 1.0), (2, 2, 2))
    F = q.fem.read_surface_triangles(w, body)
    cavity = bc.add_pressure_cavity(w, body, list(range(len(F))))
    w.step()
    assert bc.cavity_volume(w, cavity) == pytest.approx(1.0, abs=1e-12)  # no pressure: the rest volume
    volumes = []
    for p in (1e4, 3e4):
        bc.set_cavity_pressure(w, cavity, p)
        w.step()
        x = q.fem.read_positions(w, body)
        v = bc.cavity_volume(w, cavity)
        assert v == pytest.approx(enclosed_volume(x, F), rel=1e-12)
        volumes.append(v)
    # The free faces strain by about p / E each (nu = 0), the clamped one not at all.
    assert 1.0 < volumes[0] < volumes[1] < (1 + 3e4 / 1e6) ** 3
    assert volumes[0] - 1.0 > 1e4 / 1e6


def test_tension_cable_compresses_a_bar():
    L, T, EA = 2.0, 100.0, 1e6  # unit cross-section
    w = static_world()
    body, _ = bar(w, (L, 1.0, 1.0), (4, 1, 1))
    pts = np.array([[0.0, 0.5, 0.5], [L, 0.5, 0.5]])
    cable = bc.add_cable(w, body, pts)
    assert (bc.cable_length(w, cable), bc.cable_tension(w, cable)) == (L, 0.0)
    np.testing.assert_array_equal(bc.cable_points(w, cable), pts)
    bc.set_cable_tension(w, cable, T)
    w.step()
    assert bc.cable_tension(w, cable) == pytest.approx(T)
    assert bc.cable_length(w, cable) == pytest.approx(L * (1 - T / EA), rel=1e-9)
    np.testing.assert_allclose(bc.cable_points(w, cable), [[0.0, 0.5, 0.5], [L * (1 - T / EA), 0.5, 0.5]],
                               atol=1e-9)


def test_length_cable_winches_a_bar_in_series_with_its_stiffness():
    L, EA, k, target = 2.0, 1e6, 1e5, 1.9
    w = static_world()
    body, _ = bar(w, (L, 1.0, 1.0), (4, 1, 1))
    cable = bc.add_cable(w, body, np.array([[0.0, 0.5, 0.5], [L, 0.5, 0.5]]), bc.CableMode.Length, k)
    w.step()  # starts slack
    assert bc.cable_tension(w, cable) == 0.0 and bc.cable_length(w, cable) == pytest.approx(L)
    bc.set_cable_length(w, cable, target)
    w.step()
    T = k * (L - target) / (1 + k * L / EA)
    assert bc.cable_tension(w, cable) == pytest.approx(T, rel=1e-9)
    assert bc.cable_length(w, cable) == pytest.approx(L - T * L / EA, rel=1e-9)


def stitched_pair(w, join):
    material = q.Corotational(youngs_modulus=1e6, poisson_ratio=0.3)
    anchor, am = bar(w, (1.0, 0.5, 0.5), (2, 1, 1), material)
    follower, fm = bar(w, (1.0, 0.5, 0.5), (2, 1, 1), material, clamp=False, offset=(1.0, 0.0, 0.0))
    shared = [i for i, v in enumerate(fm.vertices) if v[0] == 1.0]
    join(w, follower, shared, anchor)
    return anchor, am, follower, fm


def test_stitched_bodies_hang_like_one_body():
    whole = static_world(gravity=(0.0, 0.0, -9.81))
    one, om = bar(whole, (2.0, 0.5, 0.5), (4, 1, 1), q.Corotational(youngs_modulus=1e6, poisson_ratio=0.3))
    whole.step()
    x_one = q.fem.read_positions(whole, one)
    assert x_one[:, 2].min() < -0.01  # it does sag

    w = static_world(gravity=(0.0, 0.0, -9.81))
    anchor, am, follower, fm = stitched_pair(w, bc.stitch)
    w.step()
    rest = np.vstack([am.vertices, fm.vertices])
    x = np.vstack([q.fem.read_positions(w, anchor), q.fem.read_positions(w, follower)])
    nearest = [int(np.argmin(np.linalg.norm(rest - v, axis=1))) for v in om.vertices]
    np.testing.assert_allclose(x[nearest], x_one, atol=1e-7)
    # the stitched follower nodes ride exactly on the anchor's coincident nodes
    xa, xf = q.fem.read_positions(w, anchor), q.fem.read_positions(w, follower)
    for i, v in enumerate(fm.vertices):
        if v[0] == 1.0:
            j = int(np.argmin(np.linalg.norm(am.vertices - v, axis=1)))
            np.testing.assert_allclose(xf[i], xa[j], atol=1e-12)


def test_creating_after_the_first_step_is_refused_at_the_call():
    w = static_world()
    body, mesh = bar(w, (1.0, 1.0, 1.0), (1, 1, 1))
    w.step()
    with pytest.raises(RuntimeError, match="^boundary_conditions::pin_to_target: the world's structure is fixed "
                                           "after its first step"):
        bc.pin_to_target(w, body, [7], mesh.vertices[[7]], 1.0)
    assert bc.num_pins(w, body) == 0
    w.step()


# ---- bad values are refused at the call ---------------------------------------------------------------------------

NAN, INF = float("nan"), float("inf")
PATH = np.array([[0.2, 0.5, 0.5], [0.8, 0.5, 0.5]])


def with_value(a, index, value):
    a = np.array(a, dtype=float)
    a[index] = value
    return a


TET_V = np.array([[0.0, -3.0, 0.0], [1.0, -3.0, 0.0], [0.0, -2.0, 0.0], [0.0, -3.0, 1.0]])
TET_F = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.int32)


class Falling:
    """A cube carrying a pin, a load, a cavity and two cables, a shell sheet, an affine tetrahedron and a rod beside
    it, and a control cube that nothing refers to, all falling."""

    def __init__(self):
        self.w = q.World(timestep=0.01)
        self.b, mesh = bar(self.w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False)
        self.control, _ = bar(self.w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False, offset=(3.0, 0.0, 0.0))
        V = np.array([[-3.0, 0.0, 0.0], [-2.0, 0.0, 0.0], [-2.0, 1.0, 0.0], [-3.0, 1.0, 0.0]])
        self.sheet = q.shells.add_shell(self.w, V, np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32),
                                        q.shells.ShellConfig())
        self.tet = q.affine.add_affine_body(self.w, TET_V, TET_F)
        self.rod = q.rods.add_rod(self.w, np.array([[0.0, 5.0, 0.0], [0.5, 5.0, 0.0], [1.0, 5.0, 0.0]]),
                                  q.rods.RodMaterial())
        self.pin = bc.pin_to_target(self.w, self.b, [0, 1], mesh.vertices[:2], 10.0)
        self.load = bc.attach_surface_load(self.w, self.b, [0], np.zeros((1, 3)))
        faces = list(range(len(q.fem.read_surface_triangles(self.w, self.b))))
        self.cavity = bc.add_pressure_cavity(self.w, self.b, faces)
        self.cable = bc.add_cable(self.w, self.b, PATH, stiffness=100.0)
        self.length_cable = bc.add_cable(self.w, self.b, PATH, bc.CableMode.Length, 100.0)

    def state(self):
        return ([h for h in range(64) if self.w.alive(h)], bc.pin_targets(self.w, self.pin).tolist(),
                bc.pin_stiffness(self.w, self.pin), bc.tractions(self.w, self.load).tolist(),
                [bc.num_pins(self.w, b) for b in (self.b, self.sheet, self.tet, self.rod, self.control)],
                [bc.num_cables(self.w, b) for b in (self.b, self.sheet, self.tet, self.rod, self.control)])

    def positions(self):
        return q.fem.read_positions(self.w, self.control), q.fem.read_positions(self.w, self.b)


def overflowing_path():
    p = PATH.copy()
    p[:, 0] = [-1e308, 1e308]
    return p


REFUSALS = [
    ("pin target NaN", lambda e: bc.pin_to_target(e.w, e.b, [0, 1], with_value(np.zeros((2, 3)), (1, 2), NAN), 1.0),
     P + "pin_to_target: targets must be finite (row 1 is not)"),
    ("pin target inf", lambda e: bc.pin_to_target(e.w, e.b, [0], with_value(np.zeros((1, 3)), (0, 0), -INF), 1.0),
     P + "pin_to_target: targets must be finite (row 0 is not)"),
    ("pin stiffness inf", lambda e: bc.pin_to_target(e.w, e.b, [0], np.zeros((1, 3)), INF),
     P + "pin_to_target: stiffness must be finite"),
    ("pin stiffness 1e300", lambda e: bc.pin_to_target(e.w, e.b, [0], np.zeros((1, 3)), 1e300),
     P + "pin_to_target: stiffness 1e+300 gives a pin force that overflows the energy (it must stay below "
         "1.341e+154)"),
    ("set_pin_stiffness 1e200", lambda e: bc.set_pin_stiffness(e.w, e.pin, 1e200),
     P + "set_pin_stiffness: stiffness 1e+200 gives a pin force that overflows the energy (it must stay below "
         "1.341e+154)"),
    ("set_pin_targets NaN", lambda e: bc.set_pin_targets(e.w, e.pin, with_value(np.zeros((2, 3)), (0, 1), NAN)),
     P + "set_pin_targets: targets must be finite (row 0 is not)"),
    ("set_pin_stiffness inf", lambda e: bc.set_pin_stiffness(e.w, e.pin, INF),
     P + "set_pin_stiffness: stiffness must be finite"),
    ("set_pin_stiffness NaN", lambda e: bc.set_pin_stiffness(e.w, e.pin, NAN),
     P + "set_pin_stiffness: stiffness must be > 0"),
    ("traction NaN", lambda e: bc.attach_surface_load(e.w, e.b, [0, 1], with_value(np.zeros((2, 3)), (1, 0), NAN)),
     "attach_surface_load: tractions must be finite (row 1 is not)"),
    ("traction inf", lambda e: bc.attach_surface_load(e.w, e.b, [0], with_value(np.zeros((1, 3)), (0, 2), INF)),
     "attach_surface_load: tractions must be finite (row 0 is not)"),
    ("negative load face", lambda e: bc.attach_surface_load(e.w, e.b, [0, -1], np.zeros((2, 3))),
     "surface load: load_face index out of range for the loaded body"),
    ("load face past a shell's triangles", lambda e: bc.attach_surface_load(e.w, e.sheet, [2], np.zeros((1, 3))),
     "surface load: load_face index out of range for the loaded body"),
    ("set_tractions inf", lambda e: bc.set_tractions(e.w, e.load, with_value(np.zeros((1, 3)), (0, 1), INF)),
     P + "set_tractions: tractions must be finite (row 0 is not)"),
    ("negative cavity face", lambda e: bc.add_pressure_cavity(e.w, e.b, [-3], 1.0),
     "pressure cavity: face index out of range for the body's boundary surface"),
    ("cavity face past a shell's triangles", lambda e: bc.add_pressure_cavity(e.w, e.sheet, [0, 1, 2], 1.0),
     "pressure cavity: face index out of range for the body's boundary surface"),
    ("open shell cavity", lambda e: bc.add_pressure_cavity(e.w, e.sheet, [0, 1], 1.0),
     "pressure cavity: require_closed_oriented: the faces do not close -- an edge borders only one triangle "
     "(triangle 0)"),
    ("cavity pressure inf", lambda e: bc.set_cavity_pressure(e.w, e.cavity, -INF),
     "boundary_conditions: cavity pressure must be finite"),
    ("cable point NaN", lambda e: bc.add_cable(e.w, e.b, with_value(PATH, (1, 1), NAN)),
     P + "add_cable: points must be finite (row 1 is not)"),
    ("cable point inf", lambda e: bc.add_cable(e.w, e.b, with_value(PATH, (0, 0), INF)),
     P + "add_cable: points must be finite (row 0 is not)"),
    ("cable rest length overflows", lambda e: bc.add_cable(e.w, e.b, overflowing_path()),
     P + "add_cable: points span a rest length that is not finite"),
    ("cable point off a shell", lambda e: bc.add_cable(e.w, e.sheet, np.array([[-2.5, 0.5, 0.0], [-2.5, 0.5, 0.1]])),
     "shells::locate_on_midsurface: point 1 lies off the body's rest midsurface"),
    ("cable stiffness inf", lambda e: bc.add_cable(e.w, e.b, PATH, bc.CableMode.Length, INF),
     P + "add_cable: stiffness must be finite"),
    ("cable tension inf", lambda e: bc.set_cable_tension(e.w, e.cable, INF),
     P + "set_cable_tension: tension must be finite"),
    ("cable tension NaN", lambda e: bc.set_cable_tension(e.w, e.cable, NAN),
     P + "set_cable_tension: tension must be >= 0 (a cable only pulls)"),
    ("cable length inf", lambda e: bc.set_cable_length(e.w, e.length_cable, INF),
     P + "set_cable_length: target_length must be finite"),
    ("cable length NaN", lambda e: bc.set_cable_length(e.w, e.length_cable, NAN),
     P + "set_cable_length: target_length must be >= 0"),
    ("attach stiffness inf", lambda e: bc.attach(e.w, e.sheet, [0], e.b, INF),
     P + "attach: stiffness must be finite and > 0"),
    ("attach stiffness 1e200", lambda e: bc.attach(e.w, e.sheet, [0], e.b, 1e200),
     P + "attach: stiffness 1e+200 gives a bond force that overflows the energy (it must stay below 1.341e+154)"),
    ("attach to a rod anchor", lambda e: bc.attach(e.w, e.sheet, [0], e.rod),
     lambda e: f"penalty stitch: anchor body Entity{{{e.rod}}} is of a type that does not support penalty stitches"),
    ("negative attach vertex", lambda e: bc.attach(e.w, e.sheet, [-1], e.b),
     P + "attach: follower vertex index out of range"),
    ("attach a FEM follower", lambda e: bc.attach(e.w, e.control, [0], e.b),
     lambda e: f"boundary_conditions::attach: follower body Entity{{{e.control}}} is a FEM solid, " + CANNOT_FOLLOW),
    ("attach a shell follower", lambda e: bc.attach(e.w, e.sheet, [0], e.b),
     lambda e: f"boundary_conditions::attach: follower body Entity{{{e.sheet}}} is a shell, " + CANNOT_FOLLOW),
    ("attach a rod follower", lambda e: bc.attach(e.w, e.rod, [0], e.b),
     lambda e: f"boundary_conditions::attach: follower body Entity{{{e.rod}}} is a rod, " + CANNOT_FOLLOW),
    ("attach an affine follower", lambda e: bc.attach(e.w, e.tet, [0], e.b),
     lambda e: f"boundary_conditions::attach: follower body Entity{{{e.tet}}} is an affine body, " + CANNOT_FOLLOW),
    ("stitch off a shell anchor", lambda e: bc.stitch(e.w, e.b, [0], e.sheet),
     "shells::locate_on_midsurface: point 0 lies off the body's rest midsurface"),
    ("negative stitch vertex", lambda e: bc.stitch(e.w, e.sheet, [1, -2], e.b),
     P + "stitch: vertex index out of range"),
    # What the first step would refuse, refused at the call where the bodies' own data tells.
    ("load face past a FEM body's triangles", lambda e: bc.attach_surface_load(e.w, e.b, [0, 12], np.zeros((2, 3))),
     "surface load: load_face index out of range for the loaded body"),
    ("load face past an affine body's triangles", lambda e: bc.attach_surface_load(e.w, e.tet, [4], np.zeros((1, 3))),
     "surface load: load_face index out of range for the loaded body"),
    ("load on a rod", lambda e: bc.attach_surface_load(e.w, e.rod, [0], np.zeros((1, 3))),
     "surface load: load_face index out of range for the loaded body"),
    ("cavity face past a FEM body's triangles", lambda e: bc.add_pressure_cavity(e.w, e.b, [*range(11), 12]),
     "pressure cavity: face index out of range for the body's boundary surface"),
    ("open FEM cavity", lambda e: bc.add_pressure_cavity(e.w, e.b, [0, 1], 1.0),
     "pressure cavity: require_closed_oriented: the faces do not close -- an edge borders only one triangle "
     "(triangle 0)"),
    ("FEM cavity repeating a face", lambda e: bc.add_pressure_cavity(e.w, e.b, [*range(12), 3], 1.0),
     "pressure cavity: require_closed_oriented: an edge is crossed twice in the same direction -- the faces are not "
     "consistently wound, repeat a triangle, or meet non-manifoldly"),
    ("open affine cavity", lambda e: bc.add_pressure_cavity(e.w, e.tet, [0, 1, 2], 1.0),
     "pressure cavity: require_closed_oriented: the faces do not close -- an edge borders only one triangle "
     "(triangle 1)"),
    ("cavity on a rod", lambda e: bc.add_pressure_cavity(e.w, e.rod, [0], 1.0),
     "pressure cavity: the body's boundary surface has no triangles (a rod or MPM body has nothing to enclose a "
     "volume with)"),
    ("cable point outside a FEM body", lambda e: bc.add_cable(e.w, e.b, with_value(PATH, (1, 0), 1.5)),
     "fem::locate_rest_points: point 1 lies inside no rest element of the body"),
    ("cable on a rod", lambda e: bc.add_cable(e.w, e.rod, PATH),
     lambda e: f"{P}add_cable: Entity{{{e.rod}}} does not interpolate rest-space points (no PointProlongation), so "
               "it cannot carry a cable"),
    ("stitch to itself", lambda e: bc.stitch(e.w, e.b, [0], e.b),
     "stitch: a stitched vertex's anchor point depends on another stitched vertex (a body stitched to itself, or a "
     "chain of stitches); anchor every follower on a body that is not itself stitched there"),
    ("stitch onto a rod", lambda e: bc.stitch(e.w, e.b, [0], e.rod),
     "stitch: this anchor body's type does not support stitching"),
    ("stitch off a FEM anchor", lambda e: bc.stitch(e.w, e.sheet, [0], e.b),
     "fem::locate_rest_points: point 0 lies inside no rest element of the body"),
    ("stitch a vertex listed twice", lambda e: bc.stitch(e.w, e.sheet, [1, 3, 1], e.b),
     lambda e: f"stitch: vertex 1 of follower Entity{{{e.sheet}}} is stitched more than once; stitch every vertex "
               "once"),
    ("stitch an affine follower", lambda e: bc.stitch(e.w, e.tet, [0], e.b),
     lambda e: f"stitch: follower Entity{{{e.tet}}} is an affine body, whose DOFs are not per-vertex positions; a "
               "stitch follower must be a FEM solid, shell or rod (bond other bodies with attach)"),
    # Finite loads whose energy overflows: every step would end unconverged with the cube held still.
    ("traction 1e308", lambda e: bc.attach_surface_load(e.w, e.b, [0, 1], with_value(np.zeros((2, 3)), (1, 2), 1e308)),
     "attach_surface_load: tractions row 1 gives a force that overflows the energy (every component must stay below "
     "1.341e+154)"),
    ("set_tractions -1e200", lambda e: bc.set_tractions(e.w, e.load, with_value(np.zeros((1, 3)), (0, 0), -1e200)),
     P + "set_tractions: tractions row 0 gives a force that overflows the energy (every component must stay below "
         "1.341e+154)"),
    # Finite targets, tensions and pressures whose force overflows: every later step would raise or hold still.
    ("pin target 1e300", lambda e: bc.set_pin_targets(e.w, e.pin, with_value(np.zeros((2, 3)), (1, 0), 1e300)),
     P + "set_pin_targets: targets row 1 has a component of 1e+300 m, whose square overflows the energy (every "
         "component must stay below 1.341e+154 m)"),
    ("pin target 1e154 at stiffness 10", lambda e: bc.set_pin_targets(e.w, e.pin, with_value(np.zeros((2, 3)), (0, 2),
                                                                                            -1e154)),
     P + "set_pin_targets: targets row 0 has a component of -1e+154 m, which with stiffness 10 gives a pin force of "
         "-1e+155 N that overflows the energy (stiffness * |target| must stay below 1.341e+154 N)"),
    ("new pin target 1e200", lambda e: bc.pin_to_target(e.w, e.b, [2], np.array([[0.0, 1e200, 0.0]]), 10.0),
     P + "pin_to_target: targets row 0 has a component of 1e+200 m, whose square overflows the energy (every "
         "component must stay below 1.341e+154 m)"),
    ("cable tension 1e200", lambda e: bc.set_cable_tension(e.w, e.cable, 1e200),
     P + "set_cable_tension: tension 1e+200 overflows the energy (it must stay below 1.341e+154 N)"),
    ("cable stiffness 1e200", lambda e: bc.add_cable(e.w, e.b, PATH, stiffness=1e200),
     P + "add_cable: stiffness 1e+200 overflows the energy (it must stay below 1.341e+154 N/m)"),
    ("cavity pressure 1e200", lambda e: bc.set_cavity_pressure(e.w, e.cavity, -1e200),
     P + "set_cavity_pressure: pressure -1e+200 overflows the energy (it must stay below 1.341e+154 Pa)"),
]


@pytest.mark.parametrize("stiffness", [1e6, 1e13])
def test_a_steel_cube_hangs_from_stiff_pins_that_carry_its_weight(stiffness):
    """Legitimate extremes still step: a steel cube in SI units (E 2e11 Pa, 7800 kg/m^3) held by its four top nodes
    on spring pins as stiff as 1e13 hangs still, and the pins carry m g."""
    w = q.World(time_stepping="static", newton=q.NewtonConfig(tolerance=1e-9, max_iters=50))
    mesh = q.make_beam_hex_mesh((1.0, 1.0, 1.0), (1, 1, 1))
    body = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3), 7800.0)
    top = [int(i) for i in np.flatnonzero(mesh.vertices[:, 2] == 1.0)]
    pin = bc.pin_to_target(w, body, top, mesh.vertices[top], stiffness)
    w.step()
    assert w.last_report().converged
    np.testing.assert_allclose(bc.pin_forces(w, pin).sum(axis=0), [0.0, 0.0, -7800.0 * 9.81], rtol=1e-6,
                               atol=1e-8 * 7800.0 * 9.81)


@pytest.fixture(scope="module")
def falling_cubes():
    ref = Falling()
    ref.w.step()
    ref.w.step()
    control, cube = ref.positions()
    assert control[:, 2].max() < 1.0 - 1e-4  # they fell
    return control, cube


@pytest.mark.parametrize("when", ["before the first step", "between steps"])
@pytest.mark.parametrize("call,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_bad_values_are_refused_and_the_world_moves_on(falling_cubes, when, call, message):
    e = Falling()
    if when == "between steps":
        e.w.step()
    before = e.state()
    with pytest.raises(ValueError) as info:
        call(e)
    assert str(info.value) == (message(e) if callable(message) else message)
    assert e.state() == before
    # A changed structure stamp would make this step fail; a poisoned value would hold every body still.
    for _ in range(1 if when == "between steps" else 2):
        e.w.step()
    control, cube = e.positions()
    np.testing.assert_array_equal(control, falling_cubes[0])
    np.testing.assert_array_equal(cube, falling_cubes[1])


def test_shell_faces_that_pass_are_used_by_the_first_step():
    e = Falling()
    load = bc.attach_surface_load(e.w, e.sheet, [1, 0], np.zeros((2, 3)))
    assert bc.num_loaded_faces(e.w, load) == 2
    V = np.array([[6.0, 0.0, 0.0], [7.0, 0.0, 0.0], [6.0, 1.0, 0.0], [6.0, 0.0, 1.0]])
    F = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.int32)
    tet = q.shells.add_shell(e.w, V, F, q.shells.ShellConfig())
    cavity = bc.add_pressure_cavity(e.w, tet, [0, 1, 2, 3], 50.0)
    cable = bc.add_cable(e.w, e.sheet, np.array([[-2.9, 0.1, 0.0], [-2.1, 0.9, 0.0]]))
    e.w.step()
    assert e.w.last_report().converged
    assert bc.cavity_volume(e.w, cavity) > 1.0 / 6.0  # inflated
    z = q.shells.read_positions(e.w, e.sheet)[0, 2]
    assert z < 0.0 and bc.cable_points(e.w, cable)[:, 2] == pytest.approx([z, z], abs=1e-12)


def particles_and_cube():
    """A block of MPM particles above a FEM cube, both falling."""
    w = q.World(timestep=0.01)
    g = (np.arange(3) + 0.5) * 0.05
    X = np.array([[x, y, z] for x in g for y in g for z in g]) + [3.0, 0.0, 0.5]
    particles = q.mpm.add_mpm_particles(w, X, 1.25e-4, q.mpm.MpmMaterial())
    cube, _ = bar(w, (1.0, 1.0, 1.0), (1, 1, 1), clamp=False)
    return w, particles, cube


PARTICLE_REFUSALS = [
    ("load", lambda w, p, c: bc.attach_surface_load(w, p, [0], np.zeros((1, 3))),
     "surface load: load_face index out of range for the loaded body"),
    ("cavity", lambda w, p, c: bc.add_pressure_cavity(w, p, [0], 1.0),
     "pressure cavity: the body's boundary surface has no triangles (a rod or MPM body has nothing to enclose a "
     "volume with)"),
    ("cable", lambda w, p, c: bc.add_cable(w, p, PATH),
     P + "add_cable: Entity{0} does not interpolate rest-space points (no PointProlongation), so it cannot carry a "
         "cable"),
    ("stitch", lambda w, p, c: bc.stitch(w, c, [0], p), "stitch: this anchor body's type does not support stitching"),
    ("attach to a particle anchor", lambda w, p, c: bc.attach(w, c, [0], p),
     "penalty stitch: anchor body Entity{0} is of a type that does not support penalty stitches"),
    ("stitch a particle follower", lambda w, p, c: bc.stitch(w, p, [0], c),
     "stitch: follower Entity{0} is an MPM body, whose DOFs are not per-vertex positions; a stitch follower must be "
     "a FEM solid, shell or rod (bond other bodies with attach)"),
]


@pytest.mark.parametrize("call,message", [r[1:] for r in PARTICLE_REFUSALS], ids=[r[0] for r in PARTICLE_REFUSALS])
def test_what_particles_cannot_carry_is_refused_at_the_call(call, message):
    reference, _, ref_cube = particles_and_cube()
    reference.step()
    w, particles, cube = particles_and_cube()
    alive = [h for h in range(16) if w.alive(h)]
    with pytest.raises(ValueError) as info:
        call(w, particles, cube)
    assert str(info.value) == message
    assert [h for h in range(16) if w.alive(h)] == alive
    w.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, cube), q.fem.read_positions(reference, ref_cube))
    assert q.fem.read_positions(w, cube)[:, 2].max() < 1.0 - 1e-4  # it fell


# ---- stitches the first step could not resolve ----------------------------------------------------------------------

class Chain:
    """Four one-hex bars under gravity: P over x in [0, 1], clamped at x = 0; Q over [1, 2]; R over [1.5, 2.5], whose
    face x = 1.5 lies inside Q's hex, halfway between Q's faces; S over [2, 3], whose face x = 2 rests on Q's."""

    def __init__(self):
        self.w = q.World(timestep=0.01)
        self.p, _ = bar(self.w, (1.0, 0.5, 0.5), (1, 1, 1))
        self.q, qm = bar(self.w, (1.0, 0.5, 0.5), (1, 1, 1), clamp=False, offset=(1.0, 0.0, 0.0))
        self.r, rm = bar(self.w, (1.0, 0.5, 0.5), (1, 1, 1), clamp=False, offset=(1.5, 0.0, 0.0))
        self.s, sm = bar(self.w, (1.0, 0.5, 0.5), (1, 1, 1), clamp=False, offset=(2.0, 0.0, 0.0))
        self.q1 = [i for i, v in enumerate(qm.vertices) if v[0] == 1.0]
        self.r15 = [i for i, v in enumerate(rm.vertices) if v[0] == 1.5]
        self.s2 = [i for i, v in enumerate(sm.vertices) if v[0] == 2.0]

    def positions(self):
        return np.vstack([q.fem.read_positions(self.w, b) for b in (self.p, self.q, self.r, self.s)])


def twice(v, follower):
    return f"stitch: vertex {v} of follower Entity{{{follower}}} is stitched more than once; stitch every vertex once"


CHAIN = ("stitch: a stitched vertex's anchor point depends on another stitched vertex (a body stitched to itself, or a "
         "chain of stitches); anchor every follower on a body that is not itself stitched there")

# (name, the accepted calls before, the refused call, its message). Each would make every step raise.
STITCH_REFUSALS = [
    ("a vertex listed twice", lambda c: None, lambda c: bc.stitch(c.w, c.q, [c.q1[2], c.q1[0], c.q1[2]], c.p),
     lambda c: twice(c.q1[2], c.q)),
    ("a vertex an earlier call stitched", lambda c: bc.stitch(c.w, c.q, c.q1[:3], c.p),
     lambda c: bc.stitch(c.w, c.q, c.q1[2:], c.p), lambda c: twice(c.q1[2], c.q)),
    ("points on the anchor's stitched vertices", lambda c: bc.stitch(c.w, c.q, c.q1, c.p),
     lambda c: bc.stitch(c.w, c.r, c.r15, c.q), lambda c: CHAIN),
    ("stitching the vertices an earlier follower's points rest on", lambda c: bc.stitch(c.w, c.r, c.r15, c.q),
     lambda c: bc.stitch(c.w, c.q, c.q1, c.p), lambda c: CHAIN),
]


@pytest.mark.parametrize("before, call, message", [r[1:] for r in STITCH_REFUSALS],
                         ids=[r[0] for r in STITCH_REFUSALS])
def test_stitches_every_step_would_refuse_are_refused_at_the_call(before, call, message):
    control = Chain()
    before(control)
    c = Chain()
    before(c)
    count, stamp, x0 = c.w.entity_count, c.w.structure_stamp, c.positions()
    with pytest.raises(ValueError) as info:
        call(c)
    assert str(info.value) == message(c)
    assert (c.w.entity_count, c.w.structure_stamp) == (count, stamp)
    np.testing.assert_array_equal(c.positions(), x0)
    for _ in range(2):
        c.w.step()
        control.w.step()
    np.testing.assert_array_equal(c.positions(), control.positions())
    assert (c.positions()[:, 2] < x0[:, 2] - 1e-4).sum() >= 20  # the free bars fall, the clamped one sags


def test_a_chain_through_vertices_that_carry_no_weight_is_taken():
    # S rests on Q's face x = 2, whose shape functions are 0 on Q's stitched face x = 1: no vertex is both.
    c = Chain()
    bc.stitch(c.w, c.q, c.q1, c.p)
    bc.stitch(c.w, c.s, c.s2, c.q)
    for _ in range(3):
        c.w.step()
        assert c.w.last_report().converged
    x = c.positions()
    rest = Chain().positions()
    # Each stitched vertex rides the anchor vertex it rests on (P, Q, R, S hold 8 vertices each).
    for follower, anchor, face in ((8, 0, 1.0), (24, 8, 2.0)):
        on = [i for i in range(8) if rest[follower + i, 0] == face]
        under = [next(j for j in range(8) if np.array_equal(rest[anchor + j], rest[follower + i])) for i in on]
        np.testing.assert_allclose(x[[follower + i for i in on]], x[[anchor + j for j in under]], atol=1e-12)
    assert x[8:, 2].min() < -1e-4  # the chain sags from P
