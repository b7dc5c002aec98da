#pragma once
// In-plane elastic energy of shell triangles: one term per membrane model,
// over every triangle of every body using that model. F = [x1 - x0, x2 - x0] S
// with S the inverse square root of the rest metric; the density is an
// isotropic function of the singular values of F, times rest area and
// thickness.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"
#include "fem/node_incidence.hpp"
#include "shells/membrane_kernels.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {

// St. Venant-Kirchhoff in the Green strain: W = mu |E|^2 + lambda/2 (tr E)^2.
struct KoiterMembraneModel {
    static constexpr const char* name = "shell_membrane_koiter";
    static double density(double s1, double s2, double mu, double lambda);
    static MembraneInvariantDerivatives derivatives(double s1, double s2, double mu, double lambda);
};

// Incompressible neo-Hookean: W = mu/2 (s1^2 + s2^2 + 1/(s1 s2)^2 - 3).
struct NeoHookeanMembraneModel {
    static constexpr const char* name = "shell_membrane_neohookean";
    static double density(double s1, double s2, double mu, double lambda);
    static MembraneInvariantDerivatives derivatives(double s1, double s2, double mu, double lambda);
};

template <class Model>
class ShellMembraneTerm final : public EnergyTerm {
public:
    ShellMembraneTerm(bool project_positive_definite, const ShellMembraneGroup& group, std::int32_t vertex_count,
                      std::int32_t position_offset);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 9 * std::int64_t(triangles_->rows()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

private:
    std::int32_t position_offset_;
    std::string name_;
    std::int32_t vertex_count_;
    const RowMatX3i* triangles_;
    const std::vector<MembraneTriangleRest>* rest_;
    bool project_positive_definite_;
    std::vector<double> partial_;
    std::vector<double> forces_;
    quoril::detail::NodeIncidence incidence_;
};

using ShellKoiterMembraneTerm = ShellMembraneTerm<KoiterMembraneModel>;
using ShellNeoHookeanMembraneTerm = ShellMembraneTerm<NeoHookeanMembraneModel>;

// Dispatches on the group's model; throws "shells: unknown MembraneModel".
std::unique_ptr<EnergyTerm> make_shell_membrane_term(bool project_positive_definite, const ShellMembraneGroup& group,
                                                     std::int32_t vertex_count, std::int32_t position_offset);

}  // namespace quoril::shells
