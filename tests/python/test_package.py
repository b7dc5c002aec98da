import os
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

import _quoril
import quoril
from conftest import doc_text

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
SUBMODULES = ["contact", "fem", "embedded", "mpm", "subspace", "shells", "affine", "rods", "boundary_conditions"]


def test_help_lists_classes_functions_and_submodules():
    text = pydoc.render_doc(quoril, renderer=pydoc.plaintext)
    for name in ["World", "NewtonConfig", "StableNeoHookean", "HexMesh", "SolverObserver", "MaterialModel",
                 "TimeStepping", "Backend"]:
        assert f"class {name}" in text, name
    for name in ["library_version", "make_beam_hex_mesh", "set_max_threads"]:
        assert re.search(rf"^ +{name}\b", text, re.M), name
        assert doc_text(getattr(_quoril, name)).strip().splitlines()[0] in text, name
    for name in SUBMODULES:
        assert re.search(rf"^ +{name} +{re.escape(getattr(_quoril, name).__doc__)}$", text, re.M), name


def test_star_import_gives_every_public_name():
    namespace = {}
    exec("from quoril import *", namespace)
    public = {n for n in vars(_quoril) if not n.startswith("_")}
    assert public <= set(namespace)
    assert public <= set(dir(quoril))
    for name in SUBMODULES:
        assert namespace[name] is getattr(_quoril, name)
        assert sys.modules["quoril." + name] is getattr(_quoril, name)
    assert namespace["World"] is _quoril.World


def test_package_world_steps():
    w = quoril.World(timestep=0.01)
    body = quoril.fem.add_hex_solid(w, quoril.make_beam_hex_mesh((0.2, 0.1, 0.1), (2, 1, 1)),
                                    quoril.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    z0 = quoril.fem.read_positions(w, body)[:, 2].copy()
    w.step()
    # Free fall from rest, backward Euler: every node moves down by g dt^2.
    assert quoril.fem.read_positions(w, body)[:, 2] - z0 == pytest.approx(-9.81 * 0.01 ** 2, rel=1e-3)


def run_example(script, *args, blocked=()):
    """Runs an example in a fresh interpreter in which the `blocked` packages cannot be imported."""
    code = ("import runpy, sys\n"
            f"for name in {list(blocked)!r}:\n"
            "    sys.modules[name] = None\n"
            f"sys.argv = [{str(EXAMPLES / script)!r}] + {list(args)!r}\n"
            f"sys.path.insert(0, {str(EXAMPLES)!r})\n"
            f"runpy.run_path({str(EXAMPLES / script)!r}, run_name='__main__')\n")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg"))


@pytest.mark.parametrize(
    "script, blocked, missing, extras",
    [
        ("demo.py", ["matplotlib"], "matplotlib", "matplotlib"),
        ("embedded_drop.py", ["meshio"], "meshio", "matplotlib meshio"),
        ("embedded_drop.py", ["matplotlib", "meshio"], "matplotlib", "matplotlib meshio"),
        ("embedded_weak_pin.py", ["meshio"], "meshio", "matplotlib meshio"),
        ("lite_pour.py", ["matplotlib", "meshio"], "matplotlib", "matplotlib meshio"),
        ("subspace_modal_drop.py", ["meshio"], "meshio", "matplotlib meshio"),
        ("subspace_modal_drop.py", ["matplotlib"], "matplotlib", "matplotlib meshio"),
        ("fluid_column.py", ["meshio"], "meshio", "matplotlib meshio"),
    ],
)
def test_example_without_a_dependency_says_what_to_install(script, blocked, missing, extras, tmp_path):
    out = run_example(script, "--out", str(tmp_path), blocked=blocked)
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == (f"{script} needs {missing}, which is not installed: "
                          f"pip install '.[examples]' in the project folder, or pip install {extras}\n")
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize(
    "script, args, outputs",
    [
        ("demo.py", ["--duration", "0.03"], ["frame_0003.obj", "tip_displacement.png"]),
        ("embedded_drop.py", ["--steps", "2"], ["frame_0001.obj", "height.png"]),
        ("embedded_weak_pin.py", ["--hang", "2", "--carry", "2", "--fall", "1"], ["frame_0005.obj", "trajectory.png"]),
        ("subspace_modal_drop.py", ["--duration", "0.02", "--modes", "2"], ["beam.basis", "final.vtu", "height.png"]),
        ("lite_pour.py", ["--duration", "0.02", "--every", "1"], ["particles_0002.ply", "block_0002.obj",
                                                                 "final_state.png"]),
        ("fluid_column.py", ["--duration", "0.01"], ["lite_0002.ply", "cdpi_0002.ply", "height.png"]),
    ],
)
def test_example_writes_its_frames_and_plot(script, args, outputs, tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("meshio")
    out = run_example(script, "--out", str(tmp_path), *args)
    assert out.returncode == 0, out.stderr
    for name in outputs:
        assert (tmp_path / name).stat().st_size > 0, name
