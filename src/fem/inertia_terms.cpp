/*
 * Evaluates the pull of each node's mass toward its predicted position, and the potential of
 * uniform gravity, for the solver's energy, gradient and Hessian. Both terms cover a contiguous
 * run of nodes, three scalars each, starting at block_offset_ in the global vector. Energies go
 * through chunked_sum, whose chunk bounds depend on the node count and grain alone; gradients and
 * Hessian blocks go through node_loop, where each index writes only its own entries.
 */
#include "fem/inertia_terms.hpp"

#include <algorithm>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/task_grain.hpp"

namespace quoril {
namespace {

// Sums f(i) over [0, n) in chunks of grain nodes: each chunk sequentially into
// its own slot, then the slots in order.
template <class F>
double chunked_sum(std::int32_t n, std::int32_t grain, std::vector<double>& partial, F&& f) {
    if (n <= 0) return 0.0;
    const std::int32_t g = std::max(grain, 1);
    // Rounds up: 2500 nodes with a grain of 1024 make 3 chunks, the last covering nodes 2048 to
    // 2499.
    const std::int32_t chunks = (n + g - 1) / g;
    // The slots belong to the calling term, so two energy calls on one term must not overlap.
    partial.assign(static_cast<std::size_t>(chunks), 0.0);
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int32_t>(0, chunks, chunk_grain(n, chunks, kCheapLoopItems)),
        [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t c = r.begin(); c != r.end(); ++c) {
                const std::int32_t end = std::min(n, (c + 1) * g);
                double s = 0.0;
                for (std::int32_t i = c * g; i < end; ++i) s += f(i);
                partial[static_cast<std::size_t>(c)] = s;
            }
        },
        tbb::auto_partitioner(), context);
    // Added serially in slot order, since floating-point addition in order of completion could
    // change the last bits.
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

template <class F>
void node_loop(std::int32_t n, std::int32_t grain, F&& f) {
    // Work may be split and ordered freely here because nothing is summed across nodes; f(i) must
    // therefore touch only node i's output.
    if (n <= 0) return;
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::int32_t>(0, n, loop_grain(n, kCheapLoopItems, std::max(grain, 1))),
        [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t i = r.begin(); i != r.end(); ++i) f(i);
        },
        tbb::auto_partitioner(), context);
}

}  // namespace

NodalInertiaTerm::NodalInertiaTerm(std::int32_t block_offset, std::string name, std::int32_t node_count,
                                   const double* masses, const double* predicted_positions, const double* step_size,
                                   std::int32_t grain)
    : block_offset_(block_offset),
      name_(std::move(name)),
      node_count_(node_count),
      masses_(masses),
      predicted_(predicted_positions),
      step_size_(step_size),
      grain_(grain) {}

double NodalInertiaTerm::energy(const Eigen::VectorXd& x) {
    // Read at each call, since the owner may change the step between solves; it must not be zero.
    const double h = *step_size_;
    // With mass 2, h = 0.1 and a node 0.01 off its prediction: c = 50 and the energy is 2 * 50 *
    // 0.0001 = 0.01.
    const double c = (1.0 / (h * h)) * 0.5;
    const double* p = x.data() + block_offset_;
    return chunked_sum(node_count_, grain_, partial_, [&](std::int32_t i) {
        // Widened before multiplying, so that 3 * i cannot overflow 32 bits.
        const std::int64_t k = 3 * std::int64_t(i);
        const double dx = p[k] - predicted_[k];
        const double dy = p[k + 1] - predicted_[k + 1];
        const double dz = p[k + 2] - predicted_[k + 2];
        return (masses_[i] * c) * (dz * dz + (dx * dx + dy * dy));
    });
}

void NodalInertiaTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const double h = *step_size_;
    const double inv_h2 = 1.0 / (h * h);
    const double* p = x.data() + block_offset_;
    double* out = g.data() + block_offset_;
    node_loop(node_count_, grain_, [&](std::int32_t i) {
        const std::int64_t k = 3 * std::int64_t(i);
        const double s = inv_h2 * masses_[i];
        // Adds to g, which other terms share, so clearing it is up to the caller. In the energy's
        // example s = 200 and the entry grows by 2.
        for (int c = 0; c < 3; ++c) out[k + c] += s * (p[k + c] - predicted_[k + c]);
    });
}

void NodalInertiaTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator3& acc = accumulator3_or_throw(assembler, name_, true);
    if (node_count_ <= 0) return;
    // All blocks are reserved before the parallel loop, so threads fill fixed slots. The pointer
    // below is taken afterwards because reserving may move the storage.
    const std::int64_t first = acc.reserve_hessian_blocks(node_count_);
    const double h = *step_size_;
    const double inv_h2 = 1.0 / (h * h);
    // Block rows count nodes: offset 12 is node 4. The offset must be a multiple of 3, as the
    // division drops any remainder.
    const std::int32_t node_offset = block_offset_ / 3;
    HessianBlock3* blocks = acc.blocks.data() + first;
    node_loop(node_count_, grain_, [&](std::int32_t i) {
        const double s = inv_h2 * masses_[i];
        // Zero for finite s but NaN when s is infinite or NaN, so a bad mass or step spreads over
        // the whole block.
        const double z = s * 0.0;
        HessianBlock3& b = blocks[i];
        b.row = node_offset + i;
        b.col = node_offset + i;
        b.values = {s, z, z, z, s, z, z, z, s};
    });
}

// Masses are read through the pointer at each call, while gravity is copied, so later changes to
// the caller's vector do not reach the term.
NodalGravityTerm::NodalGravityTerm(std::int32_t block_offset, std::string name, std::int32_t node_count,
                                   const double* masses, const std::array<double, 3>& gravity, std::int32_t grain)
    : block_offset_(block_offset),
      name_(std::move(name)),
      node_count_(node_count),
      masses_(masses),
      gravity_(gravity),
      grain_(grain) {}

double NodalGravityTerm::energy(const Eigen::VectorXd& x) {
    const double* p = x.data() + block_offset_;
    const double gx = gravity_[0], gy = gravity_[1], gz = gravity_[2];
    // The minus sign makes energy fall as a node moves along gravity: mass 2 at height 3 with
    // gravity (0, 0, -10) gives 60.
    return -chunked_sum(node_count_, grain_, partial_, [&](std::int32_t i) {
        const std::int64_t k = 3 * std::int64_t(i);
        return masses_[i] * ((p[k] * gx + p[k + 1] * gy) + p[k + 2] * gz);
    });
}

void NodalGravityTerm::gradient(const Eigen::VectorXd& /*x*/, Eigen::VectorXd& g) {
    double* out = g.data() + block_offset_;
    node_loop(node_count_, grain_, [&](std::int32_t i) {
        const std::int64_t k = 3 * std::int64_t(i);
        // The gradient is the opposite of the force: in that example its z entry is +20, while
        // gravity pulls down. It does not depend on x, hence the empty Hessian.
        const double m = -masses_[i];
        for (int c = 0; c < 3; ++c) out[k + c] += m * gravity_[c];
    });
}

}  // namespace quoril
