#pragma once
// Quadratic bending: a constant quadratic form of the vertex positions, the
// squared cotangent Laplacian of each coordinate over the rest mesh, weighted
// by inverse lumped areas and scaled by the plate bending stiffness. Exact
// for flat rest midsurfaces: zero energy at rest and under rigid motion.

#include <cstdint>
#include <memory>
#include <string_view>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "core/energy_term.hpp"
#include "geometry/mesh.hpp"
#include "shells/shell_topology.hpp"

namespace quoril::shells {

// K_b = D L^T diag(1 / m) L over one body's vertices (body-local indices),
// D = (2 mu + lambda) h^3 / 12; symmetric positive semidefinite, compressed.
Eigen::SparseMatrix<double> build_quadratic_bending_matrix(const ShellTopology& topology, const RowMatX3d& X,
                                                           double thickness, double mu, double lambda);

// E = sum_c 0.5 u_c^T K u_c, u_c the coordinate c of every shell vertex.
class ShellQuadraticBendingTerm final : public EnergyTerm {
public:
    // matrix must outlive the term.
    ShellQuadraticBendingTerm(const Eigen::SparseMatrix<double>& matrix, std::int32_t position_offset);

    std::string_view name() const override { return "shell_quadratic_bending"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

    std::int32_t position_offset;
    const Eigen::SparseMatrix<double>& matrix;
    std::int64_t vertex_count;
};

std::unique_ptr<ShellQuadraticBendingTerm> make_shell_quadratic_bending_term(
    const Eigen::SparseMatrix<double>& matrix, std::int32_t position_offset);

}  // namespace quoril::shells
