// Contact surfaces of subspace bodies: geometry from the body's own elements,
// lifts through the basis, stamps, order, and the refusal of other kinds.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/surface_registry.hpp"
#include "fem/elastic_group.hpp"
#include "subspace/subspace_contact_surface.hpp"
#include "subspace/subspace_module_support.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

// The module initialised with a SurfaceRegistry published, as the simulator does.
struct PublishedSurfaces {
    // Declared before built, so it is destroyed after it: the address published below stays valid
    // for as long as the module exists.
    SurfaceRegistry surfaces;
    std::unique_ptr<BuiltModule> built;

    explicit PublishedSurfaces(World& world) {
        built = std::make_unique<BuiltModule>(world, false);
        // The registry has to be in the published set before initialize receives that set, since
        // the surfaces are expected right after construction.
        built->published.publish<SurfaceRegistry>(&surfaces);
        built->module.initialize(world.registry, world.config, built->layout, built->published);
    }
};

TEST(SubspaceContactSurface, OneSurfacePerBodyHandlesFirstThenGroups) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = two_hexes();
    const TetMesh tet = unit_tet();
    const Entity g0 = subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    // The handles body is added second, so the expected order, handles first, differs from the
    // order of creation.
    const Entity h = add_body_any_rank(world, hex, snh(), 1000.0, handles_basis(hex.vertices, 2));
    const Entity g1 = subspace::add_tet_body(world, tet, snh(), 1000.0, translation_basis(tet.vertices));
    const Entity g2 = add_body_any_rank(world, hex, snh(), 1000.0, modal_basis(hex.vertices, 5));
    PublishedSurfaces p(world);
    const SubspaceModuleData& d = p.built->module.data();
    ASSERT_EQ(p.surfaces.size(), 4u);
    // Handles first, then the r = 3 group (g0, g1), then the r = 5 group.
    const std::vector<Entity> owners = {h, g0, g1, g2};
    // The position k in the registry follows the dof layout and not creation: h, the second body
    // added, comes out at index 0.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(p.surfaces[k].owner, owners[k]) << k;

    const ContactSurface& hs = p.surfaces[0];
    EXPECT_EQ(hs.parent_block_id, d.affine_block);
    // One handle owns 12 coordinates, so the lift's node here is a handle and not a mesh vertex.
    EXPECT_EQ(hs.lift.dofs_per_node, 12);
    EXPECT_EQ(hs.lift.dof_offset, d.affine_offset);
    ASSERT_EQ(hs.lift.num_points, 12);  // every node of two hexes is on the boundary
    for (std::int32_t j = 0; j < 12; ++j) {
        // Each point carries two entries, one per handle of the body, at consecutive handle
        // indices. Index 1 in handle_base is h, the second body added.
        ASSERT_EQ(hs.lift.row_end(j) - hs.lift.row_begin(j), 2);
        EXPECT_EQ(hs.lift.entries[static_cast<std::size_t>(hs.lift.row_begin(j))].node, d.handle_base[1]);
        EXPECT_EQ(hs.lift.entries[static_cast<std::size_t>(hs.lift.row_begin(j)) + 1].node, d.handle_base[1] + 1);
    }

    const ContactSurface& a = p.surfaces[1];
    const ContactSurface& b = p.surfaces[2];
    EXPECT_EQ(a.parent_block_id, d.groups[0].block);
    EXPECT_EQ(b.parent_block_id, d.groups[0].block);
    // Bodies of equal rank share one block and one offset, so only body_row tells them apart: all
    // 12 points of g0 carry row 0, all 4 points of g1 row 1.
    EXPECT_EQ(a.lift.dof_offset, b.lift.dof_offset);
    EXPECT_EQ(a.lift.dofs_per_node, 3);
    EXPECT_EQ(a.lift.body_row, std::vector<std::int32_t>(12, 0));
    EXPECT_EQ(b.lift.body_row, std::vector<std::int32_t>(4, 1));
    EXPECT_EQ(p.surfaces[3].parent_block_id, d.groups[1].block);
    EXPECT_EQ(p.surfaces[3].lift.dofs_per_node, 5);

    // A single tet: 4 vertices and 4 triangles; two hexes: 12 vertices and 20 triangles.
    EXPECT_EQ(b.mesh.V.rows(), 4);
    // The face shared by the two hexes is interior and drops out: 2 * 6 - 2 = 10 quads, each cut
    // into two triangles, give the 20 expected for a.
    EXPECT_EQ(b.mesh.F.rows(), 4);
    EXPECT_EQ(b.mesh.E.rows(), 6);
    EXPECT_EQ(a.mesh.F.rows(), 20);
    // position reads the global state vector, so this is sized for all dofs of the layout and not
    // for one body.
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(p.built->layout.num_dofs());
    for (const ContactSurface& s : p.surfaces) {
        EXPECT_EQ(s.vertex_area.size(), 0);
        EXPECT_EQ(s.contact_offset, 0.0);
        EXPECT_FALSE(s.affine);
        EXPECT_TRUE(s.deformable());
        for (std::int32_t j = 0; j < s.lift.num_points; ++j) {
            // At z = 0 every vertex sits at its rest position, its row of V.
            EXPECT_EQ(s.lift.vertex_const[static_cast<std::size_t>(j)], s.mesh.V.row(j).transpose());
            EXPECT_LT((s.lift.position(j, zero) - s.mesh.V.row(j).transpose()).norm(), 1e-14);
        }
    }
}

TEST(SubspaceContactSurface, SingleHexBoundaryAndNoRegistryMeansNoSurfaces) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    PublishedSurfaces p(world);
    ASSERT_EQ(p.surfaces.size(), 1u);
    EXPECT_EQ(p.surfaces[0].mesh.V.rows(), 8);
    // Six quads give 12 triangles, and with each edge shared by two triangles there are 12 * 3 / 2
    // = 18 edges, face diagonals included.
    EXPECT_EQ(p.surfaces[0].mesh.F.rows(), 12);
    EXPECT_EQ(p.surfaces[0].mesh.E.rows(), 18);
    BuiltModule without(world);  // no SurfaceRegistry published: nothing to do, nothing raised
    EXPECT_EQ(without.published.find<SurfaceRegistry>(), nullptr);
}

TEST(SubspaceContactSurface, OtherElementKindsAreRefused) {
    World world = make_world(WorldConfig{});
    const HexMesh hex = unit_cube_hex();
    subspace::add_hex_body(world, hex, snh(), 1000.0, translation_basis(hex.vertices));
    BuiltModule built(world);
    SubspaceModuleData& d = built.module.data();
    // The group is swapped after the module has been built, so the refusal comes from the surface
    // builder itself. The new group holds no elements: its kind alone decides.
    d.runtimes[0]->elastic_group = make_elastic_group_tet_p2(0, 0);
    expect_throw_message<std::runtime_error>(
        [&] { subspace::make_subspace_contact_surface(d, {0}); },
        "subspace: a contact surface needs a Q1 hex or P1 tet body, got elastic_tet_p2_stable_neohookean");
}

}  // namespace
}  // namespace quoril::test
