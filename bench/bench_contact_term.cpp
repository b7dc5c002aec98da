// Rates of the IPC contact term's per-iterate operations on a large scene:
// update (candidates, narrowphase, active sets), energy, gradient, friction
// set-up and the continuous-collision step bound, on one thread and on all.
//
//   bench_contact_term [cells]
//
// Default: two wavy sheets of 158 x 158 cells each (about 100k surface
// triangles), 0.6 dhat apart at their closest, with friction, above a floor.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "bench_options.hpp"
#include "contact/ipc_contact_term.hpp"
#include "geometry/mesh_topology.hpp"

#include "bench_timing.hpp"

using namespace quoril;
using namespace quoril::contact;

namespace {

using quoril::bench::best_seconds;

// An n x n cell sheet of side 1 at height z with a gentle wave, on 3-DOF
// nodes from dof_offset.
ContactSurface sheet(int n, double z, double wave, std::int32_t dof_offset, std::int32_t block) {
    ContactSurface s;
    const int m = n + 1;
    s.mesh.V.resize(m * m, 3);
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
            const double x = double(i) / n, y = double(j) / n;
            s.mesh.V.row(j * m + i) << x, y, z + wave * std::sin(6.0 * x) * std::sin(5.0 * y);
        }
    s.mesh.F.resize(2 * n * n, 3);
    int f = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int v = j * m + i;
            s.mesh.F.row(f++) << v, v + 1, v + m + 1;
            s.mesh.F.row(f++) << v, v + m + 1, v + m;
        }
    s.mesh.E = triangle_edges(s.mesh.F);
    std::vector<std::int32_t> nodes(static_cast<std::size_t>(m * m));
    for (int i = 0; i < m * m; ++i) nodes[static_cast<std::size_t>(i)] = i;
    s.lift = identity_lift(nodes, dof_offset);
    s.parent_block_id = block;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_contact_term [cells=158]\n"
                                      "  The IPC contact term's per-iterate operations on two sheets of cells x "
                                      "cells, on 1 and all threads.\n",
                                      {}, {}, 1);
    const int n = static_cast<int>(args.positional(0, 158, 1));
    const double dhat = 1e-3;
    std::vector<ContactSurface> surfaces;
    surfaces.push_back(sheet(n, 0.0, 0.0, 0, 0));
    const std::int32_t per = 3 * (n + 1) * (n + 1);
    surfaces.push_back(sheet(n, 1.6 * dhat, dhat, per, 0));

    ContactPolicy policy;
    policy.surfaces = {0, 1};
    policy.friction = {0.4, 0.4};
    policy.self_contact = {1, 1};
    Planes planes;
    planes.origins.resize(1, 3);
    planes.normals.resize(1, 3);
    planes.origins << 0, 0, -0.5 * dhat;
    planes.normals << 0, 0, 1;
    planes.friction_mu.resize(1);
    planes.friction_mu << 0.2;
    Config config;
    config.dhat = dhat;
    config.kappa = 1e5;

    Eigen::VectorXd x(2 * per);
    for (int s = 0; s < 2; ++s)
        for (Eigen::Index i = 0; i < surfaces[static_cast<std::size_t>(s)].mesh.V.rows(); ++i)
            x.segment<3>(s * per + 3 * i) = surfaces[static_cast<std::size_t>(s)].mesh.V.row(i).transpose();
    // The step: the upper sheet presses down and slides a little.
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(x.size());
    for (Eigen::Index i = per / 3; i < 2 * per / 3; ++i) dx.segment<3>(3 * i) << 0.3 * dhat, 0.0, -2.0 * dhat;
    // A line-search trial along the step; back at x itself the term queries afresh.
    const Eigen::VectorXd trial = x + 0.5 * dx;

    const std::int64_t triangles = 4LL * n * n;
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("contact term: %lld surface triangles, %lld points, nproc %u\n", static_cast<long long>(triangles),
                static_cast<long long>(2 * per / 3), cores);

    for (const int threads : {1, static_cast<int>(tbb::info::default_concurrency())}) {
        tbb::global_control gc(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        IpcContactTerm term(surfaces, policy, planes, nullptr, 0.01, config);
        term.update(x);
        term.begin_solve(x);
        std::printf("\n%d thread(s): %zu vv, %zu ev, %zu ee, %zu fv, %lld pv active; %zu + %zu candidates\n", threads,
                    term.active.vv.size(), term.active.ev.size(), term.active.ee.size(), term.active.fv.size(),
                    static_cast<long long>(term.contact_pv.rows()), term.candidates.ee.size(),
                    term.candidates.fv.size());
        Eigen::VectorXd g(x.size());
        double sink = 0.0;
        const struct {
            const char* what;
            std::function<void()> fn;
        } ops[] = {
            {"update (query + narrowphase + sets)", [&] { term.update(x); }},
            {"energy", [&] { sink += term.energy(x); }},
            {"gradient", [&] {
                 g.setZero();
                 term.gradient(x, g);
             }},
            {"begin_solve (friction set-up)", [&] { term.begin_solve(x); }},
            {"max_step (swept query + CCD)", [&] { sink += term.max_step(x, dx, 1.0); }},
            {"update at a trial after max_step (no query)", [&] { term.update(trial); }},
            {"start-state check (after a move)", [&] { term.check_start_state(x); }},
        };
        for (const auto& op : ops) {
            const double s = best_seconds(op.fn, 5);
            std::printf("  %-38s %9.2f ms  %8.1f /s\n", op.what, s * 1e3, 1.0 / s);
        }
        std::printf("  (alpha %.4f, sink %.3g)\n", term.max_step(x, dx, 1.0), sink);
    }
    return 0;
}
