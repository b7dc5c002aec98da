#pragma once
// The elastic energy of the particles of a CDPI body as a function of the
// grid node positions: each particle is one quadrature point of weight V_p,
// its deformation gradient affine in the nodes of its stencil.

#include <cstdint>
#include <memory>

#include "core/energy_term.hpp"
#include "core/material_model.hpp"
#include "mpm/grid_elastic_term.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

template <MaterialModel M>
class MpmCdpiElasticTerm final : public MpmGridElasticTerm {
public:
    MpmCdpiElasticTerm(std::int32_t offset, MpmGrid* grid, bool project) : MpmGridElasticTerm(offset, grid, project) {}
    std::string_view name() const override { return "mpm.cdpi_elastic"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return grid_->stencil_block_total; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
};

namespace mpm {

// StableNeoHookean or QuadraticVolume; switches the grid's has_elastic_term
// on. Other models throw std::runtime_error.
std::unique_ptr<EnergyTerm> make_elastic_term(MaterialModel model, bool project, MpmGrid* grid,
                                              std::int32_t offset);

}  // namespace mpm
}  // namespace quoril
