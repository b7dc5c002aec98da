import enum
import math

import numpy as np
import pytest

import _quoril as q

DEFAULTS = dict(
    max_iters=20,
    tolerance=1e-3,
    criterion=q.ConvergenceCriterion.VelocityInfNorm,
    line_search=True,
    project_positive_definite=True,
    max_line_search_iterations=32,
    linear_solver=q.LinearSolverType.Direct,
    pcg_max_iters=200,
    pcg_tolerance=1e-6,
    sparsity_cache_enabled=True,
)


def test_newton_config_defaults_and_keywords():
    n = q.NewtonConfig()
    assert {k: getattr(n, k) for k in DEFAULTS} == DEFAULTS
    n5 = q.NewtonConfig(max_iters=5)
    assert n5.max_iters == 5
    assert {k: getattr(n5, k) for k in DEFAULTS if k != "max_iters"} == {
        k: v for k, v in DEFAULTS.items() if k != "max_iters"
    }
    assert q.NewtonConfig.__init__.__doc__.strip().endswith(
        "Newton solver settings; pass one to `quoril.World(newton=...)`."
    )
    with pytest.raises(TypeError):
        q.NewtonConfig(5)


@pytest.mark.parametrize(
    "field, value, ok, stored",
    [
        ("line_search", 1, False, None),
        ("line_search", False, True, False),
        ("criterion", q.ConvergenceCriterion.GradientInfNorm, True, q.ConvergenceCriterion.GradientInfNorm),
        ("criterion", 0, True, q.ConvergenceCriterion.GradientInfNorm),
        ("criterion", 7, False, None),
        ("max_iters", 4, True, 4),
        ("pcg_max_iters", -1, True, -1),
        ("max_line_search_iterations", 1, True, 1),
        ("max_iters", 2.0, False, None),
        ("max_iters", 2**31, False, None),
        ("tolerance", 1, True, 1.0),
        ("linear_solver", 1, True, q.LinearSolverType.Pcg),
    ],
)
def test_newton_config_assignment(field, value, ok, stored):
    n = q.NewtonConfig()
    if ok:
        setattr(n, field, value)
        assert getattr(n, field) == stored
    else:
        with pytest.raises(TypeError):
            setattr(n, field, value)


@pytest.mark.parametrize(
    "enum_type, members",
    [
        (q.ConvergenceCriterion, {"GradientInfNorm": 0, "VelocityAvgL2": 1, "VelocityInfNorm": 2}),
        (q.LinearSolverType, {"Direct": 0, "Pcg": 1}),
        (q.Backend, {"AUTO": 0, "CPU": 1, "CUDA": 2, "ACCELERATE": 3}),
        (q.GridInterpolation, {"Linear": 0, "Nearest": 1}),
        (
            q.MaterialModel,
            {"StableNeoHookean": 0, "Corotational": 1, "StableFung": 2, "NeohookeanBW": 3, "ARAP": 4,
             "QuadraticVolume": 5},
        ),
        (q.TimeStepping, {"BackwardEuler": 0, "BDF2": 1, "QuasiStatic": 2, "Static": 3}),
    ],
)
def test_enums_are_plain_enums_with_exported_members(enum_type, members):
    assert issubclass(enum_type, enum.Enum) and not issubclass(enum_type, int)
    assert {m.name: m.value for m in enum_type} == members
    for name in members:
        if enum_type is not q.MaterialModel:
            assert getattr(q, name) is enum_type[name]
    assert q.Backend.CPU != 1


def test_material_names_shadow_the_enum_members():
    assert isinstance(q.StableNeoHookean, type)
    assert q.MaterialModel.StableNeoHookean.value == 0
    assert q.AUTO is q.Backend.AUTO
    assert q.BDF2 is q.TimeStepping.BDF2


LINE_SEARCH_WITHOUT_TRIALS = (
    "NewtonConfig: max_line_search_iterations must be >= 1 while line_search is on (0 tries no step and holds every "
    "body still); to take full Newton steps, switch the line search off instead (line_search=False)")

NEWTON_REFUSALS = [
    ("max_iters", 0, "NewtonConfig: max_iters must be >= 1, got 0"),
    ("max_iters", -1, "NewtonConfig: max_iters must be >= 1, got -1"),
    ("max_line_search_iterations", -5, "NewtonConfig: max_line_search_iterations must be >= 0, got -5"),
    ("pcg_max_iters", 0,
     "NewtonConfig: pcg_max_iters must not be 0 (a negative value caps the iterations at twice the system's "
     "dimension, at least 1000)"),
    ("tolerance", math.nan, "NewtonConfig: tolerance must be finite and > 0, got nan"),
    ("tolerance", 0.0, "NewtonConfig: tolerance must be finite and > 0, got 0"),
    ("tolerance", -1.0, "NewtonConfig: tolerance must be finite and > 0, got -1"),
    ("tolerance", math.inf, "NewtonConfig: tolerance must be finite and > 0, got inf"),
    ("pcg_tolerance", math.nan, "NewtonConfig: pcg_tolerance must be finite and > 0, got nan"),
    ("pcg_tolerance", -1e-6, "NewtonConfig: pcg_tolerance must be finite and > 0, got -1e-06"),
    # A relative residual the zero vector meets before any iteration: every
    # step would report convergence and move nothing.
    ("pcg_tolerance", 1.0, "NewtonConfig: pcg_tolerance is a relative residual and must be below 1, got 1"),
    ("pcg_tolerance", 1.5, "NewtonConfig: pcg_tolerance is a relative residual and must be below 1, got 1.5"),
    ("pcg_tolerance", 1e300, "NewtonConfig: pcg_tolerance is a relative residual and must be below 1, got 1e+300"),
    ("max_line_search_iterations", 0, LINE_SEARCH_WITHOUT_TRIALS),
]


def hanging_beam(newton):
    w = q.World(timestep=0.01, newton=newton)
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    for _ in range(3):
        w.step()
    return q.fem.read_positions(w, body)


@pytest.mark.parametrize("field, value, message", NEWTON_REFUSALS)
def test_newton_config_refuses_settings_no_solve_can_run_with(field, value, message):
    with pytest.raises(ValueError) as e:
        q.NewtonConfig(**{field: value})
    assert str(e.value) == message
    n = q.NewtonConfig(linear_solver=q.LinearSolverType.Pcg)
    with pytest.raises(ValueError) as e:
        setattr(n, field, value)
    assert str(e.value) == message
    # The refused assignment changed nothing: the config still steps a body
    # exactly as a fresh one does.
    assert {k: getattr(n, k) for k in DEFAULTS if k != "linear_solver"} == {
        k: v for k, v in DEFAULTS.items() if k != "linear_solver"}
    np.testing.assert_array_equal(hanging_beam(n), hanging_beam(q.NewtonConfig(linear_solver=q.LinearSolverType.Pcg)))


def test_switching_the_line_search_on_without_trials_is_refused():
    n = q.NewtonConfig(line_search=False, max_line_search_iterations=0)
    with pytest.raises(ValueError) as e:
        n.line_search = True
    assert str(e.value) == LINE_SEARCH_WITHOUT_TRIALS
    assert (n.line_search, n.max_line_search_iterations) == (False, 0)
    # Full Newton steps without a line search: the beam falls as it does with
    # any trial count while the line search is off.
    moved = hanging_beam(n)
    np.testing.assert_array_equal(moved, hanging_beam(q.NewtonConfig(line_search=False)))
    rest = np.asarray(q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1)).vertices)
    assert np.abs(moved - rest).max() > 1e-4
    n.max_line_search_iterations = 3
    n.line_search = True
    assert (n.line_search, n.max_line_search_iterations) == (True, 3)


def test_newton_config_edges_that_stay_accepted():
    n = q.NewtonConfig(max_iters=1, line_search=False, max_line_search_iterations=0, pcg_max_iters=-3,
                       tolerance=5e-324, pcg_tolerance=1e-300)
    assert (n.max_iters, n.max_line_search_iterations, n.pcg_max_iters) == (1, 0, -3)
    n.tolerance = 1e300
    assert n.tolerance == 1e300
