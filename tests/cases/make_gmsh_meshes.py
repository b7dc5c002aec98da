"""Writes the gmsh tet meshes the refusal cases use (boxes meshed at a target size, with gmsh's natural slivers)
to tests/cases/meshes/*.npz. Needs the gmsh package; the cases read the files, so they run without it."""
import os
import sys

import gmsh
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BOXES = {
    # name: (dx, dy, dz) in m, target element size in m
    "plate_100x100x2mm_3mm": ((0.1, 0.1, 0.002), 0.003),
    "beam_5x1x1mm": ((0.005, 0.001, 0.001), 0.0003),
    "cube_1cm_2mm": ((0.01, 0.01, 0.01), 0.002),
}


def box(size, h):
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 1)
    gmsh.model.add("box")
    gmsh.model.occ.addBox(0, 0, 0, *size)
    gmsh.model.occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMin", h)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.option.setNumber("Mesh.RandomSeed", 1)
    gmsh.model.mesh.generate(3)
    tags, coords, _ = gmsh.model.mesh.getNodes()
    V = coords.reshape(-1, 3)
    index = {int(t): i for i, t in enumerate(tags)}
    _, elem_tags, elem_nodes = gmsh.model.mesh.getElements(3)
    T = np.array([index[int(n)] for n in elem_nodes[0]], dtype=np.int32).reshape(-1, 4)
    gmsh.finalize()
    # Positive orientation, as the library takes it.
    d = np.einsum("ij,ij->i", np.cross(V[T[:, 1]] - V[T[:, 0]], V[T[:, 2]] - V[T[:, 0]]), V[T[:, 3]] - V[T[:, 0]])
    T[d < 0] = T[d < 0][:, [0, 2, 1, 3]]
    used = np.unique(T)
    remap = -np.ones(len(V), dtype=np.int32)
    remap[used] = np.arange(len(used), dtype=np.int32)
    return V[used], remap[T]


if __name__ == "__main__":
    for name, (size, h) in BOXES.items():
        V, T = box(size, h)
        np.savez_compressed(os.path.join(HERE, "meshes", name + ".npz"), vertices=V, tets=T)
        print(name, len(V), "nodes", len(T), "tets", file=sys.stderr)
