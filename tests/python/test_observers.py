import gc
import weakref

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg

import _quoril as q


def test_reports_are_read_only_library_objects(beam_world):
    with pytest.raises(TypeError):
        q.IterReport()
    w, _ = beam_world
    w.step()
    r = w.last_report()
    assert r.converged and r.iterations == len(r.per_iteration) > 0
    with pytest.raises(AttributeError):
        r.iterations = 3
    it = r.per_iteration[0]
    with pytest.raises(AttributeError):
        it.iter = 1
    assert it.term_energies == []


def test_subclass_overriding_only_on_step_end(beam_world):
    w, _ = beam_world

    class Ends(q.SolverObserver):
        def __init__(self):
            super().__init__()
            self.reports = []

        def on_step_end(self, report):
            self.reports.append(report)

    obs = Ends()
    w.set_observer(obs)
    w.step()
    assert len(obs.reports) == 1
    kept = obs.reports[0]
    assert kept.converged and kept.iterations == w.last_report().iterations
    assert obs.wants_linear_system() is False


def test_term_energies_and_linear_systems(beam_world):
    w, _ = beam_world

    class Watch(q.SolverObserver):
        def __init__(self):
            super().__init__()
            self.iters, self.systems = [], []

        def wants_term_energy(self):
            return True

        def wants_linear_system(self):
            return True

        def on_linear_system(self, report):
            self.systems.append(report)

        def on_iteration(self, report):
            self.iters.append(report)

    obs = Watch()
    w.set_observer(obs)
    w.step()
    assert obs.iters and all(r.term_energies for r in obs.iters)
    names = [name for name, _ in obs.iters[0].term_energies[0]]
    assert len(names) == len(set(names)) and any(n.startswith("elastic_hex_q1") for n in names)
    for r in obs.iters:
        for evaluation in r.term_energies:
            assert [n for n, _ in evaluation] == names
        assert sum(e for _, e in r.term_energies[0]) == pytest.approx(r.energy, rel=1e-9, abs=1e-12)
    sysr = obs.systems[0]
    K = sysr.K
    assert isinstance(K, scipy.sparse.csc_matrix) and K.dtype == np.float64
    assert K.shape == (sysr.b.size, sysr.b.size) == (sysr.x.size, sysr.x.size)
    assert abs(K - K.T).max() < 1e-8 * abs(K).max()
    b = sysr.b
    del sysr
    gc.collect()
    assert np.isfinite(b).all()  # the view keeps its report alive


def test_non_bool_answer_is_taken_as_its_truth_value(beam_world):
    w, body = beam_world
    control = q.World(time_stepping="static")
    cb = q.fem.add_hex_solid(control, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (6, 2, 2)),
                             q.StableNeoHookean(youngs_modulus=1e6, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(control, cb, 0, 0.0)
    control.step()

    class Counting(q.SolverObserver):
        def __init__(self):
            super().__init__()
            self.systems = 0

        def wants_linear_system(self):
            return 1

        def on_linear_system(self, report):
            self.systems += 1

    obs = Counting()
    w.set_observer(obs)
    w.step()
    assert obs.systems == w.last_report().iterations + 1
    np.testing.assert_array_equal(q.fem.read_positions(w, body), q.fem.read_positions(control, cb))


def test_python_exception_is_reraised_unchanged(beam_world):
    w, _ = beam_world

    class Raises(q.SolverObserver):
        def on_iteration(self, report):
            raise KeyError("from the observer")

    w.set_observer(Raises())
    with pytest.raises(KeyError, match="from the observer"):
        w.step()


def test_set_observer_refuses_none(beam_world):
    w, _ = beam_world
    with pytest.raises(TypeError):
        w.set_observer(None)


def test_logging_observer_lines(beam_world, capfd):
    w, _ = beam_world
    w.set_observer(q.LoggingObserver())
    w.step()
    out = capfd.readouterr().out.splitlines()
    iters = [l for l in out if l.startswith("[I][quoril] iter ")]
    assert len(iters) == w.last_report().iterations
    assert out[-1].startswith(f"[I][quoril] converged in {w.last_report().iterations} Newton iters, final residual ")


def test_world_keeps_a_python_observer_alive_and_releases_it():
    w = q.World()

    class Obs(q.SolverObserver):
        pass

    obs = Obs()
    ref = weakref.ref(obs)
    w.set_observer(obs)
    del obs
    gc.collect()
    assert ref() is not None
    w.set_observer(q.SolverObserver())
    gc.collect()
    assert ref() is None


def test_linear_system_reproduces_the_newton_step():
    w = q.World(timestep=0.01)
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (5, 2, 2)),
                               q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)

    class Events(q.SolverObserver):
        def __init__(self):
            super().__init__()
            self.events = []

        def wants_linear_system(self):
            return True

        def on_linear_system(self, report):
            self.events.append(("system", report.K.copy(), report.b.copy(), report.x.copy()))

        def on_iteration(self, report):
            self.events.append(("iteration", report))

        def on_step_end(self, report):
            self.events.append(("end",))

    obs = Events()
    w.set_observer(obs)
    for _ in range(3):
        w.step()
    # Within a step: system k, iteration k, system k + 1 with x_{k+1} = x_k + alpha_k K_k^{-1} b_k.
    ev = obs.events
    checked = 0
    for k in range(len(ev) - 2):
        if ev[k][0] == "system" and ev[k + 1][0] == "iteration" and ev[k + 2][0] == "system":
            _, K, b, x = ev[k]
            it = ev[k + 1][1]
            x_next = ev[k + 2][3]
            assert not it.line_search_failed
            assert abs(K - K.T).max() <= 1e-12 * abs(K).max()
            dx = scipy.sparse.linalg.spsolve(K.tocsc(), b)
            np.testing.assert_allclose(x_next - x, it.step_size * dx, rtol=0,
                                       atol=1e-9 * np.abs(dx).max())
            checked += 1
    assert checked >= 3


class Falsy:
    def __bool__(self):
        return False


class Unjudgeable:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize("method", ["wants_linear_system", "wants_term_energy"])
@pytest.mark.parametrize(
    "answer, wanted",
    [(None, False), (0, False), ([], False), (Falsy(), False), (1, True), ("yes", True), (np.bool_(True), True),
     (np.bool_(False), False), (2.5, True)],
)
def test_wants_answers_are_taken_as_python_truth(beam_world, method, answer, wanted):
    w, _ = beam_world
    seen = {"systems": 0, "energies": 0}

    def on_linear_system(self, report):
        seen["systems"] += 1

    def on_iteration(self, report):
        seen["energies"] += len(report.term_energies)

    Obs = type("Obs", (q.SolverObserver,), {method: lambda self: answer, "on_linear_system": on_linear_system,
                                           "on_iteration": on_iteration})
    w.set_observer(Obs())
    w.step()
    assert w.last_report().converged
    got = seen["systems"] if method == "wants_linear_system" else seen["energies"]
    assert (got > 0) == wanted


@pytest.mark.parametrize("method", ["wants_linear_system", "wants_term_energy"])
def test_an_answer_without_a_truth_value_ends_the_step_with_its_error(beam_world, method):
    w, _ = beam_world
    Obs = type("Obs", (q.SolverObserver,), {method: lambda self: Unjudgeable()})
    w.set_observer(Obs())
    with pytest.raises(ZeroDivisionError, match="^no truth here$"):
        w.step()


def test_python_methods_of_a_logging_observer_subclass_are_not_called(beam_world, capfd):
    w, _ = beam_world

    class Quiet(q.LoggingObserver):
        def on_step_end(self, report):
            raise KeyError("never called")

        def wants_term_energy(self):
            raise KeyError("never called")

    obs = Quiet()
    obs.note = "subclasses may add attributes"
    w.set_observer(obs)
    w.step()
    assert "Newton iters, final residual" in capfd.readouterr().out


def test_reports_kept_from_callbacks_outlive_the_step():
    w = q.World(timestep=0.01)
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)

    class Keep(q.SolverObserver):
        def __init__(self):
            super().__init__()
            self.iters, self.systems, self.ends = [], [], []

        def wants_linear_system(self):
            return True

        def on_linear_system(self, report):
            self.systems.append(report)

        def on_iteration(self, report):
            self.iters.append(report)

        def on_step_end(self, report):
            self.ends.append(report)

    obs = Keep()
    w.set_observer(obs)
    w.step()
    w.step()
    del w
    gc.collect()
    assert [r.iter for r in obs.iters[: obs.ends[0].iterations]] == list(range(obs.ends[0].iterations))
    # Each step's report lists the iterations its observer saw, in order.
    first = obs.ends[0]
    assert [r.energy for r in first.per_iteration] == [r.energy for r in obs.iters[: first.iterations]]
    assert first.per_iteration is not first.per_iteration
    # One system per iteration plus the one whose test passed.
    assert len(obs.systems) == sum(e.iterations + int(e.converged) for e in obs.ends)
    for s in obs.systems:
        assert s.K.shape == (s.b.size, s.b.size) and np.isfinite(s.x).all()


def test_observer_docs_and_methods():
    assert [n for n in vars(q.SolverObserver) if not n.startswith("_")] == [
        "wants_linear_system", "wants_term_energy", "on_iteration", "on_step_end"]
    assert not hasattr(q.SolverObserver, "on_linear_system")
    assert issubclass(q.LoggingObserver, q.SolverObserver)
    for cls in (q.IterReport, q.SolveReport, q.LinearSystemReport):
        with pytest.raises(TypeError):
            cls()
    base = q.SolverObserver()
    assert base.wants_linear_system() is False and base.wants_term_energy() is False
    assert [n for n in vars(q.LinearSystemReport) if not n.startswith("_")] == ["iter", "b", "x", "K"]
    assert [n for n in vars(q.SolveReport) if not n.startswith("_")] == [
        "iterations", "final_residual", "converged", "per_iteration", "lag_passes", "lag_converged"]


def falling_beam():
    """A dynamic beam pinned at one end, swinging down: every step takes several Newton iterations."""
    w = q.World(timestep=0.01)
    body = q.fem.add_hex_solid(w, q.make_beam_hex_mesh((1.0, 0.2, 0.2), (4, 1, 1)),
                               q.StableNeoHookean(youngs_modulus=1e5, poisson_ratio=0.3), 1000.0)
    q.fem.pin_face(w, body, 0, 0.0)
    return w, body


def observer_cases():
    """Subclasses that answer "yes" (or "no") in some non-bool way and leave the callback it asks for to the
    base class: name, class attributes."""
    cases = []
    for answer in (True, 1, None, np.True_, 0, np.False_, "yes"):
        cases.append((f"wants_linear_system -> {answer!r}, no on_linear_system",
                      {"wants_linear_system": lambda self, a=answer: a}))
        cases.append((f"wants_term_energy -> {answer!r}, no on_iteration",
                      {"wants_term_energy": lambda self, a=answer: a}))
    cases.append(("both wanted, only on_step_end", {"wants_linear_system": lambda self: 1,
                                                    "wants_term_energy": lambda self: np.True_,
                                                    "on_step_end": lambda self, report: None}))
    cases.append(("an empty subclass", {}))
    return cases


@pytest.mark.parametrize("name, attrs", observer_cases(), ids=[c[0] for c in observer_cases()])
def test_missing_overrides_and_non_bool_answers_step_like_a_world_without_observer(name, attrs):
    control, cb = falling_beam()
    w, body = falling_beam()
    Obs = type("Obs", (q.SolverObserver,), dict(attrs))
    obs = Obs()
    w.set_observer(obs)
    for _ in range(3):
        control.step()
        w.step()
        assert w.last_report().iterations == control.last_report().iterations
    np.testing.assert_array_equal(q.fem.read_positions(w, body), q.fem.read_positions(control, cb))
    assert q.fem.read_positions(w, body)[:, 2].min() < -1e-3  # the beam moved


def test_on_linear_system_defined_later_is_called():
    # The missing override is looked up afresh, so a method added to the class afterwards is found.
    w, _ = falling_beam()
    Obs = type("Obs", (q.SolverObserver,), {"wants_linear_system": lambda self: True})
    w.set_observer(Obs())
    w.step()
    seen = []
    Obs.on_linear_system = lambda self, report: seen.append(report.iter)
    w.step()
    assert seen == list(range(w.last_report().iterations + 1))
