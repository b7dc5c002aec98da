/*
 * Expresses surface points as weighted sums of hex mesh nodes, so that the surface can be
 * recomputed from node positions. Each point is located in a hex, its local coordinates are mapped
 * to [-1, 1], and a shape function gives one weight per node of that hex. The shared template
 * build does this for 8, 27 or 20 nodes, and apply_surface_prolongation later evaluates the stored
 * sums. Hex rows must be numbered alike in the mesh and the connectivity, and the connectivity
 * columns must follow the order of hex_reference_nodes.
 */
#include "embedded/surface_prolongation.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "core/logger.hpp"
#include "embedded/voxel_lookup.hpp"
#include "fem/solid_components.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril::embedded {

namespace {

// Local coordinates of p in hex e, per axis s = (p - A) / (B - A).
Eigen::Vector3d hex_fraction(const VoxelMesh& mesh, std::int32_t e, const Eigen::Vector3d& p) {
    // Nodes 0 and 6 are used as opposite corners of an axis-aligned box: s is 0 at A, 1 at B and
    // outside [0, 1] beyond them. The box needs a nonzero extent on each axis.
    const Eigen::Vector3d A = mesh.nodes.row(mesh.hexes(e, 0)).transpose();
    const Eigen::Vector3d B = mesh.nodes.row(mesh.hexes(e, 6)).transpose();
    return ((p - A).array() / (B - A).array()).matrix();
}

// Clamps each fraction and maps it to [-1, 1]: 0.25 becomes -0.5, and 1.3 becomes 1. For a point
// outside the hex this yields the closest point of the box.
VoxelLocation location_in(std::int32_t e, const Eigen::Vector3d& s) {
    VoxelLocation loc;
    loc.hex = e;
    loc.xi = 2.0 * std::clamp(s[0], 0.0, 1.0) - 1.0;
    loc.eta = 2.0 * std::clamp(s[1], 0.0, 1.0) - 1.0;
    loc.zeta = 2.0 * std::clamp(s[2], 0.0, 1.0) - 1.0;
    return loc;
}

// The slack of 1e-9 keeps a point on a shared face from being rejected by both neighbours through
// rounding. NaN fails the negated test and is rejected.
bool accepts(const Eigen::Vector3d& s) {
    for (int a = 0; a < 3; ++a)
        if (!(s[a] >= -1e-9 && s[a] <= 1.000000001)) return false;
    return true;
}

// Quadratic through the nodes -1, 0 and 1, equal to 1 at its own node and 0 at the other two. At s
// = 0.5 the weights are -0.125, 0.75 and 0.375, which sum to 1.
double lagrange(double node, double s) {
    if (node < 0.0) return 0.5 * s * (s - 1.0);
    if (node > 0.0) return 0.5 * s * (s + 1.0);
    return 1.0 - s * s;
}

// Corner nodes have no zero reference coordinate and edge nodes have exactly one, which picks the
// formula; the last return handles c == 0. The exact comparisons need reference coordinates of
// precisely -1, 0 or 1. At its own position a corner gets 2 * 2 * 2 * (3 - 2) / 8 = 1.
double serendipity(double a, double b, double c, double xi, double eta, double zeta) {
    if (a != 0.0 && b != 0.0 && c != 0.0)
        return (1.0 + a * xi) * (1.0 + b * eta) * (1.0 + c * zeta) * (a * xi + b * eta + c * zeta - 2.0) / 8.0;
    if (a == 0.0) return (1.0 - xi * xi) * (1.0 + b * eta) * (1.0 + c * zeta) / 4.0;
    if (b == 0.0) return (1.0 + a * xi) * (1.0 - eta * eta) * (1.0 + c * zeta) / 4.0;
    return (1.0 + a * xi) * (1.0 + b * eta) * (1.0 - zeta * zeta) / 4.0;
}

// Stores k entries per point in one flat array, with those of point i starting at i * k. A point
// outside the mesh is clamped and counted, while a non-finite one aborts the whole build.
template <class Weight>
SurfaceProlongation build(const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh,
                          const Eigen::Ref<const IndexRows>& connectivity, std::int32_t hex_node_count, int k,
                          const char* scope, Weight&& weight) {
    SurfaceProlongation out;
    out.nodes_per_point = k;
    out.hex_node_count = hex_node_count;
    const Eigen::Index n = points.rows();
    out.entries.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(k), WeightedNode{});
    std::int32_t clamped = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const VoxelLocation loc = locate_in_voxel_mesh(mesh, points.row(i).transpose(), clamped);
        if (loc.hex < 0)
            throw std::invalid_argument(std::string(scope) + ": point " + std::to_string(i) +
                                        " has a non-finite coordinate");
        for (int r = 0; r < k; ++r) {
            const auto& ref = hex_reference_nodes[static_cast<std::size_t>(r)];
            WeightedNode& w = out.entries[static_cast<std::size_t>(i) * static_cast<std::size_t>(k) +
                                          static_cast<std::size_t>(r)];
            // The hex was found in mesh.hexes but its node is read from connectivity, which may
            // carry more nodes per hex.
            w.node = connectivity(loc.hex, r);
            w.weight = weight(ref[0], ref[1], ref[2], loc.xi, loc.eta, loc.zeta);
        }
    }
    if (clamped >= 1) logger()->warn("[embedded] {} boundary vertices clamped to nearest hex", clamped);
    return out;
}

}  // namespace

// Tries the cells around the point first and falls back to the hex with the nearest centre. A
// non-finite point returns the default location, which build detects by its negative hex.
// clamp_count is only incremented, so the caller must initialise it.
VoxelLocation locate_in_voxel_mesh(const VoxelMesh& mesh, const Eigen::Vector3d& p, std::int32_t& clamp_count) {
    if (!p.allFinite()) return {};
    const VoxelCellIndex& index = mesh.cell_index;
    const double h = mesh.voxel_size;
    LatticePoint lp;
    const bool in_lattice = lattice_point(p, h, index.origin, lp);
    if (in_lattice) {
        VoxelLocation found;
        auto try_cell = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
            const std::int32_t e = index.at(x, y, z);
            if (e < 0) return false;
            const Eigen::Vector3d s = hex_fraction(mesh, e, p);
            if (!accepts(s)) return false;
            found = location_in(e, s);
            return true;
        };
        const std::int64_t X = lp.cell[0], Y = lp.cell[1], Z = lp.cell[2];
        // The bits of c step back one cell per axis: c = 0 is the point's own cell, c = 5 is (X -
        // 1, Y, Z - 1). A point on a face may have its own cell empty and the lower neighbour
        // filled. The first accepted cell wins, so the order settles ties.
        for (int c = 0; c < 8; ++c)
            if (try_cell(X - (c & 1), Y - ((c >> 1) & 1), Z - ((c >> 2) & 1))) return found;
        if (for_each_across_plane_cell(lp, true, try_cell)) return found;
    }

    // Scans all hexes, so each clamped point costs time proportional to the mesh size. The strict
    // comparison keeps the lowest index when centres are equally far.
    ++clamp_count;
    std::int32_t best = 0;
    double best_d2 = std::numeric_limits<double>::infinity();
    for (Eigen::Index e = 0; e < mesh.hexes.rows(); ++e) {
        const Eigen::Vector3d A = mesh.nodes.row(mesh.hexes(e, 0)).transpose();
        const Eigen::Vector3d B = mesh.nodes.row(mesh.hexes(e, 6)).transpose();
        const double d2 = (p - 0.5 * (A + B)).squaredNorm();
        if (d2 < best_d2) {
            best_d2 = d2;
            best = static_cast<std::int32_t>(e);
        }
    }
    return location_in(best, hex_fraction(mesh, best, p));
}

// Trilinear weights on the 8 corners: at the hex centre each is 1/8.
SurfaceProlongation build_q1_prolongation(const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh,
                                          const Eigen::Ref<const IndexRows>& connectivity,
                                          std::int32_t hex_node_count) {
    return build(points, mesh, connectivity, hex_node_count, 8, "embedded::build_q1_prolongation",
                 [](double a, double b, double c, double xi, double eta, double zeta) {
                     return (1.0 + xi * a) * (1.0 + eta * b) * (1.0 + zeta * c) / 8.0;
                 });
}

// Products of three one-dimensional quadratics; at the hex centre the middle node gets 1 and the
// other 26 get 0.
SurfaceProlongation build_q2_prolongation(const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh,
                                          const Eigen::Ref<const IndexRows>& connectivity,
                                          std::int32_t hex_node_count) {
    return build(points, mesh, connectivity, hex_node_count, 27, "embedded::build_q2_prolongation",
                 [](double a, double b, double c, double xi, double eta, double zeta) {
                     return lagrange(a, xi) * lagrange(b, eta) * lagrange(c, zeta);
                 });
}

// Uses the first 20 reference nodes, which must be the corners and edge midpoints. At the hex
// centre corners weigh -0.25 and edges 0.25, so 8 * -0.25 + 12 * 0.25 = 1.
SurfaceProlongation build_serendipity_prolongation(const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh,
                                                   const Eigen::Ref<const IndexRows>& connectivity,
                                                   std::int32_t hex_node_count) {
    return build(points, mesh, connectivity, hex_node_count, 20, "embedded::build_serendipity_prolongation",
                 &serendipity);
}

namespace {

// Requires both the element and the rest position component. rest_rows is written only on success,
// and the returned reference points into the registry, so it is valid only while that component
// stays in place.
template <class Elements>
const Elements& promoted_or_throw(const World& world, Entity body, std::int32_t& rest_rows) {
    const Elements* el = world.registry.try_get<Elements>(body);
    const RestPositions* rest = world.registry.try_get<RestPositions>(body);
    if (!el || !rest)
        throw std::runtime_error(
            "embedded::add_embedded_solid: body is missing the promoted element connectivity expected for its "
            "ElementOrder");
    rest_rows = static_cast<std::int32_t>(rest->value.rows());
    return *el;
}

}  // namespace

SurfaceProlongation prolong_q2_body(const World& world, Entity body, const Eigen::Ref<const RowMatX3d>& points,
                                    const VoxelMesh& mesh) {
    std::int32_t rows = 0;
    // This call also sets rows, so it must precede the build that passes rows on as the node
    // count.
    const HexQ2Elements& el = promoted_or_throw<HexQ2Elements>(world, body, rows);
    return build_q2_prolongation(points, mesh, el.value, rows);
}

SurfaceProlongation prolong_serendipity_body(const World& world, Entity body,
                                             const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh) {
    std::int32_t rows = 0;
    const HexQ2SerendipityElements& el = promoted_or_throw<HexQ2SerendipityElements>(world, body, rows);
    return build_serendipity_prolongation(points, mesh, el.value, rows);
}

// Positions must be indexed by the same node ids as the connectivity used to build the entries.
// The output starts at zero because the loop accumulates into it.
RowMatX3d apply_surface_prolongation(const SurfaceProlongation& prolongation,
                                     const Eigen::Ref<const RowMatX3d>& positions) {
    const std::int64_t n = prolongation.point_count();
    RowMatX3d out = RowMatX3d::Zero(n, 3);
    // A negative count becomes 0 before the unsigned cast, which would otherwise turn it into a
    // huge loop bound.
    const std::size_t k = static_cast<std::size_t>(std::max(prolongation.nodes_per_point, 0));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < k; ++r) {
            const WeightedNode& w = prolongation.entries[static_cast<std::size_t>(i) * k + r];
            out.row(i) += w.weight * positions.row(w.node);
        }
    return out;
}

}  // namespace quoril::embedded
