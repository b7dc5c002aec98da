#include "core/accumulator_access.hpp"

#include <stdexcept>
#include <string>

namespace quoril {

namespace {

[[noreturn]] void throw_missing(std::string_view term_name, int block_size) {
    throw std::runtime_error("EnergyTerm '" + std::string(term_name) + "' wants a BlockSize=" +
                             std::to_string(block_size) + " accumulator but the active Assembler doesn't expose one");
}

[[noreturn]] void throw_missing_rect(std::string_view term_name, int rows, int cols) {
    throw std::runtime_error("EnergyTerm '" + std::string(term_name) + "' wants a rectangular " +
                             std::to_string(rows) + "x" + std::to_string(cols) +
                             " accumulator but the active Assembler doesn't expose one (a CoupledScalarAssembler is "
                             "required for mixed-block-size contact)");
}

}  // namespace

BlockAccumulator<3, 3>& accumulator3_or_throw(Assembler& assembler, std::string_view term_name, bool direct) {
    BlockAccumulator<3, 3>* acc = direct ? assembler.accumulator3() : assembler.accumulator3_for();
    if (!acc) throw_missing(term_name, 3);
    return *acc;
}

BlockAccumulator<1, 1>& accumulator1_or_throw(Assembler& assembler, std::string_view term_name, bool direct) {
    BlockAccumulator<1, 1>* acc = direct ? assembler.accumulator1() : assembler.accumulator1_for();
    if (!acc) throw_missing(term_name, 1);
    return *acc;
}

BlockAccumulator<12, 12>& accumulator12_or_throw(Assembler& assembler, std::string_view term_name, bool direct) {
    BlockAccumulator<12, 12>* acc = direct ? assembler.accumulator12() : assembler.accumulator12_for();
    if (!acc) throw_missing(term_name, 12);
    return *acc;
}

BlockAccumulator<3, 3>& rect_accumulator_3x3_or_throw(Assembler& assembler, std::string_view term_name) {
    BlockAccumulator<3, 3>* acc = assembler.accumulator3_for();
    if (!acc) throw_missing_rect(term_name, 3, 3);
    return *acc;
}

BlockAccumulator<3, 12>& rect_accumulator_3x12_or_throw(Assembler& assembler, std::string_view term_name) {
    BlockAccumulator<3, 12>* acc = assembler.rect_accumulator_3x12();
    if (!acc) throw_missing_rect(term_name, 3, 12);
    return *acc;
}

BlockAccumulator<12, 3>& rect_accumulator_12x3_or_throw(Assembler& assembler, std::string_view term_name) {
    BlockAccumulator<12, 3>* acc = assembler.rect_accumulator_12x3();
    if (!acc) throw_missing_rect(term_name, 12, 3);
    return *acc;
}

BlockAccumulator<12, 12>& rect_accumulator_12x12_or_throw(Assembler& assembler, std::string_view term_name) {
    BlockAccumulator<12, 12>* acc = assembler.accumulator12_for();
    if (!acc) throw_missing_rect(term_name, 12, 12);
    return *acc;
}

}  // namespace quoril
