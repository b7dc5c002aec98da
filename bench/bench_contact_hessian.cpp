// Throughput of the contact Hessian from stencils to the solver's
// accumulator: the ten sub-terms' Hessian loops, the merge of equal point
// pairs (where points ride on several nodes) and the push through the lift,
// on one thread and on all threads.
//
//   bench_contact_hessian [stencils] [points]
//
// Default: 200000 stencils (a tenth per sub-term) over 100000 surface points,
// each inside its activation range, projection on. Stencils join nearby
// point indices, as on a mesh, so point pairs recur across stencils.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "bench_options.hpp"
#include "contact/contact_hessian_assembly.hpp"
#include "contact/stencil_subterms.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"
#include "geometry/stacked_lift.hpp"

#include "bench_timing.hpp"

using namespace quoril;
using namespace quoril::contact;

namespace {

// Measures how fast random contact stencils become Hessian blocks in a solver's accumulator. Each
// Set generates stencils of one kind over a shared point array, together with the parameters its
// energy term needs, and main gathers the ten terms behind EnergyTerm pointers. A lift then says
// which nodes carry each point, and assemble_point_hessian takes terms, positions and lift to the
// nodal or affine assembler that the case asks for. One seeded generator is drawn from in sequence
// by points, stencils and lifts, so reordering these steps changes the data of all that follow.
struct Rng {
    std::mt19937 gen;
    explicit Rng(unsigned seed) : gen(seed) {}
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); }
    Vec3 vec() { return {uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)}; }
};

// Picks the activation, a squared distance, 1.3 to 3 times larger than d2, so the barrier is
// active for this stencil. With d2 = 0.04 and a factor of 2.25 it is 0.09, and its root 0.3 is
// passed as the range for a distance of 0.2. d2 has to be positive.
BarrierParams record_for(double d2, Rng& rng) {
    const double activation = d2 * rng.uniform(1.3, 3.0);
    return make_barrier_params(rng.uniform(0.5, 1.5), 1e3, std::sqrt(activation), 0.0);
}

template <class Record>
void friction_record(Record& r, const double* P, const std::int32_t* s, Rng& rng) {
    r.w = 1.0;
    r.mu = 0.3;
    r.lambda = rng.uniform(0.5, 2.0);
    r.eps = 1e-3;
    const Vec3 n = rng.vec().normalized();
    // A cross product with n is perpendicular to n, and after normalising, t1 = n x t0 is a unit
    // vector too, so n, t0 and t1 form an orthonormal frame.
    r.t0 = n.cross(rng.vec()).normalized();
    r.t1 = n.cross(r.t0);
    // Each earlier position differs from the current one by up to 2e-3 per axis, twice eps, so
    // displacements both below and above eps occur.
    for (int k = 0; k < Record::nodes; ++k)
        r.x0[static_cast<std::size_t>(k)] = stencil_point(P, s[k]) + 2e-3 * rng.vec();
    // Records with no coordinates skip this block at compile time, so their coord is never
    // accessed.
    if constexpr (Record::coordinates > 0)
        for (int c = 0; c < Record::coordinates; ++c) r.coord[c] = rng.uniform(0.0, 1.0);
}

// One stencil set with its sub-term.
struct SetBase {
    // Virtual because main deletes the differently typed sets through pointers to this base.
    virtual ~SetBase() = default;
    std::unique_ptr<EnergyTerm> term;
};

// Owns the index and parameter arrays whose addresses its term receives. A set must therefore stay
// where it was built, which is why main holds each one behind a unique_ptr instead of by value.
template <class TermT, class Kind>
struct Set final : SetBase {
    std::vector<std::int32_t> indices;
    std::vector<typename Kind::Params> params;

    Set(const char* name, Rng& rng, const std::vector<double>& P, std::int32_t points, std::int64_t count) {
        constexpr int k = Kind::points;
        std::uniform_int_distribution<std::int32_t> base(0, points - 1);
        std::uniform_int_distribution<std::int32_t> near(1, 6);
        for (std::int64_t i = 0; i < count; ++i) {
            std::array<std::int32_t, k> s{};
            s[0] = base(rng.gen);
            // Each index lies 1 to 6 past the previous one and wraps at the end: with 100000
            // points, 99998 and a step of 5 give 3. The short steps are what makes the same point
            // pairs turn up in several stencils.
            for (std::size_t a = 1; a < static_cast<std::size_t>(k); ++a) s[a] = (s[a - 1] + near(rng.gen)) % points;
            indices.insert(indices.end(), s.begin(), s.end());
            // Comes after the indices are complete, since the barrier range is derived from the
            // distance between these very points.
            params.push_back(make_record(P.data(), s.data(), rng));
        }
        term = std::make_unique<TermT>(name, 0, points, &indices, &params, true);
    }

    // Selects the record type at compile time. The edge-edge and plane kinds need their own
    // branches ahead of the general barrier one: their parameter types are not BarrierParams, so
    // they would otherwise fall through to the friction branch at the end.
    static typename Kind::Params make_record(const double* P, const std::int32_t* s, Rng& rng) {
        if constexpr (std::is_same_v<Kind, EdgeEdgeBarrier>) {
            const BarrierParams b = record_for(Kind::squared_distance(P, s, 8), rng);
            EdgeEdgeBarrierParams e;
            copy_barrier_fields(b, e);
            // Has to match the case passed to squared_distance above, so that the stored
            // activation belongs to the distance the term will evaluate.
            e.ee_case = 8;
            e.eps_x = 0.0;
            return e;
        } else if constexpr (std::is_same_v<Kind, PlaneVertexBarrier>) {
            PlaneBarrierParams p;
            p.normal = Vec3(0, 0, 1);
            // Puts the plane 0.01 to 0.05 below the point along its normal, so the squared
            // distance lies between 1e-4 and 2.5e-3. Normal and origin must both be set before
            // that distance is computed.
            p.origin = stencil_point(P, s[0]) - Vec3(0, 0, rng.uniform(0.01, 0.05));
            const BarrierParams b = record_for(Kind::squared_distance(P, s, p), rng);
            p.kappa = b.kappa;
            p.scale = b.scale;
            p.activation = b.activation;
            return p;
        } else if constexpr (std::is_same_v<typename Kind::Params, BarrierParams>) {
            return record_for(Kind::squared_distance(P, s), rng);
        } else {
            typename Kind::Params r;
            friction_record(r, P, s, rng);
            return r;
        }
    }
};

// Points with `entries` nodes each, on 3- or 12-DOF nodes.
StackedLift make_lift(Rng& rng, std::int32_t points, std::int32_t entries, std::int32_t dofs_per_node,
                      std::int32_t nodes) {
    // Rows are stored compressed: the entries of point p are those from row_starts[p] up to
    // row_starts[p + 1]. The leading 0 and one push per point give points + 1 offsets.
    Lift l;
    l.block_id = 0;
    l.dofs_per_node = dofs_per_node;
    l.num_points = points;
    l.row_starts.push_back(0);
    for (std::int32_t p = 0; p < points; ++p) {
        // Neighbouring points share nodes, as interpolated points do.
        const std::int32_t first = static_cast<std::int32_t>((static_cast<std::int64_t>(p) * nodes) / points);
        for (std::int32_t e = 0; e < entries; ++e) {
            // With 100000 points on 25000 nodes, points 0 to 3 start at node 0 and points 4 to 7
            // at node 1. With eight entries these two groups share seven nodes; the modulo wraps
            // the last points round to node 0.
            const std::int32_t n = entries == 1 ? first : (first + e) % nodes;
            // Equal weights that add up to 1 for each point, so a point is the average of its
            // nodes, each with a random offset.
            l.entries.push_back({n, entries == 1 ? 1.0 : 1.0 / entries, rng.vec()});
        }
        l.row_starts.push_back(static_cast<std::int32_t>(l.entries.size()));
    }
    return StackedLift({l});
}

using quoril::bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
    const quoril::bench::Options args(argc, argv,
                                      "usage: bench_contact_hessian [stencils=200000] [points=100000]\n"
                                      "  Contact Hessian loops, pair merge and lift push on 1 and all threads.\n",
                                      {}, {}, 2);
    const std::int64_t stencils = args.positional(0, 200000, 1);
    const std::int32_t points = static_cast<std::int32_t>(args.positional(1, 100000, 4));
    // Integer division drops the remainder, and each kind gets at least one stencil. A request of
    // 25 gives 2 per kind, so the output reports 10 * per_kind = 20 instead of the request.
    const std::int64_t per_kind = std::max<std::int64_t>(1, stencils / 10);
    const int all = tbb::info::default_concurrency();

    Rng rng(1);
    std::vector<double> P(3 * static_cast<std::size_t>(points));
    for (double& v : P) v = rng.uniform(-1.0, 1.0);

    std::vector<std::unique_ptr<SetBase>> sets;
    sets.push_back(std::make_unique<Set<IpcContactVV, VertexVertexBarrier>>("ipc_contact_vv", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcContactEV, EdgeVertexBarrier>>("ipc_contact_ev", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcContactEE, EdgeEdgeBarrier>>("ipc_contact_ee", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcContactFV, FaceVertexBarrier>>("ipc_contact_fv", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcContactPV, PlaneVertexBarrier>>("ipc_contact_pv", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcFrictionVV, VertexVertexFriction>>("ipc_friction_vv", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcFrictionEV, EdgeVertexFriction>>("ipc_friction_ev", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcFrictionEE, EdgeEdgeFriction>>("ipc_friction_ee", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcFrictionFV, FaceVertexFriction>>("ipc_friction_fv", rng, P, points, per_kind));
    sets.push_back(std::make_unique<Set<IpcFrictionPV, PlaneVertexFriction>>("ipc_friction_pv", rng, P, points, per_kind));
    std::vector<EnergyTerm*> subterms;
    std::int64_t estimate = 0;
    for (const auto& s : sets) {
        subterms.push_back(s->term.get());
        // The sum only goes into the heading line; the assemblers are not sized from it.
        estimate += s->term->hessian_nnz_estimate();
    }
    const Eigen::VectorXd positions = Eigen::Map<const Eigen::VectorXd>(P.data(), static_cast<Eigen::Index>(P.size()));

    // affine must agree with the lift: it selects the assembler for 12-DOF nodes, and also the
    // accumulator whose count is read.
    struct Case {
        const char* label;
        StackedLift lift;
        bool affine;
    };
    std::vector<Case> cases;
    cases.push_back({"3-DOF nodes, one per point", make_lift(rng, points, 1, 3, points), false});
    cases.push_back({"3-DOF nodes, eight per point (merged)", make_lift(rng, points, 8, 3, points / 4), false});
    cases.push_back({"12-DOF affine nodes, one per point", make_lift(rng, points, 1, 12, 64), true});

    std::printf("contact Hessian push: %lld stencils (%lld per sub-term), %d points, %lld point blocks, nproc %d\n",
                static_cast<long long>(10 * per_kind), static_cast<long long>(per_kind), points,
                static_cast<long long>(estimate), all);
    for (const Case& c : cases) {
        for (const int threads : {1, all}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            // These objects are declared outside the timed function, so the five repetitions reuse
            // their storage. An allocation made by the first call then drops out of the best time,
            // and each thread count still starts afresh.
            BlockSpMatAssembler collector;
            BlockAccumulator3 merged;
            HessianMergeScratch scratch;
            BlockSpMatAssembler nodal;
            Block12SpMatAssembler affine;
            // The casts give both branches the common base type; the conditional operator could
            // not otherwise combine two different assembler classes into one reference.
            Assembler& out = c.affine ? static_cast<Assembler&>(affine) : static_cast<Assembler&>(nodal);
            std::int64_t pushed = 0;
            const double s = best_seconds(
                [&] {
                    // Every repetition opens a new assembly with an expected count of zero. The
                    // number of blocks actually pushed is read from the accumulator afterwards.
                    out.begin(0);
                    assemble_point_hessian(subterms, positions, c.lift, collector, merged, out, "ipc_contact", scratch);
                    pushed = c.affine ? affine.accumulator12()->count : nodal.accumulator3()->count;
                },
                5);
            std::printf("  %-40s %2d thread%s  %8.2f M stencils/s  %7.2f ms  (%lld DOF blocks)\n", c.label, threads,
                        threads == 1 ? " " : "s", 10.0 * per_kind / s * 1e-6, s * 1e3, static_cast<long long>(pushed));
        }
    }
    return 0;
}
