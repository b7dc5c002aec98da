/*
 * Presents particles as contact vertices whose positions are weighted sums of grid node positions.
 * make_particle_contact_surface sets up the geometry with empty lift rows, and the refresh
 * callback fills them through fill_particle_lift_rows once the grid's transfer stamp differs from
 * its own. The callback holds plain pointers to the grid and the layout, so both must outlive
 * every copy of the lift.
 */
#include "mpm/particle_contact_surface.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quoril {
namespace {

inline std::size_t sz(std::int64_t i) { return static_cast<std::size_t>(i); }

// Distinct nodes of one row in first-seen order, repeated nodes summed.
struct RowMerge {
    // 27 is 3 x 3 x 3: a domain no wider than one cell overlaps at most two cells per axis, which
    // have three nodes per axis.
    std::int32_t nodes[27];
    double weights[27];
    int count = 0;

    // Node 5 added with 0.1 and again with 0.2 leaves one entry of 0.3. A full row still accepts
    // repeated nodes; just a 28th distinct one throws.
    void add(std::int32_t p, std::int32_t node, double w) {
        for (int j = 0; j < count; ++j)
            if (nodes[j] == node) {
                weights[j] += w;
                return;
            }
        if (count == 27)
            throw std::runtime_error("MPM contact lift: particle " + std::to_string(p) + " touches more than " +
                                     std::to_string(27) +
                                     " grid nodes (its domain spans more than one cell per axis)");
        nodes[count] = node;
        weights[count] = w;
        ++count;
    }
};

}  // namespace

// Row p occupies entries row_starts[p] up to row_starts[p + 1], so rows of 3 and 2 entries give
// starts 0, 3, 5. An early return leaves all starts at zero, which makes every row empty.
void fill_particle_lift_rows(const MpmGrid& g, Lift& lift) {
    const std::int32_t P = g.particle_count;
    lift.num_points = P;
    lift.entries.clear();
    lift.row_starts.assign(sz(P) + 1, 0);
    if (g.node_count == 0) return;
    const bool lite = g.scheme == MpmScheme::Lite;
    // Each scheme has its own cell table, and one shorter than eight slots per particle cannot be
    // read yet.
    if (lite ? g.particle_cells.size() < 8 * sz(P) : g.corner_cells.size() < 8 * sz(P)) return;
    lift.entries.reserve(27 * sz(P));
    for (std::int32_t p = 0; p < P; ++p) {
        RowMerge row;
        if (lite) {
            for (int k = 0; k < 8; ++k) {
                const std::int32_t cell = g.particle_cells[8 * sz(p) + k];
                const double w = g.particle_cell_weights[8 * sz(p) + k];
                if (cell < 0 || w == 0.0) continue;
                // A cell's weight is split evenly over its eight nodes: 0.4 adds 0.05 to each.
                for (int n = 0; n < 8; ++n) row.add(p, g.cell_nodes[8 * sz(cell) + n], w * 0.125);
            }
        } else {
            for (int c = 0; c < 8; ++c) {
                const std::int32_t cell = g.corner_cells[8 * sz(p) + c];
                if (cell < 0) continue;
                for (int n = 0; n < 8; ++n) {
                    // The particle is the mean of its eight domain corners, so each corner's node
                    // weight counts for an eighth: 0.5 becomes 0.0625.
                    const double w = g.corner_weights[64 * sz(p) + 8 * c + n] * 0.125;
                    if (w == 0.0) continue;
                    row.add(p, g.cell_nodes[8 * sz(cell) + n], w);
                }
            }
        }
        for (int j = 0; j < row.count; ++j) lift.entries.push_back(LiftEntry{row.nodes[j], row.weights[j], Eigen::Vector3d::Zero()});
        lift.row_starts[sz(p) + 1] = static_cast<std::int32_t>(lift.entries.size());
    }
}

ContactSurface make_particle_contact_surface(const MpmGrid& grid, const StateLayout& layout) {
    const std::int32_t P = grid.particle_count;
    ContactSurface s;
    s.mesh.V.resize(P, 3);
    for (std::int32_t i = 0; i < P; ++i)
        for (int a = 0; a < 3; ++a) s.mesh.V(i, a) = grid.positions[3 * sz(i) + a];
    s.mesh.E.resize(0, 2);
    s.mesh.F.resize(0, 3);
    s.vertex_area.resize(P);
    for (std::int32_t i = 0; i < P; ++i) {
        const double V = grid.volumes[sz(i)];
        // The face area of a cube with the particle's volume, V^(2/3): a volume of 8 gives 4.
        s.vertex_area[i] = std::cbrt(V * V);
    }
    s.contact_offset = grid.contact_radius;
    s.parent_block_id = static_cast<std::int32_t>(layout.block_id_required("mpm_grid"));
    s.affine = false;

    const std::int32_t offset = layout.block_offset("mpm_grid");
    s.lift.dofs_per_node = 3;
    s.lift.dof_offset = offset;
    s.lift.num_points = P;
    s.lift.row_starts.assign(sz(P) + 1, 0);
    // The stamp lives in the callable: copying the lift copies it together
    // with the rows it describes.
    // The block's offset is read at each rebuild: blocks before it may resize.
    s.lift.refresh = [grid_ptr = &grid, layout_ptr = &layout,
                      stamp = std::numeric_limits<std::uint64_t>::max()](Lift& lift) mutable {
        // An unchanged stamp means the rows are current, and false reports that nothing was
        // rebuilt. The initial maximum value makes the first call rebuild for any ordinary stamp.
        if (grid_ptr->transfer_stamp == stamp) return false;
        stamp = grid_ptr->transfer_stamp;
        lift.dofs_per_node = 3;
        lift.dof_offset = layout_ptr->block_offset("mpm_grid");
        fill_particle_lift_rows(*grid_ptr, lift);
        return true;
    };
    return s;
}

}  // namespace quoril
