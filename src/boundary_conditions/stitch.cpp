/*
 * Ties chosen vertices of one body to points of another by expressing their DOFs as fixed weighted
 * sums of the other body's DOFs. The work has two phases: stitch() validates a request against the
 * bodies' own data and records it on the follower, and resolve_stitch_bonds() later walks the
 * recorded bonds and builds the elimination rows. StitchBonds on the follower is the state they
 * share, and the resolver reads nothing else about a bond. Checks that need data a body may not
 * have yet at the call are made again by the resolver, with shared message texts but
 * std::runtime_error in place of std::invalid_argument.
 */
#include "boundary_conditions/stitch.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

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

bool index_in_range(std::int32_t v, Eigen::Index count) { return v >= 0 && v < count; }

// The elimination rows hold only pairs of an index and a weight, with no slot for a constant term,
// so a lift that adds a rest offset cannot be written as one.
std::string offset_anchor_message(Entity anchor) {
    return "stitch: anchor " + entity_to_string(anchor) +
           " lifts points with a rest offset or a dense basis (subspace), which a stitch cannot eliminate onto; bond "
           "it with attach (a penalty bond) instead";
}

std::string stitched_twice_message(std::int32_t v, Entity follower) {
    return "stitch: vertex " + std::to_string(v) + " of follower " + entity_to_string(follower) +
           " is stitched more than once; stitch every vertex once";
}

// Row j of the result belongs to verts[j], and callers rely on that order. No range check is made
// here, so indices must have been checked against the rest rows first.
RowMatX3d rest_rows(const RestPositions& rest, const std::vector<std::int32_t>& verts) {
    RowMatX3d P(static_cast<Eigen::Index>(verts.size()), 3);
    for (std::size_t j = 0; j < verts.size(); ++j) P.row(static_cast<Eigen::Index>(j)) = rest.value.row(verts[j]);
    return P;
}

// The vertices the body's own stitches eliminate.
std::unordered_set<std::int32_t> stitched_vertices(const Registry& reg, Entity body) {
    std::unordered_set<std::int32_t> out;
    // A body without the component has never been a follower and yields an empty set.
    if (const StitchBonds* bonds = reg.try_get<StitchBonds>(body))
        for (const StitchBond& b : bonds->bonds) out.insert(b.verts.begin(), b.verts.end());
    return out;
}

// A vertex eliminated twice has two rows; the first step refuses it.
void require_stitched_once(const Registry& reg, Entity follower, const std::vector<std::int32_t>& verts) {
    // Seeding the set with the earlier stitches lets one insert catch both kinds of repeat. With
    // {4, 7} stitched before, a new list {2, 7} fails at 7, and {2, 2} fails at its second entry.
    std::unordered_set<std::int32_t> seen = stitched_vertices(reg, follower);
    for (const std::int32_t v : verts)
        if (!seen.insert(v).second) throw std::invalid_argument(stitched_twice_message(v, follower));
}

// True when a stencil gives one of the held vertices a weight (a NaN counts,
// as it does when the elimination rows are built).
bool touches(const PointStencils& s, const std::unordered_set<std::int32_t>& held) {
    // Nodes and weights are parallel arrays over all points together, so the answer covers the
    // whole set of points and not a single one.
    for (std::size_t k = 0; k < s.nodes.size(); ++k)
        if (!(s.weights[k] == 0.0) && held.count(s.nodes[k]) != 0) return true;
    return false;
}

// An anchor point blending a vertex that a stitch eliminates has no DOF to
// ride on. Either side of the new bond can close such a chain: its points on
// the anchor's stitched vertices, or an earlier bond anchored on the follower
// on the vertices it now stitches. Anchors whose stencils are not known
// before the first step (embedded bodies) are checked there.
void require_no_chain(const Registry& reg, Entity follower, const std::vector<std::int32_t>& verts, Entity anchor,
                      const std::optional<PointStencils>& stencils) {
    // The new bond adds no stitched vertices to the anchor, since the two bodies differ, so the
    // anchor's recorded stitches are the full set to test against. Without stencils this side is
    // left to the resolver.
    if (stencils && touches(*stencils, stitched_vertices(reg, anchor)))
        throw std::invalid_argument(self_stitch_message);
    const Storage<StitchBonds>* followers = reg.find_storage<StitchBonds>();
    if (followers == nullptr) return;
    const std::unordered_set<std::int32_t> now(verts.begin(), verts.end());
    // Covers the other side of the chain. If body B already has a point riding on nodes 1, 2 and 3
    // of this follower, stitching the follower's node 2 elsewhere would take away a DOF that B's
    // row needs.
    for (const Entity other : *followers) {
        const RestPositions* rest = reg.try_get<RestPositions>(other);
        if (rest == nullptr) continue;
        for (const StitchBond& b : followers->get(other).bonds) {
            if (b.anchor != follower) continue;
            // The follower plays the anchor here: the other body's stitched rest points are
            // located on it again, because a bond stores vertices and not stencils.
            const std::optional<PointStencils> s = require_rest_points_located(reg, follower, rest_rows(*rest, b.verts));
            if (s && touches(*s, now)) throw std::invalid_argument(self_stitch_message);
        }
    }
}

}  // namespace

// All refusals come before the first write to the registry, which is what leaves a failed call
// without effect. Keep new checks above the point where the bond is stored.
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
    // The chain test below would miss this case, since it looks at recorded bonds and the new one
    // is not recorded yet.
    if (follower == anchor) throw std::invalid_argument(self_stitch_message);
    if (!interpolates_rest_points(reg, anchor)) throw std::invalid_argument(no_anchor_prolongation_message);
    // Recognised by component here because no lift exists yet; the resolver recognises the same
    // case from the contents of the built lift.
    if (reg.all_of<SubspaceOwned>(anchor) || reg.all_of<SubspaceBody>(anchor))
        throw std::invalid_argument(offset_anchor_message(anchor));
    require_stitched_once(reg, follower, verts);
    // Without rest positions there are no points to locate, so the position and chain checks fall
    // to the resolver.
    if (rest != nullptr) {
        const std::optional<PointStencils> stencils = require_rest_points_located(reg, anchor, rest_rows(*rest, verts));
        require_no_chain(reg, follower, verts, anchor, stencils);
    }
    check_structure_open(world, "boundary_conditions::stitch");
    StitchBond bond{anchor, verts};
    StitchBonds* bonds = reg.try_get<StitchBonds>(follower);
    if (bonds == nullptr) bonds = &reg.emplace<StitchBonds>(follower);
    bonds->bonds.push_back(std::move(bond));
    // The resolver takes its data from StitchBonds and not from this entity, so the two must be
    // created together.
    create_bond_entity(world, follower, anchor);
    bump_structure_stamp(reg);
}

// With no followers the result stays default-constructed: the row maps are empty and not filled
// with -1, and the offset arrays lack their closing entry.
DofConstraint resolve_stitch_bonds(const Registry& registry, const StateLayout& layout) {
    DofConstraint out;
    const Storage<StitchBonds>* followers = registry.find_storage<StitchBonds>();
    if (followers == nullptr || followers->empty()) return out;

    const std::int32_t num_dofs = layout.num_dofs();
    // The maps span the whole state, not just the followers. An entry of -1 marks a DOF or node
    // that stays free; any other value is its elimination row.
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
        // A vertex needs both a rest row and a node of the body. With 10 rest rows but 8 nodes,
        // vertex 9 is refused, as its index would run past the body's own nodes.
        const Eigen::Index node_count = std::min<Eigen::Index>(rest.rows(), loc.node_count);

        for (const StitchBond& bond : followers->get(follower).bonds) {
            const auto n = static_cast<Eigen::Index>(bond.verts.size());
            RowMatX3d P(n, 3);
            for (Eigen::Index j = 0; j < n; ++j) {
                const std::int32_t v = bond.verts[static_cast<std::size_t>(j)];
                // Repeated from stitch(), which can test only for negative indices when the
                // follower had no rest positions at that time.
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
                throw std::runtime_error(offset_anchor_message(bond.anchor));
            // Point j of the lift is paired with bond.verts[j] below, so a different count would
            // read past the list or leave vertices without rows.
            if (L.num_points != n)
                throw std::runtime_error("stitch: the prolongation of anchor " + entity_to_string(bond.anchor) +
                                         " returned " + std::to_string(L.num_points) + " points for " +
                                         std::to_string(n) + " stitched vertices");

            const std::int32_t d = L.dofs_per_node;
            // Number of DOF triples per anchor node. With 3 DOFs per node q is 1 and only the
            // weight is used; with 12 it is 4, and triples 1 to 3 take their coefficients from
            // e.offset[0] to e.offset[2].
            const std::int32_t q = d / 3;
            const std::int32_t o = L.dof_offset;
            for (std::int32_t j = 0; j < L.num_points; ++j) {
                const std::int32_t g = loc.first_node + bond.verts[static_cast<std::size_t>(j)];
                // Node index over the whole state, counted in DOF triples, so the block offset
                // must be a multiple of 3. With B = 30, first_node = 5 and vertex 2, g is 7, node
                // is 17 and the scalar DOFs are 51 to 53.
                const std::int32_t node = B / 3 + g;
                // Must run before the map entry is overwritten, since an entry already set is the
                // only sign of a repeat, within one bond or across bonds.
                if (out.node_row[static_cast<std::size_t>(node)] >= 0)
                    throw std::runtime_error(stitched_twice_message(bond.verts[static_cast<std::size_t>(j)], follower));
                out.node_row[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(out.eliminated_nodes.size());
                out.eliminated_nodes.push_back(node);
                // Records where this row starts before its entries are appended; the row ends
                // where the next one starts.
                out.node_row_offsets.push_back(static_cast<std::int32_t>(out.node_entries.size()));
                for (std::int32_t k = L.row_begin(j); k < L.row_end(j); ++k) {
                    const LiftEntry& e = L.entries[static_cast<std::size_t>(k)];
                    for (std::int32_t m = 0; m < q; ++m)
                        out.node_entries.push_back({o / 3 + q * e.node + m, m == 0 ? e.weight : e.offset[m - 1]});
                }
                // The three scalar rows repeat the node row's weights, each shifted by c, so an x
                // DOF depends only on the first DOF of each anchor triple. With o = 60, d = 12,
                // node 1, m = 2 and c = 1 the entry is DOF 79, which is component 1 of node entry
                // 26.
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

    // Runs only after every row exists, because a follower handled late can eliminate a DOF that
    // an earlier row uses. A zero weight on an eliminated DOF is accepted, since the point does
    // not depend on it; a NaN weight is refused.
    for (const DofConstraint::Entry& e : out.entries) {
        const bool eliminated = e.dof >= 0 && static_cast<std::size_t>(e.dof) < out.dof_row.size() &&
                                out.dof_row[static_cast<std::size_t>(e.dof)] >= 0;
        if (!(e.weight == 0.0) && eliminated)
            throw std::runtime_error(self_stitch_message);
    }

    // Closes the last row, so that row r spans offsets r to r + 1 for every r.
    out.row_offsets.push_back(static_cast<std::int32_t>(out.entries.size()));
    out.node_row_offsets.push_back(static_cast<std::int32_t>(out.node_entries.size()));
    out.has_eliminations = !out.eliminated_dofs.empty();
    return out;
}

}  // namespace quoril::boundary_conditions
