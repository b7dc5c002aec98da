"""Lone shell triangles, flat and small, and cloths with slivers: refused at add_shell, or stepped (10 steps) with
the outcome. Run with either build's python: PY tests/cases/shell_slivers.py. Prints one row per case and a count."""
import numpy as np

from _common import q, square_sheet, with_rim_sliver

F1 = np.array([[0, 1, 2]], np.int32)
ROT = np.linalg.qr(np.random.default_rng(1).normal(size=(3, 3)))[0]


def cases():
    for h in (1e-11, 1e-10, 1e-9, 3e-9, 1e-8, 1.5e-8, 2e-8, 3e-8, 1e-7, 1e-6):
        for shape, V in (("iso", [[0, 0, 0], [1, 0, 0], [0.5, h, 0]]), ("needle", [[0, 0, 0], [1, 0, 0], [1, h, 0]])):
            V = np.array(V, float)
            yield f"{shape} 1 m long, {h:g} high", V, F1, 1e-3
            yield f"{shape} 1 m long, {h:g} high, turned", V @ ROT.T, F1, 1 / 60
            yield f"{shape} 1 mm long, {h:g} of it high, turned", V @ ROT.T * 1e-3, F1, 1 / 60
    equi = np.array([[0, 0, 0], [1, 0, 0], [0.5, 0.75**0.5, 0]])
    for dt in (1e-3, 1 / 60, 1.0):
        for L in (1e-10, 1e-9, 3e-9, 1e-8, 3e-8, 1e-7, 3e-7, 1e-6, 3e-6, 1e-5, 1e-4):
            yield f"equilateral {L:g} m, dt {dt:.3g}", equi @ ROT.T * L, F1, dt
    for side, n in ((1.0, 20), (0.1, 20), (0.005, 10)):
        for dt in (1 / 60, 1.0, 10.0):
            V, F = square_sheet(side, n)
            yield f"cloth {side:g} m, {2 * n * n} triangles of {side / n * 1e3:g} mm, dt {dt:.3g}", V, F, dt
    for h in (1e-5, 1e-7, 1e-9):
        for dt in (1 / 60, 0.1, 1.0):
            V, F = with_rim_sliver(*square_sheet(0.05, 5), h)
            yield f"1 cm cloth with a rim sliver {h:g} m high, dt {dt:.3g}", V, F, dt


def run(V, F, dt):
    w = q.World(timestep=dt)
    try:
        body = q.shells.add_shell(w, V, F, q.shells.ShellConfig())
    except ValueError:
        return "refused"
    try:
        for _ in range(10):
            w.step()
    except Exception:
        return "raises"
    return "steps" if np.isfinite(q.shells.read_positions(w, body)).all() else "NaN"


def main():
    counts = {}
    for label, V, F, dt in cases():
        out = run(V, F, dt)
        counts[out] = counts.get(out, 0) + 1
        print(f"{label:60s} {out}", flush=True)
    print("total:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main()
