#include "mpm/cdpi_transfer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "mpm/fluid_volume.hpp"

namespace quoril {
namespace {

using Range = tbb::blocked_range<std::int32_t>;

constexpr std::int32_t node_grain = 1024;

inline std::size_t sz(std::int32_t i) { return static_cast<std::size_t>(i); }

// The inverse of the symmetric 3x3 matrix D (column-major); false when D is
// not safely invertible next to the h^2/4 of a full stencil.
bool invert_inertia(const double* D, double h, double* out) {
    const double c00 = D[4] * D[8] - D[7] * D[5];
    const double c01 = D[7] * D[2] - D[1] * D[8];
    const double c02 = D[1] * D[5] - D[4] * D[2];
    const double det = D[0] * c00 + D[3] * c01 + D[6] * c02;
    const double q = 0.25 * h * h;
    if (!(det > 1e-9 * q * q * q) || !std::isfinite(det)) return false;
    const double inv = 1.0 / det;
    out[0] = c00 * inv;
    out[1] = c01 * inv;
    out[2] = c02 * inv;
    out[3] = (D[6] * D[5] - D[3] * D[8]) * inv;
    out[4] = (D[0] * D[8] - D[6] * D[2]) * inv;
    out[5] = (D[3] * D[2] - D[0] * D[5]) * inv;
    out[6] = (D[3] * D[7] - D[6] * D[4]) * inv;
    out[7] = (D[6] * D[1] - D[0] * D[7]) * inv;
    out[8] = (D[0] * D[4] - D[3] * D[1]) * inv;
    return true;
}

// visit(k, i, w) for each corner k of particle p that has a cell and each
// node i of that cell with a nonzero weight w, in corner and node order;
// stops, returning false, at the first visit that returns false.
template <class Visit>
bool for_each_corner_node(const MpmGrid& g, std::int32_t p, const Visit& visit) {
    for (int k = 0; k < 8; ++k) {
        const std::int32_t cell = g.corner_cells[8 * sz(p) + k];
        if (cell < 0) continue;
        for (int n = 0; n < 8; ++n) {
            const double w = g.corner_weights[64 * sz(p) + 8 * k + n];
            if (w == 0.0) continue;
            if (!visit(k, g.cell_nodes[8 * sz(cell) + n], w)) return false;
        }
    }
    return true;
}

// Corner cells and weights of particle p.
void corner_pass(MpmGrid& g, std::int32_t p) {
    const double h = g.cell_size;
    const double* x = g.positions.data() + 3 * sz(p);
    const double* D = g.domains.data() + 9 * sz(p);
    for (int k = 0; k < 8; ++k) {
        std::int32_t j[3];
        double f[3];
        for (int r = 0; r < 3; ++r) {
            const double u = domain_corner_coordinate(x, D, k, r, h);
            j[r] = floor_to_int32(u);
            f[r] = u - j[r];
        }
        g.corner_cells[8 * sz(p) + k] = g.cell_map.find(pack_cell_key(j[0], j[1], j[2]));
        double* w = g.corner_weights.data() + 64 * sz(p) + 8 * k;
        for (int n = 0; n < 8; ++n)
            w[n] = ((n & 1) ? f[0] : 1.0 - f[0]) * ((n & 2) ? f[1] : 1.0 - f[1]) * ((n & 4) ? f[2] : 1.0 - f[2]);
    }
}

// The inertia of particle p's weights, D = sum of S (X_i - x)(X_i - x)^T,
// formed per corner: with m the corner's offset from x and f its fractions
// in the cell, the corner adds (m m^T + h^2 diag(f (1 - f))) / 8.
void particle_inertia(const MpmGrid& g, std::int32_t p, double* D) {
    const double h = g.cell_size;
    const double* x = g.positions.data() + 3 * sz(p);
    std::fill(D, D + 9, 0.0);
    for (int k = 0; k < 8; ++k) {
        const std::int32_t cell = g.corner_cells[8 * sz(p) + k];
        if (cell < 0) continue;
        // The corner's fractions are the weight of the upper nodes along each
        // axis, its offset its place in the cell.
        const double* w = g.corner_weights.data() + 64 * sz(p) + 8 * k;
        const double f[3] = {w[1] + w[3] + w[5] + w[7], w[2] + w[3] + w[6] + w[7], w[4] + w[5] + w[6] + w[7]};
        const std::array<std::int32_t, 3> j = unpack_cell_key(g.cell_keys[sz(cell)]);
        double m[3];
        for (int r = 0; r < 3; ++r) m[r] = (j[r] + f[r]) * h - x[r];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) D[r + 3 * c] += 0.125 * m[r] * m[c];
            D[4 * r] += 0.125 * h * h * f[r] * (1.0 - f[r]);
        }
    }
}

// The same inertia where every corner has its cell and the domain is the one
// the weights were formed with: the corners' offsets are R s_k, whose outer
// products sum to 2 R R^T, so no cell needs to be looked up.
void domain_inertia(const MpmGrid& g, std::int32_t p, double* D) {
    const double h = g.cell_size;
    const double* R = g.domains.data() + 9 * sz(p);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            D[r + 3 * c] = 0.25 * (R[r] * R[c] + R[r + 3] * R[c + 3] + R[r + 6] * R[c + 6]);
    for (int k = 0; k < 8; ++k) {
        const double* w = g.corner_weights.data() + 64 * sz(p) + 8 * k;
        const double f[3] = {w[1] + w[3] + w[5] + w[7], w[2] + w[3] + w[6] + w[7], w[4] + w[5] + w[6] + w[7]};
        for (int r = 0; r < 3; ++r) D[4 * r] += 0.125 * h * h * f[r] * (1.0 - f[r]);
    }
}

void multiply3(const double* A, const double* B, double* out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r + 3 * c] = A[r] * B[3 * c] + A[r + 3] * B[1 + 3 * c] + A[r + 6] * B[2 + 3 * c];
}

// The kinetic energy per unit mass an affine velocity M gives nodes whose
// weight inertia is D: tr(M D M^T).
double affine_energy(const double* M, const double* D) {
    double MD[9];
    multiply3(M, D, MD);
    double e = 0.0;
    for (int i = 0; i < 9; ++i) e += MD[i] * M[i];
    return e;
}

// Whether the domain R is narrower than about a thirtieth of a cell in some
// direction: its own inertia R R^T / 4, the part of the weight inertia no
// placement in the cells can take away, falls below a thousandth of the h^2/4
// of a full stencil (R R^T / 4 - t I is then not positive definite).
bool domain_too_narrow(const double* R, double h) {
    const double t = 1e-3 * 0.25 * h * h;
    double M[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            M[r + 3 * c] = 0.25 * (R[r] * R[c] + R[r + 3] * R[c + 3] + R[r + 6] * R[c + 6]) - (r == c ? t : 0.0);
    const double m2 = M[0] * M[4] - M[3] * M[1];
    return !(M[0] > 0.0 && m2 > 0.0 && det3_colmajor(M) > 0.0);
}

// The spread of a particle whose domain is too narrow: its weight inertia
// swings from the cell term alone, which vanishes on a node plane, so B D'^-1
// can give the nodes many times the energy the update took from them. The
// spread keeps within that energy, E0 = tr(C D C^T), and keeps the moment's
// skew part (the angular momentum) whenever it can: between B D'^-1 and the
// rotation with that skew part and the least energy, it takes the one closest
// to B D'^-1 within E0; where even the rotation needs more, the rotation is
// scaled down to E0.
void bounded_spread(const double* C, const double* B, const double* D, double h, double* out) {
    double E0 = 0.0;
    for (int i = 0; i < 9; ++i) E0 += C[i] * B[i];
    E0 = std::max(E0, 0.0);
    double Dinv[9];
    const bool exact = invert_inertia(D, h, Dinv);
    if (exact) {
        multiply3(B, Dinv, out);
        if (affine_energy(out, D) <= E0) return;
    } else {
        std::copy(C, C + 9, out);
    }
    // The rotation W = [w]x with skew(W D) = skew(B): (tr(D) I - D) w = 2 k,
    // k the axial vector of skew(B).
    double T[9], Tinv[9];
    const double trace = D[0] + D[4] + D[8];
    for (int i = 0; i < 9; ++i) T[i] = -D[i];
    T[0] += trace;
    T[4] += trace;
    T[8] += trace;
    auto scale_to_budget = [&](double* M) {
        const double E = affine_energy(M, D);
        if (!(E > E0)) return;
        const double s = std::sqrt(E0 / E);
        for (int i = 0; i < 9; ++i) M[i] *= s;
    };
    if (!invert_inertia(T, h, Tinv)) {
        scale_to_budget(out);
        return;
    }
    const double two_k[3] = {B[5] - B[7], B[6] - B[2], B[1] - B[3]};
    double w[3];
    for (int r = 0; r < 3; ++r) w[r] = Tinv[r] * two_k[0] + Tinv[r + 3] * two_k[1] + Tinv[r + 6] * two_k[2];
    const double W[9] = {0.0, w[2], -w[1], -w[2], 0.0, w[0], w[1], -w[0], 0.0};
    const double Ew = affine_energy(W, D);
    if (!(Ew <= E0)) {
        std::copy(W, W + 9, out);
        scale_to_budget(out);
        return;
    }
    if (!exact) {
        std::copy(W, W + 9, out);
        return;
    }
    // W + u (B D^-1 - W) keeps the skew part for every u; its energy is
    // Ew + b u + a u^2, Ew within E0 at u = 0 and above it at u = 1.
    double Y[9], WD[9];
    for (int i = 0; i < 9; ++i) Y[i] = out[i] - W[i];
    multiply3(W, D, WD);
    double b = 0.0;
    for (int i = 0; i < 9; ++i) b += 2.0 * WD[i] * Y[i];
    const double a = affine_energy(Y, D);
    const double disc = b * b - 4.0 * a * (Ew - E0);
    double u = (a > 0.0 && disc >= 0.0) ? (-b + std::sqrt(disc)) / (2.0 * a) : 0.0;
    u = std::clamp(u, 0.0, 1.0);
    for (int i = 0; i < 9; ++i) out[i] = W[i] + u * Y[i];
}

// The affine velocity particle p spreads with. The update formed C = B D^-1
// with the inertia D of the weights it gathered B through, and kept D; the
// prediction's weights sit where the particle has moved since, with another
// inertia D'. Spreading C D D'^-1 gives the nodes the moment B back, so the
// round trip keeps the angular momentum. A domain too narrow for the grid
// spreads within the energy it was gathered with instead. Affine velocities
// set from outside are spread as they are.
void spread_affine_velocity(const MpmGrid& g, std::int32_t p, double* out) {
    const double* C = g.affine_velocities.data() + 9 * sz(p);
    std::copy(C, C + 9, out);
    if (g.affine_inertias.size() < 9 * sz(g.particle_count)) return;
    double D[9], Dinv[9], B[9];
    bool all_corners = true;
    for (int k = 0; k < 8; ++k) all_corners = all_corners && g.corner_cells[8 * sz(p) + k] >= 0;
    if (all_corners) {
        domain_inertia(g, p, D);
    } else {
        particle_inertia(g, p, D);
    }
    multiply3(C, g.affine_inertias.data() + 9 * sz(p), B);
    if (domain_too_narrow(g.domains.data() + 9 * sz(p), g.cell_size)) {
        bounded_spread(C, B, D, g.cell_size, out);
        return;
    }
    if (!invert_inertia(D, g.cell_size, Dinv)) return;
    multiply3(B, Dinv, out);
}

struct ScatterBuffers {
    std::vector<double> mass;
    std::vector<double> momentum;
};

constexpr std::int32_t scatter_chunk_min = 1024;
constexpr std::int32_t max_scatter_chunks = 32;

// Mass and APIC momentum of particle p into b; the eight slots of a corner
// are formed first, then added in slot order.
void scatter_particle(const MpmGrid& g, std::int32_t p, ScatterBuffers& b) {
    const double m = g.masses[sz(p)];
    const double* x = g.positions.data() + 3 * sz(p);
    const double* v = g.velocities.data() + 3 * sz(p);
    double C[9];
    spread_affine_velocity(g, p, C);
    for (int k = 0; k < 8; ++k) {
        const std::int32_t cell = g.corner_cells[8 * sz(p) + k];
        if (cell < 0) continue;
        std::int32_t node[8];
        double sm[8];
        double q[8][3];
        for (int n = 0; n < 8; ++n) {
            const double S = g.corner_weights[64 * sz(p) + 8 * k + n] / 8.0;
            node[n] = -1;
            if (S == 0.0) continue;
            const std::int32_t i = g.cell_nodes[8 * sz(cell) + n];
            const double* X = g.node_positions.data() + 3 * sz(i);
            const double d[3] = {X[0] - x[0], X[1] - x[1], X[2] - x[2]};
            node[n] = i;
            sm[n] = S * m;
            for (int a = 0; a < 3; ++a) q[n][a] = sm[n] * (v[a] + C[a] * d[0] + C[a + 3] * d[1] + C[a + 6] * d[2]);
        }
        for (int n = 0; n < 8; ++n) {
            if (node[n] < 0) continue;
            b.mass[sz(node[n])] += sm[n];
            for (int a = 0; a < 3; ++a) b.momentum[3 * sz(node[n]) + a] += q[n][a];
        }
    }
}

}  // namespace

void cdpi_particle_to_grid(MpmGrid& g) {
    const std::int32_t P = g.particle_count;
    const std::int32_t N = g.node_count;
    g.corner_cells.assign(8 * sz(P), -1);
    g.corner_weights.assign(64 * sz(P), 0.0);
    tbb::parallel_for(Range(0, P, 1), [&](const Range& r) {
        for (std::int32_t p = r.begin(); p < r.end(); ++p) corner_pass(g, p);
    });

    const double h = g.cell_size;
    g.node_masses.assign(sz(N), 0.0);
    g.node_velocities.assign(3 * sz(N), 0.0);
    g.node_positions.resize(3 * sz(N));
    // X_i first: the scatter's affine term reads it.
    tbb::parallel_for(Range(0, N, node_grain), [&](const Range& r) {
        for (std::int32_t i = r.begin(); i < r.end(); ++i) {
            const std::array<std::int32_t, 3> ijk = unpack_cell_key(g.node_keys[sz(i)]);
            for (int a = 0; a < 3; ++a) g.node_positions[3 * sz(i) + a] = ijk[a] * h;
        }
    });

    {
        // Fixed particle chunks, each scattered in order into its own buffer
        // and combined in chunk order: the node sums do not depend on the
        // number of threads.
        const std::int32_t chunk =
            std::max<std::int32_t>(scatter_chunk_min, (P + max_scatter_chunks - 1) / max_scatter_chunks);
        const std::int32_t chunks = P > 0 ? (P + chunk - 1) / chunk : 0;
        std::vector<ScatterBuffers> buffers(sz(chunks));
        tbb::parallel_for(Range(0, chunks, 1), [&](const Range& r) {
            for (std::int32_t c = r.begin(); c < r.end(); ++c) {
                ScatterBuffers& b = buffers[sz(c)];
                b.mass.assign(sz(N), 0.0);
                b.momentum.assign(3 * sz(N), 0.0);
                const std::int32_t end = std::min(P, (c + 1) * chunk);
                for (std::int32_t p = c * chunk; p < end; ++p) scatter_particle(g, p, b);
            }
        });
        tbb::parallel_for(Range(0, N, node_grain), [&](const Range& r) {
            for (const ScatterBuffers& b : buffers) {
                for (std::int32_t i = r.begin(); i < r.end(); ++i) {
                    g.node_masses[sz(i)] += b.mass[sz(i)];
                    for (int a = 0; a < 3; ++a) g.node_velocities[3 * sz(i) + a] += b.momentum[3 * sz(i) + a];
                }
            }
        });
    }

    g.fixed_mask.resize(3 * sz(N), 0);
    g.node_iterate.resize(3 * sz(N));
    g.predicted_positions.resize(3 * sz(N));
    const double dt = g.dt;
    tbb::parallel_for(Range(0, N, 1), [&](const Range& r) {
        for (std::int32_t i = r.begin(); i < r.end(); ++i) {
            const double m = g.node_masses[sz(i)];
            const bool free = m > g.mass_threshold;
            for (int a = 0; a < 3; ++a) {
                const std::size_t e = 3 * sz(i) + a;
                const double v = free ? g.node_velocities[e] / m : 0.0;
                const double X = g.node_positions[e];
                g.node_velocities[e] = v;
                g.predicted_positions[e] = X + dt * v;
                g.node_iterate[e] = X;
                g.fixed_mask[e] = free ? 0 : 1;
            }
        }
    });
    ++g.transfer_stamp;
}

double particle_gradient_volume(const MpmGrid& g, std::int32_t p) {
    const double det = det3_colmajor(g.domains.data() + 9 * sz(p));
    return (std::isfinite(det) && det > 0.0) ? det : g.volumes[sz(p)];
}

std::int32_t build_particle_stencil(const MpmGrid& g, std::int32_t p, std::int32_t* nodes, CdpiStencil& st) {
    double G[27][3];
    std::int32_t s = 0;
    const double* gk = g.corner_gradients.data() + 24 * sz(p);
    const bool fits = for_each_corner_node(g, p, [&](int k, std::int32_t i, double w) {
        std::int32_t j = 0;
        while (j < s && nodes[j] != i) ++j;
        if (j == s) {
            if (s == 27) return false;
            nodes[s] = i;
            G[s][0] = G[s][1] = G[s][2] = 0.0;
            ++s;
        }
        for (int a = 0; a < 3; ++a) G[j][a] += w * gk[3 * k + a];
        return true;
    });
    if (!fits) return -1;
    const double Vd = particle_gradient_volume(g, p);
    const double* F = g.deformation_gradients.data() + 9 * sz(p);
    for (int e = 0; e < 9; ++e) st.f_base[e] = F[e];
    for (std::int32_t j = 0; j < s; ++j) {
        const double* X = g.node_positions.data() + 3 * sz(nodes[j]);
        for (int c = 0; c < 3; ++c) {
            const double b = (F[3 * c] * G[j][0] + F[3 * c + 1] * G[j][1] + F[3 * c + 2] * G[j][2]) / Vd;
            st.slot_vectors[j][c] = b;
            for (int r = 0; r < 3; ++r) st.f_base[r + 3 * c] -= X[r] * b;
        }
    }
    const std::int32_t first = s > 0 ? nodes[0] : 0;
    for (std::int32_t j = s; j < 27; ++j) {
        nodes[j] = first;
        st.slot_vectors[j][0] = st.slot_vectors[j][1] = st.slot_vectors[j][2] = 0.0;
    }
    st.volume = g.volumes[sz(p)];
    st.mu = g.mu;
    st.lam = g.lam;
    return s;
}

void build_cdpi_stencils(MpmGrid& g) {
    const std::int32_t P = g.particle_count;
    if (P == 0) {
        g.stencil_block_total = 0;
        return;
    }
    g.corner_gradients.assign(24 * sz(P), 0.0);
    g.stencil_nodes.assign(27 * sz(P), 0);
    g.stencil_sizes.assign(sz(P), 0);
    g.stencil_block_offsets.assign(sz(P), 0);
    g.stencils.resize(sz(P));
    tbb::parallel_for(Range(0, P, 1), [&](const Range& r) {
        for (std::int32_t p = r.begin(); p < r.end(); ++p) {
            const double* D = g.domains.data() + 9 * sz(p);
            const double* d0 = D;
            const double* d1 = D + 3;
            const double* d2 = D + 6;
            const double a0[3] = {d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2],
                                  d1[0] * d2[1] - d1[1] * d2[0]};
            const double a1[3] = {d2[1] * d0[2] - d2[2] * d0[1], d2[2] * d0[0] - d2[0] * d0[2],
                                  d2[0] * d0[1] - d2[1] * d0[0]};
            const double a2[3] = {d0[1] * d1[2] - d0[2] * d1[1], d0[2] * d1[0] - d0[0] * d1[2],
                                  d0[0] * d1[1] - d0[1] * d1[0]};
            double* gk = g.corner_gradients.data() + 24 * sz(p);
            for (int k = 0; k < 8; ++k) {
                const double s0 = (k & 1) ? 1.0 : -1.0;
                const double s1 = (k & 2) ? 1.0 : -1.0;
                const double s2 = (k & 4) ? 1.0 : -1.0;
                for (int a = 0; a < 3; ++a) gk[3 * k + a] = (s0 * a0[a] + s1 * a1[a] + s2 * a2[a]) / 4.0;
            }
            std::int32_t nodes[27];
            CdpiStencil st;
            const std::int32_t s = build_particle_stencil(g, p, nodes, st);
            if (s < 0) {
                g.stencil_sizes[sz(p)] = -1;
                continue;
            }
            std::copy(nodes, nodes + 27, g.stencil_nodes.begin() + 27 * sz(p));
            g.stencils[sz(p)] = st;
            g.stencil_sizes[sz(p)] = s;
        }
    });
    for (std::int32_t p = 0; p < P; ++p) {
        if (g.stencil_sizes[sz(p)] < 0)
            throw std::runtime_error("MPM CDPI elastic build: particle " + std::to_string(p) + " touches more than " +
                                     std::to_string(27) +
                                     " grid nodes (its domain spans more than one cell per axis)");
    }
    std::int64_t total = 0;
    for (std::int32_t p = 0; p < P; ++p) {
        if (total > std::numeric_limits<std::int32_t>::max())
            throw std::runtime_error("MPM CDPI elastic build: the stencil blocks exceed a 32-bit count");
        g.stencil_block_offsets[sz(p)] = static_cast<std::int32_t>(total);
        const std::int64_t s = g.stencil_sizes[sz(p)];
        total += s * s;
    }
    if (total > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("MPM CDPI elastic build: the stencil blocks exceed a 32-bit count");
    g.stencil_block_total = static_cast<std::int32_t>(total);
}

void particle_velocity_gradient(const MpmGrid& g, std::int32_t p, double L[9]) {
    std::fill(L, L + 9, 0.0);
    const double inv_dt = 1.0 / g.dt;
    const double Vd = particle_gradient_volume(g, p);
    const double* gk = g.corner_gradients.data() + 24 * sz(p);
    for_each_corner_node(g, p, [&](int k, std::int32_t node, double w) {
        const std::size_t i = sz(node);
        const double s = w / Vd;
        for (int r = 0; r < 3; ++r) {
            const double v = (g.node_iterate[3 * i + r] - g.node_positions[3 * i + r]) * inv_dt;
            for (int c = 0; c < 3; ++c) L[r + 3 * c] += s * v * gk[3 * k + c];
        }
        return true;
    });
}

void cdpi_update_deformation(MpmGrid& g) {
    const std::int32_t P = g.particle_count;
    if (P == 0 || g.corner_gradients.size() < 24 * sz(P)) return;
    const double dt = g.dt;
    const double h = g.cell_size;
    const double a0 = g.rest_domain_edge;
    tbb::parallel_for(Range(0, P, 1), [&](const Range& range) {
        for (std::int32_t p = range.begin(); p < range.end(); ++p) {
            double L[9];
            particle_velocity_gradient(g, p, L);
            double A[9];  // I + dt L
            for (int e = 0; e < 9; ++e) A[e] = dt * L[e];
            A[0] += 1.0;
            A[4] += 1.0;
            A[8] += 1.0;
            auto apply = [&](double* M) {
                double out[9];
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        out[r + 3 * c] = A[r] * M[3 * c] + A[r + 3] * M[3 * c + 1] + A[r + 6] * M[3 * c + 2];
                std::copy(out, out + 9, M);
            };
            double* F = g.deformation_gradients.data() + 9 * sz(p);
            double* D = g.domains.data() + 9 * sz(p);
            auto set_scaled_identity = [](double* M, double s) {
                std::fill(M, M + 9, 0.0);
                M[0] = M[4] = M[8] = s;
            };
            if (g.is_fluid) {
                // A fluid keeps only its volume ratio J.
                const double J = det3_colmajor(F) * fluid_volume_step(A, L, dt);
                set_scaled_identity(F, std::cbrt(J));
                set_scaled_identity(D, a0);
                continue;
            }
            apply(F);
            apply(D);
            double extent = 0.0;
            for (int r = 0; r < 3; ++r) {
                const double e = std::fabs(D[r]) + std::fabs(D[r + 3]) + std::fabs(D[r + 6]);
                if (!std::isnan(e)) extent = std::max(extent, e);
            }
            // A domain that inverted or collapsed has no volume to normalise by.
            const double det = det3_colmajor(D);
            if (!(h > extent) || !(det > 0.0) || !std::isfinite(det)) set_scaled_identity(D, a0);
        }
    });
}

void cdpi_grid_to_particle(MpmGrid& g) {
    const std::int32_t P = g.particle_count;
    const double dt = g.dt;
    const double inv_dt = 1.0 / dt;
    const double h = g.cell_size;
    const double scale = 4.0 / (h * h);
    g.affine_inertias.resize(9 * sz(P));
    tbb::parallel_for(Range(0, P, 1), [&](const Range& range) {
        for (std::int32_t p = range.begin(); p < range.end(); ++p) {
            double* x = g.positions.data() + 3 * sz(p);
            double v[3] = {0.0, 0.0, 0.0};
            double B[9] = {};
            for (int k = 0; k < 8; ++k) {
                const std::int32_t cell = g.corner_cells[8 * sz(p) + k];
                if (cell < 0) continue;
                for (int n = 0; n < 8; ++n) {
                    const double S = g.corner_weights[64 * sz(p) + 8 * k + n] / 8.0;
                    if (S == 0.0) continue;
                    const std::size_t i = sz(g.cell_nodes[8 * sz(cell) + n]);
                    double vi[3], d[3];
                    for (int r = 0; r < 3; ++r) {
                        vi[r] = (g.node_iterate[3 * i + r] - g.node_positions[3 * i + r]) * inv_dt;
                        d[r] = g.node_positions[3 * i + r] - x[r];
                    }
                    for (int r = 0; r < 3; ++r) {
                        v[r] += S * vi[r];
                        for (int c = 0; c < 3; ++c) B[r + 3 * c] += S * vi[r] * d[c];
                    }
                }
            }
            // C = B D^-1 carries any affine node velocity field back exactly;
            // the corner weights make D differ from h^2/4 I from particle to
            // particle, and the plain scale would damp every rotation. D is
            // kept with C: the next spread turns C back into B through it.
            double D[9], Dinv[9];
            particle_inertia(g, p, D);
            double* C = g.affine_velocities.data() + 9 * sz(p);
            double* kept = g.affine_inertias.data() + 9 * sz(p);
            if (invert_inertia(D, h, Dinv)) {
                multiply3(B, Dinv, C);
                std::copy(D, D + 9, kept);
            } else {
                for (int e = 0; e < 9; ++e) {
                    C[e] = scale * B[e];
                    kept[e] = (e % 4 == 0) ? 1.0 / scale : 0.0;
                }
            }
            double* vel = g.velocities.data() + 3 * sz(p);
            for (int r = 0; r < 3; ++r) {
                vel[r] = v[r];
                x[r] += dt * v[r];
            }
        }
    });
}

void zero_particle_velocities(MpmGrid& g) {
    std::fill(g.velocities.begin(), g.velocities.end(), 0.0);
    std::fill(g.affine_velocities.begin(), g.affine_velocities.end(), 0.0);
}

}  // namespace quoril
