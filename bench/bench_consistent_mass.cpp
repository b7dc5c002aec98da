// Element rates of the inertia of quadratic solids: the consistent-mass term
// of each quadratic kind (energy, gradient, Hessian) against the lumped nodal
// inertia the same body runs on with consistent_mass false, on one thread and
// on all threads.
//
// Usage: bench_consistent_mass [resolution] (hexes per axis, default 12)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/simulator_factory.hpp"
#include "fem/consistent_mass_terms.hpp"
#include "fem/extraction.hpp"
#include "fem/inertia_terms.hpp"
#include "fem/solid_api.hpp"

using namespace quoril;
using Clock = std::chrono::steady_clock;

// Seconds per call, best of a few repetitions.
static double time_call(const std::function<void()>& f) {
    double best = 1e300;
    for (int r = 0; r < 5; ++r) {
        const auto t0 = Clock::now();
        f();
        // Keeps the fastest of five calls, since interference from other work on the machine can
        // only lengthen a call.
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_consistent_mass [resolution=12]\n"
                                      "  Consistent-mass against lumped inertia of the quadratic solids, "
                                      "resolution hexes per axis.\n",
                                      {}, {}, 1);
    const int res = static_cast<int>(args.positional(0, 12, 1));
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("bench_consistent_mass: %d^3 cells, %d cores; million elements per second\n", res, all);
    std::printf("%-20s %-10s %8s | %10s %10s %10s\n", "kind", "mass", "threads", "energy", "gradient", "hessian");
    const Eigen::Vector3d size(1.0, 1.0, 1.0);
    const Eigen::Vector3i cells(res, res, res);
    // Needed to create the solids, but its elastic energy is not evaluated here: only inertia
    // terms are timed.
    const StableNeoHookean material(LameParams{1e5, 4e5});
    const char* names[] = {"tet_p2", "hex_q2_serendipity", "hex_q2"};
    for (int kind = 0; kind < 3; ++kind) {
        for (bool consistent : {true, false}) {
            // Each case gets a new world with a single body, so the consistent and lumped rows of
            // a kind differ in nothing but the mass flag.
            World world = make_world(WorldConfig{});
            if (kind == 0)
                fem::add_tet_solid(world, make_beam_tet_mesh(size, cells), material, 1000.0, ElementOrder::Quadratic,
                                   consistent);
            else
                fem::add_hex_solid(world, make_beam_hex_mesh(size, cells), material, 1000.0,
                                   kind == 1 ? ElementOrder::QuadraticSerendipity : ElementOrder::Quadratic, consistent);
            // Must outlive the terms, as the lumped one is given raw pointers into its arrays and
            // to its dt. Being declared before terms, it is destroyed after them.
            fem::SolidData solid = fem::extract_solids(world);
            // The only body in the world forms group 0. Its element count also scales the lumped
            // rows, whose work goes over nodes, so that both kinds of mass are compared per
            // element.
            const double elements = solid.elastic_groups[0]->element_count();
            std::vector<std::unique_ptr<EnergyTerm>> terms;
            if (consistent)
                terms = make_inertia_terms(solid, 0);
            else
                terms.push_back(std::make_unique<NodalInertiaTerm>(0, "inertia", solid.node_count(),
                                                                   solid.inertia_mass.data(), solid.x_hat.data(),
                                                                   &solid.dt));
            EnergyTerm& term = *terms.front();
            // An own copy of the positions, with each coordinate shifted by 1e-3, so the terms are
            // evaluated away from the extracted state and solid.x itself stays unchanged.
            Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(solid.x.data(), solid.x.size()).array() + 1e-3;
            // Sized once and not cleared between repetitions; the values are never read, only the
            // time of the calls counts.
            Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
            BlockSpMatAssembler assembler;
            for (int threads : {1, all}) {
                // Lives for one pass of the loop, so the limit of 1 is gone before the pass with
                // all threads sets its own.
                tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
                // The volatile accesses keep the compiler from dropping energy calls whose result
                // is otherwise unused.
                volatile double sink = 0.0;
                const double te = time_call([&] { sink = sink + term.energy(x); });
                const double tg = time_call([&] { term.gradient(x, g); });
                const double th = time_call([&] {
                    // begin is timed together with the Hessian push because each repetition needs
                    // a new assembly. finalize is not called, so this column holds no CSC work.
                    assembler.begin(term.hessian_nnz_estimate());
                    term.hessian(x, assembler);
                });
                // Elements over seconds, scaled to millions: 1728 hexes (resolution 12) in 1 ms
                // print as 1.73.
                std::printf("%-20s %-10s %8d | %10.2f %10.2f %10.2f\n", names[kind],
                            consistent ? "consistent" : "lumped", threads, elements / te * 1e-6,
                            elements / tg * 1e-6, elements / th * 1e-6);
            }
        }
    }
    return 0;
}
