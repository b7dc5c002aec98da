// Assembly and solve of a block system with the pattern of a structured hex
// mesh: N x N x N nodes, 3 DOFs each, every hex pushing its 8 x 8 nodal 3x3
// blocks (a 27-point stencil per node). Prints blocks pushed per second, CSC
// build time, factorisation and solve times, on 1 thread and on all threads.
//
// Usage: bench_assembly [nodes_per_side=30] [repetitions=5] [nosolve]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/SparseCholesky>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include "bench_options.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/linear_solver.hpp"
#include "core/state_layout.hpp"

using namespace quoril;
using Clock = std::chrono::steady_clock;

namespace {

// Times the two halves of a block assembly separately, filling an accumulator from parallel
// workers and compressing it to CSC, and then solves the resulting system once. The hex node
// indices of a Mesh drive push_elements, which writes 3x3 blocks into slots reserved in the
// accumulator, and finalize turns those blocks into the sparse matrix. Each assembly follows the
// order begin, push, finalize, though finalize is also repeated on blocks that are already in
// place. run does all this under one thread cap, and the matrix left by the one-thread run is the
// one handed to solve.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Mesh {
    int side = 0;
    std::vector<std::array<std::int32_t, 8>> hexes;
    int nodes() const { return side * side * side; }
};

Mesh make_mesh(int side) {
    Mesh m;
    m.side = side;
    // Node ids run fastest along i, then j, then k: with side 30, node (1, 2, 3) is (3 * 30 + 2) *
    // 30 + 1 = 2761. The layer k = 0 therefore holds ids 0 to side * side - 1, which the pinning
    // loop in run relies on.
    auto id = [side](int i, int j, int k) { return (k * side + j) * side + i; };
    // A row of side nodes has side - 1 cells, so each loop stops one short: side 30 gives 29^3 =
    // 24389 hexes, and side 1 gives none.
    for (int k = 0; k + 1 < side; ++k) {
        for (int j = 0; j + 1 < side; ++j) {
            for (int i = 0; i + 1 < side; ++i) {
                // Corners go round the lower face and then round the upper one, so corner a + 4
                // sits above corner a. The element matrix only distinguishes a == b, so its values
                // do not depend on this order.
                m.hexes.push_back({id(i, j, k), id(i + 1, j, k), id(i + 1, j + 1, k), id(i, j + 1, k),
                                   id(i, j, k + 1), id(i + 1, j, k + 1), id(i + 1, j + 1, k + 1),
                                   id(i, j + 1, k + 1)});
            }
        }
    }
    return m;
}

// Element matrix: graph Laplacian of the 8 nodes (scaled per element) plus a
// lumped mass; symmetric positive definite once assembled.
void push_elements(const Mesh& mesh, BlockAccumulator<3>& acc) {
    // One reservation covers the whole mesh before the parallel loop starts. Hex e then owns the
    // 64 slots from first + 64 * e, so hex 2 writes first + 128 to first + 191 and workers need no
    // lock.
    const std::int64_t first = acc.reserve_hessian_blocks(static_cast<std::int64_t>(mesh.hexes.size()) * 64);
    tbb::parallel_for(std::size_t{0}, mesh.hexes.size(), [&](std::size_t e) {
        const auto& h = mesh.hexes[e];
        const double k = 1.0 + 0.001 * static_cast<double>(e % 97);
        const double mass = 0.05;
        std::size_t slot = static_cast<std::size_t>(first) + e * 64;
        for (int a = 0; a < 8; ++a) {
            for (int b = 0; b < 8; ++b) {
                auto& blk = acc.blocks[slot++];
                blk.row = h[a];
                blk.col = h[b];
                // Each element row sums to the mass: with k = 1 the diagonal is 7.05 and the seven
                // others are -1, leaving 0.05. The Laplacian part alone maps a constant vector to
                // zero, so the mass is what makes the unpinned matrix definite.
                const double d = a == b ? 7.0 * k + mass : -k;
                // The nine values are d times a symmetric 3x3 matrix that couples x and y by 0.1.
                // Its eigenvalues are 0.9, 1 and 1.1, so the coupling keeps the assembled system
                // positive definite.
                blk.values = {d, 0.1 * d, 0.0, 0.1 * d, d, 0.0, 0.0, 0.0, d};
            }
        }
    });
}

// Returns the smallest time of reps calls. f measures itself and returns seconds, so a caller can
// leave setup work outside the timed span; with no repetitions the result stays at 1e300.
template <class F>
double best_of(int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) best = std::min(best, f());
    return best;
}

void run(const Mesh& mesh, int threads, int reps, Eigen::SparseMatrix<double>* solve_with) {
    // The cap holds while this object lives, that is until run returns, so the limit of one run
    // does not carry over to the next.
    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    StateLayout layout;
    layout.add_block({"fem_displacement", mesh.nodes(), 3, BlockKind::Nodal, 1.0});
    layout.allocate_state();
    // Pin the bottom layer.
    for (int i = 0; i < mesh.side * mesh.side * 3; ++i) layout.fixed_mask[static_cast<std::size_t>(i)] = 1;
    // Widened to 64 bits before the multiplication. Side 30 gives 24389 * 64 = 1560896 blocks,
    // many of them for the same node pair because neighbouring hexes share nodes.
    const std::int64_t blocks = static_cast<std::int64_t>(mesh.hexes.size()) * 64;

    BlockSpMatAssembler assembler;
    assembler.analyze(layout);

    // First assembly: storage grows and the pattern is built.
    auto t0 = Clock::now();
    assembler.begin(blocks);
    push_elements(mesh, *assembler.accumulator3());
    const double first_fill = seconds_since(t0);
    t0 = Clock::now();
    assembler.finalize(layout.fixed_mask);
    const double first_csc = seconds_since(t0);

    // Refills the assembler that has already been through one assembly, so the cost of growing
    // storage shows up in first_fill and not here. begin is part of the timed span.
    const double fill = best_of(reps, [&] {
        const auto t = Clock::now();
        assembler.begin(blocks);
        push_elements(mesh, *assembler.accumulator3());
        return seconds_since(t);
    });
    // Nothing is pushed between these calls: each finalize compresses the blocks left by the last
    // refill, with the same mask, so the time is that of the CSC step alone.
    const double csc_kept = best_of(reps, [&] {
        const auto t = Clock::now();
        assembler.finalize(layout.fixed_mask);
        return seconds_since(t);
    });
    // A fresh assembler builds the pattern on every first finalize.
    const double csc_fresh = best_of(reps, [&] {
        BlockSpMatAssembler fresh;
        fresh.analyze(layout);
        fresh.begin(blocks);
        push_elements(mesh, *fresh.accumulator3());
        // The clock starts after construction, analysis and filling, which have to be repeated for
        // a fresh pattern but must not count towards it.
        const auto t = Clock::now();
        fresh.finalize(layout.fixed_mask);
        return seconds_since(t);
    });

    // Reference point: the whole list expanded to scalar triplets and
    // handed to Eigen's setFromTriplets.
    const double eigen_triplets = best_of(std::min(reps, 2), [&] {
        const auto& acc = *assembler.accumulator3();
        const auto t = Clock::now();
        std::vector<Eigen::Triplet<double>> trip;
        trip.reserve(static_cast<std::size_t>(acc.count) * 9);
        // The walk is bounded by acc.count, the number of blocks in use, and not by the size of
        // the storage.
        for (std::int64_t i = 0; i < acc.count; ++i) {
            const auto& blk = acc.blocks[static_cast<std::size_t>(i)];
            for (int a = 0; a < 3; ++a) {
                // Values are row-major within a block: for block (2, 5) with a = 1 and c = 2,
                // values[5] goes to scalar entry (7, 17). setFromTriplets sums the repeated
                // entries of node pairs shared by several hexes.
                for (int c = 0; c < 3; ++c) trip.emplace_back(3 * blk.row + a, 3 * blk.col + c, blk.values[3 * a + c]);
            }
        }
        Eigen::SparseMatrix<double> M(layout.num_dofs(), layout.num_dofs());
        M.setFromTriplets(trip.begin(), trip.end());
        return seconds_since(t);
    });

    std::printf("threads %d\n", threads);
    std::printf("  fill:  %.1f M blocks/s (%.4f s for %lld blocks; first assembly %.4f s)\n", blocks / fill * 1e-6,
                fill, static_cast<long long>(blocks), first_fill);
    std::printf("  CSC:   %.4f s with the kept pattern, %.4f s building the pattern (first %.4f s), nnz %lld\n",
                csc_kept, csc_fresh, first_csc, static_cast<long long>(assembler.matrix.nonZeros()));
    std::printf("         (for comparison: scalar triplets + Eigen setFromTriplets, unmasked: %.4f s)\n",
                eigen_triplets);
    // Copied because the assembler that owns the matrix is destroyed when run returns. A null
    // pointer means the caller does not need the matrix.
    if (solve_with) *solve_with = assembler.matrix;
}

// Eigen's simplicial Cholesky and conjugate gradient run on the calling
// thread: timed once.
void solve(const Eigen::SparseMatrix<double>& K) {
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(K.rows(), -1.0, 1.0);
    // Reads only the lower triangle of K, which is enough as K is symmetric. The AMD ordering
    // permutes the unknowns to limit fill in the factor.
    Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> llt;
    auto t0 = Clock::now();
    // The symbolic step has to come before factorize, which uses its ordering and structure.
    // Calling the two separately gives each its own time.
    llt.analyzePattern(K);
    const double analyze = seconds_since(t0);
    t0 = Clock::now();
    llt.factorize(K);
    const double factor = seconds_since(t0);
    t0 = Clock::now();
    Eigen::VectorXd x = llt.solve(b);
    const double solve = seconds_since(t0);
    std::printf("direct (sequential): symbolic analysis %.3f s (skipped while the pattern is kept), factorize %.3f s, "
                "solve %.3f s, factor nnz %lld\n",
                analyze, factor, solve, static_cast<long long>(llt.matrixL().nestedExpression().nonZeros()));

    EigenPcgSolver pcg(-1, 1e-6);
    Eigen::VectorXd y;
    t0 = Clock::now();
    pcg.solve(K, b, y);
    std::printf("Jacobi-PCG (sequential): %.3f s, %d iterations, tolerance 1e-6\n", seconds_since(t0),
                pcg.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each result appear as soon as its line is complete, even when the
    // output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_assembly [nodes_per_side=30] [repetitions=5] [nosolve]\n"
                                      "  Assembly of a hex-stencil block system, then its Cholesky and Jacobi-PCG "
                                      "solves (skipped with nosolve).\n",
                                      {}, {}, 3, {"nosolve"});
    const int side = static_cast<int>(args.positional(0, 30, 2));
    const int reps = static_cast<int>(args.positional(1, 5, 1));
    // Any third word other than nosolve is passed to fail, so below this check the mere presence
    // of a third argument is enough to set skip_solve.
    if (args.positional_count() > 2 && args.word(2) != "nosolve") args.fail("unknown argument " + args.word(2));
    const bool skip_solve = args.positional_count() > 2;
    const Mesh mesh = make_mesh(side);
    const int all = tbb::info::default_concurrency();
    std::printf("hex mesh %d^3 nodes, %zu hexes, %d DOFs, hardware threads %u, TBB concurrency %d\n", side,
                mesh.hexes.size(), 3 * mesh.nodes(), std::thread::hardware_concurrency(), all);
    Eigen::SparseMatrix<double> K;
    run(mesh, 1, reps, &K);
    if (all > 1) run(mesh, all, reps, nullptr);
    if (!skip_solve) solve(K);
    return 0;
}
