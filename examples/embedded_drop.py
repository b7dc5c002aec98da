"""An embedded solid dropped on a plane.

A closed triangle surface (an icosphere squashed into an ellipsoid, 320
triangles) is voxelized into a hex solid -- adaptively, finer near the
surface -- without meshing its inside. The solid is dropped from 5 cm onto
a frictional contact plane at z = 0; contact sees the input surface, not the
voxel hull. Every step writes the input surface at the solid's current shape
as an OBJ frame with meshio, and the lowest surface height per step is
printed, so one can check that the surface never passes through the plane.
At the end a plot of the lowest and the mean surface height over time is
saved with matplotlib. Output folder: out/embedded_drop (change with --out).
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
from example_meshes import icosphere  # noqa: E402


def plot(path, t, lowest, mean):
    """Lowest and mean height of the input surface over time, as a PNG."""
    fig, ax = plt.subplots(figsize=(6.4, 3.6))
    ax.plot(t, np.asarray(lowest) * 100.0, label="lowest surface point")
    ax.plot(t, np.asarray(mean) * 100.0, label="mean of the surface vertices")
    ax.axhline(0.0, color="black", linewidth=0.8, label="contact plane")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("height z (cm)")
    ax.set_title("Embedded ellipsoid dropped on a plane")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("out", "embedded_drop"), help="output folder")
    parser.add_argument("--steps", type=int, default=40, help="number of steps of 1/100 s")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    V, F = icosphere(2)
    V = V * np.array([0.2, 0.15, 0.1]) + np.array([0.0, 0.0, 0.15])  # ellipsoid, lowest point at z = 0.05 m

    newton = quoril.NewtonConfig()
    newton.max_iters = 50
    newton.tolerance = 1e-4
    world = quoril.World(timestep=0.01, newton=newton)
    material = quoril.StableNeoHookean(youngs_modulus=5e5, poisson_ratio=0.4)

    def sizing(p):
        # 2.5 cm cells near the surface, 5 cm inside (meters).
        r = np.linalg.norm((p - [0.0, 0.0, 0.15]) / [0.2, 0.15, 0.1])
        return 0.025 if r > 0.6 else 0.05

    body = quoril.embedded.add_embedded_solid(world, V, F, 0.05, material, 1000.0, sizing_field=sizing,
                                              max_level=1, friction_mu=0.3)
    print(f"{len(quoril.fem.read_positions(world, body))} hex nodes carry {len(V)} surface vertices")

    quoril.contact.add_plane(world, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.3)
    config = quoril.contact.Config()
    config.dhat = 0.002
    config.kappa = 1e4
    quoril.contact.enable(world, config)

    triangles = quoril.embedded.surface_triangles(world, body)
    times, lowest, mean = [0.0], [V[:, 2].min()], [V[:, 2].mean()]
    for k in range(args.steps):
        world.step()
        surface = quoril.embedded.read_embedded_surface(world, body)
        meshio.write(os.path.join(args.out, f"frame_{k:04d}.obj"), meshio.Mesh(surface, [("triangle", triangles)]))
        times.append((k + 1) * 0.01)
        lowest.append(surface[:, 2].min())
        mean.append(surface[:, 2].mean())
        print(f"step {k + 1:3d}  t = {times[-1]:5.2f} s  lowest surface point z = {lowest[-1]:+.5f} m  "
              f"Newton iterations {world.last_report().iterations}")

    path = os.path.join(args.out, "height.png")
    plot(path, times, lowest, mean)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
