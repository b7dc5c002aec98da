#pragma once
// The dense pseudo-random basis the subspace benchmarks reduce onto.

#include <cstdint>
#include <random>

#include "subspace/subspace_api.hpp"

namespace quoril::bench {

// r deterministic pseudo-random columns about the rest shape: full rank for any r.
inline Basis random_basis(const RowMatX3d& rest, int r, std::uint64_t seed) {
    const Eigen::Index n = rest.rows();
    Basis b;
    b.num_nodes = static_cast<std::int32_t>(n);
    b.r_modal = r;
    b.x0 = Eigen::Map<const Eigen::VectorXd>(rest.data(), 3 * n);
    b.B.resize(3 * n, r);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int j = 0; j < r; ++j)
        for (Eigen::Index i = 0; i < 3 * n; ++i) b.B(i, j) = u(rng);
    b.basis_kind = "modal";
    return b;
}

}  // namespace quoril::bench
