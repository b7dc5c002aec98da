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
inline constexpr double kCostlyItemSeconds = 1e-6;
inline constexpr int kCostlyItemGrain = 16;
// Costly items in about a tenth of a millisecond of work.
inline constexpr std::int64_t kCostlyLoopItems = 128;

// Whether a loop over n items of a class whose loop_items hold a tenth of a
// millisecond of work runs whole on the calling thread.
inline bool runs_whole(std::int64_t n, std::int64_t loop_items) { return n < loop_items; }

// The grain of a loop over n items: all of them where it runs whole, else
// the class's grain.
inline std::size_t loop_grain(std::int64_t n, std::int64_t loop_items, int grain) {
    return static_cast<std::size_t>(runs_whole(n, loop_items) ? std::max<std::int64_t>(n, 1) : grain);
}
// The grain of a loop over the fixed chunks of a sum of n items (the chunks
// fix the order of the additions, so the sum is the same however they are
// shared): all chunks where the items' loop runs whole, else one.
inline std::size_t chunk_grain(std::int64_t n, std::int64_t chunks, std::int64_t loop_items) {
    return static_cast<std::size_t>(runs_whole(n, loop_items) ? std::max<std::int64_t>(chunks, 1) : 1);
}
inline std::size_t cheap_grain(std::int64_t n) { return loop_grain(n, kCheapLoopItems, kCheapItemGrain); }
inline std::size_t query_grain(std::int64_t n) { return loop_grain(n, kQueryLoopItems, kCostlyItemGrain); }
inline std::size_t costly_grain(std::int64_t n) { return loop_grain(n, kCostlyLoopItems, kCostlyItemGrain); }

// Loops whose items' cost is estimated in advance and spans orders of
// magnitude (a linear tetrahedron's force to a quadratic hexahedron's
// Hessian): a loop holding less than kSplitLoopSeconds of work runs whole,
// a longer one is cut into tasks of about kTaskSeconds each, as the costly
// class's loops are.
inline constexpr double kSplitLoopSeconds = kCostlyLoopItems * kCostlyItemSeconds;
inline constexpr double kTaskSeconds = kCostlyItemGrain * kCostlyItemSeconds;
// The grain of a loop over n items of about item_seconds each.
inline std::size_t timed_grain(std::int64_t n, double item_seconds) {
    const std::int64_t all = std::max<std::int64_t>(n, 1);
    if (!(item_seconds > 0.0) || double(n) * item_seconds < kSplitLoopSeconds) return static_cast<std::size_t>(all);
    const double per_task = kTaskSeconds / item_seconds;
    return static_cast<std::size_t>(per_task < 1.0 ? 1.0 : std::min(per_task, double(all)));
}

}  // namespace quoril
