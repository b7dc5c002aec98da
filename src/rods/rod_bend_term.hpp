#pragma once
// Isotropic bending of every rod at its interior vertices: the discrete
// curvature binormal kappa = 2 (e x f) / (|e||f| + e.f) of the two edges that
// meet there, penalised as (k / (2 l_v)) |kappa - kappa_rest|^2.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"
#include "fem/node_incidence.hpp"
#include "geometry/mat3_kernels.hpp"
#include "geometry/mesh.hpp"
#include "rods/rod_host.hpp"

namespace quoril::rods {

// One element at the positions of its vertex before, interior vertex and
// vertex after; the Hessian is exact unless projected.
double rod_bend_energy(const Eigen::Vector3d& xa, const Eigen::Vector3d& xb, const Eigen::Vector3d& xc,
                       const RodBendElement& element);
void rod_bend_gradient(const Eigen::Vector3d& xa, const Eigen::Vector3d& xb, const Eigen::Vector3d& xc,
                       const RodBendElement& element, Vec9& gradient);
void rod_bend_hessian(const Eigen::Vector3d& xa, const Eigen::Vector3d& xb, const Eigen::Vector3d& xc,
                      const RodBendElement& element, bool project, Mat9& hessian);

class RodBendTerm final : public EnergyTerm {
public:
    RodBendTerm(const RodHost& host, std::int32_t position_offset, bool project);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 9 * std::int64_t(stencils_->rows()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

private:
    std::int32_t position_offset_;
    std::string name_ = "rod_bend";
    std::int32_t vertex_count_;
    const RowMatX3i* stencils_;
    const std::vector<RodBendElement>* elements_;
    bool project_;
    quoril::detail::NodeIncidence incidence_;
    std::vector<double> forces_;  // 9 per element
    std::vector<double> partial_;
};

std::unique_ptr<EnergyTerm> make_rod_bend_term(const RodHost& host, std::int32_t position_offset, bool project);

}  // namespace quoril::rods
