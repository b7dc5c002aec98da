"""Newton's model: how much of the gradient's change over a whole Newton step its matrix predicted.

The knocked-over stack of three cubes (cap.py's stack3: throws of 1 to 4 m/s with 1 kg cubes, 2 m/s with 2 kg;
mu 0.5, dt 0.005, 300 steps), both integrators, default settings. For each pair of iterations of one pass where the
first took its whole Newton step dx (step size 1), the model's error is

    |g(x + dx) - g(x) - K dx| / |g(x)|        (max norms over the DOFs)

with K the matrix the solver factorised at x, read through a SolverObserver. An exact Hessian leaves an error of
the order of the next residual over this one (near 0 where Newton converges quadratically); a matrix that misses
curvature along dx leaves an error near 1, and Newton then crawls with whole steps that fall short. Rows: the
steps whose Newton solve did not converge, and the median and 90th percentile of the error over the whole-step
iterations of those steps and of the converged ones. A matrix stiffer than the energy along dx is what the
barrier's projection to positive semi-definite gives where two bodies meet edge on edge or corner on face: it
drops the negative tangential curvature of those contacts (docs/solver.md, "Newton's model at contacts").

    PY tests/cases/newton_model.py [--quick] [--threads N] [--csv FILE] [--only scheme=BE]
"""
import numpy as np

from _common import Counter, q
from _table import Table
import cap


class ModelObserver(q.SolverObserver):
    """Keeps each iteration's matrix, gradient and state within a step, and the model errors of its whole steps."""

    def __init__(self):
        super().__init__()
        self.systems, self.steps = {}, {}
        self.errors = []  # per step: the model errors of its whole-step iterations

    def wants_linear_system(self):
        return True

    def on_linear_system(self, r):
        # The last system of an iteration is the one solved (a retry after an indefinite matrix replaces it).
        self.systems[r.iter] = (r.K, np.array(r.b), np.array(r.x))

    def on_iteration(self, it):
        self.steps[it.iter] = it.step_size

    def on_step_end(self, report):
        errors = []
        for i, size in self.steps.items():
            if size != 1.0 or i not in self.systems or i + 1 not in self.systems or i + 1 not in self.steps:
                continue
            K, b, x = self.systems[i]
            _, b2, x2 = self.systems[i + 1]
            g, g2 = -b, -b2
            scale = np.abs(g).max()
            if scale > 0.0:
                errors.append(float(np.abs(g2 - g - K @ (x2 - x)).max() / scale))
        self.errors.append(errors)
        self.systems, self.steps = {}, {}


def run(scheme, speed, mass):
    """(Counter, model errors per step, Newton converged per step)."""
    observer = ModelObserver()
    converged = []

    class Watched(Counter):
        def __init__(self, w):
            super().__init__(w)
            w.set_observer(observer)

        def step(self):
            ok = super().step()
            if ok:
                converged.append(self.w.last_report().converged)
            return ok

    counter = cap.Counter
    try:
        cap.Counter = Watched
        r = cap.stack3(scheme, speed, mass)[1]
    finally:
        cap.Counter = counter
    return r, observer.errors, converged


def main():
    t = Table("newton_model", "knocked-over stack: the error of Newton's model over whole steps")
    throws = cap.THROWS[1:3] if t.quick else cap.THROWS
    for speed, mass in throws:
        for scheme in ("BE", "BDF2"):
            case = dict(scene="stack3", throw=speed, kg=mass, scheme=scheme)
            if not t.wanted(case):
                continue
            r, errors, converged = run(scheme, speed, mass)
            t.add(case, "Newton unconverged", r.newton_unconverged, None, "higher", 0, r)
            for label, want in (("unconverged steps", False), ("converged steps", True)):
                e = [x for errs, ok in zip(errors, converged) if ok == want for x in errs]
                for name, p in (("median", 50), ("p90", 90)):
                    value = round(float(np.percentile(e, p)), 3) if e else None
                    t.add(case, f"model error {name}, {label}", value, None, "higher", 0.1, r,
                          f"{len(e)} whole steps")
    t.finish()


if __name__ == "__main__":
    main()
