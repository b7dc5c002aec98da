#pragma once
// The wall no-slip penalty of an MPM body: fixed quadrature points on the
// static surfaces of the world (walls), each penalising the displacement over
// the step of the grid material at its position, so that material touching a
// wall is held at rest there.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/energy_term.hpp"
#include "core/surface_registry.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

struct WallQuadPoint {
    double position[3];
    double weight;  // area the point stands for (m^2)
};

struct WallQuadSample {
    double position[3];
    double weight;
    std::int32_t cell;
    double weights[8];  // trilinear weights of the cell's corners n = a + 2b + 4c
};

class MpmWallNoSlipTerm final : public EnergyTerm {
public:
    MpmWallNoSlipTerm(std::int32_t offset, MpmGrid* grid, double beta, std::int32_t quad_order,
                      std::vector<WallQuadPoint> points)
        : offset_(offset), grid_(grid), beta_(beta), quad_order_(quad_order), points_(std::move(points)) {}
    std::string_view name() const override { return "mpm.wall_noslip"; }
    void update(const Eigen::VectorXd& x) override;
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 64 * static_cast<std::int64_t>(samples_.size()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    void on_dofs_resized(const StateLayout& layout) override;

    std::int32_t offset() const { return offset_; }
    const std::vector<WallQuadPoint>& points() const { return points_; }
    const std::vector<WallQuadSample>& samples() const { return samples_; }

private:
    // u_s, the displacement of the material at sample s.
    void displacement(const WallQuadSample& s, const double* xs, double u[3]) const;

    std::int32_t offset_;
    MpmGrid* grid_;
    double beta_;
    std::int32_t quad_order_;
    std::vector<WallQuadPoint> points_;
    std::vector<WallQuadSample> samples_;
};

// The quadrature points on the triangles of the static surfaces (those whose
// lift follows no DOFs); deformable bodies' surfaces lay none. quad_order 1
// puts one point at each centroid, 2 one at each edge midpoint; any other
// value throws std::runtime_error.
std::vector<WallQuadPoint> wall_noslip(const SurfaceRegistry& surfaces, std::int32_t quad_order);

std::unique_ptr<EnergyTerm> make_wall_noslip_term(std::int32_t quad_order, MpmGrid* grid,
                                                  const SurfaceRegistry& surfaces, std::int32_t offset, double beta);

}  // namespace quoril
