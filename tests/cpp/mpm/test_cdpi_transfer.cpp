#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "mpm/cdpi_transfer.hpp"
#include "mpm/mpm_test_support.hpp"

namespace quoril {
namespace {

using mpm_test::message_of;
using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

void predict(MpmGrid& g, bool stencils = true) {
    reset_node_fields(g, g.node_count);
    g.fixed_mask.assign(3 * static_cast<std::size_t>(g.node_count), 0);
    cdpi_particle_to_grid(g);
    if (stencils) build_cdpi_stencils(g);
}

Mat3 mat(const std::vector<double>& v, int p) { return Eigen::Map<const Mat3>(v.data() + 9 * p); }
Vec3 vec(const std::vector<double>& v, int i) { return Eigen::Map<const Vec3>(v.data() + 3 * i); }

// Random sheared domains well inside one cell, and matching rebuilt grid.
MpmGrid sheared_grid(int n, unsigned seed, const MpmMaterial& mat = mpm_test::solid_material()) {
    const double h = 0.1;
    MpmGrid g = mpm_test::grid_of(mpm_test::random_particles(n, -0.2, 0.2, seed), mat, mpm_test::cdpi_config(h, 0.4),
                                  1e-4, 0.01);
    std::mt19937 rng(seed + 1);
    std::uniform_real_distribution<double> u(-0.01, 0.01);
    for (int p = 0; p < n; ++p)
        for (int e = 0; e < 9; ++e) g.domains[9 * p + e] += u(rng);
    rebuild_cdpi_grid(g);
    return g;
}

TEST(CdpiTransfer, MassAndUniformVelocityReachTheNodes) {
    MpmGrid g = sheared_grid(40, 3);
    const Vec3 v(0.3, -1.2, 0.7);
    for (int p = 0; p < g.particle_count; ++p)
        for (int a = 0; a < 3; ++a) g.velocities[3 * p + a] = v[a];
    predict(g);
    double total = 0.0, particles = 0.0;
    for (double m : g.node_masses) total += m;
    for (double m : g.masses) particles += m;
    EXPECT_NEAR(total, particles, 1e-12 * particles);
    for (int i = 0; i < g.node_count; ++i) {
        EXPECT_EQ(vec(g.node_iterate, i), vec(g.node_positions, i));
        const auto ijk = unpack_cell_key(g.node_keys[i]);
        EXPECT_EQ(vec(g.node_positions, i), Vec3(ijk[0] * 0.1, ijk[1] * 0.1, ijk[2] * 0.1));
        if (g.node_masses[i] > g.mass_threshold) {
            EXPECT_LT((vec(g.node_velocities, i) - v).norm(), 1e-12);
            EXPECT_LT((vec(g.predicted_positions, i) - vec(g.node_positions, i) - 0.01 * v).norm(), 1e-12);
            EXPECT_EQ(g.fixed_mask[3 * i], 0);
        }
    }
    const std::uint64_t stamp = g.transfer_stamp;
    predict(g);
    predict(g);
    EXPECT_EQ(g.transfer_stamp, stamp + 2);
}

TEST(CdpiTransfer, AffineMomentumIsConserved) {
    MpmGrid g = sheared_grid(30, 11);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& v : g.velocities) v = u(rng);
    for (double& c : g.affine_velocities) c = 5.0 * u(rng);
    predict(g, false);
    Vec3 grid = Vec3::Zero(), parts = Vec3::Zero();
    for (int i = 0; i < g.node_count; ++i) grid += g.node_masses[i] * vec(g.node_velocities, i);
    for (int p = 0; p < g.particle_count; ++p) parts += g.masses[p] * vec(g.velocities, p);
    EXPECT_LT((grid - parts).norm(), 1e-12 * (1.0 + parts.norm()));
}

TEST(CdpiTransfer, NodeReachedOnlyThroughZeroWeights) {
    Eigen::MatrixXd X(1, 3);
    X << 0.75, 0.3, 0.3;  // x corners at 0.5 and 1.0: the cell-1 corner has f_x = 0
    MpmGrid g = mpm_test::grid_of(X, MpmMaterial{}, mpm_test::cdpi_config(1.0, 0.5), 1e-3);
    for (double& v : g.velocities) v = 2.0;
    predict(g);
    int zero = 0;
    for (int i = 0; i < g.node_count; ++i) {
        if (cell_key_axis(g.node_keys[i], 0) != 2) continue;
        ++zero;
        EXPECT_EQ(g.node_masses[i], 0.0);
        EXPECT_EQ(vec(g.node_velocities, i), Vec3::Zero());
        EXPECT_EQ(vec(g.predicted_positions, i), vec(g.node_positions, i));
        for (int a = 0; a < 3; ++a) EXPECT_EQ(g.fixed_mask[3 * i + a], 1);
    }
    EXPECT_EQ(zero, 4);
    EXPECT_EQ(g.stencil_sizes[0], 8);  // zero weights do not enter the stencil
}

TEST(CdpiStencils, SizesSlotSumsAndBaseMatrix) {
    struct Case {
        Vec3 x;
        int size;
    };
    // Rest domain 0.05 in cells of 0.1.
    for (const Case& c : {Case{{0.26, 0.26, 0.26}, 8}, Case{{0.2999, 0.25, 0.25}, 12},
                          Case{{0.2999, 0.2999, 0.2999}, 27}}) {
        Eigen::MatrixXd X(1, 3);
        X.row(0) = c.x.transpose();
        MpmGrid g = mpm_test::grid_of(X, mpm_test::solid_material(), mpm_test::cdpi_config(0.1, 0.5), 1e-4);
        Mat3 F;
        F << 1.1, 0.05, -0.02, 0.03, 0.95, 0.01, -0.04, 0.02, 1.02;
        Eigen::Map<Mat3>(g.deformation_gradients.data()) = F;
        predict(g);
        ASSERT_EQ(g.stencil_sizes[0], c.size);
        EXPECT_EQ(g.stencil_block_total, c.size * c.size);
        const CdpiStencil& st = g.stencils[0];
        Vec3 sum = Vec3::Zero();
        Mat3 rebuilt = Eigen::Map<const Mat3>(st.f_base);
        std::set<int> distinct;
        for (int j = 0; j < 27; ++j) {
            const Vec3 b(st.slot_vectors[j][0], st.slot_vectors[j][1], st.slot_vectors[j][2]);
            sum += b;
            rebuilt += vec(g.node_positions, g.stencil_nodes[j]) * b.transpose();
            if (j < c.size) distinct.insert(g.stencil_nodes[j]);
            if (j >= c.size) {
                EXPECT_EQ(b, Vec3::Zero());
                EXPECT_EQ(g.stencil_nodes[j], g.stencil_nodes[0]);
            }
        }
        EXPECT_EQ(static_cast<int>(distinct.size()), c.size);
        EXPECT_LT(sum.norm(), 1e-12);
        EXPECT_LT((rebuilt - F).norm(), 1e-12);
        EXPECT_EQ(st.volume, 1e-4);
        EXPECT_EQ(st.mu, g.mu);
        EXPECT_EQ(st.lam, g.lam);
    }
}

TEST(CdpiStencils, CubicDomainCornerGradients) {
    Eigen::MatrixXd X(1, 3);
    X << 0.26, 0.26, 0.26;
    MpmGrid g = mpm_test::grid_of(X, mpm_test::solid_material(), mpm_test::cdpi_config(0.1, 0.5), 1e-4);
    predict(g);
    const double a = 0.05;
    for (int k = 0; k < 8; ++k)
        for (int r = 0; r < 3; ++r)
            EXPECT_DOUBLE_EQ(g.corner_gradients[3 * k + r], a * a / 4 * (((k >> r) & 1) ? 1.0 : -1.0));
}

TEST(CdpiStencils, OffsetsArePrefixSumsOfSquares) {
    MpmGrid g = sheared_grid(25, 9);
    predict(g);
    std::int32_t acc = 0;
    for (int p = 0; p < g.particle_count; ++p) {
        EXPECT_EQ(g.stencil_block_offsets[p], acc);
        acc += g.stencil_sizes[p] * g.stencil_sizes[p];
    }
    EXPECT_EQ(g.stencil_block_total, acc);
    MpmGrid empty;
    empty.stencil_block_total = 5;
    build_cdpi_stencils(empty);
    EXPECT_EQ(empty.stencil_block_total, 0);
}

TEST(CdpiStencils, MoreThan27NodesStopsTheBuild) {
    Eigen::MatrixXd X(3, 3);
    X << 0.5, 0.5, 0.5, 3.5, 3.5, 3.5, 6.5, 6.5, 6.5;
    MpmGrid g = mpm_test::grid_of(X, mpm_test::solid_material(), mpm_test::cdpi_config(1.0, 0.5), 1e-3);
    predict(g);
    const std::int32_t before = g.stencil_block_total;
    // Particles 1 and 2 span two cells per axis: 4 x 4 x 4 nodes.
    for (int p : {1, 2})
        for (int a = 0; a < 3; ++a) g.domains[9 * p + 4 * a] = 2.0;
    rebuild_cdpi_grid(g);
    reset_node_fields(g, g.node_count);
    cdpi_particle_to_grid(g);
    EXPECT_EQ(message_of([&] { build_cdpi_stencils(g); }),
              "MPM CDPI elastic build: particle 1 touches more than 27 grid nodes (its domain spans more than one cell "
              "per axis)");
    EXPECT_EQ(g.stencil_block_total, before);
    EXPECT_EQ(g.stencil_block_offsets, std::vector<std::int32_t>(3, 0));
    EXPECT_EQ(g.stencil_sizes[0], 8);
}

// Moves the solved nodes by dt * v(X_i).
template <class Field>
void solve_with(MpmGrid& g, Field&& v) {
    for (int i = 0; i < g.node_count; ++i) {
        const Vec3 X = vec(g.node_positions, i);
        Eigen::Map<Vec3>(g.node_iterate.data() + 3 * i) = X + g.dt * v(X);
    }
}

TEST(CdpiUpdate, UniformNodeVelocity) {
    MpmGrid g = sheared_grid(20, 21);
    predict(g);
    const std::vector<double> x0 = g.positions, F0 = g.deformation_gradients, D0 = g.domains;
    const Vec3 u(0.4, -0.2, 1.5);
    solve_with(g, [&](const Vec3&) { return u; });
    for (int p = 0; p < g.particle_count; ++p) {
        double L[9];
        particle_velocity_gradient(g, p, L);
        EXPECT_LT(Eigen::Map<Mat3>(L).norm(), 1e-9);
    }
    cdpi_update_deformation(g);
    cdpi_grid_to_particle(g);
    for (int p = 0; p < g.particle_count; ++p) {
        EXPECT_LT((vec(g.velocities, p) - u).norm(), 1e-12);
        EXPECT_LT(mat(g.affine_velocities, p).norm(), 1e-9);
        EXPECT_LT((vec(g.positions, p) - vec(x0, p) - g.dt * u).norm(), 1e-13);
        EXPECT_LT((mat(g.deformation_gradients, p) - mat(F0, p)).norm(), 1e-12);
        EXPECT_LT((mat(g.domains, p) - mat(D0, p)).norm(), 1e-12);
    }
}

TEST(CdpiUpdate, LinearNodeVelocityGivesItsGradient) {
    MpmGrid g = sheared_grid(20, 31);
    predict(g);
    const std::vector<double> x0 = g.positions, F0 = g.deformation_gradients, D0 = g.domains;
    Mat3 A;
    A << 0.3, -0.2, 0.1, 0.5, -0.4, 0.2, -0.1, 0.25, 0.6;
    const Vec3 c(0.1, 0.2, -0.3);
    solve_with(g, [&](const Vec3& X) { return Vec3(A * X + c); });
    for (int p = 0; p < g.particle_count; ++p) {
        double L[9];
        particle_velocity_gradient(g, p, L);
        EXPECT_LT((Eigen::Map<Mat3>(L) - A).norm(), 1e-9) << p;
    }
    cdpi_update_deformation(g);
    cdpi_grid_to_particle(g);
    const Mat3 step = Mat3::Identity() + g.dt * A;
    for (int p = 0; p < g.particle_count; ++p) {
        const Vec3 expect = A * vec(x0, p) + c;
        EXPECT_LT((vec(g.velocities, p) - expect).norm(), 1e-10);
        // Through each particle's own inertia the affine velocity is A itself,
        // wherever the particle's corners sit in their cells.
        EXPECT_LT((mat(g.affine_velocities, p) - A).norm(), 1e-9);
        EXPECT_LT((vec(g.positions, p) - vec(x0, p) - g.dt * expect).norm(), 1e-12);
        EXPECT_LT((mat(g.deformation_gradients, p) - step * mat(F0, p)).norm(), 1e-10);
        EXPECT_LT((mat(g.domains, p) - step * mat(D0, p)).norm(), 1e-10);
    }
}

// The moment of the particles' momenta about the origin as the grid holds it.
Vec3 node_angular_momentum(const MpmGrid& g) {
    Vec3 L = Vec3::Zero();
    for (int i = 0; i < g.node_count; ++i)
        L += g.node_masses[i] * vec(g.node_positions, i).cross(vec(g.node_velocities, i));
    return L;
}

// Particles moving rigidly, each domain sheared its own way: the prediction
// gives the nodes that rigid field, the update gives every particle its
// velocity and affine velocity back exactly, and the next prediction, from
// where the particles moved, gives the nodes the same angular momentum.
TEST(CdpiUpdate, ARigidFieldMakesTheRoundTripExactly) {
    MpmGrid g = sheared_grid(30, 61, mpm_test::fluid_material(0.0));
    Mat3 W;
    W << 0.0, -4.0, 1.5, 4.0, 0.0, -2.0, -1.5, 2.0, 0.0;
    const Vec3 c(0.05, -0.02, 0.01), u(0.3, -0.4, 0.2);
    for (int p = 0; p < g.particle_count; ++p) {
        Eigen::Map<Vec3>(g.velocities.data() + 3 * p) = W * (vec(g.positions, p) - c) + u;
        Eigen::Map<Mat3>(g.affine_velocities.data() + 9 * p) = W;
    }
    predict(g, false);
    for (int i = 0; i < g.node_count; ++i) {
        if (g.fixed_mask[3 * i] == 0) {
            EXPECT_LT((vec(g.node_velocities, i) - (W * (vec(g.node_positions, i) - c) + u)).norm(), 1e-12) << i;
        }
    }
    const Vec3 L0 = node_angular_momentum(g);
    const std::vector<double> x0 = g.positions;
    solve_with(g, [&](const Vec3& X) { return Vec3(W * (X - c) + u); });
    for (int i = 0; i < g.node_count; ++i)  // light nodes are held, as the solve holds them
        if (g.fixed_mask[3 * i] != 0) Eigen::Map<Vec3>(g.node_iterate.data() + 3 * i) = vec(g.node_positions, i);
    cdpi_grid_to_particle(g);
    for (int p = 0; p < g.particle_count; ++p) {
        EXPECT_LT((vec(g.velocities, p) - (W * (vec(x0, p) - c) + u)).norm(), 1e-12) << p;
        EXPECT_LT((mat(g.affine_velocities, p) - W).norm(), 1e-10) << p;
    }
    rebuild_cdpi_grid(g);
    predict(g, false);
    const Vec3 L1 = node_angular_momentum(g);
    EXPECT_LT((L1 - L0).norm(), 1e-13 * L0.norm()) << L0.transpose() << " / " << L1.transpose();
}

// One particle's spread, per unit of its mass: the nodes' kinetic energy,
// their moment about the particle, and the inertia of its weights as the
// node masses show it.
struct SpreadSeen {
    double energy = 0.0;
    Vec3 spin = Vec3::Zero();
    Mat3 inertia = Mat3::Zero();
};

SpreadSeen spread_seen(const MpmGrid& g) {
    SpreadSeen s;
    const Vec3 x = vec(g.positions, 0);
    const double m = g.masses[0];
    for (int i = 0; i < g.node_count; ++i) {
        const double w = g.node_masses[i] / m;
        const Vec3 d = vec(g.node_positions, i) - x, v = vec(g.node_velocities, i);
        s.energy += 0.5 * w * v.squaredNorm();
        s.spin += w * d.cross(v);
        s.inertia += w * d * d.transpose();
    }
    return s;
}

// The spin a moment B carries: the axial vector of B - B^T.
Vec3 spin_of(const Mat3& B) { return Vec3(B(2, 1) - B(1, 2), B(0, 2) - B(2, 0), B(1, 0) - B(0, 1)); }

// A particle whose update gathered its affine velocity C through the weight
// inertia D now sits where its weights have the inertia D'. A domain far
// narrower than a cell, next to a node plane, has a D' near singular, and
// C D D'^-1 would give the nodes many times the energy tr(C D C^T) / 2: the
// spread stays within it, keeping the moment's spin C D where the energy
// allows and scaling the spin down where it does not. An ordinary domain
// keeps the moment exactly.
TEST(CdpiTransfer, ANarrowDomainSpreadsWithinItsGatheredEnergy) {
    const double h = 0.1, q = h * h / 4.0;
    Mat3 spin_z = Mat3::Zero();
    spin_z(0, 1) = -5.0;
    spin_z(1, 0) = 5.0;
    Mat3 tilted_and_strained;
    tilted_and_strained << 0.8, -4.0, 1.5, 4.0, -0.3, -2.0, -1.5, 2.0, 0.5;
    // The spin fits within the gathered energy; it does not and is scaled down
    // to it; on a node the weights reach no distance, and nothing can move.
    enum class Outcome { kept, scaled, still };
    struct Case {
        const char* label;
        double scale;
        Vec3 fraction;  // the particle's place in its cell
        Mat3 C;
        double kept;  // D = kept * q * I
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"narrow, next to an x node plane, spin about z", 1e-6, Vec3(1e-4, 0.5, 0.5), spin_z, 0.1, Outcome::kept},
        {"narrow, next to an x node plane, tilted spin and strain", 1e-6, Vec3(1e-4, 0.45, 0.55),
         tilted_and_strained, 0.1, Outcome::kept},
        {"narrow, next to a z node line, spin about z", 1e-6, Vec3(2e-4, 1e-4, 0.5), spin_z, 1.0, Outcome::scaled},
        {"narrow, on a node", 1e-6, Vec3(0.0, 0.0, 0.0), tilted_and_strained, 1.0, Outcome::still},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Eigen::MatrixXd X(1, 3);
        X.row(0) = (h * (Vec3(3.0, 2.0, 4.0) + c.fraction)).transpose();
        MpmGrid g = mpm_test::grid_of(X, mpm_test::solid_material(), mpm_test::cdpi_config(h, c.scale), 1e-4);
        const Mat3 D = c.kept * q * Mat3::Identity();
        Eigen::Map<Mat3>(g.affine_velocities.data()) = c.C;
        g.affine_inertias.assign(9, 0.0);
        Eigen::Map<Mat3>(g.affine_inertias.data()) = D;
        predict(g, false);
        const SpreadSeen s = spread_seen(g);
        const Mat3 B = c.C * D;
        const double budget = 0.5 * (c.C * D * c.C.transpose()).trace();
        EXPECT_LE(s.energy, budget * (1.0 + 1e-12));
        if (c.outcome == Outcome::kept) {
            // Spread as B D'^-1 the nodes would take ten times the energy and more.
            const Mat3 exact = B * s.inertia.inverse();
            EXPECT_GT(0.5 * (exact * s.inertia * exact.transpose()).trace(), 10.0 * budget);
            EXPECT_LT((s.spin - spin_of(B)).norm(), 1e-9 * spin_of(B).norm()) << s.spin.transpose();
        } else if (c.outcome == Outcome::scaled) {
            EXPECT_NEAR(s.energy, budget, 1e-9 * budget);
            EXPECT_LT(s.spin.norm(), spin_of(B).norm());
            EXPECT_GT(s.spin.dot(spin_of(B)), 0.99 * s.spin.norm() * spin_of(B).norm());
        } else {
            EXPECT_LT(s.energy, 1e-4 * budget);
        }
    }
    // The same particle with an ordinary domain gets its moment back exactly.
    Eigen::MatrixXd X(1, 3);
    X.row(0) = (h * Vec3(3.0001, 2.5, 4.5)).transpose();
    MpmGrid g = mpm_test::grid_of(X, mpm_test::solid_material(), mpm_test::cdpi_config(h, 0.5), 1e-4);
    Eigen::Map<Mat3>(g.affine_velocities.data()) = tilted_and_strained;
    g.affine_inertias.assign(9, 0.0);
    Eigen::Map<Mat3>(g.affine_inertias.data()) = 0.1 * q * Mat3::Identity();
    predict(g, false);
    const SpreadSeen s = spread_seen(g);
    const Mat3 B = tilted_and_strained * 0.1 * q;
    EXPECT_LT((s.spin - spin_of(B)).norm(), 1e-12 * spin_of(B).norm());
}

TEST(CdpiUpdate, FluidParticlesKeepAnIsotropicState) {
    MpmGrid g = sheared_grid(10, 41, mpm_test::fluid_material());
    ASSERT_TRUE(g.is_fluid);
    predict(g);
    const std::vector<double> F0 = g.deformation_gradients;
    Mat3 A;
    A << 0.3, -0.2, 0.1, 0.5, -0.4, 0.2, -0.1, 0.25, 0.6;
    solve_with(g, [&](const Vec3& X) { return Vec3(A * X); });
    cdpi_update_deformation(g);
    const double J = (Mat3::Identity() + g.dt * A).determinant();
    for (int p = 0; p < g.particle_count; ++p) {
        EXPECT_LT((mat(g.deformation_gradients, p) - std::cbrt(J * mat(F0, p).determinant()) * Mat3::Identity()).norm(),
                  1e-10);
        EXPECT_EQ(mat(g.domains, p), g.rest_domain_edge * Mat3::Identity());
    }
}

// A fluid step squeezing below half the volume, or through zero, scales the
// volume ratio by exp(dt tr A) instead of det(I + dt A): it stays positive.
TEST(CdpiUpdate, FluidSqueezedBelowHalfKeepsAPositiveVolume) {
    for (double c : {0.1, 0.3, 1.6}) {
        SCOPED_TRACE(c);
        MpmGrid g = sheared_grid(10, 43, mpm_test::fluid_material());
        predict(g);
        const std::vector<double> F0 = g.deformation_gradients;
        const Mat3 A = -c / g.dt * Mat3::Identity();
        solve_with(g, [&](const Vec3& X) { return Vec3(A * X); });
        cdpi_update_deformation(g);
        const double plain = (Mat3::Identity() + g.dt * A).determinant();
        const double step = plain >= 0.5 ? plain : std::exp(g.dt * A.trace());
        for (int p = 0; p < g.particle_count; ++p) {
            const double J = step * mat(F0, p).determinant();
            EXPECT_GT(J, 0.0);
            EXPECT_LT((mat(g.deformation_gradients, p) - std::cbrt(J) * Mat3::Identity()).norm(), 1e-10);
        }
    }
}

TEST(CdpiUpdate, DomainReachingACellIsReset) {
    Eigen::MatrixXd X(1, 3);
    X << 0.25, 0.25, 0.25;
    MpmGrid g = mpm_test::grid_of(X, mpm_test::solid_material(), mpm_test::cdpi_config(0.1, 0.5), 1e-4, 1.0);
    predict(g);
    // Stretch x by a factor 2 over the step: the domain would span exactly one cell.
    solve_with(g, [&](const Vec3& Xn) { return Vec3(Xn[0] - 0.25, 0.0, 0.0); });
    cdpi_update_deformation(g);
    EXPECT_EQ(mat(g.domains, 0), 0.05 * Mat3::Identity());
    EXPECT_NEAR(mat(g.deformation_gradients, 0)(0, 0), 2.0, 1e-12);

    // A step that turns the domain inside out leaves it narrow enough but
    // without a volume to normalise by: it is reset too, F keeps its update.
    predict(g);
    solve_with(g, [&](const Vec3& Xn) { return Vec3(-2.0 * (Xn[0] - 0.25), 0.0, 0.0); });
    cdpi_update_deformation(g);
    EXPECT_EQ(mat(g.domains, 0), 0.05 * Mat3::Identity());
    EXPECT_NEAR(mat(g.deformation_gradients, 0)(0, 0), -2.0, 1e-12);
}

TEST(CdpiUpdate, QuasiStaticClearsVelocities) {
    MpmGrid g = sheared_grid(5, 51);
    predict(g);
    solve_with(g, [&](const Vec3& X) { return Vec3(X[1], 1.0, 0.0); });
    cdpi_grid_to_particle(g);
    zero_particle_velocities(g);
    EXPECT_EQ(g.velocities, std::vector<double>(15, 0.0));
    EXPECT_EQ(g.affine_velocities, std::vector<double>(45, 0.0));
}

}  // namespace
}  // namespace quoril
