// One backward-Euler step of a 20 x 20 x 20 hex_q1 beam under gravity with
// one face pinned, split into Hessian assembly (the terms' block pushes and
// the sparse matrix build), factorisation (sparse Cholesky and solve) and the
// rest of the step (gradients, line search, stages).
//
// Usage: bench_fem_step [threads] (default: all hardware threads)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <tbb/global_control.h>

#include "core/implicit_simulator.hpp"
#include "core/newton_solver.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"

using namespace quoril;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::thread::hardware_concurrency());
    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));

    WorldConfig config;
    config.timestep = 1.0 / 60.0;
    config.time_stepping = TimeStepping::BackwardEuler;
    World world = make_world(config);
    const HexMesh mesh = make_beam_hex_mesh(Eigen::Vector3d(4.0, 1.0, 1.0), Eigen::Vector3i(20, 20, 20));
    const Entity beam =
        fem::add_hex_solid(world, mesh, StableNeoHookean(LameParams::from_young_poisson(1e6, 0.35)), 1000.0);
    fem::pin_face(world, beam, 0, 0.0);

    // The first step builds the simulator and the symbolic factorisation.
    auto t0 = Clock::now();
    world.step();
    const double first_step = std::chrono::duration<double>(Clock::now() - t0).count();

    auto& sim = static_cast<ImplicitSimulator&>(*world.simulator);
    auto& newton = dynamic_cast<NewtonSolver&>(sim.nonlinear_stage()->solver());
    newton.reset_phase_times();
    constexpr int steps = 3;
    int iterations = 0;
    t0 = Clock::now();
    for (int s = 0; s < steps; ++s) {
        world.step();
        iterations += world.last_report().iterations;
    }
    const double step = std::chrono::duration<double>(Clock::now() - t0).count() / steps;
    const NewtonPhaseTimes& t = newton.phase_times();
    const double assembly = (t.hessian + t.assembly) / steps;
    const double factorisation = t.linear_solve / steps;

    std::printf("bench_fem_step: %lld-hex beam, %lld nodes, %lld DOFs, backward Euler, %d thread(s), %u cores\n",
                static_cast<long long>(mesh.hexes.rows()), static_cast<long long>(mesh.vertices.rows()),
                static_cast<long long>(sim.state().x.size()), threads, std::thread::hardware_concurrency());
    std::printf("  first step (simulator build included) %9.3f s\n", first_step);
    std::printf("  one step (mean of %d, %.1f Newton iterations) %9.3f s\n", steps, double(iterations) / steps, step);
    std::printf("    assembly       %9.3f s  (term Hessians %.3f s, matrix %.3f s)\n", assembly, t.hessian / steps,
                t.assembly / steps);
    std::printf("    factorisation  %9.3f s\n", factorisation);
    std::printf("    rest           %9.3f s  (gradients %.3f s, line search %.3f s)\n", step - assembly - factorisation,
                t.gradient / steps, t.line_search / steps);
    return 0;
}
