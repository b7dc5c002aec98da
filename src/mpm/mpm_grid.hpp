#pragma once
// The record in which the MPM module keeps everything it simulates: the
// particles, the material and grid settings, the sparse background grid of
// active cells and nodes, and the buffers the transfers and terms share.
// 3x3 matrices are nine doubles column by column.

#include <array>
#include <cstdint>
#include <vector>

#include "mpm/mpm_api.hpp"
#include "mpm/mpm_cell_key.hpp"

namespace quoril {

// The CDPI elastic stencil of one particle: F(x) = f_base + sum_j x_{n_j} b_j^T.
struct CdpiStencil {
    double slot_vectors[27][3];
    double f_base[9];
    double volume;
    double mu;
    double lam;
};

// The Lite elastic stencil of one cell: F(x) = f_base + sum_i x_{n_i} g_i^T
// over the cell's eight corner nodes.
struct CenterStencil {
    double slot_vectors[8][3];
    double f_base[9];
    double volume;
    double mu;
    double lam;
};

// Reused scratch of the Lite transfers: the (particle, corner) pairs of each
// cell and the (cell, corner) pairs of each node, in index order, so that
// every sum runs in one fixed order whatever the thread count.
struct MpmLiteScratch {
    std::vector<std::int32_t> cell_starts;     // C + 1
    std::vector<std::int32_t> cell_entries;    // 8p + k
    std::vector<std::int32_t> node_starts;     // N + 1
    std::vector<std::int32_t> node_entries;    // 8c + n
    std::vector<double> pressures;             // P, lam J (J - 1)
    std::vector<double> volume_ratios;         // P, J
    std::vector<double> volume_ratio_sums;     // C, sum of w V_p J_p
};

struct MpmGrid {
    std::int32_t node_count = 0;
    std::int32_t cell_count = 0;
    std::int32_t particle_count = 0;
    double dt = 0.0;
    std::array<double, 3> gravity{0.0, 0.0, 0.0};
    double cell_size = 0.0;

    std::vector<double> positions;              // 3P
    std::vector<double> velocities;             // 3P
    std::vector<double> masses;                 // P
    std::vector<double> volumes;                // P
    std::vector<double> deformation_gradients;  // 9P
    std::vector<double> domains;                // 9P; domain = x_p + D_p [-1/2, 1/2]^3
    std::vector<double> affine_velocities;      // 9P
    // 9P: the inertia of the weights each affine velocity was formed through
    // (CDPI update); empty while the affine velocities are the host's.
    std::vector<double> affine_inertias;

    double mu = 0.0;
    double lam = 0.0;
    double rest_domain_edge = 0.0;
    double contact_radius = 0.0;
    double mass_threshold = 0.0;
    MpmScheme scheme = MpmScheme::Cdpi;
    bool has_elastic_term = false;
    bool is_fluid = false;
    std::uint64_t transfer_stamp = 0;
    bool inversion_reported = false;  // a recovered inverted particle was logged once

    std::vector<double> node_masses;          // N
    std::vector<double> node_velocities;      // 3N
    std::vector<double> node_iterate;         // 3N
    std::vector<double> node_positions;       // 3N, X_i
    std::vector<double> predicted_positions;  // 3N
    std::vector<std::uint8_t> fixed_mask;     // 3N

    MpmKeyMap cell_map;
    std::vector<MpmCellKey> cell_keys;     // C
    std::vector<std::int32_t> cell_nodes;  // 8C, corner n = a + 2b + 4c
    std::vector<MpmCellKey> node_keys;     // N

    // CDPI
    std::vector<std::int32_t> corner_cells;    // 8P
    std::vector<double> corner_weights;        // 64P
    std::vector<double> corner_gradients;      // 24P
    std::vector<std::int32_t> stencil_nodes;   // 27P
    std::vector<CdpiStencil> stencils;         // P
    std::vector<std::int32_t> stencil_sizes;   // P
    std::vector<std::int32_t> stencil_block_offsets;  // P
    std::int32_t stencil_block_total = 0;

    // Lite
    std::vector<std::int32_t> particle_cells;       // 8P
    std::vector<double> particle_cell_weights;      // 8P
    std::vector<double> cell_masses;                // C
    std::vector<double> cell_velocities;            // 3C
    std::vector<double> cell_affine_velocities;     // 9C
    std::vector<double> cell_volumes;               // C
    std::vector<double> cell_pressure_sums;         // C
    std::vector<double> cell_deformation_gradients; // 9C
    std::vector<double> cell_new_velocities;        // 3C
    std::vector<double> cell_velocity_gradients;    // 9C
    std::vector<CenterStencil> center_stencils;     // C
    MpmLiteScratch lite_scratch;
};

// The grid coordinate (in cells) of corner k of particle p along axis r:
// ((D(r,0) s0 + x_r) + D(r,1) s1) + D(r,2) s2) / h, s_a = +-1/2 from bit a of
// k. The rebuild and every transfer use this one function, so every corner
// a transfer meets lies in a cell the rebuild activated.
inline double domain_corner_coordinate(const double* x, const double* D, int k, int r, double h) {
    const double s0 = (k & 1) ? 0.5 : -0.5;
    const double s1 = (k & 2) ? 0.5 : -0.5;
    const double s2 = (k & 4) ? 0.5 : -0.5;
    return (((D[r] * s0 + x[r]) + D[r + 3] * s1) + D[r + 6] * s2) / h;
}

// True when the cells a particle at x reaches with the rest domain of edge
// rest_edge (CDPI) or with its 2 x 2 x 2 cell centres (Lite) all have exact keys.
bool rest_particle_in_key_range(const double* x, MpmScheme scheme, double h, double rest_edge);

// Fills the record from the host (dt and gravity are set by the caller).
// Stored domains are checked; all-zero ones become rest_domain_edge * I.
void init_grid_from_host(MpmGrid& grid, const ParticlesHost& host, const MpmMaterial& material,
                         const MpmConfig& config);

// Throws std::invalid_argument when a domain spans a cell or more on an axis.
void check_cdpi_domains(const std::vector<double>& domains, std::int32_t particle_count, double h);

// Rebuild the active cells and nodes from the particles. Both throw
// std::runtime_error naming the particle when a position or corner is not
// finite or lies beyond the key range.
void rebuild_cdpi_grid(MpmGrid& grid);
void rebuild_lite_grid(MpmGrid& grid);

// Node buffers for n nodes, zeroed.
void reset_node_fields(MpmGrid& grid, std::int32_t n);

}  // namespace quoril
