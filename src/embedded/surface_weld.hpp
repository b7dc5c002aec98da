#pragma once
// A triangle soup, as a mesh reader gives it (each triangle with vertices of
// its own), read as the closed surface it describes: vertices at one place
// are one vertex, and a triangle listed again adds nothing.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "embedded/voxelizer.hpp"

namespace quoril::embedded {

// Vertices closer than this fraction of the surface's bounding-box diagonal
// are one point: far below any element a mesh would hold, and above the
// rounding of coordinates written and read back.
inline constexpr double weld_relative_tolerance = 1e-10;

struct WeldedSurface {
    std::vector<std::int32_t> vertex;  // each input vertex's representative: the first input vertex at its place
    TriangleMatrix F;                  // the input triangles on representatives, repeats dropped
    std::vector<Eigen::Index> source;  // the input triangle each row of F came from
    bool changed = false;              // whether any vertex was welded or triangle dropped
};

// Indices of F are in range (the voxelizer checked them).
WeldedSurface weld_surface(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F);

}  // namespace quoril::embedded
