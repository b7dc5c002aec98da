import numpy as np
import pytest

import _quoril as q


def test_young_poisson_conversion():
    p = q.LameParams.from_young_poisson(1e6, 0.3)
    assert p.mu == pytest.approx(384615.3846153846, rel=1e-15)
    assert p.lam == pytest.approx(576923.0769230769, rel=1e-15)
    f = q.FungParams.from_young_poisson(E=1e6, nu=0.3)
    assert (f.mu0, f.lam, f.mu1, f.gamma) == (p.mu, p.lam, 0.0, 0.0)


def test_parameter_records():
    assert (q.LameParams().mu, q.LameParams().lam) == (0.0, 0.0)
    p = q.LameParams(2.0, 3.0)
    assert (p.mu, p.lam) == (2.0, 3.0)
    p.mu = 5
    assert p.mu == 5.0
    f = q.FungParams(1.0, 2.0, gamma=4.0)
    assert (f.mu0, f.lam, f.mu1, f.gamma) == (1.0, 2.0, 0.0, 4.0)
    assert q.LameParams.__doc__ == "Isotropic Lame pair (Pa) -- the parameters of every (mu, lam) model."


def grid(shape, **kw):
    return q.LameParamsGrid(origin=(0, 0, 0), spacing=kw.pop("spacing", (1, 1, 1)), mu=np.ones(shape),
                            lam=kw.pop("lam", np.ones(shape)), **kw)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: grid((2, 3, 4), lam=np.ones((2, 3, 5))), "quoril: every channel of a material grid needs the same shape"),
        (lambda: grid((0, 1, 1)), "quoril: GridField needs at least one voxel per axis"),
        (lambda: grid((1, 1, 1), spacing=(1.0, 0.0, 1.0)), "quoril: GridField needs a positive spacing per axis"),
        (lambda: grid((1, 1, 1), spacing=(1.0, float("nan"), 1.0)), "quoril: GridField needs a positive spacing per axis"),
    ],
)
def test_grid_refusals(make, message):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == message


def test_grid_accepts_other_dtypes_and_orders():
    mu = np.asfortranarray(np.arange(24, dtype=np.int64).reshape(2, 3, 4))
    g = q.LameParamsGrid(origin=[0, 0, 0], spacing=(1, 1, 1), interpolation=q.GridInterpolation.Nearest, mu=mu,
                         lam=np.zeros((2, 3, 4), dtype=np.float32))
    assert isinstance(g, q.LameParamsGrid)
    q.FungParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), mu0=np.ones((1, 1, 1)), lam=np.ones((1, 1, 1)),
                     mu1=np.ones((1, 1, 1)), gamma=np.ones((1, 1, 1)))


def test_material_classes():
    g = grid((1, 1, 1))
    for cls in (q.StableNeoHookean, q.Corotational, q.NeohookeanBW, q.ARAP, q.QuadraticVolume):
        cls(g)
        cls(field=g)
        cls(youngs_modulus=1e6, poisson_ratio=0.3)
        with pytest.raises(TypeError):
            cls(1e6, 0.3)
    q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.5)  # an infinite lam is stored as given
    fg = q.FungParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), mu0=np.ones((1, 1, 1)), lam=np.ones((1, 1, 1)),
                          mu1=np.ones((1, 1, 1)), gamma=np.ones((1, 1, 1)))
    q.StableFung(fg)
    q.StableFung(youngs_modulus=1e6, poisson_ratio=0.3, mu1=1e5, gamma=2.0)
    with pytest.raises(TypeError):
        q.StableFung(field=g)
    with pytest.raises(TypeError):
        q.StableNeoHookean(fg)
