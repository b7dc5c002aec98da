/*
 * Turns run-time kind and material numbers into the class templates of the header. A dispatcher
 * calls a lambda with the enum value as a type, and the lambda picks a trait or builds the
 * matching concrete group. The word functions feed the base constructors, which compose the group
 * names, and the factories return the result through a base pointer. The kind and material stored
 * there later select the downcast in the visit functions, so changing them on a live group would
 * make that cast wrong.
 */
#include "fem/elastic_group.hpp"

namespace quoril {

std::string_view solid_discretization_word(std::int32_t kind) {
    return dispatch_solid_discretization(kind, [](auto k) { return ElementKindTraits<decltype(k)::value>::word; });
}

std::string_view material_model_name_word(std::int32_t material) {
    return dispatch_material_model(material, [](auto m) { return material_model_word<decltype(m)::value>; });
}

int element_node_count(std::int32_t kind) {
    return dispatch_solid_discretization(kind, [](auto k) { return ElementKindTraits<decltype(k)::value>::n; });
}

// Runs while the connectivity is initialised, so a negative count is refused before the cast to
// size_t that sizes the records. Zero passes and gives an empty group.
std::int32_t checked_count(std::int32_t count) {
    if (count < 0) throw std::length_error("fem: an element group cannot hold a negative number of elements");
    return count;
}

ElasticGroup::ElasticGroup(std::int32_t kind_, std::int32_t material_) : kind(kind_), material(material_) {
    // With both numbers unknown the caller sees the MaterialModel error; swapping the two lookups
    // would change that.
    const std::string_view material_word = material_model_name_word(material_);
    const std::string_view element_word = solid_discretization_word(kind_);
    name = "elastic_" + std::string(element_word) + "_" + std::string(material_word);
}

ConsistentInertiaGroup::ConsistentInertiaGroup(std::int32_t kind_) : kind(kind_) {
    name = "inertia_consistent_" + std::string(solid_discretization_word(kind_));
}

namespace {

template <SolidDiscretization K>
std::unique_ptr<ElasticGroup> make_elastic_group(std::int32_t material, std::int32_t count) {
    // Every material makes a different unique_ptr type, so the lambda names the base pointer as
    // its return type; otherwise the dispatcher's cases would deduce conflicting types.
    return dispatch_material_model(material, [&](auto m) -> std::unique_ptr<ElasticGroup> {
        return std::make_unique<ElasticGroupImpl<K, decltype(m)::value>>(count);
    });
}

}  // namespace

std::unique_ptr<ElasticGroup> make_elastic_group_hex_q1(std::int32_t material, std::int32_t count) {
    return make_elastic_group<SolidDiscretization::hex_q1>(material, count);
}
std::unique_ptr<ElasticGroup> make_elastic_group_tet_p1(std::int32_t material, std::int32_t count) {
    return make_elastic_group<SolidDiscretization::tet_p1>(material, count);
}
std::unique_ptr<ElasticGroup> make_elastic_group_tet_p2(std::int32_t material, std::int32_t count) {
    return make_elastic_group<SolidDiscretization::tet_p2>(material, count);
}
std::unique_ptr<ElasticGroup> make_elastic_group_hex_q2_serendipity(std::int32_t material, std::int32_t count) {
    return make_elastic_group<SolidDiscretization::hex_q2_serendipity>(material, count);
}
std::unique_ptr<ElasticGroup> make_elastic_group_hex_q2(std::int32_t material, std::int32_t count) {
    return make_elastic_group<SolidDiscretization::hex_q2>(material, count);
}

std::unique_ptr<ConsistentInertiaGroup> make_inertia_group(std::int32_t kind, std::int32_t count) {
    return dispatch_solid_discretization(kind, [&](auto k) -> std::unique_ptr<ConsistentInertiaGroup> {
        return std::make_unique<ConsistentInertiaGroupImpl<decltype(k)::value>>(count);
    });
}

}  // namespace quoril
