/*
 * Turns a stencil's points into barrier energy, gradient and local Hessian by one path: squared
 * distance, minus offset_sq to give x, then the barrier of x against activation, carried back to
 * the points by the chain rule. The record must be filled first, since its scale and activation
 * belong together. Projected Hessians use closed-form eigenpairs where these apply; otherwise the
 * full matrix is assembled, symmetrised and then projected. Plane stencils need neither route, as
 * their Hessian has a single direction. The kernels are static and share no state, so calls may
 * come in any order.
 */
#include "contact/barrier_stencils.hpp"

#include "contact/barrier_eigen.hpp"
#include "contact/barrier_function.hpp"
#include "contact/barrier_hessian_kernels.hpp"
#include "contact/hessian_projection.hpp"

namespace quoril::contact {

namespace {

// Both ends are excluded, and a NaN x fails the comparisons, so it counts as inactive.
inline bool active(double x, double activation) { return x > 0.0 && x < activation; }

inline EdgeEdgeRegion region_of(std::int32_t ee_case) {
    return static_cast<EdgeEdgeRegion>(static_cast<std::uint32_t>(ee_case));
}

// The unsigned cast wraps negative cases to large values, so -1 counts as line-line just as 8
// does, while 0 to 7 do not.
inline bool is_line_line(std::int32_t ee_case) { return static_cast<std::uint32_t>(ee_case) > 7u; }

// Averages each mirrored pair of entries, so that rounding differences between the two triangles
// disappear. The diagonal is left alone.
template <int N>
inline void symmetrise(Eigen::Matrix<double, N, N>& H) {
    for (int c = 0; c < N; ++c)
        for (int r = c + 1; r < N; ++r) {
            const double m = 0.5 * (H(r, c) + H(c, r));
            H(r, c) = m;
            H(c, r) = m;
        }
}

}  // namespace

// The activation is (offset + dhat)^2 - offset^2, so x reaches it exactly when the distance
// reaches offset + dhat. With dhat 0.1 and offset 0.2 it is 0.5 * 0.1 = 0.05, which equals 0.09 -
// 0.04; scale is then 0.1 / 0.0025 = 40 and offset_sq 0.04. dhat must not be zero, or scale
// becomes 0 / 0.
BarrierParams make_barrier_params(double weight, double kappa, double dhat, double offset) {
    BarrierParams p;
    p.weight = weight;
    p.kappa = kappa;
    p.activation = (2.0 * offset + dhat) * dhat;
    p.scale = dhat / (p.activation * p.activation);
    p.offset_sq = offset * offset;
    return p;
}

// --- vertex-vertex -------------------------------------------------------------

double VertexVertexBarrier::squared_distance(const double* P, const std::int32_t* s) {
    return point_point_distance(stencil_point(P, s[0]), stencil_point(P, s[1]));
}

double VertexVertexBarrier::energy(const double* P, const std::int32_t* s, const Params& prm) {
    const double x = squared_distance(P, s) - prm.offset_sq;
    return barrier_weight(prm.weight, prm.kappa, prm.scale) * barrier(x, prm.activation);
}

bool VertexVertexBarrier::gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g) {
    const Vec3 t = stencil_point(P, s[0]) - stencil_point(P, s[1]);
    const double x = t.squaredNorm() - prm.offset_sq;
    if (!active(x, prm.activation)) return false;
    const double wb1 = barrier_weight(prm.weight, prm.kappa, prm.scale) * barrier_first_derivative(x, prm.activation);
    // The squared distance |t|^2 has gradient 2t at the first point and -2t at the second, so the
    // two halves cancel and the pair gets no net force.
    const Vec3 ga = (2.0 * wb1) * t;
    g << ga, -ga;
    return true;
}

void VertexVertexBarrier::hessian(const double* P, const std::int32_t* s, const Params& prm, bool project,
                                  Hessian& H) {
    const Vec3 xa = stencil_point(P, s[0]), xb = stencil_point(P, s[1]);
    const double W = barrier_weight(prm.weight, prm.kappa, prm.scale);
    if (project) {
        BarrierEigensystem6 list;
        vertex_vertex_barrier_eigensystem(xa, xb, W, prm.activation, prm.offset_sq, list);
        assemble_positive_eigenpairs6(list, H);
        return;
    }
    const Vec3 t = xa - xb;
    const double x = t.squaredNorm() - prm.offset_sq;
    // The Hessian has no return flag to say that it is empty, so an inactive stencil must clear H
    // where the gradient would just return false.
    if (!active(x, prm.activation)) {
        H.setZero();
        return;
    }
    const BarrierValues bv = barrier_values(x, prm.activation);
    // Chain rule on |t|^2: b'' times (2t)(2t)^T gives the factor 4, and b' times the constant
    // second derivative 2I gives the diagonal. b' is negative inside the active range, so
    // directions across t get negative curvature; this is what the projected branch has to remove.
    Eigen::Matrix3d A = (4.0 * W * bv.d2) * (t * t.transpose());
    A.diagonal().array() += 2.0 * W * bv.d1;
    // Symmetrising the 3x3 block is enough, because H only repeats it with alternating signs.
    symmetrise<3>(A);
    H << A, -A, -A, A;
}

// --- edge-vertex ---------------------------------------------------------------

double EdgeVertexBarrier::squared_distance(const double* P, const std::int32_t* s) {
    return point_line_distance(stencil_point(P, s[0]), stencil_point(P, s[1]), stencil_point(P, s[2]));
}

double EdgeVertexBarrier::energy(const double* P, const std::int32_t* s, const Params& prm) {
    const double x = squared_distance(P, s) - prm.offset_sq;
    return barrier_weight(prm.weight, prm.kappa, prm.scale) * barrier(x, prm.activation);
}

bool EdgeVertexBarrier::gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g) {
    const Vec3 p = stencil_point(P, s[0]), e0 = stencil_point(P, s[1]), e1 = stencil_point(P, s[2]);
    const double x = point_line_distance(p, e0, e1) - prm.offset_sq;
    if (!active(x, prm.activation)) return false;
    // g first receives the plain distance gradient and is then scaled in place. The range test has
    // to come before this, so that an inactive stencil leaves the caller's g untouched.
    point_line_distance_gradient(p, e0, e1, g);
    g *= barrier_weight(prm.weight, prm.kappa, prm.scale) * barrier_first_derivative(x, prm.activation);
    return true;
}

void EdgeVertexBarrier::hessian(const double* P, const std::int32_t* s, const Params& prm, bool project,
                                Hessian& H) {
    const Vec3 p = stencil_point(P, s[0]), e0 = stencil_point(P, s[1]), e1 = stencil_point(P, s[2]);
    const double W = barrier_weight(prm.weight, prm.kappa, prm.scale);
    // An edge of zero length has no line direction, so it skips the closed form and takes the
    // general route below, which still projects at the end.
    if (project && (e1 - e0).squaredNorm() > 0.0) {
        BarrierEigensystem9 list;
        point_edge_barrier_eigensystem(p, e0, e1, W, prm.activation, prm.offset_sq, list);
        sum_positive_eigenpairs<9>(list, H);
        return;
    }
    const double x = point_line_distance(p, e0, e1) - prm.offset_sq;
    if (x <= 0.0 || x >= prm.activation) {
        H.setZero();
        return;
    }
    const BarrierValues bv = barrier_values(x, prm.activation);
    Vec9 g;
    point_line_distance_gradient(p, e0, e1, g);
    point_line_distance_hessian(p, e0, e1, H);
    // On the right H is still the distance Hessian. The sum works entry by entry, so overwriting H
    // in the same statement is sound.
    H = (W * bv.d2) * (g * g.transpose()) + (W * bv.d1) * H;
    symmetrise<9>(H);
    if (project) project_psd_9x9(H);
}

// --- edge-edge -------------------------------------------------------------------

double EdgeEdgeBarrier::squared_distance(const double* P, const std::int32_t* s, std::int32_t ee_case) {
    return edge_edge_distance(stencil_point(P, s[0]), stencil_point(P, s[1]), stencil_point(P, s[2]),
                              stencil_point(P, s[3]), region_of(ee_case));
}

double EdgeEdgeBarrier::energy(const double* P, const std::int32_t* s, const Params& prm) {
    const Vec3 a0 = stencil_point(P, s[0]), a1 = stencil_point(P, s[1]);
    const Vec3 b0 = stencil_point(P, s[2]), b1 = stencil_point(P, s[3]);
    const double x = edge_edge_distance(a0, a1, b0, b1, region_of(prm.ee_case)) - prm.offset_sq;
    const double Wb = barrier_weight(prm.weight, prm.kappa, prm.scale) * barrier(x, prm.activation);
    // A penetrating pair is infinite whatever the mollifier says.
    if (x <= 0.0 || Wb == 0.0) return Wb;
    // Exactly parallel edges have a cross norm of 0 and so m = 0; without the return above, a
    // penetrating pair would give infinity times zero, a NaN. Halfway to the threshold, q = 0.5
    // and m = 0.5 * 1.5 = 0.75.
    return Wb * mollifier(edge_edge_cross_norm2(a0, a1, b0, b1), prm.eps_x).m;
}

bool EdgeEdgeBarrier::gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g) {
    const Vec3 a0 = stencil_point(P, s[0]), a1 = stencil_point(P, s[1]);
    const Vec3 b0 = stencil_point(P, s[2]), b1 = stencil_point(P, s[3]);
    const EdgeEdgeRegion region = region_of(prm.ee_case);
    const double x = edge_edge_distance(a0, a1, b0, b1, region) - prm.offset_sq;
    // At x <= 0 the mollified gradient would carry the infinite barrier value;
    // such a state is never an iterate, and it contributes nothing instead.
    if (!active(x, prm.activation)) return false;
    const double W = barrier_weight(prm.weight, prm.kappa, prm.scale);
    const BarrierValues bv = barrier_values(x, prm.activation);
    edge_edge_distance_gradient(a0, a1, b0, b1, region, g);
    const Mollifier m = mollifier(edge_edge_cross_norm2(a0, a1, b0, b1), prm.eps_x);
    // Both derivatives are zero when the mollifier is off or past its threshold. There m is 1 and
    // the gradient is that of the plain barrier.
    if (m.d1 == 0.0 && m.d2 == 0.0) {
        g *= W * bv.d1;
        return true;
    }
    Vec12 gc;
    edge_edge_cross_norm2_gradient(a0, a1, b0, b1, gc);
    // Product rule on m(c) b(x): the first term moves the mollifier at fixed barrier, the second
    // the barrier at fixed mollifier. g on the right is still the distance gradient, so it must
    // have been filled before this line.
    g = W * (bv.b * m.d1 * gc + bv.d1 * m.m * g);
    return true;
}

void EdgeEdgeBarrier::hessian(const double* P, const std::int32_t* s, const Params& prm, bool project, Hessian& H) {
    // The general kernel wants twelve consecutive doubles, while the stencil's points are
    // scattered through P. The index is widened to 64 bits before it is multiplied by 3, so large
    // point indices do not overflow.
    double pts[12];
    for (int j = 0; j < 4; ++j)
        for (int c = 0; c < 3; ++c) pts[3 * j + c] = P[3 * static_cast<std::int64_t>(s[j]) + c];
    const Eigen::Map<const Vec3> a0(pts), a1(pts + 3), b0(pts + 6), b1(pts + 9);
    // The closed form knows only the line-line distance and has no mollifier terms, so it is used
    // only where the mollifier is off or already flat at 1.
    if (project && is_line_line(prm.ee_case) &&
        (prm.eps_x <= 0.0 || edge_edge_cross_norm2(a0, a1, b0, b1) >= prm.eps_x)) {
        BarrierEigensystem list;
        // A false result means the edges are too close to parallel, or one has no length, and
        // control falls through to the full Hessian. For unit edges this happens at a squared
        // cross norm of 1e-8 or less. A true result with no pairs is an inactive stencil, and the
        // sum then leaves H zero.
        if (point_plane_barrier(a1 - a0, b1 - b0, b0 - a0, false, true, list,
                                barrier_weight(prm.weight, prm.kappa, prm.scale), prm.activation, prm.offset_sq)) {
            sum_positive_eigenpairs<12>(list, H);
            return;
        }
    }
    edge_edge_barrier_hessian(pts, prm.ee_case, prm.kappa, prm.scale, prm.activation, prm.weight, prm.eps_x,
                              prm.offset_sq, H);
    // The kernel does not symmetrise its result, so this comes before the projection.
    symmetrise<12>(H);
    if (project) project_psd_12x12(H);
}

// --- face-vertex ---------------------------------------------------------------

double FaceVertexBarrier::squared_distance(const double* P, const std::int32_t* s) {
    return point_plane_distance(stencil_point(P, s[0]), stencil_point(P, s[1]), stencil_point(P, s[2]),
                                stencil_point(P, s[3]));
}

double FaceVertexBarrier::energy(const double* P, const std::int32_t* s, const Params& prm) {
    const double x = squared_distance(P, s) - prm.offset_sq;
    return barrier_weight(prm.weight, prm.kappa, prm.scale) * barrier(x, prm.activation);
}

bool FaceVertexBarrier::gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g) {
    const Vec3 p = stencil_point(P, s[0]), t0 = stencil_point(P, s[1]);
    const Vec3 t1 = stencil_point(P, s[2]), t2 = stencil_point(P, s[3]);
    const double x = point_plane_distance(p, t0, t1, t2) - prm.offset_sq;
    if (!active(x, prm.activation)) return false;
    point_plane_distance_gradient(p, t0, t1, t2, g);
    g *= barrier_weight(prm.weight, prm.kappa, prm.scale) * barrier_first_derivative(x, prm.activation);
    return true;
}

void FaceVertexBarrier::hessian(const double* P, const std::int32_t* s, const Params& prm, bool project,
                                Hessian& H) {
    const Vec3 p = stencil_point(P, s[0]), t0 = stencil_point(P, s[1]);
    const Vec3 t1 = stencil_point(P, s[2]), t2 = stencil_point(P, s[3]);
    const double W = barrier_weight(prm.weight, prm.kappa, prm.scale);
    if (project) {
        BarrierEigensystem list;
        // The triangle's vectors all start at t1, and this order must match the face-vertex
        // layout, or the pairs would land on the wrong points. The two flags drop the negative
        // modes and select that layout. Slivers return false and continue below.
        if (point_plane_barrier(t0 - t1, t2 - t1, p - t1, false, false, list, W, prm.activation, prm.offset_sq)) {
            sum_positive_eigenpairs<12>(list, H);
            return;
        }
    }
    // Reached without projection or for a degenerate triangle, so the active range has to be
    // tested again here.
    const double x = point_plane_distance(p, t0, t1, t2) - prm.offset_sq;
    if (x <= 0.0 || x >= prm.activation) {
        H.setZero();
        return;
    }
    const BarrierValues bv = barrier_values(x, prm.activation);
    Vec12 g;
    point_plane_distance_gradient(p, t0, t1, t2, g);
    point_plane_distance_hessian(p, t0, t1, t2, H);
    H = (W * bv.d2) * (g * g.transpose()) + (W * bv.d1) * H;
    symmetrise<12>(H);
    if (project) project_psd_12x12(H);
}

// --- plane-vertex ----------------------------------------------------------------

double PlaneVertexBarrier::squared_distance(const double* P, const std::int32_t* s, const Params& prm) {
    // sd carries the normal's length, which the division by its square removes: with normal (0, 0,
    // 2) and a point 0.5 above the origin, sd = 1 and the result is 1 / 4 = 0.25. The normal must
    // therefore be nonzero.
    const double sd = (stencil_point(P, s[0]) - prm.origin).dot(prm.normal);
    return sd * sd / prm.normal.squaredNorm();
}

double PlaneVertexBarrier::energy(const double* P, const std::int32_t* s, const Params& prm) {
    const double x = squared_distance(P, s, prm) - prm.offset_sq;
    return barrier_weight(prm.weight, prm.kappa, prm.scale) * barrier(x, prm.activation);
}

bool PlaneVertexBarrier::gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g) {
    const Vec3& u = prm.normal;
    const double uu = u.squaredNorm();
    const double sd = (stencil_point(P, s[0]) - prm.origin).dot(u);
    const double x = sd * sd / uu - prm.offset_sq;
    if (!active(x, prm.activation)) return false;
    // The squared distance has gradient (2 sd / uu) u. sd keeps its sign, so the gradient flips
    // with the side of the plane the point is on, and the barrier acts on both sides.
    g = ((2.0 * sd / uu) * barrier_weight(prm.weight, prm.kappa, prm.scale) *
         barrier_first_derivative(x, prm.activation)) *
        u;
    return true;
}

void PlaneVertexBarrier::hessian(const double* P, const std::int32_t* s, const Params& prm, bool /*project*/,
                                 Hessian& H) {
    const Vec3& u = prm.normal;
    const double uu = u.dot(u);
    const double sd = (stencil_point(P, s[0]) - prm.origin).dot(u);
    const double t = sd * sd / uu - prm.offset_sq;
    // These stay zero outside the active range, which makes K zero and lets the loop below clear H
    // without an early return.
    double b1 = 0.0, b2 = 0.0;
    if (t > 0.0 && t < prm.activation) {
        const BarrierValues bv = barrier_values(t, prm.activation);
        b1 = bv.d1;
        b2 = bv.d2;
    }
    // The single eigenvalue, along u, clamped at zero.
    double K = (sd * (2.0 / uu) * sd * b2 + b1) * prm.kappa * (2.0 / uu) * prm.scale;
    // Written as a negated test so that a NaN also becomes 0.
    if (!(K > 0.0)) K = 0.0;
    // The weight enters after the clamp, so it must not be negative if H is to stay positive
    // semi-definite.
    const double c = prm.weight * K;
    for (int a = 0; a < 3; ++a)
        for (int b = a; b < 3; ++b) H(a, b) = H(b, a) = c * u[a] * u[b];
}

}  // namespace quoril::contact
