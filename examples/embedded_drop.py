"""An embedded solid dropped on a plane.

A closed triangle surface (an icosphere squashed into an ellipsoid, 320
triangles) is voxelized into a hex solid -- adaptively, finer near the
surface -- without meshing its inside. The solid is dropped from 5 cm onto
a frictional contact plane at z = 0; contact sees the input surface, not the
voxel hull. Every step writes the input surface at the solid's current shape
as an OBJ frame with meshio, and the lowest surface height per step is
printed, so one can check that the surface never passes through the plane.
Output folder: out/embedded_drop (change with --out).
"""
import argparse
import os

import meshio
import numpy as np

import quoril
from example_meshes import icosphere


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
    for k in range(args.steps):
        world.step()
        surface = quoril.embedded.read_embedded_surface(world, body)
        meshio.write(os.path.join(args.out, f"frame_{k:04d}.obj"), meshio.Mesh(surface, [("triangle", triangles)]))
        print(f"step {k + 1:3d}  t = {(k + 1) * 0.01:5.2f} s  lowest surface point z = {surface[:, 2].min():+.5f} m  "
              f"Newton iterations {world.last_report().iterations}")


if __name__ == "__main__":
    main()
