/*
 * Computes squared point-line, line-line and point-plane distance derivatives, sorts a point into
 * the triangle feature nearest to it, and dispatches edge-edge pairs by region. Derivatives are
 * first taken in two or three difference vectors, where the formulas are short, and a constant
 * coefficient table then carries them to the stencil points by the chain rule. Region-specific
 * results are placed into the full 12-entry layout (a0, a1, b0, b1), with zeros for points that
 * take no part. The region is an input to the edge-edge functions, so the distance, gradient and
 * Hessian of one pair must be asked for with the same region. The functions keep no state between
 * calls.
 */
#include "contact/distance_kernels.hpp"

#include <cmath>

namespace quoril::contact {

namespace {

using Mat3 = Eigen::Matrix3d;

// The distances are functions of a few difference vectors (variables), each a
// signed sum of the stencil points: variable k = sum_j C[k][j] point_j. These
// carry variable-space derivatives over to the points.
template <int V, int P>
inline void pull_back_gradient(const double (&C)[V][P], const Eigen::Matrix<double, 3 * V, 1>& gv,
                               Eigen::Matrix<double, 3 * P, 1>& out) {
    // Chain rule: the block of point j is the sum over k of C[k][j] times the gradient of variable
    // k. With kPointLine, column 1 is (1, -1), so e0 receives gr - ge. Each table row sums to
    // zero, so the point blocks cancel up to round-off, as they must for a distance that ignores
    // translation.
    for (int j = 0; j < P; ++j) {
        Vec3 s = Vec3::Zero();
        for (int k = 0; k < V; ++k)
            if (C[k][j] != 0.0) s += C[k][j] * gv.template segment<3>(3 * k);
        out.template segment<3>(3 * j) = s;
    }
}

// Upper blocks from the variable Hessian, then the upper triangle mirrored, so
// the result is exactly symmetric.
template <int V, int P>
inline void pull_back_hessian(const double (&C)[V][P], const Eigen::Matrix<double, 3 * V, 3 * V>& Hv,
                              Eigen::Matrix<double, 3 * P, 3 * P>& out) {
    // Block (j, l) is the sum over k and m of C[k][j] C[m][l] Hv(k, m). Both sums run over the
    // full range, so Hv must arrive with its lower blocks filled too, not just its upper triangle.
    for (int j = 0; j < P; ++j) {
        for (int l = j; l < P; ++l) {
            Mat3 B = Mat3::Zero();
            for (int k = 0; k < V; ++k) {
                if (C[k][j] == 0.0) continue;
                for (int m = 0; m < V; ++m) {
                    if (C[m][l] == 0.0) continue;
                    B += (C[k][j] * C[m][l]) * Hv.template block<3, 3>(3 * k, 3 * m);
                }
            }
            out.template block<3, 3>(3 * j, 3 * l) = B;
        }
    }
    // Diagonal blocks were computed whole, and round-off may leave their two halves slightly
    // different; copying the upper half over the lower settles that as well as filling the blocks
    // below the diagonal.
    for (int c = 0; c < 3 * P; ++c)
        for (int r = c + 1; r < 3 * P; ++r) out(r, c) = out(c, r);
}

// f(u, v, w) = (w . n)^2 / |n|^2 with n = u x v (passed in, as the caller
// forms it): the squared distance of w from the plane spanned by u and v.
// Variables in the order (u, v, w).
inline void triple_gradient(const Vec3& u, const Vec3& v, const Vec3& w, const Vec3& n, Vec9& g) {
    // With s = w . n and N = |n|^2, f = s^2 / N is differentiated through s and N; N does not
    // depend on w, so the last block has one term. N must be non-zero, so u and v may not be
    // parallel. For u = (1,0,0), v = (0,1,0), w = (0,0,2): s = 2, N = 1, a = 4, b = -4; the u
    // block is 4 (2,0,0) - 8 (1,0,0) = 0 and the w block is (0,0,4), the slope of w_z^2.
    const double N = n.squaredNorm();
    const double s = w.dot(n);
    const double invN = 1.0 / N;
    const double a = 2.0 * s * invN;      // df/ds
    const double b = -s * s * invN * invN;  // df/dN
    g.segment<3>(0) = a * v.cross(w) + b * 2.0 * v.cross(n);
    g.segment<3>(3) = a * w.cross(u) + b * 2.0 * n.cross(u);
    g.segment<3>(6) = a * n;
}

// Accumulates into H, so the target block must already hold a value. [a]x is the matrix for which
// [a]x y = a x y.
inline void add_skew(Mat9& H, int r0, int c0, const Vec3& a, double f) {
    // f [a]x into the 3x3 block at (r0, c0).
    H(r0 + 0, c0 + 1) -= f * a.z();
    H(r0 + 0, c0 + 2) += f * a.y();
    H(r0 + 1, c0 + 0) += f * a.z();
    H(r0 + 1, c0 + 2) -= f * a.x();
    H(r0 + 2, c0 + 0) -= f * a.y();
    H(r0 + 2, c0 + 1) += f * a.x();
}

// Works on the upper triangle alone until the last loop mirrors it. Like the gradient, it divides
// by |n|^2 and needs u and v not parallel.
inline void triple_hessian(const Vec3& u, const Vec3& v, const Vec3& w, const Vec3& n, Mat9& H) {
    const double N = n.squaredNorm();
    const double s = w.dot(n);
    const double invN = 1.0 / N;
    const double invN2 = invN * invN;

    // First derivatives of s and N, each stacked in the order (u, v, w); the trailing zeros of gN
    // say that N is independent of w.
    Vec9 gs, gN;
    gs << v.cross(w), w.cross(u), n;
    gN << 2.0 * v.cross(n), 2.0 * n.cross(u), 0.0, 0.0, 0.0;

    // f = s^2 / N:
    // H = 2/N gs gs^T - 2s/N^2 (gs gN^T + gN gs^T) + 2s^2/N^3 gN gN^T
    //     + 2s/N Hs - s^2/N^2 HN.
    const double a = 2.0 * invN;
    const double b = -2.0 * s * invN2;
    const double c = 2.0 * s * s * invN2 * invN;
    // Assigns rather than adds, which initialises the upper triangle for the += steps below; H
    // need not be zeroed by the caller.
    for (int j = 0; j < 9; ++j)
        for (int i = 0; i <= j; ++i)
            H(i, j) = a * gs[i] * gs[j] + b * (gs[i] * gN[j] + gN[i] * gs[j]) + c * gN[i] * gN[j];

    // s is trilinear: (u, v) = -[w]x, (u, w) = [v]x, (v, w) = -[u]x.
    const double fs = 2.0 * s * invN;
    // These three blocks lie wholly above the diagonal, so each is written in full and its
    // transpose comes from the final mirror. s is linear in each variable, so Hs has no diagonal
    // blocks.
    add_skew(H, 0, 3, w, -fs);
    add_skew(H, 0, 6, v, fs);
    add_skew(H, 3, 6, u, -fs);

    // N = |u|^2 |v|^2 - (u . v)^2.
    const double fN = -s * s * invN2;
    const double uv = u.dot(v), uu = u.squaredNorm(), vv = v.squaredNorm();
    // Adds -s^2/N^2 times the Hessian of N. The uu and vv blocks straddle the diagonal and take i
    // <= j, while the uv block lies above it and needs all nine entries.
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i <= j; ++i) {
            const double id = (i == j) ? 1.0 : 0.0;
            H(i, j) += fN * (2.0 * vv * id - 2.0 * v[i] * v[j]);
            H(3 + i, 3 + j) += fN * (2.0 * uu * id - 2.0 * u[i] * u[j]);
        }
        for (int i = 0; i < 3; ++i) {
            const double id = (i == j) ? 1.0 : 0.0;
            H(i, 3 + j) += fN * (4.0 * u[i] * v[j] - 2.0 * v[i] * u[j] - 2.0 * uv * id);
        }
    }
    // Must stay last: earlier steps leave the lower triangle unset, and pull_back_hessian reads
    // it.
    for (int j = 0; j < 9; ++j)
        for (int i = j + 1; i < 9; ++i) H(i, j) = H(j, i);
}

// Point-line in the variables r = e0 - p, e = e1 - e0:
// f = |r x e|^2 / |e|^2 = |r|^2 - (r . e)^2 / |e|^2.
inline void point_line_var_gradient(const Vec3& r, const Vec3& e, Vec3& gr, Vec3& ge) {
    // Uses the cross product form of f, with e of non-zero length. For r = (0,3,0) and e =
    // (2,0,0), c = (0,0,-6) and f = 36 / 4 = 9; gr = (0,6,0), and the two parts of ge, (9,0,0) and
    // (9,0,0), cancel because stretching the line along itself leaves the distance alone.
    const Vec3 c = r.cross(e);
    const double invL = 1.0 / e.squaredNorm();
    gr = 2.0 * invL * e.cross(c);
    ge = 2.0 * invL * c.cross(r) - (2.0 * c.squaredNorm() * invL * invL) * e;
}

// Differentiates the dot product form |r|^2 - a^2 / |e|^2 with a = r . e. Hre has rows in r and
// columns in e, hence er = e r^T there and the transpose in the lower block.
inline void point_line_var_hessian(const Vec3& r, const Vec3& e, Eigen::Matrix<double, 6, 6>& H) {
    const double invL = 1.0 / e.squaredNorm();
    const double a = r.dot(e);
    const Mat3 I = Mat3::Identity();
    const Mat3 ee = e * e.transpose();
    const Mat3 er = e * r.transpose();
    const Mat3 Hrr = 2.0 * I - 2.0 * invL * ee;
    const Mat3 Hre = -2.0 * invL * (er + a * I) + 4.0 * a * invL * invL * ee;
    const Mat3 Hee = -2.0 * invL * (r * r.transpose()) + 4.0 * a * invL * invL * (er + er.transpose()) +
                     2.0 * a * a * invL * invL * I - 8.0 * a * a * invL * invL * invL * ee;
    H.block<3, 3>(0, 0) = Hrr;
    H.block<3, 3>(0, 3) = Hre;
    H.block<3, 3>(3, 0) = Hre.transpose();
    H.block<3, 3>(3, 3) = Hee;
}

// Variable coefficients per point.
// point-line (p, e0, e1): r = e0 - p, e = e1 - e0.
constexpr double kPointLine[2][3] = {{-1.0, 1.0, 0.0}, {0.0, -1.0, 1.0}};
// line-line (a0, a1, b0, b1): u = a1 - a0, v = b1 - b0, w = b0 - a0.
constexpr double kLineLine[3][4] = {{-1.0, 1.0, 0.0, 0.0}, {0.0, 0.0, -1.0, 1.0}, {-1.0, 0.0, 1.0, 0.0}};
// point-plane (p, t0, t1, t2): u = t1 - t0, v = t2 - t0, w = p - t0.
constexpr double kPointPlane[3][4] = {{0.0, -1.0, 1.0, 0.0}, {0.0, -1.0, 0.0, 1.0}, {1.0, -1.0, 0.0, 0.0}};
// edge cross product (a0, a1, b0, b1): u = a1 - a0, v = b1 - b0.
constexpr double kEdgeCross[2][4] = {{-1.0, 1.0, 0.0, 0.0}, {0.0, 0.0, -1.0, 1.0}};

// Point-line pieces of an edge-edge region: the point's DOF block and the
// line ends' blocks, in units of 3.
struct PointLineSlots {
    int p, e0, e1;
};

// Meant for the four point-line regions: the default stands for a1_edge_b, so a point-point or
// line-line region passed here would silently get its slots.
inline PointLineSlots point_line_slots(EdgeEdgeRegion region) {
    switch (region) {
        case EdgeEdgeRegion::b0_edge_a: return {2, 0, 1};
        case EdgeEdgeRegion::b1_edge_a: return {3, 0, 1};
        case EdgeEdgeRegion::a0_edge_b: return {0, 2, 3};
        default: return {1, 2, 3};  // a1_edge_b
    }
}

// Regions 0-3: the a-side and b-side point slots.
inline void point_point_slots(EdgeEdgeRegion region, int& x, int& y) {
    // Reads the region number as two bits: bit 1 picks a0 or a1, bit 0 picks b0 or b1. Region 2
    // gives x = 1 and y = 2, the pair (a1, b0), so the enum's numbering must keep this pattern.
    const auto r = static_cast<std::uint32_t>(region);
    x = (r & 2u) ? 1 : 0;
    y = (r & 1u) ? 3 : 2;
}

// Numbers above 7 become edge_edge, so the distance, gradient and Hessian all treat them as
// line-line.
inline EdgeEdgeRegion normalised(EdgeEdgeRegion region) {
    return static_cast<std::uint32_t>(region) > 7u ? EdgeEdgeRegion::edge_edge : region;
}

}  // namespace

double difference_of_products(double a, double b, double c, double d) {
    const double cd = c * d;
    const double err = std::fma(-c, d, cd);
    return std::fma(a, b, -cd) + err;
}

namespace {

// Expresses p - start of each edge as sigma e + h b plus a part along n, which drops out. A point
// beside an edge (sigma inside (0, 1), h >= 0) belongs to that edge; otherwise the sigmas of the
// two edges meeting at a corner decide, and what remains is interior. If n is zero the sigmas are
// NaN, the comparisons fail and the result is interior.
[[gnu::always_inline]] inline PointTriangleRegion classify(const Vec3& p, const Vec3& t0, const Vec3& t1,
                                                           const Vec3& t2, const Vec3& n) {
    const Vec3* starts[3] = {&t0, &t1, &t2};
    const Vec3* ends[3] = {&t1, &t2, &t0};
    double sigma[3];
    for (int k = 0; k < 3; ++k) {
        const Vec3 e = *ends[k] - *starts[k];
        const Vec3 b = e.cross(n);  // in plane, away from the triangle
        const Vec3 r = p - *starts[k];
        const double ee = e.dot(e), eb = e.dot(b), bb = b.dot(b);
        const double er = e.dot(r), br = b.dot(r);
        // Solves the 2x2 normal equations for sigma and h. For the triangle (0,0,0), (1,0,0),
        // (0,1,0) with n = (0,0,1) and p = (0.5,-1,1), edge 0 has b = (0,-1,0), giving sigma = 0.5
        // and h = 1: edge01, whatever the height of p.
        const double inv_det = 1.0 / (ee * bb - eb * eb);
        sigma[k] = (bb * er - eb * br) * inv_det;
        const double h = (ee * br - eb * er) * inv_det;
        // The cast relies on edge01, edge12 and edge20 being numbered 3, 4 and 5. Taking h = 0
        // here puts a point straight above an edge with the edge, not the interior.
        if (sigma[k] > 0.0 && sigma[k] < 1.0 && h >= 0.0) return static_cast<PointTriangleRegion>(3 + k);
    }
    // Corner 0 starts edge 0 and ends edge 2, so p lies past it when it is before the start of one
    // and beyond the end of the other. Reaching this point means the loop ran through, so all
    // three sigmas are set.
    if (sigma[0] <= 0.0 && sigma[2] >= 1.0) return PointTriangleRegion::vertex0;
    if (sigma[1] <= 0.0 && sigma[0] >= 1.0) return PointTriangleRegion::vertex1;
    if (sigma[2] <= 0.0 && sigma[1] >= 1.0) return PointTriangleRegion::vertex2;
    return PointTriangleRegion::interior;
}

}  // namespace

PointTriangleRegion point_triangle_distance_type(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2) {
    return classify(p, t0, t1, t2, triangle_normal(t0, t1, t2));
}

PointTriangleRegion point_triangle_closest_feature(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2,
                                                   double& d2) {
    const Vec3 n = triangle_normal(t0, t1, t2);
    // The same n serves the classification and the plane distance, so it is formed once.
    const PointTriangleRegion r = classify(p, t0, t1, t2, n);
    switch (r) {
        case PointTriangleRegion::vertex0: d2 = point_point_distance(p, t0); break;
        case PointTriangleRegion::vertex1: d2 = point_point_distance(p, t1); break;
        case PointTriangleRegion::vertex2: d2 = point_point_distance(p, t2); break;
        case PointTriangleRegion::edge01: d2 = point_line_distance(p, t0, t1); break;
        case PointTriangleRegion::edge12: d2 = point_line_distance(p, t1, t2); break;
        case PointTriangleRegion::edge20: d2 = point_line_distance(p, t2, t0); break;
        default: d2 = point_plane_distance(p, t0, n);
    }
    return r;
}

void point_line_distance_gradient(const Vec3& p, const Vec3& e0, const Vec3& e1, Vec9& out) {
    // The pull-back with kPointLine written out by hand.
    Vec3 gr, ge;
    point_line_var_gradient(e0 - p, e1 - e0, gr, ge);
    out.segment<3>(0) = -gr;
    out.segment<3>(3) = gr - ge;
    out.segment<3>(6) = ge;
}

// Needs edges that are not parallel, since the formula divides by |u x v|^2; other configurations
// go through the point-point or point-line regions.
void line_line_distance_gradient(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, Vec12& out) {
    Vec9 gv;
    const Vec3 u = a1 - a0, v = b1 - b0;
    triple_gradient(u, v, b0 - a0, u.cross(v), gv);
    pull_back_gradient<3, 4>(kLineLine, gv, out);
}

void point_plane_distance_gradient(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2, Vec12& out) {
    Vec9 gv;
    const Vec3 u = t1 - t0, v = t2 - t0;
    triple_gradient(u, v, p - t0, plane_normal(u, v), gv);
    pull_back_gradient<3, 4>(kPointPlane, gv, out);
}

void point_line_distance_hessian(Mat9& out, double px, double py, double pz, double e0x, double e0y, double e0z,
                                 double e1x, double e1y, double e1z) {
    const Vec3 p(px, py, pz), e0(e0x, e0y, e0z), e1(e1x, e1y, e1z);
    Eigen::Matrix<double, 6, 6> Hv;
    point_line_var_hessian(e0 - p, e1 - e0, Hv);
    pull_back_hessian<2, 3>(kPointLine, Hv, out);
}

void line_line_distance_hessian(Mat12& out, double a0x, double a0y, double a0z, double a1x, double a1y, double a1z,
                                double b0x, double b0y, double b0z, double b1x, double b1y, double b1z) {
    const Vec3 a0(a0x, a0y, a0z), a1(a1x, a1y, a1z), b0(b0x, b0y, b0z), b1(b1x, b1y, b1z);
    Mat9 Hv;
    const Vec3 u = a1 - a0, v = b1 - b0;
    triple_hessian(u, v, b0 - a0, u.cross(v), Hv);
    pull_back_hessian<3, 4>(kLineLine, Hv, out);
}

void point_plane_distance_hessian(Mat12& out, double px, double py, double pz, double t0x, double t0y, double t0z,
                                  double t1x, double t1y, double t1z, double t2x, double t2y, double t2z) {
    const Vec3 p(px, py, pz), t0(t0x, t0y, t0z), t1(t1x, t1y, t1z), t2(t2x, t2y, t2z);
    Mat9 Hv;
    const Vec3 u = t1 - t0, v = t2 - t0;
    triple_hessian(u, v, p - t0, plane_normal(u, v), Hv);
    pull_back_hessian<3, 4>(kPointPlane, Hv, out);
}

double edge_edge_distance(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, EdgeEdgeRegion region) {
    switch (normalised(region)) {
        case EdgeEdgeRegion::a0_b0: return point_point_distance(a0, b0);
        case EdgeEdgeRegion::a0_b1: return point_point_distance(a0, b1);
        case EdgeEdgeRegion::a1_b0: return point_point_distance(a1, b0);
        case EdgeEdgeRegion::a1_b1: return point_point_distance(a1, b1);
        case EdgeEdgeRegion::b0_edge_a: return point_line_distance(b0, a0, a1);
        case EdgeEdgeRegion::b1_edge_a: return point_line_distance(b1, a0, a1);
        case EdgeEdgeRegion::a0_edge_b: return point_line_distance(a0, b0, b1);
        case EdgeEdgeRegion::a1_edge_b: return point_line_distance(a1, b0, b1);
        default: return line_line_distance(a0, a1, b0, b1);
    }
}

void edge_edge_distance_gradient(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1,
                                 EdgeEdgeRegion region, Vec12& out) {
    region = normalised(region);
    const Vec3* pts[4] = {&a0, &a1, &b0, &b1};
    const auto r = static_cast<std::uint32_t>(region);
    if (r <= 3u) {
        // Just two of the four blocks are written below, so the others must be cleared first.
        out.setZero();
        int x, y;
        point_point_slots(region, x, y);
        const Vec3 d = 2.0 * (*pts[x] - *pts[y]);
        out.segment<3>(3 * x) = d;
        out.segment<3>(3 * y) = -d;
    } else if (r <= 7u) {
        out.setZero();
        const PointLineSlots s = point_line_slots(region);
        Vec9 g;
        point_line_distance_gradient(*pts[s.p], *pts[s.e0], *pts[s.e1], g);
        out.segment<3>(3 * s.p) = g.segment<3>(0);
        out.segment<3>(3 * s.e0) = g.segment<3>(3);
        out.segment<3>(3 * s.e1) = g.segment<3>(6);
    } else {
        line_line_distance_gradient(a0, a1, b0, b1, out);
    }
}

void edge_edge_region_distance_hessian(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1,
                                       EdgeEdgeRegion region, Mat12& out) {
    region = normalised(region);
    const auto r = static_cast<std::uint32_t>(region);
    if (r <= 3u) {
        out.setZero();
        int x, y;
        point_point_slots(region, x, y);
        for (int c = 0; c < 3; ++c) {
            out(3 * x + c, 3 * x + c) = 2.0;
            out(3 * y + c, 3 * y + c) = 2.0;
            out(3 * x + c, 3 * y + c) = -2.0;
            out(3 * y + c, 3 * x + c) = -2.0;
        }
    } else if (r <= 7u) {
        out.setZero();
        const Vec3* pts[4] = {&a0, &a1, &b0, &b1};
        const PointLineSlots s = point_line_slots(region);
        Mat9 H;
        point_line_distance_hessian(*pts[s.p], *pts[s.e0], *pts[s.e1], H);
        const int slot[3] = {s.p, s.e0, s.e1};
        // Spreads the 3x3 grid of blocks to the chosen points. For b1_edge_a the slots are (3, 0,
        // 1), so the block pairing p with e0 lands at rows 9-11, columns 0-2.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) out.block<3, 3>(3 * slot[i], 3 * slot[j]) = H.block<3, 3>(3 * i, 3 * j);
    } else {
        line_line_distance_hessian(a0, a1, b0, b1, out);
    }
}

// Gradient of |u x v|^2, which vanishes for parallel edges. Nothing is divided by it here, so
// parallel edges give finite results.
void edge_edge_cross_norm2_gradient(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, Vec12& out) {
    const Vec3 u = a1 - a0, v = b1 - b0;
    const Vec3 n = u.cross(v);
    Eigen::Matrix<double, 6, 1> gv;
    gv << 2.0 * v.cross(n), 2.0 * n.cross(u);
    pull_back_gradient<2, 4>(kEdgeCross, gv, out);
}

void edge_edge_cross_norm2_hessian(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1, Mat12& out) {
    const Vec3 u = a1 - a0, v = b1 - b0;
    const Mat3 I = Mat3::Identity();
    Eigen::Matrix<double, 6, 6> Hv;
    Hv.block<3, 3>(0, 0) = 2.0 * v.squaredNorm() * I - 2.0 * v * v.transpose();
    Hv.block<3, 3>(3, 3) = 2.0 * u.squaredNorm() * I - 2.0 * u * u.transpose();
    const Mat3 Huv = 4.0 * u * v.transpose() - 2.0 * v * u.transpose() - 2.0 * u.dot(v) * I;
    // Both off-diagonal blocks are needed because pull_back_hessian reads the whole variable
    // Hessian.
    Hv.block<3, 3>(0, 3) = Huv;
    Hv.block<3, 3>(3, 0) = Huv.transpose();
    pull_back_hessian<2, 4>(kEdgeCross, Hv, out);
}

}  // namespace quoril::contact
