#pragma once
// Zeroing the entries of a vector that a mask of fixed DOFs sets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <Eigen/Core>

namespace quoril {

// Zeroes v[i] wherever mask[i] is set; a shorter mask covers the leading
// entries only.
inline void zero_masked(Eigen::VectorXd& v, std::span<const std::uint8_t> mask) {
    const std::size_t m = std::min(static_cast<std::size_t>(v.size()), mask.size());
    for (std::size_t i = 0; i < m; ++i)
        if (mask[i]) v[static_cast<Eigen::Index>(i)] = 0.0;
}

}  // namespace quoril
