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


@pytest.mark.parametrize("origin", [(float("nan"), 0, 0), (0, float("inf"), 0), (0, 0, -float("inf"))])
def test_a_grid_sampled_from_a_non_finite_origin_is_refused(origin):
    ones = np.ones((2, 1, 1))
    for make in (lambda: q.LameParamsGrid(origin=origin, spacing=(1, 1, 1), mu=ones, lam=ones),
                 lambda: q.FungParamsGrid(origin=origin, spacing=(1, 1, 1), mu0=ones, lam=ones, mu1=ones,
                                          gamma=ones)):
        with pytest.raises(ValueError) as e:
            make()
        assert str(e.value) == "quoril: GridField needs a finite origin per axis"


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
    fg = q.FungParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), mu0=np.ones((1, 1, 1)), lam=np.ones((1, 1, 1)),
                          mu1=np.ones((1, 1, 1)), gamma=np.ones((1, 1, 1)))
    q.StableFung(fg)
    q.StableFung(youngs_modulus=1e6, poisson_ratio=0.3, mu1=1e5, gamma=2.0)
    with pytest.raises(TypeError):
        q.StableFung(field=g)
    with pytest.raises(TypeError):
        q.StableNeoHookean(fg)


from conftest import doc_text


def snh_psi(F, mu, lam):
    J = np.linalg.det(F)
    return 0.5 * mu * (np.sum(F * F) - 3) - mu * (J - 1) + 0.5 * (mu + lam) * (J - 1) ** 2


@pytest.mark.parametrize(
    "shape",
    [(2, 1, 1), (1, 2, 1), (1, 1, 2), (2, 2, 1)],
)
def test_grid_index_i_runs_along_x_j_along_y_k_along_z(shape):
    # One hex per grid cell, each cell with a modulus of its own; under a
    # uniform stretch every element's energy density names its cell's pair.
    rng = np.random.default_rng(sum(shape))
    mu = rng.uniform(1e5, 9e5, shape)
    lam = rng.uniform(1e5, 9e5, shape)
    g = q.LameParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), interpolation=q.GridInterpolation.Nearest, mu=mu,
                         lam=lam)
    w = q.World()
    mesh = q.make_beam_hex_mesh(tuple(float(s) for s in shape), shape)
    body = q.fem.add_hex_solid(w, mesh, q.StableNeoHookean(g), 1000.0)
    F = np.diag([1.1, 0.95, 1.02])
    q.fem.apply_affine_transform(w, body, F, (0, 0, 0))
    psi = q.fem.read_strain_energy_density(w, body, nodal=False)
    # Beam elements run x fastest, then y, then z.
    nx, ny, nz = shape
    expected = [snh_psi(F, mu[i, j, k], lam[i, j, k]) for k in range(nz) for j in range(ny) for i in range(nx)]
    np.testing.assert_allclose(psi, expected, rtol=1e-10)
    # A C-ordered copy and a Fortran-ordered one describe the same grid.
    g2 = q.LameParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), interpolation=1, mu=np.asfortranarray(mu),
                          lam=np.asfortranarray(lam))
    w2 = q.World()
    b2 = q.fem.add_hex_solid(w2, mesh, q.StableNeoHookean(field=g2), 1000.0)
    q.fem.apply_affine_transform(w2, b2, F, (0, 0, 0))
    np.testing.assert_array_equal(q.fem.read_strain_energy_density(w2, b2, nodal=False), psi)


def test_spacing_is_checked_axis_by_axis_after_the_count():
    # x's count is checked before y's spacing; y's spacing before z's count.
    with pytest.raises(ValueError, match="^quoril: GridField needs at least one voxel per axis$"):
        q.LameParamsGrid(origin=(0, 0, 0), spacing=(1, 0, 1), mu=np.ones((0, 1, 1)), lam=np.ones((0, 1, 1)))
    with pytest.raises(ValueError, match="^quoril: GridField needs a positive spacing per axis$"):
        q.LameParamsGrid(origin=(0, 0, 0), spacing=(1, -1, 1), mu=np.ones((1, 1, 0)), lam=np.ones((1, 1, 0)))


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.LameParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), mu=[[[1.0]]], lam=[[[1.0]]]),
        lambda: q.LameParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), mu=np.ones((1, 1)), lam=np.ones((1, 1))),
        lambda: q.LameParamsGrid((0, 0, 0), (1, 1, 1), q.GridInterpolation.Linear, np.ones((1, 1, 1)),
                                 np.ones((1, 1, 1))),
        lambda: q.LameParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), interpolation=2, mu=np.ones((1, 1, 1)),
                                 lam=np.ones((1, 1, 1))),
        lambda: q.StableFung(youngs_modulus=1e6, poisson_ratio=0.3),  # mu1 and gamma have no default
        lambda: q.LameParams(mu="1"),
    ],
)
def test_material_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "obj, doc",
    [
        (q.LameParams, "Isotropic Lame pair (Pa) -- the parameters of every (mu, lam) model."),
        (q.FungParams,
         "StableFung's parameters: the ground state (mu0, lam) plus the exponential-hardening pair (mu1, gamma)."),
        (q.LameParamsGrid,
         "A regular axis-aligned grid of the parameters a law reads, over a body's rest space. Sampling clamps to the "
         "edge outside the box."),
        (q.FungParamsGrid,
         "A regular axis-aligned grid of the parameters a law reads, over a body's rest space. Sampling clamps to the "
         "edge outside the box."),
        (q.LameParams.from_young_poisson, "The set at Young's modulus E (Pa) and Poisson's ratio nu."),
        (q.FungParams.from_young_poisson, "The set at Young's modulus E (Pa) and Poisson's ratio nu."),
    ],
)
def test_parameter_docstrings(obj, doc):
    assert doc_text(obj) == doc


@pytest.mark.parametrize("cls", [q.StableNeoHookean, q.Corotational, q.StableFung, q.NeohookeanBW, q.ARAP,
                                 q.QuadraticVolume])
def test_material_constructor_docstrings(cls):
    doc = cls.__init__.__doc__
    assert "\n\nThis model with its parameters graded over the body's rest space.\n\n" in doc
    if cls is q.StableFung:
        assert doc.endswith("\n\nThe Stable Neo-Hookean ground state at (E, nu), plus the exponential-hardening pair "
                            "this model reads on top of it.")
    else:
        assert doc.endswith("\n\nThis model at Young's modulus (Pa) and Poisson's ratio.")


LAME_CLASSES = [q.StableNeoHookean, q.Corotational, q.NeohookeanBW, q.ARAP, q.QuadraticVolume]
E_RANGE = "youngs_modulus must be finite and > 0, got "
NU_RANGE = "poisson_ratio must lie in (-1, 0.5), got "


def uniform(cls, E, nu, **fung):
    if cls is q.StableFung:
        return cls(youngs_modulus=E, poisson_ratio=nu, mu1=fung.get("mu1", 0.0), gamma=fung.get("gamma", 0.0))
    return cls(youngs_modulus=E, poisson_ratio=nu)


@pytest.mark.parametrize("cls", LAME_CLASSES + [q.StableFung])
@pytest.mark.parametrize(
    "E, nu, message",
    [
        (-1e5, 0.3, E_RANGE + "-100000"),
        (0.0, 0.3, E_RANGE + "0"),
        (float("nan"), 0.3, E_RANGE + "nan"),
        (float("inf"), 0.3, E_RANGE + "inf"),
        (1e6, 0.5, NU_RANGE + "0.5"),
        (1e6, 0.7, NU_RANGE + "0.7"),
        (1e6, -1.0, NU_RANGE + "-1"),
        (1e6, float("nan"), NU_RANGE + "nan"),
    ],
)
def test_uniform_materials_refuse_moduli_outside_their_range(cls, E, nu, message):
    with pytest.raises(ValueError) as e:
        uniform(cls, E, nu)
    assert str(e.value) == f"{cls.__name__}: {message}"


# The largest modulus whose square is finite: sqrt(DBL_MAX).
SQUARABLE = float(np.sqrt(np.finfo(float).max))


@pytest.mark.parametrize("cls", LAME_CLASSES + [q.StableFung])
@pytest.mark.parametrize(
    "E, nu, name",
    [
        (1e308, 0.3, "lam"),  # a finite Lame pair, but its energy overflows
        (1e308, 0.49, "lam"),  # lam itself is infinite: not a Poisson ratio fault
        (1e160, 0.0, "mu"),
        (1e154, 0.4999, "lam"),
        (1e154, -0.9999, "lam"),
    ],
)
def test_uniform_materials_refuse_moduli_whose_energy_overflows(cls, E, nu, name):
    with np.errstate(over="ignore"):
        lam = np.float64(E) * nu / ((1.0 - 2.0 * nu) * (nu + 1.0))
    mu = E / ((nu + 1.0) * 2.0)
    value = {"mu": mu, "lam": lam}[name]
    assert not abs(value) <= SQUARABLE
    with pytest.raises(ValueError) as e:
        uniform(cls, E, nu)
    assert str(e.value).startswith(f"{cls.__name__}: youngs_modulus {E:g} with poisson_ratio {nu:g} gives {name} = ")
    assert str(e.value).endswith(", a stiffness that overflows the energy (the Lame parameters must stay below "
                                 "1.341e+154 in magnitude)")
    assert "Poisson ratio of 0.5" not in str(e.value)


@pytest.mark.parametrize("cls", LAME_CLASSES + [q.StableFung])
def test_uniform_materials_accept_large_moduli_whose_square_is_finite(cls):
    uniform(cls, 1e150, 0.3)
    uniform(cls, 2e11, 0.49)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: uniform(q.StableFung, 1e6, 0.3, mu1=1e308, gamma=1.0),
         "StableFung: mu1 must be at most 1.341e+154 in magnitude (a larger modulus overflows the energy), got 1e+308"),
        (lambda: q.StableNeoHookean(lame_grid([1.0, 1e200], [1.0, 1.0])),
         "StableNeoHookean: mu must be at most 1.341e+154 in magnitude (a larger modulus overflows the energy), got "
         "1e+200 at grid value 1"),
        (lambda: q.QuadraticVolume(lame_grid([1.0], [-1e300])),
         "QuadraticVolume: lam must be finite and >= 0 (the bulk modulus; 0: no stiffness), got -1e+300"),
        (lambda: q.Corotational(lame_grid([1.0], [1e155])),
         "Corotational: lam must be at most 1.341e+154 in magnitude (a larger modulus overflows the energy), got "
         "1e+155"),
    ],
)
def test_graded_and_hardening_moduli_whose_energy_overflows_are_refused(make, message):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == message


@pytest.mark.parametrize("cls", LAME_CLASSES + [q.StableFung])
def test_uniform_materials_accept_the_open_range(cls):
    for E, nu in ((1e6, 0.3), (1.0, 0.4999), (1e6, -0.99), (1e-3, 0.0)):
        uniform(cls, E, nu)


@pytest.mark.parametrize(
    "mu1, gamma, message",
    [
        (-1.0, 2.0, "StableFung: mu1 must be finite and >= 0 (0: no hardening), got -1"),
        (1.0, -2.0, "StableFung: gamma must be finite and >= 0 (0: no hardening), got -2"),
        (1.0, float("inf"), "StableFung: gamma must be finite and >= 0 (0: no hardening), got inf"),
    ],
)
def test_fung_hardening_pair_must_not_soften(mu1, gamma, message):
    with pytest.raises(ValueError) as e:
        uniform(q.StableFung, 1e6, 0.3, mu1=mu1, gamma=gamma)
    assert str(e.value) == message


def lame_grid(mu, lam):
    return q.LameParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), mu=np.asarray(mu, float).reshape(-1, 1, 1),
                            lam=np.asarray(lam, float).reshape(-1, 1, 1))


@pytest.mark.parametrize(
    "cls, mu, lam, message",
    [
        (q.StableNeoHookean, [1.0, -1.0], [1.0, 1.0],
         "StableNeoHookean: mu must be finite and >= 0 (0: no shear stiffness), got -1 at grid value 1"),
        (q.Corotational, [3.0], [-2.5], "Corotational: lam must be finite and >= -2 mu / 3 = -2 (a bulk modulus >= 0), "
                                        "got -2.5"),
        (q.NeohookeanBW, [1.0, 1.0, np.nan], [1.0, 1.0, 1.0],
         "NeohookeanBW: mu must be finite and >= 0 (0: no shear stiffness), got nan at grid value 2"),
        (q.ARAP, [-1.0], [1.0], "ARAP: mu must be finite and >= 0 (0: no shear stiffness), got -1"),
        (q.QuadraticVolume, [1.0], [-1.0],
         "QuadraticVolume: lam must be finite and >= 0 (the bulk modulus; 0: no stiffness), got -1"),
    ],
)
def test_graded_materials_refuse_negative_stiffness(cls, mu, lam, message):
    with pytest.raises(ValueError) as e:
        cls(lame_grid(mu, lam))
    assert str(e.value) == message


def test_graded_materials_keep_zero_and_the_parameters_a_model_ignores():
    q.StableNeoHookean(lame_grid([0.0, 1.0], [0.0, 1.0]))  # a zero modulus stores no energy
    q.Corotational(lame_grid([3.0], [-2.0]))  # a bulk modulus of exactly 0
    q.ARAP(lame_grid([1.0], [-50.0]))  # ARAP reads no lam
    q.QuadraticVolume(lame_grid([-5.0], [1.0]))  # QuadraticVolume reads no mu
    ones = np.ones((1, 1, 1))
    with pytest.raises(ValueError, match="^StableFung: mu1 must be finite and >= 0"):
        q.StableFung(q.FungParamsGrid(origin=(0, 0, 0), spacing=(1, 1, 1), mu0=ones, lam=ones, mu1=-ones, gamma=ones))


def test_a_refused_material_leaves_the_world_stepping_as_before():
    def world_with_control():
        w = q.World(timestep=0.01)
        body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1)),
                                   q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
        q.fem.pin_face(w, body, 0, 0.0)
        return w, body

    control, cb = world_with_control()
    for _ in range(3):
        control.step()
    w, body = world_with_control()
    mesh = q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1))
    for make in (lambda: q.StableNeoHookean(youngs_modulus=-1e5, poisson_ratio=0.3),
                 lambda: q.Corotational(youngs_modulus=1e5, poisson_ratio=0.7),
                 lambda: q.StableNeoHookean(youngs_modulus=1e308, poisson_ratio=0.3),
                 lambda: q.NeohookeanBW(youngs_modulus=1e308, poisson_ratio=0.49),
                 lambda: q.StableFung(youngs_modulus=1e5, poisson_ratio=0.3, mu1=1e308, gamma=1.0)):
        with pytest.raises(ValueError):
            q.fem.add_hex_solid(w, mesh, make(), 1000.0)
    assert not w.alive(body + 1)
    for _ in range(3):
        w.step()
    np.testing.assert_array_equal(q.fem.read_positions(w, body), q.fem.read_positions(control, cb))
    assert q.fem.read_positions(w, body)[:, 2].min() < -1e-4
