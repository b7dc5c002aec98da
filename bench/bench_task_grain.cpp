// What a parallel loop that splits costs in CPU time beyond its work: each
// loop here is a task of busy work on the calling thread, serial work between
// loops (the gap), and a split of two tasks of 5 us each. A worker woken by
// the split spins for more work before it sleeps; its CPU time, per loop, is
// what the loops' grains (core/task_grain.hpp) weigh against the work a loop
// holds.
//
//   bench_task_grain [--threads N]
//
// Prints, per gap, the CPU time per loop beyond the calling thread's (us) and
// the process's CPU time over its wall time.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include "bench_options.hpp"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

volatile double sink = 0.0;

void busy(double microseconds) {
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() < microseconds)
        sink = sink + 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options opts(argc, argv,
                                      "usage: bench_task_grain [--threads N]\n"
                                      "  CPU time a parallel loop that splits costs beyond its work, per gap of "
                                      "serial work between loops\n",
                                      {}, {"--threads"});
    const int threads = static_cast<int>(opts.value("--threads", tbb::info::default_concurrency(), 1));
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    std::printf("threads: %d\n", threads);
    for (const double gap : {10.0, 30.0, 100.0, 300.0, 1000.0, 3000.0, 10000.0}) {
        const int loops = std::max(20, static_cast<int>(200000.0 / gap));
        const double c0 = cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        for (int i = 0; i < loops; ++i) {
            busy(gap);
            tbb::parallel_for(tbb::blocked_range<int>(0, 2, 1), [](const tbb::blocked_range<int>&) { busy(5.0); });
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double cpu = cpu_seconds() - c0;
        std::printf("gap %7.0f us: %8.1f us of CPU per loop beyond the calling thread's; CPU / wall %.2f\n", gap,
                    1e6 * (cpu - wall) / loops, cpu / wall);
    }
    return 0;
}
