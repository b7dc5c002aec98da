// Rod energy terms on many long helical rods, and whole steps of a world of
// them: energy, gradient and Hessian times per term on 1 thread and on all
// threads, then the time of one backward-Euler step.
//
// Usage: bench_rods [rods=100] [vertices_per_rod=1000] [repetitions=5]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "bench_options.hpp"
#include "core/assembler.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "rods/rod_api.hpp"
#include "rods/rod_bend_term.hpp"
#include "rods/rod_host.hpp"
#include "rods/rod_muscle_term.hpp"
#include "rods/rod_stretch_term.hpp"
#include "rods/rod_twist_term.hpp"

using namespace quoril;
using Clock = std::chrono::steady_clock;

namespace {

// Times rod energy terms in isolation and then whole simulation steps on the same geometry.
// fill_world() lays out the rods; a host extracted from one such world feeds time_terms(), while
// main() steps a separate, newly filled world for each thread count. Term times are means over the
// repetitions and exclude the clearing of gradient and Hessian storage.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes both 3x3 and 1x1 blocks. Here begin() clears nothing, so time_terms() has to reset both
// accumulators before each Hessian.
class Sink final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<3, 3>* accumulator3() override { return &acc3; }
    BlockAccumulator<1, 1>* accumulator1() override { return &acc1; }
    BlockAccumulator<3, 3> acc3;
    BlockAccumulator<1, 1> acc1;
};

// Each rod is a helix of radius 0.05 along x that turns 0.05 rad per vertex: 1000 vertices span
// 9.99 in length and about 8 turns. Neighbours lie 0.3 apart in y, more than the 0.1 diameter, so
// they don't overlap. Needs n >= 3, which main() enforces: n = 3 gives muscle points 0, 1 and 2,
// whereas n = 2 would repeat one.
void fill_world(World& world, int rods, int n) {
    for (int r = 0; r < rods; ++r) {
        Eigen::MatrixXd X(n, 3);
        for (int i = 0; i < n; ++i)
            X.row(i) << 0.01 * i, 0.05 * std::sin(0.05 * i) + 0.3 * r, 0.05 * std::cos(0.05 * i);
        const Entity e = rods::add_rod(world, X, RodMaterial{});
        // Fixing two neighbouring vertices holds the direction of the first edge as well as its
        // position.
        rods::pin_vertices(world, e, {0, 1});
        // Optimal fibre length at the rest path length.
        const double rest = (X.row(n / 2) - X.row(0)).norm() + (X.row(n - 1) - X.row(n / 2)).norm();
        rods::add_rod_muscle(world, e, {0, n / 2, n - 1}, 5.0, rest - 0.1, 0.1, 0.0, 0.5);
    }
}

void time_terms(rods::RodHost& host, int reps) {
    const std::int32_t to = 3 * host.vertex_count();
    // The state holds the coordinates of all vertices first, then one scalar per edge starting at
    // index to, the offset that the twist term is given.
    Eigen::VectorXd x(to + host.edge_count());
    x.head(to) = host.positions.reshaped<Eigen::RowMajor>();
    // The edge values grow by 0.01 from one edge to the next, so neighbouring edges differ and the
    // twist term has work to do.
    for (Eigen::Index e = 0; e < host.edge_count(); ++e) x[to + e] = 0.01 * e;
    // Scaling the positions by 1.01 lengthens each edge by 1%, which takes the rods out of their
    // rest state.
    x.head(to) *= 1.01;
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    terms.push_back(rods::make_rod_stretch_term(host, 0, true));
    terms.push_back(rods::make_rod_bend_term(host, 0, true));
    terms.push_back(rods::make_rod_twist_term(host, 0, to, true));
    terms.push_back(rods::make_rod_muscle_term(host, 0, true));
    Eigen::VectorXd g(x.size());
    Sink sink;
    for (auto& t : terms) {
        double te = 0, tg = 0, th = 0;
        for (int k = 0; k < reps; ++k) {
            auto t0 = Clock::now();
            // The volatile result keeps the energy call from being optimised away.
            volatile double e = t->energy(x);
            (void)e;
            te += seconds_since(t0);
            g.setZero();
            t0 = Clock::now();
            t->gradient(x, g);
            tg += seconds_since(t0);
            // Clearing happens before the clock restarts, so blocks neither pile up over
            // repetitions nor add to the time.
            sink.acc3.reset();
            sink.acc1.reset();
            t0 = Clock::now();
            t->hessian(x, sink);
            th += seconds_since(t0);
        }
        std::printf("  %-12s energy %8.3f ms  gradient %8.3f ms  hessian %8.3f ms\n", std::string(t->name()).c_str(),
                    1e3 * te / reps, 1e3 * tg / reps, 1e3 * th / reps);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_rods [rods=100] [vertices_per_rod=1000] [repetitions=5]\n"
                                      "  Rod energy terms and whole steps on 1 and all threads.\n",
                                      {}, {}, 3);
    const int rods = static_cast<int>(args.positional(0, 100, 1));
    const int n = static_cast<int>(args.positional(1, 1000, 3));
    const int reps = static_cast<int>(args.positional(2, 5, 1));
    World world = make_world(WorldConfig{});
    fill_world(world, rods, n);
    rods::RodHost host = rods::extract_rod_host(world.registry);
    std::printf("%d rods x %d vertices: %d vertices, %d elements\n", rods, n, host.vertex_count(),
                host.element_count());
    const int all = tbb::info::default_concurrency();
    // Where TBB reports a concurrency of 1, both passes run on one thread.
    for (int threads : {1, all}) {
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        std::printf("%d thread(s):\n", threads);
        time_terms(host, reps);
        // A new world per pass starts both from the same state and makes each first step include
        // the set-up under its own thread limit.
        World stepped = make_world(WorldConfig{});
        fill_world(stepped, rods, n);
        auto t0 = Clock::now();
        stepped.step();
        const double first = seconds_since(t0);
        t0 = Clock::now();
        stepped.step();
        std::printf("  step: first %.3f s (with set-up), next %.3f s, %d Newton iterations\n", first,
                    seconds_since(t0), stepped.last_report().iterations);
    }
    return 0;
}
