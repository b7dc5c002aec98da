/*
 * Ties the MPM particles to the solver: one MpmGrid, owned by the module, is shared by raw pointer
 * with the stages, energy terms and contact surface. initialize must run before the make
 * functions, which read the grid, scheme and material it sets. The nodal block has no fixed size;
 * asking for it rebuilds the grid from the current particles. Saving and restoring a step copies
 * only particle fields.
 */
#include "mpm/mpm_module.hpp"

#include <stdexcept>

#include "core/logger.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "mpm/cdpi_elastic_term.hpp"
#include "mpm/center_elastic_term.hpp"
#include "mpm/lite_stages.hpp"
#include "mpm/mpm_node_terms.hpp"
#include "mpm/mpm_stages.hpp"
#include "mpm/particle_contact_surface.hpp"
#include "mpm/wall_noslip_term.hpp"

#include <spdlog/spdlog.h>

namespace quoril {

// Declared with 0 because no node is active before the first rebuild; query_block_size gives the
// count later.
void MpmModule::declare_state(StateLayout& layout, Registry&, const WorldConfig&) {
    layout.add_block(StateBlock{std::string(block_name), 0, 3, BlockKind::Nodal, 1.0});
}

// More than a query: it renumbers cells and nodes, and it throws when a particle cannot be keyed.
// Another module's block gives -1; without a grid or particles the answer is 0 and nothing is
// rebuilt.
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
    if (const WallNoSlipConfig* w = find_wall_noslip_config(registry)) wall_noslip_config_ = *w;
    ParticlesHost host = mpm::extract_particles_host(registry);
    material_ = host.material;
    config_ = host.config;

    if (config.time_stepping == TimeStepping::BDF2)
        logger()->info("mpm: the MPM body steps with backward Euler; BDF2 applies to the world's other bodies");

    auto grid = std::make_unique<MpmGrid>();
    grid->dt = config.timestep;
    grid->gravity = config.gravity;
    init_grid_from_host(*grid, host, material_, config_);
    grid->node_count = 0;
    grid_ = std::move(grid);
    // Published only after grid_ has taken ownership, so the pointer handed out is to the record
    // the module keeps.
    published.publish(grid_.get());

    // Without a surface registry the body still simulates, but no contact surface is added for it
    // here.
    SurfaceRegistry* surfaces = published.find<SurfaceRegistry>();
    if (surfaces != nullptr && grid_->particle_count > 0) {
        ContactSurface surface = make_particle_contact_surface(*grid_, layout);
        surface.owner = host.body;
        surfaces->push_back(std::move(surface));
    }
}

std::unique_ptr<Stage> MpmModule::make_predictor_stage() {
    if (config_.scheme == MpmScheme::Lite) return std::make_unique<MpmLitePredictorStage>(grid_.get());
    return std::make_unique<MpmPredictorStage>(grid_.get());
}
std::unique_ptr<Stage> MpmModule::make_integrate_stage() {
    if (config_.scheme == MpmScheme::Lite) return std::make_unique<MpmLiteIntegrateStage>(grid_.get());
    return std::make_unique<MpmIntegrateStage>(grid_.get());
}
std::unique_ptr<Stage> MpmModule::make_sync_out_stage() { return std::make_unique<MpmSyncOutStage>(grid_.get()); }

std::vector<std::unique_ptr<EnergyTerm>> MpmModule::make_energy_terms(const StateLayout& layout,
                                                                      SimDataRegistry& published,
                                                                      const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    terms.reserve(4);
    const std::int32_t offset = layout.block_offset(block_name);
    // A static solve has no inertia term; the other terms do not depend on the time stepping.
    if (config.time_stepping != TimeStepping::Static) terms.push_back(make_mpm_inertia_term(grid_.get(), offset));
    terms.push_back(make_mpm_gravity_term(grid_.get(), offset));
    const bool project = config_.project_positive_definite;
    // The elastic term follows the same scheme test as the stages, so the two stay paired.
    if (config_.scheme == MpmScheme::Lite) {
        terms.push_back(make_center_elastic_term(material_.model, project, grid_.get(), offset));
    } else {
        terms.push_back(mpm::make_elastic_term(material_.model, project, grid_.get(), offset));
    }
    if (wall_noslip_config_) {
        // Required only in this branch, so a world without the no-slip setting needs no surface
        // registry here.
        const SurfaceRegistry& surfaces = published.require<SurfaceRegistry>("mpm");
        terms.push_back(make_wall_noslip_term(wall_noslip_config_->quad_order, grid_.get(), surfaces, offset,
                                              wall_noslip_config_->beta));
    }
    return terms;
}

std::unique_ptr<SimModule> make_mpm_module(const WorldConfig&) { return std::make_unique<MpmModule>(); }

// What a step changes, each beside its kept copy.
template <class Copy>
void MpmModule::copy_step_fields(Copy copy) {
    // Before initialize there is nothing to copy. Saving and restoring share this one list, so a
    // particle field that a step starts to change needs adding only here.
    if (!grid_) return;
    MpmGrid& g = *grid_;
    copy(g.positions, saved_.positions);
    copy(g.velocities, saved_.velocities);
    copy(g.volumes, saved_.volumes);
    copy(g.deformation_gradients, saved_.deformation_gradients);
    copy(g.domains, saved_.domains);
    copy(g.affine_velocities, saved_.affine_velocities);
    copy(g.affine_inertias, saved_.affine_inertias);
}

void MpmModule::save_step_state() { copy_step_fields(keep_copy); }

// Puts back particle fields alone; cells and nodes stay as last built until query_block_size
// rebuilds them.
void MpmModule::restore_step_state() { copy_step_fields(put_back); }

}  // namespace quoril
