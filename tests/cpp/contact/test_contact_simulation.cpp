// Bodies that collide: whole worlds stepped with contact enabled.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_scheduler_observer.h>

#include "affine/affine_api.hpp"
#include "affine/affine_test_meshes.hpp"
#include "contact/contact_observer.hpp"
#include "contact/contact_report.hpp"
#include "contact/contact_world.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "rods/rod_api.hpp"
#include "geometry/mesh_topology.hpp"
#include "broadphase_test_support.hpp"
#include "ipc_term_test_support.hpp"
#include "quad_reference.hpp"

namespace quoril {
namespace {

struct ClearanceWatch : contact::ContactObserver {
    double lowest = std::numeric_limits<double>::infinity();
    int reports = 0;
    void on_prepare(const contact::ContactReport& r) override {
        ++reports;
        lowest = std::min(lowest, r.min_distance);
    }
};

WorldConfig config(double h = 0.01) {
    WorldConfig c;
    c.timestep = h;
    c.newton.max_iters = 50;
    c.newton.tolerance = 1e-4;
    c.newton.criterion = ConvergenceCriterion::VelocityInfNorm;
    return c;
}

Entity add_cube(World& world, const Eigen::Vector3d& origin, double size, int res, double friction = 0.0) {
    const HexMesh mesh = make_beam_hex_mesh(Eigen::Vector3d::Constant(size), Eigen::Vector3i::Constant(res), origin);
    return fem::add_hex_solid(world, mesh, StableNeoHookean(LameParams{2e5, 8e5}), 1000.0, ElementOrder::Linear, true,
                              friction);
}

TEST(ContactSimulation, HexCubeComesToRestOnAPlane) {
    World world = make_world(config());
    const Entity cube = add_cube(world, {0, 0, 0.05}, 0.5, 2);
    contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    contact::Config cc;
    cc.dhat = 0.01;
    cc.kappa = 1e4;
    auto watch = std::make_shared<ClearanceWatch>();
    contact::enable(world, cc, watch);

    double lowest = std::numeric_limits<double>::infinity();
    RowMatX3d last;
    for (int step = 0; step < 150; ++step) {
        world.step();
        last = fem::read_positions(world, cube);
        lowest = std::min(lowest, last.col(2).minCoeff());
    }
    // Never through the plane, and it got down to it (free fall alone would
    // have taken it far below).
    EXPECT_GT(lowest, 0.0);
    EXPECT_LT(last.col(2).minCoeff(), cc.dhat);
    EXPECT_GT(watch->reports, 0);
    EXPECT_GT(watch->lowest, 0.0);
    // At rest: a step barely moves it.
    world.step();
    const RowMatX3d next = fem::read_positions(world, cube);
    EXPECT_LT((next - last).cwiseAbs().maxCoeff(), 1e-4);
    EXPECT_GT(next.col(2).minCoeff(), 0.0);
}

// A cube sliding on the floor: friction stops it, the frictionless one keeps
// its speed.
TEST(ContactSimulation, FrictionStopsASlidingCube) {
    auto slide = [](double mu) {
        World world = make_world(config());
        const Entity cube = add_cube(world, {0, 0, 0.0095}, 0.5, 1, mu);
        contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), mu);
        contact::Config cc;
        cc.dhat = 0.01;
        cc.kappa = 1e4;
        cc.epsv = 1e-3;
        contact::enable(world, cc);
        const RowMatX3d start = fem::read_positions(world, cube);
        fem::set_velocity(world, cube,
                          RowMatX3d::Zero(start.rows(), 3).rowwise() + Eigen::RowVector3d(1.0, 0.0, 0.0));
        for (int step = 0; step < 60; ++step) {
            world.step();
            EXPECT_GT(fem::read_positions(world, cube).col(2).minCoeff(), 0.0);
        }
        const RowMatX3d v = world.registry.get<Velocities>(cube).value;
        return std::pair{(fem::read_positions(world, cube) - start).col(0).mean(), v.col(0).mean()};
    };
    const auto [free_travel, free_speed] = slide(0.0);
    const auto [held_travel, held_speed] = slide(0.5);
    EXPECT_GT(free_speed, 0.9);
    EXPECT_GT(free_travel, 0.5);
    // mu g = 4.9 m/s^2 stops 1 m/s within about 0.2 s and 0.1 m.
    EXPECT_LT(std::abs(held_speed), 0.02);
    EXPECT_LT(held_travel, 0.2);
    EXPECT_GT(held_travel, 0.05);
}

// Counts the worker threads that join the arena the test runs in.
struct WorkerEntries : tbb::task_scheduler_observer {
    std::atomic<int> count{0};
    WorkerEntries() { observe(true); }
    ~WorkerEntries() override { observe(false); }
    void on_scheduler_entry(bool worker) override {
        if (worker) ++count;
    }
};

// A few bodies in contact hold too little work per loop to pay for a worker:
// woken, it would spin between the loops, CPU time that shortens nothing.
// A stack of three affine cubes knocked over by a fourth steps on the
// calling thread alone, while a loop of real work still wakes the workers.
TEST(ContactSimulation, AKnockedStackOfAffineCubesStepsWithoutWakingAWorker) {
    if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "one core: there are no workers to wake";
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    World world = make_world(config(0.005));
    const double s = 0.1, gap = 1.5e-3, mu = 0.5;
    const Eigen::Vector3d side = Eigen::Vector3d::Constant(s);
    std::vector<Entity> stack;
    for (int k = 0; k < 3; ++k) {
        const affine::test::TestSurface box = affine::test::box_surface(side, {-s / 2, -s / 2, gap + k * (s + gap)});
        stack.push_back(affine::add_affine_body(world, box.V, box.F, 1000.0, 1e8, mu));
    }
    const affine::test::TestSurface thrown_box = affine::test::box_surface(side, {-0.35, -s / 2, gap + 2 * (s + gap)});
    const Entity thrown = affine::add_affine_body(world, thrown_box.V, thrown_box.F, 1000.0, 1e8, mu);
    affine::set_velocity(world, thrown, Eigen::Vector3d(2.0, 0.0, 0.0));
    contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), mu);
    contact::Config cc;
    cc.dhat = 1e-3;
    contact::enable(world, cc);
    const auto centre = [&](Entity b) -> Eigen::RowVector3d { return affine::surface(world, b).first.colwise().mean(); };
    const Eigen::RowVector3d top = centre(stack.back());
    // The first step sets the scene up (its trees and matrix patterns), which
    // may share out its work; the workers go back to sleep after it.
    world.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WorkerEntries entries;
    for (int step = 1; step < 60; ++step) world.step();
    EXPECT_EQ(entries.count.load(), 0);
    EXPECT_GT((centre(stack.back()) - top).x(), 0.01);  // knocked: contact was stepped

    std::vector<double> out(1 << 22);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), 1024), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = std::sqrt(static_cast<double>(i));
    });
    EXPECT_GT(entries.count.load(), 0);
}

// Puts a plane of friction mu under the world's bodies, enables contact and
// steps 20 times; the workers that joined the arena after the first step
// (which sets the scene up), which is then left time to let them sleep.
int worker_entries_on_a_plane(World& world, double mu) {
    contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), mu);
    contact::Config cc;
    cc.dhat = 1e-3;
    contact::enable(world, cc);
    world.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WorkerEntries entries;
    for (int step = 1; step < 20; ++step) world.step();
    return entries.count.load();
}

// A body's element loops share out their work only where it outweighs the
// workers' wake-up: a small hex or tet cube sliding on a plane steps on the
// calling thread alone, a finer one still wakes the workers.
TEST(ContactSimulation, ASmallBodyOnAPlaneStepsWithoutWakingAWorker) {
    if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "one core: there are no workers to wake";
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    struct Case {
        bool tets;
        int res;
        bool wakes;
    };
    for (const Case c : {Case{false, 2, false}, Case{true, 2, false}, Case{false, 6, true}}) {
        SCOPED_TRACE(std::string(c.tets ? "tet" : "hex") + " cube of " + std::to_string(c.res) + " cells a side");
        World world = make_world(config(0.005));
        const double s = 0.1, mu = 0.5;
        const Eigen::Vector3d origin(-s / 2, -s / 2, 1.5e-3);
        const StableNeoHookean material(LameParams{3.8e5, 5.8e5});
        const Entity cube =
            c.tets ? fem::add_tet_solid(world, make_beam_tet_mesh(Eigen::Vector3d::Constant(s),
                                                                  Eigen::Vector3i::Constant(c.res), origin),
                                        material, 1000.0, ElementOrder::Linear, true, mu)
                   : fem::add_hex_solid(world, make_beam_hex_mesh(Eigen::Vector3d::Constant(s),
                                                                  Eigen::Vector3i::Constant(c.res), origin),
                                        material, 1000.0, ElementOrder::Linear, true, mu);
        const Eigen::Index nodes = fem::read_positions(world, cube).rows();
        fem::set_velocity(world, cube, RowMatX3d(Eigen::RowVector3d(1.0, 0.0, 0.0).replicate(nodes, 1)));
        EXPECT_EQ(worker_entries_on_a_plane(world, mu) > 0, c.wakes);
        const double x = fem::read_positions(world, cube).col(0).mean();
        EXPECT_GT(x, 0.01);  // it slid: contact and friction were stepped
        EXPECT_LT(x, 0.095);  // and friction slowed it
    }

    // A rod of 100 edges lands on the plane: its contact stencils, element
    // sums and matrix assembly all run on the stepping thread.
    World world = make_world(config(0.005));
    const RodMaterial material;
    const double lift = material.radius + 1.5e-3;  // its surface 1.5 mm above the plane
    Eigen::MatrixXd X(101, 3);
    for (int i = 0; i < 101; ++i) X.row(i) = Eigen::RowVector3d(0.005 * i, 0.0, lift + 1e-5 * i);
    const Entity rod = rods::add_rod(world, X, material, 0.5);
    EXPECT_EQ(worker_entries_on_a_plane(world, 0.5), 0);
    const RowMatX3d p = rods::read_positions(world, rod);
    EXPECT_LT(p.col(2).maxCoeff(), material.radius + 1e-3);  // landed
    EXPECT_GT(p.col(2).minCoeff(), material.radius);         // on the plane
}

// Brute-force clearance between the boundary surfaces of two bodies: -1
// when an edge of one passes through a face of the other.
double surface_clearance(const RowMatX3d& A, const RowMatX3d& B, const BoundaryTopology& t) {
    using contact::test::exact_segment_distance2;
    using contact::test::point_triangle_distance2;
    using contact::test::segment_crosses_triangle;
    auto row = [](const RowMatX3d& X, Eigen::Index i) { return Eigen::Vector3d(X.row(i).transpose()); };
    double best2 = std::numeric_limits<double>::infinity();
    for (int side = 0; side < 2; ++side) {
        const RowMatX3d& P = side == 0 ? A : B;
        const RowMatX3d& Q = side == 0 ? B : A;
        for (Eigen::Index f = 0; f < t.F.rows(); ++f) {
            const Eigen::Vector3d a = row(Q, t.F(f, 0)), b = row(Q, t.F(f, 1)), c = row(Q, t.F(f, 2));
            for (Eigen::Index v = 0; v < P.rows(); ++v) best2 = std::min(best2, point_triangle_distance2(row(P, v), a, b, c));
            for (Eigen::Index e = 0; e < t.E.rows(); ++e)
                if (segment_crosses_triangle(row(P, t.E(e, 0)), row(P, t.E(e, 1)), a, b, c)) return -1.0;
        }
    }
    for (Eigen::Index e = 0; e < t.E.rows(); ++e)
        for (Eigen::Index g = 0; g < t.E.rows(); ++g)
            best2 = std::min(best2, exact_segment_distance2(row(A, t.E(e, 0)), row(A, t.E(e, 1)), row(B, t.E(g, 0)),
                                                            row(B, t.E(g, 1))));
    return std::sqrt(best2);
}

TEST(ContactSimulation, TwoCubesCollideWithoutInterpenetrating) {
    WorldConfig c = config(0.01);
    c.gravity = {0.0, 0.0, 0.0};
    World world = make_world(c);
    const Entity left = add_cube(world, {0, 0, 0}, 0.5, 2);
    const Entity right = add_cube(world, {0.6, 0.1, 0.15}, 0.5, 2);
    contact::Config cc;
    cc.dhat = 0.01;
    cc.kappa = 1e4;
    contact::enable(world, cc);

    const RowMatX3d rest_left = fem::read_positions(world, left);
    fem::set_velocity(world, left, RowMatX3d::Constant(rest_left.rows(), 3, 0.0).rowwise() +
                                       Eigen::RowVector3d(3.0, 0.0, 0.0));
    fem::set_velocity(world, right, RowMatX3d::Constant(rest_left.rows(), 3, 0.0).rowwise() +
                                        Eigen::RowVector3d(-3.0, 0.0, 0.0));

    const HexMesh mesh = make_beam_hex_mesh(Eigen::Vector3d::Constant(0.5), Eigen::Vector3i::Constant(2));
    const BoundaryTopology topo = hex_boundary_triangles(mesh.hexes);
    double lowest = std::numeric_limits<double>::infinity();
    double closing = 0.0;
    for (int step = 0; step < 40; ++step) {
        world.step();
        const RowMatX3d A = fem::read_positions(world, left), B = fem::read_positions(world, right);
        lowest = std::min(lowest, surface_clearance(A, B, topo));
        closing = A.col(0).mean() - B.col(0).mean();
    }
    EXPECT_GT(lowest, 0.0);
    EXPECT_LT(lowest, cc.dhat);  // they did meet
    // They bounced or stopped: no longer closing in.
    const RowMatX3d vl = world.registry.get<Velocities>(left).value, vr = world.registry.get<Velocities>(right).value;
    EXPECT_LT(vl.col(0).mean() - vr.col(0).mean(), 1e-3);
    (void)closing;
}


// Two single-tet ridges, the lower one's top edge and the upper one's bottom
// edge crossing at 0.3 degrees, pushed into each other without gravity, at
// 1 m, 0.1 mm and 10 um: the CCD of the nearly parallel edges must hold at any
// scale. Every edge of one tet is tested against every face of the other in
// quad precision after every step.
TEST(ContactSimulation, RidgesCrossingAtASmallAngleNeverInterpenetrate) {
    const double pi = std::acos(-1.0);
    for (const double L : {1.0, 1e-4, 1e-5}) {
        WorldConfig c = config(0.01);
        c.gravity = {0.0, 0.0, 0.0};
        c.newton.max_iters = 20;
        c.newton.tolerance = 2e-4 * L;
        World world = make_world(c);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3 * pi / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        const Eigen::Vector3d lift(0.0, 0.0, 0.05 * L);
        TetMesh lower, upper;
        lower.vertices.resize(4, 3);
        lower.vertices << -0.5 * L, 0, 0, 0.5 * L, 0, 0, 0, -0.5 * L, -0.7 * L, 0, 0.5 * L, -0.7 * L;
        lower.tets.resize(1, 4);
        lower.tets << 0, 1, 2, 3;
        upper.vertices.resize(4, 3);
        const Eigen::Vector3d up[4] = {{-0.5 * L, 0, 0}, {0.5 * L, 0, 0}, {0, 0.5 * L, 0.7 * L}, {0, -0.5 * L, 0.7 * L}};
        for (int k = 0; k < 4; ++k) upper.vertices.row(k) = (R * up[k] + lift).transpose();
        upper.tets = lower.tets;
        const StableNeoHookean material(LameParams{2e5, 8e5});
        const Entity a = fem::add_tet_solid(world, lower, material, 1000.0);
        const Entity b = fem::add_tet_solid(world, upper, material, 1000.0);
        contact::Config cc;
        cc.dhat = 1e-3 * L;
        cc.kappa = 4e4 * L * L;
        auto watch = std::make_shared<ClearanceWatch>();
        contact::enable(world, cc, watch);
        const double v = 2.5 * L;
        fem::set_velocity(world, a, RowMatX3d::Zero(4, 3).rowwise() + Eigen::RowVector3d(0, 0, v));
        fem::set_velocity(world, b, RowMatX3d::Zero(4, 3).rowwise() + Eigen::RowVector3d(0, 0, -v));

        const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
        const int edges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
        auto row = [](const RowMatX3d& X, int i) { return Eigen::Vector3d(X.row(i).transpose()); };
        for (int step = 0; step < 40; ++step) {
            world.step();
            const RowMatX3d A = fem::read_positions(world, a), B = fem::read_positions(world, b);
            for (int side = 0; side < 2; ++side) {
                const RowMatX3d& P = side == 0 ? A : B;
                const RowMatX3d& Q = side == 0 ? B : A;
                for (const auto& e : edges)
                    for (const auto& f : faces)
                        ASSERT_FALSE(contact::test::quad_segment_meets_triangle(row(P, e[0]), row(P, e[1]),
                                                                                 row(Q, f[0]), row(Q, f[1]),
                                                                                 row(Q, f[2])))
                            << "L " << L << " step " << step;
            }
        }
        // They did meet, and kept apart.
        EXPECT_LT(watch->lowest, cc.dhat) << L;
        EXPECT_GT(watch->lowest, 0.0) << L;
    }
}

}  // namespace
}  // namespace quoril
