// Embedded solids: cells per second of the uniform and the adaptive
// voxelizer on a sphere of 20480 triangles, at 1 thread and at all threads,
// and the time of one backward-Euler step (Jacobi-preconditioned CG) of an
// embedded sphere of about 50k hex cells.
//
// Usage: bench_embedded [threads] (default: all hardware threads)

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "bench_icosphere.hpp"
#include "bench_timing.hpp"
#include "core/simulator_factory.hpp"
#include "embedded/adaptive_voxelizer.hpp"
#include "embedded/embedded_api.hpp"
#include "embedded/voxelizer.hpp"

using namespace quoril;

namespace {

// Both voxelizers are timed on one sphere, first on a single thread and then on the requested
// number. `main` then embeds the same sphere in a world that solves with conjugate gradients, and
// times its first step apart from the later ones. Each thread limit is tied to a scope, so the one
// set for a voxelizer run has ended before the world is built.
void voxelizers(const embedded::VertexMatrix& V, const embedded::TriangleMatrix& F, int threads) {
    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    Eigen::Index cells = 0;
    // The lambda stores the cell count as it runs, so `cells` may be read only after this
    // statement. A unit sphere has volume 4.19, which makes roughly 1.02 million cubes of side
    // 0.016.
    const double uniform = bench::best_seconds([&] { cells = embedded::voxelize_trimesh(V, F, 0.016).hexes.rows(); }, 3);
    std::printf("  uniform  h = 0.016, %d thread(s): %8lld cells in %7.3f s = %10.0f cells/s\n", threads,
                static_cast<long long>(cells), uniform, double(cells) / uniform);
    // Halving the base size 0.1 three times gives 0.0125, the size requested beyond radius 0.8, so
    // the outer shell needs level 3 and the core stays at level 0. The base size and level limit
    // are repeated in the call below and must agree with these.
    const embedded::LevelField level = embedded::sizing_to_level(
        [](const Eigen::Vector3d& p) { return p.norm() > 0.8 ? 0.0125 : 0.1; }, 0.1, 3);
    const double adaptive =
        bench::best_seconds([&] { cells = embedded::adaptive_voxelize_trimesh(V, F, level, 3, 0.1).hexes.rows(); }, 3);
    std::printf("  adaptive base 0.1, level 3 near the surface, %d thread(s): %8lld cells in %7.3f s = %10.0f cells/s\n",
                threads, static_cast<long long>(cells), adaptive, double(cells) / adaptive);
}

}  // namespace

int main(int argc, char** argv) {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_embedded [threads=all]\n"
                                      "  Voxelizer rates and one backward-Euler step of an embedded sphere.\n",
                                      {}, {}, 1);
    const int threads = static_cast<int>(args.positional(0, all, 1));
    // Five subdivisions turn the 20 faces of an icosahedron into 20 * 4^5 = 20480 triangles.
    const auto [V, F] = bench::icosphere(5);
    std::printf("bench_embedded: unit sphere of %lld triangles, %d cores\n", static_cast<long long>(F.rows()), all);
    voxelizers(V, F, 1);
    // With one thread requested, the second pass would only repeat the first.
    if (threads != 1) voxelizers(V, F, threads);

    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    WorldConfig config;
    config.newton.linear_solver = LinearSolverType::Pcg;
    World world = make_world(config);
    // About 49000 cubes of side 0.044 fill the unit sphere, since 4.19 / 0.044^3 is close to that.
    // The actual count is read back from the voxel mesh below.
    const Entity body = embedded::add_embedded_solid(world, V, F, {0.044, {}, 0},
                                                     StableNeoHookean(LameParams::from_young_poisson(1e6, 0.35)),
                                                     1000.0);
    const auto hexes = world.registry.get<EmbeddedSurface>(body).voxel_mesh->hexes.rows();
    auto t0 = std::chrono::steady_clock::now();
    // The first step also builds the simulator, so it is timed separately and kept out of the
    // figure for a regular step.
    world.step();
    const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Each repetition advances the world, so these are successive steps and not the same one
    // repeated. The iteration count printed below belongs to the last step taken, which need not
    // be the fastest.
    const double step = bench::best_seconds([&] { world.step(); }, 2);
    std::printf("  backward Euler + PCG, %lld-cell embedded sphere, %d thread(s): first step %.3f s, step %.3f s "
                "(%d Newton iterations)\n",
                static_cast<long long>(hexes), threads, first, step, world.last_report().iterations);
    return 0;
}
