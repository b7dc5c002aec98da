// MPM Lite throughput: particles per second of the Lite prediction
// (particle-to-cell-to-node transfer and cell stencils), the grid-to-particle
// update, the cell-centred elastic Hessian push and one whole backward-Euler
// step, for fluid blocks of 10k, 100k and 1M particles on 1 thread and on all
// threads.
//
// Usage: bench_mpm_lite [max_particles=1000000] [repetitions=3]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "bench_options.hpp"
#include "bench_particles.hpp"
#include "bench_timing.hpp"
#include "core/assembler.hpp"
#include "core/implicit_simulator.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "mpm/center_elastic_term.hpp"
#include "mpm/lite_transfer.hpp"
#include "mpm/mpm_api.hpp"
#include "mpm/mpm_grid.hpp"

using namespace quoril;

namespace {

constexpr double h = 0.02;  // cell size; two particles per cell edge

// Only lam is set; mu keeps the default of MpmMaterial.
MpmMaterial fluid() {
    MpmMaterial m;
    m.model = MaterialModel::QuadraticVolume;
    m.lam = 1e5;
    return m;
}

MpmConfig config() {
    MpmConfig c;
    c.scheme = MpmScheme::Lite;
    c.cell_size = h;
    return c;
}

// Best times in seconds, one per kernel.
struct Kernels {
    double predict, update, hessian;
};

// Times the three kernels in the order a step uses the grid: the prediction comes first because x
// is built from the predicted node positions it leaves behind. The same material and configuration
// go to the world and to the grid, so both describe the same particles.
Kernels time_kernels(const Eigen::MatrixXd& X, int reps) {
    World world = make_world(WorldConfig{});
    mpm::add_mpm_particles(world, X, fluid(), config(), std::pow(0.5 * h, 3), 0.0);
    MpmGrid g;
    g.dt = 0.01;
    g.gravity = {0.0, 0.0, -9.81};
    init_grid_from_host(g, mpm::extract_particles_host(world.registry), fluid(), config());
    rebuild_lite_grid(g);
    for (double& v : g.velocities) v = 0.1;
    Kernels k{};
    k.predict = bench::best_seconds(
        [&] {
            reset_node_fields(g, g.node_count);
            // Sized to three entries per node of the rebuilt grid, all zero, so no node is held.
            g.fixed_mask.assign(3 * static_cast<std::size_t>(g.node_count), 0);
            lite_particle_to_grid(g);
        },
        reps);
    Eigen::VectorXd x(3 * g.node_count);
    // Scaling about the origin moves a node predicted at 0.200 to 0.202, a uniform stretch of 1 %
    // that gives the update and the Hessian push a deformed grid to work on.
    for (int e = 0; e < 3 * g.node_count; ++e) x[e] = 1.01 * g.predicted_positions[e];
    // The update overwrites positions and deformation gradients, so both are restored inside the
    // timed section; otherwise each repetition would start from an already updated state.
    const std::vector<double> pos = g.positions, F = g.deformation_gradients;
    k.update = bench::best_seconds(
        [&] {
            g.positions = pos;
            g.deformation_gradients = F;
            std::copy(x.data(), x.data() + x.size(), g.node_iterate.begin());
            lite_grid_to_particle(g);
        },
        reps);
    // The term keeps a pointer to g, so the grid must outlive it. It is used after the update runs
    // and therefore sees the particle state left by the last of them.
    auto term = make_center_elastic_term(MaterialModel::QuadraticVolume, true, &g, 0);
    bench::Sink sink;
    k.hessian = bench::best_seconds(
        [&] {
            // Empties the sink so that each repetition pushes into an empty accumulator.
            sink.acc3.reset();
            term->hessian(x, sink);
        },
        reps);
    return k;
}

// Gives the best time of a full step in seconds, or -1 when the first step throws. That first step
// is left out of the timing because it includes the one-time setup.
double time_step(const Eigen::MatrixXd& X, int reps) {
    WorldConfig cfg;
    cfg.timestep = 0.005;
    // Of the three block sizes, 10k keeps the default linear solver, while 100k and 1M switch to
    // conjugate gradients.
    if (X.rows() > 20000) cfg.newton.linear_solver = LinearSolverType::Pcg;
    World world = make_world(cfg);
    mpm::add_mpm_particles(world, X, fluid(), config(), std::pow(0.5 * h, 3), 0.0);
    try {
        world.step();
    } catch (const std::exception& e) {
        std::printf("    step: %s\n", e.what());
        return -1.0;
    }
    // The world is not reset between repetitions, so the best time is taken over successive steps
    // of the falling block.
    return bench::best_seconds([&] { world.step(); }, reps);
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_mpm_lite [max_particles=1000000] [repetitions=3]\n"
                                      "  MPM Lite transfer, Hessian and step rates on 1 and all threads.\n",
                                      {}, {}, 2);
    const int max_particles = static_cast<int>(args.positional(0, 1000000, 1));
    const int reps = static_cast<int>(args.positional(1, 3, 1));
    const int all = tbb::info::default_concurrency();
    std::printf("bench_mpm_lite: Lite fluid, cell %.3f m, 8 particles per cell, best of %d\n", h, reps);
    std::printf("%9s %8s %14s %14s %14s %14s\n", "particles", "threads", "predict p/s", "update p/s", "hessian p/s",
                "step p/s");
    for (int n : {10000, 100000, 1000000}) {
        if (n > max_particles) break;
        const Eigen::MatrixXd X = bench::particle_cube(n, h);
        const double P = static_cast<double>(X.rows());
        for (int threads : {1, all}) {
            tbb::global_control cap(tbb::global_control::max_allowed_parallelism, threads);
            const Kernels k = time_kernels(X, reps);
            // The largest block gets one timed step whatever the repetition count, to bound the
            // run time; its kernels still use all repetitions.
            const double step = time_step(X, n >= 1000000 ? 1 : reps);
            std::printf("%9d %8d %14s %14s %14s %14s\n", static_cast<int>(P), threads,
                        bench::rate(P, k.predict).c_str(), bench::rate(P, k.update).c_str(),
                        bench::rate(P, k.hessian).c_str(), bench::rate(P, step).c_str());
            // Shows each row as soon as it is measured, even when the output is a pipe or a file.
            std::fflush(stdout);
        }
    }
    return 0;
}
