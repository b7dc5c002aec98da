#pragma once
// Strain limiting: a one-sided log barrier on each principal stretch of every
// strain-limited shell triangle, zero up to the onset ratio and infinite at
// the limit ratio, with a step bound that stops a line-search step just short
// of the limit. One term for all shell bodies; it reads the host's
// strain-limit data through pointers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"
#include "fem/node_incidence.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {

// b(s) of one stretch and its derivatives in s.
struct StretchBarrier {
    double value = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
};
StretchBarrier stretch_barrier(double s, double onset, double limit);

// The smallest real root above 1e-12 of a4 t^4 + a3 t^3 + a2 t^2 + a1 t + a0,
// or nothing.
std::optional<double> smallest_positive_quartic_root(double a4, double a3, double a2, double a1, double a0);

// The exact (or, with project, PSD-projected) 9x9 Hessian of one element over
// its corner coordinates x0, x1, x2.
void strain_limit_element_hessian(const double* x0, const double* x1, const double* x2,
                                  const StrainLimitTriangle& rest, bool project, double* H81);

class ShellStrainLimitTerm final : public EnergyTerm {
public:
    ShellStrainLimitTerm(bool project_psd, const ShellStrainLimitData& data, std::int32_t vertex_count,
                         std::int32_t position_offset);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 9 * std::int64_t(element_count()); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override;
    std::int32_t capability_flag() const override { return 1; }

    std::int32_t element_count() const { return static_cast<std::int32_t>(triangles_->rows()); }

private:
    std::int32_t position_offset_;
    std::string name_ = "shell_strain_limit";
    std::int32_t vertex_count_;
    const RowMatX3i* triangles_;
    const std::vector<StrainLimitTriangle>* rest_;
    bool project_psd_;
    // Reused scratch: per-chunk energies, per-element corner forces and the
    // vertex incidence that sums them in a fixed order.
    std::vector<double> partial_;
    std::vector<double> forces_;
    quoril::detail::NodeIncidence incidence_;
};

std::unique_ptr<EnergyTerm> make_shell_strain_limit_term(bool project_psd, const ShellStrainLimitData& data,
                                                         std::int32_t vertex_count, std::int32_t position_offset);

}  // namespace quoril::shells
