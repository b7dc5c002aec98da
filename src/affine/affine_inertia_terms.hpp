#pragma once
// Inertia and gravity of every affine body at once. Both terms own no body
// data: masses, predicted states, the step size and gravity are read from the
// host at every call, so the stages' per-step writes reach them directly.
//
// Energies sum fixed chunks of bodies in chunk order, so they do not depend
// on the number of worker threads.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "affine/affine_host.hpp"
#include "core/energy_term.hpp"

namespace quoril::affine {

// E = sum_b 1/(2 h^2) (x_b - x_hat_b)^T M_b (x_b - x_hat_b), one 12x12 block
// per body; h is the host's effective timestep.
class AffineInertiaTerm final : public EnergyTerm {
public:
    AffineInertiaTerm(std::int32_t block_offset, const AffineHost& host) : block_offset_(block_offset), host_(host) {}

    std::string_view name() const override { return "affine_inertia"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

private:
    std::int32_t block_offset_;
    const AffineHost& host_;
    std::vector<double> partial_;  // per-chunk energies, reused
};

// E = - sum_b m_b (g . t_b): the weight acts at the centre of mass, which
// the translation DOFs carry, so the linear part is not involved.
class AffineGravityTerm final : public EnergyTerm {
public:
    AffineGravityTerm(std::int32_t block_offset, const AffineHost& host) : block_offset_(block_offset), host_(host) {}

    std::string_view name() const override { return "affine_gravity"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 0; }
    void hessian(const Eigen::VectorXd&, Assembler&) override {}

private:
    std::int32_t block_offset_;
    const AffineHost& host_;
    std::vector<double> partial_;
};

// The host must outlive the terms.
std::unique_ptr<EnergyTerm> make_affine_inertia_term(const AffineHost& host, std::int32_t block_offset);
std::unique_ptr<EnergyTerm> make_affine_gravity_term(const AffineHost& host, std::int32_t block_offset);

}  // namespace quoril::affine
