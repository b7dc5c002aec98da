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

#include "bench_timing.hpp"
#include "core/simulator_factory.hpp"
#include "embedded/adaptive_voxelizer.hpp"
#include "embedded/embedded_api.hpp"
#include "embedded/voxelizer.hpp"

using namespace quoril;

namespace {

// A unit icosphere of 20 * 4^levels triangles.
std::pair<embedded::VertexMatrix, embedded::TriangleMatrix> icosphere(int levels) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Eigen::Vector3d> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                      {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (auto& p : v) p.normalize();
    std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                         {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                         {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                         {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (int l = 0; l < levels; ++l) {
        std::map<std::pair<int, int>, int> mid;
        auto midpoint = [&](int a, int b) {
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            v.push_back((v[std::size_t(a)] + v[std::size_t(b)]).normalized());
            mid.emplace(key, int(v.size()) - 1);
            return int(v.size()) - 1;
        };
        std::vector<std::array<int, 3>> g;
        for (const auto& tri : f) {
            const int a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]), c = midpoint(tri[2], tri[0]);
            g.push_back({tri[0], a, c});
            g.push_back({tri[1], b, a});
            g.push_back({tri[2], c, b});
            g.push_back({a, b, c});
        }
        f = std::move(g);
    }
    embedded::VertexMatrix V(Eigen::Index(v.size()), 3);
    for (std::size_t i = 0; i < v.size(); ++i) V.row(Eigen::Index(i)) = v[i];
    embedded::TriangleMatrix F(Eigen::Index(f.size()), 3);
    for (std::size_t i = 0; i < f.size(); ++i) F.row(Eigen::Index(i)) << f[i][0], f[i][1], f[i][2];
    return {V, F};
}

void voxelizers(const embedded::VertexMatrix& V, const embedded::TriangleMatrix& F, int threads) {
    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    Eigen::Index cells = 0;
    const double uniform = bench::best_seconds([&] { cells = embedded::voxelize_trimesh(V, F, 0.016).hexes.rows(); }, 3);
    std::printf("  uniform  h = 0.016, %d thread(s): %8lld cells in %7.3f s = %10.0f cells/s\n", threads,
                static_cast<long long>(cells), uniform, double(cells) / uniform);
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
    const int threads = argc > 1 ? std::atoi(argv[1]) : all;
    const auto [V, F] = icosphere(5);
    std::printf("bench_embedded: unit sphere of %lld triangles, %d cores\n", static_cast<long long>(F.rows()), all);
    voxelizers(V, F, 1);
    if (threads != 1) voxelizers(V, F, threads);

    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    WorldConfig config;
    config.newton.linear_solver = LinearSolverType::Pcg;
    World world = make_world(config);
    const Entity body = embedded::add_embedded_solid(world, V, F, {0.044, {}, 0},
                                                     StableNeoHookean(LameParams::from_young_poisson(1e6, 0.35)),
                                                     1000.0);
    const auto hexes = world.registry.get<EmbeddedSurface>(body).voxel_mesh->hexes.rows();
    auto t0 = std::chrono::steady_clock::now();
    world.step();
    const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double step = bench::best_seconds([&] { world.step(); }, 2);
    std::printf("  backward Euler + PCG, %lld-cell embedded sphere, %d thread(s): first step %.3f s, step %.3f s "
                "(%d Newton iterations)\n",
                static_cast<long long>(hexes), threads, first, step, world.last_report().iterations);
    return 0;
}
