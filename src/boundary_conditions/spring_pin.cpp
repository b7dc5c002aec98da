/*
 * Ties chosen nodes of a body to target points with quadratic springs, from the checked creation
 * of a pin to the forces reported after a solve. Pins live as child entities of their body;
 * resolve_spring_pins flattens them into a bake with one row per pinned node, which the energy
 * term reads through a pointer. refresh_spring_pins must run before a solve for new targets or
 * stiffnesses to count, and write_back_pin_forces after end_solve for the forces to be current.
 * Two further checks refuse pulls so strong or so distant that the solid's elastic energy or the
 * line search cannot cope.
 */
#include "boundary_conditions/spring_pin.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "boundary_conditions/argument_checks.hpp"
#include "boundary_conditions/child_entities.hpp"
#include "core/accumulator_access.hpp"
#include "core/block_accumulator.hpp"
#include "fem/solid_components.hpp"
#include "fem/stretch_bound.hpp"

namespace quoril::boundary_conditions {

// Sums kv/2 times the squared distance to the target, where kv is already stiffness times nodal
// volume. A row with kv = 200 and a node 0.1 m off its target adds 1.
double SpringPinTerm::energy(const Eigen::VectorXd& x) {
    const SpringPinBake& b = *bake_;
    double e = 0.0;
    for (std::int32_t r = 0; r < b.num_rows(); ++r) {
        const Eigen::Vector3d d = x.segment<3>(b.rows[r]) - b.targets.row(r).transpose();
        e += 0.5 * b.kv[r] * d.squaredNorm();
    }
    return e;
}

void SpringPinTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const SpringPinBake& b = *bake_;
    for (std::int32_t r = 0; r < b.num_rows(); ++r)
        g.segment<3>(b.rows[r]) += b.kv[r] * (x.segment<3>(b.rows[r]) - b.targets.row(r).transpose());
}

// Names the pin most likely to blame for an indefinite matrix. It works on the state of the last
// hessian call and gives an empty cause when there is none or when end_solve has already cleared
// it.
EnergyTerm::IndefiniteCause SpringPinTerm::indefinite_cause(bool /*static_steps*/) const {
    if (matrix_state_ == nullptr) return {};
    const Eigen::VectorXd& x = *matrix_state_;
    const SpringPinBake& b = *bake_;
    // The row whose node lies farthest from its target in units of its
    // solid's extent.
    std::int32_t farthest_row = -1;
    double farthest_ratio = 0.0;
    for (std::int32_t r = 0; r < b.num_rows(); ++r) {
        const Eigen::Vector3d d = x.segment<3>(b.rows[r]) - b.targets.row(r).transpose();
        // A bake built by hand may leave the extents out.
        const auto i = static_cast<std::size_t>(r);
        // An extent of 0 means unknown; the L > 0 test below then skips the row and also keeps the
        // ratio from dividing by zero.
        const double L = i < b.solid_extent.size() ? b.solid_extent[i] : 0.0;
        if (L > 0.0 && d.norm() > farthest_ratio * L) {
            farthest_ratio = d.norm() / L;
            farthest_row = r;
        }
    }
    // A target within the solid's extent pulls nothing far.
    if (farthest_row < 0 || !(farthest_ratio > 1.0)) return {};
    // Finds the pin owning the row: the last start not greater than it. With row_starts {0, 3, 5}
    // and row 3, upper_bound lands on index 2, so the pin is 1 and the row within it is 3 - 3 = 0.
    const auto pin = static_cast<std::size_t>(
        std::upper_bound(b.row_starts.begin(), b.row_starts.end(), farthest_row) - b.row_starts.begin() - 1);
    return {fmt::format("a spring pin pulling its node toward a target far beyond its solid ({} row {}, {:.4g} times "
                        "the solid's extent of {:.4g} m away)",
                        entity_to_string(b.entities[pin]), farthest_row - b.row_starts[pin], farthest_ratio,
                        b.solid_extent[static_cast<std::size_t>(farthest_row)]),
            "move the pin's target nearer, lower its stiffness or fix its node"};
}

void SpringPinTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    // Only the address is kept, so x must stay alive until end_solve resets the pointer.
    matrix_state_ = &x;
    const SpringPinBake& b = *bake_;
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name());
    const std::int64_t first = acc.reserve_hessian_blocks(b.num_rows());
    for (std::int32_t r = 0; r < b.num_rows(); ++r) {
        HessianBlock3& blk = acc.blocks[static_cast<std::size_t>(first + r)];
        // rows holds the index of a node's first scalar DOF, while blocks are addressed per node:
        // DOF 12 becomes block 4. The division relies on these indices being multiples of 3.
        blk.row = b.rows[r] / 3;
        blk.col = b.rows[r] / 3;
        // The second derivative is kv times the identity, independent of x; the three axes do not
        // couple, and neither do different nodes.
        blk.values = {b.kv[r], 0.0, 0.0, 0.0, b.kv[r], 0.0, 0.0, 0.0, b.kv[r]};
    }
}

// Stores kv (x - target), the same expression as the gradient, so the vector points from the
// target to the node and the spring's pull on the node is its negative.
void SpringPinTerm::end_solve(const Eigen::VectorXd& x) {
    matrix_state_ = nullptr;
    SpringPinBake& b = *bake_;
    for (std::int32_t r = 0; r < b.num_rows(); ++r)
        b.forces.row(r) = b.kv[r] * (x.segment<3>(b.rows[r]) - b.targets.row(r).transpose()).transpose();
}


namespace {
// The pin's Hessian entry is its stiffness times a nodal volume of order one,
// and its force scales with it; the solver squares both.
void require_squarable_stiffness(double stiffness, const char* scope) {
    if (!squarable(stiffness))
        throw std::invalid_argument(fmt::format(
            "{}: stiffness {} gives a pin force that overflows the energy (it must stay below {:.4g})", scope,
            stiffness, largest_squarable()));
}

// What a pull of stiffness density k (Pa/m^2) toward a target D m from its
// node's rest position does to a solid of P-wave modulus M (Pa) and rest
// extent L (m): empty where the first iterate's stretch stays below
// largest_solid_stretch, else the sentence that says why it overflows.
std::string overflowing_pull(double D, double k, double modulus, double L) {
    // Without a modulus or an extent there is no stretch to bound, and the pull counts as
    // acceptable.
    if (!(modulus > 0.0) || !(L > 0.0)) return {};
    const double pull = k * L * L;  // Pa, the pin's stiffness over the body
    // Spring and solid act like two springs sharing the gap D: the node moves about D * share.
    // With k = 1e6, L = 1 and modulus 1e6, pull equals the modulus, share is 0.5, and a target 10
    // m away moves the node 5 m, a stretch of 5.
    const double share = pull / (pull + modulus);
    const double largest = largest_solid_stretch(modulus);
    // Solves D * share / L = largest for D. A weak pin has a small share and so a long reach; for
    // a very stiff one share nears 1 and the reach shrinks toward largest * L.
    const double reach = largest * L / share;  // m, the farthest target that keeps the stretch below it
    if (D <= reach) return {};
    return fmt::format(
        "lies {:.4g} m from its node's rest position; with stiffness {} on a solid of 2 mu + lam = {:.4g} Pa and "
        "{:.4g} m across, the first iterate would move the node by about {:.4g} m, a stretch of {:.4g} that overflows "
        "its elastic energy (the stretch must stay below {:.4g}, so the target within {:.4g} m of the node)",
        D, k, modulus, L, D * share, D * share / L, largest, reach);
}

// The longest side of the axis-aligned box around the rest vertices, not its diagonal: a 2 x 1 x
// 0.5 box gives 2. An empty matrix has no extreme coefficients to take, so it gives 0, which
// switches the stretch checks off.
double rest_extent(const RowMatX3d& rest) {
    return rest.rows() > 0 ? (rest.colwise().maxCoeff() - rest.colwise().minCoeff()).maxCoeff() : 0.0;
}

// Once the world has stepped its fixed nodes are final, so a pull that
// overflows the solid through a free node is refused at the call; before
// that a later pin_face may still fix the node, and the step checks it.
void require_holdable_pull(const World& world, Entity pin, const std::vector<std::int32_t>& nodes,
                           const RowMatX3d& targets, double stiffness, const char* scope) {
    const Registry& registry = world.registry;
    if (!structure_fixed(registry)) return;
    const ParentBody* parent = registry.try_get<ParentBody>(pin);
    if (parent == nullptr) return;
    const RestPositions* rest = registry.try_get<RestPositions>(parent->body);
    if (rest == nullptr) return;
    const double modulus = stiffest_p_wave_modulus(registry, parent->body);
    const double L = rest_extent(rest->value);
    const PinnedNode* pinned = registry.try_get<PinnedNode>(parent->body);
    for (std::size_t i = 0; i < nodes.size() && static_cast<Eigen::Index>(i) < targets.rows(); ++i) {
        const std::int32_t node = nodes[i];
        if (node < 0 || node >= rest->value.rows()) continue;
        // A pinned node is held in place, so no pull can stretch the solid through it. The binary
        // search needs the pinned list sorted in ascending order.
        if (pinned != nullptr && std::binary_search(pinned->value.begin(), pinned->value.end(), node)) continue;
        // stableNorm scales before squaring, so a very distant but finite target does not overflow
        // to infinity here.
        const double D = (targets.row(static_cast<Eigen::Index>(i)) - rest->value.row(node)).stableNorm();
        const std::string why = overflowing_pull(D, stiffness, modulus, L);
        if (!why.empty()) throw std::invalid_argument(fmt::format("{}: targets row {} {}", scope, i, why));
    }
}

}  // namespace

// Runs every check before creating the entity, so a refused call leaves no half-built pin behind.
// The strength of the pull against the solid is not tested here, because a node that is free now
// may still be fixed before the first step.
Entity pin_to_target(World& world, Entity body, const std::vector<std::int32_t>& nodes, const RowMatX3d& targets,
                     double stiffness) {
    Registry& registry = world.registry;
    require_body(registry, body);
    if (nodes.empty()) throw std::invalid_argument("boundary_conditions::pin_to_target: nodes must be non-empty");
    if (targets.rows() != static_cast<Eigen::Index>(nodes.size()))
        throw std::invalid_argument("boundary_conditions::pin_to_target: targets must have shape (len(nodes), 3)");
    require_finite_rows(targets, "boundary_conditions::pin_to_target: targets");
    // Written as a negated comparison so that NaN is refused too; positive infinity passes it and
    // is caught by the next test.
    if (!(stiffness > 0.0))
        throw std::invalid_argument("boundary_conditions::pin_to_target: stiffness must be > 0");
    if (!std::isfinite(stiffness))
        throw std::invalid_argument("boundary_conditions::pin_to_target: stiffness must be finite");
    require_squarable_stiffness(stiffness, "boundary_conditions::pin_to_target");
    require_pin_reachable("boundary_conditions::pin_to_target", targets, stiffness);
    const RestPositions& rest = component_or_throw<RestPositions>(registry, body);
    for (std::int32_t n : nodes)
        if (n < 0 || n >= rest.value.rows())
            throw std::invalid_argument("boundary_conditions::pin_to_target: node index out of range");
    // The first step would refuse such a body's DOF block; the pin could not
    // be removed by then.
    if (const char* kind = non_nodal_body_kind(registry, body))
        throw std::invalid_argument(
            "boundary_conditions::pin_to_target: " + entity_to_string(body) + " is " + kind +
            ", whose DOFs are not per-vertex positions -- a spring pin needs a body whose vertices ARE nodal DOFs "
            "(FEM solid, shell, rod). Bond a reduced or affine body with boundary_conditions::attach instead.");

    check_structure_open(world, "boundary_conditions::pin_to_target");
    const Entity pin = registry.create();
    registry.emplace<ParentBody>(pin, ParentBody{body});
    registry.emplace<SpringPin>(pin, SpringPin{nodes, targets, stiffness});
    // One zero row per node, so pin_forces has the right shape before a solve has written to it.
    registry.emplace<PinForces>(pin, PinForces{RowMatX3d::Zero(static_cast<Eigen::Index>(nodes.size()), 3)});
    return pin;
}

// Replaces the targets only after all checks pass, so a throw leaves the old ones in force. The
// row count must stay that of the nodes, since the bake reserves a fixed range of rows for each
// pin.
void set_pin_targets(World& world, Entity pin, const RowMatX3d& targets) {
    SpringPin& p = component_or_throw<SpringPin>(world.registry, pin);
    if (targets.rows() != static_cast<Eigen::Index>(p.nodes.size()))
        throw std::invalid_argument(
            "boundary_conditions::set_pin_targets: shape mismatch (expected (len(nodes), 3))");
    require_finite_rows(targets, "boundary_conditions::set_pin_targets: targets");
    require_pin_reachable("boundary_conditions::set_pin_targets", targets, p.stiffness);
    require_holdable_pull(world, pin, p.nodes, targets, p.stiffness, "boundary_conditions::set_pin_targets");
    p.targets = targets;
}

void set_pin_stiffness(World& world, Entity pin, double stiffness) {
    if (!(stiffness > 0.0))
        throw std::invalid_argument("boundary_conditions::set_pin_stiffness: stiffness must be > 0");
    if (!std::isfinite(stiffness))
        throw std::invalid_argument("boundary_conditions::set_pin_stiffness: stiffness must be finite");
    require_squarable_stiffness(stiffness, "boundary_conditions::set_pin_stiffness");
    SpringPin& p = component_or_throw<SpringPin>(world.registry, pin);
    require_pin_reachable("boundary_conditions::set_pin_stiffness", p.targets, stiffness);
    // Whether a pull is holdable depends on stiffness and distance together, so the unchanged
    // targets are tested again with the new stiffness.
    require_holdable_pull(world, pin, p.nodes, p.targets, stiffness, "boundary_conditions::set_pin_stiffness");
    p.stiffness = stiffness;
}

// The reference points into the pin's component; copy the list if it must outlast the pin.
const std::vector<std::int32_t>& pin_nodes(const World& world, Entity pin) {
    return component_or_throw<SpringPin>(world.registry, pin).nodes;
}
// Refers to the stored targets themselves, so a later set_pin_targets shows through a reference
// already held.
const RowMatX3d& pin_targets(const World& world, Entity pin) {
    return component_or_throw<SpringPin>(world.registry, pin).targets;
}
double pin_stiffness(const World& world, Entity pin) { return component_or_throw<SpringPin>(world.registry, pin).stiffness; }
// Holds what write_back_pin_forces last copied in, or the zeros from creation.
const RowMatX3d& pin_forces(const World& world, Entity pin) {
    return component_or_throw<PinForces>(world.registry, pin).forces;
}

std::int32_t count_pins_of_body(const Registry& registry, Entity body) {
    return count_children_of<SpringPin>(registry, body);
}
std::int32_t num_pins(const World& world, Entity body) { return count_pins_of_body(world.registry, body); }

// This order fixes each pin's index in the bake, and with it the meaning of row_starts.
std::vector<Entity> gather_spring_pins(const Registry& registry) {
    return children_in_creation_order<SpringPin>(registry);
}

// Builds the flat bake: pins in creation order, each with one row per node. Pins of 2 and 3 nodes
// give row_starts {0, 2, 5}, and every per-row array follows the same numbering. Bodies are
// checked again against the actual DOF layout, which pin_to_target could not see.
SpringPinBake resolve_spring_pins(const Registry& registry, const StateLayout& layout) {
    SpringPinBake bake;
    bake.entities = gather_spring_pins(registry);
    bake.row_starts.reserve(bake.entities.size() + 1);
    // Counting first lets the target matrix be sized once; it is then filled row by row.
    std::size_t total = 0;
    for (Entity pin : bake.entities) total += registry.get<SpringPin>(pin).nodes.size();
    bake.rows.reserve(total);
    std::vector<double> volumes;
    volumes.reserve(total);
    std::vector<Eigen::Vector3d> rests;
    rests.reserve(total);
    bake.solid_modulus.reserve(total);
    bake.solid_extent.reserve(total);
    RowMatX3d targets(static_cast<Eigen::Index>(total), 3);

    for (Entity pin : bake.entities) {
        bake.row_starts.push_back(static_cast<std::int32_t>(bake.rows.size()));
        const SpringPin& sp = registry.get<SpringPin>(pin);
        const Entity body = registry.get<ParentBody>(pin).body;
        const BodyDofLocation& loc = component_or_throw<BodyDofLocation>(registry, body);
        if (loc.block < 0 || static_cast<std::size_t>(loc.block) >= layout.blocks.size())
            throw std::runtime_error("boundary_conditions::pin_to_target: " + entity_to_string(body) +
                                     " names DOF block " + std::to_string(loc.block) +
                                     ", which this simulation does not have");
        const StateBlock& block = layout.blocks[static_cast<std::size_t>(loc.block)];
        // The rows address three consecutive position components per vertex, so any other block
        // layout would make the springs act on unrelated DOFs.
        if (block.kind != BlockKind::Nodal || block.dofs_per_node != 3)
            throw std::runtime_error(
                "boundary_conditions::pin_to_target: " + entity_to_string(body) + " owns DOF block '" + block.name +
                "' (dofs_per_node=" + std::to_string(block.dofs_per_node) +
                "), whose DOFs are not per-vertex positions -- a spring pin needs a body whose vertices ARE nodal "
                "DOFs (FEM solid, shell, rod). Bond a reduced or affine body with boundary_conditions::attach "
                "instead.");
        const NodalVolume& nv = component_or_throw<NodalVolume>(registry, body);
        // Volumes are looked up by node index below, so a size mismatch would read past the end or
        // pair nodes with the wrong volumes.
        if (nv.value.size() != loc.node_count)
            throw std::runtime_error("boundary_conditions::pin_to_target: " + entity_to_string(body) +
                                     " has a NodalVolume of " + std::to_string(nv.value.size()) + " entries but " +
                                     std::to_string(loc.node_count) + " nodes");
        const std::int32_t off = layout.block_offset_at(loc.block);
        // A body without rest positions or a solid material grid gets no
        // stretch bound (modulus 0).
        const RestPositions* rest = registry.try_get<RestPositions>(body);
        const double modulus = rest != nullptr ? stiffest_p_wave_modulus(registry, body) : 0.0;
        const double extent = rest != nullptr ? rest_extent(rest->value) : 0.0;
        for (std::size_t i = 0; i < sp.nodes.size(); ++i) {
            const std::int32_t node = sp.nodes[i];
            if (node < 0 || node >= loc.node_count)
                throw std::runtime_error("boundary_conditions::pin_to_target: node index out of range for " +
                                         entity_to_string(body));
            // Only a component edited behind the world functions' back can
            // have fewer targets than nodes.
            if (static_cast<Eigen::Index>(i) >= sp.targets.rows())
                throw std::runtime_error(
                    "boundary_conditions::pin_to_target: targets must have shape (len(nodes), 3)");
            // The current length of rows is the index of the row being filled, so this must come
            // before the push_back.
            targets.row(static_cast<Eigen::Index>(bake.rows.size())) = sp.targets.row(static_cast<Eigen::Index>(i));
            // Index of the node's first scalar DOF in the global state: a block offset of 30,
            // first_node 4 and node 2 give 30 + 3 * 6 = 48.
            bake.rows.push_back(off + 3 * (loc.first_node + node));
            volumes.push_back(nv.value[node]);
            const bool has_rest = rest != nullptr && node < rest->value.rows();
            // The zero vector only keeps the arrays aligned. For a body without rest positions the
            // modulus is 0, so overflowing_pull returns before the distance matters.
            rests.push_back(has_rest ? Eigen::Vector3d(rest->value.row(node).transpose()) : Eigen::Vector3d::Zero());
            bake.solid_modulus.push_back(modulus);
            bake.solid_extent.push_back(extent);
        }
    }
    // The closing entry lets pin p always span row_starts[p] to row_starts[p + 1], the last pin
    // included.
    bake.row_starts.push_back(static_cast<std::int32_t>(bake.rows.size()));

    const Eigen::Index n = static_cast<Eigen::Index>(bake.rows.size());
    bake.volumes = Eigen::Map<const Eigen::VectorXd>(volumes.data(), n);
    bake.kv.resize(n);
    for (std::size_t p = 0; p < bake.entities.size(); ++p) {
        const double k = registry.get<SpringPin>(bake.entities[p]).stiffness;
        // Scaling by nodal volume turns a stiffness density into a spring constant: 0.002 m^3 at
        // 1e5 Pa/m^2 gives 200 N/m. The volumes stay in the bake so that refresh_spring_pins can
        // redo this product.
        for (std::int32_t r = bake.row_starts[p]; r < bake.row_starts[p + 1]; ++r) bake.kv[r] = bake.volumes[r] * k;
    }
    bake.targets = targets.topRows(n);
    bake.rest.resize(n, 3);
    for (Eigen::Index r = 0; r < n; ++r) bake.rest.row(r) = rests[static_cast<std::size_t>(r)].transpose();
    bake.forces = RowMatX3d::Zero(n, 3);
    return bake;
}

// The term keeps the address of the bake and writes forces into it, so the bake must outlive the
// term and must not move.
std::unique_ptr<SpringPinTerm> make_spring_term(SpringPinBake& bake) {
    if (bake.rows.empty()) throw std::runtime_error("make_spring_term: no pins");
    return std::make_unique<SpringPinTerm>(&bake);
}

// Takes over targets and stiffness only. Node lists, volumes and rest data keep their values from
// resolve_spring_pins, so a changed node list needs a new bake.
void refresh_spring_pins(const Registry& registry, SpringPinBake& bake) {
    for (std::size_t p = 0; p < bake.entities.size(); ++p) {
        const SpringPin& sp = component_or_throw<SpringPin>(registry, bake.entities[p]);
        const std::int32_t first = bake.row_starts[p];
        const std::int32_t count = bake.row_starts[p + 1] - first;
        // A different count would spill into the next pin's rows or leave stale ones.
        if (sp.targets.rows() != count)
            throw std::runtime_error("boundary_conditions sync_in: pin target count changed since the bake");
        bake.targets.middleRows(first, count) = sp.targets;
        for (std::int32_t r = first; r < first + count; ++r) bake.kv[r] = bake.volumes[r] * sp.stiffness;
    }
}

// Applies the overflowing_pull test to every row whose node can move and throws at the first that
// fails, naming the pin and the row within it.
void require_holdable_pins(const Registry& registry, const SpringPinBake& bake,
                           std::span<const std::uint8_t> fixed_mask) {
    for (std::size_t p = 0; p < bake.entities.size(); ++p) {
        // Read from the component because overflowing_pull expects the stiffness density; kv
        // already contains the nodal volume.
        const double k = component_or_throw<SpringPin>(registry, bake.entities[p]).stiffness;
        for (std::int32_t r = bake.row_starts[p]; r < bake.row_starts[p + 1]; ++r) {
            const std::size_t dof = static_cast<std::size_t>(bake.rows[r]);
            // A node counts as fixed only if all three of its components are. One held along a
            // single axis can still be pulled along the others, and a mask too short to cover the
            // node leaves it free.
            bool fixed = dof + 3 <= fixed_mask.size();
            for (std::size_t c = 0; fixed && c < 3; ++c) fixed = fixed_mask[dof + c] != 0;
            if (fixed) continue;
            const double D = (bake.targets.row(r) - bake.rest.row(r)).stableNorm();
            const std::string why = overflowing_pull(D, k, bake.solid_modulus[static_cast<std::size_t>(r)],
                                                     bake.solid_extent[static_cast<std::size_t>(r)]);
            if (why.empty()) continue;
            throw std::runtime_error(fmt::format(
                "boundary_conditions: pin {} row {} {}; the step was not taken (move the target nearer, lower the "
                "stiffness or fix the node)",
                entity_to_string(bake.entities[p]), r - bake.row_starts[p], why));
        }
    }
}

// Explains a failed line search by the pin whose target lies farthest away in units of its solid's
// extent. Unlike require_holdable_pins it measures from the current state x, not from rest, and
// surveys all rows before throwing. bisections only feeds the message.
void require_followable_pins(const Registry& registry, const SpringPinBake& bake, const Eigen::VectorXd& x,
                             std::span<const std::uint8_t> fixed_mask, std::int32_t bisections) {
    double worst = 1.0;  // a target within the solid's extent pulls nothing far
    std::int32_t row = -1;
    std::size_t pin = 0;
    for (std::size_t p = 0; p < bake.entities.size(); ++p) {
        for (std::int32_t r = bake.row_starts[p]; r < bake.row_starts[p + 1]; ++r) {
            const std::size_t dof = static_cast<std::size_t>(bake.rows[r]);
            bool fixed = dof + 3 <= fixed_mask.size();
            for (std::size_t c = 0; fixed && c < 3; ++c) fixed = fixed_mask[dof + c] != 0;
            const double L = bake.solid_extent[static_cast<std::size_t>(r)];
            // Fixed nodes cannot be dragged away, and rows without a modulus or an extent have no
            // scale to measure the distance by.
            if (fixed || !(bake.solid_modulus[static_cast<std::size_t>(r)] > 0.0) || !(L > 0.0)) continue;
            const double D = (x.segment<3>(bake.rows[r]) - bake.targets.row(r).transpose()).stableNorm();
            // A target 6 m away on a solid 2 m across scores 3. The strict comparison keeps the
            // earliest row on a tie.
            if (D / L > worst) {
                worst = D / L;
                row = r;
                pin = p;
            }
        }
    }
    // No row exceeds one extent, so the pins are not blamed and the caller carries on without an
    // exception from here.
    if (row < 0) return;
    const double k = component_or_throw<SpringPin>(registry, bake.entities[pin]).stiffness;
    const double L = bake.solid_extent[static_cast<std::size_t>(row)];
    throw std::runtime_error(fmt::format(
        "boundary_conditions: pin {} row {} pulls its node with stiffness {} toward a target {:.4g} m away, {:.4g} "
        "times its solid's extent of {:.4g} m; the first Newton step moves the node so far past where the solid "
        "holds it that the line search's {} bisections found no descent from the step's start, and the step was not "
        "taken (move the target nearer, lower the stiffness or fix the node)",
        entity_to_string(bake.entities[pin]), row - bake.row_starts[pin], k, worst * L, worst, L, bisections));
}

// Cuts the bake's force rows back into one matrix per pin, with rows in the order of the pin's
// nodes. The values are those of the last end_solve, or zero if none has run on this bake.
void write_back_pin_forces(Registry& registry, const SpringPinBake& bake) {
    for (std::size_t p = 0; p < bake.entities.size(); ++p) {
        PinForces& pf = component_or_throw<PinForces>(registry, bake.entities[p]);
        const std::int32_t first = bake.row_starts[p];
        const std::int32_t count = bake.row_starts[p + 1] - first;
        if (pf.forces.rows() != count) pf.forces.resize(count, 3);
        pf.forces = bake.forces.middleRows(first, count);
    }
}

}  // namespace quoril::boundary_conditions
