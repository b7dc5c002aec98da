/*
 * Builds random scenes of triangles and edges in one growing vertex table, then finds by
 * exhaustive search the edge-edge and face-vertex pairs whose boxes overlap during a step, as a
 * reference for candidate lists. Each append reads the current row counts first and offsets its
 * own indices by them, so scene parts can be added in sequence without renumbering. Start and end
 * positions are passed apart from the scene and must keep its row order. The distance functions at
 * the end take bare points and need no scene.
 */
#pragma once
// Scenes and brute-force oracles of the candidate-search tests.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "contact/broadphase.hpp"
#include "contact/collision_mesh.hpp"

namespace quoril::contact::test {

using Pair = std::pair<std::int32_t, std::int32_t>;

struct Scene {
    Eigen::MatrixXd V;  // rest positions
    EdgeList E;
    FaceList F;
    // One label per row of V, extended by each append. mesh() does not pass it on, and the
    // brute-force search ignores it, so pairs within one group are kept.
    std::vector<std::int32_t> group;

    CollisionMesh mesh() const {
        return CollisionMesh(V, E, F, Eigen::VectorXd::Ones(V.rows()));
    }
};

inline Eigen::Matrix3d random_rotation(std::mt19937& rng) {
    // Four independent normals have no preferred direction in 4D, so the normalised quaternion is
    // uniform over rotations; uniform components would favour some of them.
    std::normal_distribution<double> g(0.0, 1.0);
    Eigen::Quaterniond q(g(rng), g(rng), g(rng), g(rng));
    q.normalize();
    return q.toRotationMatrix();
}

// Appends a jittered n x n grid sheet of side `size`, rotated and placed at
// `centre`, with its grid, cross and diagonal edges and two faces per cell.
inline void add_sheet(Scene& s, int n, double size, const Eigen::Matrix3d& rot, const Eigen::Vector3d& centre,
                      std::mt19937& rng, std::int32_t group) {
    // Jitter is a fraction of the cell width. Side components shift by at most 0.3 cells, so a
    // face's doubled area stays at least 0.7 * 0.7 - 0.3 * 1.3 = 0.1 cells squared before the
    // out-of-plane jitter, and no face flips.
    std::uniform_real_distribution<double> jitter(-0.15, 0.15);
    // Must be read before the resize below: it is the index of this sheet's first vertex.
    const auto base = static_cast<std::int32_t>(s.V.rows());
    const int nv = (n + 1) * (n + 1);
    s.V.conservativeResize(base + nv, 3);
    const double h = size / n;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            Eigen::Vector3d p((i + jitter(rng)) * h - 0.5 * size, (j + jitter(rng)) * h - 0.5 * size,
                              jitter(rng) * h);
            s.V.row(base + j * (n + 1) + i) = (rot * p + centre).transpose();
        }
    }
    std::vector<std::array<std::int32_t, 2>> edges;
    std::vector<std::array<std::int32_t, 3>> faces;
    auto id = [&](int i, int j) { return base + j * (n + 1) + i; };
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            if (i < n) edges.push_back({id(i, j), id(i + 1, j)});
            if (j < n) edges.push_back({id(i, j), id(i, j + 1)});
            if (i < n && j < n) {
                // The diagonal is shared by both faces of the cell and listed once, so every face
                // side is an edge row and none repeats. For n = 8 this gives 81 vertices, 208
                // edges and 128 faces.
                edges.push_back({id(i, j), id(i + 1, j + 1)});
                faces.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
                faces.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
            }
        }
    }
    const Eigen::Index e0 = s.E.rows(), f0 = s.F.rows();
    s.E.conservativeResize(e0 + static_cast<Eigen::Index>(edges.size()), 2);
    s.F.conservativeResize(f0 + static_cast<Eigen::Index>(faces.size()), 3);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        s.E(e0 + static_cast<Eigen::Index>(k), 0) = edges[k][0];
        s.E(e0 + static_cast<Eigen::Index>(k), 1) = edges[k][1];
    }
    for (std::size_t k = 0; k < faces.size(); ++k) {
        for (int c = 0; c < 3; ++c) s.F(f0 + static_cast<Eigen::Index>(k), c) = faces[k][static_cast<std::size_t>(c)];
    }
    s.group.insert(s.group.end(), static_cast<std::size_t>(nv), group);
}

// Appends a random-walk polyline of m edges (edges of no face).
inline void add_curve(Scene& s, int m, const Eigen::Vector3d& start, double step, std::mt19937& rng,
                      std::int32_t group) {
    std::normal_distribution<double> g(0.0, 1.0);
    const auto base = static_cast<std::int32_t>(s.V.rows());
    s.V.conservativeResize(base + m + 1, 3);
    Eigen::Vector3d p = start;
    for (int k = 0; k <= m; ++k) {
        s.V.row(base + k) = p.transpose();
        // Normalising makes every edge exactly `step` long. The step drawn after the last vertex
        // is not stored, yet it still advances rng for whatever is built next.
        p += step * Eigen::Vector3d(g(rng), g(rng), g(rng)).normalized();
    }
    const Eigen::Index e0 = s.E.rows();
    s.E.conservativeResize(e0 + m, 2);
    for (int k = 0; k < m; ++k) {
        s.E(e0 + k, 0) = base + k;
        s.E(e0 + k, 1) = base + k + 1;
    }
    s.group.insert(s.group.end(), static_cast<std::size_t>(m + 1), group);
}

// Several overlapping sheets and a curve in a unit-sized region.
inline Scene tangle_scene(unsigned seed, int sheets = 4, int n = 8) {
    // One generator feeds all parts in turn, so changing `sheets` or `n` also changes the curve.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    Scene s;
    s.V.resize(0, 3);
    for (int k = 0; k < sheets; ++k) {
        add_sheet(s, n, 1.0, random_rotation(rng), Eigen::Vector3d(u(rng), u(rng), u(rng)), rng, k);
    }
    // The curve's label is one past the last sheet's. With the defaults it has 24 edges, and the
    // scene holds 349 vertices, 856 edges and 512 faces.
    add_curve(s, 3 * n, Eigen::Vector3d(u(rng), u(rng), u(rng)), 0.1, rng, sheets);
    return s;
}

// x0 plus a random displacement of at most `amount` per coordinate.
inline Eigen::MatrixXd displaced(const Eigen::MatrixXd& x0, double amount, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-amount, amount);
    Eigen::MatrixXd x1 = x0;
    for (Eigen::Index i = 0; i < x1.size(); ++i) x1.data()[i] += u(rng);
    return x1;
}

// Box of K vertices over a step. A point moving straight stays between its two ends, so boxing
// both ends covers the whole motion. Each box grows by r, so two boxes can bridge a gap of 2r
// along an axis.
template <std::size_t K>
Aabb brute_box(const std::array<std::int32_t, K>& vs, const Eigen::MatrixXd& x0, const Eigen::MatrixXd& x1,
               double r) {
    Aabb b = Aabb::empty();
    for (std::int32_t v : vs) {
        b.expand(Eigen::Vector3d(x0.row(v).transpose()));
        b.expand(Eigen::Vector3d(x1.row(v).transpose()));
    }
    b.min.array() -= r;
    b.max.array() += r;
    return b;
}

// Keys are ordered: ee holds (lower edge, higher edge), fv holds (face, vertex).
struct BrutePairs {
    std::set<Pair> ee;
    std::set<Pair> fv;
};

// Every admissible pair whose swept, inflated boxes overlap.
inline BrutePairs brute_force_pairs(const Scene& s, const Eigen::MatrixXd& x0, const Eigen::MatrixXd& x1, double r) {
    BrutePairs out;
    const auto ne = static_cast<std::int32_t>(s.E.rows());
    const auto nf = static_cast<std::int32_t>(s.F.rows());
    const auto nv = static_cast<std::int32_t>(s.V.rows());
    std::vector<Aabb> eb, fb, vb;
    for (std::int32_t e = 0; e < ne; ++e) eb.push_back(brute_box(std::array{s.E(e, 0), s.E(e, 1)}, x0, x1, r));
    for (std::int32_t f = 0; f < nf; ++f) {
        fb.push_back(brute_box(std::array{s.F(f, 0), s.F(f, 1), s.F(f, 2)}, x0, x1, r));
    }
    for (std::int32_t v = 0; v < nv; ++v) vb.push_back(brute_box(std::array{v}, x0, x1, r));
    for (std::int32_t a = 0; a < ne; ++a) {
        for (std::int32_t b = a + 1; b < ne; ++b) {
            // Edges with a common vertex are always at distance zero, so they are no contact
            // candidates; the face loop skips a face's own corners likewise.
            const bool share = s.E(a, 0) == s.E(b, 0) || s.E(a, 0) == s.E(b, 1) || s.E(a, 1) == s.E(b, 0) ||
                               s.E(a, 1) == s.E(b, 1);
            if (!share && eb[static_cast<std::size_t>(a)].overlaps(eb[static_cast<std::size_t>(b)])) {
                out.ee.insert({a, b});
            }
        }
    }
    for (std::int32_t f = 0; f < nf; ++f) {
        for (std::int32_t v = 0; v < nv; ++v) {
            if (v == s.F(f, 0) || v == s.F(f, 1) || v == s.F(f, 2)) continue;
            if (fb[static_cast<std::size_t>(f)].overlaps(vb[static_cast<std::size_t>(v)])) out.fv.insert({f, v});
        }
    }
    return out;
}

// Keeps the order inside each pair, so (5, 2) does not match (2, 5). Duplicates collapse; to
// detect them, compare the sizes.
inline std::set<Pair> as_set(const std::vector<CandidatePair>& v) {
    std::set<Pair> s;
    for (const auto& p : v) s.insert({p[0], p[1]});
    return s;
}

// Squared distance of p to triangle (a, b, c): closest point by Voronoi
// regions of the triangle, from barycentric tests.
inline double point_triangle_distance2(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                       const Eigen::Vector3d& c) {
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return (p - a).squaredNorm();
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return (p - b).squaredNorm();
    const double vc = d1 * d4 - d3 * d2;
    // d1 - d3 equals |ab|², so the quotient is the projection's parameter along ab. With a =
    // (0,0,0), b = (2,0,0), c = (0,2,0) and p = (1,-1,3), vc = -8 and the parameter is 2/4, giving
    // (1,0,0) and a squared distance of 10.
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return (p - (a + d1 / (d1 - d3) * ab)).squaredNorm();
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return (p - c).squaredNorm();
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return (p - (a + d2 / (d2 - d6) * ac)).squaredNorm();
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        return (p - (b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b))).squaredNorm();
    }
    // The sum equals |ab x ac|², so dividing by it turns vb and vc into the barycentric weights of
    // b and c.
    const double denom = 1.0 / (va + vb + vc);
    return (p - (a + ab * (vb * denom) + ac * (vc * denom))).squaredNorm();
}

// Squared distance of segments (p0, p1) and (q0, q1): a ternary search over
// the parameter along the first, the second's closest point solved exactly.
inline double segment_distance2(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& q0,
                                const Eigen::Vector3d& q1) {
    const Eigen::Vector3d v = q1 - q0;
    const double vv = v.squaredNorm();
    auto at = [&](double s) {
        const Eigen::Vector3d p = p0 + s * (p1 - p0);
        // A zero-length second segment would divide by zero; its closest point is then q0.
        const double t = vv > 0 ? std::clamp((p - q0).dot(v) / vv, 0.0, 1.0) : 0.0;
        return (p - (q0 + t * v)).squaredNorm();
    };
    // The distance to a segment is convex along the other segment.
    double lo = 0.0, hi = 1.0;
    // Each pass keeps two thirds of the bracket, so 70 passes shrink it to about 5e-13. By
    // convexity the dropped third is never the only place of a minimum.
    for (int it = 0; it < 70; ++it) {
        const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
        if (at(m1) <= at(m2)) {
            hi = m2;
        } else {
            lo = m1;
        }
    }
    // The bracket's midpoint only approaches 0 or 1, so both ends are evaluated to get a minimum
    // there without search error.
    return std::min({at(0.0), at(1.0), at(0.5 * (lo + hi))});
}

}  // namespace quoril::contact::test
