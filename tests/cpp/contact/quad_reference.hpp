#pragma once
// References for edge geometry in quadruple precision (113-bit significand):
// differences of doubles are exact there, so the results hold far past the
// cancellations a double evaluation suffers at tiny angles.

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Core>

namespace quoril::contact::test {

using Quad = __float128;

struct QVec {
    Quad x, y, z;
};

inline QVec qvec(const Eigen::Vector3d& p) { return {Quad(p.x()), Quad(p.y()), Quad(p.z())}; }
inline QVec operator-(const QVec& a, const QVec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline QVec operator+(const QVec& a, const QVec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline QVec operator*(Quad s, const QVec& a) { return {s * a.x, s * a.y, s * a.z}; }
inline Quad dot(const QVec& a, const QVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline QVec cross(const QVec& a, const QVec& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Quad qclamp(Quad v, Quad lo, Quad hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Squared distance of segments (p0, p1) and (q0, q1): the clamped closest
// parameters of the two lines, one at a time.
inline double quad_segment_distance2(const Eigen::Vector3d& p0_, const Eigen::Vector3d& p1_,
                                     const Eigen::Vector3d& q0_, const Eigen::Vector3d& q1_) {
    const QVec p0 = qvec(p0_), q0 = qvec(q0_);
    const QVec d1 = qvec(p1_) - p0, d2 = qvec(q1_) - q0, r = p0 - q0;
    const Quad a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
    Quad s = 0, t = 0;
    if (a == 0 && e == 0) return static_cast<double>(dot(r, r));
    if (a == 0) {
        t = qclamp(f / e, 0, 1);
    } else {
        const Quad c = dot(d1, r);
        if (e == 0) {
            s = qclamp(-c / a, 0, 1);
        } else {
            const Quad b = dot(d1, d2);
            const Quad denom = a * e - b * b;
            s = denom > 0 ? qclamp((b * f - c * e) / denom, 0, 1) : Quad(0);
            t = (b * s + f) / e;
            if (t < 0) {
                t = 0;
                s = qclamp(-c / a, 0, 1);
            } else if (t > 1) {
                t = 1;
                s = qclamp((b - c) / a, 0, 1);
            }
        }
    }
    const QVec g = (p0 + s * d1) - (q0 + t * d2);
    return static_cast<double>(dot(g, g));
}

// Sign of the volume of (a, b, c, d).
inline int quad_orient(const QVec& a, const QVec& b, const QVec& c, const QVec& d) {
    const Quad v = dot(cross(b - a, c - a), d - a);
    return (v > 0) - (v < 0);
}

// Whether the segment (p, q) meets the triangle (a, b, c), touching included:
// the signs of five volumes.
inline bool quad_segment_meets_triangle(const Eigen::Vector3d& p_, const Eigen::Vector3d& q_,
                                        const Eigen::Vector3d& a_, const Eigen::Vector3d& b_,
                                        const Eigen::Vector3d& c_) {
    const QVec p = qvec(p_), q = qvec(q_), a = qvec(a_), b = qvec(b_), c = qvec(c_);
    const int sp = quad_orient(a, b, c, p), sq = quad_orient(a, b, c, q);
    if (sp * sq > 0) return false;
    if (sp == 0 && sq == 0) return false;  // coplanar: not a crossing of the solid's surface
    const int s1 = quad_orient(p, q, a, b), s2 = quad_orient(p, q, b, c), s3 = quad_orient(p, q, c, a);
    return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

// Squared distance of p to the segment (a, b).
inline Quad quad_point_segment_distance2(const QVec& p, const QVec& a, const QVec& b) {
    const QVec e = b - a, r = p - a;
    const Quad L = dot(e, e), s = dot(r, e);
    if (L == 0 || s <= 0) return dot(r, r);
    if (s >= L) return dot(p - b, p - b);
    const QVec q = r - (s / L) * e;
    return dot(q, q);
}

// Squared distance of p to the triangle (a, b, c): to its plane when p lies
// over the triangle (the signs of three volumes), else to the nearest edge.
// The cross products of double differences are exact here, so this holds
// for triangles of any thinness.
inline long double quad_point_triangle_distance2(const Eigen::Vector3d& p_, const Eigen::Vector3d& a_,
                                                 const Eigen::Vector3d& b_, const Eigen::Vector3d& c_) {
    const QVec p = qvec(p_), a = qvec(a_), b = qvec(b_), c = qvec(c_);
    const QVec n = cross(b - a, c - a);
    const Quad nn = dot(n, n);
    if (nn > 0) {
        const Quad s1 = dot(cross(b - a, p - a), n), s2 = dot(cross(c - b, p - b), n),
                   s3 = dot(cross(a - c, p - c), n);
        if (s1 >= 0 && s2 >= 0 && s3 >= 0) {
            const Quad s = dot(p - a, n);
            return static_cast<long double>(s * s / nn);
        }
    }
    return static_cast<long double>(std::min({quad_point_segment_distance2(p, a, b),
                                              quad_point_segment_distance2(p, b, c),
                                              quad_point_segment_distance2(p, c, a)}));
}

// Time in [0, 1] at which the point moving straight from p0 to p1 meets the
// still triangle (a, b, c), crossing its plane inside it; 2 when it does not.
inline double quad_crossing_time(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& a,
                                 const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    if (!quad_segment_meets_triangle(p0, p1, a, b, c)) return 2.0;
    const QVec n = cross(qvec(b) - qvec(a), qvec(c) - qvec(a));
    const Quad s0 = dot(qvec(p0) - qvec(a), n), s1 = dot(qvec(p1) - qvec(a), n);
    return static_cast<double>(s0 / (s0 - s1));
}

// Two edges of length l crossing at angle theta, in the frame (e1, e2, e3):
// edge a along e1 in the plane 0, edge b in the plane h; seen along e3 they
// cross at fraction fa of a and fb of b (outside [0, 1]: they miss). The
// frame is then turned by R and moved to o. Order a0, a1, b0, b1.
inline std::array<Eigen::Vector3d, 4> crossing_edges(double l, double theta, double fa, double fb, double h,
                                                     const Eigen::Matrix3d& R, const Eigen::Vector3d& o) {
    const Eigen::Vector3d ua(1, 0, 0), ub(std::cos(theta), std::sin(theta), 0), up(0, 0, h);
    const std::array<Eigen::Vector3d, 4> local{-fa * l * ua, (1 - fa) * l * ua, up - fb * l * ub,
                                               up + (1 - fb) * l * ub};
    std::array<Eigen::Vector3d, 4> x;
    for (std::size_t k = 0; k < 4; ++k) x[k] = o + R * local[k];
    return x;
}

// The distance of the two edges of crossing_edges seen along e3 (0 when they
// cross), in long double from the exact construction; the edges' distance is
// then sqrt(h^2 + gap^2).
inline long double crossing_plane_gap(double l, double theta, double fa, double fb) {
    using L = long double;
    if (fa >= 0 && fa <= 1 && fb >= 0 && fb <= 1) return 0.0L;
    const L c = std::cos(static_cast<L>(theta)), s = std::sin(static_cast<L>(theta));
    const L ax0 = -fa * L(l), ax1 = (1 - fa) * L(l);
    const L bx0 = -fb * L(l) * c, by0 = -fb * L(l) * s, bx1 = (1 - fb) * L(l) * c, by1 = (1 - fb) * L(l) * s;
    auto point_segment = [](L px, L py, L x0, L y0, L x1, L y1) {
        const L ex = x1 - x0, ey = y1 - y0;
        L t = ((px - x0) * ex + (py - y0) * ey) / (ex * ex + ey * ey);
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        const L dx = px - (x0 + t * ex), dy = py - (y0 + t * ey);
        return std::sqrt(dx * dx + dy * dy);
    };
    return std::min({point_segment(ax0, 0, bx0, by0, bx1, by1), point_segment(ax1, 0, bx0, by0, bx1, by1),
                     point_segment(bx0, by0, ax0, 0, ax1, 0), point_segment(bx1, by1, ax0, 0, ax1, 0)});
}

}  // namespace quoril::contact::test
