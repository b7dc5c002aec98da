#include "mpm/mpm_module.hpp"

#include <stdexcept>

#include "contact/contact_components.hpp"
#include "core/logger.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "mpm/cdpi_elastic_term.hpp"
#include "mpm/mpm_node_terms.hpp"
#include "mpm/mpm_stages.hpp"

#include <spdlog/spdlog.h>

namespace quoril {

void MpmModule::declare_state(StateLayout& layout, Registry&, const WorldConfig&) {
    layout.add_block(StateBlock{std::string(block_name), 0, 3, BlockKind::Nodal, 1.0});
}

std::int32_t MpmModule::query_block_size(std::string_view block) {
    if (block != block_name) return -1;
    if (!grid_ || grid_->particle_count == 0) return 0;
    if (config_.scheme == MpmScheme::Lite) {
        rebuild_lite_grid(*grid_);
    } else {
        rebuild_cdpi_grid(*grid_);
    }
    return grid_->node_count;
}

void MpmModule::initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                           SimDataRegistry& published) {
    (void)layout;
    if (const WallNoSlipConfig* w = find_wall_noslip_config(registry)) wall_noslip_config_ = *w;
    ParticlesHost host = mpm::extract_particles_host(registry);
    material_ = host.material;
    config_ = host.config;

    // Parts of the MPM body that this build does not contain yet: refused
    // here rather than silently stepping without them.
    if (config_.scheme == MpmScheme::Lite)
        throw std::runtime_error("mpm: the Lite scheme is not available in this build yet; use MpmScheme.Cdpi");
    if (wall_noslip_config_)
        throw std::runtime_error("mpm: the wall no-slip term is not available in this build yet");
    if (contact_enabled(registry))
        throw std::runtime_error("mpm: contact with MPM particles is not available in this build yet");

    if (config.time_stepping == TimeStepping::BDF2)
        logger()->info("mpm: the MPM body steps with backward Euler; BDF2 applies to the world's other bodies");

    auto grid = std::make_unique<MpmGrid>();
    grid->dt = config.timestep;
    grid->gravity = config.gravity;
    init_grid_from_host(*grid, host, material_, config_);
    grid->node_count = 0;
    grid_ = std::move(grid);
    published.publish(grid_.get());
}

std::unique_ptr<Stage> MpmModule::make_predictor_stage() { return std::make_unique<MpmPredictorStage>(grid_.get()); }
std::unique_ptr<Stage> MpmModule::make_integrate_stage() { return std::make_unique<MpmIntegrateStage>(grid_.get()); }
std::unique_ptr<Stage> MpmModule::make_sync_out_stage() { return std::make_unique<MpmSyncOutStage>(grid_.get()); }

std::vector<std::unique_ptr<EnergyTerm>> MpmModule::make_energy_terms(const StateLayout& layout,
                                                                      SimDataRegistry&,
                                                                      const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    terms.reserve(4);
    const std::int32_t offset = layout.block_offset(block_name);
    if (config.time_stepping != TimeStepping::Static) terms.push_back(make_mpm_inertia_term(grid_.get(), offset));
    terms.push_back(make_mpm_gravity_term(grid_.get(), offset));
    terms.push_back(mpm::make_elastic_term(material_.model, config_.project_positive_definite, grid_.get(), offset));
    return terms;
}

std::unique_ptr<SimModule> make_mpm_module(const WorldConfig&) { return std::make_unique<MpmModule>(); }

}  // namespace quoril
