#include "boundary_conditions/stitch.hpp"

#include <stdexcept>
#include <string>

#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/bond_entity.hpp"
#include "boundary_conditions/child_entities.hpp"
#include "boundary_conditions/rest_surface.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_components.hpp"
#include "subspace/subspace_components.hpp"

namespace quoril::boundary_conditions {

namespace {

constexpr const char* self_stitch_message =
    "stitch: a stitched vertex's anchor point depends on another stitched vertex (a body stitched to itself, or a "
    "chain of stitches); anchor every follower on a body that is not itself stitched there";
constexpr const char* no_anchor_prolongation_message = "stitch: this anchor body's type does not support stitching";

std::string dense_anchor_message(Entity anchor) {
    return "stitch: anchor " + entity_to_string(anchor) +
           " lifts points with a rest offset or a dense basis (subspace), which a stitch cannot eliminate onto; bond "
           "it with attach (a penalty bond) instead";
}

bool index_in_range(std::int32_t v, Eigen::Index count) { return v >= 0 && v < count; }

}  // namespace

void stitch(World& world, Entity follower, const std::vector<std::int32_t>& verts, Entity anchor) {
    Registry& reg = world.registry;
    require_body(reg, follower);
    require_body(reg, anchor);
    // Without rest positions only the lower bound is known before the first step.
    const RestPositions* rest = reg.try_get<RestPositions>(follower);
    for (const std::int32_t v : verts) {
        if (v < 0 || (rest != nullptr && !index_in_range(v, rest->value.rows())))
            throw std::invalid_argument("boundary_conditions::stitch: vertex index out of range");
    }
    // What the first step would refuse from the two bodies' own data is
    // refused now, with the same words.
    if (const char* kind = non_nodal_body_kind(reg, follower))
        throw std::invalid_argument("stitch: follower " + entity_to_string(follower) + " is " + kind +
                                    ", whose DOFs are not per-vertex positions; a stitch follower must be a FEM "
                                    "solid, shell or rod (bond other bodies with attach)");
    if (follower == anchor) throw std::invalid_argument(self_stitch_message);
    if (!interpolates_rest_points(reg, anchor)) throw std::invalid_argument(no_anchor_prolongation_message);
    // A subspace body lifts every point through its dense basis.
    if (reg.all_of<SubspaceBody>(anchor)) throw std::invalid_argument(dense_anchor_message(anchor));
    if (rest != nullptr) {
        RowMatX3d P(static_cast<Eigen::Index>(verts.size()), 3);
        for (std::size_t j = 0; j < verts.size(); ++j) P.row(static_cast<Eigen::Index>(j)) = rest->value.row(verts[j]);
        require_rest_points_located(reg, anchor, P);
    }
    check_structure_open(world, "boundary_conditions::stitch");
    StitchBond bond{anchor, verts};
    StitchBonds* bonds = reg.try_get<StitchBonds>(follower);
    if (bonds == nullptr) bonds = &reg.emplace<StitchBonds>(follower);
    bonds->bonds.push_back(std::move(bond));
    create_bond_entity(world, follower, anchor);
    bump_structure_stamp(reg);
}

DofConstraint resolve_stitch_bonds(const Registry& registry, const StateLayout& layout) {
    DofConstraint out;
    const Storage<StitchBonds>* followers = registry.find_storage<StitchBonds>();
    if (followers == nullptr || followers->empty()) return out;

    const std::int32_t num_dofs = layout.num_dofs();
    out.dof_row.assign(static_cast<std::size_t>(num_dofs), -1);
    out.node_row.assign(static_cast<std::size_t>(num_dofs / 3), -1);

    // Most recent follower first: the storage's own order.
    for (const Entity follower : *followers) {
        const BodyDofLocation& loc = component_or_throw<BodyDofLocation>(registry, follower);
        const RowMatX3d& rest = component_or_throw<RestPositions>(registry, follower).value;
        const StateBlock& block = layout.blocks.at(static_cast<std::size_t>(loc.block));
        if (block.kind != BlockKind::Nodal || block.dofs_per_node != 3)
            throw std::runtime_error("stitch: follower " + entity_to_string(follower) + " owns DOF block '" +
                                     block.name + "' (dofs_per_node=" + std::to_string(block.dofs_per_node) +
                                     "), whose DOFs are not per-vertex positions; a stitch follower must be a FEM "
                                     "solid, shell or rod (bond other bodies with attach)");
        const std::int32_t B = layout.block_offset_at(loc.block);
        const Eigen::Index node_count = std::min<Eigen::Index>(rest.rows(), loc.node_count);

        for (const StitchBond& bond : followers->get(follower).bonds) {
            const auto n = static_cast<Eigen::Index>(bond.verts.size());
            RowMatX3d P(n, 3);
            for (Eigen::Index j = 0; j < n; ++j) {
                const std::int32_t v = bond.verts[static_cast<std::size_t>(j)];
                if (!index_in_range(v, node_count))
                    throw std::runtime_error("stitch: vertex " + std::to_string(v) + " is out of range for follower " +
                                             entity_to_string(follower) + " (" + std::to_string(node_count) +
                                             " nodes)");
                P.row(j) = rest.row(v);
            }

            const PointProlongation* prolongation = registry.try_get<PointProlongation>(bond.anchor);
            if (prolongation == nullptr || !prolongation->build)
                throw std::runtime_error(no_anchor_prolongation_message);
            const Lift L = prolongation->build(P);
            if (!L.dense.empty() || !L.vertex_const.empty())
                throw std::runtime_error(dense_anchor_message(bond.anchor));
            if (L.num_points != n)
                throw std::runtime_error("stitch: the prolongation of anchor " + entity_to_string(bond.anchor) +
                                         " returned " + std::to_string(L.num_points) + " points for " +
                                         std::to_string(n) + " stitched vertices");

            const std::int32_t d = L.dofs_per_node;
            const std::int32_t q = d / 3;
            const std::int32_t o = L.dof_offset;
            for (std::int32_t j = 0; j < L.num_points; ++j) {
                const std::int32_t g = loc.first_node + bond.verts[static_cast<std::size_t>(j)];
                const std::int32_t node = B / 3 + g;
                if (out.node_row[static_cast<std::size_t>(node)] >= 0)
                    throw std::runtime_error("stitch: vertex " + std::to_string(bond.verts[static_cast<std::size_t>(j)]) +
                                             " of follower " + entity_to_string(follower) +
                                             " is stitched more than once; stitch every vertex once");
                out.node_row[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(out.eliminated_nodes.size());
                out.eliminated_nodes.push_back(node);
                out.node_row_offsets.push_back(static_cast<std::int32_t>(out.node_entries.size()));
                for (std::int32_t k = L.row_begin(j); k < L.row_end(j); ++k) {
                    const LiftEntry& e = L.entries[static_cast<std::size_t>(k)];
                    for (std::int32_t m = 0; m < q; ++m)
                        out.node_entries.push_back({o / 3 + q * e.node + m, m == 0 ? e.weight : e.offset[m - 1]});
                }
                for (std::int32_t c = 0; c < 3; ++c) {
                    const std::int32_t s = B + 3 * g + c;
                    out.dof_row[static_cast<std::size_t>(s)] = static_cast<std::int32_t>(out.eliminated_dofs.size());
                    out.eliminated_dofs.push_back(s);
                    out.row_offsets.push_back(static_cast<std::int32_t>(out.entries.size()));
                    for (std::int32_t k = L.row_begin(j); k < L.row_end(j); ++k) {
                        const LiftEntry& e = L.entries[static_cast<std::size_t>(k)];
                        for (std::int32_t m = 0; m < q; ++m)
                            out.entries.push_back({o + d * e.node + 3 * m + c, m == 0 ? e.weight : e.offset[m - 1]});
                    }
                }
            }
        }
    }

    for (const DofConstraint::Entry& e : out.entries) {
        const bool eliminated = e.dof >= 0 && static_cast<std::size_t>(e.dof) < out.dof_row.size() &&
                                out.dof_row[static_cast<std::size_t>(e.dof)] >= 0;
        if (!(e.weight == 0.0) && eliminated)
            throw std::runtime_error(self_stitch_message);
    }

    out.row_offsets.push_back(static_cast<std::int32_t>(out.entries.size()));
    out.node_row_offsets.push_back(static_cast<std::int32_t>(out.node_entries.size()));
    out.has_eliminations = !out.eliminated_dofs.empty();
    return out;
}

}  // namespace quoril::boundary_conditions
