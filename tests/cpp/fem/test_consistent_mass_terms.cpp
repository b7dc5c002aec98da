/*
 * Tests the inertia energy terms built from a solid's consistent-mass groups. A shared fixture
 * fills a world with quadratic bodies, extracts the solid and makes the terms; the tests then
 * compare energy, gradient and Hessian with finite differences and with closed-form masses. The
 * terms read the target positions x_hat and the step dt through pointers into the solid, so tests
 * may change those values after the terms exist, but the solid must stay at its address.
 */
#include <gtest/gtest.h>

#include <random>

#include <tbb/global_control.h>

#include "core/block12_spmat_assembler.hpp"
#include "fem/consistent_mass_terms.hpp"
#include "fem/extraction.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"

namespace quoril::test {
namespace {

// Kept on the heap by make_solid because the terms point into solid. Members are destroyed in
// reverse order, so the terms go before the solid they point to.
struct QuadraticSolid {
    World world = make_bare_world();
    fem::SolidData solid;
    std::vector<std::unique_ptr<EnergyTerm>> terms;
};

// Bodies of the three quadratic kinds on consistent mass, plus a lumped one.
std::unique_ptr<QuadraticSolid> make_solid(double dt) {
    auto s = std::make_unique<QuadraticSolid>();
    const TetMesh tm = make_beam_tet_mesh(Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(1, 1, 1));  // 6 tets
    const HexMesh hm = make_beam_hex_mesh(Eigen::Vector3d(2, 1, 1), Eigen::Vector3i(2, 1, 1));
    fem::add_tet_solid(s->world, tm, snh(), 3.0, ElementOrder::Quadratic);
    fem::add_hex_solid(s->world, hm, snh(), 2.0, ElementOrder::QuadraticSerendipity);
    // The lumped body sits between consistent ones, so its nodes take part in x but must not
    // contribute to the third term.
    fem::add_hex_solid(s->world, hm, snh(), 1.0, ElementOrder::Quadratic, false);
    fem::add_hex_solid(s->world, hm, snh(), 5.0, ElementOrder::Quadratic);
    s->solid = fem::extract_solids(s->world);
    s->solid.dt = dt;
    s->terms = make_inertia_terms(s->solid, 0);
    return s;
}

TEST(ConsistentMassTerms, OneTermPerGroupWithNamesAndEstimates) {
    auto s = make_solid(0.1);
    ASSERT_EQ(s->terms.size(), 3u);
    EXPECT_EQ(s->terms[0]->name(), "inertia_consistent_tet_p2");
    EXPECT_EQ(s->terms[1]->name(), "inertia_consistent_hex_q2_serendipity");
    EXPECT_EQ(s->terms[2]->name(), "inertia_consistent_hex_q2");
    // One 3x3 block per ordered node pair of an element: 10 * 10 = 100 per tet, 20 * 20 = 400 and
    // 27 * 27 = 729 per hex.
    EXPECT_EQ(s->terms[0]->hessian_nnz_estimate(), 6 * 100);
    EXPECT_EQ(s->terms[1]->hessian_nnz_estimate(), 2 * 400);
    EXPECT_EQ(s->terms[2]->hessian_nnz_estimate(), 2 * 729);  // the lumped body adds none
    for (const auto& t : s->terms) {
        EXPECT_EQ(t->capability_flag(), 1);
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(3 * s->solid.node_count());
        // Inertia puts no limit on the step, so the cap passed in comes back unchanged.
        EXPECT_EQ(t->max_step(x, x, 0.25), 0.25);
    }
    // The records point at the solid.
    const auto& g = static_cast<const ConsistentInertiaGroupImpl<SolidDiscretization::tet_p2>&>(*s->solid.inertia_groups[0]);
    // Compares addresses, not values: a record holding its own copy would miss later changes to
    // x_hat or dt.
    EXPECT_EQ(g.elements[3].x_hat, s->solid.x_hat.data());
    EXPECT_EQ(g.elements[3].dt, &s->solid.dt);
}

TEST(ConsistentMassTerms, FiniteDifferencesAndKroneckerHessian) {
    auto s = make_solid(0.1);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(s->solid.x.data(), s->solid.x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] += u(rng);
    // Written in place after the terms were built. Resizing x_hat here could move its storage and
    // leave the records with stale pointers.
    for (Eigen::Index i = 0; i < s->solid.x_hat.size(); ++i) s->solid.x_hat.data()[i] += u(rng);
    for (auto& t : s->terms) {
        SCOPED_TRACE(std::string(t->name()));
        const Eigen::VectorXd g = term_gradient(*t, x);
        // The energy is quadratic in x, so central differences have no truncation error and the
        // tolerance only has to cover rounding.
        EXPECT_LT((test::fd_gradient(*t, x, 1e-6) - g).cwiseAbs().maxCoeff(), 1e-5 * (1 + g.cwiseAbs().maxCoeff()));
        const Eigen::MatrixXd H = dense_hessian(*t, x);
        EXPECT_LT((test::fd_hessian(*t, x, 1e-6) - H).cwiseAbs().maxCoeff(), 1e-4);
        // Energy is exactly the quadratic form of the Hessian.
        const Eigen::VectorXd d = x - Eigen::Map<const Eigen::VectorXd>(s->solid.x_hat.data(), x.size());
        EXPECT_NEAR(t->energy(x), 0.5 * d.dot(H * d), 1e-10 * (1 + t->energy(x)));
        // x, y and z decouple.
        for (Eigen::Index r = 0; r < H.rows(); ++r) {
            for (Eigen::Index c = 0; c < H.cols(); ++c) {
                // Each block is a scalar mass times the 3x3 identity, so entries that couple
                // different axes are exactly zero: H(0, 1) is zero, while H(0, 3) may not be.
                if (r % 3 != c % 3) {
                    EXPECT_EQ(H(r, c), 0.0);
                }
            }
        }
    }
}

TEST(ConsistentMassTerms, RigidShiftCostsTotalMass) {
    auto s = make_solid(0.5);
    const Eigen::Vector3d t(0.3, -0.2, 0.7);
    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(s->solid.x_hat.data(), s->solid.x_hat.size());
    for (Eigen::Index i = 0; i < x.size(); i += 3) x.segment<3>(i) += t;
    // Under a uniform shift t the energy is |t|^2 / (2 dt^2) times the body's mass. Here |t|^2 =
    // 0.09 + 0.04 + 0.49 = 0.62 and dt^2 = 0.25, giving a factor of 1.24 and energies 3.72, 4.96
    // and 12.4.
    const double masses[3] = {3.0 * 1.0, 2.0 * 2.0, 5.0 * 2.0};  // density x volume of each consistent body
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(s->terms[static_cast<std::size_t>(k)]->energy(x), t.squaredNorm() / (2 * 0.25) * masses[k], 1e-11);
    const Eigen::VectorXd at = Eigen::Map<const Eigen::VectorXd>(s->solid.x_hat.data(), s->solid.x_hat.size());
    for (auto& term : s->terms) {
        EXPECT_EQ(term->energy(at), 0.0);
        EXPECT_TRUE(term_gradient(*term, at).isZero());
    }
}

TEST(ConsistentMassTerms, StepSizeChangeReachesTheTerm) {
    auto s = make_solid(0.2);
    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(s->solid.x.data(), s->solid.x.size()).array() + 0.1;
    const double e = s->terms[1]->energy(x);
    s->solid.dt = 0.1;
    // Energy goes with 1 / dt^2, so halving dt from 0.2 to 0.1 multiplies it by 4 without
    // rebuilding the terms.
    EXPECT_NEAR(s->terms[1]->energy(x), 4.0 * e, 1e-12 * e);
}

TEST(ConsistentMassTerms, SameResultOnAnyThreadCount) {
    auto s = make_solid(0.05);
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(s->solid.x.data(), s->solid.x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] += u(rng);
    std::vector<double> e1;
    std::vector<Eigen::VectorXd> g1;
    {
        // The limit holds only while this object lives; the evaluations after the block run with
        // the default parallelism again.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        for (auto& t : s->terms) e1.push_back(t->energy(x)), g1.push_back(term_gradient(*t, x));
    }
    for (std::size_t k = 0; k < s->terms.size(); ++k) {
        // Exact equality is intended. Floating-point addition is not associative, so a sum whose
        // grouping depended on the thread count could differ in the last bits.
        EXPECT_EQ(s->terms[k]->energy(x), e1[k]);
        EXPECT_EQ(term_gradient(*s->terms[k], x), g1[k]);
    }
}

TEST(ConsistentMassTerms, FailuresAndEmptyGroups) {
    auto s = make_solid(0.1);
    // This assembler offers no accumulator for 3x3 blocks, which the terms need for their Hessian.
    Block12SpMatAssembler a12;
    expect_throw_message<std::runtime_error>(
        [&] { s->terms[2]->hessian(Eigen::VectorXd::Zero(3 * s->solid.node_count()), a12); },
        "EnergyTerm 'inertia_consistent_hex_q2' wants a BlockSize=3 accumulator but the active Assembler doesn't "
        "expose one");

    fem::SolidData linear;
    linear.inertia_groups.push_back(make_inertia_group(2, 0));
    linear.inertia_groups.push_back(make_inertia_group(0, 0));
    // Asking for terms throws when a group runs lumped mass, instead of leaving that group out.
    expect_throw_message<std::runtime_error>([&] { make_inertia_terms(linear, 0); },
                                             "fem: inertia_consistent_hex_q1 runs lumped mass");

    fem::SolidData empty;
    empty.inertia_groups.push_back(make_inertia_group(4, 0));
    auto terms = make_inertia_terms(empty, 0);
    // A group without elements still gets its term, which then gives zero energy and a zero
    // gradient of x's size.
    ASSERT_EQ(terms.size(), 1u);
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(3);
    EXPECT_EQ(terms[0]->energy(x), 0.0);
    EXPECT_EQ(term_gradient(*terms[0], x), Eigen::VectorXd::Zero(3));
    EXPECT_EQ(terms[0]->hessian_nnz_estimate(), 0);
    EXPECT_THROW(terms[0]->hessian(x, a12), std::runtime_error);  // still fetches the accumulator
    EXPECT_TRUE(make_inertia_terms(*std::make_unique<fem::SolidData>(), 0).empty());
}

}  // namespace
}  // namespace quoril::test
