#include "contact/barrier_hessian_kernels.hpp"

#include <cmath>

#include "contact/barrier_function.hpp"

namespace quoril::contact {

namespace {

// Point coefficients of the local coordinates (z0, z1, z2): row j is
// (dz0, dz1, dz2) / d(point j) at fixed alpha, beta, gamma.
inline void local_map(bool edge_edge, double alpha, double beta, double gamma, double T[4][3]) {
    if (edge_edge) {
        const double rows[4][3] = {
            {-1.0, alpha, beta - 1.0}, {1.0, -alpha, -beta}, {0.0, -1.0, gamma + 1.0}, {0.0, 1.0, -gamma}};
        for (int j = 0; j < 4; ++j)
            for (int m = 0; m < 3; ++m) T[j][m] = rows[j][m];
    } else {
        const double rows[4][3] = {
            {0.0, 0.0, 1.0}, {1.0, -alpha, -beta}, {-1.0, alpha - 1.0, beta + gamma - 1.0}, {0.0, 1.0, -gamma}};
        for (int j = 0; j < 4; ++j)
            for (int m = 0; m < 3; ++m) T[j][m] = rows[j][m];
    }
}

inline void append_pair(BarrierEigensystem& out, const double T[4][3], double value, const Vec3& y0, const Vec3& y1,
                        const Vec3& y2) {
    auto& q = out.eigenvectors[out.count];
    for (int j = 0; j < 4; ++j)
        for (int c = 0; c < 3; ++c) q[3 * j + c] = T[j][0] * y0[c] + T[j][1] * y1[c] + T[j][2] * y2[c];
    out.eigenvalues[out.count] = value;
    ++out.count;
}

bool point_plane_system(const Vec3& u, const Vec3& v, const Vec3& w, bool edge_edge, bool all_pairs,
                        BarrierEigensystem& out, double scale, double dhat2, double offset) {
    out.count = 0;
    const Vec3 n = plane_normal(u, v);
    const double nn = n.squaredNorm();
    const double uu = u.squaredNorm();
    if (!(nn > v.squaredNorm() * (1e-8 * uu))) return false;

    const double wdn = w.dot(n);
    const double d = wdn * wdn / nn;
    const double s = d - offset;
    if (!(s > 0.0 && s < dhat2)) return true;

    const BarrierValues bv = barrier_values(s, dhat2);
    const double g = -2.0 * scale * bv.d1;

    // At the current configuration z0 = u, z1 = v - alpha u and z2 = w - beta
    // u - gamma v are mutually orthogonal, and d depends on the points only
    // through them: the local Hessian splits into closed-form 2x2 blocks.
    const double alpha = u.dot(v) / uu;
    const double beta = w.cross(v).dot(n) / nn;
    const double gamma = u.cross(w).dot(n) / nn;
    const Vec3 z0 = u;
    const Vec3 z1 = n.cross(u) / uu;
    const Vec3 wn = (wdn / nn) * n;
    const double wn2 = wn.squaredNorm();

    double T[4][3];
    local_map(edge_edge, alpha, beta, gamma, T);
    const Vec3 zero = Vec3::Zero();

    // An in-plane mode couples the normal tilt of z_k with the slide of z2
    // along z_k; lambda solves lambda^2 - lambda - S = 0.
    auto in_plane = [&](int k, const Vec3& z, double lambda) {
        const double zz = z.squaredNorm();
        const Vec3 y2 = z / lambda;
        const double inv_norm = 1.0 / std::sqrt(wn2 + y2.squaredNorm());
        const double value = d * lambda * g / zz;
        const Vec3 yk = wn * inv_norm;
        if (k == 1)
            append_pair(out, T, value, zero, yk, y2 * inv_norm);
        else
            append_pair(out, T, value, yk, zero, y2 * inv_norm);
    };

    double S[2], root[2];
    const Vec3* zs[2] = {&z1, &z0};
    const int slots[2] = {1, 0};
    for (int i = 0; i < 2; ++i) {
        S[i] = zs[i]->squaredNorm() / d;
        root[i] = std::sqrt(4.0 * S[i] + 1.0);
        in_plane(slots[i], *zs[i], 0.5 * (root[i] + 1.0));
    }

    const double mu = 4.0 * d * scale * bv.d2 - g;
    if (mu > 0.0 || all_pairs) append_pair(out, T, mu, zero, zero, wn / std::sqrt(wn2));

    if (all_pairs) {
        for (int i = 0; i < 2; ++i) in_plane(slots[i], *zs[i], -2.0 * S[i] / (root[i] + 1.0));
    }
    return true;
}

}  // namespace

bool point_plane_barrier(const Vec3& u, const Vec3& v, const Vec3& w, std::int32_t layout, BarrierEigensystem& out,
                         double scale, double dhat2, double offset) {
    return point_plane_system(u, v, w, layout != kFaceVertexLayout, false, out, scale, dhat2, offset);
}

bool point_plane_barrier(const Vec3& a, const Vec3& b, const Vec3& offset_vector, bool all_pairs, bool line_line,
                         BarrierEigensystem& list, double weight, double activation, double offset_sq) {
    return point_plane_system(a, b, offset_vector, line_line, all_pairs, list, weight, activation, offset_sq);
}

void edge_edge_distance_hessian(const double* points, EdgeEdgeRegion region, Mat12& out, double factor1,
                                double factor2, double dhat2, double factor3, double eps_x, double offset) {
    const Eigen::Map<const Vec3> a0(points), a1(points + 3), b0(points + 6), b1(points + 9);
    const double c = factor1 * factor2 * factor3;
    const double s = edge_edge_distance(a0, a1, b0, b1, region) - offset;

    // Outside the active range the Hessian vanishes. With the mollifier on
    // and s <= 0 the barrier value is infinite and the mollified Hessian has
    // no meaning; such a state is never an iterate, so it gets the same zero
    // as the unmollified pair instead of infinities and NaNs.
    if (s <= 0.0 || s >= dhat2) {
        out.setConstant(0.0 * c);
        return;
    }

    Vec12 gd;
    Mat12 Hd;
    edge_edge_distance_gradient(a0, a1, b0, b1, region, gd);
    edge_edge_region_distance_hessian(a0, a1, b0, b1, region, Hd);
    const BarrierValues bv = barrier_values(s, dhat2);

    const double x = edge_edge_cross_norm2(a0, a1, b0, b1);
    const Mollifier m = mollifier(x, eps_x);
    if (m.d1 == 0.0 && m.d2 == 0.0) {
        // Off, or flat (x >= eps_x): m = 1.
        out.noalias() = c * (bv.d1 * Hd + bv.d2 * (gd * gd.transpose()));
        return;
    }

    Vec12 gx;
    Mat12 Hx;
    edge_edge_cross_norm2_gradient(a0, a1, b0, b1, gx);
    edge_edge_cross_norm2_hessian(a0, a1, b0, b1, Hx);
    const Mat12 cross = gd * gx.transpose();
    out.noalias() = c * (m.m * (bv.d1 * Hd + bv.d2 * (gd * gd.transpose())) +
                         bv.b * (m.d1 * Hx + m.d2 * (gx * gx.transpose())) +
                         (bv.d1 * m.d1) * (cross + cross.transpose()));
}

}  // namespace quoril::contact
