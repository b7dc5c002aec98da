import math
import os
import sys
import time
import threading

import numpy as np
import pytest

import _quoril as q


def test_defaults_and_read_only_config():
    w = q.World()
    assert w.backend is q.Backend.AUTO
    assert w.timestep == 1 / 60
    assert w.gravity == (0.0, 0.0, -9.81)
    assert w.time_stepping is q.TimeStepping.BackwardEuler
    r = w.last_report()
    assert (r.iterations, r.final_residual, r.converged, r.per_iteration) == (0, 0.0, False, [])
    with pytest.raises(AttributeError):
        w.timestep = 0.1
    assert not w.alive(0)
    assert "splat a dict" in q.World.__init__.__doc__


@pytest.mark.parametrize(
    "kwargs, attr, value",
    [
        (dict(backend="cpu"), "backend", q.Backend.CPU),
        (dict(backend=1), "backend", q.Backend.CPU),
        (dict(backend=q.Backend.CPU), "backend", q.Backend.CPU),
        (dict(time_stepping="quasi_static"), "time_stepping", q.TimeStepping.QuasiStatic),
        (dict(time_stepping=3), "time_stepping", q.TimeStepping.Static),
        (dict(gravity=[0, -9.81, 0]), "gravity", (0.0, -9.81, 0.0)),
        (dict(gravity=np.array([1.0, 2.0, 3.0])), "gravity", (1.0, 2.0, 3.0)),
        (dict(timestep=1), "timestep", 1.0),
    ],
)
def test_keywords(kwargs, attr, value):
    assert getattr(q.World(**kwargs), attr) == value


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(backend="CPU"), ValueError, "unknown backend 'CPU' (want 'auto', 'cpu', 'cuda', 'accelerate')"),
        (dict(backend="gpu", time_stepping="x"), ValueError,
         "unknown backend 'gpu' (want 'auto', 'cpu', 'cuda', 'accelerate')"),
        (dict(time_stepping="QuasiStatic"), ValueError,
         "unknown time_stepping 'QuasiStatic' (want 'backward_euler', 'bdf2', 'quasi_static', 'static')"),
        (dict(gravity=(0, 0)), TypeError, None),
        (dict(backend=None), TypeError, None),
        (dict(newton=None), TypeError, None),
        (dict(timestep=0.0), ValueError, "World: timestep must be finite and > 0"),
        (dict(timestep=-1.0), ValueError, "World: timestep must be finite and > 0"),
        (dict(timestep=math.inf), ValueError, "World: timestep must be finite and > 0"),
        (dict(timestep=1e-160), ValueError,
         "World: timestep 1e-160 gives an inertia scale 1 / timestep^2 that overflows the energy (timestep must be at "
         "least 8.636e-78 s)"),
        (dict(timestep=1e-100, time_stepping="quasi_static"), ValueError,
         "World: timestep 1e-100 gives an inertia scale 1 / timestep^2 that overflows the energy (timestep must be "
         "at least 8.636e-78 s)"),
        (dict(timestep=8.6e-78, time_stepping="bdf2"), ValueError,
         "World: timestep 8.6e-78 gives an inertia scale 1 / timestep^2 that overflows the energy (timestep must be "
         "at least 8.636e-78 s)"),
        (dict(gravity=(0, math.nan, 0)), ValueError, "World: gravity must be finite"),
        (dict(backend="cuda"), RuntimeError, "sim::make_simulator: this build does not include the CUDA backend"),
        (dict(backend=q.Backend.ACCELERATE), RuntimeError,
         "sim::make_simulator: Accelerate backend not compiled (configure with -DQUORIL_BUILD_ACCELERATE=ON)"),
    ],
)
def test_refusals(kwargs, error, message):
    with pytest.raises(error) as e:
        q.World(**kwargs)
    if message is not None:
        assert str(e.value) == message


def test_the_smallest_timestep_keeps_the_inertia_scale_squarable():
    # Independent of the library: the bound is where 1 / dt^2 stops being squarable.
    bound = sys.float_info.max ** -0.25
    assert 1.0 / (1.001 * bound) ** 2 <= math.sqrt(sys.float_info.max) < 1.0 / (0.999 * bound) ** 2
    assert f"{bound:.4g}" == "8.636e-78"
    q.World(timestep=bound * 1.001)
    # Without inertia the step size scales nothing.
    assert q.World(timestep=1e-160, time_stepping="static").timestep == 1e-160


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        q.World(q.Backend.CPU)


def test_newton_config_is_copied():
    n = q.NewtonConfig(max_iters=1)
    w = q.World(newton=n, time_stepping="static")
    n.max_iters = 50
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1, 0.2, 0.2), (4, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    w.step()
    assert w.last_report().iterations <= 1


def test_refused_backends_fail_at_construction_and_other_worlds_step_on():
    def fall(w):
        body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1, 1, 1), (1, 1, 1)),
                                   q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
        w.step()
        return q.fem.read_positions(w, body)

    control = fall(q.World(backend="cpu"))
    for name in ("cuda", "accelerate"):
        with pytest.raises(RuntimeError, match="^sim::make_simulator: "):
            q.World(backend=name)
        np.testing.assert_array_equal(fall(q.World(backend="cpu")), control)
    assert control[:, 2].max() < 1.0


def test_empty_world_has_nothing_to_simulate():
    with pytest.raises(RuntimeError, match="nothing to simulate"):
        q.World().step()


def test_alive_handles(beam_world):
    w, body = beam_world
    assert w.alive(body)
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            w.alive(bad)


def test_structural_edit_after_the_first_step_is_refused(beam_world):
    w, body = beam_world
    w.step()
    with pytest.raises(RuntimeError, match="^fem::pin_face: the world's structure is fixed after its first step"):
        q.fem.pin_face(w, body, 0, 1.0)
    w.step()


def test_worlds_step_concurrently_without_the_interpreter_lock():
    def run(results, k):
        w = q.World(time_stepping="static")
        body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1, 0.2, 0.2), (8, 2, 2)),
                                   q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
        q.fem.pin_face(w, body, 0, 0.0)
        w.step()
        results[k] = q.fem.read_positions(w, body)

    results = [None] * 4
    threads = [threading.Thread(target=run, args=(results, k)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results[1:]:
        np.testing.assert_allclose(r, results[0], rtol=0, atol=1e-12)


def test_a_world_is_used_by_one_call_at_a_time(beam_world):
    w, body = beam_world
    seen = []

    class Reenter(q.SolverObserver):
        def on_step_end(self, report):
            for call in (w.step, lambda: q.fem.read_positions(w, body), w.last_report):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))

    w.set_observer(Reenter())
    w.step()
    assert len(seen) == 3 and all(s.startswith("World: this world is inside step()") for s in seen)
    w.step()  # the flag is cleared after a step, also one that raised inside
    q.fem.read_positions(w, body)


def test_other_threads_run_while_a_world_steps():
    w = q.World(timestep=0.01)
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1, 0.1, 0.1), (40, 4, 4)),
                               q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    spans = []
    try:
        time.sleep(0.01)
        # Step until the steps together took long enough to be measured.
        while sum(b - a for a, b in spans) < 0.3:
            start = time.perf_counter()
            w.step()
            spans.append((start, time.perf_counter()))
    finally:
        stop.set()
        t.join()
    during = sum(1 for x in ticks if any(a <= x <= b for a, b in spans))
    # With the interpreter lock held during step() the ticker could not run then.
    assert during >= 30, (during, len(spans))


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores")
def test_two_worlds_from_two_threads_beat_one_after_the_other():
    def make():
        w = q.World(time_stepping="static")
        body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1, 0.1, 0.1), (40, 3, 3)),
                                   q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
        q.fem.pin_face(w, body, 0, 0.0)
        return w

    default = q.get_max_threads()
    q.set_max_threads(1)
    try:
        ratios = []
        for _ in range(3):
            a, b = make(), make()
            start = time.perf_counter()
            a.step()
            b.step()
            sequential = time.perf_counter() - start
            a, b = make(), make()
            threads = [threading.Thread(target=x.step) for x in (a, b)]
            start = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            concurrent = time.perf_counter() - start
            ratios.append(concurrent / sequential)
            if ratios[-1] < 0.8:
                break
        assert min(ratios) < 0.8, ratios
    finally:
        q.set_max_threads(default)


from conftest import doc_text

WORLD_DOC = (
    "An empty world, configured by keyword; the configuration is fixed for its life.\n\n"
    "backend: a `quoril.Backend`, or its lowercase name.\n"
    "timestep: see `World.timestep`.\n"
    "gravity: see `World.gravity`; any length-3 sequence.\n"
    "time_stepping: a `quoril.TimeStepping`, or its snake_case name.\n"
    "newton: a `quoril.NewtonConfig`.\n\n"
    "Contact is not configuration: run it with `quoril.contact.enable(world, ...)` after construction.\n\n"
    "Add bodies with the `fem` / `affine` / ... submodule helpers, then call `step()`; the module set is chosen from "
    "the world's contents at the first step. To share settings across worlds, splat a dict: "
    "`quoril.World(**base, backend='cpu')`."
)


@pytest.mark.parametrize(
    "member, doc",
    [
        ("__init__", WORLD_DOC),
        ("backend", "Backend the world's solver runs on."),
        ("timestep", "Step size dt (seconds)."),
        ("gravity", "Uniform body acceleration (m/s^2), as an (x, y, z) tuple."),
        ("time_stepping", "Time integration scheme."),
        ("step", ""),
        ("last_report", "The last step's solve report; a default-constructed report before the first step."),
        ("set_observer", ""),
        ("alive",
         "Whether the handle refers to a live entity of this world. False for a destroyed entity and for an integer "
         "no factory returned; a handle from a different world is not detected."),
    ],
)
def test_world_docstrings(member, doc):
    assert doc_text(getattr(q.World, member)) == doc


def test_members_in_registration_order_and_read_only():
    members = [n for n in vars(q.World) if not n.startswith("_")]
    assert members == ["backend", "timestep", "gravity", "time_stepping", "step", "last_report", "set_observer",
                       "alive", "entity_count", "structure_stamp"]
    w = q.World(backend="cpu", gravity=(1, 2, 3), time_stepping="bdf2")
    for name, value in (("backend", q.Backend.AUTO), ("gravity", (0.0, 0.0, 0.0)),
                        ("time_stepping", q.TimeStepping.Static), ("entity_count", 1), ("structure_stamp", 1)):
        with pytest.raises(AttributeError):
            setattr(w, name, value)
    assert (w.backend, w.gravity, w.time_stepping) == (q.Backend.CPU, (1.0, 2.0, 3.0), q.TimeStepping.BDF2)
    assert w.gravity is not w.gravity  # a new tuple on each read
