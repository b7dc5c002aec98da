// Wide-BVH, closest-point and point-location throughput on one thread and on
// all threads.
//
//   bench_bvh [triangles] [points] [cells_per_axis]
//
// Defaults: a 1M-triangle height field, 1M queries, a 26 x 26 x 25 tet beam
// (101400 tets) with 1M points to locate.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "bench_options.hpp"
#include "geometry/mesh.hpp"
#include "geometry/mesh_bvh.hpp"
#include "geometry/point_location.hpp"
#include "geometry/qbvh.hpp"

#include "bench_timing.hpp"

using namespace quoril;

namespace {

using quoril::bench::best_seconds;

// A wavy height field of about `triangles` triangles over [0, 1]^2.
void height_field(int triangles, RowMatX3d& V, RowMatX3i& F) {
    // A grid cell gives two triangles, so n is the root of half the request, rounded down: 1000000
    // gives n = 707 and 2 * 707^2 = 999698 triangles. The lower bound of 1 keeps the divisions by
    // n defined for tiny requests.
    const int n = std::max(1, static_cast<int>(std::sqrt(triangles / 2.0)));
    V.resize((n + 1) * (n + 1), 3);
    F.resize(2 * n * n, 3);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            // The casts matter: integer division would put every vertex but those of the last row
            // or column at 0.
            const double x = static_cast<double>(i) / n, y = static_cast<double>(j) / n;
            V.row(j * (n + 1) + i) << x, y, 0.05 * std::sin(12.0 * x) * std::cos(9.0 * y);
        }
    int t = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // Corners run anticlockwise seen from +z, starting at the cell's lowest vertex; with n
            // = 707 the first cell is 0, 1, 709, 708. Both triangles use the diagonal a-c and keep
            // the same orientation.
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
            F.row(t++) << a, b, c;
            F.row(t++) << a, c, d;
        }
}

// Box f belongs to triangle f, so an index into the boxes is also a face index. Each box starts
// empty and is grown by its three vertices, which makes it the tightest axis-aligned fit.
std::vector<Aabb> triangle_boxes(const RowMatX3d& V, const RowMatX3i& F) {
    std::vector<Aabb> boxes(static_cast<std::size_t>(F.rows()), Aabb::empty());
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int k = 0; k < 3; ++k) boxes[static_cast<std::size_t>(f)].expand(V.row(F(f, k)).transpose().eval());
    return boxes;
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_bvh [triangles=1000000] [points=1000000] [cells_per_axis=26]\n"
                                      "  Wide-BVH, closest-point and point-location throughput on 1 and all "
                                      "threads.\n",
                                      {}, {}, 3);
    const int triangles = static_cast<int>(args.positional(0, 1000000, 2));
    const int num_points = static_cast<int>(args.positional(1, 1000000, 1));
    const int cells = static_cast<int>(args.positional(2, 26, 2));

    RowMatX3d V;
    RowMatX3i F;
    height_field(triangles, V, F);
    const std::vector<Aabb> boxes = triangle_boxes(V, F);
    std::vector<Aabb> moved = boxes;
    for (auto& b : moved) {
        // Both z bounds rise by the same amount, taken from min.x, so a box keeps its height and
        // its min stays below its max. The count and order of the boxes are unchanged, so moved
        // can stand in for boxes in the refit.
        b.min.z() += 0.01 * b.min.x();
        b.max.z() += 0.01 * b.min.x();
    }
    // Overlap queries: every triangle's box grown by a contact distance.
    std::vector<Aabb> queries = boxes;
    for (auto& q : queries) {
        // The margin applies on both sides of each axis, so a box grows by 2e-3 in width, against
        // a grid step of about 1.4e-3 at the default size. A query therefore reaches neighbouring
        // triangles as well as its own.
        q.min.array() -= 1e-3;
        q.max.array() += 1e-3;
    }
    // Closest-point queries in a band of +-1 cm around the surface.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0), h(-0.01, 0.01);
    RowMatX3d P(num_points, 3);
    for (int i = 0; i < num_points; ++i) {
        const double x = u(rng), y = u(rng);
        // Repeats the height formula of height_field, and the two must stay in step. The offset h
        // is vertical, so on a slope the true distance to the surface is somewhat smaller.
        P.row(i) << x, y, 0.05 * std::sin(12.0 * x) * std::cos(9.0 * y) + h(rng);
    }

    const TetMesh tets = make_beam_tet_mesh({1.0, 1.0, 1.0}, {cells, cells, cells - 1});
    RowMatX3d L(num_points, 3);
    for (int i = 0; i < num_points; ++i) L.row(i) << u(rng), u(rng), u(rng);

    const int all = tbb::info::default_concurrency();
    std::printf("hardware threads %u, worker pool %d\n", std::thread::hardware_concurrency(), all);
    std::printf("%lld triangles, %d queries, %lld tets, %d points\n", static_cast<long long>(F.rows()), num_points,
                static_cast<long long>(tets.tets.rows()), num_points);
    std::printf("%-34s %14s %14s\n", "", "1 thread", "all threads");

    // One line of the table: fn is the work to time, count the items that one call of it handles,
    // and repeats the number of calls from which the best is taken.
    struct Row {
        const char* name;
        double count;
        const char* unit;
        std::function<void()> fn;
        int repeats;
    };
    // The rows below run in order and share this tree: the build row fills it and the refit row
    // then moves it, so refit must not come first. The overlap row uses query_tree, which is built
    // once and never refitted, so its hits do not depend on the moved boxes.
    Qbvh tree;
    Qbvh query_tree;
    query_tree.build(boxes);
    const MeshBvh mesh_bvh(V, F);
    long long pairs_found = 0;
    const std::vector<Row> rows = {
        {"Qbvh::build", static_cast<double>(F.rows()), "Mprim/s", [&] { tree.build(boxes); }, 3},
        {"Qbvh::refit", static_cast<double>(F.rows()), "Mprim/s", [&] { tree.refit(moved); }, 3},
        {"Qbvh::parallel_query (overlap)", static_cast<double>(queries.size()), "Mquery/s",
         [&] {
             // One counter per query avoids a single total that all workers would have to update.
             // The counters are summed only after the parallel query has returned.
             std::vector<int> hits(queries.size(), 0);
             query_tree.parallel_query(queries, [&](std::int32_t q, std::int32_t) { ++hits[static_cast<std::size_t>(q)]; }, 256);
             // Reset on each call, as the row runs several times at both thread counts; the number
             // printed at the end is that of the last call and not a sum.
             pairs_found = 0;
             for (int c : hits) pairs_found += c;
         },
         3},
        {"MeshBvh::closest_points", static_cast<double>(num_points), "Mquery/s",
         [&] { (void)mesh_bvh.closest_points(P); }, 3},
        {"fem::locate_rest_points (tet_p1)", static_cast<double>(num_points), "Mpoint/s",
         [&] { (void)fem::locate_rest_points(tets.vertices, tets.tets, L); }, 2},
    };
    for (const Row& r : rows) {
        double rate[2];
        const int threads[2] = {1, all};
        for (int k = 0; k < 2; ++k) {
            // Parallel loops started inside execute are confined to this arena, so its size sets
            // the thread count of the measurement: first 1, then all.
            tbb::task_arena arena(threads[k]);
            double t = 0;
            arena.execute([&] { t = best_seconds(r.fn, r.repeats); });
            // Items per call over seconds per call, in millions: 1000000 queries in 0.25 s give
            // 4.00. The last column of the table is the ratio of the two rates.
            rate[k] = r.count / t / 1e6;
        }
        std::printf("%-34s %9.2f %-4s %9.2f %-8s (x%.1f)\n", r.name, rate[0], "", rate[1], r.unit, rate[1] / rate[0]);
    }
    std::printf("overlap pairs reported: %lld (%.1f per query)\n", pairs_found,
                static_cast<double>(pairs_found) / static_cast<double>(queries.size()));
    return 0;
}
