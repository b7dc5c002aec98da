#pragma once
// The quadrature points of a weak pin: each pinned input triangle is cut into
// pieces no wider than the voxels they touch, and each piece gets three
// points (its edge midpoints; six for a quadratic body, whose field has more
// values per voxel face), each tied to the hex that contains it and carrying
// everything the point kernels read (shape data, normal, target, weight,
// material parameters and penalty factor), so that no evaluation touches the
// FEM element data or the voxel index.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "core/material_model.hpp"
#include "embedded/embedded_components.hpp"
#include "fem/elastic_element_data.hpp"
#include "fem/elastic_group.hpp"
#include "fem/solid_data.hpp"

namespace quoril {

// Element kind of a weak-pin member; the surface's ElementOrder value.
// penalty_scale is (p + 1)^2 / 4 for degree p: a degree-p field's traction on
// a face grows like (p + 1)^2 / h against the field in its hex, so a
// quadratic hex needs that much more penalty than a linear one for the same
// gamma to keep the pin definite.
template <ElementOrder O>
struct NitscheElement;
template <>
struct NitscheElement<ElementOrder::Linear> {
    static constexpr int n = 8;
    static constexpr SolidDiscretization kind = SolidDiscretization::hex_q1;
    static constexpr std::string_view word = "hex_q1";
    static constexpr double penalty_scale = 1.0;
};
template <>
struct NitscheElement<ElementOrder::Quadratic> {
    static constexpr int n = 27;
    static constexpr SolidDiscretization kind = SolidDiscretization::hex_q2;
    static constexpr std::string_view word = "hex_q2";
    static constexpr double penalty_scale = 2.25;
};
template <>
struct NitscheElement<ElementOrder::QuadraticSerendipity> {
    static constexpr int n = 20;
    static constexpr SolidDiscretization kind = SolidDiscretization::hex_q2_serendipity;
    static constexpr std::string_view word = "hex_q2_serendipity";
    static constexpr double penalty_scale = 2.25;
};

namespace nitsche {
// Past this fraction of its hex's edge a point's gap stiffens its own penalty
// (see nitsche::gap_growth): a pin held within it keeps its plain Nitsche
// energy exactly.
inline constexpr double gap_onset = 0.25;
// The same for a guard point (NitscheQuadPoint::plain = 0), which sees the
// face's modes that the rule misses: they may open wider before it acts, so
// that the slow last iterations of a solve that stretches the layer far are
// left to the plain pin.
inline constexpr double guard_gap_onset = 0.5;
}  // namespace nitsche

// A flat record of 4n + 14 doubles (4n + 16 with the four StableFung
// parameters).
template <int N, int NP>
struct NitscheQuadPoint {
    static constexpr int n = N;
    static constexpr int param_count = NP;
    // dN_i/dX for every i, then dN_i/dY, then dN_i/dZ (rest space).
    std::array<double, 3 * N> grad_N{};
    std::array<double, N> N_values{};
    std::array<double, 3> normal{};  // unit normal of the triangle, rest space
    std::array<double, 3> x_bar{};   // target of the point
    double weight = 0.0;             // piece area / 3
    std::array<double, NP> material_params{};  // mu, lam (StableFung: mu0, lam, mu1, gamma)
    double penalty_factor = 0.0;     // gamma penalty_scale / h, h the edge of the point's hex
    // The penalty's factor over its rest value, at least 1: how many times the
    // traction's tangent dt/dF has grown since rest (nitsche::point_stiffening).
    // Set from the state at the start of each solve and frozen through it.
    double stiffening = 1.0;
    // The gap past which the penalty grows with the gap itself
    // (nitsche::gap_onset of the hex's edge); 0 for none.
    double gap_onset = 0.0;
    // 1 for a point of the quadrature rule; 0 for a guard point, which adds
    // only the gap growth (nitsche::gap_growth).
    double plain = 1.0;
    // In a solve whose targets were set anew, the point's gap |u| at its
    // start (else 0): past gap_onset the growth acts only beyond it, so that
    // targets moved away (a patch, a throw) are closed by the plain pin and
    // only a gap that opens within the solve meets the growth, while a mode
    // that creeps open under fixed targets meets it at gap_onset every step.
    double gap_start = 0.0;
};

template <ElementOrder O, MaterialModel M>
using NitscheQuadPointOf =
    NitscheQuadPoint<NitscheElement<O>::n, M == MaterialModel::StableFung ? 4 : 2>;

static_assert(std::is_standard_layout_v<NitscheQuadPoint<8, 2>>);
static_assert(sizeof(NitscheQuadPoint<8, 2>) == 46 * sizeof(double));
static_assert(sizeof(NitscheQuadPoint<27, 2>) == 122 * sizeof(double));
static_assert(sizeof(NitscheQuadPoint<20, 2>) == 94 * sizeof(double));
static_assert(sizeof(NitscheQuadPoint<8, 4>) == 48 * sizeof(double));
static_assert(sizeof(NitscheQuadPoint<27, 4>) == 124 * sizeof(double));
static_assert(sizeof(NitscheQuadPoint<20, 4>) == 96 * sizeof(double));

// The triangle and barycentric weights a point's target is recomputed from.
struct PinBaryRow {
    std::array<std::int32_t, 3> vertex_ids{};
    std::array<double, 3> weights{};
};

// One row of n FEM node ids per point, rows one after another.
using PointNodeRows = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using NitscheTargetRows = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// w0 P0 + w1 P1 + w2 P2, the first two terms summed first.
inline Eigen::Vector3d triangle_point(double w0, double w1, double w2, const Eigen::Vector3d& P0,
                                      const Eigen::Vector3d& P1, const Eigen::Vector3d& P2) {
    return (w0 * P0 + w1 * P1) + w2 * P2;
}

// "hex_q1", "tet_p1", "tet_p2", "hex_q2_serendipity", "hex_q2"; std::runtime_error
// "fem: unknown SolidDiscretization" otherwise.
std::string_view solid_discretization_name(std::int32_t kind);

// The body's elastic group when it is meshed with the element of order O;
// otherwise std::runtime_error "embedded: the weak pin's surface is <E> but
// <entity> is meshed as <disc>".
template <ElementOrder O>
const ElasticGroup& check_pin_surface_discretization(const fem::SolidData& solid, const FemBodyRange& body);

// Fills point_nodes, points and (when given) bary for the pinned faces of
// cfg, locating each point with the surface's voxel index. A triangle whose
// extent along some axis exceeds the edge of a hex it touches (at its corners
// or edge midpoints) is halved across its longest edge, recursively, and its
// points come piece by piece; bary holds each point's weights on the whole
// triangle. Argument failures
// (std::invalid_argument) come before any output is touched; a point in no
// hex, or outside the body's element range, is std::runtime_error.
template <ElementOrder O, MaterialModel M>
void build_nitsche_points(const fem::SolidData& solid, const EmbeddedSurface& surf, const NitscheConfig& cfg,
                          const Eigen::Ref<const NitscheTargetRows>& initial_targets, PointNodeRows& point_nodes,
                          std::vector<NitscheQuadPointOf<O, M>>& points, const FemBodyRange& body,
                          std::vector<PinBaryRow>* bary);

}  // namespace quoril
