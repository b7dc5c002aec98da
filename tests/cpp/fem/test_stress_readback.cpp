/*
 * Checks the von Mises stress and strain energy density read back from hex bodies. Most tests
 * write deformed positions straight into the registry, without stepping, then read values per
 * element or per node and compare them with closed forms for the material models. The boolean
 * passed to the readers chooses between the body's own parameters (false) and unit moduli (true).
 * Element readings come with weights, which the nodal recovery uses to average over the elements
 * sharing a node. The last tests cover collapsed and inverted elements, repeatability and refused
 * bodies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <Eigen/Geometry>

#include "fem/fem_test_util.hpp"
#include "fem/readback_constitutive.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "fem/stress_readback.hpp"

namespace quoril {
namespace {

using MM = MaterialModel;
using test::expect_throw_message;
using test::make_bare_world;

// The first number is mu and the second lam. They differ, so swapping them would change the
// expected values.
const LameParams lame{3.0, 5.0};
const FungParams fung{3.0, 5.0, 0.7, 1.3};

// One body of every model on the same mesh.
std::vector<Entity> add_all_models(World& world, const HexMesh& mesh) {
    // The order is relied on elsewhere: one test indexes this list by the numeric value of
    // MaterialModel, others treat index 2 as StableFung, and the expected densities of the stretch
    // test are listed in the same order. Keep them in step when adding a model.
    return {fem::add_hex_solid(world, mesh, StableNeoHookean(lame), 1.0),
            fem::add_hex_solid(world, mesh, Corotational(lame), 1.0),
            fem::add_hex_solid(world, mesh, StableFung(fung), 1.0),
            fem::add_hex_solid(world, mesh, NeohookeanBW(lame), 1.0),
            fem::add_hex_solid(world, mesh, ARAP(lame), 1.0),
            fem::add_hex_solid(world, mesh, QuadraticVolume(lame), 1.0)};
}

// Maps from the rest positions and not from the current ones, so a second call replaces the first
// deformation instead of adding to it. It writes the component directly and therefore skips the
// checks of the affine transform.
void map_positions(World& world, Entity body, const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& f) {
    RowMatX3d& p = world.registry.get<Positions>(body).value;
    const RowMatX3d& X = world.registry.get<RestPositions>(body).value;
    for (Eigen::Index i = 0; i < p.rows(); ++i) {
        const Eigen::Vector3d rest = X.row(i).transpose();
        const Eigen::Vector3d mapped = f(rest);
        p.row(i) = mapped.transpose();
    }
}

// P is the derivative of psi for every model (central differences).
template <MM M>
void expect_stress_is_energy_derivative(const typename MaterialModelTraits<M>::Params& p) {
    Mat3 F;
    // The determinant is about 1.135, so the logarithm in NeohookeanBW is defined. The matrix is
    // not symmetric, which lets a transposed stress show up as a mismatch.
    F << 1.1, 0.2, -0.1, 0.05, 0.9, 0.15, -0.2, 0.1, 1.2;
    const Mat3 P = fem::stress::point_stress<M>(F, p);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Mat3 Fp = F, Fm = F;
            Fp(i, j) += 1e-6;
            Fm(i, j) -= 1e-6;
            // The error of a central difference shrinks with the square of the step, about 1e-12
            // here, while rounding in the energies contributes roughly 1e-16 / 1e-6 = 1e-10. Both
            // stay well within the tolerance.
            const double fd = (fem::stress::point_energy_density<M>(Fp, p) - fem::stress::point_energy_density<M>(Fm, p)) / 2e-6;
            EXPECT_NEAR(P(i, j), fd, 1e-6 * (1 + std::abs(fd))) << static_cast<int>(M) << " " << i << j;
        }
}

TEST(StressReadback, StressIsTheEnergyDerivative) {
    expect_stress_is_energy_derivative<MM::StableNeoHookean>(lame);
    expect_stress_is_energy_derivative<MM::Corotational>(lame);
    expect_stress_is_energy_derivative<MM::StableFung>(fung);
    expect_stress_is_energy_derivative<MM::NeohookeanBW>(lame);
    expect_stress_is_energy_derivative<MM::ARAP>(lame);
    expect_stress_is_energy_derivative<MM::QuadraticVolume>(lame);
}

TEST(StressReadback, RestAndRigidRotationGiveZeroStress) {
    const HexMesh mesh = make_beam_hex_mesh(Eigen::Vector3d(2, 1, 1), Eigen::Vector3i(2, 2, 2));
    // The axis is normalised because AngleAxisd expects a unit vector; otherwise the matrix would
    // not be a pure rotation and the stress would not vanish.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // StableFung keeps a nonzero density at rest. With J = 1 and Ic = 3 only lam_eff / 2 * (mu_eff
    // / lam_eff)^2 is left, which is mu_eff^2 / (2 lam_eff). Here mu_eff = 3 + 0.91 / 2 = 3.455
    // and lam_eff = 8.455, giving about 0.706.
    const double fung_rest = [] {
        const double mu_eff = fung.mu0 + fung.mu1 * fung.gamma / 2.0, lam_eff = fung.lam + mu_eff;
        return mu_eff * mu_eff / (2.0 * lam_eff);
    }();
    for (bool rotate : {false, true}) {
        World world = make_bare_world();
        const std::vector<Entity> bodies = add_all_models(world, mesh);
        for (std::size_t m = 0; m < bodies.size(); ++m) {
            // The lambda's return type is spelled out so that the sum is evaluated into a vector.
            // A deduced type would be an Eigen expression still referring to temporaries that die
            // when the lambda returns.
            if (rotate) map_positions(world, bodies[m], [&](const Eigen::Vector3d& X) -> Eigen::Vector3d { return (R * X).eval() + Eigen::Vector3d(4, 5, 6); });
            for (double v : fem::stress::von_mises_nodal(world, bodies[m], false)) EXPECT_NEAR(v, 0.0, 1e-11) << m;
            for (double e : fem::stress::energy_density_elements(world, bodies[m], false))
                EXPECT_NEAR(e, m == 2 ? fung_rest : 0.0, 1e-11) << m;
        }
        // With unit moduli the StableFung rest density is 1 / (2 * 2).
        for (double e : fem::stress::energy_density_elements(world, bodies[2], true)) EXPECT_NEAR(e, 0.25, 1e-12);
    }
}

TEST(StressReadback, SimpleShearAndDilation) {
    const double gshear = 0.3, s = 1.2;
    World world = make_bare_world();
    const std::vector<Entity> bodies = add_all_models(world, test::unit_cube_hex());
    for (MM m : {MM::StableNeoHookean, MM::NeohookeanBW, MM::QuadraticVolume}) {
        // Works only while the enum values match the order used by add_all_models.
        const Entity b = bodies[static_cast<std::size_t>(m)];
        // Simple shear keeps the volume, so J = 1 and only the shear terms contribute.
        map_positions(world, b, [&](const Eigen::Vector3d& X) { return Eigen::Vector3d(X.x() + gshear * X.y(), X.y(), X.z()); });
        const double vm = fem::stress::von_mises_elements(world, b, false)[0];
        const double psi = fem::stress::energy_density_elements(world, b, false)[0];
        if (m == MM::QuadraticVolume) {
            EXPECT_NEAR(vm, 0.0, 1e-12);
            EXPECT_NEAR(psi, 0.0, 1e-12);
            // Replaces the shear, since the map starts from rest. A uniform dilation by 1.2 gives
            // J = 1.728 and a density of 5 * 0.728^2 / 2, about 1.325. The stress is a pure
            // pressure, so von Mises stays zero.
            map_positions(world, b, [&](const Eigen::Vector3d& X) -> Eigen::Vector3d { return s * X; });
            EXPECT_NEAR(fem::stress::energy_density_elements(world, b, false)[0],
                        lame.lam * std::pow(s * s * s - 1.0, 2) / 2.0, 1e-12);
            EXPECT_NEAR(fem::stress::von_mises_elements(world, b, false)[0], 0.0, 1e-12);
        } else {
            // The stress is mu * (F F^T - I), with mu g^2 on the first diagonal entry and mu g off
            // the diagonal. Von Mises is then mu * sqrt(g^4 + 3 g^2); for mu = 3 and g = 0.3 that
            // is about 1.582.
            EXPECT_NEAR(vm, lame.mu * gshear * std::sqrt(3.0 + gshear * gshear), 1e-12);
            EXPECT_NEAR(psi, lame.mu * gshear * gshear / 2.0, 1e-12);
        }
    }
}

TEST(StressReadback, UniformStretchMatchesAnIndependentDensity) {
    // x = diag(a, b, c) X: psi of each model from the principal stretches.
    const double a = 1.1, b = 0.95, c = 1.05, J = a * b * c, Ic = a * a + b * b + c * c, I1 = a + b + c;
    const double mu = lame.mu, lam = lame.lam;
    // Listed in the order of add_all_models. The stretches give J = 1.09725, Ic = 3.215 and I1 =
    // 3.1. As an example, the ARAP entry is 3 * (3.215 - 6.2 + 3) = 0.045, and Corotational adds 5
    // / 2 * 0.1^2 for a total of 0.07.
    const double expected[6] = {
        mu / 2 * (Ic - 3) - mu * (J - 1) + (lam + mu) / 2 * (J - 1) * (J - 1),
        mu * (Ic - 2 * I1 + 3) + lam / 2 * (I1 - 3) * (I1 - 3),
        [&] {
            const double mu_eff = fung.mu0 + fung.mu1 * fung.gamma / 2, lam_eff = fung.lam + mu_eff;
            const double r = J - 1 - mu_eff / lam_eff;
            return fung.mu0 / 2 * (Ic - 3) + fung.gamma / 2 * (std::exp(fung.mu1 * (Ic - 3) / 2) - 1) + lam_eff / 2 * r * r;
        }(),
        mu / 2 * (Ic - 3) - mu * std::log(J) + lam / 2 * std::log(J) * std::log(J),
        mu * (Ic - 2 * I1 + 3),
        lam / 2 * (J - 1) * (J - 1),
    };
    World world = make_bare_world();
    const std::vector<Entity> bodies = add_all_models(world, make_beam_hex_mesh({1, 1, 1}, {2, 1, 1}));
    for (std::size_t m = 0; m < 6; ++m) {
        map_positions(world, bodies[m], [&](const Eigen::Vector3d& X) { return Eigen::Vector3d(a * X.x(), b * X.y(), c * X.z()); });
        // The deformation is the same throughout the body, so averaging over elements must return
        // the pointwise value at each node, including those shared by the two elements.
        for (double e : fem::stress::energy_density_nodal(world, bodies[m], false)) EXPECT_NEAR(e, expected[m], 1e-12) << m;
    }
}

TEST(StressReadback, WeightsUnitMaterialAndModelParameters) {
    World world = make_bare_world();
    HexMesh box = make_beam_hex_mesh({0.5, 2.0, 3.0}, {1, 1, 1});
    const Entity snh = fem::add_hex_solid(world, box, StableNeoHookean(lame), 1.0);
    const Entity fung0 = fem::add_hex_solid(world, box, StableFung(FungParams{lame.mu, lame.lam, 0, 0}), 1.0);
    // The paired bodies differ only in the modulus their model does not use: lam for ARAP (5
    // against 100) and mu for QuadraticVolume (3 against 77).
    const Entity arap = fem::add_hex_solid(world, box, ARAP(lame), 1.0);
    const Entity arap2 = fem::add_hex_solid(world, box, ARAP(LameParams{lame.mu, 100.0}), 1.0);
    const Entity qv = fem::add_hex_solid(world, box, QuadraticVolume(lame), 1.0);
    const Entity qv2 = fem::add_hex_solid(world, box, QuadraticVolume(LameParams{77.0, lame.lam}), 1.0);
    Eigen::Matrix3d A;
    A << 1.1, 0.1, 0.0, -0.05, 0.95, 0.2, 0.02, 0.0, 1.05;
    for (Entity e : {snh, fung0, arap, arap2, qv, qv2}) map_positions(world, e, [&](const Eigen::Vector3d& X) -> Eigen::Vector3d { return A * X; });
    std::vector<double> values, weights;
    fem::stress::von_mises(world, snh, false, values, weights);
    ASSERT_EQ(weights.size(), 1u);
    // The weight is the rest volume 0.5 * 2 * 3 = 3. The map A has a determinant of about 1.103,
    // so a deformed volume would read about 3.31.
    EXPECT_NEAR(weights[0], 3.0, 1e-13);
    // A StableFung body without hardening reads like StableNeoHookean, its density larger by mu^2 / (2 (lam + mu)).
    EXPECT_NEAR(fem::stress::von_mises_elements(world, fung0, false)[0], values[0], 1e-12);
    // For mu = 3 and lam = 5 the offset is 9 / 16 = 0.5625. It is constant, so it adds to the
    // energy but not to the stress.
    EXPECT_NEAR(fem::stress::energy_density_elements(world, fung0, false)[0],
                fem::stress::energy_density_elements(world, snh, false)[0] + lame.mu * lame.mu / (2 * (lame.lam + lame.mu)),
                1e-12);
    // Exact equality is intended: the unused modulus must not enter the arithmetic at all, not
    // even as a term that cancels.
    EXPECT_EQ(fem::stress::von_mises_elements(world, arap, false), fem::stress::von_mises_elements(world, arap2, false));
    EXPECT_EQ(fem::stress::energy_density_elements(world, qv, false), fem::stress::energy_density_elements(world, qv2, false));
    // Unit material: independent of the grid; StableFung equals StableNeoHookean up to the 0.25 rest density.
    EXPECT_EQ(fem::stress::von_mises_elements(world, arap, true), fem::stress::von_mises_elements(world, arap2, true));
    EXPECT_NEAR(fem::stress::von_mises_elements(world, fung0, true)[0], fem::stress::von_mises_elements(world, snh, true)[0], 1e-13);
    EXPECT_NEAR(fem::stress::energy_density_elements(world, fung0, true)[0],
                fem::stress::energy_density_elements(world, snh, true)[0] + 0.25, 1e-13);
}

TEST(StressReadback, NodalRecoveryWeightsByVolume) {
    // Elements with values 1 and 4 and weights 1 and 3 share nodes 4..7.
    RowMatX8i elements(2, 8);
    elements << 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 8, 9, 10, 11;
    // Thirteen nodes are requested although the elements use only 0 to 11, leaving node 12 without
    // a contribution. The shared nodes get (1 * 1 + 3 * 4) / (1 + 3) = 3.25, which a double holds
    // exactly.
    const std::vector<double> nodal = fem::stress::recover_nodal(elements, {1.0, 4.0}, {1.0, 3.0}, 13);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(nodal[n], 1.0);
    for (int n = 4; n < 8; ++n) EXPECT_EQ(nodal[n], (1.0 + 12.0) / 4.0);
    for (int n = 8; n < 12; ++n) EXPECT_EQ(nodal[n], 4.0);
    EXPECT_EQ(nodal[12], 0.0);  // used by no element
    // A zero-weight element adds nothing; a non-finite value with weight spreads.
    const std::vector<double> z = fem::stress::recover_nodal(elements, {1.0, 7.0}, {1.0, 0.0}, 12);
    EXPECT_EQ(z[5], 1.0);
    // Node 9 belongs only to the zero-weight element, so its total weight is 0. It must read 0
    // instead of the NaN that 0 / 0 would give.
    EXPECT_EQ(z[9], 0.0);
    const std::vector<double> bad = fem::stress::recover_nodal(elements, {1.0, NAN}, {1.0, 1.0}, 12);
    EXPECT_TRUE(std::isnan(bad[5]));
    // The NaN reaches only the nodes of its own element; node 0 belongs to the other one.
    EXPECT_EQ(bad[0], 1.0);
}

TEST(StressReadback, DegeneratePointsAndInversion) {
    World world = make_bare_world();
    const Entity collapsed = fem::add_hex_solid(world, test::unit_cube_hex(), StableNeoHookean(lame), 1.0);
    world.registry.get<Positions>(collapsed).value.setConstant(0.5);  // F = 0 everywhere
    std::vector<double> v, w;
    fem::stress::von_mises(world, collapsed, false, v, w);
    // A fully collapsed element reports zero stress with zero weight instead of NaN, so in a nodal
    // average it would not disturb its neighbours.
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(w[0], 0.0);
    const Entity bw = fem::add_hex_solid(world, test::unit_cube_hex(), NeohookeanBW(lame), 1.0);
    // Mirrors the cube in z, so J = -1 and the logarithm in NeohookeanBW has no real value. The
    // density comes out as NaN but keeps its weight of 1, so inversion stays visible in the nodal
    // recovery. The reused vectors v and w are overwritten by the call, not appended to.
    map_positions(world, bw, [](const Eigen::Vector3d& X) { return Eigen::Vector3d(X.x(), X.y(), -X.z()); });
    fem::stress::strain_energy_density(world, bw, false, v, w);
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_NEAR(w[0], 1.0, 1e-14);
}

TEST(StressReadback, RepeatedReadsAreBitIdentical) {
    World world = make_bare_world();
    // The grid has 12 * 6 * 6 = 432 elements, and the map below deforms them unevenly.
    // Floating-point sums depend on their order, so a recovery that added contributions in a
    // varying order could differ in the last bits between the two reads.
    const Entity body = fem::add_hex_solid(world, make_beam_hex_mesh({2, 1, 1}, {12, 6, 6}), Corotational(lame), 1.0);
    map_positions(world, body, [](const Eigen::Vector3d& X) {
        return Eigen::Vector3d(X.x() + 0.1 * std::sin(3 * X.y()), X.y() * (1 + 0.1 * X.x()), X.z() + 0.05 * X.x() * X.x());
    });
    const auto a = fem::stress::von_mises_nodal(world, body, false);
    const auto b = fem::stress::von_mises_nodal(world, body, false);
    const auto c = fem::stress::energy_density_elements(world, body, false);
    const auto d = fem::stress::energy_density_elements(world, body, false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c, d);
}

TEST(StressReadback, Refusals) {
    World world = make_bare_world();
    const Entity tet = fem::add_tet_solid(world, test::unit_tet(), StableNeoHookean(lame), 1.0);
    const Entity q2 = fem::add_hex_solid(world, test::unit_cube_hex(), StableNeoHookean(lame), 1.0, ElementOrder::Quadratic);
    const Entity dead = fem::add_hex_solid(world, test::unit_cube_hex(), StableNeoHookean(lame), 1.0);
    world.registry.destroy(dead);
    const std::string lacks = "fem::stress: body lacks Positions / RestPositions / HexElements (not a hex solid?)";
    // These three have no linear hex elements to read: a tet, a quadratic hex and a destroyed
    // body. They share one message.
    for (Entity e : {tet, q2, dead}) {
        // The marker value shows that the body is checked before the output is touched; a reader
        // that cleared the vector first would lose the 42.
        std::vector<double> values{42.0}, weights{42.0};
        expect_throw_message<std::runtime_error>([&] { fem::stress::von_mises(world, e, false, values, weights); }, lacks);
        EXPECT_EQ(values, std::vector<double>{42.0});
    }
    const Entity bad_model = fem::add_hex_solid(world, test::unit_cube_hex(), StableNeoHookean(lame), 1.0);
    // Sets a model number that no model has, directly in the registry. The read asks for unit
    // moduli, yet the model is still needed to choose the energy formula, so the number must be
    // rejected.
    world.registry.get<BodyMaterialModel>(bad_model).value = -1;
    expect_throw_message<std::runtime_error>([&] { fem::stress::energy_density_nodal(world, bad_model, true); },
                                             "constitutive: unknown MaterialModel");
    const Entity no_grid = fem::add_hex_solid(world, test::unit_cube_hex(), StableNeoHookean(lame), 1.0);
    // The parameter grid is required even for a unit-material read, which does not depend on the
    // values stored in it.
    world.registry.remove<GridField<LameParams>>(no_grid);
    expect_throw_message<std::runtime_error>([&] { fem::stress::von_mises_elements(world, no_grid, true); },
                                             entity_to_string(no_grid) + " has no GridField<LameParams>");
}

}  // namespace
}  // namespace quoril
