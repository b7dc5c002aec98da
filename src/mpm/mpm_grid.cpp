/*
 * Turns the host copy of the particles into the simulation record, then derives the sparse set of
 * active cells and nodes from it. init_grid_from_host must run first, since the rebuilds read the
 * cell size, positions and, for CDPI, the domains it stores. Both rebuilds share one template and
 * differ only in the function naming a particle's eight cells. Coordinates are range-checked
 * before packing, which masks each axis to 21 bits and would fold far cells onto near ones.
 */
#include "mpm/mpm_grid.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

namespace quoril {
namespace {

[[noreturn]] void throw_bad_particle(std::int32_t p, bool finite) {
    if (!finite)
        throw std::runtime_error(
            fmt::format("MPM grid rebuild: particle {} has a non-finite position or domain corner", p));
    throw std::runtime_error(fmt::format(
        "MPM grid rebuild: particle {} lies beyond the grid's key range (|x / cell_size| must stay below 2^20)", p));
}

// One axis coordinate of a candidate cell, refused when it cannot be keyed.
std::int32_t checked_cell(double u, std::int32_t p) {
    // Tested first because floor_to_int32 turns NaN into INT32_MIN, which would then be reported
    // as out of range.
    if (!std::isfinite(u)) throw_bad_particle(p, false);
    const std::int32_t j = floor_to_int32(u);
    // The largest accepted cell is 1048574, so its far node, 1048575, still fits the 21-bit field.
    if (!cell_coordinate_in_key_range(j)) throw_bad_particle(p, true);
    return j;
}

// Numbers cells in the order the particles first meet them, then nodes in the order the cells do,
// so equal input gives equal indices. For each particle k rises from 0 to 7, which the Lite
// rebuild relies on.
template <class CellOf>
void rebuild(MpmGrid& g, CellOf&& cell_of) {
    g.cell_map.clear();
    g.cell_keys.clear();
    const std::int32_t P = g.particle_count;
    if (P == 0) {
        g.node_count = 0;
        g.cell_count = 0;
        g.cell_nodes.clear();
        g.node_keys.clear();
        return;
    }
    for (std::int32_t p = 0; p < P; ++p) {
        for (int k = 0; k < 8; ++k) {
            const std::array<std::int32_t, 3> c = cell_of(p, k);
            const MpmCellKey key = pack_cell_key(c[0], c[1], c[2]);
            const std::int32_t next = static_cast<std::int32_t>(g.cell_keys.size());
            // Indices already stored are below next, so getting next back means the key was new,
            // and cell_keys stays aligned with the map.
            if (g.cell_map.find_or_insert(key, next) == next) g.cell_keys.push_back(key);
        }
    }
    const std::int32_t C = static_cast<std::int32_t>(g.cell_keys.size());
    MpmKeyMap nodes;
    nodes.reserve(std::max<std::size_t>(4 * static_cast<std::size_t>(C), 1));
    g.node_keys.clear();
    g.cell_nodes.assign(8 * static_cast<std::size_t>(C), -1);
    for (std::int32_t c = 0; c < C; ++c) {
        const std::array<std::int32_t, 3> ijk = unpack_cell_key(g.cell_keys[static_cast<std::size_t>(c)]);
        for (int n = 0; n < 8; ++n) {
            // Bits 0, 1 and 2 of n step along x, y and z: n = 5 is node (i + 1, j, k + 1).
            const MpmCellKey key = pack_cell_key(ijk[0] + (n & 1), ijk[1] + ((n >> 1) & 1), ijk[2] + (n >> 2));
            const std::int32_t next = static_cast<std::int32_t>(g.node_keys.size());
            const std::int32_t idx = nodes.find_or_insert(key, next);
            if (idx == next) g.node_keys.push_back(key);
            g.cell_nodes[8 * static_cast<std::size_t>(c) + n] = idx;
        }
    }
    g.node_count = static_cast<std::int32_t>(g.node_keys.size());
    g.cell_count = C;
}

}  // namespace

bool rest_particle_in_key_range(const double* x, MpmScheme scheme, double h, double rest_edge) {
    for (int a = 0; a < 3; ++a) {
        if (scheme == MpmScheme::Lite) {
            // With x / h = 3.2, u is 2.7 and base is 2: the particle uses cells 2 and 3, hence
            // nodes 2 to 4.
            const double u = x[a] / h - 0.5;
            if (!std::isfinite(u)) return false;
            const std::int32_t base = floor_to_int32(u);
            // The 3 x 3 x 3 nodes reach base + 2.
            if (!cell_coordinate_in_key_range(base) || !cell_coordinate_in_key_range(base + 1)) return false;
            continue;
        }
        const double D[9] = {rest_edge, 0, 0, 0, rest_edge, 0, 0, 0, rest_edge};
        // The domain is diagonal, so each axis has just two corner coordinates, and corners 0 and
        // 7 give both.
        for (int k : {0, 7}) {
            const double u = domain_corner_coordinate(x, D, k, a, h);
            if (!std::isfinite(u) || !cell_coordinate_in_key_range(floor_to_int32(u))) return false;
        }
    }
    return true;
}

void check_cdpi_domains(const std::vector<double>& domains, std::int32_t particle_count, double h) {
    for (std::int32_t p = 0; p < particle_count; ++p) {
        const double* D = domains.data() + 9 * static_cast<std::size_t>(p);
        double largest = 0.0;
        for (int a = 0; a < 3; ++a) {
            // The absolute row sum is the domain's extent along axis a. Below one cell, the
            // corners fall in at most two neighbouring cells per axis, so they touch at most 27
            // nodes. With h = 0.05, a row of 0.03, 0.01, 0.005 spans 0.045 and passes.
            const double e = std::fabs(D[a]) + std::fabs(D[a + 3]) + std::fabs(D[a + 6]);
            if (!std::isnan(e)) largest = std::max(largest, e);
        }
        if (!(largest < h))
            throw std::invalid_argument(fmt::format(
                "MPM: particle {}'s CDPI domain spans {:f} m on an axis, not less than one cell (cell_size {:f} m)", p,
                largest, h));
    }
}

void init_grid_from_host(MpmGrid& g, const ParticlesHost& host, const MpmMaterial& material,
                         const MpmConfig& config) {
    const MpmParticles& src = host.particles;
    g.cell_size = config.cell_size;
    g.scheme = config.scheme;
    g.mu = material.mu;
    g.lam = material.lam;
    g.is_fluid = material.model == MaterialModel::QuadraticVolume;
    g.particle_count = src.count();
    g.rest_domain_edge = config.cell_size * config.cdpi_domain_scale;
    const std::int32_t P = g.particle_count;

    g.positions = src.positions;
    g.velocities = src.velocities;
    g.masses = src.masses;
    g.mass_threshold = P > 0 ? 1e-8 * *std::min_element(g.masses.begin(), g.masses.end()) : 0.0;
    g.volumes = src.volumes;
    g.deformation_gradients = src.deformation_gradients;
    g.affine_velocities = src.affine_velocities;
    g.affine_inertias.clear();

    if (config.particle_contact_radius > 0.0) {
        g.contact_radius = config.particle_contact_radius;
    } else if (P > 0) {
        const double total = std::accumulate(g.volumes.begin(), g.volumes.end(), 0.0);
        // Half the edge of a cube of the mean volume: 8e-6 m^3 gives an edge of 0.02 m and a
        // radius of 0.01 m.
        g.contact_radius = 0.5 * std::cbrt(total / P);
    } else {
        g.contact_radius = 0.0;
    }

    if (P == 0) {
        g.domains.clear();
        return;
    }
    double sum = 0.0;
    // Absolute values keep entries of opposite sign from cancelling and passing for an unset
    // domain.
    for (double v : src.domains) sum += std::fabs(v);
    if (sum != 0.0) {
        g.domains = src.domains;
        check_cdpi_domains(g.domains, P, g.cell_size);
    } else {
        g.domains.assign(9 * static_cast<std::size_t>(P), 0.0);
        for (std::int32_t p = 0; p < P; ++p)
            for (int a = 0; a < 3; ++a) g.domains[9 * static_cast<std::size_t>(p) + 4 * a] = g.rest_domain_edge;
    }
    // After the world has stepped, the particles go on from their last
    // accepted step (a simulator is built anew when the structure changed
    // after a step that failed to factor). The contact radius stays the one
    // the rest volumes gave.
    if (host.kept) {
        const MpmStepState& kept = *host.kept;
        const std::size_t n = static_cast<std::size_t>(P);
        // Every size is checked before the first assignment, so a record that does not fit leaves
        // the host's values in place instead of a mixture of the two.
        if (kept.volumes.size() == n && kept.deformation_gradients.size() == 9 * n && kept.domains.size() == 9 * n &&
            (kept.affine_inertias.empty() || kept.affine_inertias.size() == 9 * n)) {
            g.volumes = kept.volumes;
            g.deformation_gradients = kept.deformation_gradients;
            g.domains = kept.domains;
            g.affine_inertias = kept.affine_inertias;
        }
    }
}

void rebuild_cdpi_grid(MpmGrid& g) {
    const double h = g.cell_size;
    // Each corner activates the cell it lies in: a rest domain half a cell wide centred at 2.9 has
    // corners at 2.65 and 3.15, so cells 2 and 3.
    rebuild(g, [&](std::int32_t p, int k) {
        const double* x = g.positions.data() + 3 * static_cast<std::size_t>(p);
        const double* D = g.domains.data() + 9 * static_cast<std::size_t>(p);
        std::array<std::int32_t, 3> c{};
        for (int r = 0; r < 3; ++r) c[r] = checked_cell(domain_corner_coordinate(x, D, k, r, h), p);
        return c;
    });
}

void rebuild_lite_grid(MpmGrid& g) {
    const double h = g.cell_size;
    std::array<std::int32_t, 3> base{};
    rebuild(g, [&](std::int32_t p, int k) {
        // base is worked out at k = 0 and reused for the particle's other seven cells.
        if (k == 0) {
            const double* x = g.positions.data() + 3 * static_cast<std::size_t>(p);
            for (int a = 0; a < 3; ++a) {
                base[a] = checked_cell(x[a] / h - 0.5, p);
                // The 3 x 3 x 3 nodes reach base + 2.
                if (!cell_coordinate_in_key_range(base[a] + 1)) throw_bad_particle(p, true);
            }
        }
        return std::array<std::int32_t, 3>{base[0] + (k & 1), base[1] + ((k >> 1) & 1), base[2] + (k >> 2)};
    });
}

// Each rebuild renumbers the nodes, so old entries would belong to other nodes; a negative n
// counts as zero.
void reset_node_fields(MpmGrid& g, std::int32_t n) {
    const std::size_t m = n > 0 ? static_cast<std::size_t>(n) : 0;
    g.node_velocities.assign(3 * m, 0.0);
    g.node_iterate.assign(3 * m, 0.0);
    g.node_positions.assign(3 * m, 0.0);
    g.predicted_positions.assign(3 * m, 0.0);
    g.node_masses.assign(m, 0.0);
}

}  // namespace quoril
