#pragma once
// The components of an MPM particle body, and the world's wall no-slip
// setting.

#include <cstdint>
#include <vector>

#include "core/material_model.hpp"
#include "core/registry.hpp"

namespace quoril {

// Marks the entity as an MPM body; its presence selects the "mpm" module.
struct MpmBody {};

// Per-particle arrays; 3x3 matrices are nine doubles column by column.
struct MpmParticles {
    std::vector<double> positions;              // 3P (m)
    std::vector<double> velocities;             // 3P (m/s)
    std::vector<double> masses;                 // P (kg)
    std::vector<double> volumes;                // P rest volumes (m^3)
    std::vector<double> deformation_gradients;  // 9P
    std::vector<double> domains;                // 9P; all zero means "not set"
    std::vector<double> affine_velocities;      // 9P (1/s)

    std::int32_t count() const { return static_cast<std::int32_t>(masses.size()); }
};

// What the particles carry from step to step beyond MpmParticles' positions,
// velocities and affine velocities, after the last accepted step: for a
// simulator built anew after the world has stepped; absent before the first
// step.
struct MpmStepState {
    std::vector<double> volumes;                // P
    std::vector<double> deformation_gradients;  // 9P
    std::vector<double> domains;                // 9P
    std::vector<double> affine_inertias;        // 9P, or empty
};

struct MpmMaterial {
    double density = 1000.0;  // kg/m^3
    double mu = 0.0;          // Pa, read by StableNeoHookean
    double lam = 1e6;         // Pa; the bulk modulus of QuadraticVolume
    MaterialModel model = MaterialModel::QuadraticVolume;
};

enum class MpmScheme : std::int32_t { Cdpi = 0, Lite = 1 };

struct MpmConfig {
    MpmScheme scheme = MpmScheme::Cdpi;
    double cell_size = 0.05;          // m
    double cdpi_domain_scale = 0.5;   // rest domain edge / cell_size
    bool project_positive_definite = true;
    double particle_contact_radius = 0.0;  // m; <= 0 derives it from the particle volume
};

// Registry context variable set by mpm::attach_wall_noslip.
struct WallNoSlipConfig {
    double beta = 1.0;
    std::int32_t quad_order = 1;
};

inline bool world_has_mpm_bodies(const Registry& registry) { return registry.any_of_type<MpmBody>(); }

inline const WallNoSlipConfig* find_wall_noslip_config(const Registry& registry) {
    return registry.ctx().find<WallNoSlipConfig>();
}

}  // namespace quoril
