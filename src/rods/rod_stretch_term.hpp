/*
 * Interface of the axial spring term. It borrows edges and rest data from the host and owns its
 * scratch buffers and the edge-to-vertex table used to gather forces.
 */
#pragma once
// Axial elasticity of every rod edge: E = 0.5 k L (l / L - 1)^2 over the
// "rod_position" block.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"
#include "fem/node_incidence.hpp"
#include "geometry/mesh.hpp"
#include "rods/rod_host.hpp"

namespace quoril::rods {

class RodStretchTerm final : public EnergyTerm {
public:
    RodStretchTerm(const RodHost& host, std::int32_t position_offset, bool project);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    // Four 3x3 blocks per edge, the same count hessian() reserves.
    std::int64_t hessian_nnz_estimate() const override { return 4 * std::int64_t(edges_->rows()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

private:
    std::int32_t position_offset_;
    std::string name_ = "rod_stretch";
    std::int32_t vertex_count_;
    // These point to the containers, not to their data, so changed element values are seen at the
    // next evaluation; the host has to outlive the term.
    const RowMatX2i* edges_;
    const std::vector<RodStretchElement>* elements_;
    bool project_;
    quoril::detail::NodeIncidence incidence_;
    std::vector<double> forces_;   // 6 per edge, gathered per vertex
    std::vector<double> partial_;  // per-chunk energies
};

std::unique_ptr<EnergyTerm> make_rod_stretch_term(const RodHost& host, std::int32_t position_offset, bool project);

}  // namespace quoril::rods
