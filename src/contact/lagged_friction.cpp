#include "contact/lagged_friction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "contact/active_sets.hpp"
#include "contact/barrier_function.hpp"
#include "contact/plane_vertex_stencils.hpp"

namespace quoril::contact {

namespace {

Vec3 at(const PositionsView& X, std::int32_t v) { return {X(v, 0), X(v, 1), X(v, 2)}; }

Vec3 normalized(const Vec3& v) {
    const double n2 = v.squaredNorm();
    return n2 > 0.0 ? Vec3(v / std::sqrt(n2)) : v;
}

// The barrier of a stencil with summed offset off and own activation
// distance dhat_s (<= 0: the term's dhat): its scale, activation and squared
// offset.
struct StencilBarrier {
    double scale;
    double xhat;
    double offset_sq;
};

StencilBarrier stencil_barrier(double off, double dhat_s, double dhat) {
    const double dh = dhat_s > 0.0 ? dhat_s : dhat;
    const double xhat = (2.0 * off + dh) * dh;
    return {dh / (xhat * xhat), xhat, off * off};
}

// Normal force of a stencil at squared distance d2 or, with a linearisation
// point (d2_lin >= 0), as the Newton model there gives it: negative where
// the model pulls.
double stencil_normal_force(double d2, double d2_lin, double off, double dhat_s, double dhat, double kappa) {
    const StencilBarrier b = stencil_barrier(off, dhat_s, dhat);
    return linear_normal_force(d2, d2_lin, kappa, b.scale, b.xhat, b.offset_sq);
}

// NaN stands for "no linearisation point".
constexpr double no_lin = std::numeric_limits<double>::quiet_NaN();

// Squared distances of a stencil's primitives in X, as the friction set-up
// measures them.
double vv_d2(const PairStencil& s, const PositionsView& X) { return (at(X, s.j) - at(X, s.i)).squaredNorm(); }

double ev_d2(const PairStencil& s, const CollisionMesh& mesh, const PositionsView& X) {
    return rest_point_segment_distance(at(X, s.j), at(X, mesh.E(s.i, 0)), at(X, mesh.E(s.i, 1)));
}

double ee_d2(const EdgeEdgeStencil& s, const CollisionMesh& mesh, const PositionsView& X) {
    return segment_segment_distance(at(X, mesh.E(s.edge_a, 0)), at(X, mesh.E(s.edge_a, 1)), at(X, mesh.E(s.edge_b, 0)),
                                    at(X, mesh.E(s.edge_b, 1)));
}

// The feature is the one X classifies: the distance the model moved along.
double fv_d2(const PairStencil& s, const CollisionMesh& mesh, const PositionsView& X, PointTriangleRegion type) {
    return point_triangle_distance(at(X, s.j), at(X, mesh.F(s.i, 0)), at(X, mesh.F(s.i, 1)), at(X, mesh.F(s.i, 2)),
                                   type);
}

template <class Record>
void start_rows(StencilSet<Record>& set, std::size_t rows) {
    set.indices.resize(rows * static_cast<std::size_t>(Record::nodes));
    set.records.clear();
    set.records.reserve(rows);
}

template <class Record>
Record base_record(double w, double mu, double lambda, double eps, const Vec3& t0, const Vec3& t1) {
    Record r;
    r.w = w;
    r.mu = mu;
    r.lambda = lambda;
    r.eps = eps;
    r.t0 = t0;
    r.t1 = t1;
    return r;
}

// A nearly parallel edge pair carries the barrier's force scaled by its
// mollifier, m x lambda, and gets that much friction. Left without friction,
// a block whose edges lie along a wall's edges slides on the mollified
// pairs' share of its load as if it were frictionless. The cross product of
// near-parallel edges is no normal: the basis is taken across the gap
// between the closest points of the overlap, which parallel edges keep well
// defined.
FrictionRecordEE mollified_edge_record(const EdgeEdgeStencil& s, const Vec3& a0, const Vec3& a1, const Vec3& b0,
                                       const Vec3& b1, double lambda, double epsv_dt) {
    const Vec3 ea = a1 - a0, eb = b1 - b0;
    const double A = ea.squaredNorm(), C = eb.squaredNorm();
    // The middle of the part of edge a that edge b overlaps, or edge a's end
    // nearest to it, and its projection on edge b.
    double sa = 0.5;
    if (A > 0.0) {
        const double p0 = (b0 - a0).dot(ea) / A, p1 = (b1 - a0).dot(ea) / A;
        const double lo = std::max(0.0, std::min(p0, p1)), hi = std::min(1.0, std::max(p0, p1));
        sa = lo <= hi ? 0.5 * (lo + hi) : (std::max(p0, p1) < 0.0 ? 0.0 : 1.0);
    }
    const Vec3 pa = a0 + sa * ea;
    const double tb = C > 0.0 ? std::clamp((pa - b0).dot(eb) / C, 0.0, 1.0) : 0.0;
    const Vec3 gap = b0 + tb * eb - pa;
    Vec3 t0 = normalized(ea);
    Vec3 n = normalized(gap - gap.dot(t0) * t0);
    if (!(n.squaredNorm() > 0.0)) n = normalized(ea.cross(eb).cross(ea));
    Vec3 t1 = normalized(n.cross(t0));
    FrictionRecordEE r = base_record<FrictionRecordEE>(s.weight, s.friction_mu, lambda, epsv_dt, t0, t1);
    r.x0 = {a0, a1, b0, b1};
    r.coord[0] = sa;
    r.coord[1] = tb;
    return r;
}

}  // namespace

double lagged_normal_force(double d2, double kappa, double scale, double xhat, double offset_sq) {
    const double b1 = barrier_first_derivative(d2 - offset_sq, xhat);
    return -2.0 * kappa * scale * std::sqrt(d2) * b1;
}

double linear_normal_force(double d2, double d2_lin, double kappa, double scale, double xhat, double offset_sq) {
    if (!(d2_lin >= 0.0) || !std::isfinite(d2_lin)) return lagged_normal_force(d2, kappa, scale, xhat, offset_sq);
    // lambda(d) = -2 kappa scale d b'(d^2 - r^2); its slope in d is
    // -2 kappa scale (b' + 2 d^2 b''). Linear in d, this is the normal part of
    // the barrier force the Newton model assumed (gradient plus Hessian times
    // the step) for a point against a plane, and to first order for the rest.
    const double s = d2_lin - offset_sq;
    const double d_lin = std::sqrt(d2_lin);
    const double b1 = barrier_first_derivative(s, xhat);
    const double b2 = barrier_second_derivative(s, xhat);
    const double k = 2.0 * kappa * scale;
    const double lambda = -k * d_lin * b1;
    const double slope = -k * (b1 + 2.0 * d2_lin * b2);
    return lambda + slope * (std::sqrt(d2) - d_lin);
}

void build_friction_vv(StencilSet<FrictionRecordVV>& set, const std::vector<PairStencil>& vv, const CollisionMesh&,
                       const PositionsView& X, double kappa, double dhat, double epsv_dt,
                       const PositionsView* X_lin) {
    start_rows(set, vv.size());
    for (std::size_t i = 0; i < vv.size(); ++i) {
        const PairStencil& s = vv[i];
        const Vec3 a = at(X, s.i), b = at(X, s.j);
        const double d2_lin = X_lin ? vv_d2(s, *X_lin) : no_lin;
        const double lambda = stencil_normal_force((b - a).squaredNorm(), d2_lin, s.offset_sum, s.dhat, dhat, kappa);
        Vec3 t0, t1;
        plane_tangent_basis(b - a, t0, t1);
        auto r = base_record<FrictionRecordVV>(s.weight, s.friction_mu, lambda, epsv_dt, t0, t1);
        r.x0 = {a, b};
        set.records.push_back(r);
        set.indices[2 * i] = s.i;
        set.indices[2 * i + 1] = s.j;
    }
}

void build_friction_ev(StencilSet<FrictionRecordEV>& set, const std::vector<PairStencil>& ev,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt,
                       const PositionsView* X_lin) {
    start_rows(set, ev.size());
    for (std::size_t i = 0; i < ev.size(); ++i) {
        const PairStencil& s = ev[i];
        const std::int32_t v0 = mesh.E(s.i, 0), v1 = mesh.E(s.i, 1);
        const Vec3 p = at(X, s.j), e0 = at(X, v0), e1 = at(X, v1);
        const double d2_lin = X_lin ? ev_d2(s, mesh, *X_lin) : no_lin;
        const double lambda =
            stencil_normal_force(rest_point_segment_distance(p, e0, e1), d2_lin, s.offset_sum, s.dhat, dhat, kappa);
        const Vec3 e = e1 - e0;
        auto r = base_record<FrictionRecordEV>(s.weight, s.friction_mu, lambda, epsv_dt, normalized(e),
                                               normalized(e.cross(p - e0)));
        r.x0 = {p, e0, e1};
        const double ee = e.squaredNorm();
        r.coord[0] = ee > 0.0 ? (p - e0).dot(e) / ee : 0.0;
        set.records.push_back(r);
        set.indices[3 * i] = s.j;
        set.indices[3 * i + 1] = v0;
        set.indices[3 * i + 2] = v1;
    }
}

void build_friction_ee(StencilSet<FrictionRecordEE>& set, const std::vector<EdgeEdgeStencil>& ee,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt,
                       const PositionsView* X_lin) {
    // Rows are only known after the skip rule; count them first so that the
    // index array is sized once.
    std::size_t kept = 0;
    for (const EdgeEdgeStencil& s : ee) {
        const Vec3 ea = at(X, mesh.E(s.edge_a, 1)) - at(X, mesh.E(s.edge_a, 0));
        const Vec3 eb = at(X, mesh.E(s.edge_b, 1)) - at(X, mesh.E(s.edge_b, 0));
        const double c2 = ea.cross(eb).squaredNorm();
        if (!(s.mollifier_threshold > c2) || mollifier(c2, s.mollifier_threshold).m > 0.0) ++kept;
    }
    start_rows(set, kept);
    std::size_t row = 0;
    for (const EdgeEdgeStencil& s : ee) {
        const std::int32_t ia0 = mesh.E(s.edge_a, 0), ia1 = mesh.E(s.edge_a, 1);
        const std::int32_t ib0 = mesh.E(s.edge_b, 0), ib1 = mesh.E(s.edge_b, 1);
        const Vec3 a0 = at(X, ia0), a1 = at(X, ia1), b0 = at(X, ib0), b1 = at(X, ib1);
        const Vec3 ea = a1 - a0, eb = b1 - b0;
        const Vec3 c = ea.cross(eb);
        if (s.mollifier_threshold > c.squaredNorm()) {
            const double m = mollifier(c.squaredNorm(), s.mollifier_threshold).m;
            if (!(m > 0.0)) continue;
            const double d2_lin = X_lin ? ee_d2(s, mesh, *X_lin) : no_lin;
            const double lambda =
                m * stencil_normal_force(segment_segment_distance(a0, a1, b0, b1), d2_lin, s.offset_sum, s.dhat, dhat,
                                         kappa);
            set.records.push_back(mollified_edge_record(s, a0, a1, b0, b1, lambda, epsv_dt));
            set.indices[4 * row] = ia0;
            set.indices[4 * row + 1] = ia1;
            set.indices[4 * row + 2] = ib0;
            set.indices[4 * row + 3] = ib1;
            ++row;
            continue;
        }
        const double d2_lin = X_lin ? ee_d2(s, mesh, *X_lin) : no_lin;
        const double lambda =
            stencil_normal_force(segment_segment_distance(a0, a1, b0, b1), d2_lin, s.offset_sum, s.dhat, dhat, kappa);
        auto r = base_record<FrictionRecordEE>(s.weight, s.friction_mu, lambda, epsv_dt, normalized(ea),
                                               normalized(c.cross(ea)));
        r.x0 = {a0, a1, b0, b1};
        const Vec3 d0 = a0 - b0;
        const double A = ea.squaredNorm(), B = ea.dot(eb), C = eb.squaredNorm();
        const double D = A * C - B * B;
        if (D > 0.0) {
            r.coord[0] = (B * d0.dot(eb) - C * d0.dot(ea)) / D;
            r.coord[1] = (A * d0.dot(eb) - B * d0.dot(ea)) / D;
        } else {
            // Parallel (or degenerate) edges: the middle of edge a and its
            // projection on edge b.
            r.coord[0] = A > 0.0 ? 0.5 : 0.0;
            const Vec3 pa = a0 + r.coord[0] * ea;
            r.coord[1] = C > 0.0 ? std::clamp((pa - b0).dot(eb) / C, 0.0, 1.0) : 0.0;
        }
        set.records.push_back(r);
        set.indices[4 * row] = ia0;
        set.indices[4 * row + 1] = ia1;
        set.indices[4 * row + 2] = ib0;
        set.indices[4 * row + 3] = ib1;
        ++row;
    }
}

void build_friction_fv(StencilSet<FrictionRecordFV>& set, const std::vector<PairStencil>& fv,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt,
                       const PositionsView* X_lin) {
    start_rows(set, fv.size());
    for (std::size_t i = 0; i < fv.size(); ++i) {
        const PairStencil& s = fv[i];
        const std::int32_t i0 = mesh.F(s.i, 0), i1 = mesh.F(s.i, 1), i2 = mesh.F(s.i, 2);
        const Vec3 p = at(X, s.j), f0 = at(X, i0), f1 = at(X, i1), f2 = at(X, i2);
        const PointTriangleRegion type = point_triangle_distance_type(p, f0, f1, f2);
        const double d2 = point_triangle_distance(p, f0, f1, f2, type);
        const double d2_lin = X_lin ? fv_d2(s, mesh, *X_lin, type) : no_lin;
        const double lambda = stencil_normal_force(d2, d2_lin, s.offset_sum, s.dhat, dhat, kappa);
        const Vec3 e1 = f1 - f0, e2 = f2 - f0;
        const Vec3 n = e1.cross(e2);
        auto r = base_record<FrictionRecordFV>(s.weight, s.friction_mu, lambda, epsv_dt, normalized(e1),
                                               normalized(n.cross(e1)));
        r.x0 = {p, f0, f1, f2};
        const Vec3 q = p - f0;
        const double A = e1.squaredNorm(), B = e1.dot(e2), C = e2.squaredNorm();
        const double D = A * C - B * B;
        if (D > 0.0) {
            r.coord[0] = (C * e1.dot(q) - B * e2.dot(q)) / D;
            r.coord[1] = (A * e2.dot(q) - B * e1.dot(q)) / D;
        } else {
            // A face without area: the first corner.
            r.coord[0] = 0.0;
            r.coord[1] = 0.0;
        }
        set.records.push_back(r);
        set.indices[4 * i] = s.j;
        set.indices[4 * i + 1] = i0;
        set.indices[4 * i + 2] = i1;
        set.indices[4 * i + 3] = i2;
    }
}

void sum_pair_forces(PairForces& pairs, std::span<const std::int64_t> key, std::span<const double> w,
                     std::span<const double> lambda) {
    pairs.keys.assign(key.begin(), key.end());
    std::sort(pairs.keys.begin(), pairs.keys.end());
    pairs.keys.erase(std::unique(pairs.keys.begin(), pairs.keys.end()), pairs.keys.end());
    pairs.net.assign(pairs.keys.size(), 0.0);
    pairs.pushed.assign(pairs.keys.size(), 0.0);
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto k = static_cast<std::size_t>(
            std::lower_bound(pairs.keys.begin(), pairs.keys.end(), key[i]) - pairs.keys.begin());
        pairs.net[k] += w[i] * lambda[i];
        pairs.pushed[k] += w[i] * std::max(lambda[i], 0.0);
    }
}

double settled_normal_force(const PairForces& pairs, std::int64_t key, double lambda) {
    if (!(lambda > 0.0)) return 0.0;
    const auto it = std::lower_bound(pairs.keys.begin(), pairs.keys.end(), key);
    if (it == pairs.keys.end() || *it != key) return lambda;
    const auto k = static_cast<std::size_t>(it - pairs.keys.begin());
    const double net = pairs.net[k], pushed = pairs.pushed[k];
    if (!(net > 0.0)) return 0.0;
    return net < pushed ? lambda * (net / pushed) : lambda;
}

}  // namespace quoril::contact
