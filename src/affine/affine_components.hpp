#pragma once
// The affine body components the simulator factory tests.

namespace quoril {

struct AffineBody {};

}  // namespace quoril
