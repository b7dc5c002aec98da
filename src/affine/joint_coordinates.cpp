/*
 * Measures hinge angles from affine states and supplies the derivatives an energy of the angle
 * needs. Each angle is atan2(y, x) of two scalars: linear in the state for a grounded hinge,
 * products of both bodies' mapped reference vectors for a pair. Derivatives follow by the chain
 * rule through x and y, and revolute_pair_angle picks between the two forms. A 24-vector holds
 * body i in entries 0 to 11 and body j in 12 to 23, each as translation, then the columns of A;
 * translations never affect a pair's angle, so their entries stay zero.
 */
#include "affine/joint_coordinates.hpp"

#include <cmath>

namespace quoril::affine {

namespace {

// Both dot products vanish only when the reference vectors are turned a
// quarter turn out of the hinge plane; the angle is then undefined and the
// derivatives are reported as zero rather than as infinities.
bool degenerate(double rho) { return !(rho > 0.0) || !std::isfinite(rho); }

// Adds s * I_3 to the 3x3 block at (row, col) of a 24x24 matrix.
inline void add_diag3(Matrix24d& H, int row, int col, double s) {
    H(row, col) += s;
    H(row + 1, col + 1) += s;
    H(row + 2, col + 2) += s;
}

struct HingeParts {
    double x = 0.0;
    double y = 0.0;
    Vector24d gx = Vector24d::Zero();
    Vector24d gy = Vector24d::Zero();
};

// x = (A_i p) . (A_j p), y = (A_i p) . (A_j s) and their gradients.
HingeParts hinge_parts(const Vector12d& q_i, const Vector12d& q_j, const Eigen::Vector3d& p, const Eigen::Vector3d& s,
                       bool with_gradients) {
    const Eigen::Matrix3d Ai = linear_part(q_i);
    const Eigen::Matrix3d Aj = linear_part(q_j);
    const Eigen::Vector3d Pi = Ai * p;
    const Eigen::Vector3d Pj = Aj * p;
    const Eigen::Vector3d Sj = Aj * s;
    HingeParts h;
    h.x = Pi.dot(Pj);
    h.y = Pi.dot(Sj);
    if (with_gradients) {
        for (int k = 0; k < 3; ++k) {
            // The x term is the sum over k of p[k] times column k of A_i, dotted with Pj, so its
            // derivative by that column is p[k] * Pj. Offsets 3 and 15 skip each body's
            // translation.
            h.gx.segment<3>(3 + 3 * k) = p[k] * Pj;
            h.gx.segment<3>(15 + 3 * k) = p[k] * Pi;
            h.gy.segment<3>(3 + 3 * k) = p[k] * Sj;
            h.gy.segment<3>(15 + 3 * k) = s[k] * Pi;
        }
    }
    return h;
}

}  // namespace

// Returns two rows over (t_i, A_i, t_j, A_j). The first gives the separation of the rail point as
// seen by the two bodies; the second gives A_j v, with no translation weight because v is a
// direction. The second stays zero for a grounded rail.
std::pair<GroupWeights, GroupWeights> joint_anchor_stencil(const PrismaticRailFrame& rail, const Eigen::Vector3d& v) {
    GroupWeights a;
    GroupWeights r = GroupWeights::Zero();
    for (int c = 0; c < 4; ++c) {
        a[c] = rail.weights(0, c);
        a[4 + c] = -rail.weights(1, c);
    }
    if (!rail.grounded) r.segment<3>(5) = v;
    return {a, r};
}

double grounded_revolute_angle(const Vector12d& q, const Vector12d& U, const Vector12d& V, Vector12d* gradient, Matrix12d* hessian) {
    const double x = U.dot(q);
    const double y = V.dot(q);
    const double rho = x * x + y * y;
    const double theta = std::atan2(y, x);
    if (gradient == nullptr && hessian == nullptr) return theta;
    if (degenerate(rho)) {
        if (gradient) gradient->setZero();
        if (hessian) hessian->setZero();
        return theta;
    }
    // Since x and y are linear in q, the gradient of atan2 is (x V - y U) / rho and the Hessian
    // has no second derivatives of x or y.
    const Vector12d d = x * V - y * U;
    if (gradient) *gradient = d / rho;
    if (hessian) {
        const Vector12d e = x * U + y * V;
        // In exact arithmetic M is already symmetric: the skew first term cancels the skew part of
        // the second. The averaging that follows only removes rounding differences.
        Matrix12d M = (V * U.transpose() - U * V.transpose()) / rho - (2.0 / (rho * rho)) * (d * e.transpose());
        *hessian = 0.5 * (M + M.transpose());
    }
    return theta;
}

// With perpendicular unit references, body j at identity and body i turned by 0.3 rad about ref_a
// x ref_b, x = cos 0.3 and y = sin 0.3, so the angle is 0.3. The result lies within -pi to pi and
// jumps by a full turn at the ends.
double revolute_joint_angle(const Vector12d& q_i, const Vector12d& q_j, const Eigen::Vector3d& ref_a,
                            const Eigen::Vector3d& ref_b, Vector24d* gradient, Matrix24d* hessian) {
    const bool derivs = gradient != nullptr || hessian != nullptr;
    const HingeParts h = hinge_parts(q_i, q_j, ref_a, ref_b, derivs);
    const double theta = std::atan2(h.y, h.x);
    if (!derivs) return theta;
    const double rho = h.x * h.x + h.y * h.y;
    if (degenerate(rho)) {
        if (gradient) gradient->setZero();
        if (hessian) hessian->setZero();
        return theta;
    }
    const Vector24d d = h.x * h.gy - h.y * h.gx;
    if (gradient) *gradient = d / rho;
    if (hessian) {
        Matrix24d& H = *hessian;
        const Vector24d e = h.x * h.gx + h.y * h.gy;
        H = (h.gy * h.gx.transpose() - h.gx * h.gy.transpose()) / rho - (2.0 / (rho * rho)) * (d * e.transpose());
        // (x d2y - y d2x) / rho: constant cross blocks between a_ik and a_jl.
        for (int k = 0; k < 3; ++k) {
            for (int l = 0; l < 3; ++l) {
                const double c = (h.x * ref_a[k] * ref_b[l] - h.y * ref_a[k] * ref_a[l]) / rho;
                add_diag3(H, 3 + 3 * k, 15 + 3 * l, c);
                add_diag3(H, 15 + 3 * l, 3 + 3 * k, c);
            }
        }
        // The eval() is required: H is read through its transpose while being assigned, and
        // without a temporary, overwritten entries would be read back.
        H = (0.5 * (H + H.transpose())).eval();
    }
    return theta;
}

void revolute_angle_hessian_psd(Matrix24d& H, const Vector12d& q_i, const Vector12d& q_j, const Eigen::Vector3d& ref_a,
                                const Eigen::Vector3d& ref_b, double e2, double e1) {
    H.setZero();
    const HingeParts hp = hinge_parts(q_i, q_j, ref_a, ref_b, true);
    const double x = hp.x;
    const double y = hp.y;
    const double rho = x * x + y * y;
    if (degenerate(rho)) return;

    // Hessian of E in the plane (x, y), then its projection.
    const double tx = -y / rho;
    const double ty = x / rho;
    const double rho2 = rho * rho;
    const double hxx = e2 * tx * tx + e1 * (2.0 * x * y / rho2);
    const double hyy = e2 * ty * ty - e1 * (2.0 * x * y / rho2);
    const double hxy = e2 * tx * ty + e1 * (y * y - x * x) / rho2;

    const double m = 0.5 * (hxx + hyy);
    const double half = 0.5 * (hxx - hyy);
    const double r = std::sqrt(half * half + hxy * hxy);
    double l1 = m + r;
    double l2 = m - r;
    // Both candidates are eigenvectors for l1, but either can vanish: hxx = 2, hyy = hxy = 0 gives
    // c1 = (2, 0) and c2 = (0, 0). The longer one is kept; if both are tiny the matrix is nearly a
    // multiple of the identity and the coordinate axes serve.
    Eigen::Vector2d c1(l1 - hyy, hxy);
    Eigen::Vector2d c2(hxy, l1 - hxx);
    const Eigen::Vector2d v = c2.norm() > c1.norm() ? c2 : c1;
    Eigen::Vector2d e(1.0, 0.0);
    Eigen::Vector2d f(0.0, 1.0);
    if (!(v.norm() < 1e-12 * (std::abs(hxx) + std::abs(hyy) + 1.0))) {
        e = v.normalized();
        f = Eigen::Vector2d(-e.y(), e.x());
    }
    l1 = l1 > 0.0 ? l1 : 0.0;  // also turns NaN into 0
    l2 = l2 > 0.0 ? l2 : 0.0;
    const Eigen::Matrix2d hp2 = l1 * e * e.transpose() + l2 * f * f.transpose();

    H = hp2(0, 0) * (hp.gx * hp.gx.transpose()) + hp2(0, 1) * (hp.gx * hp.gy.transpose() + hp.gy * hp.gx.transpose()) +
        hp2(1, 1) * (hp.gy * hp.gy.transpose());

    // Positive part of e1 (theta_x d2x + theta_y d2y), a rank-one cross form.
    const Eigen::Vector3d n = x * ref_b - y * ref_a;
    const double np = ref_a.norm();
    const double nn = n.norm();
    // Nothing is left to add here, and zero norms would divide by zero below.
    if (e1 == 0.0 || np == 0.0 || nn == 0.0) return;
    // The cross block (e1 / rho) ref_a n^T alone has eigenvalues of both signs. Its positive part
    // halves the cross block and adds beta on the diagonals: [[0, 1], [1, 0]] becomes [[0.5, 0.5],
    // [0.5, 0.5]], with eigenvalues 1 and 0.
    const double beta = std::abs(e1) * np * nn / (2.0 * rho);
    const Eigen::Vector3d ph = ref_a / np;
    const Eigen::Vector3d nh = n / nn;
    const double cross = e1 / (2.0 * rho);
    for (int k = 0; k < 3; ++k) {
        for (int l = 0; l < 3; ++l) {
            add_diag3(H, 3 + 3 * k, 3 + 3 * l, beta * ph[k] * ph[l]);
            add_diag3(H, 15 + 3 * k, 15 + 3 * l, beta * nh[k] * nh[l]);
            const double c = cross * ref_a[k] * n[l];
            add_diag3(H, 3 + 3 * k, 15 + 3 * l, c);
            add_diag3(H, 15 + 3 * l, 3 + 3 * k, c);
        }
    }
}

double revolute_pair_angle(double pair_sign, const Eigen::Vector3d& ref_a, const Eigen::Vector3d& ref_b,
                           const Vector12d& cos_row, const Vector12d& sin_row, const Vector12d& q_i,
                           const Vector12d& q_j, Vector24d* gradient, Matrix24d* hessian) {
    // A pair_sign of exactly zero selects the grounded form, which ignores q_j and both reference
    // vectors.
    if (pair_sign != 0.0) return revolute_joint_angle(q_i, q_j, ref_a, ref_b, gradient, hessian);
    Vector12d g;
    Matrix12d h;
    const double theta = grounded_revolute_angle(q_i, cos_row, sin_row, gradient ? &g : nullptr,
                                                 hessian ? &h : nullptr);
    if (gradient) {
        // Body j's entries are cleared so that callers can treat grounded and paired hinges alike.
        gradient->setZero();
        gradient->head<12>() = g;
    }
    if (hessian) {
        hessian->setZero();
        hessian->topLeftCorner<12, 12>() = h;
    }
    return theta;
}

}  // namespace quoril::affine
