"""Every benchmark answers --help and refuses what it does not understand, without running.

The binaries are looked up beside the _quoril module (the build directory) or in
QUORIL_BENCH_DIR; the tests are skipped when the benchmarks were not built.
"""

import os
import pathlib
import re
import subprocess

import pytest

import _quoril

REPO = pathlib.Path(__file__).resolve().parents[2]
BENCHES = sorted(p.stem for p in (REPO / "bench").glob("bench_*.cpp"))
BENCH_DIR = pathlib.Path(os.environ.get("QUORIL_BENCH_DIR", pathlib.Path(_quoril.__file__).resolve().parent))

# (arguments, exit status, stream holding the usage)
CASES = [
    (["--help"], 0, "stdout"),
    (["-h"], 0, "stdout"),
    (["1", "--help"], 0, "stdout"),
    (["--no-such-option"], 2, "stderr"),
    (["--help-me"], 2, "stderr"),
    (["not-a-number"], 2, "stderr"),
    (["1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17"], 2, "stderr"),
]


def binary(name):
    path = BENCH_DIR / name
    if not path.exists():
        pytest.skip(f"{name} is not built in {BENCH_DIR}")
    return path


def test_every_bench_source_is_covered():
    assert len(BENCHES) >= 19
    assert "bench_pcg_solve" in BENCHES


@pytest.mark.parametrize("name", BENCHES)
@pytest.mark.parametrize("args,status,stream", CASES)
def test_usage_without_running(name, args, status, stream):
    r = subprocess.run([binary(name), *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == status, (r.stdout, r.stderr)
    text = getattr(r, stream)
    assert text.startswith(f"usage: {name}") or f"\nusage: {name}" in text
    # It stopped before any work: the first thing a run prints is the core count.
    assert "cores:" not in r.stdout


def test_a_run_prints_the_core_count_first():
    r = subprocess.run([binary("bench_contact_kernels"), "10"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    first = r.stdout.splitlines()[0]
    assert re.fullmatch(r"cores: [1-9][0-9]*", first), first
