/*
 * Checks the shape functions of five reference elements: hexahedra with 8, 20 and 27 nodes and
 * tetrahedra with 4 and 10. kinds() wraps each element's value and gradient functions in one
 * common signature, together with the polynomials it must reproduce, so two generic tests can loop
 * over them all. Those tests compare gradients with finite differences of the values and check
 * interpolation at the nodes and at sample points. The remaining tests pin literal gradients, the
 * memory layout and the node tables.
 */
#include "geometry/shape_functions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

using namespace quoril;

namespace {

using Values = std::function<Eigen::VectorXd(double, double, double)>;
using Gradients = std::function<Eigen::MatrixXd(double, double, double)>;
using Field = std::function<double(const Eigen::Vector3d&)>;

// One element under test, with its results converted to dynamic Eigen types so that the same loop
// serves every node count. The flag tet selects both the node table and the region that sample
// points are drawn from.
struct Kind {
    std::string name;
    int n;
    bool tet;
    Values values;
    Gradients gradients;
    std::vector<Field> reproduced;  // polynomials the element interpolates exactly
};

// Elements of the same shape share one table, so the 8-node hexahedron uses the first 8 rows of
// what the 27-node one reads. Reordering the table affects every element of that shape.
Eigen::Vector3d node(const Kind& k, int a) {
    const auto& c = k.tet ? tet_reference_nodes[a] : hex_reference_nodes[a];
    return Eigen::Vector3d(c[0], c[1], c[2]);
}

// Products x^i y^j z^l with each exponent up to max_each and their sum up to max_total. Limits (1,
// 3) give the 8 trilinear terms, (2, 6) all 27 triquadratic ones, and (2, 2) the 10 terms of a
// full quadratic.
std::vector<Field> monomials(int max_each, int max_total) {
    std::vector<Field> out;
    for (int i = 0; i <= max_each; ++i)
        for (int j = 0; j <= max_each; ++j)
            for (int l = 0; l <= max_each; ++l)
                if (i + j + l <= max_total)
                    out.push_back([i, j, l](const Eigen::Vector3d& x) {
                        // The exponents are captured by value because the function outlives the
                        // loop. std::pow(0, 0) is 1, so the constant term also holds at nodes with
                        // zero coordinates.
                        return std::pow(x[0], i) * std::pow(x[1], j) * std::pow(x[2], l);
                    });
    return out;
}

// The polynomial limits differ by element: the 20-node hexahedron is held to total degree 2, the
// 27-node one to degree 2 in each variable. The gradient of tet_p1 is constant, so its wrapper
// ignores the point.
std::vector<Kind> kinds() {
    return {
        {"hex_q1", 8, false, [](double a, double b, double c) { return Eigen::VectorXd(hex_q1_shape_values(a, b, c)); },
         [](double a, double b, double c) { return Eigen::MatrixXd(hex_q1_shape_gradients(a, b, c)); }, monomials(1, 3)},
        {"hex_q2_serendipity", 20, false,
         [](double a, double b, double c) { return Eigen::VectorXd(hex_q2_serendipity_shape_values(a, b, c)); },
         [](double a, double b, double c) { return Eigen::MatrixXd(hex_q2_serendipity_shape_gradients(a, b, c)); },
         monomials(2, 2)},
        {"hex_q2", 27, false, [](double a, double b, double c) { return Eigen::VectorXd(hex_q2_shape_values(a, b, c)); },
         [](double a, double b, double c) { return Eigen::MatrixXd(hex_q2_shape_gradients(a, b, c)); }, monomials(2, 6)},
        {"tet_p1", 4, true, [](double a, double b, double c) { return Eigen::VectorXd(tet_p1_shape_values(a, b, c)); },
         [](double, double, double) { return Eigen::MatrixXd(tet_p1_shape_gradients()); }, monomials(1, 1)},
        {"tet_p2", 10, true, [](double a, double b, double c) { return Eigen::VectorXd(tet_p2_shape_values(a, b, c)); },
         [](double a, double b, double c) { return Eigen::MatrixXd(tet_p2_shape_gradients(a, b, c)); }, monomials(2, 2)},
    };
}

// Returns 42 points: 40 random ones, a fixed interior point and one corner of the element. The
// seed is fixed per shape, so elements of one shape are tested at the same points.
std::vector<Eigen::Vector3d> sample_points(bool tet) {
    std::mt19937_64 rng(tet ? 2 : 1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Eigen::Vector3d> pts;
    while (pts.size() < 40) {
        Eigen::Vector3d p(u(rng), u(rng), u(rng));
        if (tet) {
            // Maps the cube [-1, 1]^3 to [0, 1]^3 and rejects points beyond the slanted face x + y
            // + z = 1. About one draw in six survives, and the loop runs until 40 have been
            // accepted.
            p = (p.array() + 1.0) / 2.0;
            if (p.sum() > 1.0) continue;
        }
        pts.push_back(p);
    }
    pts.push_back(Eigen::Vector3d(0.2, 0.15, 0.3));
    pts.push_back(tet ? Eigen::Vector3d(0, 0, 0) : Eigen::Vector3d(1, -1, 1));
    return pts;
}

}  // namespace

TEST(ShapeFunctions, GradientsMatchFiniteDifferencesOfValues) {
    // For a central difference the truncation error is of order h^2 = 1e-12 and the rounding error
    // near 1e-16 / h = 1e-10, both well below the 1e-6 tolerance. At the corner sample the step
    // leaves the element, so the functions must extend beyond it as plain polynomials.
    const double h = 1e-6;
    for (const Kind& k : kinds()) {
        for (const Eigen::Vector3d& p : sample_points(k.tet)) {
            const Eigen::MatrixXd G = k.gradients(p[0], p[1], p[2]);
            // A wrong shape has to stop the test here, because the column access and the
            // subtraction below rely on it.
            ASSERT_EQ(G.rows(), k.n);
            ASSERT_EQ(G.cols(), 3);
            for (int d = 0; d < 3; ++d) {
                Eigen::Vector3d e = Eigen::Vector3d::Zero();
                e[d] = h;
                const Eigen::VectorXd fd =
                    (k.values(p[0] + e[0], p[1] + e[1], p[2] + e[2]) - k.values(p[0] - e[0], p[1] - e[1], p[2] - e[2])) /
                    (2 * h);
                EXPECT_LE((fd - G.col(d)).norm(), 1e-6 * std::max(1.0, G.col(d).norm())) << k.name << " d=" << d;
            }
        }
    }
}

TEST(ShapeFunctions, PartitionOfUnityKroneckerAndPolynomialReproduction) {
    for (const Kind& k : kinds()) {
        for (int a = 0; a < k.n; ++a) {
            const Eigen::Vector3d x = node(k, a);
            const Eigen::VectorXd N = k.values(x[0], x[1], x[2]);
            // Each function is 1 at its own node and 0 at the others, which makes the coefficients
            // of an interpolant equal to its nodal values.
            for (int b = 0; b < k.n; ++b) EXPECT_NEAR(N[b], a == b ? 1.0 : 0.0, 1e-15) << k.name << " node " << a;
        }
        for (const Eigen::Vector3d& p : sample_points(k.tet)) {
            const Eigen::VectorXd N = k.values(p[0], p[1], p[2]);
            const Eigen::MatrixXd G = k.gradients(p[0], p[1], p[2]);
            EXPECT_NEAR(N.sum(), 1.0, 1e-14) << k.name;
            // The values sum to 1 everywhere, so the derivatives of that sum must vanish in each
            // direction.
            EXPECT_LE(G.colwise().sum().norm(), 1e-14) << k.name;
            for (const Field& f : k.reproduced) {
                double interp = 0.0;
                for (int a = 0; a < k.n; ++a) interp += N[a] * f(node(k, a));
                EXPECT_NEAR(interp, f(p), 1e-13) << k.name;
            }
        }
    }
}

TEST(ShapeFunctions, DocumentedValues) {
    const HexQ1Gradients g1 = hex_q1_shape_gradients(0, 0, 0);
    // At the centre each factor (1 ± x) is 1, leaving a slope of 1/8 with the sign of the node's
    // coordinate. Such values are exact in binary, so equality is tested without a tolerance.
    EXPECT_EQ(g1.row(0), Eigen::RowVector3d(-0.125, -0.125, -0.125));
    EXPECT_EQ(g1.row(6), Eigen::RowVector3d(0.125, 0.125, 0.125));

    const TetP2Gradients t1 = tet_p2_shape_gradients(0.25, 0.25, 0.25);
    // All four barycentric coordinates L are 1/4 at the centroid, so a corner gradient (4L - 1)
    // grad L vanishes. An edge gradient is 4 (Li grad Lj + Lj grad Li); for corners 0 and 1 that
    // is (1, 0, 0) + (-1, -1, -1) = (0, -1, -1).
    for (int a = 0; a < 4; ++a) EXPECT_EQ(t1.row(a), Eigen::RowVector3d::Zero());
    EXPECT_EQ(t1.row(4), Eigen::RowVector3d(0, -1, -1));
    EXPECT_EQ(t1.row(5), Eigen::RowVector3d(1, 1, 0));
    EXPECT_EQ(t1.row(9), Eigen::RowVector3d(0, 1, 1));

    const TetP2Gradients t2 = tet_p2_shape_gradients(0.2, 0.15, 0.3);
    // Here L0 = 1 - 0.65 = 0.35, so row 0 is -(4 * 0.35 - 1) = -0.4 in each direction. Row 4 joins
    // corners 0 and 1: 4 * 0.35 - 4 * 0.2 = 0.6 along x and -0.8 along the others.
    EXPECT_LE((t2.row(0) - Eigen::RowVector3d(-0.4, -0.4, -0.4)).norm(), 1e-15);
    EXPECT_LE((t2.row(4) - Eigen::RowVector3d(0.6, -0.8, -0.8)).norm(), 1e-15);
    EXPECT_LE((t2.row(7) - Eigen::RowVector3d(-1.2, -1.2, 0.2)).norm(), 1e-15);

    const HexQ2Gradients q2 = hex_q2_shape_gradients(0, 0, 0);
    for (int a = 0; a < 27; ++a) {
        // Only the six face nodes have a slope at the centre. Corner and edge functions contain at
        // least two factors that vanish there, so each term of their derivative still holds a
        // zero, and the centre node's function has its peak there.
        if (a == 20 || a == 21 || a == 22 || a == 23 || a == 24 || a == 25) continue;
        EXPECT_EQ(q2.row(a), Eigen::RowVector3d::Zero()) << a;
    }
    EXPECT_EQ(q2.row(20), Eigen::RowVector3d(0, 0, -0.5));
    EXPECT_EQ(q2.row(24), Eigen::RowVector3d(-0.5, 0, 0));
    EXPECT_EQ(q2.row(25), Eigen::RowVector3d(0.5, 0, 0));

    const HexQ2SerendipityGradients s = hex_q2_serendipity_shape_gradients(0, 0, 0);
    // Corner signs are opposite to those of the 8-node element: the extra factor (sum of x * xa -
    // 2) turns the slope into xa * (1 - 2) / 8, which is +0.125 for xa = -1.
    EXPECT_EQ(s.row(0), Eigen::RowVector3d(0.125, 0.125, 0.125));
    EXPECT_EQ(s.row(6), Eigen::RowVector3d(-0.125, -0.125, -0.125));
    EXPECT_EQ(s.row(8), Eigen::RowVector3d(0, -0.25, -0.25));
    EXPECT_EQ(s.row(9), Eigen::RowVector3d(0.25, 0, -0.25));

    const TetP1Gradients p1 = tet_p1_shape_gradients();
    EXPECT_EQ(p1, (TetP1Gradients() << -1, -1, -1, 1, 0, 0, 0, 1, 0, 0, 0, 1).finished());
}

TEST(ShapeFunctions, ColumnMajorGradientLayout) {
    // Entry (a, d) at a + n d: the n derivatives along the first coordinate come first.
    const HexQ1Gradients G = hex_q1_shape_gradients(0.1, -0.3, 0.7);
    // With eight nodes, the derivative of node 3 along the second coordinate is at index 3 + 8 * 1
    // = 11.
    for (int a = 0; a < 8; ++a)
        for (int d = 0; d < 3; ++d) EXPECT_EQ(G.data()[a + 8 * d], G(a, d));
}

TEST(ShapeFunctions, ReferenceNodeTables) {
    // Edge nodes sit at the midpoints of the corners they name.
    const int hex_edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                  {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    // Edge e is node 8 + e, so the vertical edge {0, 4}, entry 8, must be node 16.
    for (int e = 0; e < 12; ++e)
        for (int d = 0; d < 3; ++d)
            EXPECT_EQ(hex_reference_nodes[8 + e][d],
                      0.5 * (hex_reference_nodes[hex_edges[e][0]][d] + hex_reference_nodes[hex_edges[e][1]][d]));
    // The corner pairs come from tet_p2_edge_nodes here, so this checks that table and the node
    // coordinates against each other.
    for (int e = 0; e < 6; ++e)
        for (int d = 0; d < 3; ++d)
            EXPECT_EQ(tet_reference_nodes[4 + e][d], 0.5 * (tet_reference_nodes[tet_p2_edge_nodes[e][0]][d] +
                                                            tet_reference_nodes[tet_p2_edge_nodes[e][1]][d]));
}
