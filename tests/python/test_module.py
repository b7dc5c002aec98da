import os

import pytest

import _quoril
import quoril


def test_version_and_docstring():
    assert _quoril.library_version() == "0.1.0"
    assert quoril.library_version() == "0.1.0"
    assert _quoril.__doc__ == "Quoril \u2014 a modular physics simulation library"
    assert _quoril.library_version.__doc__.strip().endswith("Return the Quoril library version as a string.")


def test_capabilities_are_nine_fresh_sets():
    a = _quoril.capabilities()
    b = _quoril.capabilities()
    assert isinstance(a, set)
    assert a == {"fem", "shells", "contact", "mpm", "embedded", "subspace", "affine", "rods", "boundary_conditions"}
    assert a == b and a is not b


def test_thread_cap():
    default = _quoril.get_max_threads()
    assert default == len(os.sched_getaffinity(0))
    try:
        _quoril.set_max_threads(1)
        assert _quoril.get_max_threads() == 1
        _quoril.set_max_threads(num_threads=4)
        assert _quoril.get_max_threads() == 4
        for bad in (0, -3):
            with pytest.raises(ValueError, match="^set_max_threads: need >= 1$"):
                _quoril.set_max_threads(bad)
            assert _quoril.get_max_threads() == 4
        for bad in (2.0, 2**40, True.__class__, None):
            with pytest.raises(TypeError):
                _quoril.set_max_threads(bad)
    finally:
        _quoril.set_max_threads(default)


from conftest import doc_text


@pytest.mark.parametrize(
    "name, doc",
    [
        ("library_version", "Return the Quoril library version as a string."),
        ("capabilities", "Return the feature capabilities compiled into this build."),
        ("set_max_threads",
         "Cap the worker-thread count for this process. Unset by default, so a lone simulation uses every core. Set 1 "
         "when running N independent simulations in parallel (one per process, or one per thread since step() "
         "releases the GIL): their internal parallelism otherwise oversubscribes the machine and the pool loses most "
         "of what it gained. Takes effect on the next parallel region, so it can be raised or lowered at any time."),
        ("get_max_threads",
         "Worker threads currently available -- the machine's concurrency unless `set_max_threads` lowered it."),
    ],
)
def test_module_function_docstrings(name, doc):
    assert doc_text(getattr(_quoril, name)) == doc


def test_registration_order():
    names = [n for n in vars(_quoril) if not n.startswith("_")]
    expected = [
        "library_version", "capabilities", "set_max_threads", "get_max_threads",
        "HexMesh", "transform_mesh", "make_beam_hex_mesh", "write_hex_obj", "make_hex_mesh",
        "TetMesh", "make_beam_tet_mesh", "write_tet_obj", "triangle_components", "read_tet_msh", "make_tet_mesh",
        "ConvergenceCriterion", "LinearSolverType", "NewtonConfig", "Backend", "GridInterpolation",
        "LameParams", "LameParamsGrid", "FungParams", "FungParamsGrid", "MaterialModel",
        "StableNeoHookean", "Corotational", "StableFung", "NeohookeanBW", "ARAP", "QuadraticVolume",
        "TimeStepping", "IterReport", "SolveReport", "LinearSystemReport", "SolverObserver", "LoggingObserver",
        "World",
        "contact", "fem", "embedded", "mpm", "subspace", "shells", "affine", "rods", "boundary_conditions",
    ]
    assert [n for n in names if n in expected] == expected


@pytest.mark.parametrize(
    "name, doc",
    [
        ("contact", "IPC contact configuration + builders."),
        ("fem", "FEM solid bodies."),
        ("embedded", "Embedded (voxelized) elasticity with Nitsche weak Dirichlet BCs."),
        ("mpm", "MPM (CDPI) particle bodies (CPU / Accelerate / CUDA)."),
        ("subspace", "Subspace runtime + offline precompute helpers."),
        ("shells", "BAC + Koiter thin-shell bodies."),
        ("affine", "Affine (articulated) bodies."),
        ("rods", "Discrete elastic rods."),
        ("boundary_conditions",
         "Boundary conditions: Dirichlet (stitch, attach, soft pins) + Neumann (surface loads, pressure cavities) + "
         "cable actuation."),
    ],
)
def test_submodules(name, doc):
    sub = getattr(_quoril, name)
    assert sub.__name__ == "_quoril." + name
    assert sub.__doc__ == doc


def test_import_starts_no_thread():
    import subprocess
    import sys

    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import _quoril\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    before, after = map(int, out.stdout.split())
    assert after == before
    assert out.stderr == ""
