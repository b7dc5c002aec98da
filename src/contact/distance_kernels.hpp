#pragma once
// Pure geometric kernels of contact: closest-feature classification of
// point-triangle and edge-edge pairs, and the squared distances, gradients
// and Hessians every contact stencil reduces to. Every distance here is
// squared; nothing takes a square root. All kernels are reentrant, allocate
// nothing, never throw and write every entry of their output.
//
// DOF order of a gradient or Hessian is the order the kernel lists its
// points, three coordinates per point. Degenerate input (a zero-length line,
// parallel lines, a collinear triangle) is not guarded: it yields non-finite
// values through the arithmetic.

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "geometry/mat3_kernels.hpp"

namespace quoril::contact {

using Vec3 = Eigen::Vector3d;
using Vec12 = Eigen::Matrix<double, 12, 1>;
using Mat12 = Eigen::Matrix<double, 12, 12>;

// Feature of triangle (t0, t1, t2) closest to a point.
enum class PointTriangleRegion : std::int32_t {
    vertex0 = 0,   // |p - t0|^2
    vertex1 = 1,   // |p - t1|^2
    vertex2 = 2,   // |p - t2|^2
    edge01 = 3,    // p to the line through t0, t1
    edge12 = 4,    // p to the line through t1, t2
    edge20 = 5,    // p to the line through t2, t0
    interior = 6,  // p to the plane of the triangle
};

// Closest features of edges a = (a0, a1) and b = (b0, b1). Every kernel
// treats a value above 7 as edge_edge.
enum class EdgeEdgeRegion : std::uint32_t {
    a0_b0 = 0,
    a0_b1 = 1,
    a1_b0 = 2,
    a1_b1 = 3,
    b0_edge_a = 4,  // b0 to the line through a0, a1
    b1_edge_a = 5,
    a0_edge_b = 6,  // a0 to the line through b0, b1
    a1_edge_b = 7,
    edge_edge = 8,  // line through a0, a1 to line through b0, b1
};

// The closest-feature case an edge-edge stencil record keeps.
using EdgeEdgeCase = EdgeEdgeRegion;

// a b - c d to within 1.5 ulps: the rounding error of c d, recovered
// exactly by a fused multiply-add, is added back after the subtraction.
// Out of line, as thin triangles are rare.
[[gnu::cold, gnu::noinline]] double difference_of_products(double a, double b, double c, double d);

// Below this sin^2 of the angle between u and v the plain cross product has
// lost too many digits (it keeps about rounding / sin of its direction) to
// serve as a plane's normal.
inline constexpr double kThinPlane = 1e-4;

// The normal u x v of the plane spanned by u and v. For a thin triangle the
// plain product tilts the plane, so that a point just above the triangle
// seems far from it (or a point beside it close); there each component is
// formed to a few ulps, and the plane distance keeps the digits of the
// coordinates.
inline Vec3 plane_normal(const Vec3& u, const Vec3& v) {
    // Scalars rather than a Vec3 on both paths: the result stays in registers.
    double x = u.y() * v.z() - u.z() * v.y();
    double y = u.z() * v.x() - u.x() * v.z();
    double z = u.x() * v.y() - u.y() * v.x();
    if (x * x + y * y + z * z < kThinPlane * (u.squaredNorm() * v.squaredNorm())) [[unlikely]] {
        x = difference_of_products(u.y(), v.z(), u.z(), v.y());
        y = difference_of_products(u.z(), v.x(), u.x(), v.z());
        z = difference_of_products(u.x(), v.y(), u.y(), v.x());
    }
    return {x, y, z};
}

// The normal of triangle (t0, t1, t2) that its classification and plane
// distance use: plane_normal of t1 - t0 and t2 - t0.
inline Vec3 triangle_normal(const Vec3& t0, const Vec3& t1, const Vec3& t2) {
    return plane_normal(t1 - t0, t2 - t0);
}

// Classifies by the in-plane least-squares coordinates of p against each
// edge; measures no distance. A collinear triangle (n = 0) gives interior,
// since every comparison with NaN fails.
PointTriangleRegion point_triangle_distance_type(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2);

// point_triangle_distance_type, with the squared distance of its region in
// d2 (vertex, line of the edge, or plane, as the narrowphase measures it),
// both from one normal of the triangle.
PointTriangleRegion point_triangle_closest_feature(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2,
                                                   double& d2);

// --- the base squared distances ---------------------------------------------

inline double point_point_distance(const Vec3& a, const Vec3& b) { return (a - b).squaredNorm(); }

// |(e0 - p) x (e1 - p)|^2 / |e1 - e0|^2, formed as |(e0 - p) x (e1 - e0)|^2 /
// |e1 - e0|^2: the same value, but a short edge far from p would otherwise
// be measured through the product of two long, nearly parallel vectors.
inline double point_line_distance(const Vec3& p, const Vec3& e0, const Vec3& e1) {
    const Vec3 e = e1 - e0;
    return (e0 - p).cross(e).squaredNorm() / e.squaredNorm();
}

// ((b0 - a0) . n)^2 / |n|^2, n = (a1 - a0) x (b1 - b0).
inline double line_line_distance(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1) {
    const Vec3 n = (a1 - a0).cross(b1 - b0);
    const double s = (b0 - a0).dot(n);
    return s * s / n.squaredNorm();
}

// ((p - t0) . n)^2 / |n|^2 for the normal n of a plane through t0.
inline double point_plane_distance(const Vec3& p, const Vec3& t0, const Vec3& n) {
    const double s = (p - t0).dot(n);
    return s * s / n.squaredNorm();
}

// ((p - t0) . n)^2 / |n|^2, n = (t1 - t0) x (t2 - t0) (triangle_normal).
inline double point_plane_distance(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2) {
    return point_plane_distance(p, t0, triangle_normal(t0, t1, t2));
}

// Exact gradients, DOF order (p, e0, e1), (a0, a1, b0, b1), (p, t0, t1, t2).
void point_line_distance_gradient(const Vec3& p, const Vec3& e0, const Vec3& e1, Vec9& out);
void line_line_distance_gradient(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, Vec12& out);
void point_plane_distance_gradient(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2, Vec12& out);

// Exact Hessians of the three base distances, coordinates as scalars.
// Exactly symmetric, never projected.
void point_line_distance_hessian(Mat9& out, double px, double py, double pz, double e0x, double e0y, double e0z,
                                 double e1x, double e1y, double e1z);
void line_line_distance_hessian(Mat12& out, double a0x, double a0y, double a0z, double a1x, double a1y, double a1z,
                                double b0x, double b0y, double b0z, double b1x, double b1y, double b1z);
void point_plane_distance_hessian(Mat12& out, double px, double py, double pz, double t0x, double t0y, double t0z,
                                  double t1x, double t1y, double t1z, double t2x, double t2y, double t2z);

inline void point_line_distance_hessian(const Vec3& p, const Vec3& e0, const Vec3& e1, Mat9& out) {
    point_line_distance_hessian(out, p.x(), p.y(), p.z(), e0.x(), e0.y(), e0.z(), e1.x(), e1.y(), e1.z());
}
inline void line_line_distance_hessian(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, Mat12& out) {
    line_line_distance_hessian(out, a0.x(), a0.y(), a0.z(), a1.x(), a1.y(), a1.z(), b0.x(), b0.y(), b0.z(), b1.x(),
                               b1.y(), b1.z());
}
inline void point_plane_distance_hessian(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2, Mat12& out) {
    point_plane_distance_hessian(out, p.x(), p.y(), p.z(), t0.x(), t0.y(), t0.z(), t1.x(), t1.y(), t1.z(), t2.x(),
                                 t2.y(), t2.z());
}

// --- edge-edge pairs by region ------------------------------------------------

double edge_edge_distance(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, EdgeEdgeRegion region);

// Entries of points the region does not involve are 0.
void edge_edge_distance_gradient(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1,
                                 EdgeEdgeRegion region, Vec12& out);

// The 12x12 distance Hessian of the region: +-2 I blocks on the two points
// of a point-point region, the point-line Hessian placed on its three points,
// or the line-line Hessian.
void edge_edge_region_distance_hessian(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1,
                                       EdgeEdgeRegion region, Mat12& out);

// c = |(a1 - a0) x (b1 - b0)|^2, the argument of the parallel-edge
// mollifier, with its exact gradient and Hessian in the order (a0, a1, b0, b1).
inline double edge_edge_cross_norm2(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1) {
    return (a1 - a0).cross(b1 - b0).squaredNorm();
}
void edge_edge_cross_norm2_gradient(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, Vec12& out);
void edge_edge_cross_norm2_hessian(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, Mat12& out);

}  // namespace quoril::contact
