#pragma once
// Soft joints: one energy term per joint kind holding every compiled joint of
// that kind. Anchor joints (spherical, revolute, fixed) pull points of
// body_i onto the same points of body_j (or onto their rest places for a
// grounded joint); a prismatic joint keeps its anchor on a rail carried by
// body_j and the two linear parts equal.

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

// The common frame of the four joint terms: references into the host's slot
// pairs and compiled joints of one kind.
template <class Record>
class AffineJointTerm : public EnergyTerm {
public:
    AffineJointTerm(std::int32_t block_offset, std::string name, std::int32_t body_count, const BodySlotPairs& slots,
                    const std::vector<Record>& joints, bool project_psd);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 4 * std::int64_t(slots_.cols()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    double max_step(const Eigen::VectorXd& /*x*/, const Eigen::VectorXd& /*dx*/, double alpha) override {
        return alpha;
    }
    std::int32_t capability_flag() const override { return 1; }

    std::int32_t body_count() const { return body_count_; }
    bool project_psd() const { return project_psd_; }

private:
    double joint_energy(std::int32_t k, const Eigen::VectorXd& x) const;
    void joint_gradient(std::int32_t k, const Eigen::VectorXd& x, Vector24d& out) const;
    void joint_hessian(std::int32_t k, const Eigen::VectorXd& x, Matrix24d& H) const;

    std::int32_t block_offset_;
    std::string name_;
    std::int32_t body_count_;
    const BodySlotPairs& slots_;
    const std::vector<Record>& joints_;
    bool project_psd_;
    std::int32_t energy_grain_ = 2048;
    std::int32_t hessian_grain_ = 2048;
    std::vector<double> partial_;
    std::vector<Vector24d> scratch_;
};

class AffineSphericalJointTerm final : public AffineJointTerm<SphericalJointRecord> {
public:
    using AffineJointTerm::AffineJointTerm;
};
class AffineRevoluteJointTerm final : public AffineJointTerm<RevoluteJointRecord> {
public:
    using AffineJointTerm::AffineJointTerm;
};
class AffineFixedJointTerm final : public AffineJointTerm<FixedJointRecord> {
public:
    using AffineJointTerm::AffineJointTerm;
};
class AffinePrismaticJointTerm final : public AffineJointTerm<PrismaticJointRail> {
public:
    using AffineJointTerm::AffineJointTerm;
};

extern template class AffineJointTerm<SphericalJointRecord>;
extern template class AffineJointTerm<RevoluteJointRecord>;
extern template class AffineJointTerm<FixedJointRecord>;
extern template class AffineJointTerm<PrismaticJointRail>;

// One term per kind with compiled joints, in the order spherical, revolute,
// fixed, prismatic ("affine_spherical", "affine_revolute", "affine_fixed",
// "affine_prismatic"); project applies to the prismatic term only.
std::vector<std::unique_ptr<EnergyTerm>> make_affine_joint_terms(const AffineHost& host, std::int32_t block_offset,
                                                                 bool project);

// Component along u of the rail gap: states holds the two bodies' DOFs
// interleaved (body_i's DOF m at 2m, body_j's at 2m + 1); the gradient, when
// asked, is over the pair DOFs in pair order (body_i's 12, then body_j's).
double joint_anchor_gap(const Vector24d& states, const PrismaticRailFrame& rail, const Eigen::Vector3d& u,
                        Vector24d* gradient = nullptr);

// Adds the positive-semidefinite part of x times the second derivative of
// that gap to H (pair DOFs).
void joint_anchor_pair_direction(const PrismaticRailFrame& rail, const Eigen::Vector3d& u, Matrix24d& H, double x);

// The two bodies' DOFs interleaved as joint_anchor_gap reads them.
Vector24d interleave_pair_states(const Vector12d& q_i, const Vector12d& q_j);

}  // namespace quoril::affine
