#pragma once
// The BAC bending model, per stencil. Each edge of a triangle carries the
// value q = (4 A / l) tan(phi), phi = s a + theta / 2 (a the edge's director
// angle, theta its dihedral angle, s its orientation sign); the three edge
// values of a triangle form a 2x2 second form, and the energy is a St.
// Venant-Kirchhoff-type quadratic in its difference from the rest form.
//
// Local stencil vector (21): corners 0..2, the vertices 3 + k across local
// edges k, then the director angles of local edges 0..2. Local edge k runs
// from corner (k+1) mod 3 (P) to corner (k+2) mod 3 (Q), opposite corner k
// (R), across vertex 3 + k (F). Edge quantities (13): P, Q, R, F, angle.
//
// The projected Hessian replaces each edge's g_k Hess(q_k) by five parts,
// each made positive semidefinite by itself, mostly in closed form.

#include <array>
#include <cstdint>

#include <Eigen/Core>

namespace quoril::shells {

using Vec12 = Eigen::Matrix<double, 12, 1>;
using Vec13 = Eigen::Matrix<double, 13, 1>;
using Vec21 = Eigen::Matrix<double, 21, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Mat12 = Eigen::Matrix<double, 12, 12>;
using Mat13 = Eigen::Matrix<double, 13, 13>;
using Mat21 = Eigen::Matrix<double, 21, 21>;
using Mat3x13 = Eigen::Matrix<double, 3, 13>;
using Mat12x8 = Eigen::Matrix<double, 12, 8>;

// Rest record of one triangle of a Bac body.
struct BacStencilRest {
    double area = 0.0;
    Eigen::Matrix2d metric_inverse = Eigen::Matrix2d::Zero();
    Eigen::Matrix2d rest_second_form = Eigen::Matrix2d::Zero();
    double mu = 0.0;
    double lambda = 0.0;
    double bending_coefficient = 0.0;  // thickness^3 / 12
    double thickness = 0.0;
    std::array<std::uint8_t, 3> boundary{};  // local edge k has one triangle
    std::array<std::int8_t, 3> signs{};      // +1 when corner (k+1) mod 3 has the lower global index
};

struct BacEdgeValue {
    double q = 0.0;
    Vec13 gradient = Vec13::Zero();
    Mat13 hessian = Mat13::Zero();  // filled only when asked for
    double area = 0.0;
    double length = 0.0;
    double scale = 0.0;  // 4 A / l
    double sec2 = 0.0;
    double tan_phi = 0.0;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();  // (Q - P) x (R - P)
    Vec12 grad_area = Vec12::Zero();
    Vec12 grad_length = Vec12::Zero();
    Vec12 grad_dihedral = Vec12::Zero();  // zero on a boundary edge
};

struct BacEnergyDerivatives {
    Eigen::Vector3d g = Eigen::Vector3d::Zero();  // dE/dq_k
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();  // d2E/dq_k dq_j
};

// The edge kernel. F is ignored on a boundary edge.
BacEdgeValue bac_element_geometry(const Eigen::Vector3d& P, const Eigen::Vector3d& Q, const Eigen::Vector3d& R,
                                  const Eigen::Vector3d& F, std::int8_t s, double a, std::uint8_t boundary,
                                  bool want_hessian);

// Signed dihedral angle of the edge P-Q between the triangles (P, Q, R) and
// (P, Q, F); 0 for a flat, consistently oriented pair.
double bac_dihedral_angle(const Eigen::Vector3d& P, const Eigen::Vector3d& Q, const Eigen::Vector3d& R,
                          const Eigen::Vector3d& F);

double bac_stencil_energy(const Vec21& x, const BacStencilRest& rest);
BacEnergyDerivatives bac_energy_derivatives(const BacStencilRest& rest, const Eigen::Vector3d& q);
Vec21 bac_stencil_gradient(const Vec21& x, const BacStencilRest& rest);
Mat21 bac_stencil_hessian(const Vec21& x, const BacStencilRest& rest, bool project_positive_definite);

// The second form [[q0 + q1, q0], [q0, q0 + q2]].
inline Eigen::Matrix2d bac_second_form(const Eigen::Vector3d& q) {
    Eigen::Matrix2d m;
    m << q[0] + q[1], q[0], q[0], q[0] + q[2];
    return m;
}

// Positive semidefinite replacement of g Hess(q) of one edge (13 x 13).
Mat13 bac_edge_hessian_projected(const BacEdgeValue& edge, double g, std::int8_t s, std::uint8_t boundary,
                                 const Eigen::Vector3d& P, const Eigen::Vector3d& Q, const Eigen::Vector3d& R,
                                 const Eigen::Vector3d& F);

// (J^T H J)+ exactly, through a thin QR of J^T.
Mat13 project_rank3_psd(const Mat3x13& J, const Eigen::Matrix3d& H);

// Positive part of the curvature part of h_A Hess(A) over (u, v) = (Q - P, R - P).
Mat6 area_curvature_psd(const Eigen::Vector3d& n_hat, double h_A);

// B diag((h A4)+, (h B4)+) B^T: the positive part of h Hess(theta) in the
// dihedral basis (12 x 12 over P, Q, R, F).
Mat12 project_dihedral_hessian(const Eigen::Vector3d& P, const Eigen::Vector3d& Q, const Eigen::Vector3d& R,
                               const Eigen::Vector3d& F, double h);

// Columns cR (x) nR, cF (x) nF, cF (x) mF, cR (x) mR, cE (x) nR, cE (x) mR,
// cF (x) e_hat, cR (x) e_hat.
Mat12x8 dihedral_hessian_basis(const Eigen::Vector4d& cR, const Eigen::Vector4d& cF, const Eigen::Vector4d& cE,
                               const Eigen::Vector3d& n_hatR, const Eigen::Vector3d& n_hatF,
                               const Eigen::Vector3d& mR, const Eigen::Vector3d& mF, const Eigen::Vector3d& e_hat);

}  // namespace quoril::shells
