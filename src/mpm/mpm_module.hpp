#pragma once
// The "mpm" simulation module: the world's one MPM body on a sparse grid
// whose active nodes are the DOFs of the block "mpm_grid". The grid is
// rebuilt from the particles before every step.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sim_module.hpp"
#include "core/step_checkpoint.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

class MpmModule final : public SimModule, public StepCheckpoint {
public:
    static constexpr std::string_view block_name = "mpm_grid";

    std::string_view name() const override { return "mpm"; }
    void declare_state(StateLayout& layout, Registry& registry, const WorldConfig& config) override;
    std::int32_t query_block_size(std::string_view block) override;
    void initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                    SimDataRegistry& published) override;
    std::unique_ptr<Stage> make_predictor_stage() override;
    std::unique_ptr<Stage> make_integrate_stage() override;
    std::unique_ptr<Stage> make_sync_out_stage() override;
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout& layout, SimDataRegistry& published,
                                                               const WorldConfig& config) override;

    // The particles' state; the grid is rebuilt from them before every step.
    void save_step_state() override;
    void restore_step_state() override;

    // Null until initialize.
    MpmGrid* grid() { return grid_.get(); }
    const MpmConfig& config() const { return config_; }
    const MpmMaterial& material() const { return material_; }

private:
    std::optional<WallNoSlipConfig> wall_noslip_config_;
    MpmConfig config_;
    MpmMaterial material_;
    std::unique_ptr<MpmGrid> grid_;
    template <class Copy>
    void copy_step_fields(Copy copy);
    struct Saved {
        std::vector<double> positions, velocities, volumes, deformation_gradients, domains, affine_velocities,
            affine_inertias;
    };
    Saved saved_;
};

std::unique_ptr<SimModule> make_mpm_module(const WorldConfig& config);

}  // namespace quoril
