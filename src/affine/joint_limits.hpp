#pragma once
// Range limits on the scalar coordinate of a revolute joint (hinge angle) or
// a prismatic joint (slide along the rail): a clamped log barrier on the
// distance to each bound, zero while the coordinate keeps dhat away from both
// bounds and infinite at a bound. The terms also bound the line search so no
// trial step carries a coordinate across a bound.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "affine/affine_compiled_records.hpp"
#include "core/energy_term.hpp"

namespace quoril {
class Registry;
}

namespace quoril::affine {

struct AffineHost;

// Row 0: body_i's 12 DOFs, row 1: body_j's (repeats body_i for a grounded joint).
using PairStates = Eigen::Matrix<double, 2, 12, Eigen::RowMajor>;

// Fills the host's limit records and slot pairs (lists empty on entry); the
// limits are read from the newest to the oldest. Throws std::runtime_error
// on the first invalid limit.
void compile_affine_joint_limits(Registry& registry, AffineHost& host);

// b = -(d - dhat)^2 ln(d / dhat) and its first two derivatives in d. No range
// test: meaningful for 0 < d < dhat.
void clamped_log_barrier(double d, double dhat, double& b, double& db, double& d2b);

// Barrier energy E of a coordinate z and its derivatives w1 = dE/dz,
// w2 = d2E/dz2; E = +inf at or beyond a bound (that side adds no derivative).
struct JointLimitBarrier {
    double energy = 0.0;
    double w1 = 0.0;
    double w2 = 0.0;
};
JointLimitBarrier joint_limit_barrier(double z, double lo, double hi, double dhat, double stiffness);

// The hinge angle of a limit record in (-pi, pi], with optional 24-gradient
// and 24x24 Hessian over (q_i, q_j); a grounded record fills body_i's half.
double revolute_limit_angle(const RevoluteLimitRecord& record, const PairStates& states, Vector24d* gradient = nullptr,
                            Matrix24d* hessian = nullptr);

// (d, g): the rail direction carried by body_j (e when grounded) and the anchor
// gap x_i(anchor) - x_j(anchor) (or - anchor when grounded). The slide is d . g.
std::pair<Eigen::Vector3d, Eigen::Vector3d> prismatic_slide_vectors(const PairStates& states,
                                                                    const PrismaticRailFrame& frame,
                                                                    const Eigen::Vector3d& e);

// First step fraction t > 1e-12 along states + t dstates at which the
// coordinate reaches lo or hi; +inf when it reaches neither.
double revolute_limit_crossing(const RevoluteLimitRecord& record, const PairStates& states,
                               const PairStates& dstates);
double prismatic_limit_crossing(const PrismaticLimitRecord& record, const PairStates& states,
                                const PairStates& dstates);

// One term holding every compiled limit of one joint kind.
template <class Record>
class AffineJointLimitTerm : public EnergyTerm {
public:
    AffineJointLimitTerm(std::int32_t block_offset, std::string name, std::int32_t body_count,
                         const BodySlotPairs& slots, const std::vector<Record>& records, bool project_psd);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 4 * std::int64_t(slots_->cols()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override;
    std::int32_t capability_flag() const override { return 1; }

    std::int32_t body_count() const { return body_count_; }
    bool project_psd() const { return project_psd_ != 0; }

private:
    PairStates pair_states(const Eigen::VectorXd& x, std::int32_t k) const;
    double coordinate(const Record& r, const PairStates& q, Vector24d* gradient, Matrix24d* hessian) const;
    void limit_hessian(std::int32_t k, const Eigen::VectorXd& x, Matrix24d& H) const;

    std::int32_t block_offset_;
    std::string name_;
    std::int32_t body_count_;
    const BodySlotPairs* slots_;
    const std::vector<Record>* records_;
    std::uint8_t project_psd_;
    std::int32_t energy_grain_ = 2048;
    std::int32_t hessian_grain_ = 2048;
    std::vector<double> partial_;
    std::vector<Vector24d> scratch_;
};

class AffineRevoluteLimitTerm final : public AffineJointLimitTerm<RevoluteLimitRecord> {
public:
    using AffineJointLimitTerm::AffineJointLimitTerm;
};
class AffinePrismaticLimitTerm final : public AffineJointLimitTerm<PrismaticLimitRecord> {
public:
    using AffineJointLimitTerm::AffineJointLimitTerm;
};

extern template class AffineJointLimitTerm<RevoluteLimitRecord>;
extern template class AffineJointLimitTerm<PrismaticLimitRecord>;

// "affine_revolute_limit" then "affine_prismatic_limit", each only when the
// host holds limits of that kind.
std::vector<std::unique_ptr<EnergyTerm>> make_affine_joint_limit_terms(const AffineHost& host,
                                                                       std::int32_t block_offset, bool project);

}  // namespace quoril::affine
