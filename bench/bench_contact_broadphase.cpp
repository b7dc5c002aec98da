// Contact candidate search throughput: flat and two-level broadphases over
// about a million triangles, with the narrowphase over their candidates, on
// one thread and on all threads.
//
//   bench_contact_broadphase [triangles] [sheets]
//
// Defaults: 1M triangles in 8 wavy sheets stacked a little more than the
// contact reach apart, so that the sheets' own neighbourhoods and the
// neighbouring sheets both give candidates.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "bench_options.hpp"
#include "contact/broadphase.hpp"
#include "contact/collision_mesh.hpp"
#include "contact/flat_broadphase.hpp"
#include "contact/narrowphase.hpp"
#include "contact/two_level_broadphase.hpp"

#include "bench_timing.hpp"

using namespace quoril;
using namespace quoril::contact;

namespace {

using quoril::bench::best_seconds;

// Builds a stack of triangulated sheets, asks each broadphase for its edge-edge and face-vertex
// candidates, and passes the flat one's candidates on to the narrowphase. A Scene carries the
// vertices, edges and faces, plus one group number per vertex that tells the sheets apart for the
// queries. The CollisionMesh is built once and shared by all cases, while each combination of
// thread count and broadphase kind starts from a new broadphase object. Within a case the order
// matters: the first query is timed alone, the later ones reuse its object, and the narrowphase
// reads the candidates the last query left.
struct Scene {
    Eigen::MatrixXd V;
    EdgeList E;
    FaceList F;
    std::vector<std::int32_t> group;
};

// `sheets` wavy n x n sheets over [0, 1]^2, 0.6 h apart in z (h the grid step).
Scene stacked_sheets(int triangles, int sheets) {
    // Each sheet has 2 * n * n triangles, so the defaults give sqrt(1000000 / 16) = 250 cells per
    // side. The result is rounded down and never falls below 2.
    const int n = std::max(2, static_cast<int>(std::sqrt(triangles / (2.0 * sheets))));
    const double h = 1.0 / n;
    const int nv = (n + 1) * (n + 1);
    Scene s;
    s.V.resize(static_cast<Eigen::Index>(nv) * sheets, 3);
    s.F.resize(static_cast<Eigen::Index>(2) * n * n * sheets, 3);
    // A sheet has n * (n + 1) edges along x, as many along y, and n * n diagonals, which adds up
    // to 3n^2 + 2n: 188000 for n = 250. The loops below must emit exactly this many rows.
    s.E.resize(static_cast<Eigen::Index>(3 * n * n + 2 * n) * sheets, 2);
    s.group.resize(static_cast<std::size_t>(nv) * static_cast<std::size_t>(sheets));
    // Running row numbers that continue from sheet to sheet; only the vertex indices restart,
    // shifted by base.
    Eigen::Index f = 0, e = 0;
    for (int k = 0; k < sheets; ++k) {
        const int base = k * nv;
        for (int j = 0; j <= n; ++j) {
            for (int i = 0; i <= n; ++i) {
                const double x = i * h, y = j * h;
                // The phase k makes neighbouring sheets ripple differently. Their vertical gap at
                // equal x and y stays between about 0.41 h and 0.79 h, so they do not cross there,
                // and only some places come closer than the dhat of 0.5 h used in main.
                s.V.row(base + j * (n + 1) + i) << x, y,
                    0.6 * h * k + 0.2 * h * std::sin(20.0 * x + k) * std::cos(17.0 * y);
                s.group[static_cast<std::size_t>(base + j * (n + 1) + i)] = k;
            }
        }
        for (int j = 0; j <= n; ++j) {
            for (int i = 0; i <= n; ++i) {
                const int a = base + j * (n + 1) + i;
                // Each vertex emits the edges to its right, upper and diagonal neighbours, so no
                // edge appears twice. The guards drop those that would leave the grid at the last
                // column or row.
                if (i < n) s.E.row(e++) << a, a + 1;
                if (j < n) s.E.row(e++) << a, a + n + 1;
                if (i < n && j < n) {
                    s.E.row(e++) << a, a + n + 2;
                    // Both triangles use the diagonal emitted just above, so each side of a face
                    // is also a row of E.
                    s.F.row(f++) << a, a + 1, a + n + 2;
                    s.F.row(f++) << a, a + n + 2, a + n + 1;
                }
            }
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_contact_broadphase [triangles=1000000] [sheets=8]\n"
                                      "  Flat and two-level broadphases with their narrowphase on 1 and all "
                                      "threads.\n",
                                      {}, {}, 2);
    const int triangles = static_cast<int>(args.positional(0, 1000000, 2));
    const int sheets = static_cast<int>(args.positional(1, 8, 1));
    const int all = tbb::info::default_concurrency();
    Scene s = stacked_sheets(triangles, sheets);
    // The grid step worked out again from the request, without rounding to whole cells. With the
    // defaults the root is exactly 250, so h is 0.004 and dhat is 0.002.
    const double h = 1.0 / std::sqrt(triangles / (2.0 * sheets));
    const CollisionMesh mesh(s.V, s.E, s.F, Eigen::VectorXd());
    const double dhat = 0.5 * h;
    const GroupPairPredicate none = [](std::int32_t, std::int32_t) { return false; };
    std::printf("%d triangles, %d edges, %d vertices in %d sheets; dhat %.3g (half a grid step); "
                "%u hardware threads, default concurrency %d\n",
                mesh.num_faces(), mesh.num_edges(), mesh.num_vertices(), sheets, dhat,
                std::thread::hardware_concurrency(), all);

    for (int threads : {1, all}) {
        tbb::task_arena arena(threads);
        // The whole case runs inside the arena, so the queries and the narrowphase share the same
        // limit on threads.
        arena.execute([&] {
            for (BroadphaseKind kind : {BroadphaseKind::FlatQbvh, BroadphaseKind::TwoLevel}) {
                const char* name = kind == BroadphaseKind::FlatQbvh ? "flat     " : "two-level";
                // A new object for each case, so the first query below cannot profit from anything
                // a previous case has built.
                auto bp = make_broadphase(kind);
                BroadphaseCandidates out;
                const double first =
                    best_seconds([&] { bp->query(mesh, s.group, s.V, s.V, none, 0.5 * dhat, out); }, 1);
                // Runs on the object the first query has used, with unchanged positions, and keeps
                // the best of three. out is reused too, so its sizes below are those of the last
                // call.
                const double later =
                    best_seconds([&] { bp->query(mesh, s.group, s.V, s.V, none, 0.5 * dhat, out); }, 3);
                const double n = static_cast<double>(out.ee.size() + out.fv.size());
                std::printf("%2d thread(s) %s: first query %.3f s, refit query %.3f s, %zu ee + %zu fv = "
                            "%.3g candidates, %.3g candidates/s\n",
                            threads, name, first, later, out.ee.size(), out.fv.size(), n, n / later);
                // The narrowphase is timed on the flat broadphase's candidates only, which gives
                // one narrowphase line per thread count.
                if (kind == BroadphaseKind::FlatQbvh) {
                    ActiveStencils active;
                    active.use_area_weights = true;
                    // Takes the full dhat, while the queries above were given half of it. The
                    // stencil counts printed next come from the last of the three calls.
                    const double np = best_seconds([&] { active.narrowphase(out, mesh, s.V, dhat); }, 3);
                    std::printf("%2d thread(s) narrowphase: %.3f s, %.3g candidates/s -> %zu vv, %zu ev, %zu ee, "
                                "%zu fv\n",
                                threads, np, n / np, active.vv.size(), active.ev.size(), active.ee.size(),
                                active.fv.size());
                }
            }
        });
    }
    return 0;
}
