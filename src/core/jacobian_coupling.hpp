#pragma once
// Maps point-level Hessian blocks onto DOFs through a stacked lift:
// J_a^T H_ab J_b for every block between points a and b.
//
// Blocks whose two points ride on sparse 3- or 12-DOF rows land as node-level
// blocks in the typed accumulators (3x3, 3x12, 12x3, 12x12). Every pair that
// involves a dense (reduced) row is folded, per pair of first DOFs, into one
// dense block emitted as scalar triplets: into the BlockSize=1 accumulator when
// both sides lie in one DOF block, into the coupled scalar sink otherwise.
// Results do not depend on the number of threads.

#include <cstdint>

#include "core/assembler.hpp"
#include "core/block_accumulator.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril {

class JacobianCoupling {
public:
    // blocks: the first count entries, whose row and col are point indices of
    // lift and whose values are H_ab row by row. Nothing is mirrored.
    static void apply(const StackedLift& lift, const BlockAccumulator<3, 3>& blocks, std::int32_t count,
                      Assembler& assembler);
};

}  // namespace quoril
