#pragma once
// The "fem" simulation module: every FEM solid of a world that no subspace
// body drives, in one SolidData over the DOF block "fem_displacement".

#include <memory>
#include <string_view>
#include <vector>

#include "core/registry.hpp"
#include "core/sim_module.hpp"
#include "core/step_checkpoint.hpp"
#include "fem/solid_data.hpp"

namespace quoril {

class FemModule final : public SimModule, public StepCheckpoint {
public:
    static constexpr std::string_view block_name = "fem_displacement";

    std::string_view name() const override { return "fem"; }

    // Extracts the solids and declares the block (none when there is no node).
    void declare_state(StateLayout& layout, Registry& registry, const WorldConfig& config) override;
    // Configures and publishes the record, fills the block's state and fixed
    // DOFs, stamps BodyDofLocation, NodalVolume and PointProlongation on every
    // body and publishes a contact surface for every non-embedded body.
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;

    std::unique_ptr<Stage> make_predictor_stage() override;
    std::unique_ptr<Stage> make_integrate_stage() override;
    std::unique_ptr<Stage> make_sync_out_stage() override;

    // "inertia" and the consistent-mass terms (not under Static), "gravity",
    // then one elastic term per group.
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    // Positions, velocities and their history.
    void save_step_state() override;
    void restore_step_state() override;

    // Subspace bodies simulate the solids they own.
    static bool body_filter(const Registry& registry, Entity e);

    // Null until declare_state runs.
    fem::SolidData* solid() { return solid_.get(); }
    const fem::SolidData* solid() const { return solid_.get(); }

private:
    std::unique_ptr<fem::SolidData> solid_;
    template <class Copy>
    void copy_step_fields(Copy copy);
    struct Saved {
        RowMatX3d x, v, x_prev, v_prev;
        bool has_history = false;
    };
    Saved saved_;
};

}  // namespace quoril
