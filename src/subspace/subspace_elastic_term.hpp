#pragma once
// "subspace_elastic": the hyperelastic energy of a subspace body's Q1 hex or
// P1 tet solid at the node positions its reduced coordinates z give, with its
// gradient and Hessian carried into z. Generic classes read x = x0 + B z and
// push the dense r x r Hessian as scalar entries; handles classes read the
// affine-handle blend x_i = x0_i + sum_m T(i, m) z[3m..3m+2] through the
// compact handle table T and push 12 x 12 blocks, one per handle pair.
//
// Every element loop is a deterministic reduction over the body's elements,
// so energy, gradient and Hessian do not depend on the number of threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <Eigen/Core>

#include "core/energy_term.hpp"
#include "core/material_model.hpp"
#include "fem/elastic_group.hpp"
#include "subspace/subspace_runtime.hpp"

namespace quoril::subspace {

using HandleTable = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// T(i, 4k + j) = B(3i, 12k + 3j) for N = rows / 3 nodes and K = cols / 12
// handles; empty when either is 0.
HandleTable extract_handle_table(const Eigen::MatrixXd& B);

// The body's positions, node-major: x0 + B z over the r columns of B, and
// x0 + T Z with Z the (cols(T) x 3) row-major view of z.
Eigen::VectorXd generic_full_positions(const Basis& basis, const double* z);
Eigen::VectorXd handles_full_positions(const Basis& basis, const HandleTable& table, const double* z);

// The dense products of one element, shared by all classes. Be, Te, KB and W
// are per-leaf scratch, sized by the callers.
// Row 3a + c of Be = row 3 nodes[a] + c of B (n nodes).
void gather_basis_rows(const Eigen::MatrixXd& B, const std::int32_t* nodes, int n, Eigen::MatrixXd& Be);
// Row a of Te = row nodes[a] of T.
void gather_table_rows(const HandleTable& T, const std::int32_t* nodes, int n, Eigen::MatrixXd& Te);
// value += Be^T f (f has Be.rows() entries).
void project_element_gradient(const Eigen::MatrixXd& Be, const double* f, Eigen::VectorXd& value);
// value += Be^T (Ke Be), Ke square of Be.rows().
void project_element_hessian(const Eigen::MatrixXd& Be, const double* Ke, Eigen::MatrixXd& KB,
                             Eigen::MatrixXd& value);
// value (M x 3, row-major) += Te^T F with F(a, c) = f[3a + c].
void project_handle_gradient(const Eigen::MatrixXd& Te, const double* f,
                             Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>& value);
// For the component pairs (0,0), (0,1), (0,2), (1,1), (1,2), (2,2) in this
// order: column block k of W = K_k Te with K_k(a, b) = Ke(3a + c_k, 3b + c'_k);
// then value (M x 6M) += Te^T W.
void project_handle_pair_hessian(const Eigen::MatrixXd& Te, const double* Ke, Eigen::MatrixXd& W,
                                 Eigen::MatrixXd& value);
// The r x r Hessian (r = 3M) from the six component-pair blocks; every entry
// is written once, the mixed-component ones from one value on both sides.
Eigen::MatrixXd assemble_handle_pair_hessian(const Eigen::MatrixXd& pairs);

// What both basis kinds share: the body, its elastic group, the offset of z
// and the options.
class SubspaceElasticTermBase : public EnergyTerm {
public:
    std::string_view name() const override { return name_; }
    std::int32_t capability_flag() const override { return 1; }

    std::int32_t dof_offset() const { return dof_offset_; }
    bool project_positive_definite() const { return project_positive_definite_; }
    const HandleTable& handle_table() const { return handle_table_; }

protected:
    SubspaceElasticTermBase(std::int32_t dof_offset, const SubspaceBodyRuntime& runtime,
                            bool project_positive_definite, HandleTable table)
        : dof_offset_(dof_offset),
          name_("subspace_elastic"),
          runtime_(&runtime),
          group_(runtime.elastic_group.get()),
          project_positive_definite_(project_positive_definite),
          handle_table_(std::move(table)) {}

    std::int32_t reduced_size() const { return runtime_->basis.r_modal + 12 * runtime_->basis.num_handles; }

    std::int32_t dof_offset_;
    std::string name_;
    const SubspaceBodyRuntime* runtime_;
    const ElasticGroup* group_;
    bool project_positive_definite_;
    HandleTable handle_table_;  // empty on the generic path
};

template <SolidDiscretization K, MaterialModel M>
class SubspaceElasticTerm final : public SubspaceElasticTermBase {
public:
    using Group = ElasticGroupImpl<K, M>;

    SubspaceElasticTerm(std::int32_t dof_offset, const SubspaceBodyRuntime& runtime, bool project_positive_definite)
        : SubspaceElasticTermBase(dof_offset, runtime, project_positive_definite, HandleTable()) {}

    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;

private:
    const Group& group() const { return static_cast<const Group&>(*group_); }
};

template <SolidDiscretization K, MaterialModel M>
class SubspaceHandlesElasticTerm final : public SubspaceElasticTermBase {
public:
    using Group = ElasticGroupImpl<K, M>;

    SubspaceHandlesElasticTerm(std::int32_t dof_offset, const SubspaceBodyRuntime& runtime,
                               bool project_positive_definite, HandleTable table)
        : SubspaceElasticTermBase(dof_offset, runtime, project_positive_definite, std::move(table)) {}

    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;

private:
    const Group& group() const { return static_cast<const Group&>(*group_); }
};

#define QUORIL_SUBSPACE_ELASTIC_FOR_MATERIAL(X, M) \
    X(SolidDiscretization::hex_q1, M)              \
    X(SolidDiscretization::tet_p1, M)

#define QUORIL_SUBSPACE_ELASTIC_FOR_ALL(X)                                 \
    QUORIL_SUBSPACE_ELASTIC_FOR_MATERIAL(X, MaterialModel::StableNeoHookean) \
    QUORIL_SUBSPACE_ELASTIC_FOR_MATERIAL(X, MaterialModel::Corotational)     \
    QUORIL_SUBSPACE_ELASTIC_FOR_MATERIAL(X, MaterialModel::StableFung)       \
    QUORIL_SUBSPACE_ELASTIC_FOR_MATERIAL(X, MaterialModel::NeohookeanBW)     \
    QUORIL_SUBSPACE_ELASTIC_FOR_MATERIAL(X, MaterialModel::ARAP)             \
    QUORIL_SUBSPACE_ELASTIC_FOR_MATERIAL(X, MaterialModel::QuadraticVolume)

#define QUORIL_SUBSPACE_ELASTIC_EXTERN(K, M)              \
    extern template class SubspaceElasticTerm<K, M>; \
    extern template class SubspaceHandlesElasticTerm<K, M>;
QUORIL_SUBSPACE_ELASTIC_FOR_ALL(QUORIL_SUBSPACE_ELASTIC_EXTERN)
#undef QUORIL_SUBSPACE_ELASTIC_EXTERN

// The term of the runtime's element group, kept by reference to the runtime.
// A group other than hex_q1 or tet_p1 throws std::runtime_error "subspace: the
// reduced elastic term needs a Q1 hex or P1 tet body, got <group name>"; then
// a material above 5 throws "constitutive: unknown MaterialModel".
std::unique_ptr<EnergyTerm> make_subspace_elastic_term(const SubspaceBodyRuntime& runtime,
                                                       bool project_positive_definite, std::int32_t dof_offset);
// The same for the handles path; the handle table is extracted from B.
std::unique_ptr<EnergyTerm> make_subspace_handles_elastic_term(const SubspaceBodyRuntime& runtime,
                                                               bool project_positive_definite,
                                                               std::int32_t dof_offset);

}  // namespace quoril::subspace
