import gc
import math
import sys
import weakref

import numpy as np
import pytest

import _quoril as q
from conftest import CUBE_F, box

c = q.contact


def body(w):
    return q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1, 1, 1), (1, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)


def test_submodule_and_reexport():
    import quoril
    import quoril.contact

    assert c.__doc__ == "IPC contact configuration + builders."
    assert quoril.contact.enable is c.enable


def test_config_defaults_and_conversions():
    cfg = c.Config()
    assert (cfg.dhat, cfg.kappa, cfg.epsv) == (0.001, 100000.0, 0.01)
    assert cfg.project_positive_definite is True and cfg.prune_ccd_by_rigid_motion is True
    assert cfg.broadphase is c.BroadphaseKind.FlatQbvh
    assert c.Config(broadphase=2).broadphase is c.BroadphaseKind.AffineRelative
    assert [(k.name, k.value) for k in c.BroadphaseKind] == [("FlatQbvh", 0), ("TwoLevel", 1), ("AffineRelative", 2)]
    for bad in (lambda: c.Config(0.01), lambda: c.Config(project_positive_definite=1),
                lambda: c.Config(broadphase="TwoLevel")):
        with pytest.raises(TypeError):
            bad()
    cfg.dhat = -1  # stored unchecked
    assert cfg.dhat == -1.0
    assert c.Config.__init__.__doc__.strip().endswith(
        "IPC contact settings. Pass one to `quoril.contact.enable` to run contact.")


def test_enable_and_its_arguments():
    w = q.World()
    c.enable(w)
    c.enable(w, c.Config(dhat=0.01), observer=None)
    with pytest.raises(TypeError):
        c.enable(w, c.Config(), None)
    with pytest.raises(TypeError):
        c.enable(w, None)
    with pytest.raises(TypeError):
        c.enable(None)


def test_planes():
    w = q.World()
    p = c.add_plane(w, np.zeros(3), np.array([0, 0, 1]))
    assert w.alive(p)
    for bad in ([0, 0, 0], None, np.zeros(4)):
        with pytest.raises(TypeError):
            c.add_plane(w, bad, np.array([0.0, 0.0, 1.0]))
    for mu in (-0.1, math.nan):
        with pytest.raises(ValueError, match=r"^contact::add_plane: friction_mu must be >= 0$"):
            c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=mu)


def test_walls():
    w = q.World()
    V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=float)
    F = np.array([[0, 1, 2]])
    wall = c.add_wall(w, "floor", V, F)
    assert w.alive(wall)
    with pytest.raises(TypeError):
        c.add_wall(w, V, F)
    with pytest.raises(TypeError):
        c.add_wall(w, b"floor", V, F)
    with pytest.raises(ValueError, match=r"^contact::add_wall: friction_mu must be >= 0$"):
        c.add_wall(w, "floor", V, F, friction_mu=-1.0)


def test_body_policies():
    w = q.World()
    a, b = body(w), body(w)
    plane = c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    c.exclude_body_pair(w, a, b)
    with pytest.raises(ValueError) as e:
        c.exclude_body_pair(w, a, a)
    assert str(e.value) == ("contact::exclude_body_pair: body_a and body_b are the same body. A pair bars contact "
                            "between two bodies; use contact::set_self_contact to stop a body colliding with itself.")
    with pytest.raises(RuntimeError) as e:
        c.exclude_body_pair(w, a, plane)
    assert str(e.value) == f"Entity{{{plane}}} has no BodyTag"
    c.set_self_contact(w, a, False)
    with pytest.raises(TypeError):
        c.set_self_contact(w, a, 0)
    c.exclude_body_from_contact(w, b)
    c.set_body_friction(w, a, 0.5)
    with pytest.raises(ValueError, match=r"^contact::set_body_friction: friction_mu must be >= 0$"):
        c.set_body_friction(w, a, -0.5)
    with pytest.raises(RuntimeError, match=r"is not an entity of this world$"):
        c.set_body_friction(w, 99999, 0.5)
    for bad in (-1, 2**32, 3.0):
        with pytest.raises(TypeError):
            c.set_self_contact(w, bad, True)


def test_mesh_bvh_matches_brute_force():
    rng = np.random.default_rng(3)
    V = rng.random((30, 3))
    F = rng.integers(0, 30, size=(40, 3)).astype(np.int64)
    bvh = c.MeshBvh(V, F)
    P = rng.random((50, 3)) * 2 - 0.5
    sqrD, face, closest = bvh.closest_points(P)
    assert sqrD.shape == (50,) and face.dtype == np.int32 and closest.shape == (50, 3)
    np.testing.assert_allclose(np.sum((closest - P) ** 2, axis=1), sqrD, rtol=1e-12, atol=1e-15)
    # Brute force over dense barycentric samples can only do as well or worse.
    s = np.linspace(0, 1, 41)
    uu, vv = np.meshgrid(s, s)
    keep = uu + vv <= 1
    uu, vv = uu[keep], vv[keep]
    samples = (V[F[:, 0]][:, None] * (1 - uu - vv)[None, :, None] + V[F[:, 1]][:, None] * uu[None, :, None]
               + V[F[:, 2]][:, None] * vv[None, :, None]).reshape(-1, 3)
    brute = ((P[:, None, :] - samples[None]) ** 2).sum(-1).min(1)
    assert np.all(sqrD <= brute + 1e-12)
    assert np.all(brute - sqrD <= 2e-3)
    e0, e1, e2 = bvh.closest_points(np.zeros((0, 3)))
    assert (e0.shape, e1.shape, e2.shape) == ((0,), (0,), (0, 3))
    with pytest.raises(TypeError):
        bvh.closest_points(np.zeros((2, 4)))
    with pytest.raises(TypeError):
        c.MeshBvh(V[:, :2], F)


def test_settings_after_the_first_step_are_refused_at_the_call(beam_world):
    w, b = beam_world
    w.step()
    with pytest.raises(RuntimeError, match="^contact::set_self_contact: the world's structure is fixed after its "
                                           "first step"):
        c.set_self_contact(w, b, False)
    w.step()


def test_report_classes_have_no_constructor():
    for cls in (c.ContactReport, c.ContactStencils, c.StepSizeReport):
        with pytest.raises(TypeError):
            cls()
    assert c.ContactObserver().wants_stencils() is False


def falling_cube(observer=None, **cfg):
    w = q.World(timestep=0.01)
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.2, 0.2, 0.2), (2, 2, 2)), t=(0.0, 0.0, 0.05))
    b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 500.0)
    c.enable(w, c.Config(dhat=0.01, **cfg), observer=observer)
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    return w, b


def test_a_cube_settles_on_a_plane_without_penetrating():
    w, b = falling_cube()
    lowest = []
    for _ in range(40):
        w.step()
        lowest.append(q.fem.read_positions(w, b)[:, 2].min())
    assert min(lowest) > 0.0
    assert lowest[-1] < 0.02  # it came down and rests within the barrier's reach
    assert abs(lowest[-1] - lowest[-2]) < 1e-3


def test_contact_observer_receives_reports_and_stencils():
    class Watch(c.ContactObserver):
        def __init__(self):
            super().__init__()
            self.reports, self.steps = [], []

        def wants_stencils(self):
            return True

        def on_prepare(self, report):
            self.reports.append(report)

        def on_step_size(self, report):
            self.steps.append(report)

    obs = Watch()
    w, b = falling_cube(observer=obs)
    for _ in range(15):
        w.step()
    assert obs.reports and obs.steps
    r = obs.reports[-1]
    assert r.n_surf_verts == 26 and r.n_surf_faces == 48
    assert r.n_pv_active > 0 and r.barrier_energy > 0 and 0 < r.min_distance < 0.01
    s = r.stencils
    assert s is not r.stencils
    assert s.X.shape == (26, 3) and s.X.flags.f_contiguous and s.F.shape == (48, 3)
    assert s.active_pv.shape == (r.n_pv_active,)
    s.X[0, 0] = 123.0
    assert r.stencils.X[0, 0] != 123.0
    assert all(0.0 <= k.alpha_min <= k.alpha_pv <= 1.0 for k in obs.steps)


def test_contact_observer_overriding_only_on_prepare():
    class Count(c.ContactObserver):
        def __init__(self):
            super().__init__()
            self.n = 0

        def on_prepare(self, report):
            self.n += 1
            assert report.stencils.X.shape == (0, 0) or report.stencils.X.size == 0

    obs = Count()
    w, _ = falling_cube(observer=obs)
    w.step()
    assert obs.n > 0


@pytest.mark.parametrize("answer, wanted", [(True, True), (1, True), (None, False), (np.True_, True), (0, False),
                                            (np.False_, False), ("yes", True), ([], False)])
def test_wants_stencils_is_taken_as_python_truth_and_steps_like_no_observer(answer, wanted):
    class Asks(c.ContactObserver):
        def __init__(self):
            super().__init__()
            self.stencil_rows = []

        def wants_stencils(self):
            return answer

        def on_prepare(self, report):
            self.stencil_rows.append(report.stencils.X.shape[0])

    class AsksOnly(c.ContactObserver):  # nothing to receive the stencils: the base on_prepare
        def wants_stencils(self):
            return answer

    control, cb = falling_cube()
    runs = [(control, cb)]
    asks = Asks()
    for obs in (asks, AsksOnly()):
        runs.append(falling_cube(observer=obs))
    for _ in range(8):
        for w, _ in runs:
            w.step()
    for w, b in runs[1:]:
        np.testing.assert_array_equal(q.fem.read_positions(w, b), q.fem.read_positions(control, cb))
    assert asks.stencil_rows and all((rows == 26) == wanted for rows in asks.stencil_rows)


def test_a_wants_stencils_answer_without_a_truth_value_ends_the_step_with_its_error():
    class Unjudgeable:
        def __bool__(self):
            raise ZeroDivisionError("no truth here")

    class Bad(c.ContactObserver):
        def wants_stencils(self):
            return Unjudgeable()

    w, _ = falling_cube(observer=Bad())
    with pytest.raises(ZeroDivisionError, match="^no truth here$"):
        w.step()


def test_observer_exception_reaches_the_caller():
    class Raises(c.ContactObserver):
        def on_step_size(self, report):
            raise ZeroDivisionError("from the contact observer")

    w, _ = falling_cube(observer=Raises())
    with pytest.raises(ZeroDivisionError, match="from the contact observer"):
        for _ in range(20):
            w.step()


def test_cubes_thrown_at_each_other_bounce_without_touching():
    class Clearance(c.ContactObserver):
        def __init__(self):
            super().__init__()
            self.d = []

        def on_prepare(self, report):
            self.d.append(report.min_distance)

    obs = Clearance()
    w = q.World(timestep=0.01, gravity=(0, 0, 0))
    snh = q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3)
    m = q.make_beam_hex_mesh((0.2, 0.2, 0.2), (2, 2, 2))
    a = q.fem.add_hex_solid(w, m, snh, 500.0)
    b = q.fem.add_hex_solid(w, q.transform_mesh(m, t=(0.3, 0.05, 0.02)), snh, 500.0)
    q.fem.set_velocity(w, a, np.tile([2.0, 0, 0], (27, 1)))
    q.fem.set_velocity(w, b, np.tile([-2.0, 0, 0], (27, 1)))
    c.enable(w, c.Config(dhat=0.005), observer=obs)
    centre = []
    for _ in range(15):
        w.step()
        centre.append(q.fem.read_positions(w, a)[:, 0].mean())
    finite = [d for d in obs.d if math.isfinite(d)]
    assert finite, "the cubes never came within reach"
    assert min(finite) > 0.0
    assert centre[-1] < max(centre) - 1e-3  # a turned back


def floor_grid(xs, ys):
    """A flat floor at z = 0 meshed as cells with corners at xs x ys, two triangles each."""
    V = np.array([[x, y, 0.0] for y in ys for x in xs])
    n = len(xs)
    cells = [(j * n + i, j * n + i + 1, (j + 1) * n + i, (j + 1) * n + i + 1)
             for j in range(len(ys) - 1) for i in range(n - 1)]
    return V, np.array([f for a, b, cc, d in cells for f in ((a, b, d), (a, d, cc))], np.int32)


def test_a_block_slides_over_the_edges_of_a_coarse_wall_without_slowing():
    # Frictionless and flat: the floor pushes only upward, so the block keeps
    # its 2 m/s whatever the floor's meshing. A fine block over a coarse floor
    # used to trip on the floor's edges (a diagonal, then grid lines and grid
    # vertices passing under it): a soft barrier lets it ride a few um above.
    floors = [
        ("two triangles, crossing the diagonal",
         (np.array([[-1, -1, 0], [3, -1, 0], [3, 1, 0], [-1, 1, 0]], float), np.array([[0, 1, 2], [0, 2, 3]], np.int32))),
        ("1 m grid, crossing a line and a vertex", floor_grid([-0.5, 0.5, 1.5], [-1.0, 0.0, 1.0])),
    ]
    for what, (V, F) in floors:
        w = q.World(timestep=0.01)
        mesh = q.transform_mesh(q.make_beam_hex_mesh((0.2, 0.2, 0.2), (4, 4, 4)), t=(0.0, -0.1, 5e-4))
        b = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 500.0)
        q.fem.set_velocity(w, b, np.tile([2.0, 0.0, 0.0], (125, 1)))
        c.enable(w, c.Config(dhat=1e-3, kappa=10.0))
        c.add_wall(w, "floor", V, F)
        start = q.fem.read_positions(w, b)[:, 0].mean()
        for _ in range(50):
            w.step()
            assert w.last_report().converged, what
        P = q.fem.read_positions(w, b)
        assert P[:, 0].mean() - start > 0.99 * 1.0, what  # 1 m at 2 m/s
        assert 0.0 < P[:, 2].min() < 1e-3, what  # still on the floor


def small_cube(w, t=(0.0, 0.0, 0.0)):
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1)), t=t)
    return q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 500.0)


def refusal_scene():
    """A cube falling towards a distant plane, with contact on."""
    w = q.World(timestep=0.01)
    cube = small_cube(w, t=(0.0, 0.0, 1.0))
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.2)
    c.enable(w, c.Config(dhat=0.01, kappa=1e4))
    return w, cube


NAN, INF = math.nan, math.inf
Z, O = np.array([0.0, 0.0, 1.0]), np.zeros(3)
TRI_V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=float)
TRI_F = np.array([[0, 1, 2]], dtype=np.int32)
# A floor whose second triangle has its third corner on the first one's edge.
FLAT_V = np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [0, 0, 0]], dtype=float)
FLAT_F = np.array([[0, 1, 2], [0, 3, 2]], dtype=np.int32)


def with_entry(a, i, j, v):
    a = a.copy()
    a[i, j] = v
    return a


def shortest(x):
    """A float as the library's messages print it (shortest round trip, no trailing .0)."""
    text = repr(x)
    return text[:-2] if text.endswith(".0") else text


BAD_CALLS = [
    *[(f"enable {name}={v}", lambda w, b, name=name, v=v: c.enable(w, c.Config(**{name: v})),
       f"contact::enable: config.{name} must be finite and > 0")
      for name in ("dhat", "kappa", "epsv") for v in (0.0, -1.0, NAN, INF)],
    # Finite values whose barrier scale underflows or whose forces overflow.
    *[(f"enable dhat={v}", lambda w, b, v=v: c.enable(w, c.Config(dhat=v)),
       f"contact::enable: config.dhat {v!r} gives a barrier scale dhat^4 = {scale} that underflows or overflows "
       "(dhat must lie in [1.221e-77, 1.158e+77] m)")
      for v, scale in ((5e-324, "0"), (1e-80, "1e-320"), (1e100, "inf"))],
    *[(f"enable kappa={v}", lambda w, b, v=v: c.enable(w, c.Config(kappa=v)),
       f"contact::enable: config.kappa {v!r} gives barrier forces that overflow the energy (kappa must stay below "
       "1.341e+154)")
      for v in (1e300, 1e155)],
    # A dhat inside that range whose barrier energy scale kappa dhat^4 still overflows.
    *[(f"enable dhat={d} kappa={k}", lambda w, b, d=d, k=k: c.enable(w, c.Config(dhat=d, kappa=k)),
       f"contact::enable: config.dhat {shortest(d)} with kappa {shortest(k)} gives a barrier energy scale kappa * "
       f"dhat^4 = {shortest(k * ((d * d) * (d * d)))} that overflows the energy (dhat must stay below "
       f"{(math.sqrt(sys.float_info.max) / k) ** 0.25:.4g} m for this kappa)")
      for d, k in ((1e77, 1e5), (1e36, 1e11), (2e37, 1e5))],
    ("add_plane origin NaN", lambda w, b: c.add_plane(w, np.array([0.0, NAN, 0.0]), Z),
     "contact::add_plane: origin must be finite"),
    ("add_plane origin inf", lambda w, b: c.add_plane(w, np.array([INF, 0.0, 0.0]), Z),
     "contact::add_plane: origin must be finite"),
    ("add_plane normal NaN", lambda w, b: c.add_plane(w, O, np.array([0.0, 0.0, NAN])),
     "contact::add_plane: normal must be finite"),
    ("add_plane normal -inf", lambda w, b: c.add_plane(w, O, np.array([0.0, -INF, 1.0])),
     "contact::add_plane: normal must be finite"),
    ("add_plane normal zero", lambda w, b: c.add_plane(w, O, np.zeros(3)),
     "contact::add_plane: normal must have a non-zero, finite length"),
    ("add_plane normal 1e-200", lambda w, b: c.add_plane(w, O, np.array([0.0, 0.0, 1e-200])),
     "contact::add_plane: normal must have a non-zero, finite length"),
    ("add_plane normal 1e200", lambda w, b: c.add_plane(w, O, np.array([1e200, 1e200, 0.0])),
     "contact::add_plane: normal must have a non-zero, finite length"),
    ("add_plane friction inf", lambda w, b: c.add_plane(w, O, Z, friction_mu=INF),
     "contact::add_plane: friction_mu must be finite"),
    ("add_plane friction 1e300", lambda w, b: c.add_plane(w, O, Z, friction_mu=1e300),
     "contact::add_plane: friction_mu 1e+300 overflows the friction force (it must stay below 1.341e+154)"),
    ("add_wall friction 1e200", lambda w, b: c.add_wall(w, "w", TRI_V, TRI_F, friction_mu=1e200),
     "contact::add_wall: friction_mu 1e+200 overflows the friction force (it must stay below 1.341e+154)"),
    ("set_body_friction 1e155", lambda w, b: c.set_body_friction(w, b, 1e155),
     "contact::set_body_friction: friction_mu 1e+155 overflows the friction force (it must stay below 1.341e+154)"),
    ("add_plane friction NaN", lambda w, b: c.add_plane(w, O, Z, friction_mu=NAN),
     "contact::add_plane: friction_mu must be >= 0"),
    ("add_plane friction -1", lambda w, b: c.add_plane(w, O, Z, friction_mu=-1.0),
     "contact::add_plane: friction_mu must be >= 0"),
    ("add_wall V NaN", lambda w, b: c.add_wall(w, "w", with_entry(TRI_V, 1, 2, NAN), TRI_F),
     "contact::add_wall: V must be finite (row 1)"),
    ("add_wall V inf", lambda w, b: c.add_wall(w, "w", with_entry(TRI_V, 2, 0, INF), TRI_F),
     "contact::add_wall: V must be finite (row 2)"),
    ("add_wall friction inf", lambda w, b: c.add_wall(w, "w", TRI_V, TRI_F, friction_mu=INF),
     "contact::add_wall: friction_mu must be finite"),
    ("add_wall vertex in no triangle", lambda w, b: c.add_wall(w, "w", np.vstack([TRI_V, [[5.0, 5.0, 5.0]]]), TRI_F),
     "contact::add_wall: vertex 3 is in no triangle of F, so it has no area for contact; drop unreferenced vertices"),
    ("add_wall of bare points with contact on", lambda w, b: c.add_wall(w, "w", TRI_V, np.zeros((0, 3), np.int32)),
     "contact::add_wall: a wall without triangles has no area for contact; give it triangles"),
    ("add_wall collinear corners", lambda w, b: c.add_wall(w, "w", FLAT_V, FLAT_F),
     "contact::add_wall: triangle 1 of F has zero area (its corners are collinear or repeated)"),
    ("add_wall repeated corner", lambda w, b: c.add_wall(w, "w", TRI_V, np.array([[0, 1, 2], [2, 0, 2]], np.int32)),
     "contact::add_wall: triangle 1 of F has zero area (its corners are collinear or repeated)"),
    ("set_body_friction inf", lambda w, b: c.set_body_friction(w, b, INF),
     "contact::set_body_friction: friction_mu must be finite"),
    ("set_body_friction NaN", lambda w, b: c.set_body_friction(w, b, NAN),
     "contact::set_body_friction: friction_mu must be >= 0"),
]


def test_bad_values_are_refused_and_leave_the_world_stepping_as_before():
    reference, ref_cube = refusal_scene()
    expected = []
    for _ in range(4):
        reference.step()
        expected.append(q.fem.read_positions(reference, ref_cube))
    assert expected[-1][:, 2].max() < 1.2 - 1e-3  # it falls
    for what, call, message in BAD_CALLS:
        w, cube = refusal_scene()
        with pytest.raises(ValueError) as e:
            call(w, cube)
        assert str(e.value) == message, what
        for k in range(3):
            w.step()
            np.testing.assert_array_equal(q.fem.read_positions(w, cube), expected[k], err_msg=what)
        # Refused after the first step too: the structure stamp did not move, so
        # the next step runs instead of reporting a structural edit.
        with pytest.raises(ValueError):
            call(w, cube)
        w.step()
        np.testing.assert_array_equal(q.fem.read_positions(w, cube), expected[3], err_msg=what)


@pytest.mark.parametrize("kappa, dhat, dt", [(1e11, 1e-6, 1e-3), (1e11, 1e-3, 1e-3), (1e5, 1e-3, 0.01)])
def test_a_steel_cube_lands_on_a_plane_with_extreme_barrier_settings(kappa, dhat, dt):
    """Legitimate extremes still step: a steel cube in SI units (E 2e11 Pa, 7800 kg/m^3) dropped from 2 dhat onto a
    plane comes to rest inside the barrier's reach and never below the plane, every step converged."""
    w = q.World(timestep=dt, newton=q.NewtonConfig(tolerance=1e-8, max_iters=100))
    mesh = q.transform_mesh(q.make_beam_hex_mesh((0.2, 0.2, 0.2), (1, 1, 1)), t=(0.0, 0.0, 2 * dhat))
    cube = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(youngs_modulus=2e11, poisson_ratio=0.3), 7800.0)
    c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]))
    c.enable(w, c.Config(dhat=dhat, kappa=kappa))
    for _ in range(30):
        w.step()
        assert w.last_report().converged
        assert q.fem.read_positions(w, cube)[:, 2].min() > 0.0
    assert q.fem.read_positions(w, cube)[:, 2].min() < dhat  # it landed


@pytest.mark.parametrize("consumer", ["contact enabled after it", "MPM wall no-slip"])
def test_a_wall_without_triangles_is_refused_before_contact_is_on_too(consumer):
    """A wall of bare points has no area: contact could never be enabled beside it, and MPM wall no-slip reads only
    triangles. Refused at the call in whatever order (with contact already on it is a BAD_CALLS row), leaving the
    world to build and step as before; a one-triangle wall in its place is accepted."""
    contact_on = consumer == "contact enabled after it"

    def scene():
        w = q.World(timestep=0.01)
        cube = small_cube(w, t=(0.0, 0.0, 1.0))
        last = cube
        if not contact_on:
            g = (np.arange(2) + 0.5) * 0.05
            last = q.mpm.add_mpm_particles(w, np.array([[x, y, z] for x in g for y in g for z in g]) + [3.0, 0.0, 1.0],
                                           1e-4, q.mpm.MpmMaterial())
            q.mpm.attach_wall_noslip(w)
        return w, cube, last

    def finish(w):
        if contact_on:
            c.enable(w, c.Config(dhat=0.01, kappa=1e4))
        for _ in range(2):
            w.step()

    reference, ref_cube, _ = scene()
    w, cube, last = scene()
    stamp = w.structure_stamp
    with pytest.raises(ValueError) as e:
        c.add_wall(w, "points", TRI_V, np.zeros((0, 3), np.int32))
    assert str(e.value) == "contact::add_wall: a wall without triangles has no area for contact; give it triangles"
    assert w.structure_stamp == stamp and not w.alive(last + 1)
    finish(w)
    finish(reference)
    np.testing.assert_array_equal(q.fem.read_positions(w, cube), q.fem.read_positions(reference, ref_cube))
    assert q.fem.read_positions(w, cube)[:, 2].max() < 1.2 - 1e-4  # it falls

    w, cube, last = scene()
    wall = c.add_wall(w, "floor", TRI_V - [0.0, 0.0, 5.0], TRI_F)
    assert wall == last + 1
    finish(w)
    assert q.fem.read_positions(w, cube)[:, 2].max() < 1.2 - 1e-4


def test_bodies_starting_inside_a_plane_or_each_other_are_refused():
    up = np.array([0.0, 0.0, 1.0])

    def plane_at(z):
        return lambda w: (small_cube(w), c.add_plane(w, np.array([0.0, 0.0, z]), up))

    scenes = [
        ("cube inside a plane", plane_at(0.1), r"^contact: body Entity\{0\} starts at or behind contact plane "
         r"Entity\{1\}: its surface vertex \d+ lies at signed distance -0\.1 from the plane, not above its contact "
         r"offset 0\. Move the body clear of the plane before stepping\.$", (0.0, 0.0, 0.2)),
        ("cube exactly on a plane", plane_at(0.0), r"^contact: body Entity\{0\} starts at or behind contact plane "
         r"Entity\{1\}: its surface vertex \d+ lies at signed distance 0 ", (0.0, 0.0, 0.05)),
        ("two cubes passing through each other", lambda w: (small_cube(w), small_cube(w, t=(0.1, 0.05, 0.08))),
         r"^contact: the surfaces of Entity\{0\} and Entity\{1\} already intersect or touch \(an edge of "
         r"Entity\{0\} meets a face of Entity\{1\}\)\. Separate the bodies before stepping\.$", (0.0, 0.5, 0.0)),
    ]

    def build(scene):
        w = q.World(timestep=0.01)
        made = scene(w)
        control = small_cube(w, t=(5.0, 0.0, 1.0))
        c.enable(w, c.Config(dhat=0.01, kappa=1e4))
        return w, made, control

    for what, scene, message, fix in scenes:
        w, made, control = build(scene)
        before = q.fem.read_positions(w, control)
        for _ in range(2):  # refused again: nothing was half built
            with pytest.raises(ValueError, match=message):
                w.step()
        np.testing.assert_array_equal(q.fem.read_positions(w, control), before)
        moved = made[1] if what.startswith("two") else made[0]  # the same entity in both worlds
        q.fem.apply_affine_transform(w, moved, np.eye(3), fix)
        reference, _, ref_control = build(scene)
        q.fem.apply_affine_transform(reference, moved, np.eye(3), fix)
        for _ in range(3):
            w.step()
            reference.step()
        got = q.fem.read_positions(w, control)
        np.testing.assert_array_equal(got, q.fem.read_positions(reference, ref_control), err_msg=what)
        assert got[:, 2].max() < before[:, 2].max() - 1e-3, what


def test_worlds_with_self_referencing_contact_observers_are_collected():
    class Holds(c.ContactObserver):
        def __init__(self, world):
            super().__init__()
            self.world = world

    refs = []
    for k in range(20):
        w = q.World(timestep=0.01)
        small_cube(w, t=(0.0, 0.0, 0.5))
        first = Holds(w)
        c.enable(w, observer=first)
        refs.append(weakref.ref(first))
        if k % 2:
            w.step()  # the simulator shares the world's hold on the observer
            if k % 4 == 3:
                # A second observer offered once the structure is fixed: refused, and not kept.
                second = Holds(w)
                with pytest.raises(RuntimeError, match="^contact::enable: the world's structure is fixed"):
                    c.enable(w, observer=second)
                refs.append(weakref.ref(second))
                del second
        del w, first
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


# 256 affine cubes standing in columns on a plane, each within the barrier's reach of the next: their contacts land
# on more pairs of bodies than one piece of the Hessian's parallel work, so the per-pair sums run on several threads.
# The states are the same to the bit on 1 and 3 threads (a worker once read its own empty scratch there and the step
# crashed).
def test_a_pile_of_affine_cubes_steps_to_the_same_bits_on_one_and_three_threads():
    def run(threads):
        default = q.get_max_threads()
        q.set_max_threads(threads)
        try:
            w = q.World(timestep=0.005)
            bodies = []
            for i in range(8):
                for j in range(8):
                    z = 5e-4
                    for _ in range(4):
                        lo = (0.15 * i, 0.15 * j, z)
                        bodies.append(q.affine.add_affine_body(w, box(lo, (lo[0] + 0.1, lo[1] + 0.1, z + 0.1)),
                                                               CUBE_F, density=500.0, friction_mu=0.5))
                        z += 0.1 + 5e-4
            c.enable(w, c.Config(dhat=1e-3))
            c.add_plane(w, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.5)
            for _ in range(3):
                w.step()
                assert w.last_report().converged
            return np.vstack([np.asarray(q.affine.surface(w, b)[0]) for b in bodies])
        finally:
            q.set_max_threads(default)

    one, three = run(1), run(3)
    assert np.isfinite(one).all()
    assert np.array_equal(one, three)
