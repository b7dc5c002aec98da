#pragma once
// Member definitions of the reduced elastic terms. Included only by the
// translation units that instantiate the classes of one material model each.

#include <cstdint>

#include <Eigen/Core>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "subspace/dense_hessian_push.hpp"
#include "subspace/elastic_element_reduction.hpp"
#include "subspace/subspace_elastic_kernels.hpp"
#include "subspace/subspace_elastic_term.hpp"

namespace quoril::subspace {

namespace detail {

// Sum of the element energies at the node positions pos.
template <SolidDiscretization K, MaterialModel M>
double reduced_elastic_energy(const ElasticGroupImpl<K, M>& group, const double* pos) {
    using Kernel = ElasticElementKernel<K, M>;
    const std::int32_t* conn = group.connectivity.data();
    const auto* records = group.element_data.data();
    auto leaf = [&](std::int32_t b, std::int32_t e, double& value) {
        typename Kernel::Positions X;
        for (std::int32_t el = b; el < e; ++el) {
            Kernel::gather(pos, conn + std::int64_t(el) * Kernel::n, X);
            value = value + Kernel::energy(X, records[el]);
        }
    };
    return deterministic_element_reduce(group.element_count(), 0.0, leaf);
}

}  // namespace detail

// ---- generic basis ----

template <SolidDiscretization K, MaterialModel M>
std::int32_t SubspaceElasticTerm<K, M>::reduced_size() const {
    return runtime_->basis.r_modal + 12 * runtime_->basis.num_handles;
}

template <SolidDiscretization K, MaterialModel M>
double SubspaceElasticTerm<K, M>::energy(const Eigen::VectorXd& x) {
    const Eigen::VectorXd pos = generic_full_positions(runtime_->basis, x.data() + dof_offset_);
    return detail::reduced_elastic_energy<K, M>(group(), pos.data());
}

template <SolidDiscretization K, MaterialModel M>
void SubspaceElasticTerm<K, M>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    using Kernel = ElasticElementKernel<K, M>;
    const std::int32_t r = reduced_size();
    const Eigen::MatrixXd& B = runtime_->basis.B;
    const Eigen::VectorXd pos = generic_full_positions(runtime_->basis, x.data() + dof_offset_);
    const Group& grp = group();
    const std::int32_t* conn = grp.connectivity.data();
    const auto* records = grp.element_data.data();
    const double* p = pos.data();
    auto leaf = [&](std::int32_t b, std::int32_t e, Eigen::VectorXd& value) {
        Eigen::MatrixXd Be(Kernel::C, r);
        typename Kernel::Positions X;
        typename Kernel::Gradient f;
        for (std::int32_t el = b; el < e; ++el) {
            const std::int32_t* nodes = conn + std::int64_t(el) * Kernel::n;
            Kernel::gather(p, nodes, X);
            Kernel::gradient(X, records[el], f);
            gather_basis_rows(B, nodes, Kernel::n, Be);
            project_element_gradient(Be, f.data(), value);
        }
    };
    const Eigen::VectorXd sum =
        deterministic_element_reduce(grp.element_count(), Eigen::VectorXd(Eigen::VectorXd::Zero(r)), leaf);
    g.segment(dof_offset_, r) += sum;
}

template <SolidDiscretization K, MaterialModel M>
std::int64_t SubspaceElasticTerm<K, M>::hessian_nnz_estimate() const {
    const std::int64_t r = reduced_size();
    return r * r;
}

template <SolidDiscretization K, MaterialModel M>
void SubspaceElasticTerm<K, M>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    using Kernel = ElasticElementKernel<K, M>;
    BlockAccumulator1& acc = accumulator1_or_throw(assembler, name_, true);
    const std::int32_t r = reduced_size();
    const Eigen::MatrixXd& B = runtime_->basis.B;
    const Eigen::VectorXd pos = generic_full_positions(runtime_->basis, x.data() + dof_offset_);
    const Group& grp = group();
    const std::int32_t* conn = grp.connectivity.data();
    const auto* records = grp.element_data.data();
    const double* p = pos.data();
    const bool project = project_positive_definite_;
    auto leaf = [&](std::int32_t b, std::int32_t e, Eigen::MatrixXd& value) {
        Eigen::MatrixXd Be(Kernel::C, r);
        Eigen::MatrixXd KB(Kernel::C, r);
        typename Kernel::Positions X;
        typename Kernel::Hessian Ke;
        for (std::int32_t el = b; el < e; ++el) {
            const std::int32_t* nodes = conn + std::int64_t(el) * Kernel::n;
            Kernel::gather(p, nodes, X);
            Kernel::hessian(X, records[el], project, Ke);
            gather_basis_rows(B, nodes, Kernel::n, Be);
            project_element_hessian(Be, Ke.data(), KB, value);
        }
    };
    const Eigen::MatrixXd H =
        deterministic_element_reduce(grp.element_count(), Eigen::MatrixXd(Eigen::MatrixXd::Zero(r, r)), leaf);
    add_dense_hessian_scalar(acc, H, dof_offset_);
}

// ---- handles basis ----

template <SolidDiscretization K, MaterialModel M>
std::int32_t SubspaceHandlesElasticTerm<K, M>::reduced_size() const {
    return runtime_->basis.r_modal + 12 * runtime_->basis.num_handles;
}

template <SolidDiscretization K, MaterialModel M>
double SubspaceHandlesElasticTerm<K, M>::energy(const Eigen::VectorXd& x) {
    const Eigen::VectorXd pos = handles_full_positions(runtime_->basis, handle_table_, x.data() + dof_offset_);
    return detail::reduced_elastic_energy<K, M>(group(), pos.data());
}

template <SolidDiscretization K, MaterialModel M>
void SubspaceHandlesElasticTerm<K, M>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    using Kernel = ElasticElementKernel<K, M>;
    using Accumulator = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
    const std::int32_t r = reduced_size();
    const std::int32_t m = r / 3;
    const Eigen::VectorXd pos = handles_full_positions(runtime_->basis, handle_table_, x.data() + dof_offset_);
    const Group& grp = group();
    const std::int32_t* conn = grp.connectivity.data();
    const auto* records = grp.element_data.data();
    const double* p = pos.data();
    const HandleTable& T = handle_table_;
    auto leaf = [&](std::int32_t b, std::int32_t e, Accumulator& value) {
        Eigen::MatrixXd W(Kernel::n, m);
        typename Kernel::Positions X;
        typename Kernel::Gradient f;
        for (std::int32_t el = b; el < e; ++el) {
            const std::int32_t* nodes = conn + std::int64_t(el) * Kernel::n;
            Kernel::gather(p, nodes, X);
            Kernel::gradient(X, records[el], f);
            gather_table_rows(T, nodes, Kernel::n, W);
            project_handle_gradient(W, f.data(), value);
        }
    };
    const Accumulator sum =
        deterministic_element_reduce(grp.element_count(), Accumulator(Accumulator::Zero(m, 3)), leaf);
    const double* s = sum.data();
    for (std::int32_t q = 0; q < 3 * m; ++q) g[dof_offset_ + q] += s[q];
}

template <SolidDiscretization K, MaterialModel M>
std::int64_t SubspaceHandlesElasticTerm<K, M>::hessian_nnz_estimate() const {
    const std::int64_t k = reduced_size() / 12;
    return k * k;
}

template <SolidDiscretization K, MaterialModel M>
void SubspaceHandlesElasticTerm<K, M>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    using Kernel = ElasticElementKernel<K, M>;
    BlockAccumulator12& acc = accumulator12_or_throw(assembler, name_, true);
    const std::int32_t r = reduced_size();
    const std::int32_t m = r / 3;
    const Eigen::VectorXd pos = handles_full_positions(runtime_->basis, handle_table_, x.data() + dof_offset_);
    const Group& grp = group();
    const std::int32_t* conn = grp.connectivity.data();
    const auto* records = grp.element_data.data();
    const double* p = pos.data();
    const HandleTable& T = handle_table_;
    const bool project = project_positive_definite_;
    auto leaf = [&](std::int32_t b, std::int32_t e, Eigen::MatrixXd& value) {
        Eigen::MatrixXd Te(Kernel::n, m);
        Eigen::MatrixXd W(Kernel::n, 6 * m);
        typename Kernel::Positions X;
        typename Kernel::Hessian Ke;
        for (std::int32_t el = b; el < e; ++el) {
            const std::int32_t* nodes = conn + std::int64_t(el) * Kernel::n;
            Kernel::gather(p, nodes, X);
            Kernel::hessian(X, records[el], project, Ke);
            gather_table_rows(T, nodes, Kernel::n, Te);
            project_handle_pair_hessian(Te, Ke.data(), W, value);
        }
    };
    const Eigen::MatrixXd pairs =
        deterministic_element_reduce(grp.element_count(), Eigen::MatrixXd(Eigen::MatrixXd::Zero(m, 6 * m)), leaf);
    const Eigen::MatrixXd H = assemble_handle_pair_hessian(pairs);
    const std::int32_t block = dof_offset_ / 12;
    add_dense_hessian_blocks12(acc, H, block, block);
}

}  // namespace quoril::subspace
