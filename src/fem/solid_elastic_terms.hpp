#pragma once
// The elastic terms of a solid: one term per elastic group of the record, in
// group order, each keeping pointers into its group.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/energy_term.hpp"
#include "fem/fem_elastic_term.hpp"
#include "fem/solid_data.hpp"

namespace quoril::fem {

// The groups of the record as the term factory reads them; a kind or material
// outside its enumeration throws like the factory.
std::vector<ElasticGroupSource> elastic_group_sources(const SolidData& solid);

std::vector<std::unique_ptr<EnergyTerm>> make_elastic_terms(bool project_positive_definite, const SolidData& solid,
                                                            std::int32_t dof_offset);

}  // namespace quoril::fem
