/*
 * Checks the no-slip penalty that ties MPM grid nodes to static walls. wall_noslip lays weighted
 * quadrature points on wall triangles; the term's update keeps those that fall into active cells
 * as samples, and energy, gradient and Hessian are sums over these samples. update therefore has
 * to run before the others give anything but zero. The tests move outward from the points, through
 * the term on a small floor and the validation of the world setting, to a simulated block that
 * slides on a plain floor and stops on a no-slip one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "contact/contact_world.hpp"
#include "core/newton_solver.hpp"
#include "core/nonlinear_solve_stage.hpp"
#include "core/sim_data_registry.hpp"
#include "mpm/cdpi_transfer.hpp"
#include "mpm/mpm_test_support.hpp"
#include "mpm/wall_noslip_term.hpp"

namespace quoril {
namespace {

using mpm_test::message_of;
using mpm_test::term_gradient;
using Vec3 = Eigen::Vector3d;

// Entries ahead of the node unknowns in the state vectors of this file; the term must not write to
// them.
constexpr int offset = 6;

// Makes a surface that depends on no unknowns: the row starts are all zero, so no vertex has node
// entries, and its position comes from vertex_const alone. This is what marks it as a wall for
// wall_noslip.
ContactSurface static_surface(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F) {
    ContactSurface s;
    s.mesh.V = V;
    s.mesh.F = F.cast<std::int32_t>();
    s.lift.num_points = static_cast<std::int32_t>(V.rows());
    s.lift.row_starts.assign(V.rows() + 1, 0);
    for (Eigen::Index i = 0; i < V.rows(); ++i) s.lift.vertex_const.push_back(V.row(i).transpose());
    return s;
}

// A square of side L at height z, cut into 2 n^2 triangles.
ContactSurface floor_surface(double x0, double y0, double L, double z, int n) {
    Eigen::MatrixXd V((n + 1) * (n + 1), 3);
    Eigen::MatrixXi F(2 * n * n, 3);
    // Vertices run along x first, so the one at (i, j) has index j * (n + 1) + i. With n = 4, i =
    // 1 and j = 2 that is 11.
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) V.row(j * (n + 1) + i) << x0 + L * i / n, y0 + L * j / n, z;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i;
            // Both triangles share the diagonal from a to a + n + 2 and run counter-clockwise seen
            // from above, so their normals point to +z.
            F.row(2 * (j * n + i)) << a, a + 1, a + n + 2;
            F.row(2 * (j * n + i) + 1) << a, a + n + 2, a + n + 1;
        }
    return static_surface(V, F);
}

TEST(WallNoSlipPoints, QuadratureOrdersAndSkippedTriangles) {
    Eigen::MatrixXd V(4, 3);
    // The first triangle has legs 2 and 1, hence area 1: the single centroid point weighs 1 and
    // the three midpoints 1/3 each. Vertex 3 repeats vertex 1, which leaves the second triangle
    // without area, and it must yield no point.
    V << 0, 0, 0, 2, 0, 0, 0, 1, 0, 2, 0, 0;
    Eigen::MatrixXi F(2, 3);
    F << 0, 1, 2, 0, 1, 3;  // the second is degenerate
    SurfaceRegistry surfaces;
    surfaces.push_back(static_surface(V, F));

    const std::vector<WallQuadPoint> one = wall_noslip(surfaces, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].weight, 1.0);
    EXPECT_NEAR(one[0].position[0], 2.0 / 3.0, 1e-15);
    EXPECT_NEAR(one[0].position[1], 1.0 / 3.0, 1e-15);
    const std::vector<WallQuadPoint> two = wall_noslip(surfaces, 2);
    ASSERT_EQ(two.size(), 3u);
    const double mid[3][2] = {{1.0, 0.0}, {1.0, 0.5}, {0.0, 0.5}};  // t0-t1, t1-t2, t2-t0
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(two[k].weight, 1.0 / 3.0);
        EXPECT_EQ(two[k].position[0], mid[k][0]);
        EXPECT_EQ(two[k].position[1], mid[k][1]);
    }
    for (int bad : {0, 3, -1})
        EXPECT_EQ(message_of([&] { wall_noslip(surfaces, bad); }),
                  "wall_noslip: quad_order must be 1 (centroid) or 2 (edge midpoints)");

    // A body's surface follows DOFs: it would leave a phantom wall behind.
    ContactSurface moving = static_surface(V, F);
    // Each vertex now follows one grid node with weight 1 instead of a constant position, which
    // makes the surface deformable.
    moving.lift.vertex_const.clear();
    moving.lift.entries = {LiftEntry{0, 1.0, Vec3::Zero()}, LiftEntry{1, 1.0, Vec3::Zero()},
                           LiftEntry{2, 1.0, Vec3::Zero()}, LiftEntry{3, 1.0, Vec3::Zero()}};
    moving.lift.row_starts = {0, 1, 2, 3, 4};
    surfaces.push_back(moving);
    // Still the one point of the static surface; the moving one adds none.
    EXPECT_EQ(wall_noslip(surfaces, 1).size(), 1u);
}

// Particles over a floor at z = 0: the CDPI domains reach the cells k = 0.
MpmGrid grid_over_floor() {
    MpmGrid g = mpm_test::grid_of(mpm_test::particle_block(4, 4, 2, 0.05, {0.0125, 0.0125, 0.03}),
                                  mpm_test::solid_material(), mpm_test::cdpi_config(0.1, 0.4), 1.25e-4, 0.01);
    reset_node_fields(g, g.node_count);
    g.fixed_mask.assign(3 * static_cast<std::size_t>(g.node_count), 0);
    cdpi_particle_to_grid(g);
    return g;
}

Eigen::VectorXd rest_state(const MpmGrid& g) {
    // The leading entries get 0.25 rather than 0, so a term that read them as node positions would
    // no longer find the nodes at rest.
    Eigen::VectorXd x = Eigen::VectorXd::Constant(offset + 3 * g.node_count, 0.25);
    x.tail(3 * g.node_count) = Eigen::Map<const Eigen::VectorXd>(g.node_positions.data(), 3 * g.node_count);
    return x;
}

TEST(WallNoSlipTerm, UniformDisplacementEnergyAndDerivatives) {
    MpmGrid g = grid_over_floor();
    SurfaceRegistry surfaces;
    surfaces.push_back(floor_surface(0.0, 0.0, 0.19, 0.0, 4));   // under the particles
    surfaces.push_back(floor_surface(5.0, 5.0, 1.0, 0.0, 1));    // far from every active cell
    const double beta = 2.5;
    auto t = make_wall_noslip_term(2, &g, surfaces, offset, beta);
    auto& term = dynamic_cast<MpmWallNoSlipTerm&>(*t);
    EXPECT_EQ(t->name(), "mpm.wall_noslip");
    // The two floors have 2 * 4 * 4 = 32 and 2 * 1 * 1 = 2 triangles, with three midpoints each:
    // 102 points. Points exist from construction, samples only after update.
    EXPECT_EQ(term.points().size(), 3u * (32 + 2));
    EXPECT_TRUE(term.samples().empty());
    Eigen::VectorXd x = rest_state(g);
    t->update(x);
    double area = 0.0;
    for (const WallQuadSample& s : term.samples()) area += s.weight;
    // Point weights are shares of triangle area, so the samples sum to the area of the floor under
    // the particles, 0.19 * 0.19 = 0.0361. A lost point, or one from the far floor, would change
    // the sum.
    EXPECT_NEAR(area, 0.19 * 0.19, 1e-15);  // every point of the first floor, none of the second
    // A sample lies in one cell and touches its 8 nodes, which gives 8 * 8 = 64 blocks of 3x3.
    EXPECT_EQ(t->hessian_nnz_estimate(), 64 * static_cast<std::int64_t>(term.samples().size()));

    EXPECT_EQ(t->energy(x), 0.0);
    EXPECT_EQ(term_gradient(*t, x).norm(), 0.0);
    const Vec3 d(0.003, -0.001, 0.002);
    for (int i = 0; i < g.node_count; ++i) x.segment<3>(offset + 3 * i) += d;
    // Moving all nodes by d moves each sample by d, so the energy reduces to 0.5 * beta / dt^2 *
    // |d|^2 * area. Here |d|^2 is 9e-6 + 1e-6 + 4e-6 = 1.4e-5.
    const double kappa = beta / (g.dt * g.dt);
    EXPECT_NEAR(t->energy(x), 0.5 * kappa * d.squaredNorm() * area, 1e-12 * t->energy(x));

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1e-3, 1e-3);
    // Independent noise per unknown breaks the uniform shift, so errors in single node weights can
    // no longer cancel. update is not repeated: the samples belong to the wall points and stay in
    // use while x moves.
    for (int e = offset; e < x.size(); ++e) x[e] += u(rng);
    const Eigen::VectorXd grad = term_gradient(*t, x);
    const Eigen::VectorXd fd = test::fd_gradient([&](const Eigen::VectorXd& y) { return t->energy(y); }, x, 1e-6);
    EXPECT_LT((grad - fd).norm(), 1e-7 * fd.norm());
    EXPECT_EQ(grad.head(offset), Eigen::VectorXd::Zero(offset));
    mpm_test::RecordingAssembler a;
    t->hessian(x, a);
    EXPECT_EQ(a.acc3.count, t->hessian_nnz_estimate());
    const Eigen::MatrixXd H = a.dense(x.size());
    const Eigen::MatrixXd fdH =
        test::fd_jacobian([&](const Eigen::VectorXd& y) { return term_gradient(*t, y); }, x, 1e-6);
    EXPECT_LT((H - fdH).norm(), 1e-7 * fdH.norm());
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H);
    // The energy is a sum of squares, so the Hessian can have no negative eigenvalue beyond
    // rounding.
    EXPECT_GE(es.eigenvalues().minCoeff(), -1e-9 * H.norm());

    mpm_test::RecordingAssembler missing(false);
    EXPECT_NE(message_of([&] { t->hessian(x, missing); }).find("'mpm.wall_noslip'"), std::string::npos);
}

TEST(WallNoSlipTerm, NoSamplesNoWork) {
    MpmGrid g = grid_over_floor();
    SurfaceRegistry far;
    far.push_back(floor_surface(5.0, 5.0, 1.0, 0.0, 1));
    // Two ways to end up without samples: a wall out of reach of the active cells, and no wall at
    // all, for which the null pointer selects the empty registry.
    for (SurfaceRegistry* surfaces : {&far, static_cast<SurfaceRegistry*>(nullptr)}) {
        SurfaceRegistry empty;
        auto t = make_wall_noslip_term(1, &g, surfaces ? *surfaces : empty, offset, 1.0);
        Eigen::VectorXd x = rest_state(g);
        // Moves the nodes off rest, so the zero energy below comes from the lack of samples and
        // not from a lack of displacement.
        x.array() += 0.01;
        t->update(x);
        EXPECT_EQ(t->hessian_nnz_estimate(), 0);
        EXPECT_EQ(t->energy(x), 0.0);
        Eigen::VectorXd grad = Eigen::VectorXd::Constant(x.size(), 1.5);
        t->gradient(x, grad);
        EXPECT_EQ(grad, Eigen::VectorXd::Constant(x.size(), 1.5));
        mpm_test::RecordingAssembler none(false);
        EXPECT_NO_THROW(t->hessian(x, none));
    }
    SurfaceRegistry surfaces;
    surfaces.push_back(floor_surface(0.0, 0.0, 0.2, 0.0, 2));
    // The reverse case, a wall with no active cells around it. The state is an empty vector, so
    // update must not read any node from it.
    MpmGrid empty_grid;
    empty_grid.cell_size = 0.1;
    auto t = make_wall_noslip_term(1, &empty_grid, surfaces, 0, 1.0);
    t->update(Eigen::VectorXd());
    EXPECT_EQ(t->hessian_nnz_estimate(), 0);
}

TEST(WallNoSlipSetting, BadValuesLeaveTheWorldUnchanged) {
    struct Case {
        WallNoSlipConfig config;
        const char* message;
    };
    const char* order = "mpm::attach_wall_noslip: config.quad_order must be 1 (centroid) or 2 (edge midpoints); got ";
    // Case stores only a character pointer, so the composed messages are kept in named strings
    // that outlive the loop.
    const std::string order0 = std::string(order) + "0", order3 = std::string(order) + "3";
    for (const Case& c : {Case{{-1.0, 1}, "mpm::attach_wall_noslip: config.beta must be finite and >= 0; got -1"},
                          Case{{INFINITY, 2}, "mpm::attach_wall_noslip: config.beta must be finite and >= 0; got inf"},
                          Case{{1.0, 0}, order0.c_str()}, Case{{1.0, 3}, order3.c_str()}}) {
        SCOPED_TRACE(c.message);
        World world = make_world(WorldConfig{});
        const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(2, 2, 2, 0.05, {0.0, 0.0, 0.5}),
                                                mpm_test::solid_material(), mpm_test::cdpi_config(), 1.25e-4, 0.0);
        // A valid setting is attached first. The rejected call must then leave both its values and
        // the registry's structure stamp as they were, which means checking the new values before
        // storing anything.
        mpm::attach_wall_noslip(world, WallNoSlipConfig{4.0, 2});
        const std::uint64_t stamp = structure_stamp(world.registry);
        EXPECT_EQ(message_of([&] { mpm::attach_wall_noslip(world, c.config); }), c.message);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        const WallNoSlipConfig* kept = find_wall_noslip_config(world.registry);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->beta, 4.0);
        EXPECT_EQ(kept->quad_order, 2);
        // The body still steps (the kept setting, without walls, lays no points).
        const double z0 = world.registry.get<MpmParticles>(e).positions[2];
        world.step();
        EXPECT_LT(world.registry.get<MpmParticles>(e).positions[2], z0);
    }
}

// ---- a block sliding along a floor --------------------------------------------------------------------------------

// Slides a small elastic block along a floor wall at 0.5 m/s and returns its
// mean x velocity after each step.
std::vector<double> slide(bool noslip) {
    WorldConfig cfg;
    cfg.timestep = 0.01;
    World world = make_world(cfg);
    MpmConfig mc = mpm_test::cdpi_config(0.05, 0.5);
    mc.particle_contact_radius = 0.004;
    const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(3, 3, 2, 0.025, {0.0125, 0.0125, 0.0125}),
                                            mpm_test::solid_material(2e4, 2e4), mc, 0.025 * 0.025 * 0.025, 0.0);
    MpmParticles& p = world.registry.get<MpmParticles>(e);
    for (int i = 0; i < p.count(); ++i) p.velocities[3 * i] = 0.5;
    contact::Config cc;
    cc.dhat = 0.004;
    contact::enable(world, cc);
    // The floor covers -0.2 to 0.4 in x. In 12 steps of 0.01 s at 0.5 m/s the block travels at
    // most about 0.06 m, so it does not reach the edge.
    const ContactSurface floor = floor_surface(-0.2, -0.2, 0.6, 0.0, 12);
    contact::add_wall(world, "floor", floor.mesh.V, floor.mesh.F);
    // beta is a mass per area (kg/m^2); the block weighs about 50 kg/m^2.
    if (noslip) mpm::attach_wall_noslip(world, WallNoSlipConfig{500.0, 1});
    std::vector<double> vx;
    for (int n = 0; n < 12; ++n) {
        world.step();
        const MpmParticles& q = world.registry.get<MpmParticles>(e);
        double v = 0.0, zmin = 1.0;
        for (int i = 0; i < q.count(); ++i) {
            // Dividing each addend by the count gives the mean directly; the particles share one
            // volume and material, so it is also the velocity of the centre of mass.
            v += q.velocities[3 * i] / q.count();
            zmin = std::min(zmin, q.positions[3 * i + 2]);
        }
        // Contact must keep particle centres above z = 0 after each step, in both runs.
        EXPECT_GT(zmin, 0.0);
        vx.push_back(v);
    }
    std::vector<std::string> names;
    auto& solver = dynamic_cast<NewtonSolver&>(mpm_test::simulator_of(world).nonlinear_stage()->solver());
    for (const auto& t : solver.terms()) names.emplace_back(t->name());
    // Confirms that the attached setting reached the solver as exactly one term, and that the
    // plain run has none, so the difference in speed has the intended cause.
    EXPECT_EQ(std::count(names.begin(), names.end(), "mpm.wall_noslip"), noslip ? 1 : 0);
    return vx;
}

TEST(WallNoSlipSimulation, ABlockStopsOnANoSlipWallAndSlidesOnAPlainOne) {
    const std::vector<double> plain = slide(false);
    const std::vector<double> held = slide(true);
    EXPECT_GT(plain.back(), 0.45);  // frictionless: it keeps its speed
    // Taken as an absolute value because the block may swing back slightly. Both bounds refer to
    // the starting 0.5 m/s: at least 90 percent is kept on the plain floor, less than 10 percent
    // remains on the other.
    EXPECT_LT(std::abs(held.back()), 0.05);
    // The third step already has to show the braking, not just the end state.
    EXPECT_LT(held[2], plain[2]);
}

}  // namespace
}  // namespace quoril
