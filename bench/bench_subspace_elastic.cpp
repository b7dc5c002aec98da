// Time of the reduced elastic term's energy, gradient and projected Hessian on
// a ~20k-element body (hex_q1 and tet_p1, stable neo-Hookean), for reduced
// sizes 10, 50 and 200 on the generic path and 12, 48 and 204 (1, 4 and 17
// affine handles) on the handles path, on one thread and on all threads.
//
// Usage: bench_subspace_elastic [--quick]   (--quick: r = 10 and 50 only)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "bench_random_basis.hpp"
#include "core/assembler.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "core/state_layout.hpp"
#include "subspace/subspace_api.hpp"
#include "subspace/subspace_elastic_term.hpp"
#include "subspace/subspace_module.hpp"

using namespace quoril;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the Hessian blocks into two accumulators and leaves analyze() and finalize() empty, so the
// Hessian timing covers the term's evaluation and its insertions but not the building of a global
// matrix. begin() has to run before every hessian() call, so that a repetition does not start on
// top of the previous one's blocks.
class DenseAssembler final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {
        acc1.reset();
        acc12.reset();
    }
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<1, 1>* accumulator1() override { return &acc1; }
    BlockAccumulator<12, 12>* accumulator12() override { return &acc12; }
    BlockAccumulator1 acc1;
    BlockAccumulator12 acc12;
};

// Best of a few runs, at least twice and about half a second in total.
template <class Fn>
double best_time(Fn&& fn) {
    double best = 1e300, total = 0.0;
    // The 20-run cap wins over the half second for fast functions: a 1 ms call stops after 20 runs
    // and 20 ms, a 0.2 s call after three runs (0.6 s in total), and a 1 s call still runs twice.
    for (int rep = 0; rep < 2 || (total < 0.5 && rep < 20); ++rep) {
        const auto t0 = Clock::now();
        fn();
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, dt);
        total += dt;
    }
    return best;
}

// K hat-weighted affine handles along x; aug = (X, Y, Z, 1).
Basis handles_basis(const RowMatX3d& rest, int K) {
    const Eigen::Index n = rest.rows();
    Basis b;
    b.num_nodes = static_cast<std::int32_t>(n);
    b.num_handles = K;
    b.x0 = Eigen::Map<const Eigen::VectorXd>(rest.data(), 3 * n);
    b.B = Eigen::MatrixXd::Zero(3 * n, 12 * K);
    const double length = rest.col(0).maxCoeff();
    for (Eigen::Index i = 0; i < n; ++i) {
        const double aug[4] = {rest(i, 0), rest(i, 1), rest(i, 2), 1.0};
        for (int k = 0; k < K; ++k) {
            // Centers are spread evenly from x = 0 to the largest x, so the body is expected to
            // start at x = 0. A single handle sits at 0, which also avoids dividing by K - 1 = 0.
            const double center = K == 1 ? 0.0 : length * k / (K - 1);
            // The floor of 1e-3 keeps every handle's columns nonzero at every node. With length 5
            // and K = 4 the centers are 0, 1.67, 3.33 and 5: a node at x = 2.5 gets 0.5 from the
            // two middle handles and 0.001 from the outer ones. The weights are not normalized to
            // sum to one.
            const double w = std::max(1e-3, 1.0 - std::abs(rest(i, 0) - center) * std::max(1, K - 1) / length);
            // Column 12k + 3j + c scales aug[j] in displacement component c of handle k. For
            // example k = 1, j = 2, c = 0 is column 18, the x displacement of handle 1 in
            // proportion to Z.
            for (int j = 0; j < 4; ++j)
                for (int c = 0; c < 3; ++c) b.B(3 * i + c, 12 * k + 3 * j + c) = w * aug[j];
        }
    }
    b.basis_kind = "handles";
    return b;
}

template <class Mesh>
void run(const char* kind, const Mesh& mesh, Basis basis, const std::vector<int>& threads) {
    World world = make_world(WorldConfig{});
    const StableNeoHookean material(LameParams::from_young_poisson(1e6, 0.35));
    if constexpr (std::is_same_v<Mesh, HexMesh>) {
        subspace::add_hex_body(world, mesh, material, 1000.0, std::move(basis));
    } else {
        subspace::add_tet_body(world, mesh, material, 1000.0, std::move(basis));
    }
    SubspaceModule module;
    StateLayout layout;
    SimDataRegistry published;
    // The order matters: the module declares its state in the layout, the layout then allocates
    // it, and initialize() gets the allocated layout. The runtime, path and offset below are read
    // after that.
    module.declare_state(layout, world.registry, world.config);
    layout.allocate_state();
    module.initialize(world.registry, world.config, layout, published);
    const SubspaceBodyRuntime& rt = *module.data().runtimes[0];
    const bool handles = module.data().path[0] == SubspacePath::Handles;
    const std::int32_t offset = module.data().dof_offset[0];
    const int r = rt.basis.reduced_size();
    auto term = handles ? subspace::make_subspace_handles_elastic_term(rt, true, offset)
                        : subspace::make_subspace_elastic_term(rt, true, offset);
    Eigen::VectorXd x = layout.x;
    // Small, differing reduced coordinates, at most 1e-3 in size (8.4e-4 for i = 0), so the term
    // is not timed with all of them at zero.
    for (int i = 0; i < r; ++i) x[offset + i] = 1e-3 * std::sin(1.0 + i);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
    DenseAssembler assembler;
    for (int t : threads) {
        // The cap must end with each pass of the loop. TBB applies the smallest of all live
        // limits, so a one-thread cap that was still alive would also hold the run on all threads
        // to one.
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(t));
        // Writing the energy to a volatile keeps the compiler from dropping a call whose result is
        // otherwise unused.
        volatile double sink = 0.0;
        const double te = best_time([&] { sink = sink + term->energy(x); });
        const double tg = best_time([&] { term->gradient(x, g); });
        const double th = best_time([&] {
            // The reset is inside the timed function, so its cost counts towards the Hessian time.
            assembler.begin(0);
            term->hessian(x, assembler);
        });
        std::printf("  %-6s %-8s r = %3d  %2d thread(s)   energy %9.3f ms   gradient %9.3f ms   hessian %10.3f ms\n",
                    kind, handles ? "handles" : "generic", r, t, 1e3 * te, 1e3 * tg, 1e3 * th);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_subspace_elastic [--quick]   (--quick: r = 10 and 50 only)\n"
                                      "  The reduced elastic term's energy, gradient and Hessian on 1 and all "
                                      "threads.\n",
                                      {"--quick"});
    const bool quick = args.flag("--quick");
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency() may return 0 when the count is unknown. That case and a single core
    // both give one run on one thread, with no duplicate row.
    const std::vector<int> threads = all > 1 ? std::vector<int>{1, all} : std::vector<int>{1};
    const HexMesh hex = make_beam_hex_mesh(Eigen::Vector3d(5.0, 2.0, 2.0), Eigen::Vector3i(50, 20, 20));
    const TetMesh tet = make_beam_tet_mesh(Eigen::Vector3d(5.0, 2.4, 2.2), Eigen::Vector3i(25, 12, 11));
    std::printf("bench_subspace_elastic: %lld hexes (%lld nodes), %lld tets (%lld nodes), stable neo-Hookean, "
                "projected Hessian, %d hardware threads\n",
                static_cast<long long>(hex.hexes.rows()), static_cast<long long>(hex.vertices.rows()),
                static_cast<long long>(tet.tets.rows()), static_cast<long long>(tet.vertices.rows()), all);
    const std::vector<int> sizes = quick ? std::vector<int>{10, 50} : std::vector<int>{10, 50, 200};
    const std::vector<int> handles = quick ? std::vector<int>{1, 4} : std::vector<int>{1, 4, 17};
    for (int r : sizes) run("hex_q1", hex, bench::random_basis(hex.vertices, r, 7), threads);
    for (int K : handles) run("hex_q1", hex, handles_basis(hex.vertices, K), threads);
    for (int r : sizes) run("tet_p1", tet, bench::random_basis(tet.vertices, r, 7), threads);
    for (int K : handles) run("tet_p1", tet, handles_basis(tet.vertices, K), threads);
    return 0;
}
