#pragma once
// The numerical core of the stress read-back: per trilinear hex element, the
// volume-weighted mean over its accepted Gauss points of the von Mises
// Cauchy stress or of the strain energy density, together with the rest
// volume the mean was taken over. The read-back carries its own definition
// of the six material models' energy densities and stresses.

#include <array>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>

#include "core/material_model.hpp"
#include "fem/elastic_element_data.hpp"
#include "geometry/grid_field.hpp"
#include "geometry/mat3_kernels.hpp"
#include "geometry/material_params.hpp"
#include "geometry/mesh.hpp"
#include "geometry/quadrature.hpp"

namespace quoril::fem::stress {

// Everything the evaluators read and the two outputs they write; held by
// reference for the duration of one element loop.
template <class P>
struct ReadbackInputs {
    const RowMatX3d& rest_positions;
    const RowMatX8i& elements;
    const RowMatX3d& positions;
    const GridField<P>& grid;
    const std::array<QuadraturePoint, 8>& quadrature;
    bool unit_material;
    const P& unit_params;
    std::vector<double>& values;
    std::vector<double>& weights;
};

// Energy density psi(F) and first Piola-Kirchhoff stress P(F) of a model.
template <MaterialModel M>
double point_energy_density(const Mat3& F, const typename MaterialModelTraits<M>::Params& params);
template <MaterialModel M>
Mat3 point_stress(const Mat3& F, const typename MaterialModelTraits<M>::Params& params);

// sqrt(3 J2) of the Cauchy stress P F^T / J.
double cauchy_von_mises(const Mat3& P, const Mat3& F, double J);

// Range evaluators: write values[e] and weights[e] for every e of the range.
template <MaterialModel M>
struct von_mises_range {
    const ReadbackInputs<typename MaterialModelTraits<M>::Params>& inputs;
    void operator()(const tbb::blocked_range<std::int32_t>& range) const;
};
template <MaterialModel M>
struct energy_density_range {
    const ReadbackInputs<typename MaterialModelTraits<M>::Params>& inputs;
    void operator()(const tbb::blocked_range<std::int32_t>& range) const;
};

}  // namespace quoril::fem::stress
