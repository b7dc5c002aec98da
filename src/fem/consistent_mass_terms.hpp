#pragma once
// Inertia of quadratic solids through their consistent element mass
// matrices: one term per consistent-mass group,
// E = sum_e (1 / (2 h^2)) sum_c d_ec . (M_e d_ec), d = x - x_hat per element.
// The predicted positions and the step size are read through the pointers in
// the group's records, which make_inertia_terms points at the solid.
//
// Energy and gradient do not depend on the number of worker threads: the
// energy sums fixed element chunks in chunk order, the gradient sums each
// node's element contributions in element order.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"
#include "fem/elastic_group.hpp"
#include "fem/node_incidence.hpp"
#include "fem/solid_data.hpp"

namespace quoril {

template <SolidDiscretization K>
class ConsistentMassTerm final : public EnergyTerm {
public:
    static constexpr int n = ElementKindTraits<K>::n;
    using Group = ConsistentInertiaGroupImpl<K>;

    ConsistentMassTerm(std::int32_t block_offset, std::string name, std::int32_t node_count, const Group& group);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override {
        return std::int64_t(group_.element_count()) * n * n;
    }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

private:
    // Estimated seconds of one element's work, used only to share the loops
    // among threads: about a nanosecond per entry of its n x n mass matrix
    // and per component.
    static constexpr double element_seconds = 3.0 * n * n * 1e-9;

    std::int32_t block_offset_;
    std::string name_;
    std::int32_t node_count_;
    const Group& group_;

    // Scratch reused across calls (the solver calls one term at a time).
    std::vector<double> chunk_energies_;
    std::vector<double> element_forces_;  // 3n per element, node-major
    // Which of element_forces_ each node sums, built on first use.
    detail::NodeIncidence incidence_;
};

extern template class ConsistentMassTerm<SolidDiscretization::tet_p2>;
extern template class ConsistentMassTerm<SolidDiscretization::hex_q2_serendipity>;
extern template class ConsistentMassTerm<SolidDiscretization::hex_q2>;

// One term per consistent-mass group of the solid, in group order, after
// pointing every record at the solid's x_hat and dt. A group of a linear kind
// throws std::runtime_error "fem: <group name> runs lumped mass".
std::vector<std::unique_ptr<EnergyTerm>> make_inertia_terms(fem::SolidData& solid, std::int32_t block_offset);

}  // namespace quoril
