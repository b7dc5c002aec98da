#pragma once
// The elastic energy of a Lite (fluid) body, evaluated once per active cell:
// each cell's deformation gradient is affine in its eight corner nodes, and
// only its change of volume stores energy, lam / 2 (J - 1)^2 times the cell's
// particle volume.

#include <cstdint>
#include <memory>

#include "core/energy_term.hpp"
#include "core/material_model.hpp"
#include "mpm/grid_elastic_term.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

class MpmCenterElasticTerm final : public MpmGridElasticTerm {
public:
    MpmCenterElasticTerm(std::int32_t offset, MpmGrid* grid, bool project)
        : MpmGridElasticTerm(offset, grid, project) {}
    std::string_view name() const override { return "mpm.center_elastic"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 64 * static_cast<std::int64_t>(grid_->cell_count); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
};

// QuadraticVolume only; every other model throws std::runtime_error.
std::unique_ptr<EnergyTerm> make_center_elastic_term(MaterialModel model, bool project, MpmGrid* grid,
                                                     std::int32_t offset);

}  // namespace quoril
