#pragma once
// Hill-type muscles along rod paths: a Gaussian active force-length curve
// scaled by the activation plus an exponential passive curve, with a rigid
// tendon and a fixed pennation. The energy integrates the tension over the
// path length, so its gradient is the tension times dL/dx.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/energy_term.hpp"
#include "rods/rod_host.hpp"
#include "core/indefinite_causes.hpp"

namespace quoril::rods {

// The law at normalised fibre length l for one muscle.
struct HillState {
    double tension = 0.0;    // N
    double energy = 0.0;     // J
    double stiffness = 0.0;  // dT/dL, N/m
};
double hill_active_force_length(double l);
double hill_passive_force_length(double l);
double hill_normalised_length(const RodHostMuscle& muscle, double path_length);
HillState hill_law(const RodHostMuscle& muscle, double path_length);

// Path length through the positions of the listed vertices (3 doubles each).
double muscle_path_length(const double* positions, const std::vector<std::int32_t>& path);

class RodMuscleTerm final : public EnergyTerm {
public:
    RodMuscleTerm(const RodHost& host, std::int32_t position_offset, bool project);

    std::string_view name() const override { return "rod_muscle"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return hessian_block_count_; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }
    bool has_negative_actuation() const;
    IndefiniteCause indefinite_cause(bool /*static_steps*/) const override {
        return has_negative_actuation() ? negative_actuation_cause() : IndefiniteCause{};
    }

private:
    std::int32_t position_offset_;
    const RodHost* host_;
    bool project_;
    std::int64_t hessian_block_count_;
};

// Null when the host has no muscle.
std::unique_ptr<EnergyTerm> make_rod_muscle_term(const RodHost& host, std::int32_t position_offset, bool project);

}  // namespace quoril::rods
