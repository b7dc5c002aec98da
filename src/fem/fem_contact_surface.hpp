#pragma once
// The contact surface of one FEM body: its boundary triangles over global
// node ids (flat sub-triangles for quadratic kinds), the surface mesh at rest
// and an identity lift of the surface vertices onto the fem block's DOFs.

#include <cstdint>

#include <Eigen/Core>

#include "core/material_model.hpp"
#include "fem/elastic_group.hpp"
#include "fem/solid_data.hpp"
#include "geometry/contact_surface.hpp"

namespace quoril::fem {

template <SolidDiscretization K>
using GroupConnectivity = Eigen::Matrix<std::int32_t, Eigen::Dynamic, ElementKindTraits<K>::n, Eigen::RowMajor>;

// Rows i = 0 .. count-1: the global node ids of element first + i. A group of
// another kind throws std::runtime_error
// "fem: <group name> is not a <kind word> group".
template <SolidDiscretization K>
GroupConnectivity<K> group_connectivity(const ElasticGroup& group, std::int32_t first, std::int32_t count) {
    if (group.kind != static_cast<std::int32_t>(K))
        throw std::runtime_error("fem: " + group.name + " is not a " + std::string(ElementKindTraits<K>::word) +
                                 " group");
    GroupConnectivity<K> out(count, ElementKindTraits<K>::n);
    for (std::int32_t i = 0; i < count; ++i) {
        const auto ids = group.element(first + i);
        for (int a = 0; a < ElementKindTraits<K>::n; ++a) out(i, a) = ids[static_cast<std::size_t>(a)];
    }
    return out;
}

// Builds the surface of bodies[body_index]; parent_block_id and owner stay
// unset for the caller to stamp. Throws std::runtime_error
// "fem::make_surface: body_index out of range".
void make_surface(ContactSurface& out, const SolidData& solid, std::int32_t body_index, std::int32_t dof_offset);

}  // namespace quoril::fem
