#pragma once
// Per-stencil kernels of the contact barrier: energy, gradient and local
// Hessian of one active stencil, read from the stacked surface positions
// (point-major, three doubles per surface point) and the stencil's record.
//
// A stencil's energy is W b(x), W = scale * kappa * weight, x its squared
// distance minus offset_sq; an edge-edge stencil is further multiplied by
// the parallel-edge mollifier m(c), c = |(a1 - a0) x (b1 - b0)|^2.
// Local vectors and matrices are ordered by the stencil's points, x, y, z
// within a point. The kernels are reentrant and allocate nothing.

#include <cstdint>

#include <Eigen/Core>

#include "contact/distance_kernels.hpp"

namespace quoril::contact {

// One record per vertex-vertex, edge-vertex and face-vertex stencil.
struct BarrierParams {
    double weight = 0.0;      // area weight of the stencil
    double kappa = 0.0;       // barrier stiffness
    double scale = 0.0;       // dhat / activation^2
    double activation = 0.0;  // xhat = dhat^2 + 2 dhat r, r the summed contact offset
    double offset_sq = 0.0;   // r^2
};

struct EdgeEdgeBarrierParams {
    double weight = 0.0;
    double kappa = 0.0;
    double scale = 0.0;
    double activation = 0.0;
    double offset_sq = 0.0;
    std::int32_t ee_case = 8;  // an EdgeEdgeRegion; any value outside 0..7 is line-line
    double eps_x = 0.0;        // mollifier threshold; <= 0 switches it off
};

// A surface vertex against an infinite plane; weight is always 1.
struct PlaneBarrierParams {
    double weight = 1.0;
    double kappa = 0.0;
    double scale = 0.0;
    double activation = 0.0;
    double offset_sq = 0.0;
    Vec3 origin = Vec3::Zero();
    Vec3 normal = Vec3::Zero();  // need not be unit length
};

// The record of a stencil with activation distance dhat and summed contact
// offset r: activation (2 r + dhat) dhat, scale dhat / activation^2,
// offset_sq r^2.
BarrierParams make_barrier_params(double weight, double kappa, double dhat, double offset);

// Copies the fields every barrier record shares with BarrierParams into a
// richer record (edge-edge, plane).
template <class Record>
void copy_barrier_fields(const BarrierParams& b, Record& out) {
    out.weight = b.weight;
    out.kappa = b.kappa;
    out.scale = b.scale;
    out.activation = b.activation;
    out.offset_sq = b.offset_sq;
}

inline double barrier_weight(double weight, double kappa, double scale) { return scale * kappa * weight; }

// Point p of the positions array.
inline Eigen::Map<const Vec3> stencil_point(const double* positions, std::int32_t p) {
    return Eigen::Map<const Vec3>(positions + 3 * static_cast<std::int64_t>(p));
}

// Each stencil kind bundles its kernels:
//   energy(P, s, prm)                 -> the stencil energy (+infinity when x <= 0)
//   gradient(P, s, prm, g) -> bool    false: no contribution, g untouched
//   hessian(P, s, prm, project, H)    all entries written; zero outside the
//                                     active range; positive semi-definite
//                                     when project is set
// s points at the stencil's row of point indices.

// (a, b).
struct VertexVertexBarrier {
    static constexpr int points = 2;
    using Params = BarrierParams;
    using Gradient = Eigen::Matrix<double, 6, 1>;
    using Hessian = Eigen::Matrix<double, 6, 6>;
    static double squared_distance(const double* P, const std::int32_t* s);
    static double energy(const double* P, const std::int32_t* s, const Params& prm);
    static bool gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g);
    static void hessian(const double* P, const std::int32_t* s, const Params& prm, bool project, Hessian& H);
};

// (p, e0, e1): p against the infinite line through e0, e1.
struct EdgeVertexBarrier {
    static constexpr int points = 3;
    using Params = BarrierParams;
    using Gradient = Eigen::Matrix<double, 9, 1>;
    using Hessian = Eigen::Matrix<double, 9, 9>;
    static double squared_distance(const double* P, const std::int32_t* s);
    static double energy(const double* P, const std::int32_t* s, const Params& prm);
    static bool gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g);
    static void hessian(const double* P, const std::int32_t* s, const Params& prm, bool project, Hessian& H);
};

// (a0, a1, b0, b1), measured by the record's case.
struct EdgeEdgeBarrier {
    static constexpr int points = 4;
    using Params = EdgeEdgeBarrierParams;
    using Gradient = Vec12;
    using Hessian = Mat12;
    static double squared_distance(const double* P, const std::int32_t* s, std::int32_t ee_case);
    static double energy(const double* P, const std::int32_t* s, const Params& prm);
    static bool gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g);
    static void hessian(const double* P, const std::int32_t* s, const Params& prm, bool project, Hessian& H);
};

// (p, t0, t1, t2): p against the plane of the triangle.
struct FaceVertexBarrier {
    static constexpr int points = 4;
    using Params = BarrierParams;
    using Gradient = Vec12;
    using Hessian = Mat12;
    static double squared_distance(const double* P, const std::int32_t* s);
    static double energy(const double* P, const std::int32_t* s, const Params& prm);
    static bool gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g);
    static void hessian(const double* P, const std::int32_t* s, const Params& prm, bool project, Hessian& H);
};

// (v) against the record's plane. The Hessian is rank one along the normal
// and always clamped at zero, so project does not change it.
struct PlaneVertexBarrier {
    static constexpr int points = 1;
    using Params = PlaneBarrierParams;
    using Gradient = Vec3;
    using Hessian = Eigen::Matrix3d;
    static double squared_distance(const double* P, const std::int32_t* s, const Params& prm);
    static double energy(const double* P, const std::int32_t* s, const Params& prm);
    static bool gradient(const double* P, const std::int32_t* s, const Params& prm, Gradient& g);
    static void hessian(const double* P, const std::int32_t* s, const Params& prm, bool project, Hessian& H);
};

}  // namespace quoril::contact
