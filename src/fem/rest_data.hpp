#pragma once
// Rest data of solid elements: for every element of a body, the extractors
// write its group slot (global connectivity, physical shape gradients and
// weights at the kind's quadrature points, material samples there), add its
// lumped nodal volumes and masses to the solid, and, for quadratic bodies on
// consistent mass, store its element mass matrix.
//
// Lumping: hex_q1 by row sums (v_a = integral of N_a), tet_p1 a quarter of
// the volume per corner, quadratic kinds by diagonal scaling (HRZ).

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "core/registry.hpp"
#include "fem/elastic_group.hpp"
#include "fem/solid_data.hpp"

namespace quoril {

// Reference shape gradients of kind K at the quadrature points its elastic
// term reads (the rule the extractors use), built once.
template <SolidDiscretization K>
const std::array<Eigen::Matrix<double, ElementKindTraits<K>::n, 3>, ElementKindTraits<K>::Q>& quadrature_gradients();

// One signature for all ten: the body's range, its first slot in the
// consistent-mass group of its kind and whether it runs on consistent mass,
// its elastic group, and the record under construction. A degenerate or
// inverted element throws std::runtime_error
// "fem::extract_solids: degenerate element (detJ <= 0)"; a missing component
// throws the world's missing-component error before anything is written.
#define QUORIL_FEM_DECLARE_EXTRACTOR(name)                                                                 \
    void name(const Registry& registry, const FemBodyRange& body, std::int32_t first_consistent_slot,           \
              bool consistent, ElasticGroup& group, fem::SolidData& solid);
QUORIL_FEM_DECLARE_EXTRACTOR(extract_hex_q1_lame)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_hex_q1_fung)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_tet_p1_lame)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_tet_p1_fung)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_tet_p2_lame)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_tet_p2_fung)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_hex_q2_serendipity_lame)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_hex_q2_serendipity_fung)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_hex_q2_lame)
QUORIL_FEM_DECLARE_EXTRACTOR(extract_hex_q2_fung)
#undef QUORIL_FEM_DECLARE_EXTRACTOR

// Lumped rest volumes of one element's nodes, node order.
std::array<double, 8> hex_q1_nodal_volumes(const Eigen::Matrix<double, 8, 3>& X);
std::array<double, 4> tet_p1_nodal_volumes(const Eigen::Matrix<double, 4, 3>& X);
std::array<double, 10> tet_p2_hrz_volumes(const Eigen::Matrix<double, 10, 3>& X);
std::array<double, 20> hex_q2_serendipity_hrz_volumes(const Eigen::Matrix<double, 20, 3>& X);
std::array<double, 27> hex_q2_hrz_volumes(const Eigen::Matrix<double, 27, 3>& X);

// Consistent element mass matrices, density included, under the kind's rule.
Eigen::Matrix<double, 10, 10> tet_p2_element_mass(const Eigen::Matrix<double, 10, 3>& X, double density);
Eigen::Matrix<double, 20, 20> hex_q2_serendipity_element_mass(const Eigen::Matrix<double, 20, 3>& X,
                                                              double density);
Eigen::Matrix<double, 27, 27> hex_q2_element_mass(const Eigen::Matrix<double, 27, 3>& X, double density);

}  // namespace quoril
