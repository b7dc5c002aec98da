#pragma once
// The per-element rest data the elastic terms read at every evaluation, and
// the compile-time facts of the five element kinds and six material models.
//
// One record per element: first the Q shape-gradient matrices dN/dX (each
// n x 3, column-major: n values d/dX, then n d/dY, then n d/dZ), then the Q
// weights (quadrature weight times rest Jacobian determinant), then the Q
// material records. The extraction fills the records once; the terms only
// read them.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include <Eigen/Core>

#include "core/material_model.hpp"
#include "geometry/material_params.hpp"

namespace quoril {

// Nodes n and quadrature points Q of an element kind, and its word in names.
template <SolidDiscretization K>
struct ElementKindTraits;

template <>
struct ElementKindTraits<SolidDiscretization::hex_q1> {
    static constexpr int n = 8;
    static constexpr int Q = 8;
    static constexpr std::string_view word = "hex_q1";
};
template <>
struct ElementKindTraits<SolidDiscretization::tet_p1> {
    static constexpr int n = 4;
    static constexpr int Q = 1;
    static constexpr std::string_view word = "tet_p1";
};
template <>
struct ElementKindTraits<SolidDiscretization::tet_p2> {
    static constexpr int n = 10;
    static constexpr int Q = 4;
    static constexpr std::string_view word = "tet_p2";
};
template <>
struct ElementKindTraits<SolidDiscretization::hex_q2_serendipity> {
    static constexpr int n = 20;
    static constexpr int Q = 27;
    static constexpr std::string_view word = "hex_q2_serendipity";
};
template <>
struct ElementKindTraits<SolidDiscretization::hex_q2> {
    static constexpr int n = 27;
    static constexpr int Q = 27;
    static constexpr std::string_view word = "hex_q2";
};

// The parameter record a material model stores per quadrature point, and its
// word in names.
template <MaterialModel M>
struct MaterialModelTraits {
    using Params = LameParams;
};
template <>
struct MaterialModelTraits<MaterialModel::StableFung> {
    using Params = FungParams;
};

template <MaterialModel M>
inline constexpr std::string_view material_model_word = "";
template <>
inline constexpr std::string_view material_model_word<MaterialModel::StableNeoHookean> = "stable_neohookean";
template <>
inline constexpr std::string_view material_model_word<MaterialModel::Corotational> = "corotational";
template <>
inline constexpr std::string_view material_model_word<MaterialModel::StableFung> = "stable_fung";
template <>
inline constexpr std::string_view material_model_word<MaterialModel::NeohookeanBW> = "neohookean_bw";
template <>
inline constexpr std::string_view material_model_word<MaterialModel::ARAP> = "arap";
template <>
inline constexpr std::string_view material_model_word<MaterialModel::QuadraticVolume> = "quadratic_volume";

// One quadrature point of a record: its shape gradients (n x 3), weight and
// material parameters, viewed in place.
template <int N, class P>
struct ElasticQuadraturePoint {
    Eigen::Map<const Eigen::Matrix<double, N, 3>> dN_dX;
    double w_detJ;
    const P& params;
};

template <int N, int Q, class P>
struct ElasticElementData {
    static constexpr int nodes = N;
    static constexpr int points = Q;
    using Params = P;

    // Point q: entry a + N * j is dN_a / dX_j.
    std::array<std::array<double, 3 * N>, Q> dN_dX{};
    std::array<double, Q> w_detJ{};
    std::array<P, Q> params{};

    Eigen::Map<const Eigen::Matrix<double, N, 3>> grad(int q) const {
        return Eigen::Map<const Eigen::Matrix<double, N, 3>>(dN_dX[q].data());
    }
    Eigen::Map<Eigen::Matrix<double, N, 3>> grad(int q) {
        return Eigen::Map<Eigen::Matrix<double, N, 3>>(dN_dX[q].data());
    }
    ElasticQuadraturePoint<N, P> point(int q) const { return {grad(q), w_detJ[q], params[q]}; }
};

// The record of an element kind under a material model: the five Lame models
// of one kind share one type, StableFung has its own.
template <SolidDiscretization K, MaterialModel M>
using ElasticElementDataOf =
    ElasticElementData<ElementKindTraits<K>::n, ElementKindTraits<K>::Q, typename MaterialModelTraits<M>::Params>;

// The records are arrays of doubles and nothing else, element after element.
static_assert(std::is_standard_layout_v<ElasticElementDataOf<SolidDiscretization::hex_q1, MaterialModel::ARAP>>);
static_assert(sizeof(ElasticElementDataOf<SolidDiscretization::hex_q1, MaterialModel::ARAP>) == 216 * sizeof(double));
static_assert(sizeof(ElasticElementDataOf<SolidDiscretization::tet_p1, MaterialModel::StableFung>) ==
              17 * sizeof(double));
static_assert(sizeof(ElasticElementDataOf<SolidDiscretization::hex_q2, MaterialModel::StableFung>) ==
              2322 * sizeof(double));

}  // namespace quoril
