#pragma once
// Velocity limits as energy terms: one term per joint kind and penalty mode
// holding every limit of that kind and mode. The rate of a limit is the
// change of its joint coordinate since the start of the step over the
// effective timestep, taken the way the integrator takes velocities, so the
// cap acts on the velocity the step will store.
//
// Each term is two objects: the wrapper owns the records and, before every
// solve, writes the start-of-step coordinate, the BDF2 correction and the
// effective timestep into them; the penalty term it holds evaluates them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "affine/affine_compiled_records.hpp"
#include "core/energy_term.hpp"

namespace quoril::affine {

struct AffineHost;

template <class Record, VelocityPenaltyMode Mode>
class AffineVelocityPenaltyTerm final : public EnergyTerm {
public:
    AffineVelocityPenaltyTerm(std::int32_t block_offset, std::string name, std::int32_t body_count,
                              const BodySlotPairs& slots, const std::vector<Record>& records, bool project_psd);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 4 * std::int64_t(slots_.cols()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    // Barrier mode: 0.9 of the first step at which a rate reaches its cap.
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override;
    std::int32_t capability_flag() const override { return 1; }

    std::int32_t body_count() const { return body_count_; }
    bool project_psd() const { return project_psd_; }

private:
    std::int32_t block_offset_;
    std::string name_;
    std::int32_t body_count_;
    const BodySlotPairs& slots_;
    const std::vector<Record>& records_;
    bool project_psd_;
    std::int32_t energy_grain_ = 1;
    std::int32_t hessian_grain_ = 1;
    std::vector<double> partial_;
    std::vector<Vector24d> scratch_;
    std::vector<double> bounds_;
};

template <class Record, VelocityPenaltyMode Mode>
class AffineVelocityLimitTerm final : public EnergyTerm {
public:
    using Penalty = AffineVelocityPenaltyTerm<Record, Mode>;

    // The penalty term refers to this object's slots and records: the
    // wrapper must not move once built (it lives behind an owning pointer).
    AffineVelocityLimitTerm(std::int32_t block_offset, const AffineHost* host, BodySlotPairs slots,
                            std::vector<Record> records, std::string name, bool project_psd);
    AffineVelocityLimitTerm(const AffineVelocityLimitTerm&) = delete;
    AffineVelocityLimitTerm& operator=(const AffineVelocityLimitTerm&) = delete;

    std::string_view name() const override { return penalty_->name(); }
    void update(const Eigen::VectorXd& x) override { penalty_->update(x); }
    // Records the start-of-step coordinate, the BDF2 correction and the
    // effective timestep from the host's states. A barrier whose band does
    // not hold the solve's first iterate x (a BDF2 history faster than twice
    // the cap) has its wall on that side moved out for this solve only.
    void begin_solve(const Eigen::VectorXd& x) override;
    double energy(const Eigen::VectorXd& x) override { return penalty_->energy(x); }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override { penalty_->gradient(x, g); }
    std::int64_t hessian_nnz_estimate() const override { return penalty_->hessian_nnz_estimate(); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override { penalty_->hessian(x, assembler); }
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override {
        return penalty_->max_step(x, dx, alpha);
    }

    const BodySlotPairs& slots() const { return slots_; }
    const std::vector<Record>& records() const { return records_; }
    Penalty& penalty() { return *penalty_; }

private:
    std::int32_t block_offset_;
    const AffineHost* host_;
    BodySlotPairs slots_;
    std::vector<Record> records_;
    std::unique_ptr<Penalty> penalty_;
};

using RevoluteVelocityLimitBarrierTerm = AffineVelocityLimitTerm<RevoluteVelocityLimitRecord, VelocityPenaltyMode::Barrier>;
using RevoluteVelocityLimitCubicTerm = AffineVelocityLimitTerm<RevoluteVelocityLimitRecord, VelocityPenaltyMode::Cubic>;
using RevoluteVelocityLimitQuadraticTerm =
    AffineVelocityLimitTerm<RevoluteVelocityLimitRecord, VelocityPenaltyMode::Quadratic>;
using PrismaticVelocityLimitBarrierTerm =
    AffineVelocityLimitTerm<PrismaticVelocityLimitRecord, VelocityPenaltyMode::Barrier>;
using PrismaticVelocityLimitCubicTerm = AffineVelocityLimitTerm<PrismaticVelocityLimitRecord, VelocityPenaltyMode::Cubic>;
using PrismaticVelocityLimitQuadraticTerm =
    AffineVelocityLimitTerm<PrismaticVelocityLimitRecord, VelocityPenaltyMode::Quadratic>;
using SphericalVelocityLimitBarrierTerm =
    AffineVelocityLimitTerm<SphericalVelocityLimitRecord, VelocityPenaltyMode::Barrier>;
using SphericalVelocityLimitCubicTerm = AffineVelocityLimitTerm<SphericalVelocityLimitRecord, VelocityPenaltyMode::Cubic>;
using SphericalVelocityLimitQuadraticTerm =
    AffineVelocityLimitTerm<SphericalVelocityLimitRecord, VelocityPenaltyMode::Quadratic>;

// Appends one term holding the records of mode Mode (in list order) with
// their slot pairs; appends nothing when there is none.
template <class Record, VelocityPenaltyMode Mode>
void make_affine_velocity_limit_term(std::vector<std::unique_ptr<EnergyTerm>>& out, const std::string& name,
                                     const AffineHost& host, const BodySlotPairs& slots,
                                     const std::vector<Record>& records, bool project, std::int32_t block_offset);

// The velocity-limit terms of a host, kinds revolute, prismatic, spherical,
// modes barrier, cubic, quadratic within each
// ("affine_revolute_velocity_limit_barrier" ... "affine_spherical_velocity_limit_quadratic").
std::vector<std::unique_ptr<EnergyTerm>> make_affine_velocity_limit_terms(const AffineHost& host,
                                                                          std::int32_t block_offset, bool project);

// Per-limit kernels over the two bodies' 12-DOF states (a grounded record
// ignores q_j). Energy h_eff k Phi(rate); the gradient and Hessian are over
// (q_i, q_j); the step bound is 0.9 of the first step t > 1e-12 along
// q + t dq at which the rate reaches +/- omega_max, +inf when none (the
// spherical kernels are in velocity_limit_spherical).
double velocity_limit_energy(const RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j);
double velocity_limit_energy(const PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j);
void velocity_limit_gradient(const RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                             Vector24d& out);
void velocity_limit_gradient(const PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                             Vector24d& out);
void velocity_limit_hessian(const RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                            bool project, Matrix24d& H);
void velocity_limit_hessian(const PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                            bool project, Matrix24d& H);
double velocity_limit_step_bound(const RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                                 const Vector12d& dq_i, const Vector12d& dq_j);
double velocity_limit_step_bound(const PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                                 const Vector12d& dq_i, const Vector12d& dq_j);
double velocity_limit_energy(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j);
void velocity_limit_gradient(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                             Vector24d& out);
void velocity_limit_hessian(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                            bool project, Matrix24d& H);
double velocity_limit_step_bound(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                                 const Vector12d& dq_i, const Vector12d& dq_j);

}  // namespace quoril::affine
