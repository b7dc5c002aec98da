#pragma once
// The "rods" simulation module: every rod of a world in one RodHost over the
// blocks "rod_position" (3 DOFs per vertex) and "rod_twist" (one angle per
// edge).

#include <memory>
#include <string_view>
#include <vector>

#include "core/sim_module.hpp"
#include "core/step_checkpoint.hpp"
#include "rods/rod_host.hpp"

namespace quoril::rods {

class RodsModule final : public SimModule, public StepCheckpoint {
public:
    static constexpr std::string_view position_block = "rod_position";
    static constexpr std::string_view twist_block = "rod_twist";

    std::string_view name() const override { return "rods"; }
    void declare_state(StateLayout& layout, Registry& registry, const WorldConfig& config) override;
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;
    std::unique_ptr<Stage> make_predictor_stage() override;
    std::unique_ptr<Stage> make_integrate_stage() override;
    std::unique_ptr<Stage> make_sync_in_stage() override;
    std::unique_ptr<Stage> make_sync_out_stage() override;
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    // Positions, twists, their velocities and history, and the reference
    // frames the accepted steps carried along.
    void save_step_state() override;
    void restore_step_state() override;

    // Null until declare_state runs.
    RodHost* host() { return host_.get(); }

private:
    std::unique_ptr<RodHost> host_;
    template <class Copy>
    void copy_step_fields(Copy copy);
    struct Saved {
        RowMatX3d positions, velocities, prev_positions, prev_velocities;
        Eigen::VectorXd twists, twist_velocities, prev_twists, prev_twist_velocities;
        bool has_history = false;
        std::vector<RodTwistElement> twist_elements;
        std::vector<Eigen::Vector3d> edge_tangents;
    };
    Saved saved_;
};

std::unique_ptr<SimModule> make_rods_module(const WorldConfig& config);

}  // namespace quoril::rods
