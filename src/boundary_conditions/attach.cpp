#include "boundary_conditions/attach.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/bond_entity.hpp"
#include "boundary_conditions/child_entities.hpp"
#include "boundary_conditions/rest_surface.hpp"
#include "core/body_kind.hpp"
#include "core/overflow_bound.hpp"
#include "fem/solid_components.hpp"
#include "subspace/subspace_components.hpp"

namespace quoril::boundary_conditions {

void attach(World& world, Entity follower, const std::vector<std::int32_t>& follower_verts, Entity anchor,
            double stiffness) {
    Registry& reg = world.registry;
    require_body(reg, follower);
    require_body(reg, anchor);
    // A non-positive spring makes the step's potential unbounded below, and a
    // non-finite one poisons every energy evaluation.
    if (!(std::isfinite(stiffness) && stiffness > 0.0))
        throw std::invalid_argument("boundary_conditions::attach: stiffness must be finite and > 0");
    // The stiffness is the bond's Hessian entry and scales its force; the
    // solver squares both.
    if (!squarable(stiffness))
        throw std::invalid_argument(fmt::format(
            "boundary_conditions::attach: stiffness {} gives a bond force that overflows the energy (it must stay "
            "below {:.4g})",
            stiffness, largest_squarable()));
    // Without rest positions only the lower bound is known before the first step.
    const RestPositions* rest = reg.try_get<RestPositions>(follower);
    for (const std::int32_t v : follower_verts) {
        if (v < 0 || (rest != nullptr && v >= rest->value.rows()))
            throw std::invalid_argument("boundary_conditions::attach: follower vertex index out of range");
    }
    // Rods and MPM bodies publish no point prolongation to lift an anchor point through.
    if (!interpolates_rest_points(reg, anchor))
        throw std::invalid_argument("penalty stitch: anchor body " + entity_to_string(anchor) +
                                    " is of a type that does not support penalty stitches");
    // Only subspace bodies give their nodes a node-indexed prolongation; any
    // other body kind would be refused at the first step, and a bond once
    // made cannot be removed, so refuse it here.
    const bool node_lift_kind = reg.all_of<SubspaceBody>(follower);
    const char* kind = node_lift_kind ? nullptr : body_kind_words(reg, follower);
    if (kind != nullptr)
        throw std::invalid_argument(fmt::format(
            "boundary_conditions::attach: follower body {} is {}, which cannot follow an attach bond: only a subspace "
            "body can (the bond is a spring from its nodes, which move with its reduced coordinates). To bond the "
            "vertices of a FEM solid, shell or rod onto another body use boundary_conditions.stitch; to hold a body's "
            "vertices near targets with springs use boundary_conditions.pin_to_target",
            entity_to_string(follower), kind));
    // The anchor is evaluated at the follower's rest nodes when the simulator
    // is built; a node outside the anchor would be refused only then.
    if (rest != nullptr && node_lift_kind) {
        RowMatX3d P(static_cast<Eigen::Index>(follower_verts.size()), 3);
        for (std::size_t j = 0; j < follower_verts.size(); ++j)
            P.row(static_cast<Eigen::Index>(j)) = rest->value.row(follower_verts[j]);
        require_rest_points_located(reg, anchor, P);
    }
    check_structure_open(world, "boundary_conditions::attach");
    AttachBond bond{anchor, follower_verts, stiffness};
    AttachBonds* bonds = reg.try_get<AttachBonds>(follower);
    if (bonds == nullptr) bonds = &reg.emplace<AttachBonds>(follower);
    bonds->bonds.push_back(std::move(bond));
    create_bond_entity(world, follower, anchor);
    bump_structure_stamp(reg);
}

const PointProlongation& penalty_point_prolongation(const Registry& registry, Entity body, std::string_view role) {
    const PointProlongation* p = registry.try_get<PointProlongation>(body);
    if (p == nullptr)
        throw std::runtime_error("penalty stitch: " + std::string(role) + " body " + entity_to_string(body) +
                                 " is of a type that does not support penalty stitches");
    return *p;
}

std::vector<ResolvedAttachBond> resolve_attach_bonds(const Registry& registry) {
    std::vector<ResolvedAttachBond> out;
    const Storage<AttachBonds>* followers = registry.find_storage<AttachBonds>();
    if (followers == nullptr) return out;
    for (const Entity follower : *followers) {
        for (const AttachBond& bond : followers->get(follower).bonds) {
            const PointProlongation& pf = penalty_point_prolongation(registry, follower, "follower");
            if (!pf.build_nodes)
                throw std::runtime_error("penalty stitch: follower body " + entity_to_string(follower) +
                                         " has no node-indexed prolongation (build_nodes) -- a penalty follower "
                                         "bonds at exact mesh nodes");
            Lift follower_lift = pf.build_nodes(bond.follower_verts);
            const PointProlongation& pa = penalty_point_prolongation(registry, bond.anchor, "anchor");
            if (!pa.build)
                throw std::runtime_error("penalty stitch: anchor body " + entity_to_string(bond.anchor) +
                                         " has no point prolongation (build) -- a penalty anchor lifts the "
                                         "follower's rest bonded points through its own map");
            if (static_cast<std::int64_t>(follower_lift.vertex_const.size()) != follower_lift.num_points)
                throw std::runtime_error(
                    "penalty stitch: follower lift has no rest positions (vertex_const) to evaluate the anchor at");
            RowMatX3d rest(follower_lift.num_points, 3);
            for (std::int32_t i = 0; i < follower_lift.num_points; ++i)
                rest.row(i) = follower_lift.vertex_const[static_cast<std::size_t>(i)].transpose();
            Lift anchor_lift = pa.build(rest);
            out.push_back({std::move(follower_lift), std::move(anchor_lift), bond.stiffness});
        }
    }
    return out;
}

}  // namespace quoril::boundary_conditions
