/*
 * Checks the state of a default contact surface, what the constructor takes over, and the two
 * questions the surface answers about itself. Whether it is deformable depends on its lift, and
 * whether its owner is null depends on the index bits of the entity.
 */
#include <gtest/gtest.h>

#include "geometry/contact_surface.hpp"

namespace quoril {
namespace {

TEST(ContactSurface, DefaultsAreUnsetAndStatic) {
    const ContactSurface s;
    EXPECT_EQ(s.parent_block_id, -1);
    EXPECT_EQ(s.owner, null_entity);
    EXPECT_TRUE(s.owner_is_null());
    EXPECT_FALSE(s.affine);
    EXPECT_EQ(s.contact_offset, 0.0);
    EXPECT_EQ(s.vertex_area.size(), 0);
    EXPECT_EQ(s.lift.num_points, 0);
    EXPECT_EQ(s.mesh.V.rows(), 0);
    EXPECT_EQ(s.mesh.E.rows(), 0);
    EXPECT_EQ(s.mesh.F.rows(), 0);
    EXPECT_FALSE(s.deformable());
}

TEST(ContactSurface, ConstructorTakesMeshAndLift) {
    SurfaceMesh mesh;
    mesh.V.resize(3, 3);
    mesh.V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    mesh.F.resize(1, 3);
    mesh.F << 0, 1, 2;
    mesh.E.resize(3, 2);
    mesh.E << 0, 1, 0, 2, 1, 2;
    // The lift gets its point count from the three listed nodes and its dof offset from the second
    // argument.
    const ContactSurface s(mesh, identity_lift({4, 5, 6}, 3));
    EXPECT_EQ(s.mesh.V, mesh.V);
    EXPECT_EQ(s.mesh.F, mesh.F);
    EXPECT_EQ(s.lift.num_points, 3);
    EXPECT_EQ(s.lift.dof_offset, 3);
    EXPECT_EQ(s.parent_block_id, -1);
    EXPECT_TRUE(s.owner_is_null());
    EXPECT_TRUE(s.deformable());
}

TEST(ContactSurface, DeformableWhenPointsFollowDofs) {
    struct Case {
        const char* name;
        Lift lift;
        bool deformable;
    };
    Lift static_lift;
    static_lift.num_points = 2;
    // Equal row starts give both points an empty range of entries, so they follow no node and stay
    // at their constant positions.
    static_lift.row_starts = {0, 0, 0};
    static_lift.vertex_const = {{0, 0, 0}, {1, 0, 0}};
    Lift dense;
    dense.num_points = 1;
    dense.dofs_per_node = 4;
    // This point is driven by a 3 x 4 block, one column per dof, and has no node entries, so
    // looking at entries alone would miss it.
    dense.dense.push_back(Eigen::Matrix<double, 3, Eigen::Dynamic>::Ones(3, 4));
    dense.body_row = {0};
    Lift refreshing;
    // A refresh callback is enough to count as deformable, even with zero points and a callback
    // that returns false.
    refreshing.refresh = [](Lift&) { return false; };
    const Case cases[] = {
        {"static", static_lift, false},
        {"identity", identity_lift({0, 1}, 0), true},
        {"dense", dense, true},
        {"refreshing", refreshing, true},
    };
    for (const auto& c : cases) {
        ContactSurface s;
        s.lift = c.lift;
        EXPECT_EQ(s.deformable(), c.deformable) << c.name;
    }
}

TEST(ContactSurface, OwnerNullByIndexBits) {
    ContactSurface s;
    s.owner = make_entity(3, 1);
    // Index 3 leaves some index bits clear, so this is a real owner.
    EXPECT_FALSE(s.owner_is_null());
    s.owner = make_entity(entity_index_mask, 5);  // any version with all index bits set
    EXPECT_TRUE(s.owner_is_null());
}

}  // namespace
}  // namespace quoril
