#include "mpm/lite_transfer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"
#include "mpm/fluid_volume.hpp"

namespace quoril {
namespace {

using Range = tbb::blocked_range<std::int32_t>;
inline std::size_t sz(std::int64_t i) { return static_cast<std::size_t>(i); }

// Compressed rows: for each of `rows` rows, the items whose row is row_of(item),
// items in increasing order. Serial counting sort, so the order is fixed.
template <class RowOf>
void bucket(std::int32_t rows, std::int32_t items, RowOf&& row_of, std::vector<std::int32_t>& starts,
            std::vector<std::int32_t>& entries) {
    starts.assign(sz(rows) + 1, 0);
    for (std::int32_t e = 0; e < items; ++e) {
        const std::int32_t r = row_of(e);
        if (r >= 0) ++starts[sz(r) + 1];
    }
    for (std::int32_t r = 0; r < rows; ++r) starts[sz(r) + 1] += starts[sz(r)];
    entries.resize(sz(starts[sz(rows)]));
    std::vector<std::int32_t>& fill = entries;
    // Reuse the front of starts as write cursors, then shift back.
    for (std::int32_t e = 0; e < items; ++e) {
        const std::int32_t r = row_of(e);
        if (r >= 0) fill[sz(starts[sz(r)]++)] = e;
    }
    for (std::int32_t r = rows; r > 0; --r) starts[sz(r)] = starts[sz(r) - 1];
    starts[0] = 0;
}

void node_position(const MpmGrid& g, std::int32_t n, double X[3]) {
    const std::array<std::int32_t, 3> ijk = unpack_cell_key(g.node_keys[sz(n)]);
    for (int a = 0; a < 3; ++a) X[a] = ijk[a] * g.cell_size;
}

void cell_centre(const MpmGrid& g, std::int32_t c, double xc[3]) {
    node_position(g, g.cell_nodes[8 * sz(c)], xc);
    for (int a = 0; a < 3; ++a) xc[a] += 0.5 * g.cell_size;
}

}  // namespace

void fill_center_stencil(MpmGrid& g, std::int32_t c) {
    CenterStencil& st = g.center_stencils[sz(c)];
    const double* F = g.cell_deformation_gradients.data() + 9 * sz(c);
    std::copy(F, F + 9, st.f_base);
    for (int i = 0; i < 8; ++i) {
        double d[3], X[3];
        lite_corner_gradient(i, g.cell_size, d);
        node_position(g, g.cell_nodes[8 * sz(c) + i], X);
        for (int t = 0; t < 3; ++t) {
            // g_i = F^T d_i
            const double gi = F[3 * t] * d[0] + F[3 * t + 1] * d[1] + F[3 * t + 2] * d[2];
            st.slot_vectors[i][t] = gi;
            for (int r = 0; r < 3; ++r) st.f_base[r + 3 * t] -= X[r] * gi;
        }
    }
    st.volume = g.cell_volumes[sz(c)];
    st.mu = g.mu;
    st.lam = g.lam;
}

void lite_particle_to_grid(MpmGrid& g) {
    const std::int32_t P = g.particle_count;
    const std::int32_t C = g.cell_count;
    const std::int32_t N = g.node_count;
    const double h = g.cell_size;
    const double lam = g.lam;
    MpmLiteScratch& s = g.lite_scratch;

    // The matched cell pressure needs J > 0. The update cannot invert a
    // particle, so one that arrives inverted (a state set from outside) is
    // put back at rest, and said so once.
    for (std::int32_t p = 0; p < P; ++p) {
        double* F = g.deformation_gradients.data() + 9 * sz(p);
        const double J = det3_colmajor(F);
        if (J > 0.0 && std::isfinite(J)) continue;
        if (!g.inversion_reported) {
            logger()->warn(
                "MPM Lite transfer: particle {} has J = det F = {:g}; its deformation is reset to the identity "
                "(further such particles are reset without a message)",
                p, J);
            g.inversion_reported = true;
        }
        std::fill(F, F + 9, 0.0);
        F[0] = F[4] = F[8] = 1.0;
    }

    // 1. Buffers.
    g.particle_cells.assign(8 * sz(P), -1);
    g.particle_cell_weights.assign(8 * sz(P), 0.0);
    g.cell_masses.assign(sz(C), 0.0);
    g.cell_velocities.assign(3 * sz(C), 0.0);
    g.cell_affine_velocities.assign(9 * sz(C), 0.0);
    g.cell_volumes.assign(sz(C), 0.0);
    g.cell_pressure_sums.assign(sz(C), 0.0);
    g.cell_deformation_gradients.assign(9 * sz(C), 0.0);
    g.center_stencils.resize(sz(C));
    s.pressures.resize(sz(P));
    s.volume_ratios.resize(sz(P));
    s.volume_ratio_sums.assign(sz(C), 0.0);

    // 2. The eight cells around each particle and their weights.
    tbb::parallel_for(Range(0, P, 1), [&](const Range& r) {
        for (std::int32_t p = r.begin(); p < r.end(); ++p) {
            const double* x = g.positions.data() + 3 * sz(p);
            std::int32_t base[3];
            double f[3];
            for (int a = 0; a < 3; ++a) {
                const double xi = x[a] / h - 0.5;
                base[a] = floor_to_int32(xi);
                f[a] = xi - base[a];
            }
            for (int k = 0; k < 8; ++k) {
                const int bx = k & 1, by = (k >> 1) & 1, bz = k >> 2;
                const std::int32_t c = g.cell_map.find(pack_cell_key(base[0] + bx, base[1] + by, base[2] + bz));
                const double w = (bx ? f[0] : 1.0 - f[0]) * (by ? f[1] : 1.0 - f[1]) * (bz ? f[2] : 1.0 - f[2]);
                g.particle_cells[8 * sz(p) + k] = c;
                g.particle_cell_weights[8 * sz(p) + k] = w;
            }
            const double J = det3_colmajor(g.deformation_gradients.data() + 9 * sz(p));
            s.pressures[sz(p)] = lam * J * (J - 1.0);
            s.volume_ratios[sz(p)] = J;
        }
    });

    // 3. Particle-to-cell: each cell gathers its (particle, corner) pairs in
    // particle order.
    bucket(C, 8 * P, [&](std::int32_t e) { return g.particle_cells[sz(e)]; }, s.cell_starts, s.cell_entries);
    // 4. Normalisation follows in the same pass.
    tbb::parallel_for(Range(0, C, 1), [&](const Range& r) {
        for (std::int32_t c = r.begin(); c < r.end(); ++c) {
            double xc[3];
            cell_centre(g, c, xc);
            double m = 0.0, q[3] = {0.0, 0.0, 0.0}, A[9] = {}, V = 0.0, T = 0.0, Jsum = 0.0;
            for (std::int32_t e = s.cell_starts[sz(c)]; e < s.cell_starts[sz(c) + 1]; ++e) {
                const std::int32_t pk = s.cell_entries[sz(e)];
                const std::int32_t p = pk / 8;
                const double w = g.particle_cell_weights[sz(pk)];
                if (w != 0.0) {
                    const double mp = w * g.masses[sz(p)];
                    const double* x = g.positions.data() + 3 * sz(p);
                    const double* v = g.velocities.data() + 3 * sz(p);
                    const double* Ap = g.affine_velocities.data() + 9 * sz(p);
                    const double d[3] = {xc[0] - x[0], xc[1] - x[1], xc[2] - x[2]};
                    m += mp;
                    for (int a = 0; a < 3; ++a) q[a] += mp * (v[a] + Ap[a] * d[0] + Ap[a + 3] * d[1] + Ap[a + 6] * d[2]);
                    for (int t = 0; t < 9; ++t) A[t] += mp * Ap[t];
                }
                // Volume and pressure follow the weights: a cell that holds
                // mass also holds the stiffness of that material.
                if (w != 0.0) {
                    const double Vp = w * g.volumes[sz(p)];
                    V += Vp;
                    T += Vp * s.pressures[sz(p)];
                    Jsum += Vp * s.volume_ratios[sz(p)];
                }
            }
            const double inv = m > 0.0 ? 1.0 / m : 0.0;
            g.cell_masses[sz(c)] = m;
            for (int a = 0; a < 3; ++a) g.cell_velocities[3 * sz(c) + a] = q[a] * inv;
            for (int t = 0; t < 9; ++t) g.cell_affine_velocities[9 * sz(c) + t] = A[t] * inv;
            g.cell_volumes[sz(c)] = V;
            g.cell_pressure_sums[sz(c)] = T;
            s.volume_ratio_sums[sz(c)] = Jsum;
        }
    });

    // 5-7. Cell-to-node: each node gathers its (cell, corner) pairs in cell
    // order, then becomes free or fixed.
    g.node_masses.assign(sz(N), 0.0);
    g.node_velocities.assign(3 * sz(N), 0.0);
    g.node_positions.resize(3 * sz(N));
    g.node_iterate.resize(3 * sz(N));
    g.predicted_positions.resize(3 * sz(N));
    g.fixed_mask.resize(3 * sz(N), 0);
    bucket(N, 8 * C, [&](std::int32_t e) { return g.cell_nodes[sz(e)]; }, s.node_starts, s.node_entries);
    const double dt = g.dt;
    tbb::parallel_for(Range(0, N, 1), [&](const Range& r) {
        for (std::int32_t n = r.begin(); n < r.end(); ++n) {
            double X[3];
            node_position(g, n, X);
            double m = 0.0, q[3] = {0.0, 0.0, 0.0};
            for (std::int32_t e = s.node_starts[sz(n)]; e < s.node_starts[sz(n) + 1]; ++e) {
                const std::int32_t c = s.node_entries[sz(e)] / 8;
                const double mc = g.cell_masses[sz(c)];
                if (!(mc > 0.0)) continue;
                double xc[3];
                cell_centre(g, c, xc);
                const double* vc = g.cell_velocities.data() + 3 * sz(c);
                const double* Ac = g.cell_affine_velocities.data() + 9 * sz(c);
                const double d[3] = {X[0] - xc[0], X[1] - xc[1], X[2] - xc[2]};
                const double mn = 0.125 * mc;
                m += mn;
                for (int a = 0; a < 3; ++a) q[a] += mn * (vc[a] + Ac[a] * d[0] + Ac[a + 3] * d[1] + Ac[a + 6] * d[2]);
            }
            const bool free = m > g.mass_threshold;
            g.node_masses[sz(n)] = m;
            for (int a = 0; a < 3; ++a) {
                const std::size_t i = 3 * sz(n) + a;
                const double v = free ? q[a] / m : 0.0;
                g.node_velocities[i] = v;
                g.node_positions[i] = X[a];
                g.node_iterate[i] = X[a];
                g.predicted_positions[i] = X[a] + dt * v;
                g.fixed_mask[i] = free ? 0 : 1;
            }
        }
    });

    // 8. Cell deformation gradients matching the mean pressure, and stencils.
    tbb::parallel_for(Range(0, C, 1), [&](const Range& r) {
        for (std::int32_t c = r.begin(); c < r.end(); ++c) {
            const double V = g.cell_volumes[sz(c)];
            const double T = g.cell_pressure_sums[sz(c)];
            // J_c solves lam J (J - 1) = T / V, the cell's mean pressure. The
            // pressure falls again below J = 1/2, so the root is taken on the
            // side of the particles' mean J: every J > 0 maps to itself.
            double sc = 1.0;
            if (V > 0.0 && lam > 0.0) {
                double D = (T / V) * 4.0 / lam + 1.0;
                if (D < 0.0) D = 0.0;
                const double upper = (std::sqrt(D) + 1.0) * 0.5;
                const double Jc = s.volume_ratio_sums[sz(c)] / V < 0.5 ? -(T / V) / lam / upper : upper;
                sc = std::cbrt(Jc);
            }
            double* F = g.cell_deformation_gradients.data() + 9 * sz(c);
            std::fill(F, F + 9, 0.0);
            F[0] = F[4] = F[8] = sc;
            fill_center_stencil(g, c);
        }
    });
    for (std::int32_t c = 0; c < C; ++c) {
        const double sc = g.cell_deformation_gradients[9 * sz(c)];
        if (!(sc > 0.0) || !std::isfinite(sc)) {
            const std::array<std::int32_t, 3> ijk = unpack_cell_key(g.cell_keys[sz(c)]);
            throw std::runtime_error(fmt::format(
                "MPM Lite transfer: cell {} ({}, {}, {}) has J = {:g}, not a positive finite volume ratio", c,
                ijk[0], ijk[1], ijk[2], sc * sc * sc));
        }
    }
    ++g.transfer_stamp;
}

void lite_grid_to_particle(MpmGrid& g) {
    const std::int32_t P = g.particle_count;
    const std::int32_t C = g.cell_count;
    const double dt = g.dt;
    const double inv_dt = 1.0 / dt;
    const double h = g.cell_size;
    g.cell_new_velocities.assign(3 * sz(C), 0.0);
    g.cell_velocity_gradients.assign(9 * sz(C), 0.0);
    tbb::parallel_for(Range(0, C, 1), [&](const Range& r) {
        for (std::int32_t c = r.begin(); c < r.end(); ++c) {
            double* vc = g.cell_new_velocities.data() + 3 * sz(c);
            double* L = g.cell_velocity_gradients.data() + 9 * sz(c);
            for (int i = 0; i < 8; ++i) {
                const std::size_t n = sz(g.cell_nodes[8 * sz(c) + i]);
                double v[3], d[3];
                for (int a = 0; a < 3; ++a) v[a] = (g.node_iterate[3 * n + a] - g.node_positions[3 * n + a]) * inv_dt;
                lite_corner_gradient(i, h, d);
                for (int a = 0; a < 3; ++a) {
                    vc[a] += 0.125 * v[a];
                    for (int t = 0; t < 3; ++t) L[a + 3 * t] += v[a] * d[t];
                }
            }
        }
    });
    tbb::parallel_for(Range(0, P, 1), [&](const Range& r) {
        for (std::int32_t p = r.begin(); p < r.end(); ++p) {
            double* vel = g.velocities.data() + 3 * sz(p);
            double* A = g.affine_velocities.data() + 9 * sz(p);
            double* F = g.deformation_gradients.data() + 9 * sz(p);
            double* x = g.positions.data() + 3 * sz(p);
            double v[3] = {0.0, 0.0, 0.0}, L[9] = {};
            for (int k = 0; k < 8; ++k) {
                const std::int32_t c = g.particle_cells[8 * sz(p) + k];
                const double w = g.particle_cell_weights[8 * sz(p) + k];
                if (c < 0 || w == 0.0) continue;
                for (int a = 0; a < 3; ++a) v[a] += w * g.cell_new_velocities[3 * sz(c) + a];
                for (int t = 0; t < 9; ++t) L[t] += w * g.cell_velocity_gradients[9 * sz(c) + t];
            }
            std::copy(v, v + 3, vel);
            std::copy(L, L + 9, A);
            // The fluid's energy sees only J, so F keeps only J: J det(I + dt L)
            // as cbrt(J) I. Carried as a full matrix, every sheared particle
            // piles up stretch along one axis and squeeze along another
            // without bound, until det F is round-off and J jumps or turns
            // negative. A step that squeezes a particle below half its
            // volume takes the exact flow's exp(dt tr L), which stays
            // positive where det(I + dt L) need not.
            double E[9];
            for (int e = 0; e < 9; ++e) E[e] = dt * L[e] + ((e % 4 == 0) ? 1.0 : 0.0);
            const double J = det3_colmajor(F) * fluid_volume_step(E, L, dt);
            std::fill(F, F + 9, 0.0);
            F[0] = F[4] = F[8] = std::cbrt(J);
            for (int a = 0; a < 3; ++a) x[a] += dt * v[a];
        }
    });
}

}  // namespace quoril
