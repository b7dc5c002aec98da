#pragma once
// The energy term of every pressure cavity: E(x) = sum_i -p_i V_i(x), with
// V_i the signed volume the cavity's triangles enclose at the current state,
// their corners carried by a StackedLift. The Hessian is the exact second
// derivative (indefinite, no projection): six cross-product blocks per
// triangle, pushed through the lift.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "boundary_conditions/pressure_cavity.hpp"
#include "core/block_accumulator.hpp"
#include "core/energy_term.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril::boundary_conditions {

// "boundary_conditions.pressure_cavity". Reads the pressures and writes the
// volumes of the module's CavityBake through pointers; the bake outlives it.
class PressureCavityTerm final : public EnergyTerm {
public:
    PressureCavityTerm(ResolvedCavities resolved, const Eigen::VectorXd* pressures, Eigen::VectorXd* volumes);

    std::string_view name() const override { return "boundary_conditions.pressure_cavity"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    // Stores every cavity's volume at the accepted state.
    void end_solve(const Eigen::VectorXd& x) override;

    std::int32_t num_cavities() const { return static_cast<std::int32_t>(triangle_starts_.size()) - 1; }
    // V_i at x.
    double volume(std::int32_t cavity, const Eigen::VectorXd& x);
    const StackedLift& lift() const { return *lift_; }
    const std::vector<CavityTriangle>& triangles() const { return triangles_; }
    const std::vector<std::int32_t>& triangle_starts() const { return triangle_starts_; }
    // The point-pair blocks of the last hessian call.
    const BlockAccumulator<3, 3>& blocks() const { return blocks_; }

private:
    void gather(const Eigen::VectorXd& x);
    Eigen::Vector3d point(std::int32_t p) const { return positions_.segment<3>(3 * static_cast<Eigen::Index>(p)); }
    double cavity_volume_at_gathered(std::int32_t cavity) const;

    std::shared_ptr<StackedLift> lift_;
    std::vector<CavityTriangle> triangles_;
    std::vector<std::int32_t> triangle_starts_;
    const Eigen::VectorXd* pressures_;
    Eigen::VectorXd* volumes_;
    Eigen::VectorXd positions_;        // 3 per stacked point
    Eigen::VectorXd point_gradients_;  // 3 per stacked point
    BlockAccumulator<3, 3> blocks_;
};


std::unique_ptr<PressureCavityTerm> make_pressure_cavity_term(ResolvedCavities resolved,
                                                              const Eigen::VectorXd* pressures,
                                                              Eigen::VectorXd* volumes);

}  // namespace quoril::boundary_conditions
