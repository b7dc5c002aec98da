#include <gtest/gtest.h>

#include <cmath>

#include "contact/contact_world.hpp"
#include "core/sim_data_registry.hpp"
#include "mpm/mpm_grid.hpp"
#include "mpm/mpm_test_support.hpp"

namespace quoril {
namespace {

using Vec3 = Eigen::Vector3d;

WorldConfig tight_config(double dt, std::array<double, 3> gravity, TimeStepping ts = TimeStepping::BackwardEuler) {
    WorldConfig c;
    c.timestep = dt;
    c.gravity = gravity;
    c.time_stepping = ts;
    c.newton.tolerance = 1e-8;
    c.newton.max_iters = 50;
    return c;
}

Eigen::MatrixXd cube() { return mpm_test::particle_block(4, 4, 4, 0.05, {0.0131, 0.0217, 0.5173}); }

std::vector<double> positions(World& w, Entity e) { return w.registry.get<MpmParticles>(e).positions; }

TEST(MpmSimulation, FreeFallFollowsBackwardEulerExactly) {
    for (TimeStepping ts : {TimeStepping::BackwardEuler, TimeStepping::BDF2}) {
        for (const MpmMaterial& mat : {mpm_test::solid_material(1e5, 1e5), mpm_test::fluid_material(1e5)}) {
            const double dt = 0.01;
            const std::array<double, 3> g{0.5, -1.0, -9.81};
            World world = make_world(tight_config(dt, g, ts));
            const Entity e = mpm::add_mpm_particles(world, cube(), mat, mpm_test::cdpi_config(0.1, 0.5),
                                                    0.05 * 0.05 * 0.05, 0.0);
            const std::vector<double> x0 = positions(world, e);
            for (int n = 1; n <= 6; ++n) {
                world.step();
                const MpmParticles& p = world.registry.get<MpmParticles>(e);
                const double drop = dt * dt * n * (n + 1) / 2.0;
                for (int i = 0; i < p.count(); ++i) {
                    for (int a = 0; a < 3; ++a) {
                        EXPECT_NEAR(p.positions[3 * i + a], x0[3 * i + a] + g[a] * drop, 1e-10);
                        EXPECT_NEAR(p.velocities[3 * i + a], g[a] * dt * n, 1e-8);
                    }
                }
            }
        }
    }
}

TEST(MpmSimulation, AtRestWithoutGravityNothingMoves) {
    World world = make_world(tight_config(0.01, {0.0, 0.0, 0.0}));
    const Entity e = mpm::add_mpm_particles(world, cube(), mpm_test::solid_material(), mpm_test::cdpi_config(),
                                            0.05 * 0.05 * 0.05, 0.0);
    const std::vector<double> x0 = positions(world, e);
    for (int n = 0; n < 4; ++n) world.step();
    // Each converged step applies its last direction, which at rest is the
    // round-off of the rest gradient and nothing more.
    const std::vector<double> x = positions(world, e);
    ASSERT_EQ(x.size(), x0.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], x0[i], 1e-14);
    for (double v : world.registry.get<MpmParticles>(e).velocities) EXPECT_LT(std::abs(v), 1e-12);
}

Vec3 momentum(const MpmParticles& p) {
    Vec3 m = Vec3::Zero();
    for (int i = 0; i < p.count(); ++i) m += p.masses[i] * Eigen::Map<const Vec3>(p.velocities.data() + 3 * i);
    return m;
}

TEST(MpmSimulation, MomentumIsConservedWithoutGravity) {
    for (const MpmMaterial& mat : {mpm_test::solid_material(2e4, 2e4), mpm_test::fluid_material(2e4)}) {
        World world = make_world(tight_config(0.005, {0.0, 0.0, 0.0}));
        const Entity e = mpm::add_mpm_particles(world, cube(), mat, mpm_test::cdpi_config(), 0.05 * 0.05 * 0.05, 0.0);
        // A spinning, shearing start: set before the first step, which copies it.
        MpmParticles& p = world.registry.get<MpmParticles>(e);
        for (int i = 0; i < p.count(); ++i) {
            const Vec3 x = Eigen::Map<const Vec3>(p.positions.data() + 3 * i);
            const Vec3 v = Vec3(0.3, 0.0, 0.1) + Vec3(-(x[1] - 0.1), x[0] - 0.1, 0.0) * 2.0 + Vec3(0, 0, x[0] * x[0]);
            Eigen::Map<Vec3>(p.velocities.data() + 3 * i) = v;
        }
        const Vec3 m0 = momentum(p);
        for (int n = 0; n < 5; ++n) {
            world.step();
            EXPECT_LT((momentum(world.registry.get<MpmParticles>(e)) - m0).norm(), 1e-9 * m0.norm());
        }
    }
}

// The angular momentum the grid receives from the particles, about c: the
// particles' own x × m v plus the spin their affine velocities carry.
Vec3 grid_angular_momentum(World& world, const Vec3& c) {
    const MpmGrid& g = *world.simulator_data()->find<MpmGrid>();
    Vec3 L = Vec3::Zero();
    for (int i = 0; i < g.node_count; ++i)
        L += g.node_masses[i] * (Eigen::Map<const Vec3>(g.node_positions.data() + 3 * i) - c)
                                    .cross(Eigen::Map<const Vec3>(g.node_velocities.data() + 3 * i));
    return L;
}

// A block spinning at 5 rad/s without gravity or walls. The transfers carry
// a rigid rotation exactly, so a fluid loses little of its angular momentum;
// a solid, held to its shape, loses what backward Euler takes from a
// rotation, about w^2 dt T / 2. Both losses halve with the step.
TEST(MpmSimulation, ASpinningBlockKeepsItsAngularMomentum) {
    const double w = 5.0, T = 1.0, s = 0.025;
    struct Case {
        const char* label;
        MpmMaterial material;
    };
    for (const Case& c : {Case{"fluid", mpm_test::fluid_material(1e5)}, Case{"solid", mpm_test::solid_material()}}) {
        double loss[2];
        for (int k = 0; k < 2; ++k) {
            const double dt = k == 0 ? 0.005 : 0.0025;
            SCOPED_TRACE(std::string(c.label) + " dt " + std::to_string(dt));
            World world = make_world(tight_config(dt, {0.0, 0.0, 0.0}));
            const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(5, 5, 5, s, {0.0131, 0.0217, 0.5173}),
                                                    c.material, mpm_test::cdpi_config(0.05, 0.5), s * s * s, 0.0);
            MpmParticles& p = world.registry.get<MpmParticles>(e);
            const Vec3 centre = Vec3(0.0131, 0.0217, 0.5173) + Vec3::Constant(2.0 * s);
            Eigen::Matrix3d spin = Eigen::Matrix3d::Zero();
            spin(0, 1) = -w;
            spin(1, 0) = w;
            for (int i = 0; i < p.count(); ++i) {
                Eigen::Map<Vec3>(p.velocities.data() + 3 * i) =
                    spin * (Eigen::Map<const Vec3>(p.positions.data() + 3 * i) - centre);
                Eigen::Map<Eigen::Matrix3d>(p.affine_velocities.data() + 9 * i) = spin;
            }
            world.step();
            const Vec3 L0 = grid_angular_momentum(world, centre);
            double scale = 0.0;  // sum of m |v|, the size of the momenta
            for (int i = 0; i < p.count(); ++i)
                scale += p.masses[i] * Eigen::Map<const Vec3>(p.velocities.data() + 3 * i).norm();
            const int steps = static_cast<int>(std::lround(T / dt));
            for (int n = 0; n < steps; ++n) {
                world.step();
                EXPECT_LT(momentum(world.registry.get<MpmParticles>(e)).norm(), 1e-12 * scale) << n;
            }
            const Vec3 L1 = grid_angular_momentum(world, centre);
            EXPECT_LT(std::hypot(L1[0], L1[1]), 1e-6 * L0[2]);
            loss[k] = 1.0 - L1[2] / L0[2];
            EXPECT_GT(loss[k], 0.0);
            if (c.material.model == MaterialModel::QuadraticVolume) {
                // Only its volume resists, and only where the spin swells it.
                EXPECT_LT(loss[k], 0.011 * dt / 0.005);
            } else {
                EXPECT_LT(loss[k], 0.65 * w * w * dt * T);
            }
        }
        // What backward Euler takes halves with the step; the transfers take nothing.
        EXPECT_LT(loss[1], 0.6 * loss[0]);
    }
}

// Without stiffness nothing but the transfers acts on a spinning block, and
// their round trip (the update's affine velocity spread again from where the
// particles moved) gives the grid back its angular momentum to round-off,
// whatever the spin axis and drift. A node too light to solve is held at
// rest and keeps what it was given, a share of the momentum as small as its
// weight; every node is solved here, so that only the transfers are seen.
TEST(MpmSimulation, AStiffnessFreeSpinningBlockKeepsItsAngularMomentumToRoundOff) {
    const double s = 0.025, dt = 0.005;
    struct Case {
        const char* label;
        MpmMaterial material;
        Vec3 spin, drift;
    };
    const std::vector<Case> cases = {
        {"fluid, spin about z", mpm_test::fluid_material(0.0), Vec3(0.0, 0.0, 5.0), Vec3::Zero()},
        {"solid, spin about z", mpm_test::solid_material(0.0, 0.0), Vec3(0.0, 0.0, 5.0), Vec3::Zero()},
        {"fluid, tilted spin", mpm_test::fluid_material(0.0), Vec3(1.0, -2.0, 4.0), Vec3::Zero()},
        {"solid, tilted spin and drift", mpm_test::solid_material(0.0, 0.0), Vec3(1.0, -2.0, 4.0),
         Vec3(0.3, -0.1, 0.2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World world = make_world(tight_config(dt, {0.0, 0.0, 0.0}));
        const Vec3 origin(0.0131, 0.0217, 0.5173);
        const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(4, 4, 4, s, origin), c.material,
                                                mpm_test::cdpi_config(0.05, 0.5), s * s * s, 0.0);
        MpmParticles& p = world.registry.get<MpmParticles>(e);
        const Vec3 centre = origin + Vec3::Constant(1.5 * s);
        Eigen::Matrix3d W;
        W << 0.0, -c.spin.z(), c.spin.y(), c.spin.z(), 0.0, -c.spin.x(), -c.spin.y(), c.spin.x(), 0.0;
        for (int i = 0; i < p.count(); ++i) {
            Eigen::Map<Vec3>(p.velocities.data() + 3 * i) =
                W * (Eigen::Map<const Vec3>(p.positions.data() + 3 * i) - centre) + c.drift;
            Eigen::Map<Eigen::Matrix3d>(p.affine_velocities.data() + 9 * i) = W;
        }
        world.step();
        world.simulator_data()->find<MpmGrid>()->mass_threshold = 0.0;
        const Vec3 L0 = grid_angular_momentum(world, centre);
        for (int n = 0; n < 200; ++n) world.step();
        const Vec3 L1 = grid_angular_momentum(world, centre);
        EXPECT_LT((L1 - L0).norm(), 1e-10 * L0.norm()) << "L0 " << L0.transpose() << ", L1 " << L1.transpose();
    }
}

// Domains a millionth of a cell wide: a particle's weights are those of its
// centre alone, and their inertia vanishes on every node plane it passes. A
// block spinning at 5 rad/s, its particles starting on the nodes or off
// them, with and without stiffness: no step gives the grid or the particles
// more kinetic energy than the step before had (the particles' own counted
// with their affine part, tr(C D C^T) / 2 per unit mass). Without stiffness
// the transfers alone act; they lose the spin that a particle coming up to a
// node plane cannot carry within its energy, a few per cent of the angular
// momentum over 100 steps (an unguarded spread keeps it to round-off and
// raises the energy by up to 190 % in one step; scaling the whole affine
// part down instead of keeping its spin loses 9 to 16 %).
TEST(MpmSimulation, ASpinningBlockOfNarrowDomainsNeverGainsEnergy) {
    const double h = 0.05, dt = 0.005, w = 5.0;
    struct Case {
        const char* label;
        Vec3 origin;
        double stiffness;
    };
    const std::vector<Case> cases = {
        {"on the nodes, no stiffness", Vec3(0.0, 0.25, 0.5), 0.0},
        {"off the nodes, no stiffness", Vec3(0.0131, 0.0217, 0.5173), 0.0},
        {"on the nodes, stiff", Vec3(0.0, 0.25, 0.5), 2e4},
        {"off the nodes, stiff", Vec3(0.0131, 0.0217, 0.5173), 2e4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World world = make_world(tight_config(dt, {0.0, 0.0, 0.0}));
        const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(4, 4, 4, h, c.origin),
                                                mpm_test::solid_material(c.stiffness, c.stiffness),
                                                mpm_test::cdpi_config(h, 1e-6), h * h * h, 0.0);
        MpmParticles& p = world.registry.get<MpmParticles>(e);
        const Vec3 centre = c.origin + Vec3::Constant(1.5 * h);
        Eigen::Matrix3d W = Eigen::Matrix3d::Zero();
        W(0, 1) = -w;
        W(1, 0) = w;
        for (int i = 0; i < p.count(); ++i) {
            Eigen::Map<Vec3>(p.velocities.data() + 3 * i) =
                W * (Eigen::Map<const Vec3>(p.positions.data() + 3 * i) - centre);
            Eigen::Map<Eigen::Matrix3d>(p.affine_velocities.data() + 9 * i) = W;
        }
        world.step();
        MpmGrid& g = *world.simulator_data()->find<MpmGrid>();
        g.mass_threshold = 0.0;
        auto grid_energy = [&] {
            double k = 0.0;
            for (int i = 0; i < g.node_count; ++i)
                k += 0.5 * g.node_masses[i] * Eigen::Map<const Vec3>(g.node_velocities.data() + 3 * i).squaredNorm();
            return k;
        };
        auto particle_energy = [&] {
            double k = 0.0;
            for (int i = 0; i < g.particle_count; ++i) {
                const Eigen::Matrix3d C = Eigen::Map<const Eigen::Matrix3d>(g.affine_velocities.data() + 9 * i);
                const Eigen::Matrix3d D = Eigen::Map<const Eigen::Matrix3d>(g.affine_inertias.data() + 9 * i);
                k += 0.5 * g.masses[i] *
                     (Eigen::Map<const Vec3>(g.velocities.data() + 3 * i).squaredNorm() + (C * D * C.transpose()).trace());
            }
            return k;
        };
        const Vec3 L0 = grid_angular_momentum(world, centre);
        double grid = grid_energy(), particles = particle_energy();
        for (int n = 0; n < 100; ++n) {
            world.step();
            const double grid1 = grid_energy(), particles1 = particle_energy();
            ASSERT_LE(grid1, grid * (1.0 + 1e-12)) << n;
            ASSERT_LE(particles1, particles * (1.0 + 1e-12)) << n;
            grid = grid1;
            particles = particles1;
        }
        const Vec3 L1 = grid_angular_momentum(world, centre);
        EXPECT_LT(std::hypot(L1[0], L1[1]), 1e-4 * L0[2]);
        if (c.stiffness == 0.0) {
            EXPECT_LT(1.0 - L1[2] / L0[2], 0.06);
        }
    }
}

// 216 fluid particles dropped 0.3 m onto a contact plane: they land, spread
// and keep running without crossing the plane, every particle's volume
// ratio positive and the body's volume near its rest volume.
TEST(MpmSimulation, AFluidDroppedOntoAPlaneKeepsRunning) {
    struct Case {
        MpmScheme scheme;
        double dt, T;
    };
    const double s = 0.02;
    for (const Case& c : {Case{MpmScheme::Lite, 0.005, 0.6}, Case{MpmScheme::Cdpi, 0.005, 0.6},
                          Case{MpmScheme::Lite, 0.0025, 0.35}, Case{MpmScheme::Cdpi, 0.001, 0.3}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.scheme)) + " dt " + std::to_string(c.dt));
        WorldConfig cfg;
        cfg.timestep = c.dt;
        World world = make_world(cfg);
        MpmConfig mc = mpm_test::cdpi_config(2 * s, 0.5);
        mc.scheme = c.scheme;
        const Entity e =
            mpm::add_mpm_particles(world, mpm_test::particle_block(6, 6, 6, s, {0.01, 0.01, 0.31}),
                                   mpm_test::fluid_material(1e5, 500.0), mc, s * s * s, 0.0);
        contact::Config cc;
        cc.dhat = 0.003;
        contact::enable(world, cc);
        contact::add_plane(world, Vec3::Zero(), Vec3::UnitZ());
        const double radius = 0.5 * s;
        double lowest = 1.0;
        const int steps = static_cast<int>(std::lround(c.T / c.dt));
        for (int n = 0; n < steps; ++n) {
            ASSERT_NO_THROW(world.step()) << n;
            const MpmParticles& p = world.registry.get<MpmParticles>(e);
            for (int i = 0; i < p.count(); ++i) lowest = std::min(lowest, p.positions[3 * i + 2]);
        }
        EXPECT_GT(lowest, radius);
        // Landed and spread out.
        const MpmParticles& p = world.registry.get<MpmParticles>(e);
        double top = 0.0;
        for (int i = 0; i < p.count(); ++i) top = std::max(top, p.positions[3 * i + 2]);
        EXPECT_LT(top, 0.12);
        const MpmGrid& g = *world.simulator_data()->find<MpmGrid>();
        double volume = 0.0;
        for (int i = 0; i < g.particle_count; ++i) {
            const double J = Eigen::Map<const Eigen::Matrix3d>(g.deformation_gradients.data() + 9 * i).determinant();
            EXPECT_GT(J, 0.0);
            volume += J / g.particle_count;
        }
        EXPECT_NEAR(volume, 1.0, 0.02);
    }
}

// 27 Lite fluid particles dropped onto a frictionless plane spread into a
// sheet of lone particles sliding apart; they shear without end, and their
// volume ratios must stay near 1 for the whole run, not turn into
// round-off. (With F carried as a full matrix this body died near 2.9 s.)
TEST(MpmSimulation, ALiteFluidSpreadOnAPlaneRunsFiveSeconds) {
    const double s = 0.02, dt = 0.005, T = 5.0;
    WorldConfig cfg;
    cfg.timestep = dt;
    World world = make_world(cfg);
    MpmConfig mc = mpm_test::cdpi_config(2 * s, 0.5);
    mc.scheme = MpmScheme::Lite;
    const Entity e = mpm::add_mpm_particles(world, mpm_test::particle_block(3, 3, 3, s, {0.01, 0.01, 0.31}),
                                           mpm_test::fluid_material(1e5, 500.0), mc, s * s * s, 0.0);
    contact::Config cc;
    cc.dhat = 0.003;
    contact::enable(world, cc);
    contact::add_plane(world, Vec3::Zero(), Vec3::UnitZ());
    const double radius = 0.5 * s;
    double lowest = 1.0, smallest_J = 1.0, largest_J = 1.0, mean_J = 1.0;
    const int steps = static_cast<int>(std::lround(T / dt));
    for (int n = 0; n < steps; ++n) {
        ASSERT_NO_THROW(world.step()) << n;
        const MpmParticles& p = world.registry.get<MpmParticles>(e);
        mean_J = 0.0;
        for (int i = 0; i < p.count(); ++i) {
            lowest = std::min(lowest, p.positions[3 * i + 2]);
            const double J = Eigen::Map<const Eigen::Matrix3d>(p.deformation_gradients.data() + 9 * i).determinant();
            smallest_J = std::min(smallest_J, J);
            largest_J = std::max(largest_J, J);
            mean_J += J / p.count();
        }
    }
    EXPECT_GT(lowest, radius);
    // Measured: J within [0.989, 1.002], mean 1 - 1e-5.
    EXPECT_GT(smallest_J, 0.9);
    EXPECT_LT(largest_J, 1.1);
    EXPECT_NEAR(mean_J, 1.0, 0.01);
}

// Blocks that start away from their rest volume move back towards it about
// a fixed centre: a compressed fluid spreads, a stretched solid contracts.
TEST(MpmSimulation, BlocksRelaxAboutTheirCentre) {
    struct Case {
        const char* label;
        MpmMaterial material;
        double initial_stretch;
        double sign;  // +1: the block grows, -1: it shrinks
    };
    for (const Case& c : {Case{"compressed fluid", mpm_test::fluid_material(5e4), 0.8, 1.0},
                          Case{"stretched solid", mpm_test::solid_material(2e4, 2e4), 1.2, -1.0}}) {
        SCOPED_TRACE(c.label);
        WorldConfig cfg = tight_config(0.005, {0.0, 0.0, 0.0});
        cfg.newton.tolerance = 1e-5;  // tighter asks for energy decreases below round-off
        World world = make_world(cfg);
        const Entity e =
            mpm::add_mpm_particles(world, cube(), c.material, mpm_test::cdpi_config(), 0.05 * 0.05 * 0.05, 0.0);
        MpmParticles& p = world.registry.get<MpmParticles>(e);
        for (int i = 0; i < p.count(); ++i)
            for (int a = 0; a < 3; ++a) p.deformation_gradients[9 * i + 4 * a] = c.initial_stretch;
        auto extent_and_centre = [&](const std::vector<double>& x) {
            Vec3 lo = Vec3::Constant(1e9), hi = Vec3::Constant(-1e9), centre = Vec3::Zero();
            for (std::size_t i = 0; i < x.size() / 3; ++i) {
                const Vec3 xi = Eigen::Map<const Vec3>(x.data() + 3 * i);
                lo = lo.cwiseMin(xi);
                hi = hi.cwiseMax(xi);
                centre += xi;
            }
            return std::make_pair(Vec3(hi - lo), Vec3(centre / double(x.size() / 3)));
        };
        const auto [ext0, c0] = extent_and_centre(p.positions);
        for (int n = 0; n < 10; ++n) world.step();
        const auto [ext1, c1] = extent_and_centre(positions(world, e));
        for (int a = 0; a < 3; ++a) EXPECT_GT(c.sign * (ext1[a] - ext0[a]), 0.005);
        EXPECT_LT((c1 - c0).norm(), 1e-9);
    }
}

}  // namespace
}  // namespace quoril
