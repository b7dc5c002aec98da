"""Regenerates the .msh fixtures of the mesh-file tests (run once; outputs are committed).

meshio_*.msh: a two-tet mesh with a boundary triangle and point data, written by meshio
in the Gmsh 2.2 ASCII and binary encodings. gmsh_box_*.msh: a coarse tetrahedral mesh of
the unit box written by gmsh itself (with its points, lines and triangles), and
gmsh_box_ref.txt: its nodes and tets as meshio reads them (tets in file order, as stored).
nan_node.msh is written by hand: one tet whose node tagged 30 has a NaN coordinate.
"""
import os

import gmsh
import meshio
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))

points = np.array([[0.0, 0.0, 0.0], [1.5, 0.0, 0.0], [0.0, 2.0, 0.0], [0.0, 0.0, 0.75], [1.0, 1.0, 1.0]])
cells = [("triangle", np.array([[0, 1, 2]])), ("tetra", np.array([[0, 1, 2, 3], [1, 2, 3, 4]]))]
mesh = meshio.Mesh(points, cells, point_data={"temperature": np.arange(5, dtype=float)})
meshio.write(os.path.join(here, "meshio_ascii.msh"), mesh, file_format="gmsh22", binary=False)
meshio.write(os.path.join(here, "meshio_binary.msh"), mesh, file_format="gmsh22", binary=True)

gmsh.initialize()
gmsh.option.setNumber("General.Terminal", 0)
gmsh.model.add("box")
gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
gmsh.model.occ.synchronize()
gmsh.option.setNumber("Mesh.MeshSizeMin", 0.6)
gmsh.option.setNumber("Mesh.MeshSizeMax", 0.6)
gmsh.model.mesh.generate(3)
gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
gmsh.option.setNumber("Mesh.Binary", 0)
gmsh.write(os.path.join(here, "gmsh_box_ascii.msh"))
gmsh.option.setNumber("Mesh.Binary", 1)
gmsh.write(os.path.join(here, "gmsh_box_binary.msh"))
gmsh.finalize()

ref = meshio.read(os.path.join(here, "gmsh_box_ascii.msh"))
tets = np.concatenate([c.data for c in ref.cells if c.type == "tetra"])
with open(os.path.join(here, "gmsh_box_ref.txt"), "w") as f:
    f.write(f"{len(ref.points)}\n")
    for p in ref.points:
        f.write(" ".join(repr(float(x)) for x in p) + "\n")
    f.write(f"{len(tets)}\n")
    for t in tets:
        f.write(" ".join(str(int(i)) for i in t) + "\n")
