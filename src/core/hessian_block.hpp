#pragma once
// The units a Hessian is pushed in: dense R x C blocks addressed in block
// units, and single scalar entries addressed in scalar DOF indices.

#include <array>
#include <cstdint>

namespace quoril {

// One matrix entry in scalar DOF indices; laid out like Eigen's triplet.
struct ScalarTriplet {
    std::int32_t row = 0;
    std::int32_t col = 0;
    double value = 0.0;
};

// A dense R x C block. Entry (a, b) is values[a * C + b] (row-major) and
// lands at scalar row R * row + a and scalar column C * col + b.
// row == col == -1 marks a slot that was reserved but never written; such a
// slot contributes nothing.
template <int R, int C = R>
struct HessianBlock {
    static_assert(R > 0 && C > 0, "HessianBlock needs positive dimensions");
    static constexpr int rows = R;
    static constexpr int cols = C;
    static constexpr int size = R * C;

    std::int32_t row = -1;
    std::int32_t col = -1;
    std::array<double, R * C> values{};
};

using HessianBlock3 = HessianBlock<3, 3>;
using HessianBlock1 = HessianBlock<1, 1>;
using HessianBlock12 = HessianBlock<12, 12>;

}  // namespace quoril
