// Elements per second of the elastic terms: energy, gradient, exact and
// projected Hessian (and the step bound of the log-volume model) on ~100k
// element meshes, on one thread and on all threads.
//
//   bench_elastic_terms [--quick] [--quadratic]
//
// --quick: stable neo-Hookean only; --quadratic: add the three quadratic
// kinds on smaller meshes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "bench_options.hpp"
#include "../tests/cpp/fem/elastic_term_support.hpp"
#include "fem/fem_elastic_term.hpp"

namespace {

using namespace quoril;
using Clock = std::chrono::steady_clock;

// Best-of timing: repeats until at least min_seconds have passed (at least
// twice), returns the fastest run in seconds.
template <class Fn>
double best_time(Fn&& fn, double min_seconds = 0.3) {
    // The starting value exceeds any real duration, so the first run always replaces it.
    double best = 1e300, total = 0.0;
    for (int rep = 0; rep < 2 || total < min_seconds; ++rep) {
        const auto t0 = Clock::now();
        fn();
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, dt);
        total += dt;
        // This caps the count at 52 runs even when `min_seconds` has not been reached: a 1 ms
        // function stops after about 52 ms, not 0.3 s. A 0.12 s function ends normally after three
        // runs.
        if (rep > 50) break;
    }
    return best;
}

// Every field is in elements per second. A `step` of 0 means the bound was not measured, and
// `print_row` then leaves that column out.
struct Rates {
    double energy, gradient, exact, projected, step;
};

// Two terms are built from the same element data and differ only in the final flag, which selects
// the projected Hessian. Energy, gradient and step bound are timed on the unprojected one.
template <SolidDiscretization K, MaterialModel M>
Rates measure(const test::TestMesh& mesh, int threads) {
    using Params = typename MaterialModelTraits<M>::Params;
    const auto data = test::make_element_data<K, Params>(mesh, test::random_params<Params>(1));
    // The terms receive raw pointers into `mesh` and `data`, so both must stay alive and unresized
    // while the terms are in use.
    FemElasticTerm<K, M> exact(0, "bench", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(), false);
    FemElasticTerm<K, M> projected(0, "bench", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(), true);
    // The determinant is about 1.029, so this map stretches and shears the mesh slightly without
    // turning any element inside out.
    const Eigen::Matrix3d A = (Eigen::Matrix3d() << 1.05, 0.02, 0.0, -0.01, 0.97, 0.03, 0.02, 0.0, 1.01).finished();
    const Eigen::VectorXd x = test::deformed_state(mesh, A, Eigen::Vector3d::Zero(), 0.02, 3);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
    // A step of length a scales all positions by 1 - 0.5a. Even the full step only shrinks volumes
    // to 0.125 of their value, so no element inverts along the way.
    const Eigen::VectorXd dx = -0.5 * x;
    test::TestAssembler assembler;

    // TBB applies the smallest limit among the live controls. Ending this one with the function
    // lets the next measurement use more threads. It is created after the set-up, which it does
    // not restrict.
    tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    const double m = mesh.elements();
    // Writing to a volatile keeps the energy calls from being optimised away. The sum is spelled
    // out because C++20 deprecates compound assignment to volatile objects.
    volatile double sink = 0.0;
    Rates r{};
    r.energy = m / best_time([&] { sink = sink + exact.energy(x); });
    r.gradient = m / best_time([&] { exact.gradient(x, g); });
    r.exact = m / best_time([&] {
        // The assembler is restarted inside the timed function, so its preparation counts towards
        // the Hessian rates. Both terms share the one assembler.
        assembler.begin(exact.hessian_nnz_estimate());
        exact.hessian(x, assembler);
    });
    r.projected = m / best_time([&] {
        assembler.begin(projected.hessian_nnz_estimate());
        projected.hessian(x, assembler);
    });
    // The condition is a constant but not an `if constexpr`, so the `max_step` call must compile
    // for each model even though only one runs it.
    r.step = M == MaterialModel::NeohookeanBW ? m / best_time([&] { sink = sink + exact.max_step(x, dx, 1.0); }) : 0.0;
    return r;
}

void print_row(const char* kind, std::string_view model, int threads, const Rates& r) {
    // A `string_view` need not end in a null character, so it is copied to a string before
    // `printf` reads it.
    std::printf("%-20s %-18s %3d  %10.3g %10.3g %10.3g %10.3g", kind, std::string(model).c_str(), threads, r.energy,
                r.gradient, r.exact, r.projected);
    if (r.step > 0) std::printf(" %10.3g", r.step);
    std::printf("\n");
    std::fflush(stdout);
}

template <SolidDiscretization K, MaterialModel M>
void run(const test::TestMesh& mesh, int all) {
    for (int threads : {1, all}) {
        const Rates r = measure<K, M>(mesh, threads);
        // The temporary string lives until the whole call has finished, which keeps the pointer
        // valid inside `print_row`.
        print_row(std::string(ElementKindTraits<K>::word).c_str(), material_model_word<M>, threads, r);
    }
}

template <SolidDiscretization K>
void run_kind(const test::TestMesh& mesh, int all, bool quick) {
    std::printf("# %s: %d elements, %d nodes\n", std::string(ElementKindTraits<K>::word).c_str(), mesh.elements(),
                mesh.nodes());
    run<K, MaterialModel::StableNeoHookean>(mesh, all);
    if (quick) return;
    run<K, MaterialModel::Corotational>(mesh, all);
    run<K, MaterialModel::StableFung>(mesh, all);
    run<K, MaterialModel::NeohookeanBW>(mesh, all);
    run<K, MaterialModel::ARAP>(mesh, all);
    run<K, MaterialModel::QuadraticVolume>(mesh, all);
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_elastic_terms [--quick] [--quadratic]\n"
                                      "  Elements per second of the elastic terms on 1 and all threads.\n"
                                      "  --quick: stable neo-Hookean only; --quadratic: add the quadratic kinds.\n",
                                      {"--quick", "--quadratic"});
    const bool quick = args.flag("--quick"), quadratic = args.flag("--quadratic");
    const int all = tbb::info::default_concurrency();
    std::printf("elements per second; %d hardware threads\n", all);
    std::printf("%-20s %-18s %3s  %10s %10s %10s %10s %10s\n", "kind", "model", "thr", "energy", "gradient",
                "hess_exact", "hess_proj", "max_step");
    // 47 x 47 x 46 gives 101614 hexes. The mesh is a temporary that survives until `run_kind`
    // returns, which covers all the terms pointing into it.
    run_kind<SolidDiscretization::hex_q1>(test::make_box_mesh<SolidDiscretization::hex_q1>(47, 47, 46, 0.1), all, quick);
    run_kind<SolidDiscretization::tet_p1>(test::make_box_mesh<SolidDiscretization::tet_p1>(26, 26, 25, 0.1), all, quick);
    if (quadratic) {
        run_kind<SolidDiscretization::tet_p2>(test::make_box_mesh<SolidDiscretization::tet_p2>(12, 12, 12, 0.02), all,
                                              quick);
        // The quadratic hex meshes have 10 x 10 x 10 = 1000 elements, about a hundredth of the
        // linear one. Rates are per element, so the rows can still be compared.
        run_kind<SolidDiscretization::hex_q2_serendipity>(
            test::make_box_mesh<SolidDiscretization::hex_q2_serendipity>(10, 10, 10, 0.02), all, quick);
        run_kind<SolidDiscretization::hex_q2>(test::make_box_mesh<SolidDiscretization::hex_q2>(10, 10, 10, 0.02), all,
                                              quick);
    }
    return 0;
}
