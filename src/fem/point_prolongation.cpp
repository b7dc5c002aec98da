/*
 * Equips each solid body with a function that turns picked rest-space points into a Lift onto the
 * simulation's DOFs. Attaching only selects the connectivity type for the body's discretization
 * and captures copies of the mesh; locating points and building the Lift happen when the function
 * is called.
 */
#include "fem/point_prolongation.hpp"

#include <numeric>
#include <utility>

#include "core/world.hpp"
#include "fem/extraction.hpp"
#include "fem/solid_components.hpp"
#include "geometry/interpolated_jacobian.hpp"
#include "geometry/point_location.hpp"

namespace quoril::fem {
namespace {

// The rest-point builder of one body over captured copies of its rest mesh.
template <class Connectivity>
std::function<Lift(const Eigen::Ref<const RowMatX3d>&)> fem_point_lift(RowMatX3d rest, Connectivity elements,
                                                                        std::int32_t first_node,
                                                                        std::int32_t dof_offset) {
    // Everything is captured by value, so the function does not depend on the registry later and
    // keeps the rest shape and numbering from the time of attachment.
    return [rest = std::move(rest), elements = std::move(elements), first_node,
            dof_offset](const Eigen::Ref<const RowMatX3d>& points) -> Lift {
        const PointStencils stencils = locate_rest_points(rest, elements, points);
        // The element table indexes rows of rest, so the stencils use body-local ids. This list
        // translates them: with first_node = 100 and 8 rest nodes it holds 100 to 107.
        std::vector<std::int32_t> nodes(static_cast<std::size_t>(rest.rows()));
        std::iota(nodes.begin(), nodes.end(), first_node);
        return surface::build_interpolated_jacobian(identity_lift(nodes, dof_offset), stencils);
    };
}

template <class Component>
std::function<Lift(const Eigen::Ref<const RowMatX3d>&)> builder_for(const Registry& reg, Entity e,
                                                                     RowMatX3d rest, std::int32_t first_node,
                                                                     std::int32_t dof_offset) {
    // The element table is copied here, because fem_point_lift takes it by value and the registry
    // is const.
    return fem_point_lift(std::move(rest), component_or_throw<Component>(reg, e).value, first_node, dof_offset);
}

}  // namespace

void attach_point_prolongations(Registry& registry, const std::vector<FemBodyRange>& bodies,
                                std::int32_t dof_offset) {
    for (const FemBodyRange& body : bodies) {
        const Entity e = body.entity;
        // A copy, so the moves below leave the body's own component intact.
        RowMatX3d rest = component_or_throw<RestPositions>(registry, e).value;
        PointProlongation prolongation;
        // One case runs per body, so rest is moved from once. A discretization without a case
        // would leave build empty, and calling an empty std::function throws
        // std::bad_function_call.
        switch (solid_discretization(registry, e)) {
            case SolidDiscretization::hex_q1:
                prolongation.build =
                    builder_for<HexElements>(registry, e, std::move(rest), body.first_node, dof_offset);
                break;
            case SolidDiscretization::tet_p1:
                prolongation.build =
                    builder_for<TetElements>(registry, e, std::move(rest), body.first_node, dof_offset);
                break;
            case SolidDiscretization::tet_p2:
                prolongation.build = builder_for<TetP2Elements>(registry, e, std::move(rest),
                                                                body.first_node, dof_offset);
                break;
            case SolidDiscretization::hex_q2_serendipity:
                prolongation.build = builder_for<HexQ2SerendipityElements>(
                    registry, e, std::move(rest), body.first_node, dof_offset);
                break;
            case SolidDiscretization::hex_q2:
                prolongation.build = builder_for<HexQ2Elements>(registry, e, std::move(rest),
                                                                body.first_node, dof_offset);
                break;
        }
        // Replacing matters when bodies are attached again, since the old function holds the
        // earlier first_node and dof_offset.
        registry.emplace_or_replace<PointProlongation>(e, std::move(prolongation));
    }
}

}  // namespace quoril::fem
