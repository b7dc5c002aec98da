#pragma once
// The hyperelastic energy of FEM solids: one EnergyTerm class per pair of
// element kind and material model (5 x 6 = 30 classes), one term per element
// group. A term keeps pointers into its group's connectivity and per-element
// records, which must outlive it and stay unchanged.
//
// Energy, gradient and Hessian give the same result for any number of worker
// threads: the energy sums fixed element chunks in chunk order, the gradient
// sums each node's element contributions in element order, and every Hessian
// block belongs to exactly one element.
//
// The member definitions live in fem_elastic_term_impl.hpp and are compiled
// once per material model (fem_elastic_term_<material>.cpp).

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/energy_term.hpp"
#include "core/hessian_block.hpp"
#include "core/material_model.hpp"
#include "fem/elastic_element_data.hpp"
#include "fem/node_incidence.hpp"

namespace quoril {

class Assembler;

// Where every point of a nearly incompressible material takes its exact
// tangent: above this ratio (2 mu + lam) / (2 mu), from nu 0.451, the onset
// at which a stepping world grows a weak pin's penalty.
inline constexpr double exact_tangent_ratio = 5.6;
// A static world's onset: above 3 (nu 0.4).
// Below the onset a point takes the exact tangent where the projection
// clamps a negative eigenvalue (elsewhere the two are the same matrix, and
// the projected one keeps its bits). The projected tangent of a stretched,
// buckling layer is far from the energy along Newton's steps, which then
// crawl with full steps that fall short, static or stepping: a body thrown
// on its weak pin rings for tens of steps that end unconverged.
inline constexpr double exact_tangent_ratio_static = 3.0;

// An elastic term that a world's Newton solver lets take the exact tangent
// of nearly incompressible points (a term built without being told keeps the
// projected one everywhere, as the subspace precomputation wants).
class ExactTangentSwitch {
public:
    virtual ~ExactTangentSwitch() = default;
    virtual void take_exact_tangent(bool static_world) = 0;
};

template <SolidDiscretization K, MaterialModel M>
class FemElasticTerm final : public EnergyTerm, public ExactTangentSwitch {
public:
    static constexpr SolidDiscretization kind = K;
    static constexpr MaterialModel material = M;
    static constexpr int n = ElementKindTraits<K>::n;
    static constexpr int Q = ElementKindTraits<K>::Q;
    using ElementData = ElasticElementDataOf<K, M>;

    // connectivity: element_count rows of n block node indices, row-major;
    // element_data: element_count records in row order. Throws
    // std::invalid_argument for a negative count or a node index outside
    // [0, node_count).
    FemElasticTerm(std::int32_t dof_offset, std::string name, std::int32_t node_count,
                   const std::int32_t* connectivity, std::int32_t element_count, const ElementData* element_data,
                   bool project_spd);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    // Element count times n^2 3x3 blocks.
    std::int64_t hessian_nnz_estimate() const override { return std::int64_t(element_count_) * n * n; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    // alpha, or for the neohookean_bw classes min(alpha, 0.9 t*) with t* the
    // first step at which det F of some quadrature point reaches zero.
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override;
    std::int32_t capability_flag() const override { return 1; }

    // With project_spd, points of a nearly incompressible material (ratio
    // above exact_tangent_ratio) take the material's exact dP/dF: projected
    // per point, its tangent clamps the negative twist and flip curvatures of
    // a stretched layer, which its stiff neighbours hold in the assembled
    // matrix, and Newton then crawls with full steps that fall short. Where
    // the assembled matrix is not positive definite, that state's matrix is
    // the projected one (project_after_indefinite), and the next state tries
    // the exact one again.
    void take_exact_tangent(bool static_world) override {
        exact_enabled_ = true;
        exact_ratio_ = static_world ? exact_tangent_ratio_static : exact_tangent_ratio;
    }
    void update(const Eigen::VectorXd& x) override;
    bool project_after_indefinite(const Eigen::VectorXd& x) override;
    bool can_project_after_indefinite() const override { return exact_in_matrix() && !projected_here_; }
    // Whether some point takes the exact tangent while the state's matrix is
    // not projected.
    bool has_exact_points() const {
        return exact_enabled_ && project_spd_ &&
               (largest_ratio_ > exact_ratio_ || has_exact_tangent);
    }
    // Whether the last matrix has exact points: above the ratio always; below
    // it only where the projection clamped. A matrix in which
    // nothing clamped is the projected one already, and projecting it again
    // would only repeat the failed factorisation.
    bool exact_in_matrix() const {
        return exact_enabled_ && project_spd_ && (largest_ratio_ > exact_ratio_ || clamped_in_hessian_);
    }
    // The laws whose exact tangent replaces the projected one where the
    // ratio is high: the stable neo-Hookean and Fung laws, whose volumetric
    // terms are polynomials in J.
    static constexpr bool has_exact_tangent =
        M == MaterialModel::StableNeoHookean || M == MaterialModel::StableFung;
    // (2 mu + lam) / (2 mu) of a point's parameters (the Fung law's ground
    // state); NaN where mu is zero or not finite, which never exceeds a ratio.
    template <class P>
    static double ratio_of(const P& p) {
        double mu = 0.0;
        if constexpr (requires { p.mu0; })
            mu = p.mu0;
        else
            mu = p.mu;
        const double r = ((mu + mu) + p.lam) / (mu + mu);
        return std::isfinite(r) ? r : std::numeric_limits<double>::quiet_NaN();
    }

    std::int32_t dof_offset() const { return dof_offset_; }
    std::int32_t node_count() const { return node_count_; }
    std::int32_t element_count() const { return element_count_; }
    const std::int32_t* connectivity() const { return connectivity_; }
    const ElementData* element_data() const { return element_data_; }
    bool project_spd() const { return project_spd_; }
    std::int32_t grain_size() const { return grain_size_; }
    std::int32_t hessian_grain_size() const { return hessian_grain_size_; }

private:
    // Elements per chunk of the energy sum: fixed per kind, so the grouping of
    // additions does not depend on the scheduler.
    static constexpr std::int32_t energy_chunk = (2048 / (n * Q)) > 1 ? (2048 / (n * Q)) : 1;

    // Estimated seconds of one element's work, used only to share the loops
    // among threads (bench_elastic_terms measures the real rates). Its energy
    // or force: about 10 ns per node and quadrature point, plus about 0.6 us
    // per point for the laws that take a polar decomposition. Its Hessian:
    // about 1.5 us per point for the projection of dP/dF plus 0.5 ns per
    // entry of the element's (3n)^2 matrix per point.
    static constexpr bool polar_law = M == MaterialModel::Corotational || M == MaterialModel::ARAP;
    static constexpr double element_force_seconds = Q * (n * 1e-8 + (polar_law ? 6e-7 : 0.0));
    static constexpr double element_hessian_seconds = Q * (1.5e-6 + 9.0 * n * n * 5e-10);
    static constexpr double chunk_seconds = energy_chunk * element_force_seconds;

    const double* positions(const Eigen::VectorXd& x, std::string_view what) const;
    double element_energy(const double* x, std::int32_t begin, std::int32_t end, double running) const;
    void element_gradient(const double* x, std::int32_t e, double* out) const;
    // clamped: set where a point below the ratio took the exact tangent.
    void element_hessian(const double* x, std::int32_t begin, std::int32_t end, std::int64_t first,
                         std::int32_t node_offset, HessianBlock3* blocks, std::atomic<bool>& clamped) const;

    std::int32_t dof_offset_;
    std::string name_;
    std::int32_t node_count_;
    const std::int32_t* connectivity_;
    std::int32_t element_count_;
    const ElementData* element_data_;
    bool project_spd_;
    bool exact_enabled_ = false;
    double exact_ratio_ = exact_tangent_ratio;
    bool clamped_in_hessian_ = false;   // the last Hessian had such a point
    double largest_ratio_ = 0.0;   // over every point, set by the constructor
    bool projected_here_ = false;  // the matrix at this state falls back to the projected one
    std::int32_t grain_size_ = 1;
    std::int32_t hessian_grain_size_ = 1;

    // Scratch reused across calls (the solver calls one term at a time).
    std::vector<double> chunk_energies_;
    std::vector<double> element_gradients_;  // 3n per element, node-major
    // Which of element_gradients_ each block node sums, built on first use.
    detail::NodeIncidence incidence_;
};

#define QUORIL_FEM_ELASTIC_TERM_FOR_KIND(X, M) \
    X(SolidDiscretization::hex_q1, M)          \
    X(SolidDiscretization::tet_p1, M)          \
    X(SolidDiscretization::tet_p2, M)          \
    X(SolidDiscretization::hex_q2_serendipity, M) X(SolidDiscretization::hex_q2, M)

#define QUORIL_FEM_ELASTIC_TERM_FOR_ALL(X)                                    \
    QUORIL_FEM_ELASTIC_TERM_FOR_KIND(X, MaterialModel::StableNeoHookean)      \
    QUORIL_FEM_ELASTIC_TERM_FOR_KIND(X, MaterialModel::Corotational)          \
    QUORIL_FEM_ELASTIC_TERM_FOR_KIND(X, MaterialModel::StableFung)            \
    QUORIL_FEM_ELASTIC_TERM_FOR_KIND(X, MaterialModel::NeohookeanBW)          \
    QUORIL_FEM_ELASTIC_TERM_FOR_KIND(X, MaterialModel::ARAP)                  \
    QUORIL_FEM_ELASTIC_TERM_FOR_KIND(X, MaterialModel::QuadraticVolume)

#define QUORIL_FEM_ELASTIC_TERM_EXTERN(K, M) extern template class FemElasticTerm<K, M>;
QUORIL_FEM_ELASTIC_TERM_FOR_ALL(QUORIL_FEM_ELASTIC_TERM_EXTERN)
#undef QUORIL_FEM_ELASTIC_TERM_EXTERN

// One element group as the factory reads it. element_data points at
// element_count records of ElasticElementDataOf<kind, material>.
struct ElasticGroupSource {
    std::int32_t kind = 0;      // SolidDiscretization value
    std::int32_t material = 0;  // MaterialModel value
    std::string_view name;
    const std::int32_t* connectivity = nullptr;
    std::int32_t element_count = 0;
    const void* element_data = nullptr;
};

namespace fem {

// Per-kind constructor switches: append the term of (kind, group.material).
// Throw std::runtime_error "constitutive: unknown MaterialModel" for a
// material outside 0..5.
void make_elastic_term_hex_q1(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                              std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out);
void make_elastic_term_tet_p1(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                              std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out);
void make_elastic_term_tet_p2(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                              std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out);
void make_elastic_term_hex_q2_serendipity(const ElasticGroupSource& group, bool project_spd,
                                          std::int32_t node_count, std::int32_t dof_offset,
                                          std::vector<std::unique_ptr<EnergyTerm>>& out);
void make_elastic_term_hex_q2(const ElasticGroupSource& group, bool project_spd, std::int32_t node_count,
                              std::int32_t dof_offset, std::vector<std::unique_ptr<EnergyTerm>>& out);

// One term per group, in group order (also for a group without elements).
// The overload over a fem::SolidData is in fem/solid_elastic_terms.hpp.
// Throws std::runtime_error "fem: unknown SolidDiscretization" for a kind
// outside 0..4 and "constitutive: unknown MaterialModel" for a material
// outside 0..5; nothing is returned then.
std::vector<std::unique_ptr<EnergyTerm>> make_elastic_terms(bool project_spd,
                                                            std::span<const ElasticGroupSource> groups,
                                                            std::int32_t node_count, std::int32_t dof_offset);

}  // namespace fem

}  // namespace quoril
