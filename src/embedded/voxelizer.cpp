/*
 * Turns a triangle surface into a mesh of equal cubes. The vertices give a padded lattice window;
 * each triangle then marks the cells it cuts or touches, and a flood fill from the window boundary
 * marks what lies outside. Cells that are cut or were not reached by the fill become hexes, their
 * corners are numbered as shared nodes, and a dense index maps cells back to hexes. The steps
 * share one x-fastest cell layout and must run in this order, since the fill uses the touched
 * marks as walls.
 */
#include "embedded/voxelizer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <spdlog/spdlog.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "core/logger.hpp"

namespace quoril::embedded {

namespace {

constexpr double overlap_tolerance = 1e-9;

// Runs body(i) for i in [0, n) on the worker pool, grain 1, in its own context.
template <class Body>
void parallel_range(std::int64_t n, Body&& body) {
    if (n <= 0) return;
    // An isolated context is not bound to a surrounding TBB task group, so a cancellation there
    // cannot leave this loop half done.
    tbb::task_group_context context(tbb::task_group_context::isolated);
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, n, 1),
        [&](const tbb::blocked_range<std::int64_t>& r) {
            for (std::int64_t i = r.begin(); i != r.end(); ++i) body(i);
        },
        tbb::auto_partitioner(), context);
}

// Two separate verdicts leave a band between them: when neither is set, triangle and cell meet on
// this axis only to within the tolerance.
struct AxisTest {
    bool separates = false;
    bool strict = false;
};

// Projects the triangle and a unit cube centred at the origin onto a. The axis need not have unit
// length, but t must be scaled by that length. On the x axis r is 0.5: a triangle spanning 0.4 to
// 0.8 overlaps strictly, one spanning 0.5 to 0.8 is neither strict nor separated, and one starting
// at 0.6 is separated.
AxisTest test_axis(const Eigen::Vector3d& a, double t, const Eigen::Vector3d& q0, const Eigen::Vector3d& q1,
                   const Eigen::Vector3d& q2) {
    const double p0 = q0.dot(a), p1 = q1.dot(a), p2 = q2.dot(a);
    const double pmin = std::min({p0, p1, p2});
    const double pmax = std::max({p0, p1, p2});
    const double r = 0.5 * (std::abs(a.x()) + std::abs(a.y()) + std::abs(a.z()));
    AxisTest out;
    out.separates = pmin > r + t || pmax < -r - t;
    out.strict = pmin < r - t && pmax > t - r;
    return out;
}

}  // namespace

void validate_surface_input(std::string_view scope, const Eigen::Ref<const VertexMatrix>& V,
                            const Eigen::Ref<const TriangleMatrix>& F) {
    const Eigen::Index n = V.rows();
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index c = 0; c < V.cols(); ++c)
            if (!std::isfinite(V(i, c)))
                throw std::invalid_argument(std::string(scope) + ": vertex " + std::to_string(i) +
                                            " of V has a non-finite coordinate");
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (Eigen::Index c = 0; c < F.cols(); ++c) {
            const std::int64_t id = F(t, c);
            if (id < 0 || id >= n)
                throw std::invalid_argument(std::string(scope) + ": triangle " + std::to_string(t) +
                                            " of F refers to vertex " + std::to_string(id) + ", outside [0, " +
                                            std::to_string(n) + ")");
        }
}

// Example for one axis: h = 0.5 and coordinates 0.2 to 1.3 give lo = 0, hi = 3 and d = 8, so the
// window holds cells -2 to 5. The padding leaves a ring of empty cells from which the flood fill
// can surround the surface. All values stay in double until the limits have been checked, so a
// large ratio cannot overflow an integer first.
LatticeBox compute_lattice_box(const Eigen::Ref<const VertexMatrix>& V, double h) {
    double lo[3], d[3];
    for (int a = 0; a < 3; ++a) {
        const double mn = V.col(a).minCoeff();
        const double mx = V.col(a).maxCoeff();
        lo[a] = std::floor(mn / h);
        const double hi = std::ceil(mx / h);
        d[a] = (hi - lo[a] + 4.0) + 1.0;
    }
    if (d[1] * d[0] * d[2] > 2e8)
        throw std::runtime_error(
            "embedded::voxelize: voxel size is too small for this mesh \u2014 the occupancy lattice would exceed 2e8 "
            "cells");
    // Absolute cell and node coordinates must stay inside int32.
    constexpr double lim_lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double lim_hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    for (int a = 0; a < 3; ++a) {
        // first + d[a] is the last node plane, one past the last cell, so nodes need more room
        // than cells.
        const double first = lo[a] - 2.0;
        // The negated form also refuses NaN, which arises as inf - inf when mn / h and mx / h both
        // overflow.
        if (!(first >= lim_lo && first + d[a] + 1.0 <= lim_hi && d[a] >= 1.0))
            throw std::invalid_argument(
                "embedded::voxelize: the voxel lattice of this mesh does not fit 32-bit cell coordinates (the mesh "
                "lies too far from the origin for this voxel size)");
    }
    LatticeBox box;
    for (int a = 0; a < 3; ++a) {
        box.origin[static_cast<std::size_t>(a)] = static_cast<std::int32_t>(lo[a] - 2.0);
        box.dims[static_cast<std::size_t>(a)] = static_cast<std::int32_t>(d[a]);
    }
    return box;
}

// Tries the 13 separating axes of a triangle and a box: three cell normals, the triangle's normal,
// and nine products of an edge with a cell axis. One separating axis settles the result at once;
// cut requires strict overlap on all axes tested, so a single merely touching axis lowers the
// answer to touched.
CellOverlap triangle_cell_overlap(const Eigen::Vector3d& P0, const Eigen::Vector3d& P1, const Eigen::Vector3d& P2,
                                  const std::array<std::int64_t, 3>& cell) {
    const Eigen::Vector3d c(static_cast<double>(cell[0]) + 0.5, static_cast<double>(cell[1]) + 0.5,
                            static_cast<double>(cell[2]) + 0.5);
    // Relative to its centre the cell spans -0.5 to 0.5 on each axis, as test_axis assumes.
    const Eigen::Vector3d q0 = P0 - c, q1 = P1 - c, q2 = P2 - c;
    const Eigen::Vector3d e[3] = {q1 - q0, q2 - q1, q0 - q2};
    const Eigen::Vector3d n = e[0].cross(e[1]);

    bool strict = true;
    for (int a = 0; a < 3; ++a) {
        const AxisTest r = test_axis(Eigen::Vector3d::Unit(a), overlap_tolerance, q0, q1, q2);
        if (r.separates) return CellOverlap::separated;
        strict = strict && r.strict;
    }
    {
        // All three vertices project to the same value on the triangle's own normal, so one
        // distance replaces the interval. If n computes to zero, dn, r and t are all 0 and strict
        // becomes false: such a triangle can touch a cell but not cut it.
        const double dn = std::abs(n.dot(q0));
        const double r = 0.5 * (std::abs(n.x()) + std::abs(n.y()) + std::abs(n.z()));
        const double t = overlap_tolerance * n.norm();
        if (dn > r + t) return CellOverlap::separated;
        strict = strict && dn < r - t;
    }
    for (const Eigen::Vector3d& ed : e) {
        // These are the cross products of the edge with the x, y and z unit vectors.
        const Eigen::Vector3d axes[3] = {Eigen::Vector3d(0.0, ed.z(), -ed.y()), Eigen::Vector3d(-ed.z(), 0.0, ed.x()),
                                         Eigen::Vector3d(ed.y(), -ed.x(), 0.0)};
        for (const Eigen::Vector3d& ax : axes) {
            const double len2 = ax.squaredNorm();
            // An edge parallel to a cell axis gives a zero vector, which separates nothing.
            // Testing it would compare 0 < 0 and wrongly turn strict off.
            if (!(len2 > 0.0)) continue;
            const AxisTest r = test_axis(ax, overlap_tolerance * std::sqrt(len2), q0, q1, q2);
            if (r.separates) return CellOverlap::separated;
            strict = strict && r.strict;
        }
    }
    return strict ? CellOverlap::cut : CellOverlap::touched;
}

std::vector<std::uint8_t> build_occupancy_lattice(const Eigen::Ref<const VertexMatrix>& V,
                                                  const Eigen::Ref<const TriangleMatrix>& F, const LatticeBox& box,
                                                  double h) {
    const std::int64_t nx = box.dims[0], ny = box.dims[1], nz = box.dims[2];
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(nx * ny * nz), 0);

    // Rasterization: atomic ORs, since several triangles may cover one cell.
    parallel_range(F.rows(), [&](std::int64_t t) {
        Eigen::Vector3d P[3];
        for (int m = 0; m < 3; ++m) P[m] = V.row(F(t, m)).transpose() / h;
        std::int64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            const double mn = std::min({P[0][a], P[1][a], P[2][a]});
            const double mx = std::max({P[0][a], P[1][a], P[2][a]});
            const double o = static_cast<double>(box.origin[static_cast<std::size_t>(a)]);
            const double dim = static_cast<double>(box.dims[static_cast<std::size_t>(a)]);
            // The range is widened by one cell on both sides, so neighbours that are only touched
            // get tested too, then clamped to the window. A span of 1.2 to 2.6 with origin -2
            // gives relative cells 2 to 6, that is absolute cells 0 to 4.
            const double l = std::max(0.0, std::floor(mn) - 1.0 - o);
            const double u = std::min(dim - 1.0, std::ceil(mx) + 1.0 - o);
            if (!(l <= u)) return;
            lo[a] = static_cast<std::int64_t>(l);
            hi[a] = static_cast<std::int64_t>(u);
        }
        for (std::int64_t z = lo[2]; z <= hi[2]; ++z)
            for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
                for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
                    std::atomic_ref<std::uint8_t> cell(flags[static_cast<std::size_t>(x + nx * (y + ny * z))]);
                    // Bits are only added during this pass, so a stale relaxed read costs at most
                    // a repeated test.
                    if ((cell.load(std::memory_order_relaxed) & 3) == 3) continue;
                    const CellOverlap r = triangle_cell_overlap(
                        P[0], P[1], P[2], {x + box.origin[0], y + box.origin[1], z + box.origin[2]});
                    // A cut cell gets the touched bit as well, because the flood fill looks only
                    // at that bit to find its walls.
                    if (r == CellOverlap::cut) cell.fetch_or(3);
                    else if (r == CellOverlap::touched) cell.fetch_or(2);
                }
    });

    // Exterior flood fill from the window boundary; touched cells are walls
    // that get marked but are not crossed. Breadth first, one parallel sweep
    // per front: the marked set is the face-connected set, whatever order
    // the cells are reached in.
    std::vector<std::int64_t> front;
    // Runs on one thread before the parallel sweeps, so plain access is enough. Marking a touched
    // cell without queuing it is what stops the fill at the surface.
    auto seed = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        const std::int64_t i = x + nx * (y + ny * z);
        std::uint8_t& f = flags[static_cast<std::size_t>(i)];
        if (f & cell_exterior) return;
        f |= cell_exterior;
        if (!(f & cell_touched)) front.push_back(i);
    };
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t y = 0; y < ny; ++y) {
            // Rows on a y or z face lie wholly on the boundary; other rows contribute only their
            // two end cells.
            const bool face = z == 0 || z == nz - 1 || y == 0 || y == ny - 1;
            if (face) {
                for (std::int64_t x = 0; x < nx; ++x) seed(x, y, z);
            } else {
                seed(0, y, z);
                seed(nx - 1, y, z);
            }
        }
    tbb::enumerable_thread_specific<std::vector<std::int64_t>> next_fronts;
    while (!front.empty()) {
        tbb::task_group_context context(tbb::task_group_context::isolated);
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, front.size(), 256),
            [&](const tbb::blocked_range<std::size_t>& r) {
                std::vector<std::int64_t>& next = next_fronts.local();
                auto visit = [&](std::int64_t j) {
                    std::atomic_ref<std::uint8_t> cell(flags[static_cast<std::size_t>(j)]);
                    if (cell.load(std::memory_order_relaxed) & cell_exterior) return;
                    // fetch_or returns the previous byte, so exactly one thread sees the exterior
                    // bit clear and queues the cell; the earlier load merely avoids needless
                    // writes.
                    const std::uint8_t old = cell.fetch_or(cell_exterior);
                    if (!(old & cell_exterior) && !(old & cell_touched)) next.push_back(j);
                };
                for (std::size_t k = r.begin(); k != r.end(); ++k) {
                    const std::int64_t i = front[k];
                    // Inverts the layout: with nx = 10 and ny = 8, i = 253 gives x = 3, y = 25 % 8
                    // = 1 and z = 253 / 80 = 3.
                    const std::int64_t x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
                    if (x > 0) visit(i - 1);
                    if (x + 1 < nx) visit(i + 1);
                    if (y > 0) visit(i - nx);
                    if (y + 1 < ny) visit(i + nx);
                    if (z > 0) visit(i - nx * ny);
                    if (z + 1 < nz) visit(i + nx * ny);
                }
            },
            tbb::auto_partitioner(), context);
        front.clear();
        for (std::vector<std::int64_t>& next : next_fronts) {
            front.insert(front.end(), next.begin(), next.end());
            // The per-thread lists outlive the sweep; without clearing them old cells would return
            // to the front and the loop would not end.
            next.clear();
        }
    }
    return flags;
}

void warn_zero_cells(VoxelMesh& result, std::string_view process, double h) {
    logger()->warn("[embedded] {} produced zero cells \u2014 voxel size ({:g}) may be larger than the input mesh",
                   process, h);
    // The reset comes first because it would also wipe voxel_size.
    result = VoxelMesh{};
    result.voxel_size = h;
}

VoxelMesh voxelize_trimesh(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F,
                           double voxel_size) {
    if (V.cols() != 3 || F.cols() != 3)
        throw std::invalid_argument("voxelize_trimesh: V must be Nx3 and F must be Nx3");
    // Written as a negation so that NaN is refused too.
    if (!(voxel_size > 0.0)) throw std::invalid_argument("voxelize_trimesh: voxel_size must be > 0");
    if (!std::isfinite(voxel_size)) throw std::invalid_argument("voxelize_trimesh: voxel_size must be finite");
    validate_surface_input("voxelize_trimesh", V, F);

    const double h = voxel_size;
    VoxelMesh result;
    // Must precede compute_lattice_box, which takes minima over the rows.
    if (V.rows() == 0) {
        warn_zero_cells(result, "voxelization", h);
        return result;
    }
    const LatticeBox box = compute_lattice_box(V, h);
    std::vector<std::uint8_t> flags = build_occupancy_lattice(V, F, box, h);

    const std::int64_t nx = box.dims[0], ny = box.dims[1], nz = box.dims[2];
    // Filled serially in lattice order, so hex numbers do not depend on thread scheduling.
    std::vector<std::array<std::int32_t, 3>> kept;  // relative cell coordinates
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t y = 0; y < ny; ++y)
            for (std::int64_t x = 0; x < nx; ++x)
                if (cell_kept(flags[static_cast<std::size_t>(x + nx * (y + ny * z))]))
                    kept.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                    static_cast<std::int32_t>(z)});
    if (kept.empty()) {
        warn_zero_cells(result, "voxelization", h);
        return result;
    }
    if (kept.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("voxelize_trimesh: more hexes than int32 indices allow");

    // Node lattice: one id per lattice point, -1 unused, 0 used until numbered.
    const std::int64_t px = nx + 1, py = ny + 1, pz = nz + 1;
    std::vector<std::int32_t> node_id(static_cast<std::size_t>(px * py * pz), -1);
    // The node lattice is one larger than the cell lattice per axis, so the probes below reach
    // cells -1 and nx, which count as not kept.
    auto kept_at = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        if (x < 0 || y < 0 || z < 0 || x >= nx || y >= ny || z >= nz) return false;
        return cell_kept(flags[static_cast<std::size_t>(x + nx * (y + ny * z))]);
    };
    parallel_range(pz, [&](std::int64_t z) {
        for (std::int64_t y = 0; y < py; ++y)
            for (std::int64_t x = 0; x < px; ++x) {
                bool used = false;
                // Bits 0, 1 and 2 of c choose between the lower and upper cell in x, y and z,
                // covering the eight cells that share this node.
                for (int c = 0; c < 8 && !used; ++c)
                    used = kept_at(x - 1 + (c & 1), y - 1 + ((c >> 1) & 1), z - 1 + ((c >> 2) & 1));
                if (used) node_id[static_cast<std::size_t>(x + px * (y + py * z))] = 0;
            }
    });
    std::int64_t count = 0;
    for (std::int32_t& id : node_id)
        if (id == 0) {
            if (count >= std::numeric_limits<std::int32_t>::max())
                throw std::invalid_argument("voxelize_trimesh: more nodes than int32 indices allow");
            // The first used node receives id 0, the same value as the marker; this works because
            // the loop visits each entry once.
            id = static_cast<std::int32_t>(count++);
        }

    // Column order of hexes: around the lower z face, then the upper one, with corner 0 lowest and
    // corner 6 highest on all axes.
    static constexpr int corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                         {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    const auto M = static_cast<Eigen::Index>(kept.size());
    result.hexes.resize(M, 8);
    parallel_range(M, [&](std::int64_t e) {
        const auto& k = kept[static_cast<std::size_t>(e)];
        for (int c = 0; c < 8; ++c) {
            const std::int64_t x = k[0] + corner[c][0], y = k[1] + corner[c][1], z = k[2] + corner[c][2];
            // Cannot read -1, since a kept cell has marked all eight of its corners as used.
            result.hexes(e, c) = node_id[static_cast<std::size_t>(x + px * (y + py * z))];
        }
    });

    result.nodes.resize(count, 3);
    parallel_range(pz, [&](std::int64_t z) {
        for (std::int64_t y = 0; y < py; ++y)
            for (std::int64_t x = 0; x < px; ++x) {
                const std::int32_t id = node_id[static_cast<std::size_t>(x + px * (y + py * z))];
                if (id < 0) continue;
                // Positions come from integer lattice coordinates times h, so no rounding
                // accumulates along the lattice.
                result.nodes(id, 0) = static_cast<double>(box.origin[0] + x) * h;
                result.nodes(id, 1) = static_cast<double>(box.origin[1] + y) * h;
                result.nodes(id, 2) = static_cast<double>(box.origin[2] + z) * h;
            }
    });

    VoxelCellIndex& index = result.cell_index;
    // The index reuses the window and layout of flags, so its lookups must subtract the same
    // origin.
    index.origin = box.origin;
    index.dims = box.dims;
    index.cells.assign(flags.size(), -1);
    // Each hex has a cell of its own, so the parallel writes do not collide.
    parallel_range(M, [&](std::int64_t e) {
        const auto& k = kept[static_cast<std::size_t>(e)];
        index.cells[static_cast<std::size_t>(k[0] + nx * (k[1] + ny * static_cast<std::int64_t>(k[2])))] =
            static_cast<std::int32_t>(e);
    });

    result.voxel_size = h;
    result.node_count = static_cast<std::int32_t>(count);
    return result;
}

}  // namespace quoril::embedded
