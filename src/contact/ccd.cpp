#include "contact/ccd.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "contact/narrowphase.hpp"
#include "core/task_grain.hpp"

namespace quoril::contact {

namespace {

Vec3 at(const PositionsView& x, std::int32_t v) { return {x(v, 0), x(v, 1), x(v, 2)}; }

std::array<std::int32_t, 4> pair_vertices(const CollisionMesh& m, std::span<const CandidatePair> ee,
                                          std::span<const CandidatePair> fv, std::size_t i, bool& edge_edge) {
    edge_edge = i < ee.size();
    if (edge_edge) {
        const auto [a, b] = ee[i];
        return {m.E(a, 0), m.E(a, 1), m.E(b, 0), m.E(b, 1)};
    }
    const auto [f, p] = fv[i - ee.size()];
    return {p, m.F(f, 0), m.F(f, 1), m.F(f, 2)};
}

// A zero-area triangle has no plane: it is no more than its edges.
[[gnu::cold, gnu::noinline]] double point_edges_distance(const std::array<Vec3, 4>& x) {
    return std::min({point_segment_distance(x[0], x[1], x[2]), point_segment_distance(x[0], x[2], x[3]),
                     point_segment_distance(x[0], x[3], x[1])});
}

}  // namespace

double ccd_pair_distance(const std::array<Vec3, 4>& x, bool edge_edge) {
    if (!edge_edge) {
        double d2;
        point_triangle_closest_feature(x[0], x[1], x[2], x[3], d2);
        return std::isnan(d2) ? point_edges_distance(x) : d2;
    }
    double d2 = segment_segment_distance(x[0], x[1], x[2], x[3]);
    if (d2 <= 0.0) {
        d2 = std::min({(x[0] - x[2]).squaredNorm(), (x[0] - x[3]).squaredNorm(), (x[1] - x[2]).squaredNorm(),
                       (x[1] - x[3]).squaredNorm()});
    }
    return d2;
}

double pair_minimum_separation(const CcdMeshData& data, const std::array<std::int32_t, 4>& v, bool edge_edge) {
    auto surface = [&](std::int32_t k) { return data.vertex_surface[static_cast<std::size_t>(k)]; };
    auto offset = [&](std::int32_t s) { return data.surface_offsets[static_cast<std::size_t>(s)]; };
    const std::int32_t s0 = surface(v[0]);
    double xi = 2.0 * offset(s0);
    for (int k = 1; k < 4; ++k) {
        if (surface(v[static_cast<std::size_t>(k)]) != s0) {
            xi = offset(s0) + offset(surface(v[static_cast<std::size_t>(k)]));
            break;
        }
    }
    const auto root = [&](std::int32_t k) { return data.component_root[static_cast<std::size_t>(k)]; };
    if (root(v[0]) == root(v[1]) && root(v[0]) == root(v[2]) && root(v[0]) == root(v[3])) {
        const Eigen::MatrixXd& V = data.mesh->V;
        std::array<Vec3, 4> rest;
        for (std::size_t k = 0; k < 4; ++k) rest[k] = V.row(v[k]).transpose();
        const double r2 = ccd_pair_distance(rest, edge_edge);
        if (r2 < (xi + data.dhat) * (xi + data.dhat)) xi = 0.0;
    }
    return xi;
}

double additive_ccd(const std::array<Vec3, 4>& start, const std::array<Vec3, 4>& end, bool edge_edge, double xi,
                    double t_c) {
    std::array<Vec3, 4> p;
    Vec3 mean = Vec3::Zero();
    for (std::size_t k = 0; k < 4; ++k) {
        p[k] = end[k] - start[k];
        mean += p[k];
    }
    mean *= 0.25;
    for (Vec3& pk : p) pk -= mean;
    double lp;
    if (edge_edge) {
        lp = std::max(p[0].norm(), p[1].norm()) + std::max(p[2].norm(), p[3].norm());
    } else {
        lp = p[0].norm() + std::max({p[1].norm(), p[2].norm(), p[3].norm()});
    }
    if (lp == 0.0) return 1.0;

    // Positions relative to one of the pair's points: far from the origin the
    // pair's own differences keep their digits.
    const Vec3 o = start[1];
    std::array<Vec3, 4> s;
    for (std::size_t k = 0; k < 4; ++k) s[k] = start[k] - o;
    double d2 = ccd_pair_distance(s, edge_edge);
    if (std::isnan(d2)) return 0.0;
    const double xi2 = xi * xi;
    if (xi2 >= d2) return 1.0;
    double d = std::sqrt(d2);
    const double g = (1.0 - 0.9) * (d2 - xi2) / (d + xi);
    double t = 0.0;
    std::array<Vec3, 4> y;
    // Until the gap falls below g every pass advances t by at least 0.9 g / lp,
    // so the loop ends by itself after about lp / (0.9 g) passes: a pair that
    // slides past another at a small gap needs that many, however few
    // approach. The cap only bounds the work of an extreme slide.
    for (long budget = kMaxCcdPasses;;) {
        const double tl = 0.9 * (d2 - xi2) / ((d + xi) * lp);
        const double next = t + tl;
        // Formed afresh from the start, not advanced by repeated addition:
        // over hundreds of thousands of passes the roundings of y += tl p add
        // up and carry the pair off its straight path, through a small gap.
        for (std::size_t k = 0; k < 4; ++k) y[k] = s[k] + next * p[k];
        d2 = ccd_pair_distance(y, edge_edge);
        if (std::isnan(d2)) return t;
        d = std::sqrt(d2);
        if (t > 0.0 && (d2 - xi2) / (d + xi) < g) return t;
        t = next;
        if (t > t_c) return 1.0;
        if (--budget == 0) return t;
    }
}

double candidate_time_of_impact(const CcdMeshData& data, const PositionsView& X0, const PositionsView& X1,
                                std::span<const CandidatePair> ee, std::span<const CandidatePair> fv, std::size_t i,
                                double t_c) {
    bool edge_edge = false;
    const std::array<std::int32_t, 4> v = pair_vertices(*data.mesh, ee, fv, i, edge_edge);
    std::array<Vec3, 4> start, end;
    for (std::size_t k = 0; k < 4; ++k) {
        start[k] = at(X0, v[k]);
        end[k] = at(X1, v[k]);
    }
    return additive_ccd(start, end, edge_edge, pair_minimum_separation(data, v, edge_edge), t_c);
}

double mesh_pair_step_bound(const CcdMeshData& data, const PositionsView& X0, const PositionsView& X1,
                            std::span<const CandidatePair> ee, std::span<const CandidatePair> fv) {
    const std::size_t n = ee.size() + fv.size();
    if (n == 0) return 1.0;
    // Each body carries its running minimum as the cut-off of its later pairs.
    // The minimum does not depend on how the range is split: the pair that
    // attains it always runs with a cut-off at or above its own time.
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, query_grain(n)), 1.0,
        [&](const tbb::blocked_range<std::size_t>& r, double running) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const double t = candidate_time_of_impact(data, X0, X1, ee, fv, i, running);
                if (t < running) running = t;
            }
            return running;
        },
        [](double a, double b) { return b < a ? b : a; });
}

double plane_step_bound(const PositionsView& X0, const PositionsView& X1, std::span<const std::int32_t> plane_vertices,
                        std::span<const double> vertex_offsets, const Eigen::Ref<const Eigen::MatrixX3d>& origins,
                        const Eigen::Ref<const Eigen::MatrixX3d>& normals) {
    double bound = 1.0;
    if (origins.rows() == 0 || origins.rows() != normals.rows() || plane_vertices.empty()) return bound;
    // The smaller of the times at which the signed distance reaches +g or -g,
    // among those in [0, 1]; 2 when neither is.
    auto crossing = [](double Y, double S, double g, double nn) {
        const double tp = (Y + g * nn) / S;
        const double tm = (Y - g * nn) / S;
        double t = 2.0;
        if (tp >= 0.0 && tp <= 1.0) t = tp;
        if (tm >= 0.0 && tm <= 1.0 && tm < t) t = tm;
        return t;
    };
    for (std::int32_t v : plane_vertices) {
        const Vec3 x0 = at(X0, v), x1 = at(X1, v);
        const double e = vertex_offsets[static_cast<std::size_t>(v)];
        for (Eigen::Index j = 0; j < origins.rows(); ++j) {
            const Vec3 o = origins.row(j).transpose();
            const Vec3 n = normals.row(j).transpose();
            const double nn = n.norm();
            const double c = std::abs(n.dot(x0 - o)) / nn;
            double t;
            if (c == 0.0) {
                // On the plane: it may leave it, but not go along or in.
                t = n.dot(x1 - x0) > 0.0 ? 1.0 : 0.0;
            } else if (e >= c) {
                t = 1.0;
            } else {
                const double Y = n.dot(o - x0), S = n.dot(x1 - x0);
                const double hit = crossing(Y, S, e + (1.0 - 0.8) * (c - e), nn);
                t = hit <= 1.0 ? hit : 1.0;
                if (t < 1e-6) {
                    const double reach = crossing(Y, S, e, nn);
                    if (reach <= 1.0) t = 0.8 * reach;
                }
            }
            if (t < bound) bound = t;
        }
    }
    return bound;
}

void filter_curve_neighbours(const EdgeList& E, std::span<const std::int32_t> vertex_curve,
                             std::span<const double> vertex_arc_length, std::span<const std::int32_t> vertex_surface,
                             std::span<const double> surface_offsets, std::vector<CandidatePair>& ee) {
    auto close_on_curve = [&](std::int32_t i, std::int32_t j) {
        const std::int32_t ci = vertex_curve[static_cast<std::size_t>(i)];
        if (ci < 0 || ci != vertex_curve[static_cast<std::size_t>(j)]) return false;
        const double offset =
            surface_offsets[static_cast<std::size_t>(vertex_surface[static_cast<std::size_t>(i)])];
        return std::abs(vertex_arc_length[static_cast<std::size_t>(i)] -
                        vertex_arc_length[static_cast<std::size_t>(j)]) < 4.0 * offset;
    };
    const auto removed = std::remove_if(ee.begin(), ee.end(), [&](const CandidatePair& p) {
        const std::int32_t a0 = E(p[0], 0), a1 = E(p[0], 1), b0 = E(p[1], 0), b1 = E(p[1], 1);
        return close_on_curve(a0, b0) || close_on_curve(a0, b1) || close_on_curve(a1, b0) || close_on_curve(a1, b1);
    });
    ee.erase(removed, ee.end());
}

}  // namespace quoril::contact
