// Where the time of one backward-Euler step goes: a stable neo-Hookean beam
// (4 x 1 x 1 m, one end pinned) under gravity, as hexes and as tets at about
// 5k, 31k and 103k DOFs, solved with the direct Cholesky solver and with
// Jacobi-preconditioned conjugate gradients, on 1 thread and on all threads.
// Per step it prints the assembly (term Hessians and the sparse matrix
// build), the linear solve (factorisation and triangular solves apart for the
// direct solver, with the non-zeros of the factor), everything else, and the
// Newton and conjugate-gradient iteration counts.
//
// usage: bench_fem_step [--direct-max-dofs N] [--steps N] [threads...]
//   The direct solver is skipped above N DOFs (default 40000): its
//   factorisation at 103k DOFs takes minutes per Newton iteration.
//   threads default to 1 and all hardware threads.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "core/implicit_simulator.hpp"
#include "core/linear_solver.hpp"
#include "core/newton_solver.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"
#include "geometry/mesh.hpp"

using namespace quoril;
using Clock = std::chrono::steady_clock;

namespace {

struct Size {
    const char* name;
    Eigen::Vector3i cells;
};

struct Row {
    double step = 0.0, assembly = 0.0, linear = 0.0, factorize = 0.0, solve = 0.0;
    double newton_iters = 0.0, pcg_iters = 0.0;
    long long dofs = 0, factor_nnz = 0;
};

Row run(bool tets, const Eigen::Vector3i& cells, LinearSolverType solver, int steps) {
    WorldConfig config;
    config.timestep = 1.0 / 60.0;
    config.time_stepping = TimeStepping::BackwardEuler;
    config.newton.linear_solver = solver;
    World world = make_world(config);
    const Eigen::Vector3d extent(4.0, 1.0, 1.0);
    const StableNeoHookean material(LameParams::from_young_poisson(1e6, 0.35));
    const Entity beam = tets ? fem::add_tet_solid(world, make_beam_tet_mesh(extent, cells), material, 1000.0)
                             : fem::add_hex_solid(world, make_beam_hex_mesh(extent, cells), material, 1000.0);
    fem::pin_face(world, beam, 0, 0.0);
    world.step();  // builds the simulator and the first symbolic analysis

    auto& sim = static_cast<ImplicitSimulator&>(*world.simulator);
    auto& newton = dynamic_cast<NewtonSolver&>(sim.nonlinear_stage()->solver());
    auto* llt = dynamic_cast<EigenLLTSolver*>(&newton.linear_system().linear_solver());
    newton.reset_phase_times();
    const double factorize0 = llt ? llt->factorize_seconds() : 0.0;
    const double solve0 = llt ? llt->solve_seconds() : 0.0;
    Row row;
    const auto t0 = Clock::now();
    for (int s = 0; s < steps; ++s) {
        world.step();
        const SolveReport& report = world.last_report();
        row.newton_iters += report.iterations;
        for (const IterReport& it : report.per_iteration) row.pcg_iters += it.linear_iters;
    }
    row.step = std::chrono::duration<double>(Clock::now() - t0).count() / steps;
    const NewtonPhaseTimes& t = newton.phase_times();
    row.assembly = (t.hessian + t.assembly) / steps;
    row.linear = t.linear_solve / steps;
    if (llt) {
        row.factorize = (llt->factorize_seconds() - factorize0) / steps;
        row.solve = (llt->solve_seconds() - solve0) / steps;
        row.factor_nnz = llt->factor_nonzeros();
    }
    row.newton_iters /= steps;
    row.pcg_iters /= steps;
    row.dofs = static_cast<long long>(sim.state().x.size());
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(
        argc, argv,
        "usage: bench_fem_step [--direct-max-dofs N] [--steps N] [threads...]\n"
        "  One backward-Euler step of a neo-Hookean beam (hexes and tets, 5k to 103k DOFs), direct and PCG.\n"
        "  --direct-max-dofs N: skip the direct solver above N DOFs (default 40000).\n"
        "  --steps N: steps averaged (default 2). threads default to 1 and all.\n",
        {}, {"--direct-max-dofs", "--steps"}, 16);
    const long long direct_max_dofs = args.value("--direct-max-dofs", 40000, 0);
    const int steps = static_cast<int>(args.value("--steps", 2, 1));
    std::vector<int> thread_counts;
    for (const long long t : args.positionals(1)) thread_counts.push_back(static_cast<int>(t));
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    if (thread_counts.empty()) thread_counts = {1, hardware};

    const Size sizes[] = {{"5k", {20, 8, 8}}, {"31k", {40, 15, 15}}, {"103k", {64, 22, 22}}};
    std::printf("bench_fem_step: one backward-Euler step of a stable neo-Hookean beam, %d hardware threads,"
                " mean of %d steps; times in seconds per step\n",
                hardware, steps);
    std::printf("%-4s %8s %-6s %3s %9s %9s %9s %9s %9s %9s %7s %8s %11s\n", "kind", "DOFs", "solver", "thr", "step",
                "assembly", "linear", "factorize", "solve", "rest", "newton", "pcg", "factor nnz");
    for (const bool tets : {false, true}) {
        for (const Size& size : sizes) {
            for (const LinearSolverType solver : {LinearSolverType::Direct, LinearSolverType::Pcg}) {
                const long long nodes = static_cast<long long>(size.cells.x() + 1) * (size.cells.y() + 1) *
                                        (size.cells.z() + 1);
                if (solver == LinearSolverType::Direct && 3 * nodes > direct_max_dofs) continue;
                for (const int threads : thread_counts) {
                    tbb::global_control cap(tbb::global_control::max_allowed_parallelism,
                                            static_cast<std::size_t>(threads));
                    const Row r = run(tets, size.cells, solver, steps);
                    const bool direct = solver == LinearSolverType::Direct;
                    std::printf("%-4s %8lld %-6s %3d %9.4f %9.4f %9.4f ", tets ? "tet" : "hex", r.dofs,
                                direct ? "direct" : "pcg", threads, r.step, r.assembly, r.linear);
                    if (direct) {
                        std::printf("%9.4f %9.4f ", r.factorize, r.solve);
                    } else {
                        std::printf("%9s %9s ", "-", "-");
                    }
                    std::printf("%9.4f %7.1f %8.1f ", r.step - r.assembly - r.linear, r.newton_iters, r.pcg_iters);
                    if (direct) {
                        std::printf("%11lld\n", r.factor_nnz);
                    } else {
                        std::printf("%11s\n", "-");
                    }
                    std::fflush(stdout);
                }
            }
        }
    }
    return 0;
}
