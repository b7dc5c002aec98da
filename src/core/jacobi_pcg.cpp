#include "core/jacobi_pcg.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <sys/mman.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quoril {

namespace pcg_kernels {

namespace {

// Plain loops over restrict pointers: with nothing that may alias the
// result, the compiler keeps the pointers in registers and pipelines the
// gathers of x. A 64-bit entry counter spares a sign extension per entry,
// worth 10-15% on the product.
void rows_compressed(const int* __restrict outer, const int* __restrict inner, const double* __restrict value,
                     const double* __restrict x, double* __restrict y, std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t stop = outer[i + 1];
        double sum = 0.0;
        for (std::int64_t k = outer[i]; k < stop; ++k) sum += value[k] * x[inner[k]];
        y[i] = sum;
    }
}

void rows_uncompressed(const int* __restrict outer, const int* __restrict nnz, const int* __restrict inner,
                       const double* __restrict value, const double* __restrict x, double* __restrict y,
                       std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t start = outer[i];
        const std::int64_t stop = start + nnz[i];
        double sum = 0.0;
        for (std::int64_t k = start; k < stop; ++k) sum += value[k] * x[inner[k]];
        y[i] = sum;
    }
}

}  // namespace

CscView view(const Eigen::SparseMatrix<double>& A) {
    return {A.cols(), A.outerIndexPtr(), A.innerNonZeroPtr(), A.innerIndexPtr(), A.valuePtr()};
}

void row_product(const CscView& A, const double* x, double* y, std::int64_t begin, std::int64_t end) {
    if (A.nnz) {
        rows_uncompressed(A.outer, A.nnz, A.inner, A.value, x, y, begin, end);
    } else {
        rows_compressed(A.outer, A.inner, A.value, x, y, begin, end);
    }
}

double dot(const double* __restrict a, const double* __restrict b, std::int64_t begin, std::int64_t end) {
    // Four running sums, by position within the range, added pairwise.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::int64_t i = begin;
    for (; i + 4 <= end; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < end; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

namespace {

// A large matrix is streamed once per iteration. On 2 MB pages the hardware
// prefetcher is not stopped at every 4 KB boundary and the TLB covers the
// whole matrix: about a fifth of a solve at 100k DOFs. Placement only, so the
// values and the iterates are the same; a kernel that declines keeps 4 KB pages.
void prefer_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (first + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (first + bytes) & ~(huge - 1);
    if (end <= begin) return;
    void* range = reinterpret_cast<void*>(begin);
    madvise(range, end - begin, MADV_HUGEPAGE);
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
    // Pages already touched are only moved by a collapse.
    madvise(range, end - begin, MADV_COLLAPSE);
}

void inverse_diagonal(const CscView& A, double* __restrict inv, std::int64_t begin, std::int64_t end) {
    for (std::int64_t j = begin; j < end; ++j) {
        const int start = A.outer[j];
        const int stop = A.nnz ? start + A.nnz[j] : A.outer[j + 1];
        double d = 0.0;
        for (int k = start; k < stop; ++k) {
            if (A.inner[k] == j) {
                d = A.value[k];
                break;
            }
        }
        inv[j] = d != 0.0 ? 1.0 / d : 1.0;
    }
}

void residual_update(double alpha, const double* __restrict inv, double* __restrict r, double* __restrict q,
                     std::int64_t begin, std::int64_t end) {
    // q holds A p on entry and the preconditioned residual on exit.
    for (std::int64_t i = begin; i < end; ++i) {
        r[i] -= alpha * q[i];
        q[i] = inv[i] * r[i];
    }
}

void solution_update(double alpha, const double* __restrict p, double* __restrict x, std::int64_t begin,
                     std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) x[i] += alpha * p[i];
}

// The solution's step along the old direction is taken in the same pass as
// the new direction, which reads p anyway.
void solution_and_direction(double alpha, double beta, const double* __restrict z, double* __restrict x,
                            double* __restrict p, std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
        x[i] += alpha * p[i];
        p[i] = z[i] + beta * p[i];
    }
}

}  // namespace

}  // namespace pcg_kernels

namespace {

// Below this many non-zeros a solve runs on the calling thread: an iteration
// (about a nanosecond per non-zero) then costs little more than the three
// parallel loops' wake-ups.
constexpr std::int64_t serial_nonzeros = 50000;

}  // namespace

template <class Fn>
void JacobiPcg::for_chunks(tbb::affinity_partitioner& part, Fn&& fn) {
    using pcg_kernels::chunk_rows;
    auto chunks = [&](std::int64_t c0, std::int64_t c1) {
        for (std::int64_t c = c0; c < c1; ++c) fn(c, c * chunk_rows, std::min(n_, (c + 1) * chunk_rows));
    };
    if (!parallel_) {
        chunks(0, chunks_);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, chunks_),
        [&](const tbb::blocked_range<std::int64_t>& r) { chunks(r.begin(), r.end()); }, part);
}

JacobiPcg::Result JacobiPcg::solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b,
                                   Eigen::VectorXd& x, std::int64_t max_iters, double tolerance,
                                   bool stop_at_negative_curvature) {
    using namespace pcg_kernels;
    const CscView M = view(A);
    // NumPy's threshold for asking for huge pages: smaller arrays gain nothing.
    constexpr std::int64_t huge_page_bytes = std::int64_t{4} << 20;
    if (A.nonZeros() * std::int64_t(sizeof(double)) >= huge_page_bytes &&
        (M.value != huge_value_ || A.nonZeros() != huge_nonzeros_)) {
        prefer_huge_pages(M.value, sizeof(double) * static_cast<std::size_t>(A.nonZeros()));
        prefer_huge_pages(M.inner, sizeof(int) * static_cast<std::size_t>(A.nonZeros()));
        huge_value_ = M.value;
        huge_nonzeros_ = A.nonZeros();
    }
    n_ = A.cols();
    chunks_ = (n_ + chunk_rows - 1) / chunk_rows;
    parallel_ = A.nonZeros() >= serial_nonzeros && chunks_ > 1;
    x.setZero(n_);
    inv_diag_.resize(n_);
    r_.resize(n_);
    p_.resize(n_);
    q_.resize(n_);
    partial_.resize(static_cast<std::size_t>(2 * chunks_));

    double* xs = x.data();
    double* r = r_.data();
    double* p = p_.data();
    double* q = q_.data();
    double* inv = inv_diag_.data();
    const double* bs = b.data();
    double* part = partial_.data();
    // The chunk sums, added in chunk order.
    auto total = [&](int which) {
        double s = 0.0;
        for (std::int64_t c = 0; c < chunks_; ++c) s += part[2 * c + which];
        return s;
    };

    // From x = 0 the residual is b itself; the first direction is the
    // preconditioned residual.
    for_chunks(update_part_, [&](std::int64_t c, std::int64_t begin, std::int64_t end) {
        inverse_diagonal(M, inv, begin, end);
        for (std::int64_t i = begin; i < end; ++i) {
            r[i] = bs[i];
            p[i] = inv[i] * bs[i];
        }
        part[2 * c] = dot(bs, bs, begin, end);
        part[2 * c + 1] = dot(r, p, begin, end);
    });
    const double rhs_norm2 = total(0);
    Result result;
    if (rhs_norm2 == 0.0) {
        x.setZero();
        return result;
    }
    const double threshold = std::max(tolerance * tolerance * rhs_norm2, std::numeric_limits<double>::min());
    double residual_norm2 = rhs_norm2;
    if (residual_norm2 < threshold) {
        result.converged = std::sqrt(residual_norm2 / rhs_norm2) <= tolerance;
        return result;
    }
    double abs_new = total(1);
    std::int64_t i = 0;
    while (i < max_iters) {
        for_chunks(product_part_, [&](std::int64_t c, std::int64_t begin, std::int64_t end) {
            row_product(M, p, q, begin, end);
            part[2 * c] = dot(p, q, begin, end);
        });
        const double curvature = total(0);
        if (!(curvature > 0.0)) {
            result.negative_curvature = true;
            if (stop_at_negative_curvature) break;
        }
        const double alpha = abs_new / curvature;
        for_chunks(update_part_, [&](std::int64_t c, std::int64_t begin, std::int64_t end) {
            residual_update(alpha, inv, r, q, begin, end);
            part[2 * c] = dot(r, r, begin, end);
            part[2 * c + 1] = dot(r, q, begin, end);
        });
        residual_norm2 = total(0);
        if (residual_norm2 < threshold) {
            for_chunks(direction_part_, [&](std::int64_t, std::int64_t begin, std::int64_t end) {
                solution_update(alpha, p, xs, begin, end);
            });
            break;
        }
        const double abs_old = abs_new;
        abs_new = total(1);
        const double beta = abs_new / abs_old;
        for_chunks(direction_part_, [&](std::int64_t, std::int64_t begin, std::int64_t end) {
            solution_and_direction(alpha, beta, q, xs, p, begin, end);
        });
        ++i;
    }
    result.iterations = static_cast<std::int32_t>(i);
    result.converged = std::sqrt(residual_norm2 / rhs_norm2) <= tolerance;
    return result;
}

}  // namespace quoril
