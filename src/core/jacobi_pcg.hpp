#pragma once
// Jacobi-preconditioned conjugate gradients over a symmetric sparse matrix
// stored by columns (both triangles), read in place as rows.
//
// Every vector is cut into fixed chunks of `chunk_rows` rows. Each chunk sums
// its share of a dot product in one fixed order and the chunk sums are added
// in chunk order, so every iterate depends on the dimension alone, never on
// the thread count or on whether the chunks ran in parallel.

#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>
#include <tbb/partitioner.h>

namespace quoril {

namespace pcg_kernels {

constexpr std::int64_t chunk_rows = 512;

// Raw view of a column-major sparse matrix; nnz is null when compressed.
struct CscView {
    std::int64_t n = 0;
    const int* outer = nullptr;
    const int* nnz = nullptr;
    const int* inner = nullptr;
    const double* value = nullptr;
};

CscView view(const Eigen::SparseMatrix<double>& A);

// y[i] = the sum over the entries of row i of value * x[column], in column
// order, for rows [begin, end).
void row_product(const CscView& A, const double* x, double* y, std::int64_t begin, std::int64_t end);

// The sum of a[i] * b[i] over [begin, end), in a fixed order.
double dot(const double* a, const double* b, std::int64_t begin, std::int64_t end);

}  // namespace pcg_kernels

class JacobiPcg {
public:
    struct Result {
        std::int32_t iterations = 0;
        bool converged = true;
        // Some search direction p had p.A p <= 0: A is not positive definite.
        // The iterates go on as they would without the check.
        bool negative_curvature = false;
    };
    // Solves A x = b from x = 0 with Eigen's stopping rule: the residual norm
    // below tolerance times the norm of b, at most max_iters passes.
    // With stop_at_negative_curvature the solve ends at the first direction of
    // non-positive curvature (its caller solves another system then).
    Result solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b, Eigen::VectorXd& x,
                 std::int64_t max_iters, double tolerance, bool stop_at_negative_curvature = false);

private:
    template <class Fn>
    void for_chunks(tbb::affinity_partitioner& part, Fn&& fn);

    std::int64_t n_ = 0;
    std::int64_t chunks_ = 0;
    bool parallel_ = false;
    Eigen::VectorXd inv_diag_, r_, p_, q_;
    // Per-chunk partial sums, two per chunk.
    std::vector<double> partial_;
    tbb::affinity_partitioner product_part_, update_part_, direction_part_;
    // The matrix arrays last put on huge pages, so a reused matrix is advised once.
    const void* huge_value_ = nullptr;
    std::int64_t huge_nonzeros_ = 0;
};

}  // namespace quoril
