#!/usr/bin/env python3
"""Jacobi-PCG of bench_pcg_solve beside SciPy's cg on the same systems.

Runs bench_pcg_solve with --export, which captures the Newton systems of a tet
beam at about 31k and 103k DOFs, times its own solve on 1 and all threads and
writes each matrix and right-hand side to a file. Then solves each system with
scipy.sparse.linalg.cg and the same Jacobi preconditioner (the inverse
diagonal, 1 where the diagonal is zero), the same cap of 200 iterations and
the same relative tolerance 1e-6, on one thread, and prints both side by side.

usage: python3 bench/pcg_vs_scipy.py [--bench PATH] [--repeats N] [--rounds N] [--threads N]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

# SciPy's cg runs its vector work through NumPy: keep BLAS on one thread so
# that the comparison is one thread against one thread.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CAP = 200
TOL = 1e-6


def read_system(path):
    with open(path, "rb") as f:
        n, nnz = np.fromfile(f, dtype="<i8", count=2)
        outer = np.fromfile(f, dtype="<i4", count=n + 1)
        inner = np.fromfile(f, dtype="<i4", count=nnz)
        value = np.fromfile(f, dtype="<f8", count=nnz)
        b = np.fromfile(f, dtype="<f8", count=n)
    # The matrix is symmetric: its compressed columns are its compressed rows.
    A = sp.csr_matrix((value, inner, outer), shape=(n, n))
    return A, b


def inverse_diagonal(A):
    d = A.diagonal()
    inv = np.ones_like(d)
    nz = d != 0.0
    inv[nz] = 1.0 / d[nz]
    return inv


def best(fn, repeats):
    t = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def scipy_solve(A, b, repeats):
    inv = inverse_diagonal(A)
    M = spla.LinearOperator(A.shape, matvec=lambda r: inv * r, dtype=np.float64)
    counted = [0]

    def count(_):
        counted[0] += 1

    def run():
        counted[0] = 0
        return spla.cg(A, b, rtol=TOL, atol=0.0, maxiter=CAP, M=M, callback=count)

    seconds = best(run, repeats)
    x, info = run()
    p = b.copy()
    product = best(lambda: A @ p, 10 * repeats)
    residual = np.linalg.norm(A @ x - b) / np.linalg.norm(b)
    return seconds, counted[0], product, residual


def parse_rows(out):
    """bench_pcg_solve's rows: DOFs nnz solver threads iters conv solve per-iter product residual."""
    rows = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 10 and f[2] == "pcg" and f[0].isdigit():
            rows[(int(f[0]), int(f[3]))] = (float(f[6]), int(f[4]), float(f[8]) * 1e-3)
    return rows


def main():
    default_bench = os.path.join(HERE, os.pardir, "build", "main", "bench_pcg_solve")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", default=default_bench, help="the bench_pcg_solve binary (default: %(default)s)")
    ap.add_argument("--repeats", type=int, default=5, help="best of N solves per round (default 5)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds alternating SciPy and ours, best over all rounds, so that a passing load "
                         "disturbs both alike (default 3)")
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="the many-thread count (default: all cores)")
    args = ap.parse_args()
    if not os.path.exists(args.bench):
        sys.exit(f"no benchmark binary at {args.bench}; build the target bench_pcg_solve or pass --bench")

    load = os.getloadavg()
    print(f"cores: {os.cpu_count()}; load average before the run {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print(f"SciPy {scipy.__version__}, NumPy {np.__version__}, BLAS on 1 thread")
    thread_args = ["1"] if args.threads == 1 else ["1", str(args.threads)]
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [args.bench, "--export", tmp, "--repeats", str(args.repeats), *thread_args]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        print(out, end="")
        systems = sorted(re.findall(r"^exported (.*)$", out, re.M), key=lambda p: int(re.search(r"pcg_(\d+)", p)[1]))
        print()
        print(f"{'DOFs':>8} {'iters':>6} {'SciPy cg':>10} {'PCG 1 thr':>10} {'1 thr/SciPy':>12} "
              f"{'PCG ' + str(args.threads) + ' thr':>11} {'speedup':>8} {'SciPy A@p':>10} {'ours A@p':>9}")
        for path in systems:
            A, b = read_system(path)
            n = A.shape[0]
            ours = parse_rows(out)
            theirs = None
            for _ in range(args.rounds):
                s = scipy_solve(A, b, args.repeats)
                theirs = s if theirs is None else tuple(min(u, v) for u, v in zip(theirs, s))
                again = subprocess.run([args.bench, "--import", path, "--repeats", str(args.repeats), *thread_args],
                                       check=True, capture_output=True, text=True).stdout
                for key, row in parse_rows(again).items():
                    ours[key] = tuple(min(u, v) for u, v in zip(ours[key], row))
            seconds, iters, product, residual = theirs
            one, one_iters, one_mv = ours[(n, 1)]
            many = ours[(n, args.threads)][0]
            print(f"{n:>8} {iters:>6} {seconds:>10.4f} {one:>10.4f} {one / seconds:>12.3f} {many:>11.4f} "
                  f"{one / many:>8.2f} {product * 1e3:>8.3f}ms {one_mv * 1e3:>7.3f}ms"
                  f"   (SciPy residual {residual:.2e}; ours {one_iters} iterations)")
    load = os.getloadavg()
    print(f"load average after the run {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print("SciPy's iteration count includes the pass that meets the tolerance; ours does not.")


if __name__ == "__main__":
    main()
