#pragma once
// Random stencil sets for the ten contact sub-terms: one case per sub-term
// (its class, kernel bundle, name and a random record maker) and a fixture
// of stencils over a random point cloud whose positions start at entry
// `offset` of x.

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "contact/kernel_test_util.hpp"
#include "contact/stencil_subterms.hpp"

namespace quoril::contact::test::stencils {

using test::Rng;
using test::VecX;

// Random stencil sets. Every stencil gets a record whose activation range
// contains its current distance, except every fifth, which lies beyond it.

inline BarrierParams barrier_record(double d2, Rng& rng, bool inside) {
    const double r = inside ? std::sqrt(d2) * rng.uniform(0.0, 0.4) : 0.0;
    const double x = d2 - r * r;
    const double activation = inside ? x * rng.uniform(1.3, 3.0) : x * rng.uniform(0.3, 0.9);
    const double dhat = -r + std::sqrt(r * r + activation);
    return make_barrier_params(rng.uniform(0.5, 1.5), rng.uniform(1.0, 5.0), dhat, r);
}

inline Vec3 unit(const Vec3& v) { return v / v.norm(); }

template <class Record>
void fill_friction(Record& rec, const double* P, const std::int32_t* s, Rng& rng) {
    rec.w = rng.uniform(0.5, 1.5);
    rec.mu = rng.uniform(0.1, 0.8);
    rec.lambda = rng.uniform(0.5, 3.0);
    rec.eps = rng.uniform(0.05, 0.4);
    const Vec3 n = unit(rng.vec());
    rec.t0 = unit(n.cross(rng.vec()));
    rec.t1 = n.cross(rec.t0);
    for (int k = 0; k < Record::nodes; ++k) rec.x0[static_cast<std::size_t>(k)] = stencil_point(P, s[k]) + 0.2 * rng.vec();
    if constexpr (Record::coordinates > 0)
        for (int c = 0; c < Record::coordinates; ++c) rec.coord[c] = rng.uniform(0.0, 1.0);
}

// One case per sub-term: its class, name and how a random record is made.
// The vertex-vertex, edge-vertex and face-vertex barriers make theirs from
// the squared distance alone.
template <class TermT, class KindT>
struct DistanceBarrier {
    static constexpr bool indefinite = true;
    using Term = TermT;
    using Kind = KindT;
    static typename Kind::Params record(const double* P, const std::int32_t* s, Rng& rng, bool inside) {
        return barrier_record(Kind::squared_distance(P, s), rng, inside);
    }
};
struct VV : DistanceBarrier<IpcContactVV, VertexVertexBarrier> {
    static constexpr const char* name = "ipc_contact_vv";
    static constexpr bool exact_projection = true;
};
struct EV : DistanceBarrier<IpcContactEV, EdgeVertexBarrier> {
    static constexpr const char* name = "ipc_contact_ev";
    static constexpr bool exact_projection = false;  // the closed form is PSD, not the clamp
};
struct EE {
    static constexpr bool indefinite = true;
    using Term = IpcContactEE;
    using Kind = EdgeEdgeBarrier;
    static constexpr const char* name = "ipc_contact_ee";
    static constexpr bool exact_projection = false;  // decided per stencil below
    static Kind::Params record(const double* P, const std::int32_t* s, Rng& rng, bool inside) {
        const auto ee_case = static_cast<std::int32_t>(rng.gen() % 9);
        const BarrierParams b = barrier_record(Kind::squared_distance(P, s, ee_case), rng, inside);
        EdgeEdgeBarrierParams e;
        copy_barrier_fields(b, e);
        e.ee_case = ee_case;
        const double c = edge_edge_cross_norm2(stencil_point(P, s[0]), stencil_point(P, s[1]),
                                               stencil_point(P, s[2]), stencil_point(P, s[3]));
        // Half the stencils sit inside the mollifier's range.
        e.eps_x = rng.gen() % 2 ? 0.0 : c * rng.uniform(1.2, 2.0);
        return e;
    }
};
struct FV : DistanceBarrier<IpcContactFV, FaceVertexBarrier> {
    static constexpr const char* name = "ipc_contact_fv";
    static constexpr bool exact_projection = false;
};
struct PV {
    static constexpr bool indefinite = false;
    using Term = IpcContactPV;
    using Kind = PlaneVertexBarrier;
    static constexpr const char* name = "ipc_contact_pv";
    static constexpr bool exact_projection = true;
    static Kind::Params record(const double* P, const std::int32_t* s, Rng& rng, bool inside) {
        PlaneBarrierParams p;
        p.normal = rng.vec() * rng.uniform(0.5, 3.0);  // not of unit length
        p.origin = stencil_point(P, s[0]) + 0.5 * rng.vec();
        const BarrierParams b = barrier_record(Kind::squared_distance(P, s, p), rng, inside);
        copy_barrier_fields(b, p);
        p.weight = 1.0;
        return p;
    }
};
template <class TermT, class KindT>
struct Friction {
    static constexpr bool indefinite = false;  // the smoothed friction is convex
    using Term = TermT;
    using Kind = KindT;
    static constexpr bool exact_projection = true;
    static typename Kind::Params record(const double* P, const std::int32_t* s, Rng& rng, bool) {
        typename Kind::Params r;
        fill_friction(r, P, s, rng);
        return r;
    }
};
struct FVV : Friction<IpcFrictionVV, VertexVertexFriction> {
    static constexpr const char* name = "ipc_friction_vv";
};
struct FEV : Friction<IpcFrictionEV, EdgeVertexFriction> {
    static constexpr const char* name = "ipc_friction_ev";
};
struct FEE : Friction<IpcFrictionEE, EdgeEdgeFriction> {
    static constexpr const char* name = "ipc_friction_ee";
};
struct FFV : Friction<IpcFrictionFV, FaceVertexFriction> {
    static constexpr const char* name = "ipc_friction_fv";
};
struct FPV : Friction<IpcFrictionPV, PlaneVertexFriction> {
    static constexpr const char* name = "ipc_friction_pv";
};

// Appends count random stencils of the case's kind over points [0, points)
// of P; every fifth lies beyond its activation range.
template <class Case>
void random_stencils(Rng& rng, const double* P, int points, int count, std::vector<std::int32_t>& indices,
                     std::vector<typename Case::Kind::Params>& params) {
    constexpr int k = Case::Kind::points;
    std::uniform_int_distribution<int> pick(0, points - 1);
    for (int i = 0; i < count; ++i) {
        std::array<std::int32_t, k> s{};
        for (int a = 0; a < k; ++a) {
            bool fresh = false;
            while (!fresh) {
                s[static_cast<std::size_t>(a)] = pick(rng.gen);
                fresh = true;
                for (int b = 0; b < a; ++b)
                    fresh = fresh && s[static_cast<std::size_t>(b)] != s[static_cast<std::size_t>(a)];
            }
        }
        indices.insert(indices.end(), s.begin(), s.end());
        params.push_back(Case::record(P, s.data(), rng, i % 5 != 4));
    }
}

// A set of `count` stencils over `points` points whose positions start at
// entry `offset` of x; a few trailing entries belong to nobody.
template <class Case>
struct Fixture {
    using Kind = typename Case::Kind;
    static constexpr int k = Kind::points;
    static constexpr int offset = 6;

    int points;
    VecX x;
    std::vector<std::int32_t> indices;
    std::vector<typename Kind::Params> params;

    Fixture(unsigned seed, int points, int count) : points(points) {
        Rng rng(seed);
        x = VecX::Zero(offset + 3 * points + 3);
        for (int i = 0; i < 3 * points; ++i) x[offset + i] = rng.uniform(-1.0, 1.0);
        random_stencils<Case>(rng, x.data() + offset, points, count, indices, params);
    }

    typename Case::Term term(bool project) const {
        return typename Case::Term(Case::name, offset, points, &indices, &params, project);
    }
    const double* P() const { return x.data() + offset; }
    const std::int32_t* stencil(std::int64_t i) const { return indices.data() + k * i; }
};

}  // namespace quoril::contact::test::stencils
