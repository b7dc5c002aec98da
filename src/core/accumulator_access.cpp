/*
 * Turns the assembler's nullable accumulator pointers into references, so that a term asking for a
 * shape the active assembler lacks stops with an exception carrying its name. Each public function
 * picks an accessor and passes the result through a checking template, which takes the shape for
 * the message from the accumulator's type. Nothing is reserved or written here.
 */
#include "core/accumulator_access.hpp"

#include <stdexcept>
#include <string>

namespace quoril {

namespace {

// Does not return, which lets square_or_throw dereference the pointer right after its null test.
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

// B is deduced from the pointer, so the size in the message follows the accessor that was called
// and cannot drift from it.
template <int B>
BlockAccumulator<B, B>& square_or_throw(BlockAccumulator<B, B>* acc, std::string_view term_name) {
    if (!acc) throw_missing(term_name, B);
    return *acc;
}

template <int R, int C>
BlockAccumulator<R, C>& rect_or_throw(BlockAccumulator<R, C>* acc, std::string_view term_name) {
    if (!acc) throw_missing_rect(term_name, R, C);
    return *acc;
}

}  // namespace

// The two accessors give the same accumulator unless an assembler overrides accumulator3_for(),
// whose default forwards to accumulator3().
BlockAccumulator<3, 3>& accumulator3_or_throw(Assembler& assembler, std::string_view term_name, bool direct) {
    return square_or_throw(direct ? assembler.accumulator3() : assembler.accumulator3_for(), term_name);
}

BlockAccumulator<1, 1>& accumulator1_or_throw(Assembler& assembler, std::string_view term_name, bool direct) {
    return square_or_throw(direct ? assembler.accumulator1() : assembler.accumulator1_for(), term_name);
}

BlockAccumulator<12, 12>& accumulator12_or_throw(Assembler& assembler, std::string_view term_name, bool direct) {
    return square_or_throw(direct ? assembler.accumulator12() : assembler.accumulator12_for(), term_name);
}

// Goes through rect_or_throw although the shape is square: a missing store is then reported as a
// 3x3 coupling, not as BlockSize=3.
BlockAccumulator<3, 3>& rect_accumulator_3x3_or_throw(Assembler& assembler, std::string_view term_name) {
    return rect_or_throw(assembler.accumulator3_for(), term_name);
}

// The 3x12 and 12x3 shapes have separate accessors, both null by default, so a successful lookup
// of one says nothing about the other.
BlockAccumulator<3, 12>& rect_accumulator_3x12_or_throw(Assembler& assembler, std::string_view term_name) {
    return rect_or_throw(assembler.rect_accumulator_3x12(), term_name);
}

BlockAccumulator<12, 3>& rect_accumulator_12x3_or_throw(Assembler& assembler, std::string_view term_name) {
    return rect_or_throw(assembler.rect_accumulator_12x3(), term_name);
}

BlockAccumulator<12, 12>& rect_accumulator_12x12_or_throw(Assembler& assembler, std::string_view term_name) {
    return rect_or_throw(assembler.accumulator12_for(), term_name);
}

BlockAccumulator<3, 1>& rect_accumulator_3x1_or_throw(Assembler& assembler, std::string_view term_name) {
    return rect_or_throw(assembler.rect_accumulator_3x1(), term_name);
}

BlockAccumulator<1, 3>& rect_accumulator_1x3_or_throw(Assembler& assembler, std::string_view term_name) {
    return rect_or_throw(assembler.rect_accumulator_1x3(), term_name);
}

}  // namespace quoril
