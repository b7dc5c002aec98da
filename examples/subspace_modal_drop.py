"""A reduced-order body built offline and dropped on a plane.

Offline: a world holding one plain FEM tet beam hands its full-space rest
stiffness K and lumped masses m to SciPy, whose `eigsh` solves K u = l M u
for the lowest modes. The six rigid modes of the free beam are replaced by
its three exact translations (linearised rotations would inflate the body),
the next elastic modes are kept, and the basis is saved as a `.basis` file.

Online: the basis is loaded and a subspace body carrying it is dropped from
0.3 m onto a frictional ground plane with IPC contact. The scene prints one
line per step and writes the deformed surface of the last step (meshio) and
a plot of the body's lowest point and its mean height over time
(matplotlib) into the output folder (default: out/subspace_modal_drop).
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
import scipy.sparse  # noqa: E402
import scipy.sparse.linalg  # noqa: E402

import quoril  # noqa: E402


def build_basis(mesh, material, density, num_modes):
    """Translations plus the lowest elastic modes of the free beam, as a 3N x r matrix."""
    w = quoril.World()
    quoril.fem.add_tet_solid(w, mesh, material, density)
    K = quoril.subspace.fem_rest_operator(w)
    m = quoril.subspace.fem_mass_matrix(w)
    M = scipy.sparse.diags(m).tocsc()
    # Shift-invert just below zero: the six rigid modes come first, then the elastic ones.
    _, modes = scipy.sparse.linalg.eigsh(K, k=6 + num_modes, M=M, sigma=-1.0, which="LM")
    n = len(mesh.vertices)
    translations = np.zeros((3 * n, 3))
    for c in range(3):
        translations[c::3, c] = 1.0
    return np.column_stack([translations, modes[:, 6:]])


def save_basis(path, mesh, B):
    """Writes the .basis archive: rest positions, basis and its header entries."""
    n = len(mesh.vertices)
    with open(path, "wb") as f:
        np.savez(f, x0=mesh.vertices.reshape(-1), B=np.asfortranarray(B), num_nodes=np.array([n], np.int32),
                 r_modal=np.array([B.shape[1]], np.int32), num_handles=np.array([0], np.int32),
                 basis_kind=np.frombuffer(b"modal", np.uint8), mesh_hash=np.zeros(32, np.uint8))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("out", "subspace_modal_drop"), help="output folder")
    parser.add_argument("--duration", type=float, default=0.6, help="simulated seconds")
    parser.add_argument("--modes", type=int, default=8, help="elastic modes in the basis")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    density = 1000.0
    material = quoril.StableNeoHookean(youngs_modulus=2e5, poisson_ratio=0.35)
    beam = quoril.make_beam_tet_mesh((0.6, 0.2, 0.2), (6, 2, 2))
    start = quoril.make_tet_mesh(beam.vertices + np.array([0.0, 0.0, 0.3]), beam.tets)

    B = build_basis(start, material, density, args.modes)
    path = os.path.join(args.out, "beam.basis")
    save_basis(path, start, B)
    print(f"basis: {B.shape[0]} x {B.shape[1]} saved to {path}")

    dt = 0.01
    world = quoril.World(timestep=dt)
    body = quoril.subspace.add_tet_body(world, start, material, density, quoril.subspace.load(path), friction_mu=0.3)
    quoril.contact.add_plane(world, np.zeros(3), np.array([0.0, 0.0, 1.0]), friction_mu=0.3)
    quoril.contact.enable(world)

    times, lowest, mean = [], [], []
    for k in range(int(round(args.duration / dt))):
        world.step()
        x = quoril.subspace.deformed_positions(world, body)
        times.append((k + 1) * dt)
        lowest.append(x[:, 2].min())
        mean.append(x[:, 2].mean())
        print(f"t = {times[-1]:5.2f} s  lowest z = {lowest[-1]: .5f} m  mean z = {mean[-1]: .5f} m  "
              f"Newton iterations = {world.last_report().iterations}")

    x = quoril.subspace.deformed_positions(world, body)
    meshio.write(os.path.join(args.out, "final.vtu"), meshio.Mesh(x, [("tetra", start.tets)]))

    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.plot(times, lowest, label="lowest node")
    ax.plot(times, mean, label="mean of the nodes")
    ax.axhline(0.0, color="k", linewidth=0.5)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("height z (m)")
    ax.set_title("Reduced beam dropped on a plane")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(args.out, "height.png"), dpi=120)
    plt.close(fig)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
