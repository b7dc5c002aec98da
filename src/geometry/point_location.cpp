/*
 * Finds, for each query point, the rest element that contains it and the shape-function weights of
 * that element's nodes there. The public overloads pick an element kind and pass a flat row-major
 * connectivity to locate, which does the work. It boxes the elements, builds a tree over the
 * boxes, and for each candidate pair inverts the element map by Newton steps and scores how far
 * inside the point lies. The best candidate per point is kept in arrays shared by the query tasks,
 * and the output rows are filled only once each point has an element.
 */
#include "geometry/point_location.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "fem/elastic_group.hpp"
#include "geometry/qbvh.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril::fem {

namespace {

// One node per row, so x.transpose() * values gives a position and x.transpose() * gradients gives
// the 3 x 3 Jacobian, with one column per reference direction.
template <int N>
using NodeMatrix = Eigen::Matrix<double, N, 3>;

// Shape functions and reference-space facts of one element kind.
struct HexQ1 {
    static constexpr int n = 8;
    static constexpr bool tet = false;
    // Tells invert whether one factorisation may serve every step; setting it to true for a kind
    // whose Jacobian varies would leave Newton working with a stale matrix.
    static constexpr bool constant_jacobian = false;
    static Eigen::Matrix<double, 8, 1> values(const Eigen::Vector3d& s) { return hex_q1_shape_values(s[0], s[1], s[2]); }
    static Eigen::Matrix3d jacobian(const NodeMatrix<8>& x, const Eigen::Vector3d& s) {
        return x.transpose() * hex_q1_shape_gradients(s[0], s[1], s[2]);
    }
};
struct TetP1 {
    static constexpr int n = 4;
    static constexpr bool tet = true;
    static constexpr bool constant_jacobian = true;
    static Eigen::Matrix<double, 4, 1> values(const Eigen::Vector3d& s) { return tet_p1_shape_values(s[0], s[1], s[2]); }
    // The constant matrix of edge vectors x1 - x0, x2 - x0, x3 - x0.
    static Eigen::Matrix3d jacobian(const NodeMatrix<4>& x, const Eigen::Vector3d&) {
        Eigen::Matrix3d J;
        for (int j = 0; j < 3; ++j) J.col(j) = (x.row(j + 1) - x.row(0)).transpose();
        return J;
    }
};
struct TetP2 {
    static constexpr int n = 10;
    static constexpr bool tet = true;
    static constexpr bool constant_jacobian = false;
    static Eigen::Matrix<double, 10, 1> values(const Eigen::Vector3d& s) { return tet_p2_shape_values(s[0], s[1], s[2]); }
    static Eigen::Matrix3d jacobian(const NodeMatrix<10>& x, const Eigen::Vector3d& s) {
        return x.transpose() * tet_p2_shape_gradients(s[0], s[1], s[2]);
    }
};
struct HexQ2Serendipity {
    static constexpr int n = 20;
    static constexpr bool tet = false;
    static constexpr bool constant_jacobian = false;
    static Eigen::Matrix<double, 20, 1> values(const Eigen::Vector3d& s) {
        return hex_q2_serendipity_shape_values(s[0], s[1], s[2]);
    }
    static Eigen::Matrix3d jacobian(const NodeMatrix<20>& x, const Eigen::Vector3d& s) {
        return x.transpose() * hex_q2_serendipity_shape_gradients(s[0], s[1], s[2]);
    }
};
struct HexQ2 {
    static constexpr int n = 27;
    static constexpr bool tet = false;
    static constexpr bool constant_jacobian = false;
    static Eigen::Matrix<double, 27, 1> values(const Eigen::Vector3d& s) { return hex_q2_shape_values(s[0], s[1], s[2]); }
    static Eigen::Matrix3d jacobian(const NodeMatrix<27>& x, const Eigen::Vector3d& s) {
        return x.transpose() * hex_q2_shape_gradients(s[0], s[1], s[2]);
    }
};

constexpr int kMaxNewtonSteps = 30;
// Compared with the largest component of a Newton step, so it is measured in reference coordinates
// and does not depend on element size.
constexpr double kStepTolerance = 1e-13;
// Also in reference coordinates: how far below zero the inside margin may fall before a candidate
// is rejected.
constexpr double kOutsideTolerance = 1e-10;
constexpr std::int32_t kQueryGrain = 256;

// Inverts the element map at p; returns false when the candidate is dropped.
// x holds the node positions relative to node 0, p likewise.
template <class K>
bool invert(const NodeMatrix<K::n>& x, const Eigen::Vector3d& p, Eigen::Vector3d& xi) {
    // Newton starts at the middle of the reference element: (1/4, 1/4, 1/4) is the tet's centroid
    // and the origin is the centre of the [-1, 1] cube.
    xi = K::tet ? Eigen::Vector3d::Constant(0.25) : Eigen::Vector3d::Zero();
    // A constant Jacobian gives the same factorisation at every step: factor once.
    Eigen::FullPivLU<Eigen::Matrix3d> lu;
    if constexpr (K::constant_jacobian) {
        lu.compute(K::jacobian(x, xi));
        // A flattened element has no inverse map, so it is dropped as a candidate instead of
        // raising an error.
        if (lu.rank() < 3) return false;
    }
    for (int step = 0; step < kMaxNewtonSteps; ++step) {
        // The residual is the mapped position minus the target, which is why the solved step is
        // subtracted from xi.
        const Eigen::Vector3d r = x.transpose() * K::values(xi) - p;
        if constexpr (!K::constant_jacobian) {
            lu.compute(K::jacobian(x, xi));
            if (lu.rank() < 3) return false;
        }
        const Eigen::Vector3d delta = lu.solve(r);
        xi -= delta;
        if (!xi.allFinite()) return false;
        // Tested after the step is applied, so xi already includes the last correction. For a
        // linear tet the first step lands on the answer up to rounding and the next one confirms
        // it.
        if (delta.cwiseAbs().maxCoeff() < kStepTolerance) return true;
    }
    // Running out of steps counts as a miss; another candidate may still hold the point.
    return false;
}

template <class K>
double inside_margin(const Eigen::Vector3d& xi) {
    // For a tet the margin is the smallest barycentric coordinate: (0.2, 0.3, 0.1) leaves 0.4 for
    // the fourth, so the result is 0.1. For a hex it is the distance to the nearest cube face:
    // (0.5, -0.9, 0) also gives 0.1. Zero lies on the boundary and negative values are outside.
    if constexpr (K::tet) {
        return std::min(std::min(xi[0], xi[1]), std::min(xi[2], 1.0 - (xi[0] + xi[1] + xi[2])));
    } else {
        return 1.0 - xi.cwiseAbs().maxCoeff();
    }
}

template <class K>
PointStencils locate(const RestPoints& rest, const std::int32_t* conn, Eigen::Index m, const RestPoints& points) {
    constexpr int n = K::n;
    const Eigen::Index num_points = points.rows();

    std::vector<Aabb> element_boxes(static_cast<std::size_t>(m));
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, m, 1024), [&](const tbb::blocked_range<Eigen::Index>& r) {
        for (Eigen::Index e = r.begin(); e != r.end(); ++e) {
            Aabb box = Aabb::empty();
            for (int k = 0; k < n; ++k) box.expand(rest.row(conn[e * n + k]).transpose().eval());
            // Curved elements can bulge beyond the box of their nodes, and a flat box has no
            // thickness on one axis, so each side moves out by 5% of the longest extent. A 2 x 1 x
            // 0.5 box grows by 0.1 on every side.
            const double pad = 0.05 * (box.max - box.min).maxCoeff();
            box.min.array() -= pad;
            box.max.array() += pad;
            element_boxes[static_cast<std::size_t>(e)] = box;
        }
    });
    std::vector<Aabb> point_boxes(static_cast<std::size_t>(num_points));
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, num_points, 4096),
                      [&](const tbb::blocked_range<Eigen::Index>& r) {
                          for (Eigen::Index i = r.begin(); i != r.end(); ++i)
                              point_boxes[static_cast<std::size_t>(i)] = Aabb::point(points.row(i).transpose());
                      });

    Qbvh tree;
    // Must come before the query. Position in element_boxes is the element number that the
    // callback receives as e.
    tree.build(element_boxes);

    std::vector<std::int32_t> best_element(static_cast<std::size_t>(num_points), -1);
    // Starting at minus infinity lets the first accepted candidate win, even one with a slightly
    // negative margin.
    std::vector<double> best_margin(static_cast<std::size_t>(num_points), -std::numeric_limits<double>::infinity());
    std::vector<Eigen::Vector3d> best_xi(static_cast<std::size_t>(num_points));

    // The best_ slots of point i are read and written without a lock, so this relies on one
    // point's candidates not being handled by two threads at once.
    tree.parallel_query(
        point_boxes,
        [&](std::int32_t i, std::int32_t e) {
            // Widening e first keeps the product with n from overflowing 32 bits on large meshes.
            const std::int32_t* nodes = conn + static_cast<std::ptrdiff_t>(e) * n;
            const Eigen::Vector3d x0 = rest.row(nodes[0]).transpose();
            NodeMatrix<n> x;
            // Working relative to node 0 keeps the numbers small for elements far from the origin,
            // which preserves digits in the residual. The point is shifted by the same x0.
            for (int k = 0; k < n; ++k) x.row(k) = rest.row(nodes[k]) - x0.transpose();
            const Eigen::Vector3d p = points.row(i).transpose() - x0;
            Eigen::Vector3d xi;
            if (!invert<K>(x, p, xi)) return;
            const double margin = inside_margin<K>(xi);
            if (margin < -kOutsideTolerance) return;
            const auto ii = static_cast<std::size_t>(i);
            // Equal margins go to the lower element number, so the outcome does not depend on the
            // order in which candidates arrive. A point scoring exactly 0 in elements 7 and 3 ends
            // up in 3 either way.
            if (margin > best_margin[ii] || (margin == best_margin[ii] && e < best_element[ii])) {
                best_margin[ii] = margin;
                best_element[ii] = e;
                best_xi[ii] = xi;
            }
        },
        kQueryGrain);

    // The lowest unlocated point is reported; the rows are then filled in
    // parallel, each at its fixed place (every row holds n entries).
    for (Eigen::Index i = 0; i < num_points; ++i) {
        // This has to precede the fill below, where an element number of -1 would index in front
        // of conn.
        if (best_element[static_cast<std::size_t>(i)] < 0) {
            throw std::runtime_error("fem::locate_rest_points: point " + std::to_string(i) +
                                     " lies inside no rest element of the body");
        }
    }
    PointStencils out;
    // Compressed row layout with one extra entry for the end. No query points gives the single
    // start 0 and empty nodes and weights.
    out.row_starts.resize(static_cast<std::size_t>(num_points) + 1);
    out.nodes.resize(static_cast<std::size_t>(num_points) * n);
    out.weights.resize(static_cast<std::size_t>(num_points) * n);
    out.row_starts[0] = 0;
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, num_points, 4096),
                      [&](const tbb::blocked_range<Eigen::Index>& r) {
                          for (Eigen::Index i = r.begin(); i != r.end(); ++i) {
                              const auto ii = static_cast<std::size_t>(i);
                              const std::int32_t e = best_element[ii];
                              // Evaluated at the stored reference point, so a point accepted just
                              // outside the element is extrapolated slightly rather than moved
                              // onto the boundary.
                              const auto w = K::values(best_xi[ii]);
                              for (int k = 0; k < n; ++k) {
                                  out.nodes[ii * n + static_cast<std::size_t>(k)] =
                                      conn[static_cast<std::ptrdiff_t>(e) * n + k];
                                  out.weights[ii * n + static_cast<std::size_t>(k)] = w[k];
                              }
                              // Each start follows from the row number alone, so tasks need no
                              // running total. With n = 8, point 2 fills entries 16 to 23 and
                              // row_starts[3] is 24.
                              out.row_starts[ii + 1] = static_cast<std::int32_t>((ii + 1) * n);
                          }
                      });
    return out;
}

template <class K, class Conn>
PointStencils locate_matrix(const RestPoints& rest, const Conn& conn, const RestPoints& points) {
    // locate reads node k of element e at conn[e * n + k], which holds only for row-major storage
    // with exactly n columns.
    static_assert(Conn::ColsAtCompileTime == K::n && Conn::IsRowMajor);
    return locate<K>(rest, conn.data(), conn.rows(), points);
}

template <class K>
PointStencils locate_group(const ElasticGroup& group, const RestPoints& rest, const RestPoints& points) {
    constexpr int n = K::n;
    const std::int32_t m = group.element_count();
    // The group hands out its nodes element by element, so they are copied into one contiguous
    // matrix first. It lives until locate returns, and the result holds its own copies of the node
    // numbers.
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, n, Eigen::RowMajor> conn(m, n);
    for (std::int32_t e = 0; e < m; ++e) {
        const auto ids = group.element(e);
        for (int k = 0; k < n; ++k) conn(e, k) = ids[static_cast<std::size_t>(k)];
    }
    return locate_matrix<K>(rest, conn, points);
}

}  // namespace

// The column count in the matrix type selects the overload, and with it the element kind, at
// compile time.
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 8, Eigen::RowMajor>& hexes,
                                 const RestPoints& points) {
    return locate_matrix<HexQ1>(rest, hexes, points);
}
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 4, Eigen::RowMajor>& tets,
                                 const RestPoints& points) {
    return locate_matrix<TetP1>(rest, tets, points);
}
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 10, Eigen::RowMajor>& tets,
                                 const RestPoints& points) {
    return locate_matrix<TetP2>(rest, tets, points);
}
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 20, Eigen::RowMajor>& hexes,
                                 const RestPoints& points) {
    return locate_matrix<HexQ2Serendipity>(rest, hexes, points);
}
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 27, Eigen::RowMajor>& hexes,
                                 const RestPoints& points) {
    return locate_matrix<HexQ2>(rest, hexes, points);
}

PointStencils locate_rest_points(const ElasticGroup& group, const RestPoints& rest, const RestPoints& points) {
    // Here the kind is known only at run time, so each case must name the struct whose n matches
    // the node count of the group's elements: 8, 4, 10, 20 and 27 in case order. A new kind needs
    // its own struct and case, or it ends in the throw.
    switch (group.kind) {
        case 0: return locate_group<HexQ1>(group, rest, points);
        case 1: return locate_group<TetP1>(group, rest, points);
        case 2: return locate_group<TetP2>(group, rest, points);
        case 3: return locate_group<HexQ2Serendipity>(group, rest, points);
        case 4: return locate_group<HexQ2>(group, rest, points);
        default: throw std::runtime_error("fem: unknown SolidDiscretization");
    }
}

}  // namespace quoril::fem
