// MPM throughput: particles per second of the CDPI prediction (particle-to-
// grid transfer and elastic stencils), the grid-to-particle transfer
// (deformation update and particle update) and the elastic Hessian push, and
// of one whole backward-Euler step, for blocks of 10k, 100k and 1M particles
// on 1 thread and on all threads; then the memory of the elastic term's
// Hessian blocks at 100k particles.
//
// Usage: bench_mpm [max_particles=1000000] [repetitions=3]

#include <chrono>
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
#include "core/newton_solver.hpp"
#include "core/nonlinear_solve_stage.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "mpm/cdpi_elastic_term.hpp"
#include "mpm/cdpi_transfer.hpp"
#include "mpm/mpm_api.hpp"
#include "mpm/mpm_grid.hpp"

using namespace quoril;

namespace {

constexpr double h = 0.02;  // cell size; two particles per cell edge

MpmMaterial solid() {
    MpmMaterial m;
    m.model = MaterialModel::StableNeoHookean;
    m.mu = 1e5;
    m.lam = 1e5;
    return m;
}

MpmConfig config() {
    MpmConfig c;
    c.cell_size = h;
    c.cdpi_domain_scale = 0.5;
    return c;
}

// Times are the best of the repetitions, in seconds. hessian_note holds the exception text when
// the Hessian push throws and stays empty otherwise.
struct Kernels {
    double predict, transfer, hessian;  // hessian < 0: could not run
    double blocks_per_particle;
    std::string hessian_note;
};

// Calls the kernels directly on one grid, without a solver; the world serves only to create the
// particles that are copied into the grid. The order matters: the prediction fills the node
// positions that x is made from and the stencils that the Hessian push and the block count use.
Kernels time_kernels(const Eigen::MatrixXd& X, int reps) {
    World world = make_world(WorldConfig{});
    // The particle volume (0.5 * 0.02)^3 = 1e-6 is one eighth of a cell, which matches two
    // particles along each cell edge.
    mpm::add_mpm_particles(world, X, solid(), config(), std::pow(0.5 * h, 3), 0.0);
    MpmGrid g;
    g.dt = 0.01;
    g.gravity = {0.0, 0.0, -9.81};
    init_grid_from_host(g, mpm::extract_particles_host(world.registry), solid(), config());
    rebuild_cdpi_grid(g);
    auto term = mpm::make_elastic_term(MaterialModel::StableNeoHookean, true, &g, 0);
    for (double& v : g.velocities) v = 0.1;
    Kernels k{};
    k.predict = bench::best_seconds(
        [&] {
            // Clearing the node fields and the mask belongs to each repetition, so no run starts
            // from the node values of the one before, and its cost counts towards the prediction.
            reset_node_fields(g, g.node_count);
            // One entry per node and axis; all zero leaves every grid degree of freedom free.
            g.fixed_mask.assign(3 * static_cast<std::size_t>(g.node_count), 0);
            cdpi_particle_to_grid(g);
            build_cdpi_stencils(g);
        },
        reps);
    // A solved grid: the prediction stretched by 1 %.
    Eigen::VectorXd x(3 * g.node_count);
    for (int e = 0; e < 3 * g.node_count; ++e) x[e] = 1.01 * g.predicted_positions[e];
    // The transfer advances the particles in place. Putting these three arrays back before each
    // repetition gives all of them the same input; the copies are inside the timed section.
    const std::vector<double> pos = g.positions, F = g.deformation_gradients, D = g.domains;
    k.transfer = bench::best_seconds(
        [&] {
            g.positions = pos;
            g.deformation_gradients = F;
            g.domains = D;
            // The transfer takes the solved positions from the grid, not as an argument, so x has
            // to be in node_iterate before the two calls below.
            std::copy(x.data(), x.data() + x.size(), g.node_iterate.begin());
            cdpi_update_deformation(g);
            cdpi_grid_to_particle(g);
        },
        reps);
    k.blocks_per_particle = double(g.stencil_block_total) / g.particle_count;
    bench::Sink sink;
    // A failed Hessian push is kept as a negative time and a note, so the rates already measured
    // for the other two kernels are still reported.
    try {
        k.hessian = bench::best_seconds(
            [&] {
                // Without the reset each repetition would append its blocks to those of the one
                // before, and the storage would grow with the repetition count.
                sink.acc3.reset();
                term->hessian(x, sink);
            },
            reps);
    } catch (const std::exception& e) {
        k.hessian = -1.0;
        k.hessian_note = e.what();
    }
    return k;
}

// Returns the best time of one whole step in seconds, or -1 if the first step throws. The
// repetitions are consecutive steps of one simulation, so each starts from the state the last one
// left.
double time_step(const Eigen::MatrixXd& X, int reps) {
    WorldConfig cfg;
    cfg.timestep = 0.005;
    // The direct factorisation of a million-particle grid would dwarf the MPM work.
    if (X.rows() > 20000) cfg.newton.linear_solver = LinearSolverType::Pcg;
    World world = make_world(cfg);
    mpm::add_mpm_particles(world, X, solid(), config(), std::pow(0.5 * h, 3), 0.0);
    try {
        world.step();  // builds the simulator
    } catch (const std::exception& e) {
        std::printf("    step: %s\n", e.what());
        return -1.0;
    }
    // The simulator exists only after the first step, so the casts have to follow it. A reference
    // cast throws std::bad_cast if another simulator or solver type was built.
    auto& sim = dynamic_cast<ImplicitSimulator&>(*world.simulator);
    auto& solver = dynamic_cast<NewtonSolver&>(sim.nonlinear_stage()->solver());
    // Drops the phase times of the first step, so the printed phases cover just the timed steps.
    // They are sums over all repetitions, while the returned value is the fastest single step.
    solver.reset_phase_times();
    const double best = bench::best_seconds([&] { world.step(); }, reps);
    const NewtonPhaseTimes& t = solver.phase_times();
    std::printf("    step phases over %d steps (s): gradient %.3f, hessian %.3f, assembly %.3f, linear solve %.3f, "
                "line search %.3f, solve total %.3f; last step %d Newton iterations\n",
                reps, t.gradient, t.hessian, t.assembly, t.linear_solve, t.line_search, t.total,
                world.last_report().iterations);
    return best;
}

// Repeats the grid setup and one prediction of time_kernels, then pushes the Hessian once into a
// fresh sink and measures what the containers hold.
void report_memory(const Eigen::MatrixXd& X) {
    World world = make_world(WorldConfig{});
    mpm::add_mpm_particles(world, X, solid(), config(), std::pow(0.5 * h, 3), 0.0);
    MpmGrid g;
    g.dt = 0.01;
    init_grid_from_host(g, mpm::extract_particles_host(world.registry), solid(), config());
    rebuild_cdpi_grid(g);
    auto term = mpm::make_elastic_term(MaterialModel::StableNeoHookean, true, &g, 0);
    reset_node_fields(g, g.node_count);
    cdpi_particle_to_grid(g);
    build_cdpi_stencils(g);
    bench::Sink sink;
    term->hessian(Eigen::Map<const Eigen::VectorXd>(g.node_positions.data(), 3 * g.node_count), sink);
    const double mib = 1024.0 * 1024.0;
    // Capacity rather than size counts the memory really held, including the slack left by vector
    // growth.
    const double blocks = static_cast<double>(sink.acc3.blocks.capacity() * sizeof(HessianBlock3));
    const double stencils = static_cast<double>(g.stencils.capacity() * sizeof(CdpiStencil) +
                                                g.stencil_nodes.capacity() * sizeof(std::int32_t) +
                                                g.corner_gradients.capacity() * sizeof(double));
    std::printf("elastic term at %d particles: %d blocks of 3x3 (%.1f per particle), block storage %.1f MiB, "
                "stencil storage %.1f MiB\n",
                g.particle_count, g.stencil_block_total, double(g.stencil_block_total) / g.particle_count,
                blocks / mib, stencils / mib);
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_mpm [max_particles=1000000] [repetitions=3]\n"
                                      "  CDPI MPM transfer, Hessian and step rates on 1 and all threads.\n",
                                      {}, {}, 2);
    const int max_particles = static_cast<int>(args.positional(0, 1000000, 1));
    const int reps = static_cast<int>(args.positional(1, 3, 1));
    const int all = tbb::info::default_concurrency();
    std::printf("bench_mpm: CDPI, stable neo-Hookean, cell %.3f m, 8 particles per cell, best of %d\n", h, reps);
    std::printf("%9s %8s %14s %14s %14s %14s %12s\n", "particles", "threads", "predict p/s", "transfer p/s",
                "hessian p/s", "step p/s", "blocks/part");
    for (int n : {10000, 100000, 1000000}) {
        // The sizes ascend, so the first one above the limit ends the loop: a limit of 50000 runs
        // the 10k block alone.
        if (n > max_particles) break;
        const Eigen::MatrixXd X = bench::particle_cube(n, h);
        // The rates divide by the number of particles actually generated, not by the requested n.
        const double P = static_cast<double>(X.rows());
        for (int threads : {1, all}) {
            // The cap lasts for one pass of the loop body and is lifted before the next thread
            // count sets its own.
            tbb::global_control cap(tbb::global_control::max_allowed_parallelism, threads);
            const Kernels k = time_kernels(X, reps);
            if (!k.hessian_note.empty()) std::printf("    hessian: %s\n", k.hessian_note.c_str());
            const double step = time_step(X, n >= 1000000 ? 1 : reps);
            std::printf("%9d %8d %14s %14s %14s %14s %12.1f\n", static_cast<int>(P), threads,
                        bench::rate(P, k.predict).c_str(), bench::rate(P, k.transfer).c_str(),
                        bench::rate(P, k.hessian).c_str(), bench::rate(P, step).c_str(), k.blocks_per_particle);
            std::fflush(stdout);
        }
    }
    // Runs outside the loop, so no thread cap applies here.
    if (max_particles >= 100000) report_memory(bench::particle_cube(100000, h));
    return 0;
}
