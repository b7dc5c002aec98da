/*
 * Computes the near-rigidity energy of each body, its gradient and its 12x12 Hessian block from
 * the nine linear DOFs alone. Energy and gradient work directly on A, while the Hessian goes
 * through the invariants of its singular values, where eigenvalues can be clamped. The loops run
 * over positions i in body_slots: slots[i] picks the DOFs and the block row, i itself picks the
 * weight, so the two host lists must match in length and order. partial_ and body_grad_ are
 * scratch shared between calls, so calls on one term must not overlap.
 */
#include "affine/affine_orthogonality_term.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"

namespace quoril::affine {
namespace {

// A of the body at slot s: entry (r, a) is x[o + 12 s + 3 + 3 a + r].
Eigen::Matrix3d linear_part(const Eigen::VectorXd& x, std::int64_t first_dof) {
    // Skips the three translation DOFs. Eigen matrices are column-major by default, which matches
    // the DOF order: entry (2, 1) comes from first_dof + 3 + 5. The return by value copies the
    // nine numbers, so the result does not point into x.
    return Eigen::Map<const Eigen::Matrix3d>(x.data() + first_dof + 3);
}

}  // namespace

// With I1 the sum of the singular values, I2 the sum of their squares and I3 their product, the
// energy is w (I1^2 I2 - I1^4 / 2 + I2^2 / 2 + 4 I1 I3 - 2 I2 + 3). The derivatives below follow
// from it term by term. At A = I, where I1 = I2 = 3 and I3 = 1, they are -32w, 10w and 12w, and
// the stress -32w + 2 * 10w + 12w vanishes as it should at rest.
InvariantDerivatives orthogonality_invariant_derivatives(const RotationVariantSvd& svd, double w) {
    const double I1 = svd.I1, I2 = svd.I2, I3 = svd.I3;
    InvariantDerivatives d;
    d.dpsi = {w * (-2.0 * I1 * I1 * I1 + 2.0 * I1 * I2 + 4.0 * I3), w * (I1 * I1 + I2 - 2.0), 4.0 * w * I1};
    const double p11 = w * (-6.0 * I1 * I1 + 2.0 * I2);
    const double p12 = 2.0 * w * I1;
    const double p13 = 4.0 * w;
    const double p22 = w;
    // The 3x3 table of second derivatives, symmetric. I3 enters the energy only through 4 I1 I3,
    // so its entries with I2 and with itself are zero.
    d.d2psi = {p11, p12, p13, p12, p22, 0.0, p13, 0.0, 0.0};
    return d;
}

// The energy is not convex, so the exact Hessian can have negative eigenvalues under compression:
// at A = 0.5 I, uniform scaling has curvature 4w (3 * 0.25 - 1) = -w. The projected path drops
// such directions and rebuilds the matrix from the remaining eigenpairs.
Mat9 orthogonality_hessian9(const Eigen::Matrix3d& A, double w, bool project) {
    const RotationVariantSvd svd = rotation_variant_svd(A);
    const InvariantDerivatives d = orthogonality_invariant_derivatives(svd, w);
    if (!project) return isotropic_dPdF(svd, d);
    const IsotropicHessianEigensystem es = isotropic_hessian_eigensystem(svd, d);
    Mat9 H = Mat9::Zero();
    for (int k = 0; k < 9; ++k) {
        double lambda = es.eigenvalues[static_cast<std::size_t>(k)];
        if (lambda < 0.0) lambda = 0.0;  // NaN is kept and shows up in the block
        // Zero and clamped eigenvalues add nothing to the sum. NaN compares unequal to zero, so it
        // gets past this test as well.
        if (lambda == 0.0) continue;
        const Vec9 q = vec9(es.eigenmatrices[static_cast<std::size_t>(k)]);
        // This sum gives back the matrix only if the eigenmatrices are orthonormal as 9-vectors.
        H.noalias() += lambda * q * q.transpose();
    }
    return H;
}

// body_count_ is a snapshot for the accessor; the loops take their length from the host's slot
// list at each call.
AffineOrthogonalityTerm::AffineOrthogonalityTerm(std::int32_t block_offset, const AffineHost& host, bool project)
    : block_offset_(block_offset), body_count_(host.body_count), host_(host), project_(project) {}

double AffineOrthogonalityTerm::energy(const Eigen::VectorXd& x) {
    const auto& slots = host_.body_slots;
    const auto& weights = host_.orthogonality_weights;
    const std::int32_t m = static_cast<std::int32_t>(slots.size());
    if (m <= 0) return 0.0;
    const std::int32_t grain = energy_grain_;
    const std::int32_t chunks = (m + grain - 1) / grain;
    partial_.assign(static_cast<std::size_t>(chunks), 0.0);
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, chunks, 1), [&](const tbb::blocked_range<std::int32_t>& r) {
        for (std::int32_t c = r.begin(); c != r.end(); ++c) {
            const std::int32_t end = std::min(m, (c + 1) * grain);
            double sum = 0.0;
            for (std::int32_t i = c * grain; i < end; ++i) {
                const Eigen::Matrix3d A =
                    linear_part(x, std::int64_t(block_offset_) + 12 * std::int64_t(slots[i]));
                // The entries of A A^T are the dot products of A's rows, so the whole product need
                // not be formed.
                const Eigen::Vector3d r0 = A.row(0), r1 = A.row(1), r2 = A.row(2);
                const double d0 = r0.dot(r0) - 1.0, d1 = r1.dot(r1) - 1.0, d2 = r2.dot(r2) - 1.0;
                const double o01 = r0.dot(r1), o12 = r1.dot(r2), o02 = r0.dot(r2);
                // Each off-diagonal entry occurs twice in the symmetric matrix, hence the factor
                // 2. A = diag(2, 1, 1) has d0 = 3 and the rest zero, so e = 9.
                const double e = d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * (o01 * o01 + o12 * o12 + o02 * o02);
                sum += weights[static_cast<std::size_t>(i)] * e;
            }
            partial_[static_cast<std::size_t>(c)] = sum;
        }
    });
    double total = 0.0;
    for (double s : partial_) total += s;
    return total;
}

void AffineOrthogonalityTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const auto& slots = host_.body_slots;
    const auto& weights = host_.orthogonality_weights;
    const std::int32_t m = static_cast<std::int32_t>(slots.size());
    if (m <= 0) return;
    // Body gradients go to a buffer first and into g in list order, so the
    // result is the same for any split, even if two positions shared a slot.
    body_grad_.resize(9 * static_cast<std::size_t>(m));
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, m, static_cast<std::size_t>(energy_grain_)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t i = r.begin(); i != r.end(); ++i) {
                              const Eigen::Matrix3d A =
                                  linear_part(x, std::int64_t(block_offset_) + 12 * std::int64_t(slots[i]));
                              // The derivative of w ||A A^T - I||^2 by A is 4w (A A^T - I) A. For
                              // A = diag(2, 1, 1) only entry (0, 0) is nonzero: 4w * 3 * 2 = 24w.
                              const double w = weights[static_cast<std::size_t>(i)];
                              const Eigen::Matrix3d G =
                                  (4.0 * w) * ((A * A.transpose() - Eigen::Matrix3d::Identity()) * A);
                              std::copy(G.data(), G.data() + 9, body_grad_.data() + 9 * std::size_t(i));
                          }
                      });
    for (std::int32_t i = 0; i < m; ++i) {
        double* out = g.data() + block_offset_ + 12 * std::int64_t(slots[i]) + 3;
        const double* in = body_grad_.data() + 9 * std::size_t(i);
        for (int k = 0; k < 9; ++k) out[k] += in[k];
    }
}

// Counts 12x12 blocks, one per body, not scalar entries.
std::int64_t AffineOrthogonalityTerm::hessian_nnz_estimate() const {
    return static_cast<std::int64_t>(host_.body_slots.size());
}

void AffineOrthogonalityTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator12& acc = accumulator12_or_throw(assembler, name_, true);
    const auto& slots = host_.body_slots;
    const auto& weights = host_.orthogonality_weights;
    const std::int32_t m = static_cast<std::int32_t>(slots.size());
    const std::int64_t first = acc.reserve_hessian_blocks(m);
    if (m <= 0) return;
    const std::int32_t r0 = block_offset_ / 12;
    HessianBlock12* blocks = acc.blocks.data() + first;
    // Each body needs an SVD, and with projection an eigensystem too, so the ranges are far
    // smaller than the energy's.
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, m, static_cast<std::size_t>(hessian_grain_)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t i = r.begin(); i != r.end(); ++i) {
                              const std::int32_t s = slots[i];
                              const Eigen::Matrix3d A =
                                  linear_part(x, std::int64_t(block_offset_) + 12 * std::int64_t(s));
                              const Mat9 H = orthogonality_hessian9(A, weights[static_cast<std::size_t>(i)], project_);
                              HessianBlock12& out = blocks[i];
                              out.row = r0 + s;
                              out.col = r0 + s;
                              // The energy does not depend on translation, so the first three rows
                              // and columns stay zero. They must be written here, because the loop
                              // below sets only the 9x9 part.
                              out.values.fill(0.0);
                              for (int a = 0; a < 9; ++a)
                                  for (int b = 0; b < 9; ++b)
                                      out.values[static_cast<std::size_t>(12 * (3 + a) + 3 + b)] = H(a, b);
                          }
                      });
}

std::unique_ptr<EnergyTerm> make_affine_orthogonality_term(const AffineHost& host, bool project,
                                                           std::int32_t block_offset) {
    return std::make_unique<AffineOrthogonalityTerm>(block_offset, host, project);
}

}  // namespace quoril::affine
