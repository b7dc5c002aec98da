"""A column of MPM fluid settling in a box, and the height it keeps.

1,000 fluid particles on a 10 x 10 x 10 lattice of spacing 0.02 m (each
particle at the centre of its own 0.02 m cube, of volume 8e-6 m^3) fill the
floor of a 0.2 m x 0.2 m box (a floor and four walls, all contact planes) to
a height of 0.2 m. The fluid (QuadraticVolume, lam=1e5, density 1000 kg/m^3)
runs on a background grid of cells 0.04 m wide (`--cell-size`) with dt =
0.005 under gravity, once with the Lite scheme and once with CDPI.

The walls keep the fluid from spreading, so its height is its volume over the
box's floor. The height is measured as twice the particles' mean height (a
column of uniform density from the floor up to h has its mean at h / 2),
printed as a fraction of the starting height at every whole second. The
scene writes the particles at those times as PLY point clouds (with meshio)
and a plot of the height over time (with matplotlib) into the output folder
(default: out/fluid_column).
"""
import argparse
import os
import sys

try:
    import matplotlib
    import meshio
except ModuleNotFoundError as e:
    sys.exit(f"{os.path.basename(__file__)} needs {e.name}, which is not installed: "
             "pip install '.[examples]' in the project folder, or pip install matplotlib meshio")

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import quoril  # noqa: E402

SIDE = 0.2  # the box's width and the column's starting height (m)
COUNT = 10  # particles along each side
DT = 0.005


def column():
    """The particles, each at the centre of its cube of the 0.2 m column."""
    axis = (np.arange(COUNT) + 0.5) * (SIDE / COUNT)
    x, y, z = np.meshgrid(axis, axis, axis, indexing="ij")
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()])


def height(particles):
    """The column's height as a fraction of its start: twice the mean particle height over SIDE."""
    return 2.0 * particles[:, 2].mean() / SIDE


def settle(scheme, cell_size, duration, out):
    """Runs one scheme; returns the times and heights of every step, writing PLY frames every whole second."""
    world = quoril.World(timestep=DT, gravity=(0.0, 0.0, -9.81))
    fluid = column()
    water = quoril.mpm.MpmMaterial(model=quoril.MaterialModel.QuadraticVolume, lam=1e5, density=1000.0)
    quoril.mpm.add_mpm_particles(world, fluid, (SIDE / COUNT) ** 3, water, scheme=scheme, cell_size=cell_size,
                                 particle_contact_radius=0.004)
    quoril.contact.enable(world, quoril.contact.Config(dhat=0.003))
    for origin, normal in (((0, 0, 0), (0, 0, 1)), ((0, 0, 0), (1, 0, 0)), ((0, 0, 0), (0, 1, 0)),
                           ((SIDE, SIDE, 0), (-1, 0, 0)), ((SIDE, SIDE, 0), (0, -1, 0))):
        quoril.contact.add_plane(world, np.array(origin, float), np.array(normal, float))

    steps = int(round(duration / DT))
    per_second = int(round(1.0 / DT))
    times, heights = [0.0], [height(fluid)]
    for n in range(1, steps + 1):
        world.step()
        particles = quoril.mpm.read_particles(world)
        times.append(n * DT)
        heights.append(height(particles))
        if n % per_second == 0 or n == steps:
            print(f"{scheme:4s}  t = {n * DT:4.2f} s  height {heights[-1]:.2f}  "
                  f"highest particle {particles[:, 2].max():.4f} m", flush=True)
            meshio.write_points_cells(os.path.join(out, f"{scheme}_{n:04d}.ply"), particles,
                                      [("vertex", np.arange(len(particles), dtype=np.int32).reshape(-1, 1))])
    return np.array(times), np.array(heights)


def plot(path, runs, cell_size):
    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    for scheme, (t, h) in runs.items():
        ax.plot(t, h, label=scheme)
    ax.set_xlabel("time [s]")
    ax.set_ylabel("height / starting height")
    ax.set_title(f"Fluid column in a 0.2 m box (cell {cell_size:g} m)")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("out", "fluid_column"), help="output folder")
    parser.add_argument("--duration", type=float, default=3.0, help="simulated seconds")
    parser.add_argument("--cell-size", type=float, default=0.04, help="background grid cell size (m)")
    parser.add_argument("--schemes", nargs="+", default=["lite", "cdpi"], choices=["lite", "cdpi"])
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    print(f"Quoril {quoril.library_version()}, {quoril.get_max_threads()} worker threads; "
          f"{COUNT ** 3} particles, spacing {SIDE / COUNT:g} m, cell {args.cell_size:g} m, dt {DT:g} s")
    runs = {scheme: settle(scheme, args.cell_size, args.duration, args.out) for scheme in args.schemes}
    plot(os.path.join(args.out, "height.png"), runs, args.cell_size)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
