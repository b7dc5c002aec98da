/*
 * Evaluates, for one triangle and the three vertices across its edges, a bending energy and its
 * first and second derivatives over a 21-entry local vector. An edge kernel turns four points and
 * one angle into a scalar q with its derivatives. The stencil functions then gather three such q
 * values, differentiate the quadratic energy in q, and chain the result back into stencil slots.
 * The Hessian has two routes: an exact one, and one that rebuilds each edge's second-order term
 * from separately semidefinite parts. The functions keep no shared state; intermediate results
 * travel in BacEdgeValue and BacEnergyDerivatives.
 */
#include "shells/bac_kernels.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

namespace quoril::shells {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Mat4 = Eigen::Matrix4d;
using Mat6x12 = Eigen::Matrix<double, 6, 12>;
using Mat3x12 = Eigen::Matrix<double, 3, 12>;

// cross_matrix(w) * v equals w x v, so it is the derivative of a cross product in its second
// factor. The derivative in the first factor has the opposite sign.
Matrix3d cross_matrix(const Vector3d& w) {
    Matrix3d m;
    m << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
    return m;
}

// The map from (P, Q, R, F) to (u, v) = (Q - P, R - P).
Mat6x12 edge_vector_map() {
    // The last three columns stay zero because F enters neither edge vector.
    Mat6x12 L = Mat6x12::Zero();
    const Matrix3d I = Matrix3d::Identity();
    L.block<3, 3>(0, 0) = -I;
    L.block<3, 3>(0, 3) = I;
    L.block<3, 3>(3, 0) = -I;
    L.block<3, 3>(3, 6) = I;
    return L;
}

// Gradient and Hessian of |(Q - P) x (R - P)|^2 over (P, Q, R, F).
void normal_sq_derivatives(const Vector3d& e, const Vector3d& a, const Vector3d& nc, Vec12& grad, Mat12* hess) {
    // The squared norm equals |e|^2 |a|^2 - (e.a)^2, and these are its gradients in e and a. For e
    // = (1,0,0) and a = (0,1,0), nc is (0,0,1) and they come out as (2,0,0) and (0,2,0). P enters
    // both edge vectors with a minus sign, hence its negated sum below.
    const Vector3d ge = 2.0 * a.cross(nc);
    const Vector3d ga = 2.0 * nc.cross(e);
    grad.setZero();
    grad.segment<3>(0) = -(ge + ga);
    grad.segment<3>(3) = ge;
    grad.segment<3>(6) = ga;
    if (!hess) return;
    const Matrix3d I = Matrix3d::Identity();
    Mat6 H;
    H.block<3, 3>(0, 0) = 2.0 * a.squaredNorm() * I - 2.0 * a * a.transpose();
    H.block<3, 3>(3, 3) = 2.0 * e.squaredNorm() * I - 2.0 * e * e.transpose();
    // The mixed block is not symmetric by itself, so the lower block has to be its transpose for H
    // to be symmetric.
    H.block<3, 3>(0, 3) = 4.0 * e * a.transpose() - 2.0 * a * e.transpose() - 2.0 * e.dot(a) * I;
    H.block<3, 3>(3, 0) = H.block<3, 3>(0, 3).transpose();
    const Mat6x12 L = edge_vector_map();
    *hess = L.transpose() * H * L;
}

// Hessian of the edge length |Q - P| over (P, Q, R, F), scaled.
void add_length_hessian(const Vector3d& e, double l, double scale, Mat12& out) {
    // The second derivative of |e| is the projector off the edge direction divided by l, so motion
    // along the edge adds nothing. P and Q enter e with opposite signs, which makes the mixed
    // blocks negative. The result is added to out, not assigned, and l must be nonzero.
    const Matrix3d Pm = (Matrix3d::Identity() - e * e.transpose() / (l * l)) * (scale / l);
    out.block<3, 3>(0, 0) += Pm;
    out.block<3, 3>(3, 3) += Pm;
    out.block<3, 3>(0, 3) -= Pm;
    out.block<3, 3>(3, 0) -= Pm;
}

// The dihedral frame of one interior edge.
struct DihedralFrame {
    Mat12x8 basis;
    double theta = 0.0;
    Vec12 gradient;
};

// Divides by the edge length and by the heights of R and F over the edge, so neither triangle may
// be degenerate. The normals follow (vertex - P) x e for both R and F, so in a flat pair n_hatR
// and n_hatF are opposite, unlike the pair used in bac_dihedral_angle.
DihedralFrame dihedral_frame(const Vector3d& P, const Vector3d& Q, const Vector3d& R, const Vector3d& F) {
    const Vector3d e = Q - P;
    const double l = e.norm();
    const Vector3d av = R - P, bv = F - P;
    const Vector3d nR = av.cross(e), nF = bv.cross(e);
    const double lR = nR.norm(), lF = nF.norm();
    const Vector3d e_hat = e / l;
    const Vector3d n_hatR = nR / lR, n_hatF = nF / lF;
    // In-plane unit vectors perpendicular to the edge, each pointing away from its own opposite
    // vertex.
    const Vector3d mR = n_hatR.cross(e_hat), mF = n_hatF.cross(e_hat);
    const double hR = lR / l, hF = lF / l;
    // The foot of each opposite vertex on the edge line, as a fraction of the way from P to Q; it
    // may lie outside 0..1.
    const double uR = av.dot(e) / (l * l), uF = bv.dot(e) / (l * l);
    // Weights over (P, Q, R, F) that sum to zero, so a rigid translation leaves the angle
    // unchanged. With R above the middle of the edge at height 2, uR = 0.5 and cR = (-0.25, -0.25,
    // 0.5, 0).
    const Vector4d cR((uR - 1.0) / hR, -uR / hR, 1.0 / hR, 0.0);
    const Vector4d cF((uF - 1.0) / hF, -uF / hF, 0.0, 1.0 / hF);
    const Vector4d cE(1.0 / l, -1.0 / l, 0.0, 0.0);
    DihedralFrame f;
    f.basis = dihedral_hessian_basis(cR, cF, cE, n_hatR, n_hatF, mR, mF, e_hat);
    f.theta = bac_dihedral_angle(P, Q, R, F);
    // Columns 0 and 1 are cR (x) nR and cF (x) nF, so the angle gradient is their difference. This
    // relies on the column order set in dihedral_hessian_basis.
    f.gradient = f.basis.col(0) - f.basis.col(1);
    return f;
}

// Couples basis columns 0 with 3 and 1 with 2. The matrix is its own inverse, so its eigenvalues
// are +1 and -1, which project_dihedral_hessian uses for a closed-form positive part.
Mat4 dihedral_a4() {
    Mat4 m;
    m << 0, 0, 0, 1, 0, 0, -1, 0, 0, -1, 0, 0, 1, 0, 0, 0;
    return m;
}

// Coefficients for basis columns 4 to 7, as a function of the sine and cosine of the dihedral
// angle. Together with dihedral_a4 on columns 0 to 3 it gives the Hessian of theta as basis * D *
// basis^T.
Mat4 dihedral_b4(double st, double ct) {
    Mat4 m;
    m << -st * ct, st * st, ct, 1, st * st, st * ct, -st, 0, ct, -st, 0, 0, 1, 0, 0, 0;
    return m;
}

// Rebuilds the matrix from its positive eigenpairs alone. The self-adjoint solver reads one
// triangle of its input, so the input is symmetrized first to use both halves of a slightly
// asymmetric matrix.
template <int N>
Eigen::Matrix<double, N, N> positive_part_numeric(const Eigen::Matrix<double, N, N>& m) {
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> eig(0.5 * (m + m.transpose()));
    Eigen::Matrix<double, N, N> out = Eigen::Matrix<double, N, N>::Zero();
    for (int i = 0; i < N; ++i) {
        const double lambda = eig.eigenvalues()[i];
        if (lambda > 0.0) out.noalias() += lambda * eig.eigenvectors().col(i) * eig.eigenvectors().col(i).transpose();
    }
    return out;
}

// Positive part of h B4 from the closed-form eigenpairs of B4 (|st| not tiny).
Mat4 b4_positive_part(double h, double st, double ct) {
    Mat4 out = Mat4::Zero();
    const double rm = std::sqrt(4.0 * (1.0 - ct) + st * st);
    const double rp = std::sqrt(4.0 * (1.0 + ct) + st * st);
    auto add = [&](double lambda, const Vector4d& v) {
        const double hl = h * lambda;
        if (hl > 0.0) out.noalias() += hl * v * v.transpose() / v.squaredNorm();
    };
    // Each sign gives one beta and one gamma, four eigenvalues in all. For st = 1 and ct = 0 both
    // roots are sqrt(5), so beta is 1.618 or -0.618 and gamma is 0.618 or -1.618. A positive h
    // keeps 1.618 and 0.618, a negative h the other two. The eigenvectors divide by st, which is
    // why callers switch to the numeric route near zero.
    for (const double sign : {1.0, -1.0}) {
        const double beta = 0.5 * (st + sign * rm);
        add(beta, Vector4d(beta, beta * (1.0 + ct) / st, -1.0, 1.0));
        const double gamma = 0.5 * (-st + sign * rp);
        add(gamma, Vector4d(gamma, gamma * (ct - 1.0) / st, 1.0, 1.0));
    }
    return out;
}

}  // namespace

double bac_dihedral_angle(const Vector3d& P, const Vector3d& Q, const Vector3d& R, const Vector3d& F) {
    const Vector3d e = Q - P;
    const Vector3d nc = e.cross(R - P);
    // The factors are in the reverse order to nc, so that the two normals agree, and the angle is
    // zero, when R and F lie on opposite sides of a flat edge.
    const Vector3d nf = (F - P).cross(e);
    double cos_t = nc.dot(nf) / std::sqrt(nc.squaredNorm() * nf.squaredNorm());
    // Rounding can push the quotient just past 1 in magnitude, where acos would return NaN.
    cos_t = cos_t > 1.0 ? 1.0 : std::max(cos_t, -1.0);
    double theta = std::acos(cos_t);
    // acos gives only the magnitude; the triple product with the edge gives the sign. When it is
    // exactly zero the angle stays nonnegative.
    if (nc.cross(nf).dot(e) < 0.0) theta = -theta;
    return theta;
}

Mat12x8 dihedral_hessian_basis(const Vector4d& cR, const Vector4d& cF, const Vector4d& cE, const Vector3d& n_hatR,
                               const Vector3d& n_hatF, const Vector3d& mR, const Vector3d& mF,
                               const Vector3d& e_hat) {
    Mat12x8 B;
    // Writes the Kronecker product of c and w: rows 3i to 3i + 2 hold c[i] * w, the share of point
    // i. The column order is fixed by the entries of dihedral_a4 and dihedral_b4, so the three
    // must change together.
    auto put = [&](int col, const Vector4d& c, const Vector3d& w) {
        for (int i = 0; i < 4; ++i) B.block<3, 1>(3 * i, col) = c[i] * w;
    };
    put(0, cR, n_hatR);
    put(1, cF, n_hatF);
    put(2, cF, mF);
    put(3, cR, mR);
    put(4, cE, n_hatR);
    put(5, cE, mR);
    put(6, cF, e_hat);
    put(7, cR, e_hat);
    return B;
}

// Computes A, l and phi with their gradients, then treats q as a function of those three. The
// gradient is the chain rule on them. The Hessian adds a J^T H3 J part to the partials of q times
// the Hessians of A, l and theta. The edge length must be nonzero.
BacEdgeValue bac_element_geometry(const Vector3d& P, const Vector3d& Q, const Vector3d& R, const Vector3d& F,
                                  std::int8_t s, double a, std::uint8_t boundary, bool want_hessian) {
    BacEdgeValue out;
    const Vector3d e = Q - P;
    const double l = e.norm();
    const Vector3d av = R - P;
    const Vector3d nc = e.cross(av);
    const double A = 0.5 * nc.norm();
    // Every value that is not positive counts as -1, including the default 0 in BacStencilRest.
    const double sd = s > 0 ? 1.0 : -1.0;

    DihedralFrame frame;
    double theta = 0.0;
    if (!boundary) {
        frame = dihedral_frame(P, Q, R, F);
        theta = frame.theta;
    }
    // On a boundary edge theta stays 0, so phi is just the signed director angle and F has no
    // influence.
    const double phi = sd * a + 0.5 * theta;
    const double t = std::tan(phi);
    const double c = std::cos(phi);
    const double sigma = 1.0 / (c * c);

    out.area = A;
    out.length = l;
    // For A = 0.5, l = 1 and phi = pi/4, scale is 2, tan_phi is 1 and sec2 is 2, so q = 2.
    out.scale = 4.0 * A / l;
    out.sec2 = sigma;
    out.tan_phi = t;
    out.normal = nc;
    out.q = out.scale * t;

    Vec12 grad_sq;
    Mat12 hess_sq;
    normal_sq_derivatives(e, av, nc, grad_sq, want_hessian ? &hess_sq : nullptr);
    const bool has_area = A > 1e-30;
    // grad_sq is the gradient of |nc|^2 = 4 A^2, that is 8 A times the gradient of A. Below the
    // threshold the area gradient stays zero instead of being divided by a vanishing area.
    if (has_area) out.grad_area = grad_sq / (8.0 * A);
    out.grad_length.segment<3>(0) = -e / l;
    out.grad_length.segment<3>(3) = e / l;
    if (!boundary) out.grad_dihedral = frame.gradient;

    const Vec12 grad_phi_pos = 0.5 * out.grad_dihedral;
    // The factors are the partials of q: 4t/l in A, -4At/l^2 in l and 4A sigma/l in phi.
    out.gradient.head<12>() = (4.0 * t / l) * out.grad_area - (4.0 * A * t / (l * l)) * out.grad_length +
                              (4.0 * A * sigma / l) * grad_phi_pos;
    out.gradient[12] = (4.0 * A * sigma / l) * sd;

    if (!want_hessian) return out;

    // Rows are the gradients of A, l and phi over the 13 edge quantities. H3 holds the second
    // partials of q in the same order; its first entry is zero because q is linear in A.
    Mat3x13 J = Mat3x13::Zero();
    J.block<1, 12>(0, 0) = out.grad_area.transpose();
    J.block<1, 12>(1, 0) = out.grad_length.transpose();
    J.block<1, 12>(2, 0) = grad_phi_pos.transpose();
    J(2, 12) = sd;
    Matrix3d H3;
    H3 << 0.0, -4.0 * t / (l * l), 4.0 * sigma / l,                                            //
        -4.0 * t / (l * l), 8.0 * A * t / (l * l * l), -4.0 * A * sigma / (l * l),            //
        4.0 * sigma / l, -4.0 * A * sigma / (l * l), 8.0 * A * sigma * t / l;
    out.hessian = J.transpose() * H3 * J;

    Mat12 pos = Mat12::Zero();
    if (has_area) {
        // From A = |nc| / 2: the second derivative of the square root adds the rank-one term,
        // which grows as 1/A^3 and so needs the area check.
        const Mat12 hess_area = hess_sq / (8.0 * A) - grad_sq * grad_sq.transpose() / (64.0 * A * A * A);
        pos += (4.0 * t / l) * hess_area;
    }
    add_length_hessian(e, l, -4.0 * A * t / (l * l), pos);
    if (!boundary) {
        const Mat4 A4 = dihedral_a4();
        const Mat4 B4 = dihedral_b4(std::sin(frame.theta), std::cos(frame.theta));
        Eigen::Matrix<double, 8, 8> D = Eigen::Matrix<double, 8, 8>::Zero();
        D.topLeftCorner<4, 4>() = A4;
        D.bottomRightCorner<4, 4>() = B4;
        const Mat12 hess_theta = frame.basis * D * frame.basis.transpose();
        // The factor 0.5 is there because phi contains theta / 2.
        pos += (4.0 * A * sigma / l) * 0.5 * hess_theta;
    }
    // phi is linear in the director angle, so that angle's row and column are already complete
    // from J^T H3 J.
    out.hessian.topLeftCorner<12, 12>() += pos;
    return out;
}

namespace {

// Local stencil index of each of the 13 quantities of edge k.
std::array<int, 13> edge_map(int k) {
    std::array<int, 13> m{};
    // For k = 1 this gives P at 6, Q at 0, R at 3 and F at 12, with the angle at 19. The 13 slots
    // of one edge are distinct, but the corners are shared between edges.
    const int p = 3 * ((k + 1) % 3), q = 3 * ((k + 2) % 3), r = 3 * k, f = 9 + 3 * k;
    for (int d = 0; d < 3; ++d) {
        m[static_cast<std::size_t>(d)] = p + d;
        m[static_cast<std::size_t>(3 + d)] = q + d;
        m[static_cast<std::size_t>(6 + d)] = r + d;
        m[static_cast<std::size_t>(9 + d)] = f + d;
    }
    m[12] = 18 + k;
    return m;
}

// The four points of one local edge, in the order that the edge kernel and edge_map both assume.
struct EdgePoints {
    Vector3d P, Q, R, F;
};

EdgePoints edge_points(const Vec21& x, int k) {
    auto v = [&](int i) -> Vector3d { return x.segment<3>(3 * i); };
    return {v((k + 1) % 3), v((k + 2) % 3), v(k), v(3 + k)};
}

BacEdgeValue edge_value(const Vec21& x, const BacStencilRest& rest, int k, bool want_hessian) {
    const EdgePoints p = edge_points(x, k);
    const auto kk = static_cast<std::size_t>(k);
    return bac_element_geometry(p.P, p.Q, p.R, p.F, rest.signs[kk], x[18 + k], rest.boundary[kk], want_hessian);
}

// The second form is linear in q, so these derivatives of M are constants. q0 appears in all four
// entries, which makes its matrix all ones.
std::array<Eigen::Matrix2d, 3> second_form_derivatives(const Eigen::Matrix2d& Ginv) {
    Eigen::Matrix2d b0, b1, b2;
    b0 << 1, 1, 1, 1;
    b1 << 1, 0, 0, 0;
    b2 << 0, 0, 0, 1;
    return {b0 * Ginv, b1 * Ginv, b2 * Ginv};
}

}  // namespace

double bac_stencil_energy(const Vec21& x, const BacStencilRest& rest) {
    Vector3d q;
    for (int k = 0; k < 3; ++k) q[k] = edge_value(x, rest, k, false).q;
    const Eigen::Matrix2d M = (bac_second_form(q) - rest.rest_second_form) * rest.metric_inverse;
    // This is the trace of M * M. M is a product of two matrices and need not be symmetric, so
    // both off-diagonal entries are used.
    const double trMM = M(0, 0) * M(0, 0) + 2.0 * M(0, 1) * M(1, 0) + M(1, 1) * M(1, 1);
    const double tr = M.trace();
    return rest.area * rest.bending_coefficient * (rest.mu * trMM + 0.5 * rest.lambda * tr * tr);
}

// The energy is quadratic in q, so h does not depend on q while g does. With identity metric
// inverse, zero rest form and q = (0, 1, 0), M has a single 1 and both g[1] and h(1, 1) equal
// kappa * (2 mu + lambda).
BacEnergyDerivatives bac_energy_derivatives(const BacStencilRest& rest, const Vector3d& q) {
    const double kappa = rest.area * rest.bending_coefficient;
    const Eigen::Matrix2d M = (bac_second_form(q) - rest.rest_second_form) * rest.metric_inverse;
    const std::array<Eigen::Matrix2d, 3> E = second_form_derivatives(rest.metric_inverse);
    BacEnergyDerivatives d;
    for (int k = 0; k < 3; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        d.g[k] = kappa * (2.0 * rest.mu * (M * E[kk]).trace() + rest.lambda * M.trace() * E[kk].trace());
        for (int j = 0; j < 3; ++j) {
            const auto jj = static_cast<std::size_t>(j);
            d.h(k, j) = kappa * (2.0 * rest.mu * (E[kk] * E[jj]).trace() + rest.lambda * E[kk].trace() * E[jj].trace());
        }
    }
    return d;
}

Vec21 bac_stencil_gradient(const Vec21& x, const BacStencilRest& rest) {
    std::array<BacEdgeValue, 3> edges;
    Vector3d q;
    // All three q values are needed before any g_k is known, because M mixes them; hence one loop
    // for evaluation and a second for the chain rule.
    for (int k = 0; k < 3; ++k) {
        edges[static_cast<std::size_t>(k)] = edge_value(x, rest, k, false);
        q[k] = edges[static_cast<std::size_t>(k)].q;
    }
    const BacEnergyDerivatives d = bac_energy_derivatives(rest, q);
    Vec21 g = Vec21::Zero();
    for (int k = 0; k < 3; ++k) {
        const std::array<int, 13> m = edge_map(k);
        // Accumulates, since each corner receives contributions from all three edges.
        for (int i = 0; i < 13; ++i) g[m[static_cast<std::size_t>(i)]] += d.g[k] * edges[static_cast<std::size_t>(k)].gradient[i];
    }
    return g;
}

// Sums the part from the energy's curvature in q and, per edge, g_k times the Hessian of q_k.
// Projection changes just the second part.
Mat21 bac_stencil_hessian(const Vec21& x, const BacStencilRest& rest, bool project_positive_definite) {
    std::array<BacEdgeValue, 3> edges;
    Vector3d q;
    for (int k = 0; k < 3; ++k) {
        // The projected route works from the stored area, length and gradients, so the exact edge
        // Hessian is not computed for it.
        edges[static_cast<std::size_t>(k)] = edge_value(x, rest, k, !project_positive_definite);
        q[k] = edges[static_cast<std::size_t>(k)].q;
    }
    const BacEnergyDerivatives d = bac_energy_derivatives(rest, q);
    Eigen::Matrix<double, 21, 3> Jq = Eigen::Matrix<double, 21, 3>::Zero();
    for (int k = 0; k < 3; ++k) {
        const std::array<int, 13> m = edge_map(k);
        for (int i = 0; i < 13; ++i) Jq(m[static_cast<std::size_t>(i)], k) = edges[static_cast<std::size_t>(k)].gradient[i];
    }
    // Left unprojected: it is already positive semidefinite when kappa, mu and lambda are
    // nonnegative and the metric inverse is symmetric positive definite.
    Mat21 K = Jq * d.h * Jq.transpose();
    for (int k = 0; k < 3; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        Mat13 local;
        if (project_positive_definite) {
            const EdgePoints p = edge_points(x, k);
            local = bac_edge_hessian_projected(edges[kk], d.g[k], rest.signs[kk], rest.boundary[kk], p.P, p.Q, p.R,
                                               p.F);
        } else {
            local = d.g[k] * edges[kk].hessian;
        }
        const std::array<int, 13> m = edge_map(k);
        for (int j = 0; j < 13; ++j)
            for (int i = 0; i < 13; ++i) K(m[static_cast<std::size_t>(i)], m[static_cast<std::size_t>(j)]) += local(i, j);
    }
    return K;
}

// Writing J^T = Q R turns the 13 x 13 problem into a 3 x 3 one, because J^T H J = Q (R H R^T) Q^T.
// Q has orthonormal columns, so the positive part of the small matrix carries over unchanged.
Mat13 project_rank3_psd(const Mat3x13& J, const Matrix3d& H) {
    // Thin QR of J^T by modified Gram-Schmidt.
    Eigen::Matrix<double, 13, 3> Qm = J.transpose();
    Matrix3d Rm = Matrix3d::Zero();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < i; ++j) {
            Rm(j, i) = Qm.col(j).dot(Qm.col(i));
            Qm.col(i) -= Rm(j, i) * Qm.col(j);
        }
        const double norm = Qm.col(i).norm();
        Rm(i, i) = norm;
        if (norm > 1e-300) {
            Qm.col(i) /= norm;
        } else {
            // A dependent or zero row of J leaves no direction to normalize; a zero column simply
            // contributes nothing.
            Qm.col(i).setZero();
        }
    }
    Matrix3d S = Rm * H * Rm.transpose();
    // eval() is needed because S is read through its transpose while it is being overwritten.
    S = (0.5 * (S + S.transpose())).eval();
    const Matrix3d Sp = positive_part_numeric<3>(S);
    return Qm * Sp * Qm.transpose();
}

// Half of |C| + C for the curvature matrix C, whose nonzero eigenvalues are +|h_A|/2 and -|h_A|/2.
// For h_A = 2 the blocks carry 0.5, and the eigenvalues become 1 and 0. A zero n_hat gives |h_A|/4
// times the identity, which is still semidefinite.
Mat6 area_curvature_psd(const Vector3d& n_hat, double h_A) {
    const Matrix3d tangent = Matrix3d::Identity() - n_hat * n_hat.transpose();
    const Matrix3d nx = cross_matrix(n_hat);
    Mat6 C;
    C.block<3, 3>(0, 0) = (std::abs(h_A) / 4.0) * tangent;
    C.block<3, 3>(3, 3) = (std::abs(h_A) / 4.0) * tangent;
    C.block<3, 3>(0, 3) = -(h_A / 4.0) * nx;
    C.block<3, 3>(3, 0) = (h_A / 4.0) * nx;
    return C;
}

Mat12 project_dihedral_hessian(const Vector3d& P, const Vector3d& Q, const Vector3d& R, const Vector3d& F,
                               double h) {
    const Vector3d e = Q - P;
    const double l = e.norm();
    const double lR = (R - P).cross(e).norm(), lF = (F - P).cross(e).norm();
    // A degenerate edge or triangle has no usable frame, so it contributes nothing.
    if (l < 1e-30 || lR < 1e-30 || lF < 1e-30) return Mat12::Zero();
    const DihedralFrame frame = dihedral_frame(P, Q, R, F);
    const double st = std::sin(frame.theta), ct = std::cos(frame.theta);
    const Mat4 A4 = dihedral_a4();
    Mat4 Ap, Bp;
    if (std::abs(h) < 1e-14) {
        Ap = positive_part_numeric<4>(h * A4);
        Bp = positive_part_numeric<4>(h * dihedral_b4(st, ct));
    } else {
        // Since A4 squares to the identity, this maps its eigenvalues of h * A4 to |h| or 0
        // without a solver.
        Ap = 0.5 * (std::abs(h) * Mat4::Identity() + h * A4);
        // The closed form divides by st, so flat and fully folded edges take the numeric route.
        Bp = std::abs(st) < 1e-7 ? positive_part_numeric<4>(h * dihedral_b4(st, ct)) : b4_positive_part(h, st, ct);
    }
    Eigen::Matrix<double, 8, 8> D = Eigen::Matrix<double, 8, 8>::Zero();
    D.topLeftCorner<4, 4>() = Ap;
    D.bottomRightCorner<4, 4>() = Bp;
    // Semidefinite because D is. The basis columns are not orthonormal in general, so this need
    // not equal the spectral positive part of the 12 x 12 matrix.
    return frame.basis * D * frame.basis.transpose();
}

// edge must come from bac_element_geometry with the same points, s and boundary. A sum of
// semidefinite matrices is semidefinite, so each part can be handled alone.
Mat13 bac_edge_hessian_projected(const BacEdgeValue& edge, double g, std::int8_t s, std::uint8_t boundary,
                                 const Vector3d& P, const Vector3d& Q, const Vector3d& R, const Vector3d& F) {
    const double A = edge.area, l = edge.length, t = edge.tan_phi, sigma = edge.sec2;
    const double sd = s > 0 ? 1.0 : -1.0;

    // The chain part in (A, l, phi).
    Mat3x13 J = Mat3x13::Zero();
    J.block<1, 12>(0, 0) = edge.grad_area.transpose();
    J.block<1, 12>(1, 0) = edge.grad_length.transpose();
    J.block<1, 12>(2, 0) = 0.5 * edge.grad_dihedral.transpose();
    J(2, 12) = sd;
    Matrix3d H3;
    H3 << 0.0, -4.0 * t / (l * l), 4.0 * sigma / l,                                  //
        -4.0 * t / (l * l), 8.0 * A * t / (l * l * l), -4.0 * A * sigma / (l * l),  //
        4.0 * sigma / l, -4.0 * A * sigma / (l * l), 8.0 * A * sigma * t / l;
    // g is applied before projecting because its sign decides which eigenvalues survive.
    Mat13 out = project_rank3_psd(J, g * H3);

    Mat12 pos = Mat12::Zero();
    // The area Hessian: first-order part, then curvature part.
    const double h_A = g * 4.0 * t / l;
    Vector3d n_hat = Vector3d::Zero();
    if (A > 1e-30) {
        n_hat = edge.normal / (2.0 * A);
        const Vector3d e = Q - P, av = R - P;
        Mat3x12 Jn = Mat3x12::Zero();
        // Derivative of nc = e x av over (P, Q, R); P moves both factors.
        Jn.block<3, 3>(0, 0) = cross_matrix(av) - cross_matrix(e);
        Jn.block<3, 3>(0, 3) = -cross_matrix(av);
        Jn.block<3, 3>(0, 6) = cross_matrix(e);
        // The matrix itself is semidefinite, so a negative h_A leaves no positive part. The length
        // term below follows the same rule.
        if (h_A > 0.0) {
            const Matrix3d tangent = Matrix3d::Identity() - n_hat * n_hat.transpose();
            pos += (h_A / (4.0 * A)) * Jn.transpose() * tangent * Jn;
        }
    }
    const Mat6x12 L = edge_vector_map();
    pos += L.transpose() * area_curvature_psd(n_hat, h_A) * L;

    // The length Hessian.
    const double h_l = -g * 4.0 * A * t / (l * l);
    if (l > 1e-30 && h_l > 0.0) add_length_hessian(Q - P, l, h_l, pos);

    // The dihedral-angle Hessian (interior edges only).
    if (!boundary) pos += project_dihedral_hessian(P, Q, R, F, g * (4.0 * A / l) * sigma / 2.0);

    out.topLeftCorner<12, 12>() += pos;
    return out;
}

}  // namespace quoril::shells
