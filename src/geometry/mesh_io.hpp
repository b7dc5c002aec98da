#pragma once
// Gmsh .msh input (format 2.2, ASCII or binary, 4-node tetrahedra) and OBJ
// output of the boundary surface of hex and tet meshes.

#include <string>

#include "geometry/mesh.hpp"

namespace quoril {

// Every node in file order (node tags may be sparse), the 4-node tetrahedra in
// file order, each turned positive by swapping its last two nodes when its
// orientation is negative. Other element types are skipped. Only a regular
// file is read; a path holding a NUL byte is refused (std::invalid_argument),
// and every failure to open, read or parse the file, including a node with a
// non-finite coordinate, names the file and the cause.
TetMesh read_tet_msh(const std::string& path);

// Header line, one "v x y z" per vertex (printf %g, locale-independent), then
// the boundary triangles as 1-based "f a b c" lines. A path holding a NUL byte
// is refused (std::invalid_argument).
void write_hex_obj(const std::string& path, const HexMesh& mesh);
void write_tet_obj(const std::string& path, const TetMesh& mesh);

}  // namespace quoril
