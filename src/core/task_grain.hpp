#pragma once
// Items per task of the parallel loops. A woken worker, having run its task,
// spins for about a tenth of a millisecond looking for more before it sleeps,
// and a loop that splits wakes every worker: CPU time that a small scene pays
// on every Newton iteration and that wins it no wall time. So a loop holding
// less work than that runs whole on the calling thread, and a longer one is
// cut into tasks that keep the threads balanced. Splitting does not change
// what these loops compute (each item writes its own output, or the loop
// takes a minimum), so the grain changes only how the work is shared.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quoril {

// Items of tens of nanoseconds each: a bounding box, a Morton code, a
// vertex's motion, a block's sort key.
inline constexpr int kCheapItemGrain = 1024;
// Cheap items in about a tenth of a millisecond of work.
inline constexpr std::int64_t kCheapLoopItems = 4096;

// Items of about a tenth of a microsecond each: a box's query in a bounding
// volume tree, a continuous collision test. A loop holds about a tenth of a
// millisecond of them; its tasks are cut as the costly items' are, since a
// pair near contact takes many times longer than one far apart.
inline constexpr std::int64_t kQueryLoopItems = 1024;

// Items of about a microsecond each: a contact stencil's Hessian with its
// projection, an element's force.
inline constexpr int kCostlyItemGrain = 16;
// Costly items in about a tenth of a millisecond of work.
inline constexpr std::int64_t kCostlyLoopItems = 128;

// The grain of a loop over n items: all of them where the loop is shorter
// than its class's loop items, else the class's grain.
inline std::size_t loop_grain(std::int64_t n, std::int64_t loop_items, int grain) {
    return static_cast<std::size_t>(n < loop_items ? std::max<std::int64_t>(n, 1) : grain);
}
inline std::size_t cheap_grain(std::int64_t n) { return loop_grain(n, kCheapLoopItems, kCheapItemGrain); }
inline std::size_t query_grain(std::int64_t n) { return loop_grain(n, kQueryLoopItems, kCostlyItemGrain); }
inline std::size_t costly_grain(std::int64_t n) { return loop_grain(n, kCostlyLoopItems, kCostlyItemGrain); }

}  // namespace quoril
