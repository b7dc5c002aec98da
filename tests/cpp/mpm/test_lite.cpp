/*
 * Checks the Lite fluid scheme from single transfers up to whole stepping worlds. The transfer
 * tests build a grid of particles, run the particle-to-grid step and compare node and cell fields
 * with sums or closed forms; the update tests then write a chosen motion into node_iterate and
 * call the grid-to-particle step, so the right answer is known without a solve. The elastic term
 * reads the cell stencils that the transfer leaves in the same MpmGrid, which is why particle
 * deformation has to be set before the transfer. The last group steps worlds and looks at stages,
 * logging, thread independence, free fall and contact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <algorithm>
#include <sstream>

#include <spdlog/spdlog.h>
#include <tbb/global_control.h>
#include <unsupported/Eigen/MatrixFunctions>

#include "test_support/log_capture.hpp"
#include "contact/contact_world.hpp"
#include "core/logger.hpp"
#include "core/newton_solver.hpp"
#include "core/nonlinear_solve_stage.hpp"
#include "core/sim_data_registry.hpp"
#include "mpm/center_elastic_term.hpp"
#include "mpm/lite_transfer.hpp"
#include "mpm/mpm_test_support.hpp"

namespace quoril {
namespace {

using test::LogCapture;

using mpm_test::dense_hessian;
using mpm_test::message_of;
using mpm_test::state_of;
using mpm_test::term_gradient;
using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

// Index in the state vector where the node unknowns begin. The Hessian test uses offset / 3 as a
// block index, so this must be a multiple of 3.
constexpr int offset = mpm_test::state_offset;

MpmConfig lite_config(double h = 0.1) {
    MpmConfig c;
    c.scheme = MpmScheme::Lite;
    c.cell_size = h;
    return c;
}

// Clears the node fields, then the mask, then transfers. The mask has to start at zero because the
// transfer marks the nodes to be held with ones, and marks from an earlier call would otherwise
// stay. No grid rebuild is requested here, so the nodes and cells already in g are used.
void predict(MpmGrid& g) {
    reset_node_fields(g, g.node_count);
    g.fixed_mask.assign(3 * static_cast<std::size_t>(g.node_count), 0);
    lite_particle_to_grid(g);
}

MpmGrid lite_grid(const Eigen::MatrixXd& X, double lam = 1e4, double volume = 2e-4, double dt = 0.01) {
    return mpm_test::grid_of(X, mpm_test::fluid_material(lam), lite_config(), volume, dt);
}

// Returns a copy, so a value read before an update stays valid after the arrays are overwritten.
// The index may be a particle or a node, as both are stored with three doubles each.
Vec3 vec(const std::vector<double>& v, int i) { return Eigen::Map<const Vec3>(v.data() + 3 * i); }
// Nine doubles per matrix in Eigen's default column-major order; the diagonal sits at entries 0, 4
// and 8 of each block.
Mat3 mat(const std::vector<double>& v, int i) { return Eigen::Map<const Mat3>(v.data() + 9 * i); }


// Makes F = cbrt(J) I, whose determinant is J. The real cube root also takes negative input, so J
// = -0.5 gives a matrix of determinant -0.5, and NaN passes straight through; the inversion test
// depends on both.
void set_isotropic_J(MpmGrid& g, int p, double J) {
    for (int e = 0; e < 9; ++e) g.deformation_gradients[9 * p + e] = 0.0;
    for (int a = 0; a < 3; ++a) g.deformation_gradients[9 * p + 4 * a] = std::cbrt(J);
}

TEST(LiteTransfer, SameJEverywhereGivesCellsOfThatJ) {
    // J and 1 - J give the same J (J - 1): 0.3 and 0.7 both give -0.21. Matching that product
    // alone cannot tell them apart, so the values below 1/2 check that cells land on the
    // particles' own J and not on its partner.
    for (double J : {0.05, 0.3, 0.5, 0.55, 0.8, 1.0, 1.25, 3.0}) {
        SCOPED_TRACE(J);
        MpmGrid g = lite_grid(mpm_test::random_particles(40, -0.15, 0.15, 3));
        for (int p = 0; p < g.particle_count; ++p) {
            // A sheared F of that determinant: the cells see only J.
            Mat3 F;
            F << 1.0, 0.2, 0.0, 0.0, 1.0, -0.1, 0.0, 0.0, 1.0;
            // The matrix above is upper triangular with a unit diagonal, so its determinant is 1;
            // scaling by cbrt(J) multiplies that by J.
            F *= std::cbrt(J);
            Eigen::Map<Mat3>(g.deformation_gradients.data() + 9 * p) = F;
        }
        predict(g);
        int with_volume = 0;
        for (int c = 0; c < g.cell_count; ++c) {
            const Mat3 Fc = mat(g.cell_deformation_gradients, c);
            // A cell that received no volume has nothing to average and is expected to hold the
            // identity.
            const double expect = g.cell_volumes[c] > 0.0 ? std::cbrt(J) : 1.0;
            with_volume += g.cell_volumes[c] > 0.0;
            // At J = 1/2 the square root turns round-off of about 1e-16 into an error of about
            // 1e-8, hence the looser 1e-7 there.
            EXPECT_LT((Fc - expect * Mat3::Identity()).norm(), J == 0.5 ? 1e-7 : 1e-13) << c;
            // J = 1/2 is the double root of the matched pressure: sqrt of D ~ 0.
            EXPECT_NEAR(Fc.determinant(), g.cell_volumes[c] > 0.0 ? J : 1.0, (J == 0.5 ? 1e-7 : 1e-12) * J);
        }
        // Guards against an empty pass: if no cell had volume, the loop would only have compared
        // identities.
        EXPECT_GT(with_volume, 4);
    }
}

// With one velocity v on all particles, the mass-weighted average at a node must be v again,
// whatever the weights are. Mass and volume are compared as totals, since the split over nodes and
// cells depends on where the particles lie.
TEST(LiteTransfer, MassMomentumAndWeights) {
    MpmGrid g = lite_grid(mpm_test::random_particles(30, -0.15, 0.15, 5));
    const Vec3 v(0.3, -1.2, 0.7);
    for (int p = 0; p < g.particle_count; ++p) Eigen::Map<Vec3>(g.velocities.data() + 3 * p) = v;
    predict(g);
    double particle_mass = 0.0, node_mass = 0.0, cell_mass = 0.0, cell_volume = 0.0, volume = 0.0;
    for (int p = 0; p < g.particle_count; ++p) {
        particle_mass += g.masses[p];
        volume += g.volumes[p];
        // The eight cell weights of a particle must add up to one; this is what makes the cell
        // masses and volumes sum to the particle totals below.
        double wsum = 0.0;
        for (int k = 0; k < 8; ++k) wsum += g.particle_cell_weights[8 * p + k];
        EXPECT_NEAR(wsum, 1.0, 1e-14);
        // A cell must exist for each of the eight slots, including those whose weight happens to
        // be zero.
        for (int k = 0; k < 8; ++k) EXPECT_GE(g.particle_cells[8 * p + k], 0);
    }
    for (double m : g.node_masses) node_mass += m;
    for (double m : g.cell_masses) cell_mass += m;
    for (double m : g.cell_volumes) cell_volume += m;
    EXPECT_NEAR(node_mass, particle_mass, 1e-12 * particle_mass);
    EXPECT_NEAR(cell_mass, particle_mass, 1e-12 * particle_mass);
    EXPECT_NEAR(cell_volume, volume, 1e-12 * volume);
    for (int n = 0; n < g.node_count; ++n) {
        // Held nodes are left out, because their velocity and predicted position need not follow
        // v.
        if (g.fixed_mask[3 * n]) continue;
        EXPECT_LT((vec(g.node_velocities, n) - v).norm(), 1e-12);
        EXPECT_LT((vec(g.predicted_positions, n) - vec(g.node_positions, n) - g.dt * v).norm(), 1e-12);
    }
    // The solve starts from the undisplaced nodes, not from the predicted positions. The update
    // tests rely on this when they leave nodes untouched.
    EXPECT_EQ(g.node_iterate, g.node_positions);
    // The stamp rises by one per transfer, so two transfers over the same grid can be told apart.
    EXPECT_EQ(g.transfer_stamp, 1u);
    predict(g);
    EXPECT_EQ(g.transfer_stamp, 2u);
}

TEST(LiteTransfer, ParticleAtACentreAndOnANode) {
    // Cell size 0.25 keeps the coordinates exact.
    auto one = [](double at) {
        Eigen::MatrixXd X(1, 3);
        X << at, at, at;
        MpmGrid g = mpm_test::grid_of(X, mpm_test::fluid_material(1e4), lite_config(0.25), 2e-4, 0.01);
        predict(g);
        return g;
    };
    // At the centre of cell (1, 1, 1): that cell takes everything.
    {
        // 0.375 is 1.5 cells of 0.25, the middle of cell 1, which spans 0.25 to 0.5. The offset to
        // the lower cell centre is exactly zero on each axis, so slot 0 gets weight 1 and the
        // comparisons can be exact.
        const MpmGrid g = one(0.375);
        int nonzero = 0;
        for (int k = 0; k < 8; ++k) nonzero += g.particle_cell_weights[k] != 0.0;
        EXPECT_EQ(nonzero, 1);
        const int c = g.particle_cells[0];
        EXPECT_EQ(g.particle_cell_weights[0], 1.0);
        EXPECT_EQ(unpack_cell_key(g.cell_keys[c]), (std::array<std::int32_t, 3>{1, 1, 1}));
        EXPECT_EQ(g.cell_masses[c], g.masses[0]);
        EXPECT_EQ(g.cell_volumes[c], g.volumes[0]);
        int fixed = 0, massless = 0;
        for (int n = 0; n < g.node_count; ++n) fixed += g.fixed_mask[3 * n];
        // The seven other cells are in the grid but carry no mass, and so keep the identity as
        // their deformation.
        for (int k = 1; k < 8; ++k) {
            massless += g.cell_masses[g.particle_cells[k]] == 0.0;
            EXPECT_EQ(mat(g.cell_deformation_gradients, g.particle_cells[k]), Mat3::Identity());
        }
        // The 2 x 2 x 2 cells have 3 x 3 x 3 = 27 nodes. Only the 8 corners of the one cell with
        // mass receive any, so the other 19 are held.
        EXPECT_EQ(fixed, 27 - 8);
        EXPECT_EQ(massless, 7);
    }
    // On a node: eight weights of 1/8, and each cell an eighth of the particle.
    {
        // 0.5 is the node between cells 1 and 2 on each axis. Each axis splits the weight in
        // halves, giving 0.5 cubed = 0.125 per cell, a value that binary floating point holds
        // exactly.
        const MpmGrid g = one(0.5);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(g.particle_cell_weights[k], 0.125);
            EXPECT_EQ(g.cell_volumes[g.particle_cells[k]], 0.125 * g.volumes[0]);
            EXPECT_EQ(g.cell_masses[g.particle_cells[k]], 0.125 * g.masses[0]);
        }
        EXPECT_EQ(unpack_cell_key(g.cell_keys[g.particle_cells[0]]), (std::array<std::int32_t, 3>{1, 1, 1}));
    }
}

TEST(LiteTransfer, SameResultForAnyThreadCount) {
    // Seeds are fixed, so the two runs differ only in the thread limit. The limit applies while
    // cap is alive, that is until the lambda returns, and thus covers the transfer.
    auto run = [](int threads) {
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, threads);
        MpmGrid g = lite_grid(mpm_test::random_particles(300, -0.3, 0.3, 9));
        std::mt19937 rng(2);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int p = 0; p < g.particle_count; ++p) {
            for (int a = 0; a < 3; ++a) g.velocities[3 * p + a] = u(rng);
            for (int e = 0; e < 9; ++e) g.affine_velocities[9 * p + e] = u(rng);
            set_isotropic_J(g, p, 1.0 + 0.2 * u(rng));
        }
        predict(g);
        return g;
    };
    // Compared bit for bit. Floating-point sums change with the order of addition, so the transfer
    // must add contributions in an order that does not depend on how work is divided among
    // threads.
    const MpmGrid a = run(1), b = run(3);
    EXPECT_EQ(a.node_masses, b.node_masses);
    EXPECT_EQ(a.node_velocities, b.node_velocities);
    EXPECT_EQ(a.cell_deformation_gradients, b.cell_deformation_gradients);
    EXPECT_EQ(a.cell_affine_velocities, b.cell_affine_velocities);
}

TEST(LiteTransfer, NonPositiveJIsResetToRestAndReportedOnce) {
    // NaN is in the list because it fails every ordered comparison: a test written as J <= 0 would
    // let it through, while one that demands J > 0 catches it.
    for (double J : {0.0, -0.5, std::nan("")}) {
        SCOPED_TRACE(J);
        MpmGrid g = lite_grid(mpm_test::random_particles(5, -0.1, 0.1, 4));
        set_isotropic_J(g, 3, J);
        set_isotropic_J(g, 4, J);
        // A valid compressed particle next to the bad ones; its deformation must survive the
        // resets.
        set_isotropic_J(g, 1, 0.9);
        LogCapture log;
        predict(g);
        // A match at position 0 means the log begins with this text. Particles 3 and 4 are both
        // bad, and the single message has to name the lower index.
        EXPECT_EQ(log.text().rfind("[warning] MPM Lite transfer: particle 3 has J = det F = ", 0), 0u) << log.text();
        EXPECT_EQ(log.lines(), 1);
        EXPECT_EQ(mat(g.deformation_gradients, 3), Mat3::Identity());
        EXPECT_EQ(mat(g.deformation_gradients, 4), Mat3::Identity());
        EXPECT_NEAR(mat(g.deformation_gradients, 1).determinant(), 0.9, 1e-15);
        EXPECT_EQ(g.transfer_stamp, 1u);
        // Reported once per body: a later inversion is reset silently.
        set_isotropic_J(g, 0, -1.0);
        // The same grid stays silent now, while the fresh grid of each pass through the loop
        // reports again, so the memory of having reported lasts as long as one grid.
        predict(g);
        EXPECT_EQ(log.lines(), 1);
        EXPECT_EQ(mat(g.deformation_gradients, 0), Mat3::Identity());
    }
}

// Gives the nodes the displacement dt (A X + c). Interpolation that reproduces linear fields must
// then return the velocity A x + c at each particle and A as its affine velocity, up to round-off.
TEST(LiteUpdate, LinearNodeVelocityGivesItsGradient) {
    MpmGrid g = lite_grid(mpm_test::random_particles(20, -0.15, 0.15, 6));
    predict(g);
    Mat3 A;
    A << 0.3, -0.2, 0.1, 0.5, -0.4, 0.2, 0.0, 0.1, 0.25;
    const Vec3 c(0.1, -0.3, 0.2);
    for (int n = 0; n < g.node_count; ++n)
        Eigen::Map<Vec3>(g.node_iterate.data() + 3 * n) = vec(g.node_positions, n) + g.dt * (A * vec(g.node_positions, n) + c);
    // Saved before the update, which overwrites positions and deformation in place. The expected
    // velocity is the field at the old position, not at the moved one.
    std::vector<Vec3> x0;
    std::vector<Mat3> F0;
    for (int p = 0; p < g.particle_count; ++p) {
        x0.push_back(vec(g.positions, p));
        F0.push_back(mat(g.deformation_gradients, p));
    }
    lite_grid_to_particle(g);
    for (int p = 0; p < g.particle_count; ++p) {
        const Vec3 v = A * x0[p] + c;
        EXPECT_LT((vec(g.velocities, p) - v).norm(), 1e-12);
        EXPECT_LT((mat(g.affine_velocities, p) - A).norm(), 1e-12);
        // A fluid keeps only its volume ratio.
        const double J = (Mat3::Identity() + g.dt * A).determinant() * F0[p].determinant();
        // The shear in A must leave no trace: only the determinant is carried on, as a multiple of
        // the identity.
        EXPECT_LT((mat(g.deformation_gradients, p) - std::cbrt(J) * Mat3::Identity()).norm(), 1e-12);
        EXPECT_LT((vec(g.positions, p) - (x0[p] + g.dt * v)).norm(), 1e-14);
    }
}

// A step that would squeeze particles below half their volume, or through
// zero: J follows the exact flow, det exp(dt A), and stays positive; just
// above half, the plain step det(I + dt A) is kept.
TEST(LiteUpdate, AStepSqueezingBelowHalfFollowsTheExactFlow) {
    Mat3 shear = Mat3::Zero();
    shear(0, 1) = 0.4;
    for (double c : {0.1, 0.3, 1.0, 1.6}) {  // (1 - c)^3: 0.729, 0.343, 0 and -0.216 of the volume
        SCOPED_TRACE(c);
        MpmGrid g = lite_grid(mpm_test::random_particles(12, -0.15, 0.15, 17));
        predict(g);
        // With this A, I + dt A is (1 - c) I + shear, which is triangular, so its determinant is
        // (1 - c) cubed and the shear does not change it.
        const Mat3 A = (-c * Mat3::Identity() + shear) / g.dt;
        for (int n = 0; n < g.node_count; ++n)
            Eigen::Map<Vec3>(g.node_iterate.data() + 3 * n) = vec(g.node_positions, n) + g.dt * A * vec(g.node_positions, n);
        const std::vector<double> F0 = g.deformation_gradients;
        lite_grid_to_particle(g);
        const Mat3 step = Mat3::Identity() + g.dt * A;
        // The determinant of exp(M) is exp(tr M). For c = 0.1 the plain 0.729 is kept; for c = 0.3
        // the plain 0.343 is below one half, so exp(-0.9) = 0.407 is used; for c = 1.6 the plain
        // value is negative, but exp(-4.8) = 0.0082 is not.
        const Mat3 expected = step.determinant() >= 0.5 ? step : Mat3((g.dt * A).exp());
        for (int p = 0; p < g.particle_count; ++p) {
            const double J = expected.determinant() * mat(F0, p).determinant();
            EXPECT_LT((mat(g.deformation_gradients, p) - std::cbrt(J) * Mat3::Identity()).norm(), 1e-12) << p;
            EXPECT_GT(mat(g.deformation_gradients, p).determinant(), 0.0);
        }
    }
}

// A steady stretching flow that keeps every volume: stretch e^k along one
// axis, squeeze e^-k along another, both askew to the grid. Carried as a
// full matrix, F after n steps has condition number e^(2nk) and its
// determinant is round-off long before 150 steps; the volume ratio must stay 1.
TEST(LiteUpdate, AVolumeKeepingStretchKeepsJAtOne) {
    MpmGrid g = lite_grid(mpm_test::random_particles(12, -0.15, 0.15, 23));
    predict(g);
    const Mat3 R = Eigen::AngleAxisd(0.7, Vec3(1.0, 2.0, 3.0).normalized()).toRotationMatrix();
    // Over 150 steps the full matrix would reach a condition number of e^90, about 1e39. Double
    // precision is used up at around 1e16, after some 60 steps.
    const double k = 0.3;
    const Mat3 step = R * Vec3(std::exp(k), std::exp(-k), 1.0).asDiagonal() * R.transpose();
    // Any error in this determinant is multiplied in 150 times below, so the test stops here if
    // the step itself does not keep volume.
    ASSERT_NEAR(step.determinant(), 1.0, 1e-14);
    for (int n = 0; n < g.node_count; ++n)
        Eigen::Map<Vec3>(g.node_iterate.data() + 3 * n) = step * vec(g.node_positions, n);
    // Only the grid-to-particle half is repeated. The test sets neither the grid nor the node
    // motion again, so each call applies the same step and multiplies J by one.
    for (int s = 0; s < 150; ++s) lite_grid_to_particle(g);
    for (int p = 0; p < g.particle_count; ++p) EXPECT_NEAR(mat(g.deformation_gradients, p).determinant(), 1.0, 1e-12) << p;
}

TEST(LiteUpdate, NodesLeftInPlaceChangeNothing) {
    MpmGrid g = lite_grid(mpm_test::random_particles(10, -0.1, 0.1, 8));
    predict(g);
    const std::vector<double> x0 = g.positions, F0 = g.deformation_gradients;
    // No node was moved after the transfer, so the displacements are exactly zero and the results
    // can be compared without a tolerance.
    lite_grid_to_particle(g);
    EXPECT_EQ(g.positions, x0);
    EXPECT_EQ(g.deformation_gradients, F0);
    for (double v : g.velocities) EXPECT_EQ(v, 0.0);
    for (double v : g.affine_velocities) EXPECT_EQ(v, 0.0);
}

// ---- the cell-centred elastic term ---------------------------------------------------------------------------------

MpmGrid predicted_lite_grid(int n, unsigned seed, double spread = 0.15) {
    MpmGrid g = lite_grid(mpm_test::random_particles(n, -0.15, 0.15, seed), 4e3);
    std::mt19937 rng(seed + 3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Draws J evenly from 1 - spread to 1 + spread, 0.85 to 1.15 by default; a spread of zero
    // gives J = 1 for each particle, the rest state. It comes before the transfer because the
    // cells take their deformation from the particles there.
    for (int p = 0; p < g.particle_count; ++p) set_isotropic_J(g, p, 1.0 - spread + 2.0 * spread * u(rng));
    predict(g);
    return g;
}

TEST(CenterElasticTerm, FactoryModels) {
    MpmGrid g;
    auto t = make_center_elastic_term(MaterialModel::QuadraticVolume, true, &g, 9);
    EXPECT_EQ(t->name(), "mpm.center_elastic");
    EXPECT_EQ(t->capability_flag(), 1);
    EXPECT_EQ(dynamic_cast<MpmCenterElasticTerm&>(*t).offset(), 9);
    EXPECT_TRUE(dynamic_cast<MpmCenterElasticTerm&>(*t).project());
    // Known models that this scheme does not support must be refused by name, so each is paired
    // with the word expected in the message.
    const std::pair<MaterialModel, const char*> refused[] = {{MaterialModel::StableNeoHookean, "stable_neohookean"},
                                                             {MaterialModel::Corotational, "corotational"},
                                                             {MaterialModel::StableFung, "stable_fung"},
                                                             {MaterialModel::NeohookeanBW, "neohookean_bw"},
                                                             {MaterialModel::ARAP, "arap"}};
    for (const auto& [model, word] : refused)
        EXPECT_EQ(message_of([&] { make_center_elastic_term(model, true, &g, 0); }),
                  std::string("the MPM Lite scheme supports only the QuadraticVolume (fluid) material model, not ") +
                      word + "; use MpmScheme.Cdpi for an elastic solid");
    // Integers that name no model at all get a different message from the known but refused
    // models.
    for (int bad : {6, -1})
        EXPECT_EQ(message_of([&] { make_center_elastic_term(static_cast<MaterialModel>(bad), true, &g, 0); }),
                  "constitutive: unknown MaterialModel");
}

// Uses the term without projection, since a projected Hessian is no longer the derivative of the
// gradient and could not match differences.
TEST(CenterElasticTerm, MatchesFiniteDifferences) {
    MpmGrid g = predicted_lite_grid(6, 17);
    auto t = make_center_elastic_term(MaterialModel::QuadraticVolume, false, &g, offset);
    // Eight corners per cell give 8 x 8 = 64 node pairs, and each pair is one 3 x 3 block.
    EXPECT_EQ(t->hessian_nnz_estimate(), 64 * g.cell_count);
    const Eigen::VectorXd x = state_of(g, 1.0, 0.004, 5);
    const Eigen::VectorXd grad = term_gradient(*t, x);
    const Eigen::VectorXd fd = test::fd_gradient([&](const Eigen::VectorXd& y) { return t->energy(y); }, x, 1e-7);
    EXPECT_LT((grad - fd).norm(), 1e-6 * fd.norm());
    // Makes sure the state is strained enough for the relative comparison above to mean something.
    EXPECT_GT(fd.norm(), 1e-3);
    // The term may write only to its own range; entries ahead of the offset stay zero.
    EXPECT_EQ(grad.head(offset), Eigen::VectorXd::Zero(offset));
    Vec3 sum = Vec3::Zero();
    for (int i = 0; i < g.node_count; ++i) sum += grad.segment<3>(offset + 3 * i);
    // Shifting all nodes together does not change the energy, so the nodal gradients must cancel.
    EXPECT_LT(sum.norm(), 1e-10 * grad.norm());

    mpm_test::RecordingAssembler a;
    a.acc3.reserve_hessian_blocks(5);  // blocks already there stay first
    t->hessian(x, a);
    EXPECT_EQ(a.acc3.count, 5 + 64 * g.cell_count);
    for (int c = 0; c < g.cell_count; ++c)
        for (int k = 0; k < 64; ++k) {
            // Cell c owns the 64 blocks from 5 + 64 c on, with the row corner running slowest. For
            // c = 2 and k = 19 that is block 152, coupling corner 2 (19 / 8) with corner 3 (19 %
            // 8).
            const auto& b = a.acc3.blocks[static_cast<std::size_t>(5 + 64 * c + k)];
            EXPECT_EQ(b.row, offset / 3 + g.cell_nodes[8 * c + k / 8]);
            EXPECT_EQ(b.col, offset / 3 + g.cell_nodes[8 * c + k % 8]);
        }
    // The five blocks reserved beforehand do not belong to the term; their rows are set to -1
    // before the dense matrix is put together.
    a.acc3.blocks[0].row = a.acc3.blocks[1].row = a.acc3.blocks[2].row = a.acc3.blocks[3].row = a.acc3.blocks[4].row = -1;
    const Eigen::MatrixXd H = a.dense(x.size());
    const Eigen::MatrixXd fdH =
        test::fd_jacobian([&](const Eigen::VectorXd& y) { return term_gradient(*t, y); }, x, 1e-7);
    EXPECT_LT((H - fdH).norm(), 1e-5 * fdH.norm());
    EXPECT_LT((H - H.transpose()).norm(), 1e-10 * H.norm());
}

TEST(CenterElasticTerm, RestCompressionAndMu) {
    // Undeformed particles: no energy at the grid positions.
    MpmGrid g = predicted_lite_grid(8, 21, 0.0);
    auto t = make_center_elastic_term(MaterialModel::QuadraticVolume, true, &g, 0);
    Eigen::VectorXd X = Eigen::Map<const Eigen::VectorXd>(g.node_positions.data(), 3 * g.node_count);
    EXPECT_NEAR(t->energy(X), 0.0, 1e-14);
    EXPECT_LT(term_gradient(*t, X).norm(), 1e-12);

    // Compressed particles push every corner of their cells outward.
    for (int p = 0; p < g.particle_count; ++p) set_isotropic_J(g, p, 0.9);
    // Changing the particles alone does not reach the term. The transfer has to run again to
    // refresh the cell stencils, which the same term object then reads through its pointer to g.
    predict(g);
    X = Eigen::Map<const Eigen::VectorXd>(g.node_positions.data(), 3 * g.node_count);
    EXPECT_GT(t->energy(X), 0.0);
    const Eigen::VectorXd grad = term_gradient(*t, X);
    const double E = t->energy(X);
    const Eigen::MatrixXd H = dense_hessian(*t, X);
    for (int c = 0; c < g.cell_count; ++c) {
        if (g.cell_volumes[c] == 0.0) continue;
        double xc[3];
        const auto ijk = unpack_cell_key(g.cell_keys[c]);
        for (int a = 0; a < 3; ++a) xc[a] = (ijk[a] + 0.5) * g.cell_size;
        for (int i = 0; i < 8; ++i) {
            const int n = g.cell_nodes[8 * c + i];
            // Points from the cell centre, at index + 0.5 cells on each axis, to the corner.
            const Vec3 out = vec(g.node_positions, n) - Vec3(xc[0], xc[1], xc[2]);
            // The cell's own share of the force on the node points outward.
            CenterStencil st = g.center_stencils[c];
            const Vec3 gi(st.slot_vectors[i][0], st.slot_vectors[i][1], st.slot_vectors[i][2]);
            const double J = 0.9;
            // Minus the energy gradient at this corner, with F = cbrt(J) I, so that its inverse
            // transpose is I / cbrt(J). For J = 0.9 the factor (J - 1) J is -0.09; the two minus
            // signs cancel and the force follows the slot vector, outward. For J > 1 it would
            // point inward.
            const Vec3 force = -(st.volume * st.lam * (J - 1.0) * J) * Mat3(Mat3::Identity() / std::cbrt(J)) * gi;
            EXPECT_GT(force.dot(out), 0.0);
        }
    }
    // mu is not read.
    for (CenterStencil& s : g.center_stencils) s.mu = 1e9;
    // Exact equality, because the huge mu must not enter the arithmetic at all.
    EXPECT_EQ(t->energy(X), E);
    EXPECT_EQ(term_gradient(*t, X), grad);
    EXPECT_EQ(dense_hessian(*t, X), H);
}

// Projection must remove negative curvature, empty input must leave everything alone, and cells
// without volume must still fill their slots.
TEST(CenterElasticTerm, ProjectionEmptyGridAndZeroVolume) {
    MpmGrid g = predicted_lite_grid(6, 29);
    auto projected = make_center_elastic_term(MaterialModel::QuadraticVolume, true, &g, offset);
    auto exact = make_center_elastic_term(MaterialModel::QuadraticVolume, false, &g, offset);
    bool exact_indefinite = false;
    for (double s : {0.6, 0.9, 1.0, 1.3}) {
        const Eigen::VectorXd x = state_of(g, s, 0.01, 11);
        const Eigen::MatrixXd H = dense_hessian(*projected, x);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H);
        // The bound scales with the norm of H, since eigenvalues that should be zero come out as
        // small numbers of either sign.
        EXPECT_GE(es.eigenvalues().minCoeff(), -1e-9 * H.norm()) << s;
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ee(dense_hessian(*exact, x));
        exact_indefinite |= ee.eigenvalues().minCoeff() < -1e-6 * ee.eigenvalues().cwiseAbs().maxCoeff();
    }
    // At least one of the states must make the exact Hessian indefinite; otherwise the check on
    // the projected one would hold without any projection.
    EXPECT_TRUE(exact_indefinite);

    // Cells of zero volume push zero blocks.
    const Eigen::VectorXd x = state_of(g, 1.05, 0.01, 3);
    mpm_test::RecordingAssembler a;
    projected->hessian(x, a);
    for (int c = 0; c < g.cell_count; ++c) {
        // Such cells still push their 64 blocks, which keeps the index 64 c + k valid for the
        // cells after them.
        if (g.cell_volumes[c] != 0.0) continue;
        for (int k = 0; k < 64; ++k)
            for (double v : a.acc3.blocks[static_cast<std::size_t>(64 * c + k)].values) EXPECT_EQ(v, 0.0);
    }

    MpmGrid empty;
    auto t = make_center_elastic_term(MaterialModel::QuadraticVolume, true, &empty, 0);
    Eigen::VectorXd y = Eigen::VectorXd::Constant(3, 0.5), gr = Eigen::VectorXd::Constant(3, 2.0);
    EXPECT_EQ(t->energy(y), 0.0);
    t->gradient(y, gr);
    // The gradient is added to what the vector holds: starting from 2.0, an empty grid must leave
    // 2.0 and not clear it to zero.
    EXPECT_EQ(gr, Eigen::VectorXd::Constant(3, 2.0));
    mpm_test::RecordingAssembler none(false);
    EXPECT_NO_THROW(t->hessian(y, none));  // no accumulator asked for
    mpm_test::RecordingAssembler missing(false);
    // With cells present the accumulator is needed, and the error has to name the term that asked
    // for it.
    EXPECT_NE(message_of([&] { projected->hessian(x, missing); }).find("'mpm.center_elastic'"), std::string::npos);
}

// ---- Lite bodies in a world ----------------------------------------------------------------------------------------

WorldConfig tight_config(double dt, std::array<double, 3> gravity) {
    WorldConfig c;
    c.timestep = dt;
    c.gravity = gravity;
    // Tight enough that solver error stays below the 1e-9 to 1e-12 tolerances of the tests that
    // compare with closed forms.
    c.newton.tolerance = 1e-10;
    c.newton.max_iters = 50;
    return c;
}

// Lists the terms in the order the solver holds them. The cast to a reference throws if the stage
// runs another kind of solver, so a wrong setup fails instead of giving an empty list.
std::vector<std::string> term_names(World& world) {
    std::vector<std::string> out;
    auto& solver = dynamic_cast<NewtonSolver&>(mpm_test::simulator_of(world).nonlinear_stage()->solver());
    for (const auto& t : solver.terms()) out.emplace_back(t->name());
    return out;
}

TEST(LiteSimulation, StagesTermsAndRefusedSolid) {
    World world = make_world(tight_config(0.01, {0.0, 0.0, -9.81}));
    mpm::add_mpm_particles(world, mpm_test::particle_block(3, 3, 3, 0.05, {0.01, 0.02, 0.5}),
                           mpm_test::fluid_material(), lite_config(0.1), 1.25e-4, 0.0);
    world.step();
    std::vector<std::string> stages;
    for (const auto& s : mpm_test::simulator_of(world).stages()) stages.emplace_back(s->name());
    EXPECT_EQ(stages, (std::vector<std::string>{"mpm.lite_predictor", "nonlinear_solve", "mpm.lite_integrate",
                                                "mpm.sync_out"}));
    EXPECT_EQ(term_names(world), (std::vector<std::string>{"mpm.inertia", "mpm.gravity", "mpm.center_elastic"}));

    // A Lite solid is refused at the call: the world keeps only what it had and steps on.
    World solid = make_world(tight_config(0.01, {0.0, 0.0, -9.81}));
    const Entity control = mpm::add_mpm_particles(solid, mpm_test::particle_block(2, 2, 2, 0.05, {0.0, 0.0, 0.5}),
                                                  mpm_test::fluid_material(), lite_config(0.1), 1.25e-4, 0.0);
    // Counted before the refused call, so that a half-created body left in the registry would show
    // up as a difference.
    const std::size_t alive = solid.registry.alive();
    EXPECT_EQ(message_of([&] {
                  mpm::add_mpm_particles(solid, mpm_test::particle_block(2, 2, 2, 0.05, {1.0, 0.0, 0.0}),
                                         mpm_test::solid_material(), lite_config(0.1), 1.25e-4, 0.0);
              }),
              "the MPM Lite scheme supports only the QuadraticVolume (fluid) material model, not stable_neohookean; "
              "use MpmScheme.Cdpi for an elastic solid");
    EXPECT_EQ(solid.registry.alive(), alive);
    const double z0 = solid.registry.get<MpmParticles>(control).positions[2];
    solid.step();
    EXPECT_LT(solid.registry.get<MpmParticles>(control).positions[2], z0);
}

TEST(LiteSimulation, AnInvertedParticleIsReportedOnceAndTheWorldKeepsStepping) {
    World world = make_world(tight_config(0.01, {0.0, 0.0, -9.81}));
    const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(3, 3, 3, 0.025, {0.0, 0.0, 0.5}),
                                            mpm_test::fluid_material(), lite_config(0.05), 1.5e-5, 0.0);
    MpmParticles& p = world.registry.get<MpmParticles>(e);
    // Sets the diagonal entries of particle 5 to -1, which gives the determinant of -1 quoted in
    // the expected message.
    for (int a = 0; a < 3; ++a) p.deformation_gradients[9 * 5 + 4 * a] = -1.0;
    LogCapture log;
    // Each step adds g dt to the velocity and then moves by the new velocity, so three steps drop
    // a particle by (1 + 2 + 3) g dt^2; this is the 6.0 in the height check below.
    for (int n = 0; n < 3; ++n) world.step();
    // The whole log of all three steps is compared, so a second message in a later step would fail
    // here too.
    EXPECT_EQ(log.text(),
              "[warning] MPM Lite transfer: particle 5 has J = det F = -1; its deformation is reset to the identity "
              "(further such particles are reset without a message)\n");
    const MpmGrid& g = *world.simulator_data()->find<MpmGrid>();
    EXPECT_GT(mat(g.deformation_gradients, 5).determinant(), 0.0);
    // Back at rest, the particle falls freely with the others.
    EXPECT_NEAR(world.registry.get<MpmParticles>(e).positions[3 * 5 + 2], 0.5 - 9.81 * 0.01 * 0.01 * 6.0, 1e-9);
}

TEST(LiteSimulation, StepsAreTheSameForAnyThreadCount) {
    auto run = [](int threads) {
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, threads);
        World world = make_world(tight_config(0.01, {0.0, 0.0, -9.81}));
        const Entity e = mpm::add_mpm_particles(world, mpm_test::random_particles(200, -0.1, 0.1, 12),
                                                mpm_test::fluid_material(5e4), lite_config(0.04), 1e-5, 0.0);
        MpmParticles& p = world.registry.get<MpmParticles>(e);
        for (int i = 0; i < p.count(); ++i) {
            // Velocity (-3y, 3x) is a rigid spin about the z axis, which puts affine motion into
            // the steps besides the fall.
            p.velocities[3 * i] = -3.0 * p.positions[3 * i + 1];
            p.velocities[3 * i + 1] = 3.0 * p.positions[3 * i];
            // Diagonals from 0.97 to 0.976 in seven levels, so J lies between about 0.913 and
            // 0.930. The uneven compression makes the elastic forces differ from cell to cell.
            for (int a = 0; a < 3; ++a) p.deformation_gradients[9 * i + 4 * a] = 0.97 + 0.001 * (i % 7);
        }
        for (int n = 0; n < 3; ++n) world.step();
        // Returns a copy of the particle data, as the world ends with the lambda.
        return world.registry.get<MpmParticles>(e);
    };
    const MpmParticles one = run(1), many = run(4);
    EXPECT_EQ(one.positions, many.positions);
    EXPECT_EQ(one.velocities, many.velocities);
    EXPECT_EQ(one.affine_velocities, many.affine_velocities);
}

TEST(LiteSimulation, FreeFallIsExact) {
    const double dt = 0.01;
    const std::array<double, 3> g{0.5, -1.0, -9.81};
    World world = make_world(tight_config(dt, g));
    const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(4, 4, 4, 0.025, {0.0131, 0.0217, 0.5173}),
                                            mpm_test::fluid_material(1e5), lite_config(0.05), 0.025 * 0.025 * 0.025,
                                            0.0);
    const std::vector<double> x0 = world.registry.get<MpmParticles>(e).positions;
    for (int n = 1; n <= 6; ++n) {
        world.step();
        const MpmParticles& p = world.registry.get<MpmParticles>(e);
        // The velocity after step k is k g dt, and the position moves by that new velocity, so the
        // drop is g dt^2 (1 + ... + n). For n = 3 this is 6 g dt^2, against 4.5 g dt^2 for the
        // continuous parabola: exact here means exact for the time stepping.
        const double drop = dt * dt * n * (n + 1) / 2.0;
        for (int i = 0; i < p.count(); ++i)
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(p.positions[3 * i + a], x0[3 * i + a] + g[a] * drop, 1e-12);
                EXPECT_NEAR(p.velocities[3 * i + a], g[a] * dt * n, 1e-10);
            }
    }
}

TEST(LiteSimulation, ColumnInABoxSettlesWithoutCrossingTheFloor) {
    // A 0.1 m x 0.1 m column of fluid, 0.15 m tall, in a box of frictionless
    // planes: it compresses a little under its weight and comes to rest.
    const double s = 0.025, dt = 0.01;
    WorldConfig cfg;
    cfg.timestep = dt;
    World world = make_world(cfg);
    MpmConfig mc = lite_config(0.05);
    mc.particle_contact_radius = 0.005;
    // Centres run from 0.0125 to 0.0875 across and up to 0.1375 in height, so each starts half a
    // spacing inside the 0.1 x 0.1 x 0.15 column.
    const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(4, 4, 6, s, {0.0125, 0.0125, 0.0125}),
                                            mpm_test::fluid_material(2e5), mc, s * s * s, 0.0);
    contact::Config cc;
    cc.dhat = 0.003;
    contact::enable(world, cc);
    contact::add_plane(world, Vec3::Zero(), Vec3::UnitZ());
    contact::add_plane(world, Vec3::Zero(), Vec3::UnitX());
    contact::add_plane(world, Vec3::Zero(), Vec3::UnitY());
    // The normals of these two planes are reversed so that they point into the box, like those of
    // the planes through the origin.
    contact::add_plane(world, Vec3(0.1, 0.1, 0.0), -Vec3::UnitX());
    contact::add_plane(world, Vec3(0.1, 0.1, 0.0), -Vec3::UnitY());
    // lowest is kept over all steps, to catch a brief dip through the floor. top and speed are
    // cleared in each step, so after the loop they describe the settled state only.
    double lowest = 1.0, top = 0.0, speed = 0.0;
    for (int n = 0; n < 40; ++n) {
        world.step();
        const MpmParticles& p = world.registry.get<MpmParticles>(e);
        top = 0.0;
        speed = 0.0;
        for (int i = 0; i < p.count(); ++i) {
            lowest = std::min(lowest, p.positions[3 * i + 2]);
            top = std::max(top, p.positions[3 * i + 2]);
            for (int a = 0; a < 2; ++a) {
                EXPECT_GT(p.positions[3 * i + a], 0.0);
                EXPECT_LT(p.positions[3 * i + a], 0.1);
            }
            speed = std::max(speed, vec(p.velocities, i).norm());
        }
    }
    EXPECT_GT(lowest, 0.005);  // the particle radius stays clear of the floor
    // The particles spread to the side walls (0.008 m away), so the column
    // ends lower, but it keeps its volume: every particle's J stays near 1.
    EXPECT_LT(top, 0.1375);
    // A lower bound as well, so that a column that lost its height altogether would not pass as
    // settled.
    EXPECT_GT(top, 0.1);
    EXPECT_LT(speed, 0.01);
    const MpmGrid& g = *world.simulator_data()->find<MpmGrid>();
    // Allows a volume change of two percent per particle, which leaves room for the compression
    // under the column's own weight.
    for (int p = 0; p < g.particle_count; ++p) EXPECT_NEAR(mat(g.deformation_gradients, p).determinant(), 1.0, 0.02);
}

}  // namespace
}  // namespace quoril
