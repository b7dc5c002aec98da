// The offline precompute of a ~20k-tet beam (lumped mass, rest elastic
// stiffness, muscle stiffness, rest operator) and the one-time reduction of
// a muscle onto bases of about 10, 50 and 200 columns when a simulator is
// built. Prints elements per second.
//
// Usage: bench_subspace_precompute [threads] (default: all hardware threads)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "bench_random_basis.hpp"
#include "bench_timing.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"
#include "subspace/subspace_api.hpp"
#include "subspace/subspace_module.hpp"
#include "subspace/subspace_muscles.hpp"
#include "subspace/subspace_precompute.hpp"

using namespace quoril;

namespace {

// One direction for the whole muscle, mostly along x with a tilt towards y; its length is about
// 1.02, not 1. The full-space matrices and the reductions both use this muscle, so their timings
// describe the same load.
SubspaceMuscle along_x() {
    SubspaceMuscle m;
    m.directions = {Eigen::Vector3d(1.0, 0.2, 0.0)};
    m.stiffness = 1e4;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_subspace_precompute [threads=all]\n"
                                      "  The offline precompute of a 20k-tet beam and its muscle reductions.\n",
                                      {}, {}, 1);
    const int threads =
        static_cast<int>(args.positional(0, static_cast<int>(std::thread::hardware_concurrency()), 1));
    // Lives until main returns, so the limit holds for the precompute and the reductions alike.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const TetMesh mesh = make_beam_tet_mesh(Eigen::Vector3d(4.0, 1.0, 1.0), Eigen::Vector3i(40, 10, 8));
    const StableNeoHookean material(LameParams{1e5, 4e5});
    const double elements = static_cast<double>(mesh.tets.rows());
    std::printf("tets %lld, nodes %lld, threads %d\n", static_cast<long long>(mesh.tets.rows()),
                static_cast<long long>(mesh.vertices.rows()), threads);

    World world = make_world(WorldConfig{});
    const Entity body = fem::add_tet_solid(world, mesh, material, 1000.0, ElementOrder::Linear, false, 0.0);
    // The muscle has to be in the world before the timings, since fem_muscle_stiffness_matrix gets
    // nothing but the world to work from.
    subspace::add_muscle(world, body, along_x());
    // The returned matrices are discarded; the best of three runs is kept for each operator.
    const double t_mass = bench::best_seconds([&] { subspace::fem_mass_matrix(world); }, 3);
    const double t_k = bench::best_seconds([&] { subspace::fem_elastic_stiffness_matrix(world); }, 3);
    const double t_a = bench::best_seconds([&] { subspace::fem_muscle_stiffness_matrix(world); }, 3);
    const double t_r = bench::best_seconds([&] { subspace::fem_rest_operator(world); }, 3);
    // Times are in seconds and scaled to ms for printing. For example, 20000 elements in 0.05 s
    // print as 50.0 ms and 4e+05 elements/s.
    std::printf("fem_mass_matrix              %8.1f ms  %10.3g elements/s\n", 1e3 * t_mass, elements / t_mass);
    std::printf("fem_elastic_stiffness_matrix %8.1f ms  %10.3g elements/s\n", 1e3 * t_k, elements / t_k);
    std::printf("fem_muscle_stiffness_matrix  %8.1f ms  %10.3g elements/s\n", 1e3 * t_a, elements / t_a);
    std::printf("fem_rest_operator            %8.1f ms  %10.3g elements/s\n", 1e3 * t_r, elements / t_r);

    for (const int r : {10, 50, 200}) {
        // A fresh world, module and layout for each size, so no state of a smaller basis carries
        // over into the next measurement.
        World sim = make_world(WorldConfig{});
        subspace::add_tet_body(sim, mesh, material, 1000.0, bench::random_basis(mesh.vertices, r, 7));
        SubspaceModule module;
        StateLayout layout;
        SimDataRegistry published;
        module.declare_state(layout, sim.registry, sim.config);
        layout.allocate_state();
        module.initialize(sim.registry, sim.config, layout, published);
        // rt refers to a runtime held through the module's data, so the module must stay alive
        // while the reductions run. It is read after initialize(), which comes last in the setup.
        const SubspaceBodyRuntime& rt = *module.data().runtimes.front();
        const SubspaceMuscle muscle = along_x();
        // Only the reduction is timed; building the random basis and setting up the module stay
        // outside.
        const double t = bench::best_seconds([&] { subspace::build_subspace_muscle(rt, muscle); }, 2);
        std::printf("muscle reduction r = %3d     %8.1f ms  %10.3g elements/s\n", r, 1e3 * t, elements / t);
    }
    return 0;
}
