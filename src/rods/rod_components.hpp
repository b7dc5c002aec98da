#pragma once
// The rod body components the simulator factory tests.

namespace quoril {

struct RodBody {};

}  // namespace quoril
