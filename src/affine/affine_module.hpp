#pragma once
// The "affine" simulation module: every affine body of a world as one node of
// 12 DOFs in the block "affine", with its compiled joints, actuators, limits
// and muscles held in an AffineHost.

#include <memory>
#include <string_view>
#include <vector>

#include "affine/affine_host.hpp"
#include "core/sim_module.hpp"
#include "core/step_checkpoint.hpp"

namespace quoril::affine {

class AffineModule final : public SimModule, public StepCheckpoint {
public:
    static constexpr std::string_view block_name = "affine";

    std::string_view name() const override { return "affine"; }
    void declare_state(StateLayout& layout, Registry& registry, const WorldConfig& config) override;
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;
    std::unique_ptr<Stage> make_predictor_stage() override;
    std::unique_ptr<Stage> make_integrate_stage() override;
    std::unique_ptr<Stage> make_sync_in_stage() override;
    std::unique_ptr<Stage> make_sync_out_stage() override;
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    // States, velocities and their history (a velocity command that the
    // step's sync-in applied stays applied).
    void save_step_state() override;
    void restore_step_state() override;

    // Null until declare_state runs.
    AffineHost* host() { return host_.get(); }
    const AffineHost* host() const { return host_.get(); }

private:
    std::unique_ptr<AffineHost> host_;
    template <class Copy>
    void copy_step_fields(Copy copy);
    struct Saved {
        AffineStates state, previous_state, velocity, previous_velocity;
        bool has_history = false;
    };
    Saved saved_;
};

// The CPU factory of the "affine" ModuleSpec: a module without a host.
std::unique_ptr<SimModule> make_affine_module(const WorldConfig& config);

}  // namespace quoril::affine
