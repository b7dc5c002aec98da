/*
 * Evaluates a body's elastic energy, gradient and Hessian in its reduced coordinates, for a
 * generic basis and for a handles basis. Each evaluation first lifts the body's slice of x to full
 * node positions, then folds over the elements: a kernel gives the element quantity, the basis
 * rows of the element's nodes project it, and the result is added to a reduced accumulator. The
 * finished sum goes to the caller's gradient or the assembler only after the fold. The generic
 * class works on r columns and scalar entries, the handles class on m = r / 3 weights per node and
 * 12 x 12 blocks.
 */
#pragma once
// Member definitions of the reduced elastic terms. Included only by the
// translation units that instantiate the classes of one material model each.

#include <cstdint>
#include <utility>

#include <Eigen/Core>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "subspace/dense_hessian_push.hpp"
#include "subspace/elastic_element_reduction.hpp"
#include "subspace/subspace_elastic_kernels.hpp"
#include "subspace/subspace_elastic_term.hpp"

namespace quoril::subspace {

namespace detail {

// Folds visit(nodes, X, record, scratch, value) over the group's elements, X
// gathered from the node positions pos; every leaf makes its own scratch.
template <SolidDiscretization K, MaterialModel M, class Value, class MakeScratch, class Visit>
Value fold_elements(const ElasticGroupImpl<K, M>& group, const double* pos, Value zero,
                    const MakeScratch& make_scratch, const Visit& visit) {
    using Kernel = ElasticElementKernel<K, M>;
    const std::int32_t* conn = group.connectivity.data();
    const auto* records = group.element_data.data();
    // One value passes through all elements of the half-open range [b, e), so a visitor must add
    // to it and not assign. The scratch is reused from element to element, so anything read from
    // it must first be written for the same element.
    auto leaf = [&](std::int32_t b, std::int32_t e, Value& value) {
        auto scratch = make_scratch();
        typename Kernel::Positions X;
        for (std::int32_t el = b; el < e; ++el) {
            // The connectivity is flat, n node indices per element. The widening comes before the
            // product: with n = 8, element 300,000,000 starts at 2,400,000,000, which 32 bits
            // cannot hold.
            const std::int32_t* nodes = conn + std::int64_t(el) * Kernel::n;
            Kernel::gather(pos, nodes, X);
            visit(nodes, X, records[el], scratch, value);
        }
    };
    return deterministic_element_reduce(group.element_count(), std::move(zero), leaf);
}

// Sum of the element energies at the node positions pos.
template <SolidDiscretization K, MaterialModel M>
double reduced_elastic_energy(const ElasticGroupImpl<K, M>& group, const double* pos) {
    using Kernel = ElasticElementKernel<K, M>;
    // The energy needs no workspace, so the scratch is a dummy int that the visitor ignores.
    return fold_elements(
        group, pos, 0.0, [] { return 0; },
        [](const std::int32_t*, const auto& X, const auto& record, int, double& value) {
            value = value + Kernel::energy(X, record);
        });
}

}  // namespace detail

// ---- generic basis ----

template <SolidDiscretization K, MaterialModel M>
double SubspaceElasticTerm<K, M>::energy(const Eigen::VectorXd& x) {
    // x is the state of the whole world; the body's own coordinates begin at dof_offset_.
    const Eigen::VectorXd pos = generic_full_positions(runtime_->basis, x.data() + dof_offset_);
    return detail::reduced_elastic_energy<K, M>(group(), pos.data());
}

// By the chain rule through x = x0 + B z, the reduced gradient is the sum of B_e^T f_e, with B_e
// the rows of B for the element's nodes. It is summed in a separate r-vector and then added to g,
// which keeps what other terms have put there.
template <SolidDiscretization K, MaterialModel M>
void SubspaceElasticTerm<K, M>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    using Kernel = ElasticElementKernel<K, M>;
    struct Scratch {
        Eigen::MatrixXd Be;
        typename Kernel::Gradient f;
    };
    const std::int32_t r = reduced_size();
    const Eigen::MatrixXd& B = runtime_->basis.B;
    const Eigen::VectorXd pos = generic_full_positions(runtime_->basis, x.data() + dof_offset_);
    const Eigen::VectorXd sum = detail::fold_elements(
        group(), pos.data(), Eigen::VectorXd(Eigen::VectorXd::Zero(r)),
        [&] { return Scratch{Eigen::MatrixXd(Kernel::C, r), {}}; },
        [&](const std::int32_t* nodes, const auto& X, const auto& record, Scratch& s, Eigen::VectorXd& value) {
            Kernel::gradient(X, record, s.f);
            gather_basis_rows(B, nodes, Kernel::n, s.Be);
            project_element_gradient(s.Be, s.f.data(), value);
        });
    g.segment(dof_offset_, r) += sum;
}

// The reduced Hessian is dense, so each pair of coordinates counts as one scalar entry: r = 20
// gives 400.
template <SolidDiscretization K, MaterialModel M>
std::int64_t SubspaceElasticTerm<K, M>::hessian_nnz_estimate() const {
    const std::int64_t r = reduced_size();
    return r * r;
}

// Sums B_e^T K_e B_e over the elements into one dense r x r matrix and pushes it in a single call.
// The accumulator is fetched first, so a failed lookup throws before any element work is done.
template <SolidDiscretization K, MaterialModel M>
void SubspaceElasticTerm<K, M>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    using Kernel = ElasticElementKernel<K, M>;
    struct Scratch {
        Eigen::MatrixXd Be, KB;
        typename Kernel::Hessian Ke;
    };
    BlockAccumulator1& acc = accumulator1_or_throw(assembler, name_, true);
    const std::int32_t r = reduced_size();
    const Eigen::MatrixXd& B = runtime_->basis.B;
    const Eigen::VectorXd pos = generic_full_positions(runtime_->basis, x.data() + dof_offset_);
    // The flag acts on each element matrix before the reduction. If K_e is positive semidefinite,
    // so are B_e^T K_e B_e and the sum over the elements.
    const bool project = project_positive_definite_;
    const Eigen::MatrixXd H = detail::fold_elements(
        group(), pos.data(), Eigen::MatrixXd(Eigen::MatrixXd::Zero(r, r)),
        [&] { return Scratch{Eigen::MatrixXd(Kernel::C, r), Eigen::MatrixXd(Kernel::C, r), {}}; },
        [&](const std::int32_t* nodes, const auto& X, const auto& record, Scratch& s, Eigen::MatrixXd& value) {
            Kernel::hessian(X, record, project, s.Ke);
            gather_basis_rows(B, nodes, Kernel::n, s.Be);
            project_element_hessian(s.Be, s.Ke.data(), s.KB, value);
        });
    add_dense_hessian_scalar(acc, H, dof_offset_);
}

// ---- handles basis ----

template <SolidDiscretization K, MaterialModel M>
double SubspaceHandlesElasticTerm<K, M>::energy(const Eigen::VectorXd& x) {
    const Eigen::VectorXd pos = handles_full_positions(runtime_->basis, handle_table_, x.data() + dof_offset_);
    return detail::reduced_elastic_energy<K, M>(group(), pos.data());
}

// The three axes of a node share their coefficients in a handles basis, so one table row of m
// weights replaces three basis rows of r entries. With 2 handles, r = 24 and m = 8: 8 numbers per
// node instead of 72.
template <SolidDiscretization K, MaterialModel M>
void SubspaceHandlesElasticTerm<K, M>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    using Kernel = ElasticElementKernel<K, M>;
    using Accumulator = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
    struct Scratch {
        Eigen::MatrixXd W;
        typename Kernel::Gradient f;
    };
    const std::int32_t r = reduced_size();
    const std::int32_t m = r / 3;
    const Eigen::VectorXd pos = handles_full_positions(runtime_->basis, handle_table_, x.data() + dof_offset_);
    const HandleTable& T = handle_table_;
    const Accumulator sum = detail::fold_elements(
        group(), pos.data(), Accumulator(Accumulator::Zero(m, 3)),
        [&] { return Scratch{Eigen::MatrixXd(Kernel::n, m), {}}; },
        [&](const std::int32_t* nodes, const auto& X, const auto& record, Scratch& s, Accumulator& value) {
            Kernel::gradient(X, record, s.f);
            gather_table_rows(T, nodes, Kernel::n, s.W);
            project_handle_gradient(s.W, s.f.data(), value);
        });
    // The row-major m x 3 sum has the order of the reduced coordinates, 12k + 3j + c. For handle
    // 1, j = 2 and axis 1, the row is 6 and the column 1, so q = 19 = 12 + 6 + 1.
    const double* p = sum.data();
    for (std::int32_t q = 0; q < 3 * m; ++q) g[dof_offset_ + q] += p[q];
}

// Counts 12 x 12 blocks and not scalars, unlike the generic class: r = 24 gives 4.
template <SolidDiscretization K, MaterialModel M>
std::int64_t SubspaceHandlesElasticTerm<K, M>::hessian_nnz_estimate() const {
    const std::int64_t k = reduced_size() / 12;
    return k * k;
}

// The fold fills a compact m x 6m array, which is expanded to the dense H once, after the last
// element. With m = 8 that is 384 numbers to accumulate instead of the 576 of a 24 x 24 matrix.
template <SolidDiscretization K, MaterialModel M>
void SubspaceHandlesElasticTerm<K, M>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    using Kernel = ElasticElementKernel<K, M>;
    // Te holds the gathered table rows here, the role W has in the gradient; W is the n x 6m
    // workspace of the projection.
    struct Scratch {
        Eigen::MatrixXd Te, W;
        typename Kernel::Hessian Ke;
    };
    BlockAccumulator12& acc = accumulator12_or_throw(assembler, name_, true);
    const std::int32_t r = reduced_size();
    const std::int32_t m = r / 3;
    const Eigen::VectorXd pos = handles_full_positions(runtime_->basis, handle_table_, x.data() + dof_offset_);
    const HandleTable& T = handle_table_;
    const bool project = project_positive_definite_;
    const Eigen::MatrixXd pairs = detail::fold_elements(
        group(), pos.data(), Eigen::MatrixXd(Eigen::MatrixXd::Zero(m, 6 * m)),
        [&] { return Scratch{Eigen::MatrixXd(Kernel::n, m), Eigen::MatrixXd(Kernel::n, 6 * m), {}}; },
        [&](const std::int32_t* nodes, const auto& X, const auto& record, Scratch& s, Eigen::MatrixXd& value) {
            Kernel::hessian(X, record, project, s.Ke);
            gather_table_rows(T, nodes, Kernel::n, s.Te);
            project_handle_pair_hessian(s.Te, s.Ke.data(), s.W, value);
        });
    const Eigen::MatrixXd H = assemble_handle_pair_hessian(pairs);
    // Converts the DOF offset to a block index, 36 to 3. The offset must be a multiple of 12, as
    // the division truncates.
    const std::int32_t block = dof_offset_ / 12;
    add_dense_hessian_blocks12(acc, H, block, block);
}

}  // namespace quoril::subspace
