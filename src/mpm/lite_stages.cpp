/*
 * Runs the Lite transfers on either side of the solve. The predictor carries particle data to the
 * grid and seeds the "mpm_grid" block with node positions and fixed flags; the integrate stage
 * copies the solved block back and moves the particles.
 */
#include "mpm/lite_stages.hpp"

#include <algorithm>

#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "mpm/cdpi_transfer.hpp"
#include "mpm/lite_transfer.hpp"

namespace quoril {

namespace {
constexpr std::string_view block = "mpm_grid";
}

void MpmLitePredictorStage::run(StepContext& context) {
    MpmGrid& g = *grid_;
    if (g.particle_count == 0) return;
    reset_node_fields(g, g.node_count);
    // Three flags per node, cleared here; the transfer then marks nodes too light to move.
    g.fixed_mask.assign(3 * static_cast<std::size_t>(std::max(g.node_count, 0)), 0);
    lite_particle_to_grid(g);
    StateLayout& s = *context.state;
    BlockValues x = s.block_values(block);
    std::copy_n(g.node_iterate.begin(), std::min<std::size_t>(g.node_iterate.size(), x.size()), x.data());
    std::span<std::uint8_t> fixed = s.block_span(block);
    std::copy_n(g.fixed_mask.begin(), std::min(g.fixed_mask.size(), fixed.size()), fixed.begin());
}

void MpmLiteIntegrateStage::run(StepContext& context) {
    MpmGrid& g = *grid_;
    if (g.particle_count == 0 || g.node_count == 0) return;
    const BlockValues x = context.state->block_values(block);
    std::copy_n(x.data(), std::min<std::size_t>(g.node_iterate.size(), x.size()), g.node_iterate.begin());
    lite_grid_to_particle(g);
    // Must follow the transfer, which writes new particle velocities.
    if (context.quasi_static) zero_particle_velocities(g);
}

}  // namespace quoril
