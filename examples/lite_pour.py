"""A Lite fluid poured onto an elastic block.

A 0.2 m x 0.2 m x 0.1 m hex block of soft stable neo-Hookean material stands
on the ground (its bottom face pinned). A column of fluid particles, simulated
with the material point method under the Lite scheme, is released above it:
the fluid lands on the block, presses it down and runs off its sides into the
0.4 m x 0.4 m tank around it (a floor and four walls, all contact planes). Particles and block meet through IPC contact. The scene writes the
particles of every few steps as PLY point clouds (with meshio), the block's
surface as OBJ files, and a PNG of the final state (with matplotlib) into the
output folder (default: out/lite_pour).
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


def lattice(counts, spacing, origin):
    axes = [np.arange(n) * spacing for n in counts]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()]) + np.asarray(origin, float)


def write_particles(path, points):
    meshio.write_points_cells(path, points, [("vertex", np.arange(len(points), dtype=np.int32).reshape(-1, 1))])


def plot_final(path, particles, block, time):
    """Side view (x-z) and top view (x-y) of the particles and the block's nodes."""
    fig, (side, top) = plt.subplots(1, 2, figsize=(11, 5.2))
    for ax, (a, b), names in ((side, (0, 2), ("x (m)", "z (m)")), (top, (0, 1), ("x (m)", "y (m)"))):
        ax.set_xlim(-0.21, 0.21)
        ax.set_ylim(-0.21, 0.21) if b == 1 else ax.set_ylim(-0.01, 0.35)
        ax.scatter(block[:, a], block[:, b], s=14, c="tab:gray", marker="s", label="elastic block (FEM nodes)")
        ax.scatter(particles[:, a], particles[:, b], s=6, c=particles[:, 2], cmap="viridis",
                   label="fluid particles (MPM, Lite)")
        ax.set_xlabel(names[0])
        ax.set_ylabel(names[1])
        ax.set_aspect("equal")
        ax.grid(alpha=0.3)
    side.axhline(-0.005, color="k", lw=0.8)
    side.set_title("side view")
    top.set_title("top view")
    side.legend(loc="upper right", fontsize=8)
    fig.suptitle(f"Lite fluid on an elastic block at t = {time:.2f} s")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("out", "lite_pour"), help="output folder")
    parser.add_argument("--duration", type=float, default=1.0, help="simulated seconds")
    parser.add_argument("--every", type=int, default=5, help="write a frame every this many steps")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    dt = 0.01
    world = quoril.World(timestep=dt, gravity=(0.0, 0.0, -9.81))

    mesh = quoril.transform_mesh(quoril.make_beam_hex_mesh((0.2, 0.2, 0.1), (4, 4, 2)), t=(-0.1, -0.1, 0.0))
    material = quoril.StableNeoHookean(youngs_modulus=5e4, poisson_ratio=0.3)
    block = quoril.fem.add_hex_solid(world, mesh, material, 500.0)
    quoril.fem.pin_face(world, block, 2, 0.0)

    spacing = 0.02
    fluid = lattice((7, 7, 10), spacing, (-0.06, -0.06, 0.14))
    water = quoril.mpm.MpmMaterial(model=quoril.MaterialModel.QuadraticVolume, lam=2e5, density=1000.0)
    quoril.mpm.add_mpm_particles(world, fluid, spacing ** 3, water, scheme="lite", cell_size=0.04,
                                 particle_contact_radius=0.004)

    quoril.contact.enable(world, quoril.contact.Config(dhat=0.003))
    # The floor sits just under the block's pinned bottom face, out of the barrier's reach of it.
    quoril.contact.add_plane(world, np.array([0.0, 0.0, -0.005]), np.array([0.0, 0.0, 1.0]))
    for axis in (0, 1):
        for sign in (1.0, -1.0):
            normal = np.zeros(3)
            normal[axis] = sign
            quoril.contact.add_plane(world, -0.2 * normal, normal)

    steps = int(round(args.duration / dt))
    print(f"Quoril {quoril.library_version()}, {quoril.get_max_threads()} worker threads; "
          f"{len(fluid)} particles, {steps} steps")
    for n in range(steps + 1):
        if n > 0:
            world.step()
        particles = quoril.mpm.read_particles(world)
        if n % args.every == 0 or n == steps:
            k = n // args.every if n % args.every == 0 else steps
            write_particles(os.path.join(args.out, f"particles_{k:04d}.ply"), particles)
            quoril.write_hex_obj(os.path.join(args.out, f"block_{k:04d}.obj"), quoril.fem.read_mesh(world, block))
        top = quoril.fem.read_positions(world, block)[:, 2].max()
        print(f"t = {n * dt:5.2f} s  lowest particle {particles[:, 2].min():+.4f} m  "
              f"highest {particles[:, 2].max():.4f} m  block top {top:.4f} m")

    plot_final(os.path.join(args.out, "final_state.png"), quoril.mpm.read_particles(world),
               quoril.fem.read_positions(world, block), steps * dt)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
