/*
 * Tests the kernels of a single bending stencil from the inside out: first the value q of one
 * edge, then the energy as a function of three such values, then the energy of the whole stencil
 * in its 21 unknowns. Gradients and Hessians are compared with central differences, for q against
 * an independent formula that takes the dihedral angle from atan2. random_stencil supplies rest
 * data from a flat configuration together with a deformed state. Boundary edges, a collinear
 * triangle, fully folded faces and the projected Hessian get checks of their own.
 */
#include <array>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "shell_kernel_test_support.hpp"
#include "shells/bac_kernels.hpp"

namespace quoril::shells {
namespace {

using Eigen::Vector3d;
using kernel_test::fd_gradient;
using kernel_test::fd_jacobian;
using kernel_test::min_eigenvalue;
using kernel_test::rel_err;

// x holds six vertices in entries 0 to 17 and three director angles in 18 to 20. Vertices 0 to 2
// form the central triangle, and vertex 3 + k lies across the edge opposite vertex k.
struct Stencil {
    Vec21 x;
    BacStencilRest rest;
};

// Corners of a triangle near z = 0; the vertex across each edge completes a
// parallelogram (a flat, consistently oriented pair), then everything is
// perturbed by `bend` out of the plane.
Stencil random_stencil(std::mt19937& rng, double bend, std::array<std::uint8_t, 3> boundary,
                       std::array<std::int8_t, 3> signs) {
    std::uniform_real_distribution<double> U(-1, 1);
    std::array<Vector3d, 6> v;
    v[0] = Vector3d(0.1 * U(rng), 0.1 * U(rng), 0);
    v[1] = Vector3d(1 + 0.2 * U(rng), 0.1 * U(rng), 0);
    v[2] = Vector3d(0.3 + 0.2 * U(rng), 0.9 + 0.2 * U(rng), 0);
    for (int k = 0; k < 3; ++k) {
        // For k = 0, corners (0, 0), (1, 0) and (0.3, 0.9) put vertex 3 at (1.3, 0.9) before the
        // jitter. The jitter stays in the plane, so the rest shape remains flat.
        v[static_cast<std::size_t>(3 + k)] = v[static_cast<std::size_t>((k + 1) % 3)] +
                                             v[static_cast<std::size_t>((k + 2) % 3)] - v[static_cast<std::size_t>(k)] +
                                             Vector3d(0.1 * U(rng), 0.1 * U(rng), 0);
    }
    Stencil s;
    for (int i = 0; i < 6; ++i) s.x.segment<3>(3 * i) = v[static_cast<std::size_t>(i)];
    s.x.tail<3>().setZero();
    // Rest data from the flat configuration.
    const Vector3d e1 = v[1] - v[0], e2 = v[2] - v[0];
    Eigen::Matrix2d G;
    // The metric of the two edge vectors. Its determinant is (2 * area) squared, so the inverse
    // needs a triangle that has not collapsed; the limits of the corner jitter see to that.
    G << e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2);
    s.rest.area = 0.5 * e1.cross(e2).norm();
    s.rest.metric_inverse = G.inverse();
    s.rest.mu = 3.0;
    s.rest.lambda = 1.5;
    s.rest.bending_coefficient = 0.01;
    s.rest.thickness = 0.1;
    s.rest.boundary = boundary;
    s.rest.signs = signs;
    Vector3d q;
    for (int k = 0; k < 3; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        const Vector3d F = boundary[kk] ? Vector3d::Zero() : v[3 + kk];
        // Rest values come from the same kernel, not from a written zero. With bend 0 the energy
        // then subtracts two equal numbers, and any rounding in the dihedral angle cancels. The
        // edge opposite vertex k runs from k + 1 to k + 2, and a boundary edge gets a placeholder
        // for its missing vertex.
        q[k] = bac_element_geometry(v[(kk + 1) % 3], v[(kk + 2) % 3], v[kk], F, signs[kk], 0.0, boundary[kk], false).q;
    }
    s.rest.rest_second_form = bac_second_form(q);
    // Deform.
    for (int i = 0; i < 18; ++i) s.x[i] += bend * U(rng);
    // Directors move less than the vertices, which keeps the argument of the tangent well away
    // from its pole. With bend 0, x stays exactly at rest.
    for (int k = 0; k < 3; ++k) s.x[18 + k] = 0.3 * bend * U(rng);
    return s;
}

// One setting of the edge test: s is the sign applied to the director angle a, and bend is the
// largest height of R and F above or below the plane.
struct EdgeCase {
    std::int8_t s;
    std::uint8_t boundary;
    double a;
    double bend;
};

// Packs the 13 unknowns of an edge in the order of the kernel's gradient: P, Q, R and F take three
// entries each, and the director angle is entry 12.
Eigen::VectorXd edge_point(const Vector3d& P, const Vector3d& Q, const Vector3d& R, const Vector3d& F, double a) {
    Eigen::VectorXd z(13);
    z << P, Q, R, F, a;
    return z;
}

BacEdgeValue edge_at(const Eigen::VectorXd& z, std::int8_t s, std::uint8_t boundary, bool hess) {
    return bac_element_geometry(z.segment<3>(0), z.segment<3>(3), z.segment<3>(6), z.segment<3>(9), s, z[12],
                                boundary, hess);
}

// The dihedral angle through atan2, accurate near flat where the arccos of
// the kernel loses half the digits.
double theta_ref(const Eigen::VectorXd& z) {
    const Vector3d P = z.segment<3>(0), Q = z.segment<3>(3), R = z.segment<3>(6), F = z.segment<3>(9);
    // The second product takes its factors in reverse, so both normals point the same way when the
    // pair is flat. With e = (1, 0, 0), R = (0.3, 1, 0) and F = (0.6, -1, 0), both are (0, 0, 1).
    const Vector3d e = Q - P, nc = e.cross(R - P), nf = (F - P).cross(e);
    // Lifting that F to z = 0.5 makes nf = (0, 0.5, 1), so the angle is atan2(-0.5, 1) = -0.4636:
    // an upward fold counts as negative.
    return std::atan2(nc.cross(nf).dot(e.normalized()), nc.dot(nf));
}

double q_ref(const Eigen::VectorXd& z, std::int8_t s, std::uint8_t boundary) {
    const Vector3d P = z.segment<3>(0), Q = z.segment<3>(3), R = z.segment<3>(6);
    const double A = 0.5 * (Q - P).cross(R - P).norm(), l = (Q - P).norm();
    const double theta = boundary ? 0.0 : theta_ref(z);
    // 2A / l is the height of the triangle over the edge, so the factor is twice that height. A
    // boundary edge has no fold and leaves only the director's tilt.
    return 4.0 * A / l * std::tan(s * z[12] + 0.5 * theta);
}

// q, its gradient and its Hessian against central differences of an
// independent q; the area, length and dihedral gradients too.
TEST(BacKernels, EdgeValueDerivativesMatchDifferences) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> U(-1, 1);
    // The cases cover both signs, inner and boundary edges, a flat pair with zero angle, and one
    // with a large angle and bend.
    const EdgeCase cases[] = {{1, 0, 0.1, 0.2}, {-1, 0, -0.2, 0.3}, {1, 1, 0.3, 0.2}, {-1, 1, 0.05, 0.4},
                              {1, 0, 0.0, 0.0}, {-1, 0, 0.4, 0.5}};
    for (const EdgeCase& c : cases) {
        for (int trial = 0; trial < 5; ++trial) {
            // The height lies between half and all of bend, with either sign: for bend 0.4, from
            // 0.2 to 0.4 off the plane.
            const double zr = c.bend * (U(rng) > 0 ? 1 : -1) * (0.5 + 0.5 * std::abs(U(rng)));
            const double zf = c.bend * (U(rng) > 0 ? 1 : -1) * (0.5 + 0.5 * std::abs(U(rng)));
            const Vector3d P(U(rng) * 0.1, U(rng) * 0.1, 0), Q(1 + 0.1 * U(rng), 0.1 * U(rng), 0);
            const Vector3d R(0.4 + 0.1 * U(rng), 0.8, zr), F(0.6 + 0.1 * U(rng), -0.7, zf);
            const Eigen::VectorXd z = edge_point(P, Q, R, F, c.a);
            const BacEdgeValue v = edge_at(z, c.s, c.boundary, true);
            // The tolerance is wide because the kernel's arccos and the reference's atan2 differ
            // most near the flat case.
            EXPECT_NEAR(v.q, q_ref(z, c.s, c.boundary), 1e-7);
            auto q = [&](const Eigen::VectorXd& y) { return q_ref(y, c.s, c.boundary); };
            EXPECT_LT(rel_err(v.gradient, fd_gradient(q, z)), 1e-6);
            // The constant keeps the limit above zero even when the Hessian is tiny.
            EXPECT_LT((v.hessian - v.hessian.transpose()).cwiseAbs().maxCoeff(), 1e-10 * v.hessian.norm() + 1e-14);
            if (c.bend > 0.0) {
                // Away from flat the kernel's own gradient differentiates cleanly.
                auto grad = [&](const Eigen::VectorXd& y) -> Eigen::VectorXd {
                    return edge_at(y, c.s, c.boundary, false).gradient;
                };
                EXPECT_LT(rel_err(v.hessian, fd_jacobian(grad, z)), 1e-6);
            }
            auto area = [&](const Eigen::VectorXd& y) { return edge_at(y, c.s, c.boundary, false).area; };
            auto length = [&](const Eigen::VectorXd& y) { return edge_at(y, c.s, c.boundary, false).length; };
            // The difference runs over all 13 unknowns, but area and length do not depend on the
            // director, so the last entry is dropped to match the 12 of the kernel.
            EXPECT_LT(rel_err(v.grad_area, fd_gradient(area, z).head<12>()), 1e-7);
            EXPECT_LT(rel_err(v.grad_length, fd_gradient(length, z).head<12>()), 1e-7);
            if (!c.boundary) {
                // Differences theta_ref, not the kernel's angle, so this also ties the sign
                // convention of the two together.
                EXPECT_LT(rel_err(v.grad_dihedral, fd_gradient(theta_ref, z).head<12>()), 1e-6);
            } else {
                // Entries 9 to 11 belong to F. On a boundary edge they must be exact zeros, not
                // just small, because no such vertex exists to receive a force.
                EXPECT_EQ(v.gradient.segment<3>(9), Vector3d::Zero());
                EXPECT_EQ(v.hessian.middleRows<3>(9).cwiseAbs().maxCoeff(), 0.0);
                EXPECT_EQ(v.hessian.middleCols<3>(9).cwiseAbs().maxCoeff(), 0.0);
            }
        }
    }
}

TEST(BacKernels, BoundaryEdgeIgnoresTheAcrossVertex) {
    const Vector3d P(0, 0, 0), Q(2, 0, 0), R(0.5, 1.5, 0);
    for (const std::int8_t s : {std::int8_t{1}, std::int8_t{-1}}) {
        // Both across vertices are arbitrary and differ, so equal results show that the kernel
        // does not read them in the boundary case.
        const BacEdgeValue a = bac_element_geometry(P, Q, R, Vector3d(7, 8, 9), s, 0.2, 1, true);
        const BacEdgeValue b = bac_element_geometry(P, Q, R, Vector3d(-1, 0, 3), s, 0.2, 1, true);
        // The triangle has area 1.5 and edge length 2, so the factor is 3 and q = 3 tan(0.2) =
        // 0.608 for s = 1.
        EXPECT_NEAR(a.q, (4 * 1.5 / 2) * std::tan(s * 0.2), 1e-14);
        EXPECT_EQ(a.q, b.q);
        EXPECT_EQ(a.gradient, b.gradient);
        EXPECT_EQ(a.hessian, b.hessian);
    }
}

TEST(BacKernels, DihedralAngleSigns) {
    const Vector3d P(0, 0, 0), Q(1, 0, 0), R(0.3, 1, 0);
    EXPECT_NEAR(bac_dihedral_angle(P, Q, R, Vector3d(0.6, -1, 0)), 0.0, 1e-15);
    const double up = bac_dihedral_angle(P, Q, R, Vector3d(0.6, -1, 0.5));
    const double down = bac_dihedral_angle(P, Q, R, Vector3d(0.6, -1, -0.5));
    // F is 1 away from the edge line and is lifted by 0.5, hence atan(0.5) = 0.4636. The checks
    // here fix the size and that up and down are opposite, not which one is positive.
    EXPECT_NEAR(std::abs(up), std::atan(0.5), 1e-14);
    EXPECT_NEAR(up, -down, 1e-15);
    // Folded completely onto the central triangle.
    EXPECT_NEAR(std::abs(bac_dihedral_angle(P, Q, R, Vector3d(0.6, 1, 0))), M_PI, 1e-12);
}

TEST(BacKernels, RestStateHasNoEnergyAndRigidMotionKeepsIt) {
    std::mt19937 rng(2);
    for (const auto boundary : {std::array<std::uint8_t, 3>{0, 0, 0}, std::array<std::uint8_t, 3>{1, 0, 1}}) {
        // With no bend the deformed state equals the one that gave the rest form, so energy and
        // gradient vanish up to rounding.
        Stencil s = random_stencil(rng, 0.0, boundary, {1, -1, 1});
        EXPECT_NEAR(bac_stencil_energy(s.x, s.rest), 0.0, 1e-20);
        EXPECT_LT(bac_stencil_gradient(s.x, s.rest).norm(), 1e-12);
        // Bent, then moved rigidly.
        s = random_stencil(rng, 0.2, boundary, {1, -1, 1});
        const double E = bac_stencil_energy(s.x, s.rest);
        EXPECT_GT(E, 0.0);
        const Eigen::Matrix3d Rot = Eigen::AngleAxisd(0.7, Vector3d(1, 2, 3).normalized()).toRotationMatrix();
        // Starts as a full copy, so the director angles are kept and only the six positions are
        // rotated and shifted.
        Vec21 moved = s.x;
        for (int i = 0; i < 6; ++i) moved.segment<3>(3 * i) = Rot * s.x.segment<3>(3 * i) + Vector3d(1, -2, 0.5);
        EXPECT_NEAR(bac_stencil_energy(moved, s.rest), E, 1e-12 * E);
    }
}

TEST(BacKernels, EnergyDerivativesInEdgeValues) {
    std::mt19937 rng(4);
    const Stencil s = random_stencil(rng, 0.3, {0, 0, 0}, {1, 1, -1});
    // Arbitrary edge values, not taken from the geometry: only the dependence of the energy on q
    // is tested here.
    const Vector3d q0(0.3, -0.2, 0.5);
    // E as a function of the edge values alone.
    auto E = [&](const Eigen::VectorXd& q) {
        // The change of the second form times the inverse metric; the energy depends on this M
        // through tr(M * M) and tr(M) squared alone. Writing it out again keeps the reference
        // apart from bac_energy_derivatives.
        const Eigen::Matrix2d M = (bac_second_form(q) - s.rest.rest_second_form) * s.rest.metric_inverse;
        const double trMM = (M * M).trace(), tr = M.trace();
        return s.rest.area * s.rest.bending_coefficient * (s.rest.mu * trMM + 0.5 * s.rest.lambda * tr * tr);
    };
    auto g = [&](const Eigen::VectorXd& q) -> Eigen::VectorXd { return bac_energy_derivatives(s.rest, q).g; };
    const BacEnergyDerivatives d = bac_energy_derivatives(s.rest, q0);
    EXPECT_LT(rel_err(d.g, fd_gradient(E, q0)), 1e-7);
    EXPECT_LT(rel_err(d.h, fd_jacobian(g, q0)), 1e-7);
    // This 3x3 Hessian has to be semidefinite by itself, since it stays in the stencil Hessian as
    // Jq H_q Jq^T.
    EXPECT_GE(min_eigenvalue(d.h), -1e-12 * d.h.norm());
}

TEST(BacKernels, StencilGradientAndHessianMatchDifferences) {
    std::mt19937 rng(8);
    const std::array<std::uint8_t, 3> boundaries[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}};
    const std::array<std::int8_t, 3> signs[] = {{1, 1, 1}, {-1, 1, -1}, {1, -1, -1}};
    // Each boundary pattern is paired with the sign pattern of the same index, so three
    // combinations are tried, not all nine.
    for (int c = 0; c < 3; ++c) {
        for (int trial = 0; trial < 4; ++trial) {
            const Stencil s = random_stencil(rng, 0.25, boundaries[c], signs[c]);
            auto E = [&](const Eigen::VectorXd& y) { return bac_stencil_energy(Vec21(y), s.rest); };
            // The difference helpers work on vectors of dynamic size, so each point is converted
            // to the fixed 21 entries first.
            auto G = [&](const Eigen::VectorXd& y) -> Eigen::VectorXd { return bac_stencil_gradient(Vec21(y), s.rest); };
            const Eigen::VectorXd x = s.x;
            EXPECT_LT(rel_err(bac_stencil_gradient(s.x, s.rest), fd_gradient(E, x)), 1e-6);
            const Mat21 H = bac_stencil_hessian(s.x, s.rest, false);
            // This differences the analytic gradient, which the check just above has compared with
            // the energy.
            EXPECT_LT(rel_err(H, fd_jacobian(G, x)), 1e-6);
            EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-10 * H.norm());
        }
    }
}

TEST(BacKernels, DirectorAngleTurnsOppositeWaysInTheTwoTrianglesOfAnEdge) {
    // Triangles (0, 1, 2) and (2, 1, 3) share the edge (1, 2): local edge 0 of
    // both, seen in opposite order, so with opposite signs.
    const Vector3d X0(0, 0, 0), X1(1, 0, 0), X2(0, 1, 0), X3(1, 1, 0.2);
    const double da = 0.05;
    // Both triangles get the edge as (X1, X2), with the opposite and the across vertex swapped and
    // the sign reversed.
    const BacEdgeValue t0 = bac_element_geometry(X1, X2, X0, X3, 1, 0.0, 0, false);
    const BacEdgeValue t0a = bac_element_geometry(X1, X2, X0, X3, 1, da, 0, false);
    const BacEdgeValue t1 = bac_element_geometry(X1, X2, X3, X0, -1, 0.0, 0, false);
    const BacEdgeValue t1a = bac_element_geometry(X1, X2, X3, X0, -1, da, 0, false);
    // The angle in the tangent is s * alpha plus half the dihedral angle. Subtracting the value at
    // alpha = 0 removes the fold, which leaves +0.05 in one triangle and -0.05 in the other.
    EXPECT_NEAR(std::atan(t0a.tan_phi) - std::atan(t0.tan_phi), da, 1e-14);
    EXPECT_NEAR(std::atan(t1a.tan_phi) - std::atan(t1.tan_phi), -da, 1e-14);
}

TEST(BacKernels, DegenerateAreaHasNoAreaDerivatives) {
    const Vector3d P(0, 0, 0), Q(1, 0, 0), R(2, 0, 0);  // collinear: A = 0
    // The unit normal is undefined at zero area, so the area gradient has to come back as zero
    // instead of a division by zero. With A = 0, q is 0 for any finite tangent, and the Hessian
    // must stay finite.
    const BacEdgeValue v = bac_element_geometry(P, Q, R, Vector3d(0, 0, 0), 1, 0.3, 1, true);
    EXPECT_EQ(v.area, 0.0);
    EXPECT_EQ(v.grad_area, Vec12::Zero());
    EXPECT_EQ(v.q, 0.0);
    EXPECT_TRUE(v.hessian.allFinite());
}

TEST(BacKernels, ProjectedStencilHessianIsPositiveSemidefinite) {
    std::mt19937 rng(12);
    const std::array<std::uint8_t, 3> boundaries[] = {{0, 0, 0}, {1, 0, 1}};
    for (const auto& b : boundaries) {
        for (int trial = 0; trial < 10; ++trial) {
            const Stencil s = random_stencil(rng, 0.4, b, {1, -1, 1});
            const Mat21 H = bac_stencil_hessian(s.x, s.rest, true);
            EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-10 * H.norm());
            // Large bends make the curvature terms indefinite, so it is the projection that has to
            // keep the smallest eigenvalue at zero or above, up to rounding.
            EXPECT_GE(min_eigenvalue(H), -1e-10 * H.norm());
        }
    }
    // At rest every g_k is zero: only Jq H_q Jq^T remains, and both modes agree.
    const Stencil rest = random_stencil(rng, 0.0, {0, 0, 0}, {1, 1, 1});
    // This x is the configuration the rest form was computed from, so the energy has no slope in q
    // and the projection has nothing to cut off.
    const Mat21 exact = bac_stencil_hessian(rest.x, rest.rest, false);
    const Mat21 projected = bac_stencil_hessian(rest.x, rest.rest, true);
    EXPECT_LT(rel_err(projected, exact), 1e-12);
}

}  // namespace
}  // namespace quoril::shells
