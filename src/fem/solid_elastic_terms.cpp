/*
 * Turns the solid's elastic groups into flat source records and passes them, with the node count
 * and DOF offset, to the term factory.
 */
#include "fem/solid_elastic_terms.hpp"

#include <span>

namespace quoril::fem {

std::vector<ElasticGroupSource> elastic_group_sources(const SolidData& solid) {
    std::vector<ElasticGroupSource> sources;
    sources.reserve(solid.elastic_groups.size());
    for (const auto& group : solid.elastic_groups) {
        visit_elastic_group(*group, [&](const auto& typed) {
            // The connectivity and element pointers are borrowed, so those arrays must not be
            // resized or freed while a source is in use.
            sources.push_back(ElasticGroupSource{group->kind, group->material, group->name,
                                                 typed.connectivity.data(), typed.element_count(),
                                                 typed.elements.data()});
        });
    }
    return sources;
}

std::vector<std::unique_ptr<EnergyTerm>> make_elastic_terms(bool project_positive_definite, const SolidData& solid,
                                                            std::int32_t dof_offset) {
    const std::vector<ElasticGroupSource> sources = elastic_group_sources(solid);
    // The span argument selects the factory's overload instead of this one.
    return make_elastic_terms(project_positive_definite, std::span<const ElasticGroupSource>(sources),
                              solid.node_count(), dof_offset);
}

}  // namespace quoril::fem
