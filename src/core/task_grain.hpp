#pragma once
// Items per task of the parallel loops. A loop over no more items than one
// task holds runs on the calling thread: waking a worker would cost more than
// the work, and the woken worker spins a while for more, CPU time a small
// scene would pay on every Newton iteration. Splitting does not change what
// these loops compute (each item writes its own output, or the loop takes a
// minimum), so the grain changes only how the work is shared.

namespace quoril {

// Items of tens of nanoseconds each: a bounding box, a Morton code, a
// vertex's motion, a block's sort key.
inline constexpr int kCheapItemGrain = 1024;

// Items of microseconds each: a contact stencil's Hessian with its
// projection, a continuous collision test.
inline constexpr int kCostlyItemGrain = 16;

}  // namespace quoril
