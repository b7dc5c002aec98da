#pragma once
// Per-stencil kernels of lagged friction: the smoothed Coulomb dissipation
// potential k f0(|T^T u|), k = w mu lambda, of one friction stencil frozen at
// the start of a solve, with its gradient and local Hessian at the current
// surface positions (point-major, three doubles per point).
//
// u = sum_k c_k (X[node k] - X0_k) is the relative tangential displacement
// since the solve began, with the node coefficients
//   vv (a, b)              1, -1
//   ev (p, e0, e1)         1, alpha - 1, -alpha
//   ee (a0, a1, b0, b1)    1 - s, s, t - 1, -t
//   fv (p, f0, f1, f2)     1, beta1 + beta2 - 1, -beta1, -beta2
//   pv (p)                 1                  (the plane does not move)
// and the smoothing f0(y) = y for y >= eps, y^2 (1 - y / (3 eps)) / eps +
// eps / 3 below.

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "contact/distance_kernels.hpp"

namespace quoril::contact {

// Closest-point coordinates of a record; nothing for the kinds without.
template <int N>
struct FrictionCoordinates {
    std::array<double, N> values{};
    double& operator[](int i) { return values[i]; }
    double operator[](int i) const { return values[i]; }
};
template <>
struct FrictionCoordinates<0> {};

// One friction stencil: w, mu, lambda (normal force magnitude), eps, the
// tangent basis t0, t1, the lagged node positions in stencil order, then the
// closest-point coordinates (ev alpha; ee s, t; fv beta1, beta2).
template <int Nodes, int Coordinates>
struct FrictionRecord {
    static constexpr int nodes = Nodes;
    static constexpr int coordinates = Coordinates;

    double w = 0.0;
    double mu = 0.0;
    double lambda = 0.0;
    double eps = 0.0;
    Vec3 t0 = Vec3::Zero();
    Vec3 t1 = Vec3::Zero();
    std::array<Vec3, Nodes> x0{};
    [[no_unique_address]] FrictionCoordinates<Coordinates> coord{};
};

using FrictionRecordVV = FrictionRecord<2, 0>;
using FrictionRecordEV = FrictionRecord<3, 1>;
using FrictionRecordEE = FrictionRecord<4, 2>;
using FrictionRecordFV = FrictionRecord<4, 2>;
using FrictionRecordPV = FrictionRecord<1, 0>;

// f0 and f1(y) / y of the smoothing. f1 / y stays finite (2 / eps) at y = 0.
// A non-positive eps gives plain Coulomb friction, with no force and no
// stiffness at y = 0.
inline double friction_f0(double y, double eps) {
    if (y >= eps) return y;
    return y * y * (1.0 - y / (3.0 * eps)) / eps + eps / 3.0;
}

inline double friction_f1_over_y(double y, double eps) {
    if (y < eps) return (2.0 - y / eps) / eps;
    return y > 0.0 ? 1.0 / y : 0.0;
}

// The 2x2 tangential Hessian of f0(|u2|) by branch, projected to positive
// semi-definite in the smooth branch when project is set.
Eigen::Matrix2d friction_tangent_hessian(const Eigen::Vector2d& u2, double eps, bool project);

// k T M2 T^T for the record's basis, the 3x3 block every node pair scales
// by c_r c_c.
Eigen::Matrix3d friction_hessian_pv(const Vec3& t0, const Vec3& t1, const Eigen::Matrix2d& M2, double k);

// J^T (k M2) J with J = T^T [c0 I, c1 I, c2 I, c3 I], the 12x12 Hessian of a
// four-node stencil.
void friction_hessian_4node(const Vec3& t0, const Vec3& t1, const Eigen::Matrix2d& M2, double k,
                            const std::array<double, 4>& c, Mat12& H);

// Kernel bundles, one per stencil kind, with the interface of
// stencil_sums.hpp. project: with it set, a stencil whose k <= 0 writes zero
// blocks and the smooth-branch M2 is projected.
template <int Nodes, int Coordinates, class Coefficients>
struct FrictionKernel {
    static constexpr int points = Nodes;
    using Params = FrictionRecord<Nodes, Coordinates>;
    using Gradient = Eigen::Matrix<double, 3 * Nodes, 1>;
    using Hessian = Eigen::Matrix<double, 3 * Nodes, 3 * Nodes>;

    static std::array<double, Nodes> coefficients(const Params& r) { return Coefficients::of(r); }

    // u and its tangential part u2 = T^T u.
    static Vec3 displacement(const double* P, const std::int32_t* s, const Params& r) {
        const std::array<double, Nodes> c = coefficients(r);
        Vec3 u = Vec3::Zero();
        for (int k = 0; k < Nodes; ++k)
            u += c[k] * (Eigen::Map<const Vec3>(P + 3 * static_cast<std::int64_t>(s[k])) - r.x0[k]);
        return u;
    }

    static double energy(const double* P, const std::int32_t* s, const Params& r) {
        const Vec3 u = displacement(P, s, r);
        const Eigen::Vector2d u2(r.t0.dot(u), r.t1.dot(u));
        return r.w * r.mu * r.lambda * friction_f0(u2.norm(), r.eps);
    }

    static bool gradient(const double* P, const std::int32_t* s, const Params& r, Gradient& g) {
        const double k = r.w * r.mu * r.lambda;
        if (k == 0.0) return false;
        const Vec3 u = displacement(P, s, r);
        const Eigen::Vector2d u2(r.t0.dot(u), r.t1.dot(u));
        const Vec3 f = (k * friction_f1_over_y(u2.norm(), r.eps)) * (u2[0] * r.t0 + u2[1] * r.t1);
        const std::array<double, Nodes> c = coefficients(r);
        for (int j = 0; j < Nodes; ++j) g.template segment<3>(3 * j) = c[j] * f;
        return true;
    }

    static void hessian(const double* P, const std::int32_t* s, const Params& r, bool project, Hessian& H) {
        const double k = r.w * r.mu * r.lambda;
        if (project && k <= 0.0) {
            H.setZero();
            return;
        }
        const Vec3 u = displacement(P, s, r);
        const Eigen::Vector2d u2(r.t0.dot(u), r.t1.dot(u));
        const Eigen::Matrix2d M2 = friction_tangent_hessian(u2, r.eps, project);
        const std::array<double, Nodes> c = coefficients(r);
        if constexpr (Nodes == 4) {
            friction_hessian_4node(r.t0, r.t1, M2, k, c, H);
        } else {
            const Eigen::Matrix3d B = friction_hessian_pv(r.t0, r.t1, M2, k);
            for (int a = 0; a < Nodes; ++a)
                for (int b = 0; b < Nodes; ++b) H.template block<3, 3>(3 * a, 3 * b) = (c[a] * c[b]) * B;
        }
    }
};

struct VertexVertexFrictionCoefficients {
    static std::array<double, 2> of(const FrictionRecordVV&) { return {1.0, -1.0}; }
};
struct EdgeVertexFrictionCoefficients {
    static std::array<double, 3> of(const FrictionRecordEV& r) {
        const double a = r.coord[0];
        return {1.0, a - 1.0, -a};
    }
};
struct EdgeEdgeFrictionCoefficients {
    static std::array<double, 4> of(const FrictionRecordEE& r) {
        const double s = r.coord[0], t = r.coord[1];
        return {1.0 - s, s, t - 1.0, -t};
    }
};
struct FaceVertexFrictionCoefficients {
    static std::array<double, 4> of(const FrictionRecordFV& r) {
        const double b1 = r.coord[0], b2 = r.coord[1];
        return {1.0, b1 + b2 - 1.0, -b1, -b2};
    }
};
struct PlaneVertexFrictionCoefficients {
    static std::array<double, 1> of(const FrictionRecordPV&) { return {1.0}; }
};

using VertexVertexFriction = FrictionKernel<2, 0, VertexVertexFrictionCoefficients>;
using EdgeVertexFriction = FrictionKernel<3, 1, EdgeVertexFrictionCoefficients>;
using EdgeEdgeFriction = FrictionKernel<4, 2, EdgeEdgeFrictionCoefficients>;
using FaceVertexFriction = FrictionKernel<4, 2, FaceVertexFrictionCoefficients>;
using PlaneVertexFriction = FrictionKernel<1, 0, PlaneVertexFrictionCoefficients>;

// running + the ee friction energies of stencils [begin, end), in order.
double sum_friction_energy_ee(const double* positions, const std::int32_t* indices, const FrictionRecordEE* records,
                              std::int64_t begin, std::int64_t end, double running);

}  // namespace quoril::contact
