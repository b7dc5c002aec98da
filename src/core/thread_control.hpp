#pragma once
// The process-wide cap on worker threads.

namespace quoril {

// Throws std::invalid_argument "set_max_threads: need >= 1" for values below
// 1, leaving the previous cap in force.
void set_max_threads(int num_threads);
int get_max_threads();

}  // namespace quoril
