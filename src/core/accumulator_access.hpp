#pragma once
// How an energy term obtains the accumulator it pushes into. Each lookup
// returns the assembler's accumulator or throws std::runtime_error naming
// the term that asked.

#include <string_view>

#include "core/assembler.hpp"

namespace quoril {

// direct: ask the plain accessor (a term pushing its own blocks); otherwise
// ask the *_for accessor (code pushing on behalf of a term).
BlockAccumulator<3, 3>& accumulator3_or_throw(Assembler& assembler, std::string_view term_name, bool direct = true);
BlockAccumulator<1, 1>& accumulator1_or_throw(Assembler& assembler, std::string_view term_name, bool direct = true);
BlockAccumulator<12, 12>& accumulator12_or_throw(Assembler& assembler, std::string_view term_name,
                                                 bool direct = true);

// Cross-block couplings: square shapes land in the square accumulators.
BlockAccumulator<3, 3>& rect_accumulator_3x3_or_throw(Assembler& assembler, std::string_view term_name);
BlockAccumulator<3, 12>& rect_accumulator_3x12_or_throw(Assembler& assembler, std::string_view term_name);
BlockAccumulator<12, 3>& rect_accumulator_12x3_or_throw(Assembler& assembler, std::string_view term_name);
BlockAccumulator<12, 12>& rect_accumulator_12x12_or_throw(Assembler& assembler, std::string_view term_name);
// 3-DOF nodes against 1-DOF ones (shell directors, rod twists) and back.
BlockAccumulator<3, 1>& rect_accumulator_3x1_or_throw(Assembler& assembler, std::string_view term_name);
BlockAccumulator<1, 3>& rect_accumulator_1x3_or_throw(Assembler& assembler, std::string_view term_name);

}  // namespace quoril
