#pragma once
// Actuators: springs that drive a joint's free coordinate toward a live
// target. A revolute actuator pulls the hinge angle, a prismatic one the
// slide along the rail, a spherical one the relative orientation toward a
// target rotation. No damping: the energy depends on the state and the
// target only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "affine/affine_compiled_records.hpp"
#include "core/energy_term.hpp"

namespace quoril {
class Registry;
}

namespace quoril::affine {

struct AffineHost;

// Fills the three actuator lists, their slot pairs and actuator_refs of a
// host whose bodies and joints exist; actuators in creation order.
void compile_affine_actuators(Registry& registry, AffineHost& host);

template <class Record>
class AffineActuatorTerm : public EnergyTerm {
public:
    AffineActuatorTerm(std::int32_t block_offset, std::string name, std::int32_t body_count,
                       const BodySlotPairs& slots, const std::vector<Record>& actuators, bool project_psd);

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
    double actuator_energy(std::int32_t k, const Eigen::VectorXd& x) const;
    void actuator_gradient(std::int32_t k, const Eigen::VectorXd& x, Vector24d& out) const;
    void actuator_hessian(std::int32_t k, const Eigen::VectorXd& x, Matrix24d& H) const;

    std::int32_t block_offset_;
    std::string name_;
    std::int32_t body_count_;
    const BodySlotPairs& slots_;
    const std::vector<Record>& actuators_;
    bool project_psd_;
    std::int32_t energy_grain_ = 2048;
    std::int32_t hessian_grain_ = 2048;
    std::vector<double> partial_;
    std::vector<Vector24d> scratch_;
};

class AffineSphericalActuatorTerm final : public AffineActuatorTerm<SphericalActuatorRecord> {
public:
    using AffineActuatorTerm::AffineActuatorTerm;
};
class AffineRevoluteActuatorTerm final : public AffineActuatorTerm<RevoluteActuatorRecord> {
public:
    using AffineActuatorTerm::AffineActuatorTerm;
};
class AffinePrismaticActuatorTerm final : public AffineActuatorTerm<PrismaticActuatorRecord> {
public:
    using AffineActuatorTerm::AffineActuatorTerm;
};

extern template class AffineActuatorTerm<SphericalActuatorRecord>;
extern template class AffineActuatorTerm<RevoluteActuatorRecord>;
extern template class AffineActuatorTerm<PrismaticActuatorRecord>;

// "affine_spherical_actuator", "affine_revolute_actuator",
// "affine_prismatic_actuator", each only when its kind has actuators.
std::vector<std::unique_ptr<EnergyTerm>> make_affine_actuator_terms(const AffineHost& host,
                                                                    std::int32_t block_offset, bool project);

// The current hinge angle of a revolute record (grounded: from its rows).
double revolute_actuator_angle(const RevoluteActuatorRecord& record, const Vector12d& q_i, const Vector12d& q_j);
// The current slide of a prismatic record along its rail axis.
double prismatic_actuator_slide(const PrismaticActuatorRecord& record, const Vector12d& q_i, const Vector12d& q_j);

}  // namespace quoril::affine
