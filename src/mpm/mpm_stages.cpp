/*
 * Carries one step's data from particles to grid nodes, into the solver's state, back to the
 * particles and finally to the registry. The predictor must run before the solve, integrate after
 * it and sync-out last, since they communicate through the shared MpmGrid and the "mpm_grid"
 * block. With no particles each stage returns without touching either.
 */
#include "mpm/mpm_stages.hpp"

#include <algorithm>

#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"
#include "mpm/cdpi_transfer.hpp"

namespace quoril {

namespace {
constexpr std::string_view block = "mpm_grid";
}

void MpmPredictorStage::run(StepContext& context) {
    MpmGrid& g = *grid_;
    if (g.particle_count == 0) return;
    reset_node_fields(g, g.node_count);
    // One flag per scalar DOF, all zero before the transfer: four nodes give 12 flags. The max
    // keeps a negative count from becoming a huge unsigned size.
    g.fixed_mask.assign(3 * static_cast<std::size_t>(std::max(g.node_count, 0)), 0);
    cdpi_particle_to_grid(g);
    if (g.has_elastic_term) build_cdpi_stencils(g);
    StateLayout& s = *context.state;
    BlockValues x = s.block_values(block);
    // The smaller of the two sizes bounds the copy, so a mismatch between grid and block cannot
    // overrun either one.
    std::copy_n(g.node_iterate.begin(), std::min<std::size_t>(g.node_iterate.size(), x.size()), x.data());
    std::span<std::uint8_t> fixed = s.block_span(block);
    std::copy_n(g.fixed_mask.begin(), std::min(g.fixed_mask.size(), fixed.size()), fixed.begin());
}

void MpmIntegrateStage::run(StepContext& context) {
    MpmGrid& g = *grid_;
    if (g.particle_count == 0 || g.node_count == 0) return;
    const BlockValues x = context.state->block_values(block);
    std::copy_n(x.data(), std::min<std::size_t>(g.node_iterate.size(), x.size()), g.node_iterate.begin());
    if (g.has_elastic_term) cdpi_update_deformation(g);
    cdpi_grid_to_particle(g);
    // Comes after the transfer so that the velocities it leaves on the particles are cleared too.
    if (context.quasi_static) zero_particle_velocities(g);
}

void MpmSyncOutStage::run(StepContext& context) {
    MpmGrid& g = *grid_;
    if (g.particle_count == 0) return;
    Registry& reg = context.world->registry;
    // Particles already written. It scales with the field: after 100 particles, the next vector
    // starts at 300 and the next 3x3 matrix at 900.
    std::size_t o = 0;
    for (Entity e : mpm::particle_bodies_in_creation_order(reg)) {
        MpmParticles& parts = reg.get<MpmParticles>(e);
        const std::size_t B = static_cast<std::size_t>(parts.count());
        // Stops before a body whose particles would reach past the end of the grid's arrays.
        if (o + B > static_cast<std::size_t>(g.particle_count)) break;
        std::copy_n(g.positions.begin() + 3 * o, 3 * B, parts.positions.begin());
        std::copy_n(g.velocities.begin() + 3 * o, 3 * B, parts.velocities.begin());
        std::copy_n(g.affine_velocities.begin() + 9 * o, 9 * B, parts.affine_velocities.begin());
        // One MPM body per world: the grid's arrays are its own.
        MpmStepState* kept = reg.try_get<MpmStepState>(e);
        // Created on the first sync and reused afterwards, with assign replacing the old contents.
        if (kept == nullptr) kept = &reg.emplace<MpmStepState>(e);
        kept->volumes.assign(g.volumes.begin() + o, g.volumes.begin() + o + B);
        kept->deformation_gradients.assign(g.deformation_gradients.begin() + 9 * o,
                                           g.deformation_gradients.begin() + 9 * (o + B));
        kept->domains.assign(g.domains.begin() + 9 * o, g.domains.begin() + 9 * (o + B));
        // The inertias may be missing or too short. Clearing then prevents values of an earlier
        // step from being kept beside the new fields.
        if (g.affine_inertias.size() >= 9 * (o + B))
            kept->affine_inertias.assign(g.affine_inertias.begin() + 9 * o, g.affine_inertias.begin() + 9 * (o + B));
        else
            kept->affine_inertias.clear();
        o += B;
    }
}

}  // namespace quoril
