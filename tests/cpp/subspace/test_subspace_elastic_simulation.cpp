// Subspace bodies with their elastic term in a stepping world: an identity
// basis follows the plain FEM solid of the same mesh and material, and a
// reduced cantilever converges quadratically on both paths, which agree.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/implicit_simulator.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"
#include "subspace/subspace_elastic_support.hpp"
#include "subspace/subspace_module_support.hpp"

namespace quoril::test {
namespace {

WorldConfig tight_config() {
    WorldConfig config = gravity_config();
    config.newton.tolerance = 1e-6;  // m/s, well above the round-off floor
    config.newton.max_iters = 60;
    return config;
}

// A swirl of node velocities: the body deforms from the first step.
RowMatX3d initial_velocity(const RowMatX3d& rest) {
    RowMatX3d v(rest.rows(), 3);
    for (Eigen::Index i = 0; i < rest.rows(); ++i) {
        v(i, 0) = 0.6 * std::sin(1.7 * i) + 0.4 * rest(i, 1);
        v(i, 1) = -0.5 * std::cos(2.3 * i) - 0.3 * rest(i, 2);
        v(i, 2) = 0.7 * std::sin(0.9 * i + 1.0);
    }
    return v;
}

template <class Mesh>
void compare_with_fem(const Mesh& mesh, MaterialModel m) {
    const WorldConfig config = tight_config();
    const RowMatX3d v0 = initial_velocity(rest_of(mesh));

    World fem_world = make_world(config);
    const Entity solid = add_fem_body(fem_world, mesh, m, 800.0);
    fem::set_velocity(fem_world, solid, v0);

    World sub_world = make_world(config);
    const Entity body = add_body(sub_world, mesh, m, 800.0, identity_basis(rest_of(mesh)));
    sub_world.simulator = sub_world.factory(sub_world.registry, sub_world.config);
    SubspaceBodyRuntime& rt = *subspace_module_of(sub_world).data().runtimes[0];
    for (Eigen::Index i = 0; i < v0.rows(); ++i)
        for (int c = 0; c < 3; ++c) rt.v[3 * i + c] = v0(i, c);

    double deformation = 0.0;
    for (int s = 0; s < 8; ++s) {
        fem_world.step();
        sub_world.step();
        ASSERT_TRUE(fem_world.last_report().converged);
        ASSERT_TRUE(sub_world.last_report().converged);
        const RowMatX3d x_fem = fem::read_positions(fem_world, solid);
        const RowMatX3d& x_sub = subspace::deformed_positions(sub_world, body).value;
        EXPECT_LT((x_fem - x_sub).cwiseAbs().maxCoeff(), 1e-9) << "step " << s;
        // Distances between nodes change: the elastic forces act.
        deformation = std::max(deformation, std::abs((x_fem.row(0) - x_fem.row(x_fem.rows() - 1)).norm() -
                                                     (rest_of(mesh).row(0) - rest_of(mesh).row(x_fem.rows() - 1)).norm()));
    }
    EXPECT_GT(deformation, 1e-3);
}

TEST(SubspaceElasticSimulation, IdentityBasisFollowsThePlainFemSolid) {
    const HexMesh hex = two_hexes();
    const TetMesh tet = make_beam_tet_mesh(Eigen::Vector3d(1.0, 1.0, 1.0), Eigen::Vector3i(1, 1, 1));
    for (MaterialModel m : all_models) {
        SCOPED_TRACE(model_label(m));
        {
            SCOPED_TRACE("hex_q1");
            compare_with_fem(hex, m);
        }
        {
            SCOPED_TRACE("tet_p1");
            compare_with_fem(tet, m);
        }
    }
}

// Two handles whose weights vanish at x = 0: a beam clamped there.
Basis cantilever_basis(const RowMatX3d& rest, double length) {
    return affine_handles_basis(rest, 2, [&](Eigen::Index i, int k) {
        const double s = rest(i, 0) / length;
        return k == 0 ? s : s * s * s;
    });
}

struct CantileverRun {
    std::vector<double> residuals;
    Eigen::VectorXd z;
    SubspacePath path;
};

template <class Mesh>
CantileverRun run_cantilever(const Mesh& mesh, MaterialModel m, bool force_generic) {
    std::unique_ptr<ScopedEnv> env;
    if (force_generic) env = std::make_unique<ScopedEnv>(force_scalar_env, "1");
    WorldConfig config;
    config.time_stepping = TimeStepping::Static;
    config.gravity = {0.0, 0.0, -9.81};
    config.newton.criterion = ConvergenceCriterion::GradientInfNorm;
    config.newton.tolerance = 1e-3;  // N, against about 3e3 at rest; round-off sits near 1e-5
    config.newton.max_iters = 60;
    World world = make_world(config);
    const Entity body = add_body(world, mesh, m, 60.0, cantilever_basis(rest_of(mesh), 4.0), false);
    world.step();
    const SolveReport& report = world.last_report();
    EXPECT_TRUE(report.converged);
    CantileverRun run;
    for (const IterReport& it : report.per_iteration) run.residuals.push_back(it.residual);
    run.residuals.push_back(report.final_residual);
    run.z = subspace::read_state(world, body).z;
    run.path = subspace_module_of(world).data().path[0];
    return run;
}

// Once within 2e-2 of the first residual, every residual is at most ten
// times the square of the one before (relative to the first), or at the
// round-off floor; at least one such step has a bound above that floor.
void expect_quadratic_tail(const std::vector<double>& r) {
    ASSERT_GE(r.size(), 4u);
    const double r0 = r.front();
    constexpr double floor = 1e-8;
    int meaningful = 0;
    for (std::size_t k = 1; k < r.size(); ++k) {
        const double prev = r[k - 1] / r0, cur = r[k] / r0;
        if (prev > 2e-2) continue;
        EXPECT_LE(cur, std::max(10.0 * prev * prev, floor)) << "iteration " << k;
        if (10.0 * prev * prev > floor) ++meaningful;
    }
    EXPECT_GE(meaningful, 1);
}

TEST(SubspaceElasticSimulation, ReducedCantileverConvergesQuadraticallyOnBothPaths) {
    const HexMesh hex = make_beam_hex_mesh(Eigen::Vector3d(4.0, 1.0, 1.0), Eigen::Vector3i(4, 1, 1));
    const TetMesh tet = make_beam_tet_mesh(Eigen::Vector3d(4.0, 1.0, 1.0), Eigen::Vector3i(4, 1, 1));
    auto check = [](const auto& mesh, MaterialModel m) {
        SCOPED_TRACE(model_label(m));
        const CantileverRun handles = run_cantilever(mesh, m, false);
        const CantileverRun generic = run_cantilever(mesh, m, true);
        EXPECT_EQ(handles.path, SubspacePath::Handles);
        EXPECT_EQ(generic.path, SubspacePath::Generic);
        {
            SCOPED_TRACE("handles");
            expect_quadratic_tail(handles.residuals);
        }
        {
            SCOPED_TRACE("generic");
            expect_quadratic_tail(generic.residuals);
        }
        // The beam sags, and both paths find the same state.
        EXPECT_GT(handles.z.norm(), 1e-2);
        EXPECT_LT((handles.z - generic.z).norm(), 1e-8 * handles.z.norm());
    };
    check(hex, MaterialModel::StableNeoHookean);
    check(hex, MaterialModel::Corotational);
    check(tet, MaterialModel::NeohookeanBW);
    check(tet, MaterialModel::StableFung);
}

}  // namespace
}  // namespace quoril::test
