#include "contact/start_state_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "contact/barrier_stencils.hpp"
#include "contact/ipc_contact_term.hpp"
#include "geometry/qbvh.hpp"

namespace quoril::contact {

namespace {

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

Eigen::Vector3d row(const Eigen::MatrixXd& X, std::int32_t i) { return X.row(i).transpose(); }

// Exact sums and products of doubles (round to nearest, no underflow): each
// result is the rounded value plus its exact rounding error.
inline void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// Veltkamp's split: a = hi + lo, each half fitting 26 bits.
inline void split(double a, double& hi, double& lo) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

// Dekker's product: fast without a fused multiply-add in the instruction set.
inline void two_product(double a, double b, double& p, double& e) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = al * bl - (((p - ah * bh) - al * bh) - ah * bl);
}

// A sum of doubles kept exactly as non-overlapping parts of increasing
// magnitude; the largest part carries the sign of the whole.
class ExactSum {
public:
    void add(double x) {
        int m = 0;
        for (int i = 0; i < n_; ++i) {
            double h;
            two_sum(x, part_[i], x, h);
            if (h != 0.0) part_[m++] = h;
        }
        if (x != 0.0) part_[m++] = x;
        n_ = m;
    }
    // Adds x * y * z exactly.
    void add_product(double x, double y, double z) {
        if (x == 0.0 || y == 0.0 || z == 0.0) return;
        double h, l, h1, l1, h2, l2;
        two_product(x, y, h, l);
        two_product(h, z, h1, l1);
        two_product(l, z, h2, l2);
        add(l2);
        add(l1);
        add(h2);
        add(h1);
    }
    int sign() const { return n_ == 0 ? 0 : (part_[n_ - 1] > 0.0 ? 1 : -1); }

private:
    // Each add grows the sum by one part at most: 24 products of four parts.
    std::array<double, 96> part_{};
    int n_ = 0;
};

// (u x v) . w, exactly.
void add_triple(ExactSum& sum, double sign, const double* u, const double* v, const double* w) {
    sum.add_product(sign * u[0], v[1], w[2]);
    sum.add_product(-sign * u[0], v[2], w[1]);
    sum.add_product(sign * u[1], v[2], w[0]);
    sum.add_product(-sign * u[1], v[0], w[2]);
    sum.add_product(sign * u[2], v[0], w[1]);
    sum.add_product(-sign * u[2], v[1], w[0]);
}

// The exact sign of (b - a) x (c - a) . (d - a): the rounded value when its
// error bound proves the sign, else exact arithmetic on the coordinates.
// Points of one flat face moved by a deformation land off their plane by
// rounding alone, so near-zero values are common and must not be guessed.
// Exact for coordinates between about 1e-80 and 1e80 in size, or zero.
int orient_sign(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                const Eigen::Vector3d& d) {
    const Eigen::Vector3d u = b - a, v = c - a, w = d - a;
    const double uv0 = u[1] * v[2], uv1 = u[2] * v[1];
    const double uv2 = u[2] * v[0], uv3 = u[0] * v[2];
    const double uv4 = u[0] * v[1], uv5 = u[1] * v[0];
    const double det = (uv0 - uv1) * w[0] + (uv2 - uv3) * w[1] + (uv4 - uv5) * w[2];
    const double permanent = (std::abs(uv0) + std::abs(uv1)) * std::abs(w[0]) +
                             (std::abs(uv2) + std::abs(uv3)) * std::abs(w[1]) +
                             (std::abs(uv4) + std::abs(uv5)) * std::abs(w[2]);
    constexpr double eps = 0.5 * std::numeric_limits<double>::epsilon();
    const double bound = (7.0 + 56.0 * eps) * eps * permanent;
    if (det > bound) return 1;
    if (det < -bound) return -1;

    // Points sharing one coordinate (a face of an axis-aligned mesh at
    // rest) lie in one plane.
    for (int k = 0; k < 3; ++k)
        if (a[k] == b[k] && a[k] == c[k] && a[k] == d[k]) return 0;

    ExactSum sum;
    // Differences of nearby coordinates are usually exact: then the 3 x 3
    // determinant of the differences is.
    bool exact_differences = true;
    for (int k = 0; k < 3 && exact_differences; ++k) {
        double s, e;
        two_sum(b[k], -a[k], s, e);
        exact_differences = e == 0.0;
        two_sum(c[k], -a[k], s, e);
        exact_differences = exact_differences && e == 0.0;
        two_sum(d[k], -a[k], s, e);
        exact_differences = exact_differences && e == 0.0;
    }
    if (exact_differences) {
        add_triple(sum, 1.0, u.data(), v.data(), w.data());
        return sum.sign();
    }
    // Otherwise the 4 x 4 determinant over the points themselves:
    // [b c d] - [a c d] + [a b d] - [a b c].
    add_triple(sum, 1.0, b.data(), c.data(), d.data());
    add_triple(sum, -1.0, a.data(), c.data(), d.data());
    add_triple(sum, 1.0, a.data(), b.data(), d.data());
    add_triple(sum, -1.0, a.data(), b.data(), c.data());
    return sum.sign();
}

std::int32_t surface_of(const IpcContactTerm& t, std::int32_t v) {
    return t.vertex_surface[static_cast<std::size_t>(v)];
}

std::string owner(const IpcContactTerm& t, std::int32_t s) {
    return entity_to_string(t.surface_owners[static_cast<std::size_t>(s)]);
}

// The point's index within its own surface.
std::int32_t local_vertex(const IpcContactTerm& t, std::int32_t v) {
    const std::int32_t s = surface_of(t, v);
    std::int32_t first = v;
    while (first > 0 && surface_of(t, first - 1) == s) --first;
    return v - first;
}

void check_planes(const IpcContactTerm& t, const Eigen::MatrixXd& X) {
    if (!t.planes_usable()) return;
    const Eigen::Index P = t.planes.origins.rows();
    for (const std::int32_t v : t.moving_vertices) {
        const Eigen::Vector3d x = row(X, v);
        const double e = t.vertex_offsets.empty() ? 0.0 : t.vertex_offsets[static_cast<std::size_t>(v)];
        for (Eigen::Index j = 0; j < P; ++j) {
            const Eigen::Vector3d o = t.planes.origins.row(j).transpose();
            const Eigen::Vector3d n = t.planes.normals.row(j).transpose();
            const double signed_distance = n.dot(x - o) / n.norm();
            if (signed_distance > e) continue;  // NaN is refused too
            const std::string plane = static_cast<std::size_t>(j) < t.planes.entities.size()
                                          ? entity_to_string(t.planes.entities[static_cast<std::size_t>(j)])
                                          : "number " + std::to_string(j);
            throw std::invalid_argument("contact: body " + owner(t, surface_of(t, v)) +
                                        " starts at or behind contact plane " + plane + ": its surface vertex " +
                                        std::to_string(local_vertex(t, v)) + " lies at signed distance " +
                                        number(signed_distance) + " from the plane, not above its contact offset " +
                                        number(e) + ". Move the body clear of the plane before stepping.");
        }
    }
}

// Edge e and face f meet at X; pairs that may not collide, that share a
// vertex, or that belong to one connected piece and meet at rest too, are
// skipped.
bool edge_face_crossing(const IpcContactTerm& t, const Eigen::MatrixXd& X, std::int32_t e, std::int32_t f) {
    const EdgeList& E = t.mesh.E;
    const FaceList& F = t.mesh.F;
    const std::array<std::int32_t, 2> ev{E(e, 0), E(e, 1)};
    const std::array<std::int32_t, 3> fv{F(f, 0), F(f, 1), F(f, 2)};
    for (std::int32_t a : ev)
        for (std::int32_t b : fv)
            if (a == b) return false;
    if (t.is_excluded_pair(surface_of(t, ev[0]), surface_of(t, fv[0]))) return false;
    if (!segment_meets_triangle(row(X, ev[0]), row(X, ev[1]), row(X, fv[0]), row(X, fv[1]), row(X, fv[2])))
        return false;
    const auto root = [&](std::int32_t v) { return t.vertex_component[static_cast<std::size_t>(v)]; };
    const std::int32_t r = root(ev[0]);
    const bool one_piece = root(ev[1]) == r && root(fv[0]) == r && root(fv[1]) == r && root(fv[2]) == r;
    const Eigen::MatrixXd& V = t.mesh.V;
    return !(one_piece &&
             segment_meets_triangle(row(V, ev[0]), row(V, ev[1]), row(V, fv[0]), row(V, fv[1]), row(V, fv[2])));
}

void check_crossings(const IpcContactTerm& t, const Eigen::MatrixXd& X) {
    const EdgeList& E = t.mesh.E;
    const FaceList& F = t.mesh.F;
    const auto ne = static_cast<std::int32_t>(E.rows());
    const auto nf = static_cast<std::int32_t>(F.rows());
    if (ne == 0 || nf == 0) return;

    // The tree holds single-precision bounds: grow the boxes so that rounding
    // cannot separate primitives that touch.
    double extent = 1.0;
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        for (int k = 0; k < 3; ++k)
            if (std::isfinite(X(i, k))) extent = std::max(extent, std::abs(X(i, k)));
    const double r = 1e-6 * extent;
    std::vector<Aabb> face_boxes(static_cast<std::size_t>(nf));
    for (std::int32_t f = 0; f < nf; ++f)
        face_boxes[static_cast<std::size_t>(f)] =
            detail::swept_box(std::array<std::int32_t, 3>{F(f, 0), F(f, 1), F(f, 2)}, X, X, r);
    Qbvh tree;
    tree.build(face_boxes);

    // The first crossing in (edge, face) order, whatever the thread count.
    using Pair = std::array<std::int32_t, 2>;
    constexpr Pair none{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()};
    const Pair first = tbb::parallel_reduce(
        tbb::blocked_range<std::int32_t>(0, ne, 64), none,
        [&](const tbb::blocked_range<std::int32_t>& range, Pair best) {
            for (std::int32_t e = range.begin(); e != range.end() && e <= best[0]; ++e) {
                const Aabb box = detail::swept_box(std::array<std::int32_t, 2>{E(e, 0), E(e, 1)}, X, X, r);
                tree.query_overlap(box, [&](std::int32_t f) {
                    const Pair p{e, f};
                    if (p < best && edge_face_crossing(t, X, e, f)) best = p;
                });
            }
            return best;
        },
        [](const Pair& a, const Pair& b) { return std::min(a, b); });
    if (first == none) return;

    const std::int32_t a = surface_of(t, E(first[0], 0));
    const std::int32_t b = surface_of(t, F(first[1], 0));
    if (a == b)
        throw std::invalid_argument("contact: the surface of " + owner(t, a) +
                                    " already intersects or touches itself (one of its edges meets one of its faces). "
                                    "Untangle it before stepping.");
    throw std::invalid_argument("contact: the surfaces of " + owner(t, a) + " and " + owner(t, b) +
                                " already intersect or touch (an edge of " + owner(t, a) + " meets a face of " +
                                owner(t, b) + "). Separate the bodies before stepping.");
}

struct Offender {
    const std::int32_t* stencil = nullptr;
    int points = 0;
    double clearance = 0.0;
};

template <class Kind, class Record, class Distance2>
void find_inside_offset(const StencilSet<Record>& set, Distance2&& d2, Offender& out) {
    if (out.stencil != nullptr) return;
    const std::int64_t n = set.rows();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t* s = set.indices.data() + Kind::points * i;
        const Record& rec = set.records[static_cast<std::size_t>(i)];
        const double d = d2(s, rec);
        if (d > rec.offset_sq) continue;  // NaN is refused too
        out = {s, Kind::points, std::sqrt(std::max(d, 0.0)) - std::sqrt(rec.offset_sq)};
        return;
    }
}

void check_clearances(const IpcContactTerm& t) {
    const double* P = t.positions.data();
    Offender o;
    find_inside_offset<VertexVertexBarrier>(
        t.contact_vv,
        [&](const std::int32_t* s, const BarrierParams&) { return VertexVertexBarrier::squared_distance(P, s); }, o);
    find_inside_offset<EdgeVertexBarrier>(
        t.contact_ev,
        [&](const std::int32_t* s, const BarrierParams&) { return EdgeVertexBarrier::squared_distance(P, s); }, o);
    find_inside_offset<EdgeEdgeBarrier>(
        t.contact_ee,
        [&](const std::int32_t* s, const EdgeEdgeBarrierParams& r) {
            return EdgeEdgeBarrier::squared_distance(P, s, r.ee_case);
        },
        o);
    find_inside_offset<FaceVertexBarrier>(
        t.contact_fv,
        [&](const std::int32_t* s, const BarrierParams&) { return FaceVertexBarrier::squared_distance(P, s); }, o);
    if (o.stencil == nullptr) return;

    const std::int32_t a = surface_of(t, o.stencil[0]);
    std::int32_t b = a;
    for (int k = 1; k < o.points && b == a; ++k) b = surface_of(t, o.stencil[k]);
    if (a == b)
        throw std::invalid_argument("contact: the surface of " + owner(t, a) +
                                    " starts closer to itself than its contact offsets allow (clearance " +
                                    number(o.clearance) + "). Untangle it before stepping.");
    throw std::invalid_argument("contact: the surfaces of " + owner(t, a) + " and " + owner(t, b) +
                                " start closer than their contact offsets allow (clearance " + number(o.clearance) +
                                "). Separate the bodies before stepping.");
}

}  // namespace

bool segment_meets_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& q, const Eigen::Vector3d& a,
                            const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    if (!(p.allFinite() && q.allFinite() && a.allFinite() && b.allFinite() && c.allFinite())) return false;
    // Exact signs only: a tolerance turns an edge that lies near a face's
    // plane, however far from the face, into one that touches it.
    const int op = orient_sign(a, b, c, p);
    const int oq = orient_sign(a, b, c, q);
    if (op == oq) return false;  // one side, or both ends in the plane
    const int s0 = orient_sign(p, q, a, b);
    const int s1 = orient_sign(p, q, b, c);
    const int s2 = orient_sign(p, q, c, a);
    return (s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0);
}

void check_contact_start_state(const IpcContactTerm& term, const Eigen::MatrixXd& X) {
    check_planes(term, X);
    check_crossings(term, X);
    check_clearances(term);
}

}  // namespace quoril::contact
