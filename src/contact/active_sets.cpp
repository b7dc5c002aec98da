/*
 * Turns narrowphase stencils into the rows and records that the barrier terms read, in three
 * passes over the same four lists. update_active_sets works on rest positions and writes each
 * stencil's offset, activation distance and friction; drop_inactive_stencils compares distances at
 * given positions with those values, so it must run after it. write_barrier_sets then flattens the
 * survivors without changing them. The first two passes shrink the lists in place and keep their
 * order.
 */
#include "contact/active_sets.hpp"

#include <array>
#include <cmath>

namespace quoril::contact {

namespace {

Vec3 rest(const CollisionMesh& m, std::int32_t v) { return m.V.row(v).transpose(); }

// Walks list in order, keeps the stencils keep(s) answers true for, moved
// down in place.
template <class T, class Keep>
void compact(std::vector<T>& list, Keep&& keep) {
    // out never passes i, so a write only lands on a slot already tested. With stencil 1 of four
    // dropped, 2 moves to slot 1, 3 to slot 2, and the resize leaves three. keep may edit the
    // stencil it is given, because the copy happens after the call.
    std::size_t out = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!keep(list[i])) continue;
        if (out != i) list[out] = list[i];
        ++out;
    }
    list.resize(out);
}

template <std::size_t K>
struct StencilRules {
    const RestStateData& d;

    std::int32_t surface(std::int32_t v) const { return d.vertex_surface[static_cast<std::size_t>(v)]; }
    double offset(std::int32_t s) const { return d.surface_offsets[static_cast<std::size_t>(s)]; }
    double friction(std::int32_t s) const { return d.surface_friction[static_cast<std::size_t>(s)]; }

    // One vertex with a different root is enough to treat the whole stencil as spanning two
    // components, which exempts it from the rest-distance rules.
    bool same_component(const std::array<std::int32_t, K>& v) const {
        const std::int32_t r = d.vertex_component[static_cast<std::size_t>(v[0])];
        for (std::size_t k = 1; k < K; ++k)
            if (d.vertex_component[static_cast<std::size_t>(v[k])] != r) return false;
        return true;
    }

    // Applies the rules to one stencil; false drops it.
    template <class Stencil, class Rest2>
    bool apply(Stencil& st, const std::array<std::int32_t, K>& v, Rest2&& rest2) const {
        const bool same = same_component(v);
        double r2 = 0.0;
        if (same) {
            // The rest distance is computed only inside one component. A zero must be dropped
            // here: the shrink below would store a dhat of zero, which stencil_dhat later reads as
            // unset and replaces by the global value.
            r2 = rest2();
            if (r2 <= 0.0) return false;
        }
        const std::int32_t s0 = surface(v[0]);
        std::int32_t s1 = -1;
        // The search stops at the first vertex on a surface other than that of v[0]; s1 stays -1
        // when all vertices share one surface.
        for (std::size_t k = 1; k < K && s1 < 0; ++k)
            if (surface(v[k]) != s0) s1 = surface(v[k]);
        double off, mu;
        if (s1 < 0) {
            // Each side contributes its surface's offset, so self-contact counts it twice: an
            // offset of 0.001 gives 0.002. Between surfaces the offsets add and the frictions
            // average, 0.2 and 0.4 giving 0.3.
            off = 2.0 * offset(s0);
            mu = friction(s0);
        } else {
            off = offset(s0) + offset(s1);
            mu = (friction(s0) + friction(s1)) / 2.0;
        }
        double dhat_s = d.dhat;
        // Primitives of one component that rest closer than the activation range would repel each
        // other in the undeformed shape. Their range shrinks to the rest distance instead: with
        // dhat 0.01, offsets 0.002 and a rest distance of 0.008, 0.000064 is below 0.000144, so
        // dhat becomes 0.008 and the offset 0.
        if (same && r2 < (d.dhat + off) * (d.dhat + off)) {
            dhat_s = std::sqrt(r2);
            off = 0.0;
        }
        st.offset_sum = off;
        st.dhat = dhat_s;
        st.friction_mu = mu;
        return true;
    }
};

inline const std::int32_t* row_ptr(const std::array<std::int32_t, 4>& a) { return a.data(); }

}  // namespace

double rest_point_segment_distance(const Vec3& p, const Vec3& e0, const Vec3& e1) {
    const Vec3 e = e1 - e0;
    const double ee = e.squaredNorm();
    const double t = ee == 0.0 ? 0.0 : (p - e0).dot(e) / ee;
    if (ee == 0.0 || t < 0.0) return (p - e0).squaredNorm();
    if (t > 1.0) return (p - e1).squaredNorm();
    // The squared cross product is the squared parallelogram area, so dividing by the squared base
    // leaves the squared height. For p (0,1,0) and ends (-1,0,0) and (1,0,0) that is 4 / 4 = 1.
    return (e0 - p).cross(e1 - p).squaredNorm() / ee;
}

void update_active_sets(ActiveStencils& active, const RestStateData& data) {
    const CollisionMesh& m = *data.mesh;
    {
        const StencilRules<2> rules{data};
        compact(active.vv, [&](PairStencil& s) {
            return rules.apply(s, {s.i, s.j}, [&] { return (rest(m, s.j) - rest(m, s.i)).squaredNorm(); });
        });
    }
    {
        const StencilRules<3> rules{data};
        compact(active.ev, [&](PairStencil& s) {
            const std::int32_t e0 = m.E(s.i, 0), e1 = m.E(s.i, 1);
            return rules.apply(s, {s.j, e0, e1},
                               [&] { return rest_point_segment_distance(rest(m, s.j), rest(m, e0), rest(m, e1)); });
        });
    }
    {
        const StencilRules<4> rules{data};
        compact(active.ee, [&](EdgeEdgeStencil& s) {
            const std::int32_t a0 = m.E(s.edge_a, 0), a1 = m.E(s.edge_a, 1);
            const std::int32_t b0 = m.E(s.edge_b, 0), b1 = m.E(s.edge_b, 1);
            return rules.apply(s, {a0, a1, b0, b1}, [&] {
                return segment_segment_distance(rest(m, a0), rest(m, a1), rest(m, b0), rest(m, b1));
            });
        });
        compact(active.fv, [&](PairStencil& s) {
            const std::int32_t f0 = m.F(s.i, 0), f1 = m.F(s.i, 1), f2 = m.F(s.i, 2);
            return rules.apply(s, {s.j, f0, f1, f2}, [&] {
                const Vec3 p = rest(m, s.j), t0 = rest(m, f0), t1 = rest(m, f1), t2 = rest(m, f2);
                return point_triangle_distance(p, t0, t1, t2, point_triangle_distance_type(p, t0, t1, t2));
            });
        });
    }
}

void drop_inactive_stencils(ActiveStencils& active, const CollisionMesh& m, const double* P) {
    auto bound2 = [](double off, double dhat_s) { return (off + dhat_s) * (off + dhat_s); };
    compact(active.vv, [&](const PairStencil& s) {
        const std::int32_t row[2] = {s.i, s.j};
        // A stencil exactly at the bound is dropped, while a NaN distance fails the comparison and
        // so keeps its stencil. The same form is used for all four lists.
        return !(VertexVertexBarrier::squared_distance(P, row) >= bound2(s.offset_sum, s.dhat));
    });
    compact(active.ev, [&](const PairStencil& s) {
        // s.i is an edge and s.j a point; the row puts the point first, the order
        // write_barrier_sets also uses.
        const std::int32_t row[3] = {s.j, m.E(s.i, 0), m.E(s.i, 1)};
        return !(EdgeVertexBarrier::squared_distance(P, row) >= bound2(s.offset_sum, s.dhat));
    });
    compact(active.ee, [&](const EdgeEdgeStencil& s) {
        const std::array<std::int32_t, 4> row{m.E(s.edge_a, 0), m.E(s.edge_a, 1), m.E(s.edge_b, 0),
                                              m.E(s.edge_b, 1)};
        // The region stored in the stencil selects the distance case, and write_barrier_sets
        // passes on the same value as ee_case, so the test and the barrier agree.
        const double d2 =
            EdgeEdgeBarrier::squared_distance(P, row_ptr(row), static_cast<std::int32_t>(s.region));
        return !(d2 >= bound2(s.offset_sum, s.dhat));
    });
    compact(active.fv, [&](const PairStencil& s) {
        const std::array<std::int32_t, 4> row{s.j, m.F(s.i, 0), m.F(s.i, 1), m.F(s.i, 2)};
        return !(FaceVertexBarrier::squared_distance(P, row_ptr(row)) >= bound2(s.offset_sum, s.dhat));
    });
}

namespace {

template <class Record>
void resize_rows(StencilSet<Record>& set, std::size_t rows, int k) {
    // Index rows are sized up front and filled by position, whereas records are appended, so each
    // loop must push exactly one record per stencil for row i and record i to match.
    set.indices.resize(rows * static_cast<std::size_t>(k));
    set.records.clear();
    set.records.reserve(rows);
}

double stencil_dhat(double dhat_s, double dhat) { return dhat_s > 0.0 ? dhat_s : dhat; }

}  // namespace

void write_barrier_sets(const ActiveStencils& active, const CollisionMesh& m, double kappa, double dhat,
                        StencilSet<BarrierParams>& vv, StencilSet<BarrierParams>& ev,
                        StencilSet<EdgeEdgeBarrierParams>& ee, StencilSet<BarrierParams>& fv) {
    resize_rows(vv, active.vv.size(), 2);
    for (std::size_t i = 0; i < active.vv.size(); ++i) {
        const PairStencil& s = active.vv[i];
        vv.indices[2 * i] = s.i;
        vv.indices[2 * i + 1] = s.j;
        vv.records.push_back(make_barrier_params(s.weight, kappa, stencil_dhat(s.dhat, dhat), s.offset_sum));
    }
    resize_rows(ev, active.ev.size(), 3);
    for (std::size_t i = 0; i < active.ev.size(); ++i) {
        const PairStencil& s = active.ev[i];
        ev.indices[3 * i] = s.j;
        ev.indices[3 * i + 1] = m.E(s.i, 0);
        ev.indices[3 * i + 2] = m.E(s.i, 1);
        ev.records.push_back(make_barrier_params(s.weight, kappa, stencil_dhat(s.dhat, dhat), s.offset_sum));
    }
    resize_rows(ee, active.ee.size(), 4);
    for (std::size_t i = 0; i < active.ee.size(); ++i) {
        const EdgeEdgeStencil& s = active.ee[i];
        ee.indices[4 * i] = m.E(s.edge_a, 0);
        ee.indices[4 * i + 1] = m.E(s.edge_a, 1);
        ee.indices[4 * i + 2] = m.E(s.edge_b, 0);
        ee.indices[4 * i + 3] = m.E(s.edge_b, 1);
        // The fields shared with the other barriers come from the same function and are copied
        // over; the edge-edge record then adds its region and mollifier threshold.
        const BarrierParams b = make_barrier_params(s.weight, kappa, stencil_dhat(s.dhat, dhat), s.offset_sum);
        EdgeEdgeBarrierParams r;
        copy_barrier_fields(b, r);
        r.ee_case = static_cast<std::int32_t>(s.region);
        r.eps_x = s.mollifier_threshold;
        ee.records.push_back(r);
    }
    resize_rows(fv, active.fv.size(), 4);
    for (std::size_t i = 0; i < active.fv.size(); ++i) {
        const PairStencil& s = active.fv[i];
        fv.indices[4 * i] = s.j;
        fv.indices[4 * i + 1] = m.F(s.i, 0);
        fv.indices[4 * i + 2] = m.F(s.i, 1);
        fv.indices[4 * i + 3] = m.F(s.i, 2);
        fv.records.push_back(make_barrier_params(s.weight, kappa, stencil_dhat(s.dhat, dhat), s.offset_sum));
    }
}

}  // namespace quoril::contact
