#pragma once
// Sparse Cholesky factorisation by supernodes: columns of the factor with
// the same structure below their diagonal block are factorised together as
// one dense front (multifrontal), so the work runs in dense kernels instead
// of one scattered column at a time. Pays off where fill is large (3D
// meshes); the symbolic analysis is redone only when the pattern changes.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace quoril {

class SupernodalLLT {
public:
    // A: symmetric with both triangles stored, compressed. order_inverse:
    // the fill-reducing order as a map from A's rows to elimination
    // positions (Eigen's orderings give this), or empty for A's own order.
    // The elimination order is that one, post-ordered along its elimination
    // tree so that each supernode's columns are consecutive; the factor's
    // fill is the same.
    void analyze(const Eigen::SparseMatrix<double>& A, const std::vector<int>& order_inverse);
    // False where a pivot is not positive (the matrix is not positive
    // definite); failed_row() then names it. A must have the analysed pattern.
    bool factorize(const Eigen::SparseMatrix<double>& A);
    // x = A^-1 b with the last successful factorisation.
    void solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const;

    Eigen::Index rows() const { return n_; }
    // Non-zeros of L, its diagonal included (explicit zeros of the dense
    // fronts not counted: the same as a column-by-column factor's).
    std::int64_t factor_nonzeros() const { return factor_nonzeros_; }
    // The row, in A's order, whose pivot the last failed factorisation met
    // not positive; -1 after success. The columns before it in the
    // elimination order were positive definite.
    std::int64_t failed_row() const { return failed_row_; }
    std::int32_t supernodes() const { return static_cast<std::int32_t>(first_.size()) - 1; }

private:
    // Supernode s's columns first .. first + width - 1, and its front's rows
    // rows_[row0 .. row0 + rows); below = rows - width, its update's size.
    struct Front {
        int first, width, row0, rows;
        int below() const { return rows - width; }
    };
    Front front(int s) const {
        const auto k = static_cast<std::size_t>(s);
        return {first_[k], first_[k + 1] - first_[k], row_start_[k], row_start_[k + 1] - row_start_[k]};
    }

    Eigen::Index n_ = 0;
    std::vector<int> order_;    // elimination position -> A's row
    // Per elimination column j: A's lower entries as (row position >= j,
    // index into A's values), in runs from a_start_[j].
    std::vector<int> a_start_, a_row_, a_value_;
    // Supernode s holds columns first_[s] .. first_[s + 1] - 1; its front's
    // rows are rows_[row_start_[s] ..), its columns first, then the rows
    // below them in ascending order.
    std::vector<int> first_, row_start_, rows_;
    // Where each supernode's dense m x w block of L begins in values_.
    std::vector<std::int64_t> value_start_;
    std::vector<double> values_;
    // For a child's update rows, their places in its parent's front.
    std::vector<int> relative_;
    std::vector<int> super_parent_;
    std::vector<int> child_start_, children_;
    std::int64_t factor_nonzeros_ = 0;
    // The fronts' scratch and the stack of update matrices waiting for their
    // parents, sized by the analysis.
    std::vector<double> front_;
    std::vector<double> stack_;
    std::vector<int> position_;  // a row's place in the running front
    // The solve's scratch, sized by the analysis: the permuted right-hand
    // side and a front's rows below its columns.
    mutable Eigen::VectorXd work_;
    mutable Eigen::VectorXd gathered_;
    std::int64_t failed_row_ = -1;
};

}  // namespace quoril
