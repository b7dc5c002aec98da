/*
 * Checks the functions that fetch an accumulator of a given block size from an assembler, or throw
 * when it has none. A table of ten lookups runs against four assembler types, each with its own
 * list of expected successes, and failures must carry the exact message. Further tests compare
 * addresses to show that different routes lead to the same accumulator.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/accumulator_access.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/mixed_spmat_assembler.hpp"

using namespace quoril;

namespace {

// The message is compared as a whole, so a change in wording has to be made here too.
const std::string k3 = "EnergyTerm 'fem_elastic' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one";
const std::string k1 = "EnergyTerm 'fem_elastic' wants a BlockSize=1 accumulator but the active Assembler doesn't expose one";
const std::string k12 =
    "EnergyTerm 'fem_elastic' wants a BlockSize=12 accumulator but the active Assembler doesn't expose one";
// Rectangular lookups share a longer message in which only the shape differs.
std::string rect(const std::string& shape) {
    return "EnergyTerm 'fem_elastic' wants a rectangular " + shape +
           " accumulator but the active Assembler doesn't expose one (a CoupledScalarAssembler is required for "
           "mixed-block-size contact)";
}

// Pairs a lookup with the message expected when it fails. Returning void* lets accumulators of
// different types share one table.
struct Lookup {
    std::string what;
    std::function<void*(Assembler&)> call;
    std::string message;
};

const std::vector<Lookup>& lookups() {
    // Built once on first use. The order matters, because each succeeds list refers to these
    // entries by position.
    static const std::vector<Lookup> l = {
        {"3 direct", [](Assembler& a) -> void* { return &accumulator3_or_throw(a, "fem_elastic", true); }, k3},
        {"3 for", [](Assembler& a) -> void* { return &accumulator3_or_throw(a, "fem_elastic", false); }, k3},
        {"1 direct", [](Assembler& a) -> void* { return &accumulator1_or_throw(a, "fem_elastic", true); }, k1},
        {"1 for", [](Assembler& a) -> void* { return &accumulator1_or_throw(a, "fem_elastic", false); }, k1},
        {"12 direct", [](Assembler& a) -> void* { return &accumulator12_or_throw(a, "fem_elastic", true); }, k12},
        {"12 for", [](Assembler& a) -> void* { return &accumulator12_or_throw(a, "fem_elastic", false); }, k12},
        {"rect 3x3", [](Assembler& a) -> void* { return &rect_accumulator_3x3_or_throw(a, "fem_elastic"); },
         rect("3x3")},
        {"rect 3x12", [](Assembler& a) -> void* { return &rect_accumulator_3x12_or_throw(a, "fem_elastic"); },
         rect("3x12")},
        {"rect 12x3", [](Assembler& a) -> void* { return &rect_accumulator_12x3_or_throw(a, "fem_elastic"); },
         rect("12x3")},
        {"rect 12x12", [](Assembler& a) -> void* { return &rect_accumulator_12x12_or_throw(a, "fem_elastic"); },
         rect("12x12")},
    };
    return l;
}

// Which lookups succeed, in the order of lookups().
struct AssemblerCase {
    std::string name;
    std::function<std::unique_ptr<Assembler>()> make;
    // Needs one flag for each entry of lookups(), since the test indexes both with the same i.
    std::vector<bool> succeeds;
};

TEST(AccumulatorAccess, EachAssemblerExposesItsShapes) {
    // The pattern in the flags is that rect 3x3 succeeds wherever size 3 does, and rect 12x12
    // wherever size 12 does. The 3x12 and 12x3 shapes are found only in CoupledScalar.
    const std::vector<AssemblerCase> cases = {
        {"BlockSpMat", [] { return std::make_unique<BlockSpMatAssembler>(); },
         {true, true, false, false, false, false, true, false, false, false}},
        {"Block12SpMat", [] { return std::make_unique<Block12SpMatAssembler>(); },
         {false, false, false, false, true, true, false, false, false, true}},
        {"MixedSpMat", [] { return std::make_unique<MixedSpMatAssembler>(); },
         {true, true, true, true, false, false, true, false, false, false}},
        {"CoupledScalar", [] { return std::make_unique<CoupledScalarAssembler>(); },
         {true, true, true, true, true, true, true, true, true, true}},
    };
    for (const AssemblerCase& c : cases) {
        // No analyze() or begin() is called, so the lookups have to work on a newly constructed
        // assembler.
        auto a = c.make();
        for (std::size_t i = 0; i < lookups().size(); ++i) {
            const Lookup& l = lookups()[i];
            SCOPED_TRACE(c.name + " " + l.what);
            if (c.succeeds[i]) {
                EXPECT_NE(l.call(*a), nullptr);
            } else {
                try {
                    l.call(*a);
                    // ADD_FAILURE records the problem without leaving the test, so the remaining
                    // lookups are still checked.
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(std::string(e.what()), l.message);
                }
            }
        }
    }
}

TEST(AccumulatorAccess, DirectAndForwardedLookupsReturnTheSameAccumulator) {
    CoupledScalarAssembler coupled;
    MixedSpMatAssembler mixed;
    BlockSpMatAssembler block;
    Block12SpMatAssembler block12;
    // Equal addresses mean that blocks pushed through either route end up in one store.
    EXPECT_EQ(&accumulator3_or_throw(coupled, "t", true), &accumulator3_or_throw(coupled, "t", false));
    EXPECT_EQ(&accumulator1_or_throw(coupled, "t", true), &accumulator1_or_throw(coupled, "t", false));
    EXPECT_EQ(&accumulator12_or_throw(coupled, "t", true), &accumulator12_or_throw(coupled, "t", false));
    EXPECT_EQ(&accumulator3_or_throw(mixed, "t", true), &accumulator3_or_throw(mixed, "t", false));
    EXPECT_EQ(&accumulator1_or_throw(mixed, "t", true), &accumulator1_or_throw(mixed, "t", false));
    EXPECT_EQ(&accumulator12_or_throw(block12, "t", true), &accumulator12_or_throw(block12, "t", false));
    // A 3x3 rectangle is the ordinary node block, so it must be the square accumulator itself and
    // not a second store.
    EXPECT_EQ(&rect_accumulator_3x3_or_throw(block, "t"), &accumulator3_or_throw(block, "t", true));
    EXPECT_EQ(&rect_accumulator_12x12_or_throw(coupled, "t"), coupled.accumulator12());
    // The off-diagonal shapes have no square counterpart, so they are compared with the
    // assembler's own getters.
    EXPECT_EQ(&rect_accumulator_3x12_or_throw(coupled, "t"), coupled.rect_accumulator_3x12());
    EXPECT_EQ(&rect_accumulator_12x3_or_throw(coupled, "t"), coupled.rect_accumulator_12x3());
}

TEST(AccumulatorAccess, EmptyTermName) {
    BlockSpMatAssembler a;
    try {
        // An empty name is accepted as it is: the error is still about the block size and shows
        // empty quotes.
        accumulator12_or_throw(a, "", true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "EnergyTerm '' wants a BlockSize=12 accumulator but the active Assembler doesn't expose one");
    }
}

}  // namespace
