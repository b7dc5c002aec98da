"""The case tables' shared frame: arguments, the header that names the build, and rows of one figure each.

A row is one case (its settings, e.g. kind=hex surface=plane scheme=BDF2 dt=0.005) and one measured figure with its
target and the direction in which it gets worse:

    worse = "higher"  the figure should be small (a slip, a gain, unconverged steps, CPU)
            "lower"   the figure should be large (a landing's friction share)
            "off1"    the figure should be 1 (a rate over Coulomb's): |value - 1| is what gets worse

`tol` is the slack the baseline check (compare.py) allows before it calls a row worse than its baseline: an absolute
amount in the figure's unit, or "x1.3" for a factor (CPU). The table prints aligned text to stdout and, with --csv,
writes the same rows as CSV under a header of '#' lines naming the commit, the build and the thread count.
"""
import argparse
import csv
import math
import os
import subprocess
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from _common import q  # noqa: E402

DTS = (0.001, 0.0015, 0.002, 0.003, 0.005, 0.01)  # s: the step sizes every slide, landing and drop table sweeps
COLUMNS = ("case", "measure", "value", "target", "worse", "tol", "pass", "unconv", "it/step", "note")


def build_line():
    """(commit, build) of the module on the path: `git describe` of the checkout holding it, and its file."""
    path = os.path.abspath(q.__file__)
    try:
        commit = subprocess.run(["git", "-C", os.path.dirname(path), "describe", "--always", "--dirty",
                                 "--exclude", "*"], capture_output=True, text=True, timeout=10).stdout.strip()
        branch = subprocess.run(["git", "-C", os.path.dirname(path), "rev-parse", "--abbrev-ref", "HEAD"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
    except Exception:  # noqa: BLE001  (no git: the header says so)
        commit, branch = "", ""
    version = getattr(q, "library_version", lambda: "?")()
    build_type = "?"
    cache = os.path.join(os.path.dirname(path), "CMakeCache.txt")
    if os.path.exists(cache):
        for line in open(cache):
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build_type = line.split("=", 1)[1].strip()
    return f"{commit or '?'} ({branch or '?'})", f"{path} quoril {version} {build_type}"


class Table:
    def __init__(self, name, title, extra=None):
        p = argparse.ArgumentParser(description=title)
        p.add_argument("--quick", action="store_true", help="a sample of the rows (a subset of the full table's)")
        p.add_argument("--threads", type=int, default=2, help="worker threads (default 2)")
        p.add_argument("--csv", default="", help="also write the rows to this CSV file")
        p.add_argument("--only", default="",
                       help="keep the cases whose settings hold every word given, e.g. 'kind=hex,dt=0.005' "
                            "(';' between alternatives)")
        p.add_argument("--log", action="store_true", help="keep the library's log lines (they go to stdout)")
        if extra:
            extra(p)
        self.args = p.parse_args()
        q.set_max_threads(self.args.threads)
        warnings.simplefilter("ignore")
        if not self.args.log:
            # The library logs each unconverged step to stdout; the rows count them from the reports instead.
            sys.stdout.flush()
            out = os.dup(1)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.close(null)
            sys.stdout = os.fdopen(out, "w", buffering=1)
        self.name, self.title, self.rows, self.t0 = name, title, [], time.perf_counter()
        self.groups = [[w for w in g.split(",") if w] for g in self.args.only.split(";")]
        commit, build = build_line()
        self.header = [f"table {name}: {title}", f"commit {commit}", f"build {build}",
                       f"threads {self.args.threads}  quick {self.args.quick}  python {sys.executable}",
                       f"run {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime())} UTC"]
        for line in self.header:
            print("# " + line)
        # The CSV is written as the rows come, so that a run cut short leaves the rows it measured.
        self.csv = None
        if self.args.csv:
            os.makedirs(os.path.dirname(os.path.abspath(self.args.csv)), exist_ok=True)
            self.csv_file = open(self.args.csv, "w", newline="")
            for line in self.header:
                self.csv_file.write(f"# {line}\n")
            self.csv = csv.DictWriter(self.csv_file, fieldnames=COLUMNS)
            self.csv.writeheader()
            self.csv_file.flush()

    @property
    def quick(self):
        return self.args.quick

    def wanted(self, case):
        """Whether --only keeps this case (a dict of settings)."""
        text = case_id(case).split()
        return any(all(w in text for w in g) for g in self.groups)

    def capped(self, case, caps):
        """(the case at each of caps that --only keeps, its NewtonConfig): None is the default NewtonConfig, a
        number its max_iters, which the case then names."""
        for cap in caps:
            at = dict(case) if cap is None else {**case, "max_iters": cap}
            if self.wanted(at):
                yield at, q.NewtonConfig() if cap is None else q.NewtonConfig(max_iters=cap)

    def add(self, case, measure, value, target, worse, tol, run=None, note=""):
        """One row. target: (op, bound) with op one of '>=', '<=', '|x-1|<=', or None (no absolute target:
        the baseline check alone judges the row)."""
        ok = None
        if target is not None:
            op, bound = target
            if value is None or (isinstance(value, float) and not math.isfinite(value)):
                ok = False
            elif op == ">=":
                ok = value >= bound
            elif op == "<=":
                ok = value <= bound
            elif op == "|x-1|<=":
                ok = abs(value - 1.0) <= bound
            else:
                raise ValueError(op)
        row = dict(case=case_id(case), measure=measure, value=value,
                   target="" if target is None else f"{target[0]}{target[1]:g}", worse=worse, tol=tol,
                   **{"pass": "" if ok is None else ("yes" if ok else "NO")},
                   unconv=None if run is None else run.unconverged + 1000 * run.raised,
                   **{"it/step": None if run is None else round(run.its, 2)}, note=note)
        self.rows.append(row)
        cells = [fmt(row[c]) for c in COLUMNS]
        print("  ".join(cells), flush=True)
        if self.csv:
            self.csv.writerow({k: fmt(v) for k, v in row.items()})
            self.csv_file.flush()
        return ok

    def finish(self):
        seconds = time.perf_counter() - self.t0
        judged = [r for r in self.rows if r["pass"]]
        failed = [r for r in judged if r["pass"] == "NO"]
        summary = f"{len(failed)} of {len(judged)} judged rows miss their target; {len(self.rows)} rows in {seconds:.0f} s"
        print(f"# {summary}")
        if self.csv:
            self.csv_file.write(f"# {summary}\n")
            self.csv_file.close()
        return failed


def case_id(case):
    return " ".join(f"{k}={fmt(v)}" for k, v in case.items())


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        if not math.isfinite(v):
            return "nan"
        return f"{v:.6g}"
    return str(v)


def read_csv(path):
    """The header lines and the rows of a table's CSV."""
    head, body = [], []
    with open(path) as f:
        for line in f:
            (head if line.startswith("#") else body).append(line)
    return [h[2:].rstrip("\n") for h in head], list(csv.DictReader(body))
