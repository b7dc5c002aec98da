/*
 * Adds two nodal energies to the solve: inertia, 0.5 m |x - predicted|^2 / dt^2, and the gravity
 * potential, -m g.x. Node i owns the three entries of x and of the gradient that start at offset_
 * + 3i. Inertia also supplies one diagonal Hessian block per node. After the DOF layout changes,
 * on_dofs_resized must run before the next evaluation, or the terms would address another block's
 * entries.
 */
#include "mpm/mpm_node_terms.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/accumulator_access.hpp"
#include "core/state_layout.hpp"
#include "mpm/mpm_parallel.hpp"

namespace quoril {
namespace {

// Nodes per chunk. It also fixes the chunk borders of the energy sums, so changing it can change
// the rounding of the totals.
constexpr std::int32_t grain = 1024;
using Range = tbb::blocked_range<std::int32_t>;
inline std::size_t sz(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

MpmInertiaTerm::MpmInertiaTerm(MpmGrid* grid, std::int32_t offset)
    : offset_(offset), grid_(grid), data_([](const MpmGrid& g) {
          return MpmInertiaData{g.node_masses.data(), g.predicted_positions.data(), &g.dt};
      }) {}

double MpmInertiaTerm::energy(const Eigen::VectorXd& x) {
    const MpmInertiaData d = data_(*grid_);
    // Needs a nonzero dt. With dt = 0.01 the factor is 10000, so a node of mass 2 that is 0.1 off
    // its prediction along one axis costs 10000 * 0.5 * 2 * 0.01 = 100.
    const double inv = 1.0 / (*d.dt * *d.dt);
    const double* xs = x.data() + offset_;
    return mpm_detail::chunked_sum(grid_->node_count, grain, [&](std::int32_t i) {
        double s = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double e = xs[3 * sz(i) + a] - d.predicted[3 * sz(i) + a];
            s += e * e;
        }
        return inv * 0.5 * d.node_mass[i] * s;
    });
}

void MpmInertiaTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const MpmInertiaData d = data_(*grid_);
    const double inv = 1.0 / (*d.dt * *d.dt);
    const double* xs = x.data() + offset_;
    double* gs = g.data() + offset_;
    // Each node writes just its own three entries, so the loop needs no locks. The += keeps what
    // other terms have already added.
    tbb::parallel_for(Range(0, grid_->node_count, grain), [&](const Range& r) {
        for (std::int32_t i = r.begin(); i < r.end(); ++i)
            for (int a = 0; a < 3; ++a)
                gs[3 * sz(i) + a] += inv * d.node_mass[i] * (xs[3 * sz(i) + a] - d.predicted[3 * sz(i) + a]);
    });
}

std::int64_t MpmInertiaTerm::hessian_nnz_estimate() const { return grid_->node_count; }

void MpmInertiaTerm::hessian(const Eigen::VectorXd&, Assembler& assembler) {
    const std::int32_t N = grid_->node_count;
    if (N == 0) return;
    const MpmInertiaData d = data_(*grid_);
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name_, true);
    // The blocks are reserved in one call before the loop, so that node i can fill slot first + i
    // without coordinating with other threads.
    const std::int64_t first = acc.reserve_hessian_blocks(N);
    const double inv = 1.0 / (*d.dt * *d.dt);
    // Blocks are numbered by node, whereas offset_ counts scalars: an offset of 12 gives base 4.
    // This relies on the offset being a multiple of 3.
    const std::int32_t base = offset_ / 3;
    tbb::parallel_for(Range(0, N, grain), [&](const Range& r) {
        for (std::int32_t i = r.begin(); i < r.end(); ++i) {
            auto& b = acc.blocks[sz(first + i)];
            b.row = base + i;
            b.col = base + i;
            const double m = inv * d.node_mass[i];
            b.values = {m, 0.0, 0.0, 0.0, m, 0.0, 0.0, 0.0, m};
        }
    });
}

void MpmInertiaTerm::on_dofs_resized(const StateLayout& layout) { offset_ = layout.block_offset("mpm_grid"); }

MpmGravityTerm::MpmGravityTerm(MpmGrid* grid, std::int32_t offset)
    : offset_(offset), grid_(grid), data_([](const MpmGrid& g) {
          return MpmGravityData{g.node_masses.data(), g.gravity};
      }) {}

double MpmGravityTerm::energy(const Eigen::VectorXd& x) {
    const MpmGravityData d = data_(*grid_);
    const double* xs = x.data() + offset_;
    // The minus sign makes height cost energy: mass 2 at y = 3 under gravity -10 sums to -60,
    // which gives an energy of +60.
    return -mpm_detail::chunked_sum(grid_->node_count, grain, [&](std::int32_t i) {
        const double* p = xs + 3 * sz(i);
        return d.node_mass[i] * (d.gravity[0] * p[0] + d.gravity[1] * p[1] + d.gravity[2] * p[2]);
    });
}

// The gradient is the constant -m g, which is why the positions are not read.
void MpmGravityTerm::gradient(const Eigen::VectorXd&, Eigen::VectorXd& g) {
    const MpmGravityData d = data_(*grid_);
    double* gs = g.data() + offset_;
    tbb::parallel_for(Range(0, grid_->node_count, grain), [&](const Range& r) {
        for (std::int32_t i = r.begin(); i < r.end(); ++i)
            for (int a = 0; a < 3; ++a) gs[3 * sz(i) + a] -= d.node_mass[i] * d.gravity[sz(a)];
    });
}

void MpmGravityTerm::on_dofs_resized(const StateLayout& layout) { offset_ = layout.block_offset("mpm_grid"); }

std::unique_ptr<EnergyTerm> make_mpm_inertia_term(MpmGrid* grid, std::int32_t offset) {
    return std::make_unique<MpmInertiaTerm>(grid, offset);
}
std::unique_ptr<EnergyTerm> make_mpm_gravity_term(MpmGrid* grid, std::int32_t offset) {
    return std::make_unique<MpmGravityTerm>(grid, offset);
}

}  // namespace quoril
