/*
 * Evaluates the inertia and the weight of all bodies over the flat DOF vector and hands the
 * inertia's curvature to the assembler. Each body reads its 12 values at block_offset_ + 12 b and
 * its mass matrix at position b, so bodies must have the same order in x and in the host. No body
 * couples to another here, which lets each one be handled on its own. Inertia is quadratic in x,
 * so its Hessian ignores x; gravity is linear and has none.
 */
#include "affine/affine_inertia_terms.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"

namespace quoril::affine {
namespace {

constexpr std::int32_t body_grain = 2048;

// Sums f(b) over [0, n) in fixed chunks of body_grain bodies: each chunk
// sequentially into its own slot, then the slots in order.
template <class F>
double chunked_body_sum(std::int32_t n, std::vector<double>& partial, F&& f) {
    if (n <= 0) return 0.0;
    // Rounding depends on where the chunks are cut, not on scheduling: 5000 bodies give 3 chunks,
    // ending at 2048, 4096 and 5000.
    const std::int32_t chunks = (n + body_grain - 1) / body_grain;
    partial.assign(static_cast<std::size_t>(chunks), 0.0);
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, chunks, 1), [&](const tbb::blocked_range<std::int32_t>& r) {
        for (std::int32_t c = r.begin(); c != r.end(); ++c) {
            const std::int32_t end = std::min(n, (c + 1) * body_grain);
            double s = 0.0;
            for (std::int32_t b = c * body_grain; b < end; ++b) s += f(b);
            partial[static_cast<std::size_t>(c)] = s;
        }
    });
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

// Runs f on each body with no fixed split or order, so f may write only to its own body's data.
template <class F>
void body_loop(std::int32_t n, F&& f) {
    if (n <= 0) return;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, body_grain),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t b = r.begin(); b != r.end(); ++b) f(b);
                      });
}

using Vec12 = Eigen::Matrix<double, 12, 1>;

}  // namespace

double AffineInertiaTerm::energy(const Eigen::VectorXd& x) {
    const double h = host_.effective_timestep;
    // Needs a nonzero step. h = 1/60 gives s = 3600, so a 2 kg body shifted 0.01 m from its
    // prediction costs 0.5 * 3600 * 2 * 0.0001 = 0.36 J.
    const double s = 1.0 / (h * h);
    return chunked_body_sum(host_.body_count, partial_, [&](std::int32_t b) {
        const Vec12 d = x.segment<12>(block_offset_ + 12 * b) - host_.predicted_state.col(b);
        const Vec12 Md = host_.mass_matrices[static_cast<std::size_t>(b)] * d;
        return 0.5 * s * d.dot(Md);
    });
}

void AffineInertiaTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const double h = host_.effective_timestep;
    const double s = 1.0 / (h * h);
    body_loop(host_.body_count, [&](std::int32_t b) {
        const Vec12 d = x.segment<12>(block_offset_ + 12 * b) - host_.predicted_state.col(b);
        g.segment<12>(block_offset_ + 12 * b) += s * (host_.mass_matrices[static_cast<std::size_t>(b)] * d);
    });
}

std::int64_t AffineInertiaTerm::hessian_nnz_estimate() const { return std::max<std::int32_t>(host_.body_count, 0); }

void AffineInertiaTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator12& acc = accumulator12_or_throw(assembler, "affine_inertia", true);
    const double h = host_.effective_timestep;
    const double s = 1.0 / (h * h);
    // Block rows count in units of 12 DOFs, so block_offset_ must be a multiple of 12: offset 24
    // puts body 3 at block row 5.
    const std::int32_t r0 = block_offset_ / 12;
    const std::int32_t n = std::max<std::int32_t>(host_.body_count, 0);
    const std::int64_t first = acc.reserve_hessian_blocks(n);
    // Taken after the reservation, since growing the list can move its storage. Each body then
    // fills only blocks[b].
    HessianBlock12* blocks = acc.blocks.data() + first;
    body_loop(n, [&](std::int32_t b) {
        const auto& M = host_.mass_matrices[static_cast<std::size_t>(b)];
        HessianBlock12& out = blocks[b];
        out.row = r0 + b;
        out.col = r0 + b;
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 12; ++j) out.values[static_cast<std::size_t>(12 * i + j)] = s * M(i, j);
    });
}

double AffineGravityTerm::energy(const Eigen::VectorXd& x) {
    const auto& gr = host_.gravity;
    const double gx = gr[0], gy = gr[1], gz = gr[2];
    return -chunked_body_sum(host_.body_count, partial_, [&](std::int32_t b) {
        // The translation part of the mass matrix is m I_3, so its first entry is the body's mass.
        const double m = host_.mass_matrices[static_cast<std::size_t>(b)](0, 0);
        const double* t = x.data() + block_offset_ + 12 * b;
        return m * (gx * t[0] + gy * t[1] + gz * t[2]);
    });
}

void AffineGravityTerm::gradient(const Eigen::VectorXd& /*x*/, Eigen::VectorXd& g) {
    const auto& gr = host_.gravity;
    body_loop(host_.body_count, [&](std::int32_t b) {
        const double m = host_.mass_matrices[static_cast<std::size_t>(b)](0, 0);
        double* out = g.data() + block_offset_ + 12 * b;
        // The gradient of -m (g . t) is -m g, the same at every x: a 2 kg body under the default
        // gravity adds 19.62 to its z entry.
        for (int k = 0; k < 3; ++k) out[k] -= m * gr[k];
    });
}

std::unique_ptr<EnergyTerm> make_affine_inertia_term(const AffineHost& host, std::int32_t block_offset) {
    return std::make_unique<AffineInertiaTerm>(block_offset, host);
}

std::unique_ptr<EnergyTerm> make_affine_gravity_term(const AffineHost& host, std::int32_t block_offset) {
    return std::make_unique<AffineGravityTerm>(block_offset, host);
}

}  // namespace quoril::affine
