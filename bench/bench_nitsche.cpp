// Weak pins: quadrature points per second of the weak-pin term's energy,
// gradient and Hessian for each hex order, at 1 thread and at all threads.
// Every triangle of a unit sphere (5120 triangles, 15360 points) is pinned;
// the nodes are perturbed so that every point has a gap and a stress.
//
// Usage: bench_nitsche [threads] (default: all hardware threads)

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "bench_icosphere.hpp"
#include "bench_timing.hpp"
#include "core/assembler.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "embedded/embedded_api.hpp"
#include "embedded/nitsche_weak_pin_term.hpp"
#include "embedded/weak_pin_api.hpp"
#include "fem/solid_components.hpp"

using namespace quoril;

namespace {

// Times one energy term by calling it directly instead of through a Newton solve. For each element
// order, run() embeds a sphere, takes one step so that the simulator data exists, builds the term
// from that data and evaluates it at a perturbed state, on 1 thread and then on the larger count.
// Hessian blocks land in this sink, whose begin() has to precede each push because it clears the
// previous blocks and makes room for the next ones. The point count over the best time gives the
// printed rate.
class BlockSink final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t count) override {
        acc.reset();
        acc.grow_to(count);
    }
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<3, 3>* accumulator3() override { return &acc; }
    BlockAccumulator<3, 3> acc;
};

void run(ElementOrder order, const char* word, const std::vector<int>& thread_counts) {
    const auto [V, F] = bench::icosphere(4);
    WorldConfig config;
    config.time_stepping = TimeStepping::Static;
    config.gravity = {0.0, 0.0, 0.0};
    // The step only builds the simulator (and its FEM data); keep it cheap.
    config.newton.linear_solver = LinearSolverType::Pcg;
    config.newton.max_iters = 1;
    World world = make_world(config);
    const Entity body = embedded::add_embedded_solid(world, V, F, {0.1, {}, 0},
                                                     Corotational(LameParams{1e5, 4e5}), 1000.0, order);
    // Holds the indices 0 to F.rows() - 1, so the pin covers the whole surface: 20 * 4^4 = 5120
    // faces at level 4.
    std::vector<std::int32_t> faces(std::size_t(F.rows()));
    for (std::size_t i = 0; i < faces.size(); ++i) faces[i] = std::int32_t(i);
    embedded::attach_weak_pin(world, body, NitscheConfig{faces, 100.0}, RowMatX3d(V));
    world.step();
    // The result of find is dereferenced at once, so the step above has to come first.
    const fem::SolidData& solid = *world.simulator_data()->find<fem::SolidData>();
    // The targets are the undeformed vertices, so the gaps come from the noise added to x below.
    // The term receives this object's address; declared before the term, it is destroyed after it.
    NitschePin pin{RowMatX3d(V), false};
    auto term = make_nitsche_weak_pin_term(solid, world.registry.get<EmbeddedSurface>(body),
                                           world.registry.get<NitscheConfig>(body), &pin, 0, solid.bodies[0]);
    Eigen::VectorXd x(3 * solid.node_count());
    const RowMatX3d& pos = world.registry.get<Positions>(body).value;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> U(-0.005, 0.005);
    for (Eigen::Index i = 0; i < pos.rows(); ++i)
        for (int d = 0; d < 3; ++d) x[3 * i + d] = pos(i, d) + U(rng);
    term->begin_solve(x);
    // The estimate counts one 3x3 block per ordered pair of hex nodes at each point, so dividing
    // by the squared node count recovers the points: 8 * 8 = 64, 27 * 27 = 729 and 20 * 20 = 400.
    // With 15360 points the linear estimate is 983040.
    const double points = double(term->hessian_nnz_estimate()) /
                          (order == ElementOrder::Linear ? 64.0 : order == ElementOrder::Quadratic ? 729.0 : 400.0);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
    BlockSink sink;
    for (int threads : thread_counts) {
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        // Writing the energy to a volatile keeps the compiler from dropping the evaluation as
        // unused.
        volatile double sink_e = 0.0;
        const double te = bench::best_seconds([&] { sink_e = term->energy(x); }, 5);
        const double tg = bench::best_seconds([&] { term->gradient(x, g); }, 5);
        const double th = bench::best_seconds(
            [&] {
                sink.begin(term->hessian_nnz_estimate());
                term->hessian(x, sink);
            },
            3);
        std::printf("  %-18s %6.0f points, %2d thread(s): energy %10.3g  gradient %10.3g  hessian %10.3g points/s\n",
                    word, points, threads, points / te, points / tg, points / th);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_nitsche [threads=all]\n"
                                      "  Weak-pin energy, gradient and Hessian rates for each hex order.\n",
                                      {}, {}, 1);
    const int threads = static_cast<int>(args.positional(0, all, 1));
    std::printf("bench_nitsche: weak pin over every triangle of a unit sphere, %d cores\n", all);
    // hardware_concurrency() may return 0 when the count is unknown; then, as with 1, only the
    // single-thread row is printed.
    std::vector<int> counts{1};
    if (threads > 1) counts.push_back(threads);
    run(ElementOrder::Linear, "hex_q1", counts);
    run(ElementOrder::Quadratic, "hex_q2", counts);
    run(ElementOrder::QuadraticSerendipity, "hex_q2_serendipity", counts);
    return 0;
}
