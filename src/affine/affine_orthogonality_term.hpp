#pragma once
// The stiffness that keeps affine bodies near-rigid: every body's linear part
// A pays w ||A A^T - I||_F^2, zero exactly on orthogonal matrices
// (reflections included), w = rest volume x stiffness.
//
// The slot list and weights are referenced in the host, so every call sees
// their current contents. Energies sum fixed chunks of bodies in chunk order
// and gradients are added in body order, so results do not depend on the
// number of worker threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "affine/affine_host.hpp"
#include "core/energy_term.hpp"
#include "geometry/isotropic_hessian.hpp"
#include "geometry/rotation_variant_svd.hpp"

namespace quoril::affine {

// Invariant derivatives of w ||A A^T - I||_F^2 at the invariants of svd.
InvariantDerivatives orthogonality_invariant_derivatives(const RotationVariantSvd& svd, double w);

// The 9x9 Hessian of one body on vec(A) (column by column): exact, or with
// negative eigenvalues clamped to zero when project is set.
Mat9 orthogonality_hessian9(const Eigen::Matrix3d& A, double w, bool project);

class AffineOrthogonalityTerm final : public EnergyTerm {
public:
    AffineOrthogonalityTerm(std::int32_t block_offset, const AffineHost& host, bool project);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

    bool project() const { return project_; }
    // The host's body count when the term was built.
    std::int32_t body_count() const { return body_count_; }

private:
    std::int32_t block_offset_;
    std::string name_ = "affine_orthogonality";
    std::int32_t body_count_;
    const AffineHost& host_;
    bool project_;
    std::int32_t energy_grain_ = 2048;
    std::int32_t hessian_grain_ = 8;
    std::vector<double> partial_;   // per-chunk energies, reused
    std::vector<double> body_grad_; // 9 per list position, reused
};

// The host must outlive the term.
std::unique_ptr<EnergyTerm> make_affine_orthogonality_term(const AffineHost& host, bool project,
                                                           std::int32_t block_offset);

}  // namespace quoril::affine
