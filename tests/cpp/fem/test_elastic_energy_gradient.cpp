// Energy and gradient of the thirty elastic term classes on small distorted
// meshes with graded materials: patch test, rigid motions, finite
// differences, the additive contract of gradient, thread-count independence.

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "elastic_term_cases.hpp"
#include "fem/constitutive_law.hpp"
#include "fem/fem_elastic_term.hpp"

namespace quoril {
namespace {

using test::TestMesh;

// The block starts after two padding nodes and is followed by one.
constexpr std::int32_t kPadBefore = 6;
// Three scalars make one node, so a term whose offset or length is off by one node lands in the
// padding on one side or the other.
constexpr std::int32_t kPadAfter = 3;

// The term under test is built from raw pointers into mesh and data. The expected energies come
// from the same records through Law directly, so term and reference share weights and parameters
// but not the element loop.
template <class Case>
class ElasticEnergyGradient : public ::testing::Test {
protected:
    using Term = FemElasticTerm<Case::kind, Case::model>;
    using Law = typename ConstitutiveLaw<Case::model>::type;
    using Params = typename Case::Params;

    // Material parameters differ from point to point here. The one test that needs a uniform
    // material replaces data and builds the term again.
    void SetUp() override {
        mesh = test::small_mesh<Case::kind>();
        data = test::make_element_data<Case::kind, Params>(mesh, test::random_params<Params>(11));
        term = std::make_unique<Term>(kPadBefore, "t", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(),
                                      false);
    }

    // The block state embedded in a full state vector with padding.
    Eigen::VectorXd full(const Eigen::VectorXd& block) const {
        // The filler is nonzero and far from the coordinates of a small mesh, so a read at a wrong
        // offset changes the energy instead of passing as a node at the origin.
        Eigen::VectorXd x = Eigen::VectorXd::Constant(kPadBefore + block.size() + kPadAfter, 123.0);
        x.segment(kPadBefore, block.size()) = block;
        return x;
    }
    // The gradient call adds into its output, so g has to start at zero. The padding entries are
    // cut off here; writes into them are checked by GradientAddsIntoTheBlockOnly.
    Eigen::VectorXd block_gradient(const Eigen::VectorXd& block) {
        const Eigen::VectorXd x = full(block);
        Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
        term->gradient(x, g);
        return g.segment(kPadBefore, block.size());
    }
    // Sum over every point of psi(A, params) w.
    double uniform_energy(const Eigen::Matrix3d& A) const {
        // The same A is used at all points but each keeps its own parameters, so the sum is the
        // exact energy of an affine state even for a graded material.
        double E = 0.0;
        for (const auto& d : data)
            for (int q = 0; q < Case::Q; ++q) E += Law::energy_density(A, d.params[q]) * d.w_detJ[q];
        return E;
    }
    // The weights already include the Jacobian determinant, so their plain sum is the volume of
    // the mesh.
    double volume() const {
        double V = 0.0;
        for (const auto& d : data)
            for (int q = 0; q < Case::Q; ++q) V += d.w_detJ[q];
        return V;
    }
    // A state that every class can evaluate (J > 0 everywhere).
    Eigen::VectorXd mild_state(unsigned seed) const {
        // One seed drives both the affine part and the node noise, so a call with the same seed
        // gives the same state again.
        std::mt19937 rng(seed);
        const Eigen::Matrix3d A = Eigen::Matrix3d::Identity() + test::random_matrix(rng, 0.2);
        return test::deformed_state(mesh, A, Eigen::Vector3d(0.3, -0.2, 0.5), 0.06, seed);
    }

    TestMesh mesh;
    std::vector<typename Case::Data> data;
    std::unique_ptr<Term> term;
};

TYPED_TEST_SUITE(ElasticEnergyGradient, test::AllTermCases, test::TermCaseNames);

TYPED_TEST(ElasticEnergyGradient, RestStateAndPatchTest) {
    using Params = typename TypeParam::Params;
    // An assertion, because the energies below are sums over these weights and would mean nothing
    // if the weights did not add up to the box.
    ASSERT_NEAR(this->volume(), (TypeParam::kind == SolidDiscretization::hex_q2 || TypeParam::kind == SolidDiscretization::tet_p2) ? 2.0 : 8.0, 1e-12)
        << "hand-made records must tile the box";
    // The rest state: F = I at every point.
    const Eigen::VectorXd rest = test::deformed_state(this->mesh, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
                                                      0.0, 0);
    const double E0 = this->uniform_energy(Eigen::Matrix3d::Identity());
    // The added 1 keeps the bound above zero for laws whose rest energy is zero.
    EXPECT_NEAR(this->term->energy(this->full(rest)), E0, 1e-12 * (1.0 + std::abs(E0)));
    EXPECT_LT(this->block_gradient(rest).cwiseAbs().maxCoeff(), 1e-12);

    // x = A X + t: F = A everywhere, energy psi(A) volume, and for a uniform
    // material no interior force.
    const Params uniform = test::random_params<Params>(4)(0, 0);
    // With graded parameters the stress at a common A would still vary in space and leave forces
    // on interior nodes, so one parameter set is given to all points.
    this->data = test::make_element_data<TypeParam::kind, Params>(this->mesh, [&](int, int) { return uniform; });
    // The assignment above replaces the buffer whose address the old term received, so a new term
    // is built on the new records.
    this->term = std::make_unique<typename TestFixture::Term>(kPadBefore, "t", this->mesh.nodes(), this->mesh.conn.data(),
                                                              this->mesh.elements(), this->data.data(), false);
    // Filled row by row. The determinant is about 1.166, so J stays positive, and A is no
    // rotation, so the stress is not zero.
    const Eigen::Matrix3d A = (Eigen::Matrix3d() << 1.2, 0.1, -0.05, 0.03, 0.9, 0.2, -0.1, 0.05, 1.1).finished();
    const Eigen::VectorXd x = test::deformed_state(this->mesh, A, Eigen::Vector3d(1.0, 2.0, -3.0), 0.0, 0);
    const double EA = this->uniform_energy(A);
    EXPECT_NEAR(this->term->energy(this->full(x)), EA, 1e-11 * std::abs(EA));
    const Eigen::VectorXd g = this->block_gradient(x);
    const double scale = g.cwiseAbs().maxCoeff();
    // The largest entry is a reaction on the boundary. Requiring a real size for it makes the
    // relative bound on interior nodes a meaningful one.
    EXPECT_GT(scale, 1e-3);
    int interior = 0;
    for (int i = 0; i < this->mesh.nodes(); ++i) {
        // Boundary nodes carry the traction of the uniform stress and have no reason to balance.
        if (this->mesh.boundary[std::size_t(i)]) continue;
        ++interior;
        EXPECT_LT(g.segment<3>(3 * i).norm(), 1e-11 * scale) << "interior node " << i;
    }
    // Without an interior node the loop above would pass having checked nothing.
    EXPECT_GT(interior, 0);
}

// Checks first a pure rotation plus shift of the rest shape, then the same motion applied on top
// of a deformed state, where the forces are not zero and their rotation can be seen.
TYPED_TEST(ElasticEnergyGradient, RigidMotionsCostNothingAndExertNoNetForceOrTorque) {
    std::mt19937 rng(5);
    const Eigen::Matrix3d R = test::random_rotation(rng);
    const Eigen::Vector3d t(0.7, -1.1, 2.0);
    const double E0 = this->uniform_energy(Eigen::Matrix3d::Identity());
    const Eigen::VectorXd moved = test::deformed_state(this->mesh, R, t, 0.0, 0);
    EXPECT_NEAR(this->term->energy(this->full(moved)), E0, 1e-11 * (1.0 + std::abs(E0)));
    EXPECT_LT(this->block_gradient(moved).cwiseAbs().maxCoeff(), 1e-11);

    // A deformed state moved rigidly keeps its energy; forces rotate with it
    // and have zero sum and zero moment.
    const Eigen::VectorXd y = this->mild_state(17);
    Eigen::VectorXd z(y.size());
    // The motion acts on the deformed positions, so F becomes R F at each point while the energy
    // density must stay the same.
    for (int i = 0; i < this->mesh.nodes(); ++i) z.segment<3>(3 * i) = R * y.segment<3>(3 * i) + t;
    const double Ey = this->term->energy(this->full(y));
    EXPECT_NEAR(this->term->energy(this->full(z)), Ey, 1e-11 * std::abs(Ey));
    const Eigen::VectorXd gy = this->block_gradient(y);
    const Eigen::VectorXd gz = this->block_gradient(z);
    const double scale = gy.cwiseAbs().maxCoeff();
    Eigen::Vector3d force = Eigen::Vector3d::Zero(), torque = Eigen::Vector3d::Zero();
    for (int i = 0; i < this->mesh.nodes(); ++i) {
        EXPECT_LT((gz.segment<3>(3 * i) - R * gy.segment<3>(3 * i)).norm(), 1e-10 * scale);
        force += gz.segment<3>(3 * i);
        // Moments are taken about the origin. That choice is free because the net force vanishes
        // as well.
        torque += z.segment<3>(3 * i).cross(gz.segment<3>(3 * i));
    }
    // The sums gather round-off from all nodes, so the bounds grow with the node count; the torque
    // also multiplies by lever arms and gets ten times more room.
    EXPECT_LT(force.norm(), 1e-11 * scale * this->mesh.nodes());
    EXPECT_LT(torque.norm(), 1e-10 * scale * this->mesh.nodes());
}

TYPED_TEST(ElasticEnergyGradient, GradientMatchesCentralDifferences) {
    std::vector<Eigen::VectorXd> states{this->mild_state(3)};
    if constexpr (TypeParam::model != MaterialModel::NeohookeanBW) {
        // Large noise inverts elements: every other law stays smooth there.
        std::mt19937 rng(9);
        // This state is left out for NeohookeanBW at compile time, since that law is only
        // evaluated where J > 0.
        states.push_back(test::deformed_state(this->mesh, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.45,
                                              21));
    }
    for (const Eigen::VectorXd& block : states) {
        const Eigen::VectorXd g = this->block_gradient(block);
        const double scale = std::max(1.0, g.cwiseAbs().maxCoeff());
        Eigen::VectorXd x = this->full(block);
        // Truncation is of order h squared, 1e-12, and round-off about 1e-16 / 1e-6 = 1e-10 times
        // the energy, both well below the 2e-6 tolerance.
        const double h = 1e-6;
        for (Eigen::Index k = 0; k < block.size(); ++k) {
            const double keep = x[kPadBefore + k];
            x[kPadBefore + k] = keep + h;
            const double ep = this->term->energy(x);
            x[kPadBefore + k] = keep - h;
            const double em = this->term->energy(x);
            // The saved value is put back instead of adding h again, so no rounding drift builds
            // up from one DOF to the next.
            x[kPadBefore + k] = keep;
            ASSERT_NEAR((ep - em) / (2 * h), g[k], 2e-6 * scale) << "dof " << k;
        }
    }
}

TYPED_TEST(ElasticEnergyGradient, GradientAddsIntoTheBlockOnly) {
    const Eigen::VectorXd x = this->full(this->mild_state(4));
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd g0(x.size());
    // Random starting values show up both an overwrite and a stray write of zero, which a zero
    // vector would hide.
    for (Eigen::Index i = 0; i < g0.size(); ++i) g0[i] = u(rng);
    Eigen::VectorXd contribution = Eigen::VectorXd::Zero(x.size());
    this->term->gradient(x, contribution);
    Eigen::VectorXd g = g0;
    this->term->gradient(x, g);
    // The second call is deliberate: a gradient that overwrote its output would end with one
    // contribution instead of g0 plus two.
    this->term->gradient(x, g);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        if (i < kPadBefore || i >= x.size() - kPadAfter) {
            // Compared bit for bit, since entries outside the block must not be touched at all,
            // not even by adding and subtracting the same amount.
            EXPECT_EQ(g[i], g0[i]) << "entry " << i << " outside the block";
        } else {
            EXPECT_NEAR(g[i], g0[i] + 2 * contribution[i], 1e-12 * (1.0 + std::abs(contribution[i])));
        }
    }
}

TYPED_TEST(ElasticEnergyGradient, SameResultOnAnyThreadCount) {
    // Enough elements for several energy chunks and gradient tasks.
    const TestMesh mesh = TypeParam::n <= 8 ? test::make_box_mesh<TypeParam::kind>(6, 6, 5, 0.1, 3)
                                            : test::make_box_mesh<TypeParam::kind>(3, 3, 3, 0.04, 3);
    const auto data = test::make_element_data<TypeParam::kind, typename TypeParam::Params>(
        mesh, test::random_params<typename TypeParam::Params>(2));
    typename TestFixture::Term term(0, "t", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(), false);
    std::mt19937 rng(8);
    const Eigen::Matrix3d A = Eigen::Matrix3d::Identity() + test::random_matrix(rng, 0.2);
    const Eigen::VectorXd x = test::deformed_state(mesh, A, Eigen::Vector3d::Zero(), 0.05, 4);

    auto run = [&](int threads, double& E, Eigen::VectorXd& g) {
        // The limit holds only while cap lives, so both evaluations must stay inside this scope.
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        E = term.energy(x);
        g = Eigen::VectorXd::Zero(x.size());
        term.gradient(x, g);
    };
    double E1, E3, Eall;
    Eigen::VectorXd g1, g3, gall;
    run(1, E1, g1);
    run(3, E3, g3);
    // 64 is an upper limit, not a demand; the machine may supply fewer threads.
    run(64, Eall, gall);
    // Floating-point addition is not associative, so exact equality requires partial sums that are
    // split and joined in an order independent of the threads.
    EXPECT_EQ(E1, E3);
    EXPECT_EQ(E1, Eall);
    EXPECT_TRUE(g1 == g3);
    EXPECT_TRUE(g1 == gall);
}

}  // namespace
}  // namespace quoril
