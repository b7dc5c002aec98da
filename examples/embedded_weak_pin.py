"""An embedded solid hanging from a weak pin, carried sideways and released.

A closed triangle surface (an icosphere of radius 10 cm, 320 triangles) is
voxelized into a hex solid. The triangles of its upper cap are held by a
weak (Nitsche) pin at their rest positions: the pin acts on the input
surface, which does not lie on the hex nodes, so it is an energy term, not a
fixed DOF. The body sags under gravity, then the pin's targets are moved
10 cm along x over half a second, and finally the pin is released and the
body falls freely. Pin changes act from the next step on.

Every fifth step writes the input surface as an OBJ frame with meshio, and
a plot of the body's mean surface height and sideways position over time is
saved with matplotlib. Output folder: out/embedded_weak_pin (change with --out).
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

import numpy as np  # noqa: E402

import quoril  # noqa: E402
from example_meshes import icosphere  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("out", "embedded_weak_pin"), help="output folder")
    parser.add_argument("--hang", type=int, default=40, help="steps of 1/100 s hanging still")
    parser.add_argument("--carry", type=int, default=50, help="steps of 1/100 s moving the pin")
    parser.add_argument("--fall", type=int, default=30, help="steps of 1/100 s after the release")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    dt = 0.01
    V, F = icosphere(2)
    V = 0.1 * V + np.array([0.0, 0.0, 0.5])  # a ball of radius 10 cm centred 50 cm up (meters)

    newton = quoril.NewtonConfig()
    newton.max_iters = 50
    newton.tolerance = 1e-4
    world = quoril.World(timestep=dt, newton=newton)
    material = quoril.StableNeoHookean(youngs_modulus=2e5, poisson_ratio=0.35)
    body = quoril.embedded.add_embedded_solid(world, V, F, 0.025, material, 800.0)

    # The upper cap: triangles whose centroid lies above 0.58 m.
    centroids = V[F].mean(axis=1)
    cap = [int(f) for f in np.nonzero(centroids[:, 2] > 0.58)[0]]
    quoril.embedded.attach_weak_pin(world, body, cap, V, gamma=100.0)
    print(f"{len(quoril.fem.read_positions(world, body))} hex nodes carry {len(V)} surface vertices; "
          f"{len(cap)} triangles pinned")

    triangles = quoril.embedded.surface_triangles(world, body)
    times, heights, sideways = [0.0], [V[:, 2].mean()], [V[:, 0].mean()]
    total = args.hang + args.carry + args.fall
    release_time = (args.hang + args.carry) * dt
    for k in range(total):
        if args.hang <= k < args.hang + args.carry:
            shift = 0.1 * (k + 1 - args.hang) / args.carry  # meters along x
            quoril.embedded.set_pin_targets(world, body, V + [shift, 0.0, 0.0])
        if k == args.hang + args.carry:
            quoril.embedded.detach_weak_pin(world, body)
        world.step()
        surface = quoril.embedded.read_embedded_surface(world, body)
        times.append((k + 1) * dt)
        heights.append(surface[:, 2].mean())
        sideways.append(surface[:, 0].mean())
        if k % 5 == 4:
            meshio.write(os.path.join(args.out, f"frame_{k + 1:04d}.obj"),
                         meshio.Mesh(surface, [("triangle", triangles)]))
        print(f"step {k + 1:3d}  t = {times[-1]:5.2f} s  mean z = {heights[-1]:+.4f} m  mean x = {sideways[-1]:+.4f} m"
              f"  pin {'released' if quoril.embedded.pin_detached(world, body) else 'attached'}"
              f"  Newton iterations {world.last_report().iterations}")

    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(times, heights, label="mean surface height z")
    ax.plot(times, sideways, label="mean surface position x")
    ax.axvline(args.hang * dt, color="gray", linestyle=":", label="pin starts moving")
    ax.axvline(release_time, color="gray", linestyle="--", label="pin released")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("position (m)")
    ax.set_title("Embedded ball on a weak pin")
    ax.legend()
    fig.tight_layout()
    path = os.path.join(args.out, "trajectory.png")
    fig.savefig(path, dpi=120)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
