#pragma once
// The boundary_conditions simulation module. It owns no DOF block: when the
// simulator is built it bakes the world's boundary-condition records (loads,
// attach bonds, pins, cavities, cables, stitches), merges every DOF
// elimination of the simulation into one published DofConstraint, builds the
// boundary-condition energy terms, and runs two stages: sync-in copies the
// per-step inputs from the components into the bakes before the predictors,
// sync-out copies the per-step results back after the integrators.
//
// The terms and stages point into the bakes; the bakes are never resized
// after initialize, and the simulator owns module, terms and stages together.

#include <memory>
#include <string_view>
#include <vector>

#include "boundary_conditions/attach.hpp"
#include "boundary_conditions/cable_bake.hpp"
#include "boundary_conditions/pressure_cavity.hpp"
#include "boundary_conditions/spring_pin.hpp"
#include "boundary_conditions/surface_load.hpp"
#include "core/dof_constraint.hpp"
#include "core/module_spec.hpp"
#include "core/sim_module.hpp"
#include "core/stage.hpp"
#include "geometry/lift.hpp"

namespace quoril {

class BoundaryConditionsModule final : public SimModule {
public:
    std::string_view name() const override { return "boundary_conditions"; }
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;
    std::unique_ptr<Stage> make_predictor_stage() override { return nullptr; }
    std::unique_ptr<Stage> make_integrate_stage() override { return nullptr; }
    std::unique_ptr<Stage> make_sync_in_stage() override;
    // Only when some pin row, cavity or cable has results to write back.
    std::unique_ptr<Stage> make_sync_out_stage() override;
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    std::vector<boundary_conditions::ResolvedAttachBond> attach_bonds;
    boundary_conditions::SpringPinBake pins;
    DofConstraint eliminations;  // the merge; published only when it eliminates something
    boundary_conditions::LoadBake loads;
    boundary_conditions::CavityBake cavities;
    boundary_conditions::CableBake cables;
    std::vector<Lift> cable_lifts;
};

// "boundary_conditions.sync_in": tractions, pin targets and stiffness, cavity
// pressures and cable set-points, from the components into the bakes.
class BoundaryConditionsSyncInStage final : public Stage {
public:
    BoundaryConditionsSyncInStage(boundary_conditions::LoadBake* loads, boundary_conditions::SpringPinBake* pins,
                                  boundary_conditions::CavityBake* cavities, boundary_conditions::CableBake* cables)
        : loads_(loads), pins_(pins), cavities_(cavities), cables_(cables) {}
    std::string_view name() const override { return "boundary_conditions.sync_in"; }
    void run(StepContext& context) override;

private:
    boundary_conditions::LoadBake* loads_;
    boundary_conditions::SpringPinBake* pins_;
    boundary_conditions::CavityBake* cavities_;
    boundary_conditions::CableBake* cables_;
};

// "boundary_conditions.sync_out": pin forces, cavity volumes and cable state,
// from the bakes into the components.
class BoundaryConditionsSyncOutStage final : public Stage {
public:
    BoundaryConditionsSyncOutStage(const boundary_conditions::SpringPinBake* pins,
                                   const boundary_conditions::CavityBake* cavities,
                                   const boundary_conditions::CableBake* cables)
        : pins_(pins), cavities_(cavities), cables_(cables) {}
    std::string_view name() const override { return "boundary_conditions.sync_out"; }
    void run(StepContext& context) override;

private:
    const boundary_conditions::SpringPinBake* pins_;
    const boundary_conditions::CavityBake* cavities_;
    const boundary_conditions::CableBake* cables_;
};

ModuleSpec make_boundary_conditions_module_spec();

namespace boundary_conditions {

// Cable rules of the two stages.
void refresh_cable_setpoints(const Registry& registry, CableBake& bake);
void write_back_cable_state(Registry& registry, const CableBake& bake);

}  // namespace boundary_conditions
}  // namespace quoril
