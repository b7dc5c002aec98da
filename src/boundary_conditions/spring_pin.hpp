#pragma once
// Spring pins: soft springs of energy 0.5 k V |x - t|^2 pulling chosen nodes
// of a nodal body toward target points, k a stiffness density (Pa) and V the
// node's lumped volume, so the pull does not depend on mesh resolution.
//
// A pin is a child entity (ParentBody, SpringPin, PinForces). When the
// simulator is built its pins are flattened once into a SpringPinBake, one
// row per pinned node; the term reads the bake and the module's stages
// refresh targets and stiffness before each step and write the forces back
// after it.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "boundary_conditions/bc_components.hpp"
#include "core/energy_term.hpp"
#include "core/registry.hpp"
#include "core/state_layout.hpp"
#include "core/world.hpp"

namespace quoril::boundary_conditions {

// Every pinned node of every pin, pin after pin in creation order.
struct SpringPinBake {
    std::vector<Entity> entities;          // pins, oldest first
    std::vector<std::int32_t> row_starts;  // pin p owns rows [row_starts[p], row_starts[p + 1])
    std::vector<std::int32_t> rows;        // per row: the state index of the node's x DOF
    Eigen::VectorXd volumes;               // per row: NodalVolume of the node
    Eigen::VectorXd kv;                    // per row: stiffness * volume
    RowMatX3d targets;                     // per row: current target
    RowMatX3d forces;                      // per row: kv (x - t) at the end of the last solve
    RowMatX3d rest;                        // per row: the node's rest position
    std::vector<double> solid_modulus;     // per row: the body's stiffest 2 mu + lam (Pa), 0 without a solid
    std::vector<double> solid_extent;      // per row: the largest side of the body's rest bounding box (m)

    std::int32_t num_rows() const { return static_cast<std::int32_t>(rows.size()); }
};

// "boundary_conditions.spring": sum over rows of 0.5 kv |p - t|^2. Reads the
// bake it points to; the bake outlives it.
class SpringPinTerm final : public EnergyTerm {
public:
    explicit SpringPinTerm(SpringPinBake* bake) : bake_(bake) {}

    std::string_view name() const override { return "boundary_conditions.spring"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return bake_->num_rows(); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    // Saves kv (p - t) per row: the force the pin reports, from the target
    // toward the node.
    void end_solve(const Eigen::VectorXd& x) override;
    void begin_solve(const Eigen::VectorXd& /*x*/) override { matrix_state_ = nullptr; }
    std::int32_t capability_flag() const override { return 1; }
    // A pin pulling its node toward a target many times its solid's extent
    // away stretches the solid until its matrix rounds to a singular one.
    IndefiniteCause indefinite_cause(bool static_steps) const override;

private:
    SpringPinBake* bake_;
    // The state of the last matrix, which the solver holds while it words a
    // failed factorisation; cleared at the end of the solve.
    const Eigen::VectorXd* matrix_state_ = nullptr;
};


// ---- world functions --------------------------------------------------------

// Creates a pin entity on body. Checks, in order: body carries BodyTag;
// nodes non-empty; one target row per node; finite targets; stiffness > 0
// and finite; body carries RestPositions and every node indexes a row of it;
// body is not a subspace, affine or MPM body (no per-vertex position DOFs).
// Nothing is created when a check fails. The setters check their values the
// same way before changing anything.
Entity pin_to_target(World& world, Entity body, const std::vector<std::int32_t>& nodes, const RowMatX3d& targets,
                     double stiffness);
void set_pin_targets(World& world, Entity pin, const RowMatX3d& targets);
void set_pin_stiffness(World& world, Entity pin, double stiffness);
const std::vector<std::int32_t>& pin_nodes(const World& world, Entity pin);
const RowMatX3d& pin_targets(const World& world, Entity pin);
double pin_stiffness(const World& world, Entity pin);
const RowMatX3d& pin_forces(const World& world, Entity pin);
// Pins whose ParentBody is body; 0 for anything else, validates nothing.
std::int32_t num_pins(const World& world, Entity body);
std::int32_t count_pins_of_body(const Registry& registry, Entity body);

// ---- simulation side --------------------------------------------------------

// Pin entities (SpringPin and ParentBody), oldest first.
std::vector<Entity> gather_spring_pins(const Registry& registry);

// Flattens every pin into rows over the layout. The body must own a nodal
// block of 3 DOFs per node, a NodalVolume of its node count and every node
// must lie below that count.
SpringPinBake resolve_spring_pins(const Registry& registry, const StateLayout& layout);

// Throws "make_spring_term: no pins" for a bake without rows.
std::unique_ptr<SpringPinTerm> make_spring_term(SpringPinBake& bake);

// Sync-in rule: copies each pin's targets into its rows and sets their kv
// from its current stiffness.
void refresh_spring_pins(const Registry& registry, SpringPinBake& bake);
// Sync-in rule, after the refresh: a pin pulls a region of its solid of size
// L (the body's rest extent) toward a target D from its node's rest position
// with stiffness density k (Pa/m^2), against the solid's P-wave modulus M, so
// the first Newton iterate moves it by about D k L^2 / (k L^2 + M) and
// stretches it by that over L. Past largest_solid_stretch the trial states
// overflow the elastic energy, every step fails and the body stays held:
// std::runtime_error naming the pin, the bound and the cures; the step is not
// taken. A fixed node feeds the solid nothing and is skipped, which is why
// this is checked at the step and not at the call: the node may be fixed
// later. No bound for a body without a solid material grid.
void require_holdable_pins(const Registry& registry, const SpringPinBake& bake,
                           std::span<const std::uint8_t> fixed_mask);
// Sync-out rule, before the write-back, for a solve whose first Newton step
// found no descent (nothing moved, and the next step would hold the same
// way): a pin that pulls a free node toward a target farther than its solid
// is across heads the first iterate far past where the solid holds the node,
// its elastic energy rising faster than the line search's bisections follow.
// std::runtime_error naming the pin row that pulls farthest, with the cures;
// the step is taken back. Nothing when no pin pulls that far.
void require_followable_pins(const Registry& registry, const SpringPinBake& bake, const Eigen::VectorXd& x,
                             std::span<const std::uint8_t> fixed_mask, std::int32_t bisections);
// Sync-out rule: copies each pin's rows of forces into its PinForces.
void write_back_pin_forces(Registry& registry, const SpringPinBake& bake);

}  // namespace quoril::boundary_conditions
