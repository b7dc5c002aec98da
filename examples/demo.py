"""A cantilever sagging under gravity.

A 1 m x 0.1 m x 0.1 m hex beam of stable neo-Hookean material is pinned at
x = 0 and released from rest. The scene runs one second of simulated time,
prints one line per step, and writes the deformed surface of every step as
an OBJ file plus a PNG plot of the tip's vertical displacement into the
output folder (default: out/demo).
"""
import argparse
import os
import sys

try:
    import matplotlib
except ModuleNotFoundError as e:
    sys.exit(f"{os.path.basename(__file__)} needs {e.name}, which is not installed: "
             "pip install '.[examples]' in the project folder, or pip install matplotlib")

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import quoril  # noqa: E402


def plot(path, t, y):
    """The tip's vertical displacement over time, as a PNG."""
    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    ax.plot(t, y * 1000.0, color="tab:red")
    ax.axhline(0.0, color="black", linewidth=0.8)
    ax.set_xlabel("time [s]")
    ax.set_ylabel("tip vertical displacement [mm]")
    ax.set_title("Cantilever sagging under gravity")
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("out", "demo"), help="output folder")
    parser.add_argument("--duration", type=float, default=1.0, help="simulated seconds")
    args = parser.parse_args()

    print(f"Quoril {quoril.library_version()}, {quoril.get_max_threads()} worker threads")
    print("capabilities:", ", ".join(sorted(quoril.capabilities())))

    dt = 0.01
    world = quoril.World(timestep=dt, gravity=(0.0, 0.0, -9.81), time_stepping="backward_euler")
    mesh = quoril.make_beam_hex_mesh((1.0, 0.1, 0.1), (20, 2, 2))
    material = quoril.StableNeoHookean(youngs_modulus=5e7, poisson_ratio=0.35)
    beam = quoril.fem.add_hex_solid(world, mesh, material, 1000.0)
    quoril.fem.pin_face(world, beam, 0, 0.0)

    rest = quoril.fem.read_positions(world, beam)
    tip = np.flatnonzero(np.isclose(rest[:, 0], 1.0))
    os.makedirs(args.out, exist_ok=True)
    print(f"writing frames and a plot into {os.path.abspath(args.out)}")

    times, sag = [0.0], [0.0]
    steps = int(round(args.duration / dt))
    for k in range(1, steps + 1):
        world.step()
        report = world.last_report()
        x = quoril.fem.read_positions(world, beam)
        dz = float(np.mean(x[tip, 2] - rest[tip, 2]))
        times.append(k * dt)
        sag.append(dz)
        print(f"step {k:3d}  t={k * dt:5.2f} s  iterations={report.iterations:2d}  "
              f"residual={report.final_residual:.3e}  tip dz={dz * 1000:+8.3f} mm")
        quoril.write_hex_obj(os.path.join(args.out, f"frame_{k:04d}.obj"), quoril.fem.read_mesh(world, beam))

    plot(os.path.join(args.out, "tip_displacement.png"), np.array(times), np.array(sag))
    print(f"tip displacement after {args.duration:g} s: {sag[-1] * 1000:.3f} mm")


if __name__ == "__main__":
    main()
