#include "contact/narrowphase.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <Eigen/Geometry>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "contact/flat_broadphase.hpp"

namespace quoril::contact {

namespace {

constexpr std::int32_t kGrain = 1024;

Vec3 at(const PositionsView& x, std::int32_t v) { return {x(v, 0), x(v, 1), x(v, 2)}; }

std::uint64_t pair_key(std::int32_t hi, std::int32_t lo) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(lo));
}

template <class Fn>
void classify_all(std::vector<ClassifiedCandidate>& records, std::size_t n, Fn&& classify) {
    records.resize(n);
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) records[k] = classify(k);
    });
}

// Rest-area weights of pairs. A primitive's weight is the surface patch it
// stands for; against a much finer primitive only a sliver of that patch is in
// reach, so a pair counts no more than its finer side. Otherwise every edge and
// vertex of a coarse wall presses like a ridge as wide as its whole patch, and a
// body sliding over the wall trips on each of its edges. A side of no area
// (degenerate faces only) caps nothing.

// Half the harmonic mean: (wa + wb) / 4 for equal weights, never above the smaller.
inline double edge_pair_weight(double wa, double wb) {
    const double sum = wa + wb;
    return wa > 0.0 && wb > 0.0 ? wa * wb / sum : 0.25 * sum;
}

// The point's own patch, at most that of the triangle it meets.
inline double point_face_weight(const CollisionMesh& mesh, std::int32_t p, std::int32_t f) {
    const double face = mesh.vertex_weights[mesh.F(f, 0)] + mesh.vertex_weights[mesh.F(f, 1)] +
                        mesh.vertex_weights[mesh.F(f, 2)];
    const double own = mesh.vertex_weights[p];
    return face > 0.0 && face < own ? face : own;
}

ClassifiedCandidate record(StencilKind kind, std::int32_t i, std::int32_t j, double weight) {
    ClassifiedCandidate c;
    c.kind = kind;
    c.i = i;
    c.j = j;
    c.weight = weight;
    return c;
}

}  // namespace

namespace {

// Below this sin^2 of their angle two edges count as nearly parallel: the
// closest pair of their lines then loses too many digits in double.
constexpr double kNearlyParallel = 1e-8;

// p against the segment from e0 along e (L = |e|^2).
inline void point_segment_candidate(const Vec3& p, const Vec3& e0, const Vec3& e, double L, EdgeEdgeRegion line,
                                    EdgeEdgeRegion end0, EdgeEdgeRegion end1, double& best, EdgeEdgeRegion& region) {
    const Vec3 r = p - e0;
    const double s = r.dot(e);
    double d;
    EdgeEdgeRegion k;
    if (!(L > 0.0) || s <= 0.0) {
        d = r.squaredNorm();
        k = end0;
    } else if (s >= L) {
        d = (r - e).squaredNorm();
        k = end1;
    } else {
        d = r.cross(e).squaredNorm() / L;
        k = line;
    }
    if (d < best) {
        best = d;
        region = k;
    }
}

// Nearly parallel or zero-length edges: every end point against the other
// segment, and the point of b nearest to the line of a when it lies inside
// both segments. Each candidate is the distance of two actual points of the
// segments, so none undershoots; where the edges cross, the point of b is
// off along b by about (rounding / angle), which moves it off line a by only
// about (rounding x length). The region stays that of the nearest end: the
// barrier's line-line formula has no digits left at such angles, while the
// end's formula is within (angle x length) of the distance.
EdgeEdgeRegion nearly_parallel_closest_features(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1,
                                                double& d2) {
    using R = EdgeEdgeRegion;
    R region = R::b0_edge_a;
    double best = std::numeric_limits<double>::infinity();
    const Vec3 u = a1 - a0, v = b1 - b0, w = b0 - a0;
    const double A = u.squaredNorm(), C = v.squaredNorm();
    // On ties (exactly parallel edges) b's ends against a come first.
    point_segment_candidate(b0, a0, u, A, R::b0_edge_a, R::a0_b0, R::a1_b0, best, region);
    point_segment_candidate(b1, a0, u, A, R::b1_edge_a, R::a0_b1, R::a1_b1, best, region);
    point_segment_candidate(a0, b0, v, C, R::a0_edge_b, R::a0_b0, R::a0_b1, best, region);
    point_segment_candidate(a1, b0, v, C, R::a1_edge_b, R::a1_b0, R::a1_b1, best, region);
    if (best == std::numeric_limits<double>::infinity()) {  // non-finite input: let it show
        d2 = std::numeric_limits<double>::quiet_NaN();
        return region;
    }
    if (A > 0.0) {
        // Parts of v and w across line a; b0 + t v is nearest to the line.
        const Vec3 vp = v - (v.dot(u) / A) * u;
        const Vec3 wp = w - (w.dot(u) / A) * u;
        const double V2 = vp.squaredNorm();
        const double t = V2 > 0.0 ? -wp.dot(vp) / V2 : -1.0;
        if (t > 0.0 && t < 1.0) {
            const Vec3 q = w + t * v;  // that point, from a0
            const double s = q.dot(u);
            if (s > 0.0 && s < A) {
                best = std::min(best, q.cross(u).squaredNorm() / A);
            }
        }
    }
    d2 = best;
    return region;
}

}  // namespace

EdgeEdgeRegion edge_edge_closest_features(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1,
                                          double& d2) {
    using R = EdgeEdgeRegion;
    const Vec3 u = a1 - a0, v = b1 - b0, w = a0 - b0;
    const double A = u.dot(u), C = v.dot(v);
    // Relative to the edges' own lengths: the same pair at any scale takes the
    // same branch. Zero-length edges (N = A C = 0) and NaN go the careful way.
    const double N = u.cross(v).squaredNorm();
    if (!(N > kNearlyParallel * A * C)) return nearly_parallel_closest_features(a0, a1, b0, b1, d2);

    const double B = u.dot(v), D = u.dot(w), E = v.dot(w);
    const double sN = B * E - C * D;
    double tN, tD;
    R fallback;
    R region;
    if (sN <= 0.0) {
        tN = E;
        tD = C;
        fallback = R::a0_edge_b;
    } else if (sN >= N) {
        tN = E + B;
        tD = C;
        fallback = R::a1_edge_b;
    } else {
        tN = A * E - B * D;
        tD = N;
        fallback = R::edge_edge;
    }
    if (tN <= 0.0) {
        region = -D <= 0.0 ? R::a0_b0 : (-D >= A ? R::a1_b0 : R::b0_edge_a);
    } else if (tN >= tD) {
        region = B - D <= 0.0 ? R::a0_b1 : (B - D >= A ? R::a1_b1 : R::b1_edge_a);
    } else {
        region = fallback;
    }
    d2 = edge_edge_distance(a0, a1, b0, b1, region);
    return region;
}

double point_triangle_distance(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2,
                               PointTriangleRegion region) {
    switch (region) {
        case PointTriangleRegion::vertex0: return point_point_distance(p, t0);
        case PointTriangleRegion::vertex1: return point_point_distance(p, t1);
        case PointTriangleRegion::vertex2: return point_point_distance(p, t2);
        case PointTriangleRegion::edge01: return point_line_distance(p, t0, t1);
        case PointTriangleRegion::edge12: return point_line_distance(p, t1, t2);
        case PointTriangleRegion::edge20: return point_line_distance(p, t2, t0);
        default: return point_plane_distance(p, t0, t1, t2);
    }
}

void ActiveStencils::PairIndex::reset(std::size_t expected) {
    const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, 2 * expected));
    if (keys_.size() < cap) {
        keys_.resize(cap);
        values_.resize(cap);
    }
    mask_ = cap - 1;
    std::fill(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(cap), -1);
}

std::int32_t ActiveStencils::PairIndex::find_or_insert(std::uint64_t key, std::int32_t value) {
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
    for (;;) {
        if (values_[slot] < 0) {
            keys_[slot] = key;
            values_[slot] = value;
            return -1;
        }
        if (keys_[slot] == key) return values_[slot];
        slot = (slot + 1) & mask_;
    }
}

void ActiveStencils::narrowphase(const BroadphaseCandidates& candidates, const CollisionMesh& mesh,
                                 const PositionsView& x, double activation_distance) {
    vv.clear();
    ev.clear();
    ee.clear();
    fv.clear();
    const double t = activation_distance * activation_distance;
    const EdgeList& E = mesh.E;
    const FaceList& F = mesh.F;
    const bool area = use_area_weights;
    auto inactive = [t](double d) { return d >= t; };

    classify_all(fv_records_, candidates.fv.size(), [&](std::size_t k) {
        const auto [f, p] = candidates.fv[k];
        const Vec3 xp = at(x, p);
        const Vec3 t0 = at(x, F(f, 0)), t1 = at(x, F(f, 1)), t2 = at(x, F(f, 2));
        double d2;
        const PointTriangleRegion r = point_triangle_closest_feature(xp, t0, t1, t2, d2);
        if (inactive(d2)) return ClassifiedCandidate{};
        const double weight = area ? 0.25 * point_face_weight(mesh, p, f) : 1.0;
        const auto ri = static_cast<std::int32_t>(r);
        if (ri <= 2) return record(StencilKind::vv, p, F(f, ri), weight);
        if (ri <= 5) return record(StencilKind::ev, mesh.face_edges(f, ri - 3), p, weight);
        return record(StencilKind::fv, f, p, weight);
    });

    classify_all(ee_records_, candidates.ee.size(), [&](std::size_t k) {
        const auto [a, b] = candidates.ee[k];
        const Vec3 a0 = at(x, E(a, 0)), a1 = at(x, E(a, 1)), b0 = at(x, E(b, 0)), b1 = at(x, E(b, 1));
        double d2;
        const EdgeEdgeRegion r = edge_edge_closest_features(a0, a1, b0, b1, d2);
        if (inactive(d2)) return ClassifiedCandidate{};
        const double m = 1e-3 * mesh.edge_rest_length2[a] * mesh.edge_rest_length2[b];
        const double c = (a1 - a0).cross(b1 - b0).squaredNorm();
        const double weight = area ? edge_pair_weight(mesh.edge_weights[a], mesh.edge_weights[b]) : 1.0;
        if (c < m || r == EdgeEdgeRegion::edge_edge) {
            ClassifiedCandidate out = record(StencilKind::ee, a, b, weight);
            out.mollifier_threshold = m;
            out.region = r;
            return out;
        }
        switch (r) {
            case EdgeEdgeRegion::a0_b0: return record(StencilKind::vv, E(a, 0), E(b, 0), weight);
            case EdgeEdgeRegion::a0_b1: return record(StencilKind::vv, E(a, 0), E(b, 1), weight);
            case EdgeEdgeRegion::a1_b0: return record(StencilKind::vv, E(a, 1), E(b, 0), weight);
            case EdgeEdgeRegion::a1_b1: return record(StencilKind::vv, E(a, 1), E(b, 1), weight);
            case EdgeEdgeRegion::b0_edge_a: return record(StencilKind::ev, a, E(b, 0), weight);
            case EdgeEdgeRegion::b1_edge_a: return record(StencilKind::ev, a, E(b, 1), weight);
            case EdgeEdgeRegion::a0_edge_b: return record(StencilKind::ev, b, E(a, 0), weight);
            default: return record(StencilKind::ev, b, E(a, 1), weight);
        }
    });

    // Free edges (of no face) also meet the other edge's end vertices.
    derived_ev_.clear();
    for (const auto& [a, b] : candidates.ee) {
        if (mesh.is_face_edge[static_cast<std::size_t>(a)] != 0 || mesh.is_face_edge[static_cast<std::size_t>(b)] != 0) {
            continue;
        }
        derived_ev_.push_back({a, E(b, 0)});
        derived_ev_.push_back({a, E(b, 1)});
        derived_ev_.push_back({b, E(a, 0)});
        derived_ev_.push_back({b, E(a, 1)});
    }
    std::sort(derived_ev_.begin(), derived_ev_.end());
    derived_ev_.erase(std::unique(derived_ev_.begin(), derived_ev_.end()), derived_ev_.end());

    classify_all(ev_records_, derived_ev_.size(), [&](std::size_t k) {
        const auto [e, p] = derived_ev_[k];
        const Vec3 xp = at(x, p), e0 = at(x, E(e, 0)), e1 = at(x, E(e, 1));
        const double L = (e1 - e0).squaredNorm();
        const double weight = area ? 0.25 * mesh.vertex_weights[p] : 1.0;
        const double s = L == 0.0 ? 0.0 : (xp - e0).dot(e1 - e0) / L;
        if (L == 0.0 || s < 0.0) {
            if (inactive(point_point_distance(xp, e0))) return ClassifiedCandidate{};
            return record(StencilKind::vv, p, E(e, 0), weight);
        }
        if (s > 1.0) {
            if (inactive(point_point_distance(xp, e1))) return ClassifiedCandidate{};
            return record(StencilKind::vv, p, E(e, 1), weight);
        }
        if (inactive(point_line_distance(xp, e0, e1))) return ClassifiedCandidate{};
        return record(StencilKind::ev, e, p, weight);
    });

    vv_index_.reset(fv_records_.size() + ee_records_.size() + ev_records_.size());
    ev_index_.reset(fv_records_.size() + ee_records_.size() + ev_records_.size());
    auto merge = [&](const std::vector<ClassifiedCandidate>& records) {
        for (const ClassifiedCandidate& c : records) {
            switch (c.kind) {
                case StencilKind::vv: {
                    const std::int32_t lo = std::min(c.i, c.j), hi = std::max(c.i, c.j);
                    const std::int32_t at_pos =
                        vv_index_.find_or_insert(pair_key(lo, hi), static_cast<std::int32_t>(vv.size()));
                    if (at_pos >= 0) {
                        vv[static_cast<std::size_t>(at_pos)].weight += c.weight;
                    } else {
                        vv.push_back({lo, hi, c.weight, 0.0, 0.0, 0.0});
                    }
                    break;
                }
                case StencilKind::ev: {
                    const std::int32_t at_pos =
                        ev_index_.find_or_insert(pair_key(c.i, c.j), static_cast<std::int32_t>(ev.size()));
                    if (at_pos >= 0) {
                        ev[static_cast<std::size_t>(at_pos)].weight += c.weight;
                    } else {
                        ev.push_back({c.i, c.j, c.weight, 0.0, 0.0, 0.0});
                    }
                    break;
                }
                case StencilKind::ee: {
                    EdgeEdgeStencil s;
                    s.edge_a = c.i;
                    s.edge_b = c.j;
                    s.weight = c.weight;
                    s.mollifier_threshold = c.mollifier_threshold;
                    s.region = c.region;
                    ee.push_back(s);
                    break;
                }
                case StencilKind::fv: fv.push_back({c.i, c.j, c.weight, 0.0, 0.0, 0.0}); break;
                default: break;
            }
        }
    };
    merge(fv_records_);
    merge(ee_records_);
    merge(ev_records_);
}

void ActiveStencils::build(const CollisionMesh& mesh, const PositionsView& positions, double activation_distance) {
    flat_query_once(mesh, {}, positions, positions, [](std::int32_t, std::int32_t) { return false; },
                    0.5 * activation_distance, build_candidates_);
    narrowphase(build_candidates_, mesh, positions, activation_distance);
}

}  // namespace quoril::contact
