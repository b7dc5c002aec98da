/*
 * Checks the sparse background grid built around particles: how cell indices are packed into
 * 64-bit keys, how a hash map turns keys into dense numbers, and how both schemes list the cells
 * and nodes they touch. Data runs from particle positions to cell keys, then to node keys and the
 * eight node numbers stored per cell. Cells and nodes are numbered in order of first appearance,
 * so the tests compare whole lists in order. The last tests cover setup from a host record, the
 * limits of the key range and the resizing of node arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "mpm/mpm_grid.hpp"
#include "mpm/mpm_test_support.hpp"

namespace quoril {
namespace {

using mpm_test::message_of;
using Ijk = std::tuple<int, int, int>;

// Keeps the order of the keys, so comparing the result checks the numbering as well as the set of
// cells or nodes.
std::vector<Ijk> decode(const std::vector<MpmCellKey>& keys) {
    std::vector<Ijk> out;
    for (MpmCellKey k : keys) {
        const auto a = unpack_cell_key(k);
        out.emplace_back(a[0], a[1], a[2]);
    }
    return out;
}

// Uses cells of 0.1 and a domain scale of 0.5, so a Cdpi particle is a cube of edge 0.05 reaching
// 0.025 to each side. The default material is a fluid, which lets the same helper serve Lite.
MpmGrid one_particle(double x, double y, double z, MpmScheme scheme = MpmScheme::Cdpi) {
    Eigen::MatrixXd X(1, 3);
    X << x, y, z;
    MpmConfig c = mpm_test::cdpi_config(0.1, 0.5);
    c.scheme = scheme;
    return mpm_test::grid_of(X, MpmMaterial{}, c, 1e-3);
}

TEST(MpmCellKey, PackingAndDecoding) {
    // Each axis takes 21 bits and is stored with 2^20 added, so index 0 sets bits 20, 41 and 62.
    // The offset lets negative indices fit: -1 is stored as 2^20 - 1.
    EXPECT_EQ(pack_cell_key(0, 0, 0), (1ull << 20) | (1ull << 41) | (1ull << 62));
    for (const auto& [i, j, k] : std::vector<Ijk>{{0, 0, 0}, {-1, 0, 1}, {-(1 << 20), (1 << 20) - 1, 7}, {5, -9, 3}}) {
        const auto d = unpack_cell_key(pack_cell_key(i, j, k));
        EXPECT_EQ(d[0], i);
        EXPECT_EQ(d[1], j);
        EXPECT_EQ(d[2], k);
        // Three fields of 21 bits fill 63 bits, so the top bit stays clear for indices from -2^20
        // to 2^20 - 1.
        EXPECT_EQ(pack_cell_key(i, j, k) >> 63, 0u);
    }
    // A key whose fields hold 2^20 - 1, 2^20, 2^20 + 1.
    const MpmCellKey key = ((1ull << 20) - 1) | ((1ull << 20) << 21) | (((1ull << 20) + 1) << 42);
    EXPECT_EQ(decode({key}), std::vector<Ijk>{Ijk(-1, 0, 1)});
    EXPECT_EQ(floor_to_int32(-0.5), -1);
    // 3e9 exceeds the int32 maximum of 2147483647, where a plain cast would be undefined in C++.
    // The fixed result lies far below -2^20, so it cannot be mistaken for a usable cell.
    EXPECT_EQ(floor_to_int32(3e9), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(floor_to_int32(1e300), std::numeric_limits<std::int32_t>::min());
}

TEST(MpmKeyMap, FindInsertClearAndGrowth) {
    MpmKeyMap m;
    EXPECT_EQ(m.find(42), -1);
    // An insert returns the value now stored under the key, and a thousand entries force the table
    // to grow while it is being filled.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(m.find_or_insert(pack_cell_key(i, -i, 2 * i), i), i);
    EXPECT_EQ(m.size(), 1000u);
    // For a key already present the offered 5000 is ignored and the first value returned.
    // First-appearance numbering depends on this.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(m.find_or_insert(pack_cell_key(i, -i, 2 * i), 5000), i);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(m.find(pack_cell_key(i, -i, 2 * i)), i);
    const std::size_t buckets = m.bucket_count();
    // Clearing drops the entries but keeps the buckets, so a rebuild can refill the map without
    // growing it again.
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.bucket_count(), buckets);
    EXPECT_EQ(m.find(pack_cell_key(3, -3, 6)), -1);
}

// The corners lie at 0.235 and 0.285 on each axis, all inside cell 2. The expected nodes run with
// x fastest, then y, then z.
TEST(MpmGrid, CdpiOneCell) {
    const MpmGrid g = one_particle(0.26, 0.26, 0.26);
    EXPECT_EQ(g.cell_count, 1);
    EXPECT_EQ(g.node_count, 8);
    EXPECT_EQ(decode(g.cell_keys), std::vector<Ijk>{Ijk(2, 2, 2)});
    const std::vector<Ijk> nodes{{2, 2, 2}, {3, 2, 2}, {2, 3, 2}, {3, 3, 2}, {2, 2, 3}, {3, 2, 3}, {2, 3, 3}, {3, 3, 3}};
    EXPECT_EQ(decode(g.node_keys), nodes);
    EXPECT_EQ(g.cell_nodes, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(MpmGrid, CdpiTwoCellsShareAFace) {
    // The x corners are 0.2749 and 0.3249, so the domain crosses the face at 0.3 and touches cells
    // 2 and 3. The two cells share four nodes: 8 + 8 - 4 = 12.
    const MpmGrid g = one_particle(0.2999, 0.25, 0.25);
    EXPECT_EQ(g.cell_count, 2);
    EXPECT_EQ(g.node_count, 12);
    EXPECT_EQ(decode(g.cell_keys), (std::vector<Ijk>{{2, 2, 2}, {3, 2, 2}}));
    // Bit 0 of a local node number is its x offset. The low-x nodes 0, 2, 4, 6 of the second cell
    // must be the high-x nodes 1, 3, 5, 7 of the first.
    for (int n : {0, 2, 4, 6}) EXPECT_EQ(g.cell_nodes[8 + n], g.cell_nodes[n + 1]);
}

// Lite starts at floor(0.26 / 0.1 - 0.5) = 2 and takes two cells per axis, so 8 cells and 3 * 3 *
// 3 = 27 nodes. At -0.01 and at 0 the start is -1.
TEST(MpmGrid, LiteCellsAndNodes) {
    const MpmGrid g = one_particle(0.26, 0.26, 0.26, MpmScheme::Lite);
    EXPECT_EQ(g.cell_count, 8);
    EXPECT_EQ(g.node_count, 27);
    EXPECT_EQ(decode(g.cell_keys).front(), Ijk(2, 2, 2));
    EXPECT_EQ(decode(g.cell_keys).back(), Ijk(3, 3, 3));
    const MpmGrid n = one_particle(-0.01, 0.0, 0.0, MpmScheme::Lite);
    EXPECT_EQ(decode(n.cell_keys).front(), Ijk(-1, -1, -1));
    EXPECT_EQ(decode(n.cell_keys).back(), Ijk(0, 0, 0));
}

// First-appearance numbering against a computation from the positions alone.
TEST(MpmGrid, NumberingMatchesAnIndependentComputation) {
    for (MpmScheme scheme : {MpmScheme::Cdpi, MpmScheme::Lite}) {
        SCOPED_TRACE(static_cast<int>(scheme));
        const Eigen::MatrixXd X = mpm_test::random_particles(60, -0.23, 0.31, 7);
        const double h = 0.07, a = 0.6 * h;
        MpmConfig c = mpm_test::cdpi_config(h, 0.6);
        c.scheme = scheme;
        const MpmGrid g = mpm_test::grid_of(X, MpmMaterial{}, c, 1e-4);

        std::vector<Ijk> cells;
        std::map<Ijk, int> cell_index;
        for (int p = 0; p < X.rows(); ++p) {
            for (int k = 0; k < 8; ++k) {
                Ijk ijk;
                int v[3];
                for (int r = 0; r < 3; ++r) {
                    if (scheme == MpmScheme::Cdpi) {
                        const double s = (k >> r) & 1 ? 0.5 : -0.5;
                        // std::floor must come before the cast, since a cast alone rounds toward
                        // zero: -0.5 would land in cell 0 instead of -1.
                        v[r] = static_cast<int>(std::floor((X(p, r) + a * s) / h));
                    } else {
                        v[r] = static_cast<int>(std::floor(X(p, r) / h - 0.5)) + ((k >> r) & 1);
                    }
                }
                ijk = Ijk(v[0], v[1], v[2]);
                // emplace succeeds for a new cell and does nothing for a known one, so the number
                // stays the one given at first sight.
                if (cell_index.emplace(ijk, static_cast<int>(cells.size())).second) cells.push_back(ijk);
            }
        }
        std::vector<Ijk> nodes;
        std::map<Ijk, int> node_index;
        std::vector<std::int32_t> cell_nodes;
        for (const auto& [i, j, k] : cells) {
            for (int n = 0; n < 8; ++n) {
                // Bits 0, 1 and 2 of n are the x, y and z offsets, the same local order the grid
                // is expected to use.
                const Ijk q(i + (n & 1), j + ((n >> 1) & 1), k + (n >> 2));
                auto [it, fresh] = node_index.emplace(q, static_cast<int>(nodes.size()));
                if (fresh) nodes.push_back(q);
                cell_nodes.push_back(it->second);
            }
        }
        EXPECT_EQ(decode(g.cell_keys), cells);
        EXPECT_EQ(decode(g.node_keys), nodes);
        EXPECT_EQ(g.cell_nodes, cell_nodes);
        EXPECT_EQ(g.cell_count, static_cast<int>(cells.size()));
        EXPECT_EQ(g.node_count, static_cast<int>(nodes.size()));
        // The map must still lead from each key back to its position in cell_keys after the
        // rebuild.
        for (std::size_t c2 = 0; c2 < g.cell_keys.size(); ++c2)
            EXPECT_EQ(g.cell_map.find(g.cell_keys[c2]), static_cast<std::int32_t>(c2));
    }
}

TEST(MpmGrid, RebuildFollowsMovedParticlesAndEmptyGrids) {
    MpmGrid g = one_particle(0.26, 0.26, 0.26);
    // Positions are changed in place and the rebuild called by hand, since cells and nodes do not
    // follow the particles by themselves.
    g.positions = {0.2999, 0.25, 0.25};
    rebuild_cdpi_grid(g);
    EXPECT_EQ(g.cell_count, 2);
    EXPECT_EQ(g.node_count, 12);
    // Only the count is set to zero while the old positions stay, so the count decides how many
    // particles are read, and the former cells must vanish.
    g.particle_count = 0;
    rebuild_cdpi_grid(g);
    EXPECT_EQ(g.cell_count, 0);
    EXPECT_EQ(g.node_count, 0);
    EXPECT_TRUE(g.cell_nodes.empty());
    EXPECT_TRUE(g.node_keys.empty());
    EXPECT_TRUE(g.cell_keys.empty());
}

TEST(MpmGrid, RebuildRefusesPositionsItCannotKey) {
    MpmGrid g = one_particle(0.26, 0.26, 0.26);
    g.positions = {0.1, std::numeric_limits<double>::quiet_NaN(), 0.1};
    EXPECT_EQ(message_of([&] { rebuild_cdpi_grid(g); }),
              "MPM grid rebuild: particle 0 has a non-finite position or domain corner");
    const std::string far =
        "MPM grid rebuild: particle 0 lies beyond the grid's key range (|x / cell_size| must stay below 2^20)";
    // With h = 0.1 the first two values fall in cells 2^20 and -2^20 - 1, just past either end for
    // Cdpi. 1e300 does not even fit an int32.
    for (double x : {0.1 * (1 << 20), -0.1 * (1 << 20) - 0.1, 1e300}) {
        g.positions = {0.1, 0.1, x};
        EXPECT_EQ(message_of([&] { rebuild_cdpi_grid(g); }), far);
        EXPECT_EQ(message_of([&] { rebuild_lite_grid(g); }), far);
    }
    // The largest keyable cell still works.
    g.positions = {0.1, 0.1, 0.1 * ((1 << 20) - 2) + 0.05};
    EXPECT_NO_THROW(rebuild_cdpi_grid(g));
    EXPECT_EQ(cell_key_axis(g.node_keys.back(), 2), (1 << 20) - 1);
}

TEST(MpmGrid, InitFromHost) {
    Eigen::MatrixXd X(3, 3);
    X << 0, 0, 0, 0.1, 0, 0, 0, 0.1, 0;
    World world = make_world(WorldConfig{});
    MpmMaterial mat = mpm_test::solid_material(10.0, 20.0, 500.0);
    MpmConfig cfg = mpm_test::cdpi_config(0.2, 0.25);
    mpm::add_mpm_particles(world, X, mat, cfg, 0.001, 0.0);
    ParticlesHost host = mpm::extract_particles_host(world.registry);
    MpmGrid g;
    init_grid_from_host(g, host, mat, cfg);
    EXPECT_EQ(g.particle_count, 3);
    EXPECT_EQ(g.cell_size, 0.2);
    // The rest edge is the scale times the cell size, 0.25 * 0.2 = 0.05.
    EXPECT_DOUBLE_EQ(g.rest_domain_edge, 0.05);
    EXPECT_EQ(g.mu, 10.0);
    EXPECT_EQ(g.lam, 20.0);
    EXPECT_FALSE(g.is_fluid);
    // The threshold scales with particle mass, here 500 * 0.001 = 0.5, so it suits light and heavy
    // materials alike.
    EXPECT_DOUBLE_EQ(g.mass_threshold, 1e-8 * 0.5);
    EXPECT_DOUBLE_EQ(g.contact_radius, 0.05);  // 0.5 cbrt(0.001)
    for (int p = 0; p < 3; ++p)
        for (int e = 0; e < 9; ++e) EXPECT_EQ(g.domains[9 * p + e], e % 4 == 0 ? g.rest_domain_edge : 0.0);

    cfg.particle_contact_radius = 0.3;
    init_grid_from_host(g, host, mat, cfg);
    EXPECT_EQ(g.contact_radius, 0.3);

    // Stored domains are kept and checked: an extent of exactly one cell is refused.
    host.particles.domains.assign(27, 0.0);
    // Entries 0 and 4 give each particle an extent of 0.1 on two axes, half a cell. Particle 1 is
    // then altered so that entries 0 and 3 add up on one axis to 0.2, exactly one cell.
    for (int p = 0; p < 3; ++p) host.particles.domains[9 * p] = host.particles.domains[9 * p + 4] = 0.1;
    host.particles.domains[9 * 1 + 4] = 0.0;
    host.particles.domains[9 * 1 + 3] = 0.1;  // row 0 of particle 1 spans 0.2
    EXPECT_EQ(message_of([&] { init_grid_from_host(g, host, mat, cfg); }),
              "MPM: particle 1's CDPI domain spans 0.200000 m on an axis, not less than one cell (cell_size 0.200000 "
              "m)");
    host.particles.domains[9 * 1 + 3] = 0.0;
    // An extent of 0.15 is under the 0.2 cell, so setup passes and must copy the stored domains
    // rather than put the rest domain in their place.
    host.particles.domains[9 * 1 + 4] = 0.15;
    init_grid_from_host(g, host, mat, cfg);
    EXPECT_EQ(g.domains, host.particles.domains);
}

TEST(MpmGrid, ResetNodeFields) {
    MpmGrid g;
    g.node_masses = {1.0};
    // Four nodes need 4 scalar values or 12 vector components. The old mass of 1.0 must be zeroed,
    // not kept by the resize.
    reset_node_fields(g, 4);
    EXPECT_EQ(g.node_masses, std::vector<double>(4, 0.0));
    EXPECT_EQ(g.node_iterate, std::vector<double>(12, 0.0));
    EXPECT_EQ(g.predicted_positions.size(), 12u);
    // A negative count is treated as zero. Converted straight to an unsigned size, -1 would ask
    // for an enormous array.
    reset_node_fields(g, -1);
    EXPECT_TRUE(g.node_masses.empty());
    EXPECT_TRUE(g.node_velocities.empty());
}

}  // namespace
}  // namespace quoril
