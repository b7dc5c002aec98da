/*
 * Checks the surface through which MPM particles take part in contact. Each particle is a bare
 * point, without edges or faces, and a lift expresses its position as a weighted sum of grid
 * nodes. The lift's rows follow the particle-to-grid transfer, so the order is: build the grid,
 * transfer, make the surface, refresh, then read the rows. refresh returns true when it rebuilt
 * the rows and false when they already match the latest transfer, and each copy of a lift keeps
 * track of this for itself. The last test finds the surface in the registry after a real world
 * step.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "contact/contact_world.hpp"
#include "core/sim_data_registry.hpp"
#include "core/surface_registry.hpp"
#include "mpm/cdpi_transfer.hpp"
#include "mpm/lite_transfer.hpp"
#include "mpm/mpm_test_support.hpp"
#include "mpm/particle_contact_surface.hpp"

namespace quoril {
namespace {

using mpm_test::message_of;
using Vec3 = Eigen::Vector3d;

MpmConfig config_of(MpmScheme scheme, double h) {
    MpmConfig c = mpm_test::cdpi_config(h, 0.5);
    c.scheme = scheme;
    return c;
}

// Runs the particle-to-grid transfer that belongs to the grid's scheme. The node fields are reset
// first, and the mask is sized from the current node_count, so after rebuild_cdpi_grid this has to
// be called again.
void transfer(MpmGrid& g) {
    reset_node_fields(g, g.node_count);
    g.fixed_mask.assign(3 * static_cast<std::size_t>(g.node_count), 0);
    if (g.scheme == MpmScheme::Lite) {
        lite_particle_to_grid(g);
    } else {
        cdpi_particle_to_grid(g);
    }
}

// A layout with a padding block in front of "mpm_grid".
StateLayout layout_for(const MpmGrid& g) {
    StateLayout layout;
    // Two nodes of three unknowns put "mpm_grid" at DOF 6 and make it block 1. A lift that ignored
    // its offset or block id would be caught.
    layout.add_block(StateBlock{"pad", 2, 3, BlockKind::Nodal, 1.0});
    layout.add_block(StateBlock{"mpm_grid", g.node_count, 3, BlockKind::Nodal, 1.0});
    return layout;
}

Eigen::VectorXd nodes_at_rest(const MpmGrid& g) {
    // The six padding entries match the "pad" block of layout_for. Their value of 7.0 lies far
    // from the particles, so reading them by mistake gives a visibly wrong position.
    Eigen::VectorXd x = Eigen::VectorXd::Constant(6 + 3 * g.node_count, 7.0);
    x.tail(3 * g.node_count) = Eigen::Map<const Eigen::VectorXd>(g.node_positions.data(), 3 * g.node_count);
    return x;
}

TEST(ParticleContactSurface, SurfaceFields) {
    MpmConfig c = config_of(MpmScheme::Cdpi, 0.1);
    // With a radius of 0 the contact offset comes from the particle volume: the cube root of 0.001
    // is 0.1, and half of it is the 0.05 expected below. The vertex area is the same edge squared,
    // 0.01.
    c.particle_contact_radius = 0.0;
    MpmGrid g = mpm_test::grid_of(mpm_test::random_particles(5, -0.2, 0.2, 1), mpm_test::solid_material(), c, 0.001);
    const StateLayout layout = layout_for(g);
    const ContactSurface s = make_particle_contact_surface(g, layout);
    ASSERT_EQ(s.mesh.V.rows(), 5);
    for (int i = 0; i < 5; ++i)
        for (int a = 0; a < 3; ++a) EXPECT_EQ(s.mesh.V(i, a), g.positions[3 * i + a]);
    EXPECT_EQ(s.mesh.E.rows(), 0);
    EXPECT_EQ(s.mesh.F.rows(), 0);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(s.vertex_area[i], 0.01, 1e-15);
    EXPECT_NEAR(s.contact_offset, 0.05, 1e-15);
    EXPECT_EQ(s.parent_block_id, 1);
    EXPECT_FALSE(s.affine);
    EXPECT_TRUE(s.owner_is_null());
    EXPECT_TRUE(s.deformable());
    EXPECT_EQ(s.lift.dofs_per_node, 3);
    EXPECT_EQ(s.lift.dof_offset, 6);
    EXPECT_EQ(s.lift.num_points, 5);
    // Five particles need six row starts. They are all zero because making the surface does not
    // fill the rows; refresh does.
    EXPECT_EQ(s.lift.row_starts, std::vector<std::int32_t>(6, 0));
    EXPECT_TRUE(s.lift.entries.empty());
}

TEST(ParticleContactSurface, RowsOfOneParticle) {
    // CDPI: a particle at a cell centre, its domain inside the cell.
    {
        Eigen::MatrixXd X(1, 3);
        // With cells of 0.25 this is the centre of the cell from 0.25 to 0.5. By symmetry its
        // eight corners share the weight equally, 1/8 = 0.125 each.
        X << 0.375, 0.375, 0.375;
        MpmGrid g = mpm_test::grid_of(X, mpm_test::solid_material(), config_of(MpmScheme::Cdpi, 0.25), 1e-3);
        transfer(g);
        const StateLayout layout = layout_for(g);
        ContactSurface s = make_particle_contact_surface(g, layout);
        EXPECT_TRUE(s.lift.refresh(s.lift));
        ASSERT_EQ(s.lift.entries.size(), 8u);
        for (int n = 0; n < 8; ++n) {
            EXPECT_EQ(s.lift.entries[n].node, g.cell_nodes[n]);
            EXPECT_NEAR(s.lift.entries[n].weight, 0.125, 1e-15);
            EXPECT_EQ(s.lift.entries[n].offset, Vec3::Zero());
        }
    }
    // Lite: a particle on a node reaches 27 nodes.
    {
        Eigen::MatrixXd X(1, 3);
        // 0.5 is two cells of 0.25, so the particle sits on a node; three nodes per axis give 3 *
        // 3 * 3 = 27 entries.
        X << 0.5, 0.5, 0.5;
        MpmGrid g = mpm_test::grid_of(X, mpm_test::fluid_material(), config_of(MpmScheme::Lite, 0.25), 1e-3);
        transfer(g);
        const StateLayout layout = layout_for(g);
        ContactSurface s = make_particle_contact_surface(g, layout);
        EXPECT_TRUE(s.lift.refresh(s.lift));
        ASSERT_EQ(s.lift.entries.size(), 27u);
        double sum = 0.0;
        for (const LiftEntry& e : s.lift.entries) sum += e.weight;
        EXPECT_NEAR(sum, 1.0, 1e-15);
        EXPECT_EQ(s.lift.row_starts, (std::vector<std::int32_t>{0, 27}));
    }
}

TEST(ParticleContactSurface, LiftPlacesEveryParticle) {
    for (MpmScheme scheme : {MpmScheme::Cdpi, MpmScheme::Lite}) {
        SCOPED_TRACE(static_cast<int>(scheme));
        const MpmMaterial mat = scheme == MpmScheme::Lite ? mpm_test::fluid_material() : mpm_test::solid_material();
        MpmGrid g = mpm_test::grid_of(mpm_test::random_particles(30, -0.3, 0.3, 4), mat, config_of(scheme, 0.1), 1e-4);
        transfer(g);
        const StateLayout layout = layout_for(g);
        ContactSurface s = make_particle_contact_surface(g, layout);
        ASSERT_TRUE(s.lift.refresh(s.lift));
        const Eigen::VectorXd x = nodes_at_rest(g);
        for (int p = 0; p < g.particle_count; ++p) {
            double wsum = 0.0;
            // Weights that sum to one make the lift follow a rigid shift of the nodes exactly. The
            // position check below asks for more: the weighted resting nodes must give back the
            // particle's own position, for both schemes.
            for (int k = s.lift.row_begin(p); k < s.lift.row_end(p); ++k) wsum += s.lift.entries[k].weight;
            EXPECT_NEAR(wsum, 1.0, 1e-14);
            EXPECT_LT((s.lift.position(p, x) - Eigen::Map<const Vec3>(g.positions.data() + 3 * p)).norm(), 1e-14);
        }
    }
}

TEST(ParticleContactSurface, RefreshOncePerTransferInEveryCopy) {
    MpmGrid g = mpm_test::grid_of(mpm_test::random_particles(6, -0.2, 0.2, 2), mpm_test::solid_material(),
                                  config_of(MpmScheme::Cdpi, 0.1), 1e-4);
    const StateLayout layout = layout_for(g);
    ContactSurface s = make_particle_contact_surface(g, layout);
    // Before any transfer: rows exist, all empty.
    EXPECT_TRUE(s.lift.refresh(s.lift));
    EXPECT_EQ(s.lift.row_starts, std::vector<std::int32_t>(7, 0));
    EXPECT_FALSE(s.lift.refresh(s.lift));

    transfer(g);
    Lift copy = s.lift;  // made before the copy saw this transfer
    EXPECT_TRUE(s.lift.refresh(s.lift));
    EXPECT_FALSE(s.lift.refresh(s.lift));
    EXPECT_TRUE(copy.refresh(copy));  // its rows are its own
    EXPECT_EQ(copy.entries.size(), s.lift.entries.size());
    EXPECT_FALSE(copy.refresh(copy));

    // A copy taken after the rows were built carries them and their stamp.
    Lift later = s.lift;
    EXPECT_FALSE(later.refresh(later));

    // The next step's particles reach other nodes: every copy rebuilds.
    for (double& v : g.positions) v += 0.037;
    rebuild_cdpi_grid(g);
    transfer(g);
    // The surface is not made again. The lifts notice the new transfer through the grid they were
    // made from.
    for (Lift* l : {&s.lift, &copy, &later}) {
        EXPECT_TRUE(l->refresh(*l));
        const Eigen::VectorXd x = nodes_at_rest(g);
        for (int p = 0; p < g.particle_count; ++p)
            EXPECT_LT((l->position(p, x) - Eigen::Map<const Vec3>(g.positions.data() + 3 * p)).norm(), 1e-14);
    }
}

TEST(ParticleContactSurface, MoreThan27NodesIsReported) {
    MpmGrid g = mpm_test::grid_of(mpm_test::random_particles(3, -0.2, 0.2, 5), mpm_test::solid_material(),
                                  config_of(MpmScheme::Cdpi, 0.1), 1e-4);
    // Particle 1's domain spans two cells per axis: up to 64 nodes.
    for (int a = 0; a < 3; ++a) g.domains[9 + 4 * a] = 0.15;
    rebuild_cdpi_grid(g);
    transfer(g);
    const StateLayout layout = layout_for(g);
    ContactSurface s = make_particle_contact_surface(g, layout);
    // The limit is enforced when the rows are built, so making the surface succeeds and refresh
    // throws, naming the particle.
    EXPECT_EQ(message_of([&] { s.lift.refresh(s.lift); }),
              "MPM contact lift: particle 1 touches more than 27 grid nodes (its domain spans more than one cell per "
              "axis)");
}

TEST(ParticleContactSurface, ModuleAppendsTheSurface) {
    WorldConfig cfg;
    World world = make_world(cfg);
    const Entity body = mpm::add_mpm_particles(world, mpm_test::particle_block(2, 2, 2, 0.05, {0.0, 0.0, 0.5}),
                                               mpm_test::solid_material(), mpm_test::cdpi_config(), 1.25e-4, 0.0);
    world.step();
    const SurfaceRegistry* surfaces = world.simulator_data()->find<SurfaceRegistry>();
    ASSERT_NE(surfaces, nullptr);
    ASSERT_EQ(surfaces->size(), 1u);
    const ContactSurface& s = surfaces->front();
    EXPECT_EQ(s.owner, body);
    EXPECT_EQ(s.mesh.V.rows(), 8);
    // Equality holds because the expected value uses the same formula: the cube root of 1.25e-4 is
    // 0.05, and half of that is 0.025.
    EXPECT_EQ(s.contact_offset, 0.5 * std::cbrt(1.25e-4));
}

}  // namespace
}  // namespace quoril
