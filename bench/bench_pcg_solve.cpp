// The Jacobi-preconditioned conjugate-gradient solve on captured systems: the
// Hessian and right-hand side of the first Newton iteration of the second
// backward-Euler step (dt = 1/60) of a stable neo-Hookean tet beam
// (4 x 1 x 1 m, one end pinned, gravity) at about 31k and 103k DOFs.
//
// It times the solve (default cap of 200 iterations, tolerance 1e-6) and
// the matrix-vector product alone on 1 thread and on all threads, beside
// Eigen's conjugate-gradient iteration around the same parallel row product
// ("eigen+rowpr", serial vector work) and Eigen's serial ConjugateGradient
// ("eigen-serial") on the same system. With --export DIR it
// also writes each system to DIR/pcg_<dofs>.bin for bench/pcg_vs_scipy.py;
// --import FILE times the solve alone on such a file.
// With --steps N (N > 0) it then times whole steps of the 103k beam with the
// default cap and with pcg_max_iters = -1.
//
// File layout: int64 n, int64 nnz, then the compressed columns of the
// (symmetric) matrix as int32 outer[n + 1], int32 inner[nnz], float64
// value[nnz], then float64 b[n]; all little-endian.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/IterativeLinearSolvers>
#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "bench_timing.hpp"
#include "core/implicit_simulator.hpp"
#include "core/linear_solver.hpp"
#include "core/newton_solver.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"
#include "geometry/mesh.hpp"

using namespace quoril;
using Clock = std::chrono::steady_clock;

namespace {

// Compares conjugate-gradient solvers on linear systems taken from a real simulation. capture()
// steps a beam world with an observer that copies out one Newton system, which solve_table() then
// solves repeatedly with each solver and thread count; write_system() and read_system() carry the
// same system through a file. step_table() instead runs whole steps, to show what the iteration
// cap costs or saves inside the Newton loop. The captured matrix must be compressed before it is
// written, since the writer dumps its raw arrays.
const Eigen::Vector3d extent(4.0, 1.0, 1.0);

// A one-shot recorder. Once armed it keeps the first system reported and disarms itself, so later
// Newton iterations of the same step can't overwrite it, and wants_linear_system() then answers
// false again.
struct Capture : SolverObserver {
    bool armed = false;
    LinearSystemReport system;
    bool wants_linear_system() override { return armed; }
    void on_linear_system(const LinearSystemReport& r) override {
        if (!armed) return;
        system = r;
        armed = false;
    }
};

// Both the captured systems and the timed steps come from this setup, so they share material, time
// step and pinning and differ only in resolution and iteration cap. mesh_out, when given, receives
// the undeformed mesh, which step_table() needs for measuring displacement.
World beam_world(const Eigen::Vector3i& cells, std::int32_t pcg_max_iters, TetMesh* mesh_out = nullptr) {
    WorldConfig config;
    config.timestep = 1.0 / 60.0;
    config.time_stepping = TimeStepping::BackwardEuler;
    config.newton.linear_solver = LinearSolverType::Pcg;
    config.newton.pcg_max_iters = pcg_max_iters;
    World world = make_world(config);
    const TetMesh mesh = make_beam_tet_mesh(extent, cells);
    const Entity beam =
        fem::add_tet_solid(world, mesh, StableNeoHookean(LameParams::from_young_poisson(1e6, 0.35)), 1000.0);
    fem::pin_face(world, beam, 0, 0.0);
    if (mesh_out) *mesh_out = mesh;
    return world;
}

LinearSystemReport capture(const Eigen::Vector3i& cells) {
    World world = beam_world(cells, 200);
    auto observer = std::make_shared<Capture>();
    world.set_observer(observer);
    world.step();
    // Arming only after the first step makes the report come from the second one, when the beam is
    // already moving under gravity.
    observer->armed = true;
    world.step();
    // The local shared_ptr keeps the observer reachable here, and moving the report out avoids
    // copying a matrix with millions of entries.
    LinearSystemReport r = std::move(observer->system);
    // Compression removes gaps between columns, so that the inner and value arrays hold exactly
    // nonZeros() entries, as write_system() assumes.
    r.K.makeCompressed();
    return r;
}

// Dumps the arrays in the order read_system() expects, so the two must change together. For n = 3
// and nnz = 5 the file has 16 + 16 + 20 + 40 + 24 = 116 bytes: header, outer, inner, values and
// right-hand side.
void write_system(const std::string& path, const Eigen::SparseMatrix<double>& K, const Eigen::VectorXd& b) {
    std::ofstream out(path, std::ios::binary);
    const std::int64_t head[2] = {K.cols(), K.nonZeros()};
    out.write(reinterpret_cast<const char*>(head), sizeof(head));
    out.write(reinterpret_cast<const char*>(K.outerIndexPtr()), sizeof(int) * (K.cols() + 1));
    out.write(reinterpret_cast<const char*>(K.innerIndexPtr()), sizeof(int) * K.nonZeros());
    out.write(reinterpret_cast<const char*>(K.valuePtr()), sizeof(double) * K.nonZeros());
    out.write(reinterpret_cast<const char*>(b.data()), sizeof(double) * b.size());
    // Stream errors stick, so an open that failed, for example because the directory does not
    // exist, is noticed here as well.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Returns only a completely read system; a missing file, a short one or a header with n <= 0 or
// nnz < 0 ends the program with status 1.
LinearSystemReport read_system(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The sizes are read before any array is allocated, because every later length follows from
    // them.
    std::int64_t head[2] = {0, 0};
    in.read(reinterpret_cast<char*>(head), sizeof(head));
    LinearSystemReport r;
    if (in && head[0] > 0 && head[1] >= 0) {
        std::vector<int> outer(static_cast<std::size_t>(head[0] + 1)), inner(static_cast<std::size_t>(head[1]));
        std::vector<double> value(static_cast<std::size_t>(head[1]));
        r.b.resize(head[0]);
        in.read(reinterpret_cast<char*>(outer.data()), sizeof(int) * outer.size());
        in.read(reinterpret_cast<char*>(inner.data()), sizeof(int) * inner.size());
        in.read(reinterpret_cast<char*>(value.data()), sizeof(double) * value.size());
        in.read(reinterpret_cast<char*>(r.b.data()), sizeof(double) * head[0]);
        if (in) {
            // The Map merely views the local vectors; assigning it to r.K copies the entries, so
            // the result stays valid after they are destroyed.
            r.K = Eigen::Map<const Eigen::SparseMatrix<double>>(head[0], head[0], head[1], outer.data(), inner.data(),
                                                               value.data());
            return r;
        }
    }
    std::fprintf(stderr, "cannot read a system from %s\n", path.c_str());
    std::exit(1);
}

// Prints a row per thread count for the project's solver, then the same for Eigen's iteration, and
// last one serial row if with_eigen is set. All solvers share the cap of 200 and the tolerance
// 1e-6, so their times and iteration counts can be compared.
void solve_table(const LinearSystemReport& sys, const std::vector<int>& threads, int repeats, bool with_eigen) {
    const Eigen::SparseMatrix<double>& K = sys.K;
    const Eigen::VectorXd& b = sys.b;
    const long long n = K.cols(), nnz = K.nonZeros();
    for (const int t : threads) {
        // The limit holds while this object lives. Scoping it to the loop body lifts it before the
        // next count is set; TBB applies the smallest of several live limits, so an outer limit of
        // 1 would hold back later rows.
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(t));
        EigenPcgSolver pcg(200, 1e-6);
        Eigen::VectorXd x;
        const double solve = bench::best_seconds([&] { pcg.solve(K, b, x); }, repeats);
        const SymmetricRowProduct product(K);
        // The product gets ten times the repetitions of the solve, 50 at the default of 5.
        const double mv = bench::best_seconds([&] { product * b; }, 10 * repeats);
        // Computed from the returned x rather than taken from the solver, so this column means the
        // same for all solvers.
        const double residual = (K * x - b).norm() / b.norm();
        // A solve of 0.5 s with 200 iterations shows as 2.5 ms per iteration; max(1, ...) avoids
        // dividing by zero when no iteration was needed.
        std::printf("%8lld %9lld %-12s %4d %6d %-4s %10.4f %10.4f %10.4f %10.2e\n", n, nnz, "pcg", t,
                    pcg.iterations(), pcg.converged() ? "yes" : "no", solve, 1e3 * solve / std::max(1, pcg.iterations()),
                    1e3 * mv, residual);
        std::fflush(stdout);
    }
    // The earlier solver: Eigen's iteration with its serial vector work
    // around the parallel row product.
    for (const int t : threads) {
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(t));
        Eigen::DiagonalPreconditioner<double> jacobi;
        const SymmetricRowProduct product(K);
        Eigen::VectorXd x;
        Eigen::Index its = 0;
        const double solve = bench::best_seconds(
            [&] {
                jacobi.compute(K);
                // x is also the starting guess. Without clearing it, each repetition after the
                // first would start from the previous solution and finish almost at once.
                x.setZero(n);
                // Eigen overwrites its and error with the iterations used and the error reached,
                // so both limits must be set again for each repetition.
                its = 200;
                double error = 1e-6;
                Eigen::internal::conjugate_gradient(product, b, x, jacobi, its, error);
            },
            repeats);
        // This call returns no verdict on convergence and the product is not timed again, hence
        // the dashes.
        std::printf("%8lld %9lld %-12s %4d %6d %-4s %10.4f %10.4f %10s %10.2e\n", n, nnz, "eigen+rowpr", t,
                    static_cast<int>(its), "-", solve, 1e3 * solve / std::max<Eigen::Index>(1, its), "-",
                    (K * x - b).norm() / b.norm());
        std::fflush(stdout);
    }
    if (!with_eigen) return;
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    // Lower | Upper makes Eigen multiply with both stored triangles instead of mirroring one of
    // them.
    Eigen::ConjugateGradient<Eigen::SparseMatrix<double>, Eigen::Lower | Eigen::Upper,
                             Eigen::DiagonalPreconditioner<double>>
        eigen;
    eigen.setMaxIterations(200);
    eigen.setTolerance(1e-6);
    Eigen::VectorXd x;
    const double solve = bench::best_seconds(
        [&] {
            // compute() sits inside the timed part so that building the preconditioner counts, as
            // it does in the pass above.
            eigen.compute(K);
            x = eigen.solve(b);
        },
        repeats);
    const int its = static_cast<int>(eigen.iterations());
    std::printf("%8lld %9lld %-12s %4d %6d %-4s %10.4f %10.4f %10s %10.2e\n", n, nnz, "eigen-serial", 1, its,
                eigen.info() == Eigen::Success ? "yes" : "no", solve, 1e3 * solve / std::max(1, its), "-",
                (K * x - b).norm() / b.norm());
    std::fflush(stdout);
}

// Runs each thread count with the cap of 200 and with -1, each time in a fresh world. steps must
// be positive, since the means divide by it; main() calls this only then.
void step_table(const Eigen::Vector3i& cells, const std::vector<int>& threads, int steps) {
    std::printf("\nwhole steps of the %dx%dx%d-cell tet beam, mean of %d steps after the first\n", cells.x(), cells.y(),
                cells.z(), steps);
    std::printf("%8s %4s %10s %9s %8s %10s %10s %14s\n", "DOFs", "thr", "max_iters", "step [s]", "newton", "pcg/newton",
                "capped", "tip dz [m]");
    for (const int t : threads) {
        for (const std::int32_t cap_iters : {200, -1}) {
            tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(t));
            TetMesh mesh;
            World world = beam_world(cells, cap_iters, &mesh);
            // The untimed first step keeps one-time set-up out of the mean.
            world.step();
            double newton = 0.0, pcg = 0.0, capped = 0.0;
            const auto t0 = Clock::now();
            for (int s = 0; s < steps; ++s) {
                world.step();
                const SolveReport& report = world.last_report();
                newton += report.iterations;
                for (const IterReport& it : report.per_iteration) {
                    pcg += it.linear_iters;
                    // Counts Newton iterations whose linear solve used up the cap. With -1 there
                    // is no such limit to compare with, so the column stays 0.
                    if (cap_iters >= 0 && it.linear_iters >= cap_iters) capped += 1.0;
                }
            }
            const double step = std::chrono::duration<double>(Clock::now() - t0).count() / steps;
            // The cast is unchecked and relies on the backward-Euler world running an
            // ImplicitSimulator.
            const auto& sim = static_cast<ImplicitSimulator&>(*world.simulator);
            const Eigen::VectorXd& x = sim.state().x;
            double dz = 0.0;
            // Finds the largest downward displacement, taking x to start with the mesh vertices in
            // order, three entries each. dz starts at 0, so a beam that only rose would report 0.
            // Comparing it between the two caps shows whether capping changes the motion.
            for (Eigen::Index v = 0; v < mesh.vertices.rows() && 3 * v + 2 < x.size(); ++v)
                dz = std::min(dz, x[3 * v + 2] - mesh.vertices(v, 2));
            std::printf("%8lld %4d %10d %9.3f %8.2f %10.1f %10.0f %14.8f\n", static_cast<long long>(x.size()), t,
                        cap_iters, step, newton / steps, newton > 0 ? pcg / newton : 0.0, capped, dz);
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options args(
        argc, argv,
        "usage: bench_pcg_solve [--export DIR | --import FILE] [--repeats N] [--steps N] [--only-large] [threads...]\n"
        "  Jacobi-PCG on the captured Newton systems of a tet beam at 31k and 103k DOFs, on each thread count\n"
        "  (default: 1 and all), beside Eigen's iteration around the same row product and Eigen's serial\n"
        "  ConjugateGradient.\n"
        "  --export DIR: also write each system to DIR/pcg_<dofs>.bin (read by bench/pcg_vs_scipy.py).\n"
        "  --import FILE: time the PCG alone on a system written by --export instead.\n"
        "  --repeats N: best of N solves (default 5).\n"
        "  --steps N: then time N whole steps of the 103k beam with pcg_max_iters 200 and -1 (default 0).\n"
        "  --only-large: the 103k system only.\n",
        {"--only-large"}, {"--export", "--import", "--repeats", "--steps"}, 8);
    const std::string dir = args.text("--export", "");
    const int repeats = static_cast<int>(args.value("--repeats", 5, 1));
    const int steps = static_cast<int>(args.value("--steps", 0, 0));
    std::vector<int> threads;
    for (const long long t : args.positionals(1)) threads.push_back(static_cast<int>(t));
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    // Thread counts given by the user replace the default; an unknown hardware count of 0 falls
    // back to 1 thread.
    if (threads.empty()) threads = hardware > 1 ? std::vector<int>{1, hardware} : std::vector<int>{1};

    std::printf("Jacobi-PCG, cap 200, tolerance 1e-6, best of %d; times in seconds, per iteration and product in ms\n",
                repeats);
    std::printf("%8s %9s %-12s %4s %6s %-4s %10s %10s %10s %10s\n", "DOFs", "nnz", "solver", "thr", "iters", "conv",
                "solve", "per iter", "product", "rel resid");
    const std::string file = args.text("--import", "");
    // An imported system ends the run here, so --export, --steps and --only-large have no effect
    // beside --import.
    if (!file.empty()) {
        solve_table(read_system(file), threads, repeats, false);
        return 0;
    }
    std::vector<Eigen::Vector3i> sizes;
    // With one more node than cells per axis, 41 * 16 * 16 nodes give 31488 DOFs and 65 * 23 * 23
    // give 103155.
    if (!args.flag("--only-large")) sizes.emplace_back(40, 15, 15);
    sizes.emplace_back(64, 22, 22);
    for (const Eigen::Vector3i& cells : sizes) {
        const LinearSystemReport sys = capture(cells);
        if (!dir.empty()) {
            const std::string path = dir + "/pcg_" + std::to_string(sys.K.cols()) + ".bin";
            write_system(path, sys.K, sys.b);
            std::printf("exported %s\n", path.c_str());
        }
        solve_table(sys, threads, repeats, true);
    }
    // The large grid is added last in either case, so back() selects it with or without
    // --only-large.
    if (steps > 0) step_table(sizes.back(), threads, steps);
    return 0;
}
