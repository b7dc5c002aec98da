#pragma once
// Carries point-indexed 3x3 Hessian blocks through a StackedLift onto DOF
// nodes: every block H between points a and b becomes J_i^T H J_j for each
// entry i of a's row and j of b's row, written into the assembler's 3x3 or
// 12x12 accumulator. Terms whose points ride on lifts (contact surfaces,
// cables, pressure cavities) collect their blocks by point and push them
// here from their EnergyTerm::hessian.
//
// The path follows the shape of the lift:
//   3-DOF nodes, one entry per point      n blocks,       slot first + k
//   3-DOF nodes, eight entries per point  64 n blocks,    slot first + 64 k + 8 i + j
//   3-DOF nodes, any other shape          sum r_a r_b,    slot first + s_k + i r_b + j
//   12-DOF nodes, one entry per point     one block per node pair, the pair's point blocks summed
//                                         in their order; pairs by row node, then first appearance
//   12-DOF nodes, any other shape         sum r_a r_b,    slot first + s_k + i r_b + j
//   mixed widths or dense rows            JacobianCoupling
// Every slot is reserved before the loop and written by exactly one task,
// so the accumulator's contents do not depend on the number of threads.
// Other equal (row, column) node blocks are left to the assembler to sum.

#include <cstdint>
#include <string_view>

#include "core/assembler.hpp"
#include "core/block_accumulator.hpp"
#include "core/hessian_block.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril {

// Grain of the push loops, in point blocks.
inline constexpr std::int64_t kLiftPushGrain = 256;

// Pushes blocks.blocks[0, blocks.count) (row and col are point indices of
// lift) into the assembler. Accumulators are requested on behalf of the term
// called name; nothing is requested when there are no blocks. Throws the
// accumulator lookup's error before anything is reserved.
void lift_hessian_push(const StackedLift& lift, const BlockAccumulator<3, 3>& blocks, Assembler& assembler,
                       std::string_view name);

// Loop bodies of four fixed-width paths, for point blocks [begin, end)
// of `blocks`. first is the first slot reserved in out; offsets (general
// paths) holds the exclusive prefix sums of r_a r_b, one per block plus the
// total. Each writes only the slots of its own blocks. They assume the shape
// they were chosen for and check nothing.
void lift_blocks3_single(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                         std::int64_t first, BlockAccumulator<3, 3>& out);
void lift_blocks3_eight(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                        std::int64_t first, BlockAccumulator<3, 3>& out);
void lift_blocks3(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                  std::int64_t first, const std::int64_t* offsets, BlockAccumulator<3, 3>& out);
void lift_blocks12(const HessianBlock3* blocks, std::int64_t begin, std::int64_t end, const StackedLift& lift,
                   std::int64_t first, const std::int64_t* offsets, BlockAccumulator<12, 12>& out);

}  // namespace quoril
