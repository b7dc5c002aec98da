"""Shared pieces of the case scripts: argument parsing, thread count, the scene builders the python tests use,
and a step loop that counts what the solver reports."""
import argparse
import math
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import _quoril as q  # noqa: E402
from conftest import shell_grid, triangle_grid  # noqa: E402,F401

G = 9.81

# 8 corners (vertex a + 2b + 4c at offsets a, b, c) and 12 outward triangles.
CUBE_F = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                   [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)

SCHEMES = {"BE": "backward_euler", "BDF2": "bdf2"}


def box(lo, hi):
    """The 8 corners of an axis-aligned box in CUBE_F's order."""
    return np.array([[hi[0] if k & 1 else lo[0], hi[1] if k & 2 else lo[1], hi[2] if k & 4 else lo[2]]
                     for k in range(8)], float)


def rotation(axis, degrees):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    t = math.radians(degrees)
    return np.eye(3) + math.sin(t) * K + (1 - math.cos(t)) * K @ K


def parse(description, extra=None):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--quick", action="store_true", help="a subset that runs in about two minutes")
    p.add_argument("--threads", type=int, default=2, help="worker threads (default 2)")
    p.add_argument("--log", action="store_true", help="keep the library's log lines (they go to stdout)")
    if extra:
        extra(p)
    args = p.parse_args()
    q.set_max_threads(args.threads)
    warnings.simplefilter("ignore")
    if not args.log:
        # The library logs each unconverged step to stdout; the tables count them from the reports instead, so
        # the log goes to /dev/null and the table to a copy of the original stdout.
        sys.stdout.flush()
        table = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
        sys.stdout = os.fdopen(table, "w", buffering=1)
    return args


def header(title, args):
    build = getattr(q, "library_version", lambda: "?")()
    print(f"# {title}")
    print(f"# python {sys.executable}  quoril {build}  threads {args.threads}  quick {args.quick}  "
          f"{time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime())} UTC")


class Counter:
    """Steps a world, counting unconverged steps, Newton iterations and CPU (wall) time."""

    def __init__(self, w):
        self.w, self.steps, self.unconverged, self.iters, self.seconds, self.raised = w, 0, 0, 0, 0.0, 0

    def step(self):
        t0 = time.perf_counter()
        try:
            self.w.step()
        except Exception:
            self.raised += 1
            self.seconds += time.perf_counter() - t0
            self.steps += 1
            return False
        self.seconds += time.perf_counter() - t0
        r = self.w.last_report()
        self.steps += 1
        self.iters += r.iterations
        self.unconverged += 0 if r.converged else 1
        return True

    @property
    def its(self):
        return self.iters / max(self.steps, 1)

    @property
    def ms(self):
        return 1e3 * self.seconds / max(self.steps, 1)


def state_velocity(history, dt, scheme):
    """The velocity an integrator carries after its last step: (x1 - x0) / h for backward Euler,
    (3 x2 - 4 x1 + x0) / (2 h) for BDF2 (its first step is a backward Euler step)."""
    if scheme == "BDF2" and len(history) >= 3:
        return (3.0 * history[-1] - 4.0 * history[-2] + history[-3]) / (2.0 * dt)
    return (history[-1] - history[-2]) / dt


def print_table(cols, rows):
    """cols: list of (name, format); rows: list of tuples (None prints as '-')."""
    cells = [[name for name, _ in cols]]
    for r in rows:
        cells.append(["-" if v is None else (fmt.format(v) if not isinstance(v, str) else v)
                      for v, (_, fmt) in zip(r, cols)])
    widths = [max(len(c[i]) for c in cells) for i in range(len(cols))]
    for c in cells:
        print("  ".join(s.rjust(wd) for s, wd in zip(c, widths)))
    sys.stdout.flush()
