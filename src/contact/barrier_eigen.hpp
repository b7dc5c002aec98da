#pragma once
// Barrier Hessians written as a short list of rank-one terms
// (value, vector): the local Hessian is the sum of value * v v^T. Keeping only
// the pairs with a positive value gives a positive semi-definite Hessian
// without a numerical eigen-decomposition. Vectors are point-major (entry
// 3a + b is coordinate b of stencil point a) and need not be unit length.

#include <array>
#include <cstdint>

#include <Eigen/Core>

namespace quoril::contact {

template <int N>
struct BarrierEigensystemN {
    static constexpr int capacity = 5;
    using Vector = Eigen::Matrix<double, N, 1>;

    std::int32_t count = 0;
    std::array<double, capacity> eigenvalues{};
    std::array<Vector, capacity> eigenvectors{};
};

using BarrierEigensystem = BarrierEigensystemN<12>;  // face-vertex, edge-edge
using BarrierEigensystem9 = BarrierEigensystemN<9>;  // edge-vertex
using BarrierEigensystem6 = BarrierEigensystemN<6>;  // vertex-vertex

// Rows of a 3x2 matrix: M holds how the three stencil points combine into
// two relative vectors, N the spatial direction that goes with each.
using EigenFactor3x2 = Eigen::Matrix<double, 3, 2>;

// Appends (value, vec(T U^T) / |U|_F) and returns |U|_F. Entry 3a + b of the
// vector is (row a of T) . (row b of U) / |U|_F. Unchecked: count must be
// below capacity; a zero U gives non-finite entries.
double append_eigenpair(const EigenFactor3x2& T, const EigenFactor3x2& U, BarrierEigensystem9& system, double value);

// The same pair, the norm not returned.
void append_eigenpair9(const EigenFactor3x2& M, const EigenFactor3x2& N, double lambda, BarrierEigensystem9& system);

// H = sum of value * v v^T over the pairs (over those with value > 0 only
// when positive_only is set; 0, negative and NaN values are then skipped),
// made exactly symmetric by copying the lower triangle onto the upper.
template <int N>
void eigenpairs_to_matrix(bool positive_only, const BarrierEigensystemN<N>& system, Eigen::Matrix<double, N, N>& H) {
    H.setZero();
    for (int k = 0; k < system.count; ++k) {
        const double value = system.eigenvalues[k];
        if (positive_only && !(value > 0.0)) continue;
        const auto& v = system.eigenvectors[k];
        for (int c = 0; c < N; ++c) {
            const double vc = value * v[c];
            for (int r = c; r < N; ++r) H(r, c) += vc * v[r];
        }
    }
    for (int c = 0; c < N; ++c)
        for (int r = c + 1; r < N; ++r) H(c, r) = H(r, c);
}

template <int N>
void sum_positive_eigenpairs(const BarrierEigensystemN<N>& system, Eigen::Matrix<double, N, N>& H) {
    eigenpairs_to_matrix<N>(true, system, H);
}

inline void eigenpairs_to_matrix_6x6(bool positive_only, const BarrierEigensystem6& system,
                                     Eigen::Matrix<double, 6, 6>& H) {
    eigenpairs_to_matrix<6>(positive_only, system, H);
}

// The vertex-vertex Hessian from its positive pairs.
inline void assemble_positive_eigenpairs6(const BarrierEigensystem6& system, Eigen::Matrix<double, 6, 6>& H) {
    eigenpairs_to_matrix<6>(true, system, H);
}

}  // namespace quoril::contact
