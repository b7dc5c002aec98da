// The elastic term family and its factory: one term of the right class per
// group, in group order, the refusals of unknown kinds and models, and the
// operations every class shares.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "elastic_term_support.hpp"
#include "fem/elastic_group.hpp"
#include "fem/fem_elastic_term.hpp"
#include "fem/solid_data.hpp"
#include "fem/solid_elastic_terms.hpp"

namespace quoril {
namespace {

// Only the kind, material and name are set. The remaining fields keep their defaults, so a term
// built from this source has no elements, which the zero Hessian estimates below rely on.
ElasticGroupSource source(std::int32_t kind, std::int32_t material, std::string_view name = "g") {
    ElasticGroupSource s;
    s.kind = kind;
    s.material = material;
    s.name = name;
    return s;
}

// The pointer form of dynamic_cast gives null on a mismatch, so a wrong class reads as false
// instead of throwing.
template <SolidDiscretization K, MaterialModel M>
bool is_class(const EnergyTerm& term) {
    return dynamic_cast<const FemElasticTerm<K, M>*>(&term) != nullptr;
}

// The model is a template argument and must be known at compile time, so the switch turns the
// run-time number into one instantiation per model. A number outside 0 to 5 falls through to
// false, which fails the calling expectation.
template <SolidDiscretization K>
bool is_class_of_kind(const EnergyTerm& term, std::int32_t material) {
    switch (material) {
        case 0: return is_class<K, MaterialModel::StableNeoHookean>(term);
        case 1: return is_class<K, MaterialModel::Corotational>(term);
        case 2: return is_class<K, MaterialModel::StableFung>(term);
        case 3: return is_class<K, MaterialModel::NeohookeanBW>(term);
        case 4: return is_class<K, MaterialModel::ARAP>(term);
        case 5: return is_class<K, MaterialModel::QuadraticVolume>(term);
    }
    return false;
}

// Picks the element kind first and leaves the model to is_class_of_kind, so the two switches cover
// 5 * 6 = 30 classes. The numbers must stay in step with those the factory accepts.
bool is_class(const EnergyTerm& term, std::int32_t kind, std::int32_t material) {
    switch (kind) {
        case 0: return is_class_of_kind<SolidDiscretization::hex_q1>(term, material);
        case 1: return is_class_of_kind<SolidDiscretization::tet_p1>(term, material);
        case 2: return is_class_of_kind<SolidDiscretization::tet_p2>(term, material);
        case 3: return is_class_of_kind<SolidDiscretization::hex_q2_serendipity>(term, material);
        case 4: return is_class_of_kind<SolidDiscretization::hex_q2>(term, material);
    }
    return false;
}

TEST(MakeElasticTerms, OneTermOfTheGroupsClassPerGroupInGroupOrder) {
    EXPECT_TRUE(fem::make_elastic_terms(true, std::span<const ElasticGroupSource>(), 0, 0).empty());

    // The names are all built before the first one is passed to source(), which takes a view.
    // Growing the vector later could move the strings and leave earlier views dangling.
    std::vector<ElasticGroupSource> groups;
    std::vector<std::string> names;
    // Kinds run downwards, so a factory that sorted its terms by kind would be caught. Index 0 is
    // kind 4 with material 0, and index 7 is kind 3 with material 1.
    for (int kind = 4; kind >= 0; --kind)
        for (int material = 0; material < 6; ++material)
            names.push_back("group " + std::to_string(kind) + "/" + std::to_string(material));
    // The second loop nest repeats the order of the first, so names[k] belongs to the group being
    // made.
    std::size_t k = 0;
    for (int kind = 4; kind >= 0; --kind)
        for (int material = 0; material < 6; ++material) groups.push_back(source(kind, material, names[k++]));
    const auto terms = fem::make_elastic_terms(false, groups, 12, 9);
    ASSERT_EQ(terms.size(), 30u);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        EXPECT_TRUE(is_class(*terms[i], groups[i].kind, groups[i].material)) << names[i];
        EXPECT_EQ(terms[i]->name(), names[i]);
        EXPECT_EQ(terms[i]->capability_flag(), 1);
        EXPECT_EQ(terms[i]->hessian_nnz_estimate(), 0);
    }
}

TEST(MakeElasticTerms, UnknownKindsAndModelsAreRefused) {
    struct Case {
        std::int32_t kind, material;
        const char* message;
    };
    // The case {5, 9} is wrong in both numbers and expects the kind's message, which fixes that
    // the kind is checked before the model.
    const Case cases[] = {
        {5, 0, "fem: unknown SolidDiscretization"},   {-1, 0, "fem: unknown SolidDiscretization"},
        {5, 9, "fem: unknown SolidDiscretization"},   {0, 6, "constitutive: unknown MaterialModel"},
        {3, -1, "constitutive: unknown MaterialModel"}, {1, 6, "constitutive: unknown MaterialModel"},
    };
    for (const Case& c : cases) {
        // A valid group first: the failure must not hand back a partial list.
        const std::vector<ElasticGroupSource> groups{source(0, 0), source(c.kind, c.material)};
        try {
            (void)fem::make_elastic_terms(true, groups, 0, 0);
            // ADD_FAILURE records the error and lets the loop go on, so one accepted case does not
            // hide the others.
            ADD_FAILURE() << "accepted kind " << c.kind << " material " << c.material;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(MakeElasticTerms, TermsPointIntoTheSolidsGroups) {
    fem::SolidData solid;
    // The 20 rows are where node_count() of the terms comes from, checked further down.
    solid.rest_positions.resize(20, 3);
    // The helper takes the material number and then the element count: material 0 with 2 elements
    // here, material 4 with 10 elements next.
    solid.elastic_groups.push_back(make_elastic_group_hex_q1(0, 2));
    solid.elastic_groups.push_back(make_elastic_group_tet_p1(4, 10));
    solid.elastic_groups.push_back(make_elastic_group_hex_q2(2, 1));
    const auto terms = fem::make_elastic_terms(true, solid, 30);
    ASSERT_EQ(terms.size(), 3u);
    EXPECT_EQ(terms[0]->name(), "elastic_hex_q1_stable_neohookean");
    EXPECT_EQ(terms[1]->name(), "elastic_tet_p1_arap");
    EXPECT_EQ(terms[2]->name(), "elastic_hex_q2_stable_fung");
    // The estimate is the element count times the square of the nodes per element: 2 * 8 * 8 =
    // 128, 10 * 4 * 4 = 160 and 1 * 27 * 27 = 729.
    EXPECT_EQ(terms[0]->hessian_nnz_estimate(), 128);
    EXPECT_EQ(terms[1]->hessian_nnz_estimate(), 160);
    EXPECT_EQ(terms[2]->hessian_nnz_estimate(), 729);
    const auto& t1 = dynamic_cast<const FemElasticTerm<SolidDiscretization::tet_p1, MaterialModel::ARAP>&>(*terms[1]);
    // The static_cast is valid because group 1 was made as a linear tet group with material 4,
    // which is ARAP.
    const auto& g1 = static_cast<const ElasticGroupImpl<SolidDiscretization::tet_p1, MaterialModel::ARAP>&>(
        *solid.elastic_groups[1]);
    // Equal pointers mean that the term borrows the group's arrays and copies nothing. The solid
    // must outlive its terms, and these arrays must not be reallocated while a term is in use.
    EXPECT_EQ(t1.connectivity(), g1.connectivity.data());
    EXPECT_EQ(t1.element_data(), g1.elements.data());
    EXPECT_EQ(t1.element_count(), 10);
    EXPECT_EQ(t1.node_count(), 20);
    EXPECT_EQ(t1.dof_offset(), 30);
    EXPECT_TRUE(t1.project_spd());
    // Ten elements hold too little work to share out.
    EXPECT_EQ(t1.grain_size(), 10);
    EXPECT_EQ(t1.hessian_grain_size(), 10);

    // The operator builder's call: same groups, offset 0, projection on.
    const auto offline = fem::make_elastic_terms(true, solid, 0);
    const auto& o1 = dynamic_cast<const FemElasticTerm<SolidDiscretization::tet_p1, MaterialModel::ARAP>&>(*offline[1]);
    EXPECT_EQ(o1.connectivity(), t1.connectivity());
    EXPECT_EQ(o1.dof_offset(), 0);
}

TEST(FemElasticTerm, AGroupWithoutElementsContributesNothing) {
    // Null connectivity and data are accepted because the element count is 0. The block starts at
    // 3 and holds 4 nodes, so the states below need 3 + 4 * 3 = 15 entries.
    FemElasticTerm<SolidDiscretization::hex_q1, MaterialModel::StableNeoHookean> term(3, "empty", 4, nullptr, 0,
                                                                                       nullptr, false);
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(15, -1.0, 2.0);
    // Starting from 0.5 instead of zero shows that gradient() adds to the vector it is given. A
    // term that cleared it first would fail the next check.
    Eigen::VectorXd g = Eigen::VectorXd::Constant(15, 0.5);
    EXPECT_EQ(term.energy(x), 0.0);
    term.gradient(x, g);
    EXPECT_TRUE(g == Eigen::VectorXd::Constant(15, 0.5));
    EXPECT_EQ(term.hessian_nnz_estimate(), 0);
    // With no element to limit the step, the bound passed in comes back unchanged.
    EXPECT_EQ(term.max_step(x, x, 0.37), 0.37);
    // The base operations do nothing.
    term.update(x);
    term.begin_solve(x);
    term.end_solve(x);
    EXPECT_EQ(term.dof_offset(), 3);
    EXPECT_EQ(term.node_count(), 4);
}

TEST(FemElasticTerm, RefusesNodesOutsideTheBlockAndShortStates) {
    using Term = FemElasticTerm<SolidDiscretization::tet_p1, MaterialModel::QuadraticVolume>;
    std::vector<Term::ElementData> data(1);
    // The node numbers of a 4-node block run from 0 to 3, so the third entry is the first value
    // past the end. The constructor has to reject it.
    const std::int32_t bad[4] = {0, 1, 4, 2};
    try {
        Term term(0, "elastic_tet_p1_quadratic_volume", 4, bad, 1, data.data(), false);
        FAIL() << "accepted node 4 of a 4-node block";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FemElasticTerm 'elastic_tet_p1_quadratic_volume': element 0 refers to node 4 outside [0, 4)");
    }
    const std::int32_t good[4] = {0, 1, 3, 2};
    // Construction succeeds here since the connectivity is valid. The length of the state is only
    // known at evaluation, so that check belongs to energy().
    Term term(6, "q", 4, good, 1, data.data(), false);
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(17);  // needs 6 + 12 = 18
    try {
        (void)term.energy(x);
        FAIL() << "read past the state vector";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "FemElasticTerm 'q': state vector of 17 entries does not hold the block [6, 18)");
    }
}

}  // namespace
}  // namespace quoril
