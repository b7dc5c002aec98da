#pragma once
// How far conjugate gradients run when the Newton settings lift their cap.

#include <algorithm>
#include <cstdint>

namespace quoril {

// The iterations a solve with a negative pcg_max_iters may take: twice the
// dimension, which bounds conjugate gradients in exact arithmetic with room
// for round-off, and at least pcg_least_ceiling. In floating point their
// count follows the system's condition, not its size: the stretched nu 0.49
// column on a weak pin (297 DOFs, condition 3e5 after the diagonal scaling)
// needs 2.2 to 2.6 times its dimension in every late Newton iteration, and an
// iteration of a system that small costs microseconds.
inline constexpr std::int64_t pcg_least_ceiling = 1000;
inline std::int64_t pcg_uncapped_ceiling(std::int64_t dimension) {
    return std::max<std::int64_t>(2 * dimension, pcg_least_ceiling);
}

}  // namespace quoril
