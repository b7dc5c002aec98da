#pragma once
// The world side of MPM particle bodies: adding a body, the wall no-slip
// setting, and the copy of the one simulated body the module starts from.

#include <optional>
#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/world.hpp"
#include "mpm/mpm_components.hpp"

namespace quoril {

// The MPM body as the module receives it: owned copies of the particle arrays.
struct ParticlesHost {
    MpmParticles particles;
    std::optional<MpmStepState> kept;  // after the world has stepped
    MpmMaterial material;
    MpmConfig config;
    Entity body = null_entity;

    std::int32_t count() const { return particles.count(); }
};

namespace mpm {

// Adds an MPM body of P particles (positions: P x 3) sharing one volume and
// one material. Shape, positions, cell size, particle volume, material model
// and domain scale are checked before anything is created, and so is the
// world: it may hold no other MPM body, and no subspace body on the generic
// (reduced-block) path. A cell size whose cube overflows is refused.
Entity add_mpm_particles(World& world, const Eigen::Ref<const Eigen::MatrixXd>& positions,
                         const MpmMaterial& material, const MpmConfig& config, double particle_volume,
                         double friction_mu);

// Replaces the world's wall no-slip setting and advances the structure stamp.
// A beta that is negative or not finite is refused, changing nothing.
void attach_wall_noslip(World& world, const WallNoSlipConfig& config);

// Copies the world's one MPM body; throws when there is none or more than one.
ParticlesHost extract_particles_host(const Registry& registry);

// The bodies carrying MpmParticles, in creation order.
std::vector<Entity> particle_bodies_in_creation_order(const Registry& registry);

}  // namespace mpm
}  // namespace quoril
