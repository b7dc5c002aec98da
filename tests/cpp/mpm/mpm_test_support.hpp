/*
 * Takes a test of an energy term from raw particles to a matrix it can check. grid_of turns
 * particles, a material and a config into a rebuilt grid, state_of builds a matching state vector,
 * and dense_hessian runs the term against a RecordingAssembler and sums the recorded blocks. The
 * grid block starts at state_offset rather than 0, so a term that ignores its offset touches the
 * padding and shows up in the comparison.
 */
#pragma once
// Shared helpers of the MPM tests: a recording assembler, term gradients and
// Hessians as dense arrays, small particle blocks and grids.

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <random>
#include <string>

#include <Eigen/Dense>

#include "core/assembler.hpp"
#include "core/energy_term.hpp"
#include "core/implicit_simulator.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "mpm/mpm_api.hpp"
#include "mpm/mpm_grid.hpp"
#include "test_support/exception_message.hpp"
#include "test_support/finite_difference.hpp"
#include "test_support/term_gradient.hpp"

namespace quoril::mpm_test {

using quoril::test::message_of;

// Where the grid block starts in the states of the term tests: two padding
// nodes in front of it.
inline constexpr int state_offset = 6;

// The state: padding of 0.123, then the nodes at s * X_i + noise.
inline Eigen::VectorXd state_of(const MpmGrid& g, double s, double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(state_offset + 3 * g.node_count);
    // Scaling by s stretches the grid uniformly and the noise moves each coordinate by at most its
    // own size, so s = 1 with no noise reproduces the node positions.
    for (int e = 0; e < 3 * g.node_count; ++e) x[state_offset + e] = s * g.node_positions[e] + noise * u(rng);
    x.head(state_offset).setConstant(0.123);
    return x;
}

// Keeps the 3x3 blocks a term emits instead of building a sparse matrix, so the other assembly
// steps do nothing. With with3 false it offers no accumulator at all, which lets a test see how a
// term handles that.
class RecordingAssembler final : public Assembler {
public:
    explicit RecordingAssembler(bool with3 = true) : with3_(with3) {}
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<3, 3>* accumulator3() override { return with3_ ? &acc3 : nullptr; }
    BlockAccumulator<1, 1>* accumulator1() override { return nullptr; }

    Eigen::MatrixXd dense(Eigen::Index n) const {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
        // The loop runs to count rather than to the size of the block storage, and entries with a
        // negative row are skipped.
        for (std::int64_t k = 0; k < acc3.count; ++k) {
            const auto& b = acc3.blocks[static_cast<std::size_t>(k)];
            if (b.row < 0) continue;
            // Block indices count nodes, so row 2 covers scalar rows 6 to 8, and the values are
            // stored by rows, with (1, 2) at index 5. Adding rather than assigning merges repeated
            // blocks; n must cover the highest node.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    H(3 * b.row + r, 3 * b.col + c) += b.values[static_cast<std::size_t>(3 * r + c)];
        }
        return H;
    }

    BlockAccumulator<3, 3> acc3;

private:
    bool with3_;
};

// A new assembler per call keeps blocks of earlier evaluations out. The matrix covers the whole
// state, including the padding.
inline Eigen::MatrixXd dense_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    RecordingAssembler a;
    term.hessian(x, a);
    return a.dense(x.size());
}

using quoril::test::term_gradient;

// Particles on a regular lattice of n^3 points with spacing s, starting at o.
inline Eigen::MatrixXd particle_block(int nx, int ny, int nz, double s, const Eigen::Vector3d& o) {
    // The x index runs fastest, so particle (i, j, k) is row i + nx * (j + ny * k); with nx = 2
    // and ny = 3, (1, 2, 1) is row 11.
    Eigen::MatrixXd X(nx * ny * nz, 3);
    int r = 0;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) X.row(r++) = (o + s * Eigen::Vector3d(i, j, k)).transpose();
    return X;
}

// The same bounds apply to all three axes, and the seed makes the cloud repeatable.
inline Eigen::MatrixXd random_particles(int n, double lo, double hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    Eigen::MatrixXd X(n, 3);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) X(i, c) = u(rng);
    return X;
}

// The scheme keeps the default of MpmConfig; grid_of chooses its rebuild from that field.
inline MpmConfig cdpi_config(double h = 0.1, double scale = 0.5) {
    MpmConfig c;
    c.cell_size = h;
    c.cdpi_domain_scale = scale;
    return c;
}

inline MpmMaterial solid_material(double mu = 1e4, double lam = 1e4, double density = 1000.0) {
    MpmMaterial m;
    m.model = MaterialModel::StableNeoHookean;
    m.mu = mu;
    m.lam = lam;
    m.density = density;
    return m;
}

// Leaves mu at its default, since the arguments set only the volume stiffness lam and the density.
inline MpmMaterial fluid_material(double lam = 1e4, double density = 1000.0) {
    MpmMaterial m;
    m.model = MaterialModel::QuadraticVolume;
    m.lam = lam;
    m.density = density;
    return m;
}

// A grid filled from one body and rebuilt as the module does it.
inline MpmGrid grid_of(const Eigen::MatrixXd& X, const MpmMaterial& material, const MpmConfig& config,
                       double particle_volume, double dt = 0.01) {
    // The particles pass through a temporary World, so the grid is filled from what the registry
    // returns rather than from X directly. They must be added before extraction, and the grid
    // initialized before it is rebuilt.
    World world = make_world(WorldConfig{});
    mpm::add_mpm_particles(world, X, material, config, particle_volume, 0.0);
    MpmGrid g;
    g.dt = dt;
    g.gravity = {0.0, 0.0, -9.81};
    init_grid_from_host(g, mpm::extract_particles_host(world.registry), material, config);
    if (config.scheme == MpmScheme::Lite) {
        rebuild_lite_grid(g);
    } else {
        rebuild_cdpi_grid(g);
    }
    return g;
}

// The cast is to a reference, so a world with another kind of simulator throws std::bad_cast.
// world.simulator must not be null.
inline ImplicitSimulator& simulator_of(World& world) { return dynamic_cast<ImplicitSimulator&>(*world.simulator); }

}  // namespace quoril::mpm_test
