/*
 * Checks the energy terms that live on MPM grid nodes: inertia, gravity and the CDPI elastic term.
 * Energies are held against closed forms or rest states, and gradients and Hessians against finite
 * differences of the function one level below. predicted_grid supplies the usual starting point, a
 * perturbed particle set already transferred to nodes, and the terms get that grid by pointer, so
 * it must stay alive and be filled before they are evaluated. Node unknowns sit behind a run of
 * unrelated entries, which lets the tests see that a term leaves its neighbours alone. The last
 * test repeats transfers, terms and whole steps under several thread limits and compares the
 * numbers exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "core/state_layout.hpp"
#include "mpm/cdpi_elastic_term.hpp"
#include "mpm/cdpi_transfer.hpp"
#include "mpm/mpm_node_terms.hpp"
#include "mpm/mpm_test_support.hpp"

namespace quoril {
namespace {

using mpm_test::dense_hessian;
using mpm_test::message_of;
using mpm_test::state_of;
using mpm_test::term_gradient;

// Count of state entries ahead of the node unknowns. Axis a of node i is at offset + 3 * i + a,
// and the entries below offset must get no gradient.
constexpr int offset = mpm_test::state_offset;

// Builds a grid as a term would meet it in mid-step: random particles are pushed away from rest,
// the active nodes are found again, and mass and momentum go to the nodes before the stencils are
// built. Results depend only on the arguments, because the jitter comes from its own generator
// seeded with seed + 7.
MpmGrid predicted_grid(int n, unsigned seed, const MpmMaterial& mat) {
    MpmGrid g = mpm_test::grid_of(mpm_test::random_particles(n, -0.1, 0.1, seed), mat, mpm_test::cdpi_config(0.1, 0.45),
                                  2e-4, 0.02);
    std::mt19937 rng(seed + 7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int p = 0; p < n; ++p) {
        for (int e = 0; e < 9; ++e) {
            // Domains and deformation gradients hold nine numbers per particle. Moving the
            // deformation gradient by up to 0.1 per entry takes the material off its rest state,
            // so the derivative checks see real stresses.
            g.domains[9 * p + e] += 0.005 * u(rng);
            g.deformation_gradients[9 * p + e] += 0.1 * u(rng);
        }
        for (int a = 0; a < 3; ++a) g.velocities[3 * p + a] = u(rng);
    }
    // The edited domains may reach other cells, so the grid is rebuilt first. Only then is
    // node_count valid for sizing the node fields and the mask, which has three flags per node;
    // zeros leave the axes unfixed.
    rebuild_cdpi_grid(g);
    reset_node_fields(g, g.node_count);
    g.fixed_mask.assign(3 * g.node_count, 0);
    cdpi_particle_to_grid(g);
    // Set by hand because no elastic term has been created yet; mpm::make_elastic_term sets this
    // flag itself.
    g.has_elastic_term = true;
    build_cdpi_stencils(g);
    return g;
}

TEST(MpmNodeTerms, InertiaAndGravityAgainstFiniteDifferences) {
    MpmGrid g = predicted_grid(6, 1, mpm_test::solid_material());
    auto inertia = make_mpm_inertia_term(&g, offset);
    auto gravity = make_mpm_gravity_term(&g, offset);
    EXPECT_EQ(inertia->name(), "mpm.inertia");
    EXPECT_EQ(gravity->name(), "mpm.gravity");
    EXPECT_EQ(inertia->capability_flag(), 1);
    EXPECT_EQ(gravity->capability_flag(), 1);
    // Mass is lumped at the nodes, so inertia couples no two nodes and needs one 3x3 block per
    // node. Gravity is linear in x and has no second derivative, hence 0.
    EXPECT_EQ(inertia->hessian_nnz_estimate(), g.node_count);
    EXPECT_EQ(gravity->hessian_nnz_estimate(), 0);
    const Eigen::VectorXd x = state_of(g, 1.0, 0.01, 3);
    for (EnergyTerm* t : {inertia.get(), gravity.get()}) {
        SCOPED_TRACE(std::string(t->name()));
        const Eigen::VectorXd grad = term_gradient(*t, x);
        const Eigen::VectorXd fd =
            test::fd_gradient([&](const Eigen::VectorXd& y) { return t->energy(y); }, x, 1e-6);
        EXPECT_LT((grad - fd).norm(), 1e-6 * (1.0 + fd.norm()));
        // Compared exactly, not within a tolerance: a single write below offset would land in
        // another block's unknowns.
        EXPECT_EQ(grad.head(offset), Eigen::VectorXd::Zero(offset));
        const Eigen::MatrixXd H = dense_hessian(*t, x);
        const Eigen::MatrixXd fdH =
            test::fd_jacobian([&](const Eigen::VectorXd& y) { return term_gradient(*t, y); }, x, 1e-6);
        // The added 1.0 keeps the bound usable for gravity, whose Hessian is zero; a purely
        // relative bound would shrink to the rounding noise of the differences.
        EXPECT_LT((H - fdH).norm(), 1e-5 * (1.0 + fdH.norm()));
    }
    // Closed forms.
    double Ei = 0.0, Eg = 0.0;
    for (int i = 0; i < g.node_count; ++i) {
        for (int a = 0; a < 3; ++a) {
            // Inertia is m * d^2 / (2 dt^2) per axis, with d the distance from the prediction. For
            // m = 2, dt = 0.1 and d = 0.01 that is 0.5 * 2 * 0.0001 / 0.01 = 0.01. Gravity is -m *
            // g * x, so energy falls as a node moves along g.
            const double d = x[offset + 3 * i + a] - g.predicted_positions[3 * i + a];
            Ei += 0.5 * g.node_masses[i] * d * d / (g.dt * g.dt);
            Eg -= g.node_masses[i] * g.gravity[a] * x[offset + 3 * i + a];
        }
    }
    EXPECT_NEAR(inertia->energy(x), Ei, 1e-12 * std::abs(Ei));
    EXPECT_NEAR(gravity->energy(x), Eg, 1e-12 * std::abs(Eg));
    // At the prediction the inertia vanishes.
    Eigen::VectorXd xp = x;
    // The predicted values are copied unchanged, so each difference is exactly zero and the checks
    // below can ask for equality.
    for (int e = 0; e < 3 * g.node_count; ++e) xp[offset + e] = g.predicted_positions[e];
    EXPECT_EQ(inertia->energy(xp), 0.0);
    EXPECT_EQ(term_gradient(*inertia, xp), Eigen::VectorXd::Zero(x.size()));
}

TEST(MpmNodeTerms, EmptyGridAndMissingAccumulator) {
    MpmGrid g;
    g.dt = 0.01;
    auto inertia = make_mpm_inertia_term(&g, 0);
    // The fill of 2.0 tells adding from overwriting: gradient accumulates into its argument, so
    // with no nodes the vector must come back as it was.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(3), gr = Eigen::VectorXd::Constant(3, 2.0);
    EXPECT_EQ(inertia->energy(x), 0.0);
    inertia->gradient(x, gr);
    EXPECT_EQ(gr, Eigen::VectorXd::Constant(3, 2.0));
    // Built with false, this assembler offers no accumulator for 3x3 blocks. That is an error only
    // for a term that has blocks to push.
    mpm_test::RecordingAssembler none(false);
    EXPECT_NO_THROW(inertia->hessian(x, none));  // N = 0: never asks

    MpmGrid full = predicted_grid(3, 2, mpm_test::solid_material());
    auto in2 = make_mpm_inertia_term(&full, 0);
    EXPECT_EQ(message_of([&] { in2->hessian(Eigen::VectorXd::Zero(3 * full.node_count), none); }),
              "EnergyTerm 'mpm.inertia' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
    auto el = mpm::make_elastic_term(MaterialModel::StableNeoHookean, true, &full, 0);
    EXPECT_EQ(message_of([&] { el->hessian(Eigen::VectorXd::Zero(3 * full.node_count), none); }),
              "EnergyTerm 'mpm.cdpi_elastic' wants a BlockSize=3 accumulator but the active Assembler doesn't expose "
              "one");
}

TEST(MpmNodeTerms, OffsetsFollowTheLayout) {
    MpmGrid g;
    StateLayout layout;
    // Four nodes with three unknowns each put the start of "mpm_grid" at 4 * 3 = 12. The terms
    // begin with offset 0, so the checks for 12 show that on_dofs_resized looked the block up.
    layout.add_block(StateBlock{"fem", 4, 3, BlockKind::Nodal, 1.0});
    layout.add_block(StateBlock{"mpm_grid", 2, 3, BlockKind::Nodal, 1.0});
    auto inertia = make_mpm_inertia_term(&g, 0);
    auto gravity = make_mpm_gravity_term(&g, 0);
    auto elastic = mpm::make_elastic_term(MaterialModel::QuadraticVolume, false, &g, 0);
    inertia->on_dofs_resized(layout);
    gravity->on_dofs_resized(layout);
    elastic->on_dofs_resized(layout);
    EXPECT_EQ(static_cast<MpmInertiaTerm&>(*inertia).offset(), 12);
    EXPECT_EQ(static_cast<MpmGravityTerm&>(*gravity).offset(), 12);
    EXPECT_EQ((static_cast<MpmCdpiElasticTerm<MaterialModel::QuadraticVolume>&>(*elastic).offset()), 12);
    // A layout without "mpm_grid" makes the lookup throw, and the term must keep its former offset
    // of 12.
    StateLayout other;
    EXPECT_THROW(inertia->on_dofs_resized(other), std::out_of_range);
    EXPECT_EQ(static_cast<MpmInertiaTerm&>(*inertia).offset(), 12);
}

TEST(CdpiElasticTerm, FactoryModels) {
    MpmGrid g;
    EXPECT_EQ(message_of([&] { mpm::make_elastic_term(MaterialModel::ARAP, true, &g, 0); }),
              "mpm::make_elastic_term: MPM does not support the arap material model");
    EXPECT_EQ(message_of([&] { mpm::make_elastic_term(MaterialModel::Corotational, true, &g, 0); }),
              "mpm::make_elastic_term: MPM does not support the corotational material model");
    // A value outside the enum takes another path than a known but unsupported model, and so gives
    // another message.
    EXPECT_EQ(message_of([&] { mpm::make_elastic_term(static_cast<MaterialModel>(-1), true, &g, 0); }),
              "constitutive: unknown MaterialModel");
    // The three rejected calls above must not have touched the grid; the flag changes only once a
    // term is really made.
    EXPECT_FALSE(g.has_elastic_term);
    auto t = mpm::make_elastic_term(MaterialModel::StableNeoHookean, true, &g, 0);
    EXPECT_TRUE(g.has_elastic_term);
    EXPECT_EQ(t->name(), "mpm.cdpi_elastic");
    EXPECT_EQ(t->capability_flag(), 1);
    // No particles: nothing to add, nothing pushed, no accumulator asked.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(3), gr = Eigen::VectorXd::Ones(3);
    EXPECT_EQ(t->energy(x), 0.0);
    t->gradient(x, gr);
    EXPECT_EQ(gr, Eigen::VectorXd::Ones(3));
    mpm_test::RecordingAssembler none(false);
    EXPECT_NO_THROW(t->hessian(x, none));
}

struct ModelCase {
    const char* label;
    MpmMaterial material;
};

// One solid and one fluid material, so that the tests looping over this list cover both elastic
// models used here.
std::vector<ModelCase> model_cases() {
    return {{"stable neo-Hookean", mpm_test::solid_material(3e3, 5e3)}, {"quadratic volume", mpm_test::fluid_material(4e3)}};
}

TEST(CdpiElasticTerm, MatchesFiniteDifferences) {
    for (const ModelCase& mc : model_cases()) {
        SCOPED_TRACE(mc.label);
        MpmGrid g = predicted_grid(7, 17, mc.material);
        // The false asks for the exact Hessian. A projected one may differ from the derivative of
        // the gradient and could not be compared with finite differences.
        auto t = mpm::make_elastic_term(mc.material.model, false, &g, offset);
        EXPECT_EQ(t->hessian_nnz_estimate(), g.stencil_block_total);
        const Eigen::VectorXd x = state_of(g, 1.0, 0.004, 5);
        const Eigen::VectorXd grad = term_gradient(*t, x);
        const Eigen::VectorXd fd = test::fd_gradient([&](const Eigen::VectorXd& y) { return t->energy(y); }, x, 1e-7);
        EXPECT_LT((grad - fd).norm(), 1e-6 * fd.norm());
        // Keeps the relative check above from passing on a state with hardly any force.
        EXPECT_GT(fd.norm(), 1.0);
        EXPECT_EQ(grad.head(offset), Eigen::VectorXd::Zero(offset));
        // Translation invariance: the node forces sum to zero.
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (int i = 0; i < g.node_count; ++i) sum += grad.segment<3>(offset + 3 * i);
        EXPECT_LT(sum.norm(), 1e-10 * grad.norm());

        mpm_test::RecordingAssembler a;
        t->hessian(x, a);
        // The number of blocks pushed must equal the estimate given before evaluation, not merely
        // stay below it.
        EXPECT_EQ(a.acc3.count, g.stencil_block_total);
        const Eigen::MatrixXd H = a.dense(x.size());
        const Eigen::MatrixXd fdH =
            test::fd_jacobian([&](const Eigen::VectorXd& y) { return term_gradient(*t, y); }, x, 1e-7);
        EXPECT_LT((H - fdH).norm(), 1e-5 * fdH.norm());
        EXPECT_LT((H - H.transpose()).norm(), 1e-10 * H.norm());
    }
}

TEST(CdpiElasticTerm, QuadraticVolumeIgnoresMu) {
    MpmGrid g = predicted_grid(5, 23, mpm_test::fluid_material(4e3));
    auto t = mpm::make_elastic_term(MaterialModel::QuadraticVolume, false, &g, offset);
    const Eigen::VectorXd x = state_of(g, 0.97, 0.003, 8);
    const double E = t->energy(x);
    const Eigen::VectorXd gr = term_gradient(*t, x);
    const Eigen::MatrixXd H = dense_hessian(*t, x);
    // mu is read from the stencils at evaluation time, so changing it here reaches the existing
    // term. The results must stay identical to the last digit, which shows that mu does not enter
    // this model at all.
    for (CdpiStencil& s : g.stencils) s.mu = 1e9;
    EXPECT_EQ(t->energy(x), E);
    EXPECT_EQ(term_gradient(*t, x), gr);
    EXPECT_EQ(dense_hessian(*t, x), H);
}

TEST(CdpiElasticTerm, RestStateHasNoEnergy) {
    for (const ModelCase& mc : model_cases()) {
        SCOPED_TRACE(mc.label);
        MpmGrid g = mpm_test::grid_of(mpm_test::random_particles(6, -0.1, 0.1, 4), mc.material,
                                      mpm_test::cdpi_config(0.1, 0.45), 2e-4);
        reset_node_fields(g, g.node_count);
        cdpi_particle_to_grid(g);
        // Creating the term first sets g.has_elastic_term before the stencils are built, the order
        // predicted_grid keeps by hand. No jitter is applied in this test, so the nodes stand at
        // rest.
        auto t = mpm::make_elastic_term(mc.material.model, true, &g, 0);
        build_cdpi_stencils(g);
        Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(g.node_positions.data(), 3 * g.node_count);
        EXPECT_NEAR(t->energy(x), 0.0, 1e-12);
        EXPECT_LT(term_gradient(*t, x).norm(), 1e-12);
        // A rigid translation keeps it at rest.
        for (int i = 0; i < g.node_count; ++i) x.segment<3>(3 * i) += Eigen::Vector3d(0.3, -0.1, 0.2);
        EXPECT_NEAR(t->energy(x), 0.0, 1e-12);
    }
}

// Smallest eigenvalue of the symmetric part of H. Eigen's self-adjoint solver reads only one
// triangle of its input, so averaging with the transpose keeps rounding differences between the
// two halves from being ignored.
double min_eigenvalue(const Eigen::MatrixXd& H) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(0.5 * (H + H.transpose()));
    return es.eigenvalues().minCoeff();
}

TEST(CdpiElasticTerm, ProjectedHessianIsNeverIndefinite) {
    const std::vector<double> scales{0.6, 0.9, 1.0, 1.3};
    for (const ModelCase& mc : model_cases()) {
        SCOPED_TRACE(mc.label);
        MpmGrid g = predicted_grid(6, 29, mc.material);
        auto projected = mpm::make_elastic_term(mc.material.model, true, &g, offset);
        auto exact = mpm::make_elastic_term(mc.material.model, false, &g, offset);
        bool exact_indefinite = false;
        for (double s : scales) {
            const Eigen::VectorXd x = state_of(g, s, 0.01, 11);
            const Eigen::MatrixXd H = dense_hessian(*projected, x);
            // The allowance scales with the norm of H, because an eigenvalue that should be zero
            // comes out as small noise of either sign.
            EXPECT_GE(min_eigenvalue(H), -1e-9 * H.norm()) << s;
            const Eigen::MatrixXd He = dense_hessian(*exact, x);
            // One indefinite state among the four scales is enough. The threshold is a thousand
            // times wider than the allowance above, so rounding alone does not count as
            // indefinite.
            exact_indefinite |= min_eigenvalue(He) < -1e-6 * He.norm();
        }
        EXPECT_TRUE(exact_indefinite);  // the projection has something to do
    }
}

}  // namespace
}  // namespace quoril

namespace quoril {
namespace {

// The transfers and terms give the same bits on one thread and on all of
// them, and so does a whole step of a body.
TEST(MpmDeterminism, ResultsDoNotDependOnTheThreadCount) {
    // Performs the whole computation under one thread limit and returns its numbers in a fixed
    // order. The cap lasts as long as the lambda's scope, so one run does not limit the next, and
    // the fixed seeds give each run the same input.
    auto run = [](int threads) {
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, threads);
        MpmGrid g = predicted_grid(3000, 61, mpm_test::solid_material());
        auto el = mpm::make_elastic_term(MaterialModel::StableNeoHookean, true, &g, offset);
        auto in = make_mpm_inertia_term(&g, offset);
        const Eigen::VectorXd x = state_of(g, 0.95, 0.004, 3);
        std::vector<double> out{el->energy(x), in->energy(x)};
        out.insert(out.end(), g.node_masses.begin(), g.node_masses.end());
        out.insert(out.end(), g.node_velocities.begin(), g.node_velocities.end());
        Eigen::VectorXd gr = term_gradient(*el, x);
        // Adds the inertia gradient on top of the elastic one, so one vector covers both terms.
        in->gradient(x, gr);
        out.insert(out.end(), gr.data(), gr.data() + gr.size());
        mpm_test::RecordingAssembler a;
        el->hessian(x, a);
        // Blocks are stored in the order recorded, so an order that varied with the threads would
        // show up as well as a changed value.
        for (std::int64_t k = 0; k < a.acc3.count; ++k)
            out.insert(out.end(), a.acc3.blocks[k].values.begin(), a.acc3.blocks[k].values.end());

        WorldConfig cfg;
        cfg.timestep = 0.01;
        World world = make_world(cfg);
        const Entity e = mpm::add_mpm_particles(world, mpm_test::random_particles(500, 0.0, 0.2, 4),
                                                mpm_test::solid_material(), mpm_test::cdpi_config(0.05, 0.5),
                                                1e-5, 0.0);
        MpmParticles& p = world.registry.get<MpmParticles>(e);
        // Uneven but repeatable velocities, so that the particles deform the body during the two
        // steps.
        for (std::size_t k = 0; k < p.velocities.size(); ++k) p.velocities[k] = std::sin(0.37 * k);
        world.step();
        world.step();
        const MpmParticles& after = world.registry.get<MpmParticles>(e);
        out.insert(out.end(), after.positions.begin(), after.positions.end());
        out.insert(out.end(), after.velocities.begin(), after.velocities.end());
        return out;
    };
    // The single-thread run is the reference. Vector equality allows no tolerance, and a NaN
    // anywhere would fail it too.
    const std::vector<double> one = run(1);
    EXPECT_TRUE(one == run(tbb::info::default_concurrency()));
    EXPECT_TRUE(one == run(3));
}

}  // namespace
}  // namespace quoril
