/*
 * Checks the element groups built by the run-time factories: their names, sizes, initial contents,
 * typed access and refusals. A factory takes a material number and an element count and returns a
 * base pointer; the tests read the common interface through it, then cast or visit to reach the
 * typed arrays behind it. The inertia factory takes the kind as a number instead. A cast is valid
 * only for the kind and material the group was created with, so each test repeats those numbers as
 * template arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fem/elastic_group.hpp"
#include "fem/fem_test_util.hpp"

namespace quoril {
namespace {

using test::expect_throw_message;
using MakeGroup = std::unique_ptr<ElasticGroup> (*)(std::int32_t, std::int32_t);

// Crosses the five kinds with the six materials. The numeric kind and material double as indices
// into the word tables, so reordering either enumeration breaks the expected names as well as the
// numbers. element(2) is the last of three elements, and its length is the node count of the kind.
TEST(ElementGroups, NamesKindsAndSizes) {
    const struct {
        MakeGroup make;
        std::int32_t kind;
        int n;
    } kinds[] = {
        {&make_elastic_group_hex_q1, 0, 8},
        {&make_elastic_group_tet_p1, 1, 4},
        {&make_elastic_group_tet_p2, 2, 10},
        {&make_elastic_group_hex_q2_serendipity, 3, 20},
        {&make_elastic_group_hex_q2, 4, 27},
    };
    const char* kind_words[] = {"hex_q1", "tet_p1", "tet_p2", "hex_q2_serendipity", "hex_q2"};
    const char* material_words[] = {"stable_neohookean", "corotational", "stable_fung",
                                    "neohookean_bw",     "arap",         "quadratic_volume"};
    for (const auto& k : kinds) {
        for (std::int32_t m = 0; m < 6; ++m) {
            const auto g = k.make(m, 3);
            EXPECT_EQ(g->kind, k.kind);
            EXPECT_EQ(g->material, m);
            EXPECT_EQ(g->name, std::string("elastic_") + kind_words[k.kind] + "_" + material_words[m]);
            EXPECT_EQ(g->element_count(), 3);
            EXPECT_EQ(static_cast<int>(g->element(2).size()), k.n);
        }
        const auto inertia = make_inertia_group(k.kind, 2);
        EXPECT_EQ(inertia->name, std::string("inertia_consistent_") + kind_words[k.kind]);
        EXPECT_EQ(static_cast<int>(inertia->element(1).size()), k.n);
    }
    // The name depends on kind and material alone, so a group with no elements carries it too.
    EXPECT_EQ(make_elastic_group_hex_q2_serendipity(3, 0)->name, "elastic_hex_q2_serendipity_neohookean_bw");
}

TEST(ElementGroups, FreshRecordsAreZeroAndSizedPerMaterial) {
    auto fung = make_elastic_group_hex_q1(2, 2);
    auto lame = make_elastic_group_hex_q1(0, 2);
    auto& f = static_cast<ElasticGroupImpl<SolidDiscretization::hex_q1, MaterialModel::StableFung>&>(*fung);
    auto& l = static_cast<ElasticGroupImpl<SolidDiscretization::hex_q1, MaterialModel::StableNeoHookean>&>(*lame);
    // Each of the 8 quadrature points holds 8 * 3 gradient entries and a weight, 200 doubles
    // together. Four Fung parameters per point add 32 and two Lame parameters add 16, giving 232
    // and 216 with no padding.
    EXPECT_EQ(sizeof(f.elements[0]), 232 * sizeof(double));
    EXPECT_EQ(sizeof(l.elements[0]), 216 * sizeof(double));
    for (const auto& rec : f.elements) {
        for (const auto& block : rec.dN_dX) EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](double d) { return d == 0.0; }));
        for (double w : rec.w_detJ) EXPECT_EQ(w, 0.0);
        for (const auto& p : rec.params) EXPECT_EQ(p.mu0 + p.lam + p.mu1 + p.gamma, 0.0);
    }
    auto inertia = make_inertia_group(4, 1);
    auto& typed = static_cast<ConsistentInertiaGroupImpl<SolidDiscretization::hex_q2>&>(*inertia);
    EXPECT_EQ(typed.elements[0].x_hat, nullptr);
    EXPECT_EQ(typed.elements[0].dt, nullptr);
    EXPECT_TRUE(std::all_of(typed.elements[0].mass.begin(), typed.elements[0].mass.end(), [](double d) { return d == 0.0; }));
    // The mass block is dense over the nodes of the element: 27 * 27 = 729 entries.
    EXPECT_EQ(typed.elements[0].mass.size(), 729u);
}

TEST(ElementGroups, EmptyGroupAndElementSpan) {
    auto g = make_elastic_group_tet_p1(4, 0);
    EXPECT_EQ(g->element_count(), 0);
    auto& typed = static_cast<ElasticGroupImpl<SolidDiscretization::tet_p1, MaterialModel::ARAP>&>(*g);
    EXPECT_TRUE(typed.elements.empty());
    EXPECT_EQ(typed.connectivity.size(), 0);

    auto h = make_elastic_group_tet_p1(4, 2);
    auto& th = static_cast<ElasticGroupImpl<SolidDiscretization::tet_p1, MaterialModel::ARAP>&>(*h);
    // Connectivity stores one element per column, so element(1) can view the second column as a
    // contiguous span.
    th.connectivity.col(1) << 7, 8, 9, 10;
    const auto span = h->element(1);
    EXPECT_EQ(std::vector<std::int32_t>(span.begin(), span.end()), (std::vector<std::int32_t>{7, 8, 9, 10}));
}

TEST(ElementGroups, VisitReachesTheTypedGroup) {
    auto g = make_elastic_group_tet_p2(5, 1);
    // Material 5 together with the tet_p2 factory determines the concrete type. The visitor
    // receives it as a typed reference, which makes the compile-time constants of the group
    // readable from a base reference.
    const int n = visit_elastic_group(*g, [](auto& typed) {
        using G = std::remove_reference_t<decltype(typed)>;
        EXPECT_EQ(G::material_value, MaterialModel::QuadraticVolume);
        return G::n;
    });
    EXPECT_EQ(n, 10);
}

TEST(ElementGroups, RefusesUnknownEnumerationsAndNegativeCounts) {
    // 6 and -1 lie just outside the valid range 0 to 5 on either side; the kinds below do the same
    // for 0 to 4.
    for (std::int32_t m : {6, -1})
        expect_throw_message<std::runtime_error>([&] { make_elastic_group_hex_q1(m, 1); },
                                                 "constitutive: unknown MaterialModel");
    for (std::int32_t k : {5, -1})
        expect_throw_message<std::runtime_error>([&] { make_inertia_group(k, 1); },
                                                 "fem: unknown SolidDiscretization");
    // The base constructor tests the material before the kind.
    struct Probe final : ElasticGroup {
        Probe(std::int32_t k, std::int32_t m) : ElasticGroup(k, m) {}
        std::int32_t element_count() const override { return 0; }
        std::span<const std::int32_t> element(std::int32_t) const override { return {}; }
    };
    // Both numbers are invalid here, so the message tells which test ran first. The next line
    // makes the material valid and the kind is then the one refused.
    expect_throw_message<std::runtime_error>([] { Probe(7, 9); }, "constitutive: unknown MaterialModel");
    expect_throw_message<std::runtime_error>([] { Probe(7, 0); }, "fem: unknown SolidDiscretization");
    // Kind and material are valid in both calls, leaving the negative count as the cause. It
    // raises std::length_error, which is not a std::runtime_error, so one handler for the latter
    // misses it.
    EXPECT_THROW(make_elastic_group_hex_q2(0, -1), std::length_error);
    EXPECT_THROW(make_inertia_group(2, -3), std::length_error);
}

}  // namespace
}  // namespace quoril
