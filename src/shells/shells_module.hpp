#pragma once
// The "shells" simulation module: every shell body of a world, gathered into
// one ShellHost over the DOF blocks "shell_position" and, when some body uses
// BAC bending, "shell_alpha" (one director DOF per edge).

#include <memory>
#include <string_view>
#include <vector>

#include "core/registry.hpp"
#include "core/sim_module.hpp"
#include "core/step_checkpoint.hpp"
#include "core/world_config.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {

class ShellsModule final : public SimModule, public StepCheckpoint {
public:
    static constexpr std::string_view position_block = "shell_position";
    static constexpr std::string_view alpha_block = "shell_alpha";

    explicit ShellsModule(const WorldConfig& config) : world_config(config) {}

    std::string_view name() const override { return "shells"; }

    // Extracts the host and declares its blocks.
    void declare_state(StateLayout& layout, Registry& registry, const WorldConfig& config) override;
    // Seeds the blocks from the bodies' placed state, fixes pinned DOFs, stamps
    // BodyDofLocation, NodalVolume and PointProlongation on every body and
    // appends one contact surface per body.
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;

    std::unique_ptr<Stage> make_predictor_stage() override;
    std::unique_ptr<Stage> make_integrate_stage() override;
    std::unique_ptr<Stage> make_sync_out_stage() override;

    // In order: "position_inertia" and "alpha_inertia" (not under Static),
    // "gravity", one membrane term per group, "shell_strain_limit",
    // "shell_bac_bending", "shell_quadratic_bending".
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    // Positions, directors, their velocities and history.
    void save_step_state() override;
    void restore_step_state() override;

    // Null until declare_state runs.
    ShellHost* host_ptr() { return host.get(); }
    const ShellHost* host_ptr() const { return host.get(); }

    WorldConfig world_config;
    std::unique_ptr<ShellHost> host;

private:
    template <class Copy>
    void copy_step_fields(Copy copy);
    struct Saved {
        RowMatX3d x, v, x_prev, v_prev;
        Eigen::VectorXd alpha, alpha_velocity, alpha_prev, alpha_velocity_prev;
        bool has_history = false;
    };
    Saved saved_;
};

}  // namespace quoril::shells
