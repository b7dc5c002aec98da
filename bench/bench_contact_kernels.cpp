// Throughput of the contact kernels on one thread: distance classification,
// the additive CCD of single pairs, distance derivatives, barrier
// eigensystems and Hessians, the per-stencil barrier and friction kernels,
// and the numeric 12x12 projection.
//
//   bench_contact_kernels [stencils]
//
// Default: 200000 random stencils per kind, all inside their activation range.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include <tbb/global_control.h>

#include "bench_options.hpp"
#include "contact/barrier_hessian_kernels.hpp"
#include "contact/barrier_stencils.hpp"
#include "contact/ccd.hpp"
#include "contact/distance_kernels.hpp"
#include "contact/friction_kernels.hpp"
#include "contact/hessian_projection.hpp"
#include "contact/stencil_sums.hpp"

#include "bench_timing.hpp"

using namespace quoril;
using namespace quoril::contact;

namespace {

// Each kernel is timed by handing `report` a lambda that loops over a batch of stencils and folds
// one number per result into `g_sink`. `main` draws the point clouds first, then times the bare
// distance and CCD kernels, the barrier and friction kinds through `bench_kind`, and last the
// drivers that walk a whole index array. The clouds are shared by these sections and never
// modified, while parameter records are built separately for each kind. `g_sink` is printed at the
// end, so the compiler cannot discard the timed work as unused.
double g_sink = 0.0;

using quoril::bench::best_seconds;

// `evaluations` must equal the number of kernel calls `fn` makes in one run, because both figures
// divide by it. For example, 200000 evaluations in 0.01 s print as 20 M evals/s and 50 ns each.
void report(const char* what, std::int64_t evaluations, const std::function<void()>& fn) {
    const double s = best_seconds(fn, 3);
    std::printf("%-44s %10.2f M evals/s  (%7.1f ns each)\n", what, evaluations / s * 1e-6, s / evaluations * 1e9);
}

// Stencil points: for k-point stencils, rows of k consecutive points in a
// shared position array; pairs are close (about 1e-2 apart) so that the
// barriers are active with dhat = 0.05.
struct Cloud {
    std::vector<double> P;
    std::vector<std::int32_t> idx;
};

// Relative to a random base, point 0 sits at height 0.02 and, for k of 3 or 4, the others lie
// within 0.002 of height 0, so the vertical gap is between 0.018 and 0.022. For k = 2 the second
// point is placed again at height 0.01.
Cloud make_cloud(std::mt19937& gen, int k, std::int64_t n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Cloud c;
    c.P.resize(static_cast<std::size_t>(3 * k * n));
    c.idx.resize(static_cast<std::size_t>(k * n));
    for (std::int64_t i = 0; i < n; ++i) {
        Vec3 base(u(gen), u(gen), u(gen));
        for (int j = 0; j < k; ++j) {
            // The first point of every stencil hovers above the others' span.
            Vec3 p = base + (j == 0 ? Vec3(0.1 * u(gen), 0.1 * u(gen), 0.02)
                                    : Vec3(0.5 * u(gen), 0.5 * u(gen), 0.002 * u(gen)));
            if (k == 2 && j == 1) p = base + Vec3(0.01 * u(gen), 0.01 * u(gen), 0.01);
            for (int c3 = 0; c3 < 3; ++c3) c.P[3 * (k * i + j) + c3] = p[c3];
            // The indices are the identity, so no two stencils share a point. Kernels that take no
            // index array rely on this too: they find stencil i at points k * i onwards.
            c.idx[k * i + j] = static_cast<std::int32_t>(k * i + j);
        }
    }
    return c;
}

// `i` counts points, not doubles: point 5 starts at `P[15]`. Point j of stencil s in a k-point
// cloud is therefore `at(c, k * s + j)`.
Vec3 at(const Cloud& c, std::int64_t i) { return Eigen::Map<const Vec3>(c.P.data() + 3 * i); }

// `Kind` supplies the kernels and its stencil size `points`, which must equal the k the cloud was
// made with, since it is the stride through `idx`. The number of stencils comes from `prm`, so the
// cloud needs at least that many.
template <class Kind>
void bench_kind(const char* name, const Cloud& c, const std::vector<typename Kind::Params>& prm, bool project) {
    const std::int64_t n = static_cast<std::int64_t>(prm.size());
    char label[96];
    std::snprintf(label, sizeof label, "%s energy", name);
    report(label, n, [&] {
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) s += Kind::energy(c.P.data(), c.idx.data() + Kind::points * i, prm[i]);
        g_sink += s;
    });
    std::snprintf(label, sizeof label, "%s gradient", name);
    report(label, n, [&] {
        // One `g` is reused for the whole loop and read only when the kernel returns true, so a
        // stencil that reports no gradient cannot add the previous stencil's value to the sum.
        typename Kind::Gradient g;
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i)
            if (Kind::gradient(c.P.data(), c.idx.data() + Kind::points * i, prm[i], g)) s += g[0];
        g_sink += s;
    });
    // The same kernel is timed twice, with the projection chosen by its run-time flag. Kinds
    // called with `project` false get the plain row only.
    for (bool proj : {false, true}) {
        if (proj && !project) continue;
        std::snprintf(label, sizeof label, "%s hessian%s", name, proj ? " projected" : "");
        report(label, n, [&] {
            typename Kind::Hessian H;
            double s = 0.0;
            for (std::int64_t i = 0; i < n; ++i) {
                Kind::hessian(c.P.data(), c.idx.data() + Kind::points * i, prm[i], proj, H);
                s += H(0, 0);
            }
            g_sink += s;
        });
    }
}

// The barrier parameters are computed once and copied into each record. Fields that belong only to
// a richer record, such as the plane's origin and normal, are left for `main` to fill in.
template <class Params>
std::vector<Params> barrier_records(std::int64_t n, double dhat) {
    const BarrierParams b = make_barrier_params(1.0, 1e5, dhat, 0.0);
    std::vector<Params> out(static_cast<std::size_t>(n));
    for (Params& p : out) copy_barrier_fields(b, p);
    return out;
}

template <class Record>
std::vector<Record> friction_records(std::mt19937& gen, const Cloud& c, int k, std::int64_t n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Record> out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        Record& r = out[i];
        r.w = 1.0;
        r.mu = 0.4;
        r.lambda = 2.0;
        r.eps = 1e-3;
        r.t0 = Vec3(1, 0, 0);
        r.t1 = Vec3(0, 1, 0);
        // The reference points differ from the current ones by up to 1e-3 in x and y and by
        // nothing in z. The relative slip thus lies in the plane spanned by `t0` and `t1`, with no
        // normal part.
        for (int j = 0; j < k; ++j) r.x0[j] = at(c, k * i + j) + Vec3(1e-3 * u(gen), 1e-3 * u(gen), 0.0);
        // Records with zero coordinates drop this loop at compile time, so they need no usable
        // `coord` array. Otherwise each value falls between 0.2 and 0.8, away from the ends of the
        // unit interval.
        if constexpr (Record::coordinates > 0)
            for (int m = 0; m < Record::coordinates; ++m) r.coord[m] = 0.5 + 0.3 * u(gen);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_contact_kernels [stencils=200000]\n"
                                      "  Contact distance, barrier and friction kernels on 1 thread.\n",
                                      {}, {}, 1);
    const std::int64_t n = args.positional(0, 200000, 1);
    // The limit lasts as long as this object, which is until `main` returns, so the drivers at the
    // end run under it as well.
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    std::mt19937 gen(1);
    // All clouds draw from one generator with a fixed seed, in the order written here, and the
    // friction records continue the same sequence later. Reordering these declarations or adding a
    // draw changes the data of everything after it, and with it the checksum.
    const Cloud c2 = make_cloud(gen, 2, n), c3 = make_cloud(gen, 3, n), c4 = make_cloud(gen, 4, n),
                c1 = make_cloud(gen, 1, n);
    std::printf("contact kernels, %lld stencils per kind, 1 thread\n\n", static_cast<long long>(n));

    report("point_triangle_distance_type", n, [&] {
        int s = 0;
        for (std::int64_t i = 0; i < n; ++i)
            s += static_cast<int>(point_triangle_distance_type(at(c4, 4 * i), at(c4, 4 * i + 1), at(c4, 4 * i + 2),
                                                               at(c4, 4 * i + 3)));
        g_sink += s;
    });
    // Additive CCD of stencils whose first two points sink 0.04 through the
    // others' span: edge pairs, nearly parallel edge pairs, and point-triangle.
    const std::int64_t nc = std::max<std::int64_t>(1, n / 10);
    auto ccd_points = [&](std::int64_t i, bool parallel, std::array<Vec3, 4>& a, std::array<Vec3, 4>& b) {
        for (int k = 0; k < 4; ++k) a[k] = at(c4, 4 * i + k);
        // The second edge becomes 0.8 times the first plus an offset of 1e-7, so the cross product
        // of the two is tiny but in general not zero. This must precede the copy to `b`, or the
        // fourth point would move during the step.
        if (parallel) a[3] = a[2] + (a[1] - a[0]) * 0.8 + Vec3(1e-7, -1e-7, 0.0);
        b = a;
        // Point 0 goes from height 0.02 to -0.02 and so passes the band of 0.002 around height 0
        // where the last two points stay.
        b[0].z() -= 0.04;
        b[1].z() -= 0.04;
    };
    // The three tuples must deduce to the same type, here a `const char*` and two bools, for the
    // braced list to be iterable.
    for (const auto& [label, parallel, edge_edge] :
         {std::tuple{"additive_ccd edge-edge", false, true}, std::tuple{"additive_ccd edge-edge (nearly parallel)", true, true},
          std::tuple{"additive_ccd point-triangle", false, false}}) {
        // The flags are captured by name with initialisers because C++17 does not let a lambda
        // capture structured bindings directly.
        report(label, nc, [&, parallel = parallel, edge_edge = edge_edge] {
            std::array<Vec3, 4> a, b;
            double s = 0.0;
            for (std::int64_t i = 0; i < nc; ++i) {
                ccd_points(i, parallel, a, b);
                s += additive_ccd(a, b, edge_edge, 0.0, 1.0);
            }
            g_sink += s;
        });
    }
    // The region is passed as a constant instead of being classified, so each stencil takes the
    // line-line formula wherever its closest points really lie.
    report("edge_edge_distance_gradient (line-line)", n, [&] {
        Vec12 g;
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            edge_edge_distance_gradient(at(c4, 4 * i), at(c4, 4 * i + 1), at(c4, 4 * i + 2), at(c4, 4 * i + 3),
                                        EdgeEdgeRegion::edge_edge, g);
            s += g[0];
        }
        g_sink += s;
    });
    report("point_line_distance_hessian", n, [&] {
        Mat9 H;
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            point_line_distance_hessian(at(c3, 3 * i), at(c3, 3 * i + 1), at(c3, 3 * i + 2), H);
            s += H(0, 0);
        }
        g_sink += s;
    });
    report("line_line_distance_hessian", n, [&] {
        Mat12 H;
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            line_line_distance_hessian(at(c4, 4 * i), at(c4, 4 * i + 1), at(c4, 4 * i + 2), at(c4, 4 * i + 3), H);
            s += H(0, 0);
        }
        g_sink += s;
    });
    report("point_plane_distance_hessian", n, [&] {
        Mat12 H;
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            point_plane_distance_hessian(at(c4, 4 * i), at(c4, 4 * i + 1), at(c4, 4 * i + 2), at(c4, 4 * i + 3), H);
            s += H(0, 0);
        }
        g_sink += s;
    });
    report("point_plane_barrier (face-vertex)", n, [&] {
        BarrierEigensystem sys;
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const Vec3 p = at(c4, 4 * i), t0 = at(c4, 4 * i + 1), t1 = at(c4, 4 * i + 2), t2 = at(c4, 4 * i + 3);
            // The three vectors are taken relative to the shared vertex `t1`. The value 0.0025 is
            // the square of 0.05, the `dhat` used for the barrier kinds below.
            point_plane_barrier(t0 - t1, t2 - t1, p - t1, kFaceVertexLayout, sys, 1.0, 0.0025, 0.0);
            s += sys.count;
        }
        g_sink += s;
    });
    report("edge_edge_distance_hessian (mollified)", n, [&] {
        Mat12 H;
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            // This kernel reads its four points straight from the array, 12 doubles per stencil:
            // stencil 2 starts at double 24, which is point 8.
            edge_edge_distance_hessian(c4.P.data() + 12 * i, EdgeEdgeRegion::edge_edge, H, 1.0, 1.0, 0.0025, 1.0,
                                       10.0, 0.0);
            s += H(0, 0);
        }
        g_sink += s;
    });
    // The projection overwrites `H`, so the Hessian has to be rebuilt for each call. The printed
    // time therefore covers both the line-line Hessian and its projection.
    report("project_psd_12x12", n / 10, [&] {
        Mat12 H;
        double s = 0.0;
        for (std::int64_t i = 0; i < n / 10; ++i) {
            line_line_distance_hessian(at(c4, 4 * i), at(c4, 4 * i + 1), at(c4, 4 * i + 2), at(c4, 4 * i + 3), H);
            project_psd_12x12(H);
            s += H(0, 0);
        }
        g_sink += s;
    });
    std::printf("\n");

    const double dhat = 0.05;
    bench_kind<VertexVertexBarrier>("barrier vv", c2, barrier_records<BarrierParams>(n, dhat), true);
    bench_kind<EdgeVertexBarrier>("barrier ev", c3, barrier_records<BarrierParams>(n, dhat), true);
    auto ee = barrier_records<EdgeEdgeBarrierParams>(n, dhat);
    bench_kind<EdgeEdgeBarrier>("barrier ee (line-line)", c4, ee, true);
    // The records are changed in place, so the plain edge-edge run has to come first. The first
    // edge spans at most 0.6 and the second at most 1 along x and y, which keeps their squared
    // cross product near or below 1.5, well under 10 for each pair.
    for (auto& p : ee) p.eps_x = 10.0;
    bench_kind<EdgeEdgeBarrier>("barrier ee (line-line, mollified)", c4, ee, true);
    bench_kind<FaceVertexBarrier>("barrier fv", c4, barrier_records<BarrierParams>(n, dhat), true);
    auto pv = barrier_records<PlaneBarrierParams>(n, dhat);
    for (std::int64_t i = 0; i < n; ++i) {
        // Each plane lies 0.02 below its own point with its normal pointing up, so the gap is
        // inside `dhat` = 0.05.
        pv[i].origin = at(c1, i) - Vec3(0, 0, 0.02);
        pv[i].normal = Vec3(0, 0, 1);
    }
    bench_kind<PlaneVertexBarrier>("barrier pv", c1, pv, false);
    std::printf("\n");

    bench_kind<VertexVertexFriction>("friction vv", c2, friction_records<FrictionRecordVV>(gen, c2, 2, n), true);
    bench_kind<EdgeVertexFriction>("friction ev", c3, friction_records<FrictionRecordEV>(gen, c3, 3, n), true);
    bench_kind<EdgeEdgeFriction>("friction ee", c4, friction_records<FrictionRecordEE>(gen, c4, 4, n), true);
    bench_kind<FaceVertexFriction>("friction fv", c4, friction_records<FrictionRecordFV>(gen, c4, 4, n), true);
    bench_kind<PlaneVertexFriction>("friction pv", c1, friction_records<FrictionRecordPV>(gen, c1, 1, n), true);
    std::printf("\n");

    // The drivers, still on one thread.
    const auto fv = barrier_records<BarrierParams>(n, dhat);
    report("driver: stencil_energy fv", n,
           [&] { g_sink += stencil_energy<FaceVertexBarrier>(c4.P.data(), c4.idx, fv); });
    // `grad` is not cleared between repetitions, so the entry added to the checksum depends on how
    // often the driver ran. The two work buffers live outside the lambda, so their storage can be
    // reused from one repetition to the next.
    std::vector<double> grad(c4.P.size(), 0.0), scratch;
    std::vector<unsigned char> touched;
    report("driver: add_stencil_gradient fv", n, [&] {
        add_stencil_gradient<FaceVertexBarrier>(c4.P.data(), c4.idx, fv, grad.data(), scratch, touched);
    });
    BlockAccumulator3 acc;
    report("driver: push_stencil_hessian fv (projected)", n, [&] {
        // Without the reset, each repetition would push its blocks on top of those from the one
        // before. Its cost is part of the measured time.
        acc.reset();
        push_stencil_hessian<FaceVertexBarrier>(c4.P.data(), c4.idx, fv, true, acc, 0);
    });

    std::printf("\n(checksum %g)\n", g_sink + grad[0]);
    return 0;
}
