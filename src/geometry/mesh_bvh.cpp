/*
 * Answers nearest-point queries against a fixed triangle mesh. The constructor validates the
 * arrays and builds a tree over one box per triangle; closest_points then asks the tree for the
 * nearest triangle of each query row, supplying the exact point-triangle distance as a callback.
 * The triangle helpers exchange barycentric weights, which blend turns into positions. Queries run
 * in parallel over shared read-only data, and each writes only its own output row.
 */
#include "geometry/mesh_bvh.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quoril {

namespace {

// x and y terms first, z last: the order every dot product here uses.
inline double dot3(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return (a.x() * b.x() + a.y() * b.y()) + a.z() * b.z();
}

// Both the distance callback and the final result go through this function, so the reported
// distance is measured to the same point that is returned.
inline Eigen::Vector3d blend(const Eigen::Vector3d& w, const Eigen::Vector3d& a,
                             const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    return {(w[0] * a.x() + w[1] * b.x()) + w[2] * c.x(), (w[0] * a.y() + w[1] * b.y()) + w[2] * c.y(),
            (w[0] * a.z() + w[1] * b.z()) + w[2] * c.z()};
}

inline double sq_dist(const Eigen::Vector3d& p, const Eigen::Vector3d& x) {
    const double dx = p.x() - x.x(), dy = p.y() - x.y(), dz = p.z() - x.z();
    return (dx * dx + dy * dy) + dz * dz;
}

// Nearest point on the three sides of a triangle without area; weights of the
// side that comes first among those at the smallest distance (AB, AC, BC).
Eigen::Vector3d closest_on_sides(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                                 const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    // Position of the nearest point along u-v, clamped to [0, 1]. A side of zero length yields 0,
    // its start point, instead of a division by zero.
    auto on_segment = [&](const Eigen::Vector3d& u, const Eigen::Vector3d& v) {
        const Eigen::Vector3d uv = v - u;
        const double len2 = dot3(uv, uv);
        double t = len2 > 0.0 ? dot3(p - u, uv) / len2 : 0.0;
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
        return t;
    };
    const double tab = on_segment(a, b), tac = on_segment(a, c), tbc = on_segment(b, c);
    // The corner opposite each side gets weight 0: tab = 0.25 gives (0.75, 0.25, 0).
    const Eigen::Vector3d cand[3] = {{1.0 - tab, tab, 0.0}, {1.0 - tac, 0.0, tac}, {0.0, 1.0 - tbc, tbc}};
    int best = 0;
    double best_d = sq_dist(p, blend(cand[0], a, b, c));
    for (int k = 1; k < 3; ++k) {
        const double d = sq_dist(p, blend(cand[k], a, b, c));
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return cand[best];
}

}  // namespace

Eigen::Vector3d closest_point_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                                          const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot3(ab, ap), d2 = dot3(ac, ap);
    // p lies behind A along both sides. A triangle collapsed to one point has d1 = d2 = 0 and also
    // ends here.
    if (d1 <= 0.0 && d2 <= 0.0) return {1.0, 0.0, 0.0};

    const Eigen::Vector3d bp = p - b;
    const double d3 = dot3(ab, bp), d4 = dot3(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return {0.0, 1.0, 0.0};

    // d1 - d3 = |AB|^2: a side of zero length is a vertex, already tested, and
    // must not divide 0 by 0.
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0 && d1 - d3 > 0.0) {
        // For |AB| = 2 and p projecting 0.5 beyond A, d1 = 1 and d3 = -3, so v = 1 / 4.
        const double v = d1 / (d1 - d3);
        return {1.0 - v, v, 0.0};
    }

    const Eigen::Vector3d cp = p - c;
    const double d5 = dot3(ab, cp), d6 = dot3(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return {0.0, 0.0, 1.0};

    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0 && d2 - d6 > 0.0) {
        const double w = d2 / (d2 - d6);
        return {1.0 - w, 0.0, w};
    }

    const double va = d3 * d6 - d5 * d4;
    // These are BC . BP and CB . CP, the projections of p onto BC from either end; their sum is
    // |BC|^2, which is why it must be positive before dividing.
    const double e1 = d4 - d3, e2 = d5 - d6;
    if (va <= 0.0 && e1 >= 0.0 && e2 >= 0.0 && e1 + e2 > 0.0) {
        const double w = e1 / (e1 + e2);
        return {0.0, 1.0 - w, w};
    }

    const double sum = (va + vb) + vc;
    // In exact arithmetic the sum is the squared length of AB x AC, so it vanishes with the area.
    // The negated test also sends a NaN sum to the fallback.
    if (!(sum > 0.0)) return closest_on_sides(p, a, b, c);  // no area
    const double denom = 1.0 / sum;
    const double v = vb * denom;
    const double w = vc * denom;
    return {1.0 - v - w, v, w};
}

MeshBvh::MeshBvh(RowMatX3d V, RowMatX3i F) : V_(std::move(V)), F_(std::move(F)) {
    // Read from the member, because the parameter V has already been moved from.
    const auto n = V_.rows();
    // A NaN corner gives a box that no query meets and distances that compare false: closest points would be
    // silently wrong.
    for (Eigen::Index i = 0; i < n; ++i)
        if (!V_.row(i).allFinite())
            throw std::invalid_argument(
                fmt::format("MeshBvh: vertex {} is ({}, {}, {}); every coordinate must be finite", i, V_(i, 0),
                            V_(i, 1), V_(i, 2)));
    // Must precede the box loop, which uses these indices to read rows of V_.
    for (Eigen::Index f = 0; f < F_.rows(); ++f) {
        for (int k = 0; k < 3; ++k) {
            const auto v = F_(f, k);
            if (v < 0 || v >= n) {
                throw std::invalid_argument("MeshBvh: triangle " + std::to_string(f) + " names vertex " +
                                            std::to_string(v) + ", outside [0, " + std::to_string(n) +
                                            ")");
            }
        }
    }
    // Boxes stay in triangle order, so the index the tree passes to the query callback is a row of
    // F_.
    std::vector<Aabb> boxes(static_cast<std::size_t>(F_.rows()), Aabb::empty());
    for (Eigen::Index f = 0; f < F_.rows(); ++f) {
        Aabb& box = boxes[static_cast<std::size_t>(f)];
        for (int k = 0; k < 3; ++k) box.expand(V_.row(F_(f, k)).transpose().eval());
    }
    tree_.build(boxes);
}

ClosestPoints MeshBvh::closest_points(
    const Eigen::Ref<const RowMatX3d, 0, Eigen::OuterStride<>>& P) const {
    const auto q = P.rows();
    ClosestPoints out;
    out.sqrD.resize(q);
    out.face.resize(q);
    out.closest.resize(q, 3);
    if (q == 0) return out;

    // Every task writes only the rows of its own range in arrays sized beforehand, so no locking
    // is needed.
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, q, 1), [&](const tbb::blocked_range<Eigen::Index>& r) {
        for (Eigen::Index i = r.begin(); i != r.end(); ++i) {
            const Eigen::Vector3d p = P.row(i).transpose();
            auto corner = [&](std::int32_t f, int k) -> Eigen::Vector3d {
                return V_.row(F_(f, k)).transpose();
            };
            const auto [face, d] = tree_.query_nearest(p, [&](std::int32_t f) {
                const Eigen::Vector3d a = corner(f, 0), b = corner(f, 1), c = corner(f, 2);
                return sq_dist(p, blend(closest_point_on_triangle(p, a, b, c), a, b, c));
            });
            out.face[i] = face;
            out.sqrD[i] = d;
            if (face >= 0) {
                const Eigen::Vector3d a = corner(face, 0), b = corner(face, 1), c = corner(face, 2);
                // The tree hands back just an index and a distance, so the winner is evaluated
                // once more. A point saved inside the callback would be that of the last triangle
                // tested, not of the nearest.
                out.closest.row(i) = blend(closest_point_on_triangle(p, a, b, c), a, b, c).transpose();
            } else {
                out.closest.row(i) = p.transpose();
            }
        }
    });
    return out;
}

}  // namespace quoril
