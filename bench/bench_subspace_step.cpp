// One backward-Euler step of a subspace body on a ~100k-tet beam under
// gravity, for reduced sizes of about 10, 50 and 200, on the generic path (a
// dense modal-like basis) and on the handles path (affine handles, r = 12 K).
// The first step builds the simulator (extraction, M_r = B^T M B); later steps
// run prediction, the reduced Newton solve and the write-back x0 + B z.
//
// Usage: bench_subspace_step [threads] (default: all hardware threads)

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "bench_random_basis.hpp"
#include "core/implicit_simulator.hpp"
#include "core/simulator_factory.hpp"
#include "subspace/subspace_api.hpp"

using namespace quoril;
using Clock = std::chrono::steady_clock;

namespace {

// K handles along x with hat weights; B[3i+c, 12k+3j+c] = w_k(i) aug_j(i).
Basis handles_basis(const RowMatX3d& rest, int K) {
    const Eigen::Index n = rest.rows();
    Basis b;
    b.num_nodes = static_cast<std::int32_t>(n);
    b.num_handles = K;
    b.x0 = Eigen::Map<const Eigen::VectorXd>(rest.data(), 3 * n);
    b.B = Eigen::MatrixXd::Zero(3 * n, 12 * K);
    const double length = rest.col(0).maxCoeff();
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::VectorXd w(K);
        for (int k = 0; k < K; ++k) {
            const double center = K == 1 ? 0.0 : length * k / (K - 1);
            w[k] = std::max(1e-3, 1.0 - std::abs(rest(i, 0) - center) * (K - 1) / length);
        }
        w /= w.sum();
        const double aug[4] = {1.0, rest(i, 0), rest(i, 1), rest(i, 2)};
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < 4; ++j)
                for (int c = 0; c < 3; ++c) b.B(3 * i + c, 12 * k + 3 * j + c) = w[k] * aug[j];
    }
    b.basis_kind = "handles";
    return b;
}

void run(const TetMesh& mesh, Basis basis, const char* path) {
    WorldConfig config;
    config.timestep = 1.0 / 60.0;
    World world = make_world(config);
    const int r = basis.reduced_size();
    subspace::add_tet_body(world, mesh, StableNeoHookean(LameParams::from_young_poisson(1e6, 0.35)), 1000.0,
                           std::move(basis));
    auto t0 = Clock::now();
    world.step();
    const double first = std::chrono::duration<double>(Clock::now() - t0).count();
    constexpr int steps = 5;
    t0 = Clock::now();
    for (int s = 0; s < steps; ++s) world.step();
    const double step = std::chrono::duration<double>(Clock::now() - t0).count() / steps;
    std::printf("  %-8s r = %3d   first step %8.3f s   one step %9.3f ms   (%.0f steps/s)\n", path, r, first,
                1e3 * step, 1.0 / step);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_subspace_step [threads=all]\n"
                                      "  One backward-Euler step of a subspace body on a 100k-tet beam.\n",
                                      {}, {}, 1);
    const int threads =
        static_cast<int>(args.positional(0, static_cast<int>(std::thread::hardware_concurrency()), 1));
    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const TetMesh mesh = make_beam_tet_mesh(Eigen::Vector3d(4.0, 1.0, 1.0), Eigen::Vector3i(64, 16, 16));
    std::printf("bench_subspace_step: %lld tets, %lld nodes, backward Euler, inertia + gravity + elastic, %d thread(s), %u cores\n",
                static_cast<long long>(mesh.tets.rows()), static_cast<long long>(mesh.vertices.rows()), threads,
                std::thread::hardware_concurrency());
    for (int r : {10, 50, 200}) run(mesh, bench::random_basis(mesh.vertices, r, 12345), "generic");
    for (int K : {1, 4, 17}) run(mesh, handles_basis(mesh.vertices, K), "handles");
    return 0;
}
