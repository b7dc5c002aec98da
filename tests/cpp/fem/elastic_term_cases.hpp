/*
 * Crosses five element kinds with six material models, so a typed suite over the list compiles and
 * runs its test bodies once per pair, reading kind and model from the type.
 */
#pragma once
// The thirty (element kind, material model) classes as a GoogleTest type list.

#include <string>

#include <gtest/gtest.h>

#include "elastic_term_support.hpp"

namespace quoril::test {

// Expands to six types with no trailing comma, so uses can be joined by commas inside Types; a
// model added here adds five cases, one per kind.
#define QUORIL_TEST_CASES_OF_KIND(K)                                                                   \
    TermCase<K, MaterialModel::StableNeoHookean>, TermCase<K, MaterialModel::Corotational>,             \
        TermCase<K, MaterialModel::StableFung>, TermCase<K, MaterialModel::NeohookeanBW>,              \
        TermCase<K, MaterialModel::ARAP>, TermCase<K, MaterialModel::QuadraticVolume>

using AllTermCases = ::testing::Types<QUORIL_TEST_CASES_OF_KIND(SolidDiscretization::hex_q1),
                                      QUORIL_TEST_CASES_OF_KIND(SolidDiscretization::tet_p1),
                                      QUORIL_TEST_CASES_OF_KIND(SolidDiscretization::tet_p2),
                                      QUORIL_TEST_CASES_OF_KIND(SolidDiscretization::hex_q2_serendipity),
                                      QUORIL_TEST_CASES_OF_KIND(SolidDiscretization::hex_q2)>;

// Readable test names: "hex_q1_stable_neohookean".
struct TermCaseNames {
    // The index is ignored: names come from the type alone, so reordering the list leaves them
    // unchanged.
    template <class T>
    static std::string GetName(int) {
        return std::string(ElementKindTraits<T::kind>::word) + "_" + std::string(material_model_word<T::model>);
    }
};

}  // namespace quoril::test
