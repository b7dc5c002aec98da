/*
 * Penalises the displacement u of grid material at fixed wall points by 0.5 * beta / dt^2 * area *
 * |u|^2. The points are laid once, when the factory builds the term. update then finds each
 * point's cell in the current grid and caches it with its weights in samples_, which energy,
 * gradient and hessian read. It must therefore run after every grid rebuild and before them,
 * because cached cell numbers refer to the grid they were looked up in.
 */
#include "mpm/wall_noslip_term.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "core/accumulator_access.hpp"
#include "core/state_layout.hpp"

namespace quoril {
namespace {

inline std::size_t sz(std::int64_t i) { return static_cast<std::size_t>(i); }

// Prefers the lift's constant position and falls back to the mesh vertex when the lift has none
// for this index.
Eigen::Vector3d surface_vertex(const ContactSurface& s, std::int32_t v) {
    if (sz(v) < s.lift.vertex_const.size()) return s.lift.vertex_const[sz(v)];
    return s.mesh.V.row(v).transpose();
}

}  // namespace

std::vector<WallQuadPoint> wall_noslip(const SurfaceRegistry& surfaces, std::int32_t quad_order) {
    if (quad_order != 1 && quad_order != 2)
        throw std::runtime_error("wall_noslip: quad_order must be 1 (centroid) or 2 (edge midpoints)");
    std::vector<WallQuadPoint> points;
    for (const ContactSurface& s : surfaces) {
        // A moving body's surface would leave a phantom wall at its initial pose.
        if (s.deformable()) continue;
        for (Eigen::Index f = 0; f < s.mesh.F.rows(); ++f) {
            const Eigen::Vector3d t0 = surface_vertex(s, s.mesh.F(f, 0));
            const Eigen::Vector3d t1 = surface_vertex(s, s.mesh.F(f, 1));
            const Eigen::Vector3d t2 = surface_vertex(s, s.mesh.F(f, 2));
            // Half the length of the cross product: perpendicular edges of 3 and 4 give an area of
            // 6.
            const double A = 0.5 * (t1 - t0).cross(t2 - t0).norm();
            // Written as a negation so that a NaN area is skipped along with a zero one.
            if (!(A > 0.0)) continue;
            auto add = [&](const Eigen::Vector3d& p, double w) {
                points.push_back(WallQuadPoint{{p.x(), p.y(), p.z()}, w});
            };
            // Both rules share out the whole area: a triangle of 6 gets one point of weight 6 or
            // three of weight 2. An edge shared by two triangles receives a point from each.
            if (quad_order == 1) {
                add((t0 + t1 + t2) / 3.0, A);
            } else {
                add((t0 + t1) / 2.0, A / 3.0);
                add((t1 + t2) / 2.0, A / 3.0);
                add((t2 + t0) / 2.0, A / 3.0);
            }
        }
    }
    return points;
}

void MpmWallNoSlipTerm::update(const Eigen::VectorXd&) {
    samples_.clear();
    const MpmGrid& g = *grid_;
    const double h = g.cell_size;
    if (points_.empty() || !(h > 0.0)) return;
    if (g.cell_count == 0) {
        samples_.shrink_to_fit();
        return;
    }
    samples_.reserve(points_.size());
    for (const WallQuadPoint& q : points_) {
        std::int32_t j[3];
        double f[3];
        for (int a = 0; a < 3; ++a) {
            // Position in cell units, split into cell index and fraction. With h = 0.5, 1.2 gives
            // cell 2 and fraction 0.4; -0.3 gives u = -0.6, hence cell -1 and again 0.4, because
            // flooring keeps the fraction non-negative.
            const double u = q.position[a] / h;
            j[a] = floor_to_int32(u);
            f[a] = u - j[a];
        }
        if (!cell_coordinate_in_key_range(j[0]) || !cell_coordinate_in_key_range(j[1]) ||
            !cell_coordinate_in_key_range(j[2]))
            continue;  // beyond the key range: the key would alias a far cell
        const std::int32_t cell = g.cell_map.find(pack_cell_key(j[0], j[1], j[2]));
        // The point lies in no active cell, so it adds nothing during this step.
        if (cell < 0) continue;
        WallQuadSample s{{q.position[0], q.position[1], q.position[2]}, q.weight, cell, {}};
        // Bits 0, 1 and 2 of n choose the upper corner along x, y and z. Fractions (0.4, 0.5,
        // 0.25) give corner 5 the weight 0.4 * 0.5 * 0.25 = 0.05, and the eight weights sum to 1.
        for (int n = 0; n < 8; ++n)
            s.weights[n] = ((n & 1) ? f[0] : 1.0 - f[0]) * ((n & 2) ? f[1] : 1.0 - f[1]) * ((n & 4) ? f[2] : 1.0 - f[2]);
        samples_.push_back(s);
    }
}

// A node's undisplaced position is its integer key times h, so no old positions need storing. With
// h = 0.5, a node of index 3 rests at 1.5; at 1.6 it contributes 0.1 times its weight.
void MpmWallNoSlipTerm::displacement(const WallQuadSample& s, const double* xs, double u[3]) const {
    const MpmGrid& g = *grid_;
    const double h = g.cell_size;
    u[0] = u[1] = u[2] = 0.0;
    for (int n = 0; n < 8; ++n) {
        const std::int32_t i = g.cell_nodes[8 * sz(s.cell) + n];
        const std::array<std::int32_t, 3> ijk = unpack_cell_key(g.node_keys[sz(i)]);
        for (int a = 0; a < 3; ++a) u[a] += s.weights[n] * (xs[3 * sz(i) + a] - ijk[a] * h);
    }
}

double MpmWallNoSlipTerm::energy(const Eigen::VectorXd& x) {
    if (samples_.empty()) return 0.0;
    // Needs a nonzero dt. beta = 2 and dt = 0.1 give 200; a sample of area 0.5 displaced by 0.1
    // then costs 0.5 * 200 * 0.5 * 0.01 = 0.5.
    const double kappa = beta_ / (grid_->dt * grid_->dt);
    const double* xs = x.data() + offset_;
    double e = 0.0;
    for (const WallQuadSample& s : samples_) {
        double u[3];
        displacement(s, xs, u);
        e += 0.5 * kappa * s.weight * (u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    }
    return e;
}

void MpmWallNoSlipTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad) {
    if (samples_.empty()) return;
    const double kappa = beta_ / (grid_->dt * grid_->dt);
    const double* xs = x.data() + offset_;
    double* gs = grad.data() + offset_;
    // Kept serial because samples can share nodes, and parallel additions to the same entries
    // would race.
    for (const WallQuadSample& s : samples_) {
        double u[3];
        displacement(s, xs, u);
        for (int n = 0; n < 8; ++n) {
            const std::int32_t i = grid_->cell_nodes[8 * sz(s.cell) + n];
            const double c = kappa * s.weight * s.weights[n];
            for (int a = 0; a < 3; ++a) gs[3 * sz(i) + a] += c * u[a];
        }
    }
}

void MpmWallNoSlipTerm::hessian(const Eigen::VectorXd&, Assembler& assembler) {
    if (samples_.empty()) return;
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, "mpm.wall_noslip", false);
    // Eight corners paired with eight corners make 64 blocks per sample, so two samples reserve
    // 128.
    const std::int64_t first = acc.reserve_hessian_blocks(64 * static_cast<std::int64_t>(samples_.size()));
    const double kappa = beta_ / (grid_->dt * grid_->dt);
    const std::int32_t base = offset_ / 3;
    std::int64_t slot = first;
    for (const WallQuadSample& s : samples_) {
        const std::int32_t* nodes = grid_->cell_nodes.data() + 8 * sz(s.cell);
        for (int a = 0; a < 8; ++a)
            for (int b = 0; b < 8; ++b, ++slot) {
                auto& blk = acc.blocks[sz(slot)];
                blk.row = base + nodes[a];
                blk.col = base + nodes[b];
                // The block is v times the identity, since the axes do not couple, and it does not
                // depend on x. Samples with common nodes write separate blocks for the same row
                // and column, which have to be summed.
                const double v = kappa * s.weight * s.weights[a] * s.weights[b];
                blk.values = {v, 0.0, 0.0, 0.0, v, 0.0, 0.0, 0.0, v};
            }
    }
}

// Samples hold cell numbers of the grid, not DOF indices, so a new offset leaves them valid.
void MpmWallNoSlipTerm::on_dofs_resized(const StateLayout& layout) { offset_ = layout.block_offset("mpm_grid"); }

// The surfaces are read just during this call, so walls added later get no points from this term.
std::unique_ptr<EnergyTerm> make_wall_noslip_term(std::int32_t quad_order, MpmGrid* grid,
                                                  const SurfaceRegistry& surfaces, std::int32_t offset, double beta) {
    return std::make_unique<MpmWallNoSlipTerm>(offset, grid, beta, quad_order, wall_noslip(surfaces, quad_order));
}

}  // namespace quoril
