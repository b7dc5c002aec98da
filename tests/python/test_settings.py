import enum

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
        ("max_iters", -4, True, -4),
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
