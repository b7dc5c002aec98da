/*
 * Checks how a list of contact surfaces is packed into one set of arrays with surface-local
 * indices shifted into the packed numbering. Two small meshes, a triangle with 3 vertices and a
 * square with 4, go through `stack_contact_surfaces`, and the results are compared with the inputs
 * and with hand-computed areas. Vertices keep the input order, so a surface's shift is the number
 * of vertices before it.
 */
#include <gtest/gtest.h>

#include "contact/stacked_contact_surface.hpp"
#include "contact_test_util.hpp"

namespace quoril::contact {
namespace {

using test::edges;
using test::error_of;
using test::faces;

ContactSurface triangle_surface(double offset) {
    ContactSurface s;
    s.mesh.V.resize(3, 3);
    s.mesh.V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    s.mesh.E = edges({{0, 1}, {1, 2}, {2, 0}});
    s.mesh.F = faces({{0, 1, 2}});
    s.contact_offset = offset;
    return s;
}

ContactSurface square_surface(double offset) {
    ContactSurface s;
    s.mesh.V.resize(4, 3);
    s.mesh.V << 0, 0, 1, 2, 0, 1, 2, 2, 1, 0, 2, 1;
    s.mesh.E = edges({{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}});
    s.mesh.F = faces({{0, 1, 2}, {0, 2, 3}});
    s.contact_offset = offset;
    return s;
}

TEST(StackedContactSurface, ConcatenatesWithShiftedIndices) {
    const std::vector<ContactSurface> in = {triangle_surface(0.01), square_surface(0.02)};
    const StackedContactSurface st = stack_contact_surfaces(in);
    ASSERT_EQ(st.V.rows(), 7);
    EXPECT_EQ(st.V.topRows(3), in[0].mesh.V);
    EXPECT_EQ(st.V.bottomRows(4), in[1].mesh.V);
    ASSERT_EQ(st.E.rows(), 8);
    EXPECT_EQ(st.E.topRows(3), in[0].mesh.E);
    // The triangle's 3 vertices come first, so the square's edge {0, 2} must read {3, 5} in the
    // stack.
    EXPECT_EQ(st.E.bottomRows(5), (in[1].mesh.E.array() + 3).matrix());
    ASSERT_EQ(st.F.rows(), 3);
    EXPECT_EQ(st.F.bottomRows(2), (in[1].mesh.F.array() + 3).matrix());
    EXPECT_EQ(st.vertex_surface, (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(st.surface_offsets, (std::vector<double>{0.01, 0.02}));
    // Neither input sets `vertex_area`, so no areas are derived and the stacked vector stays
    // empty.
    EXPECT_EQ(st.vertex_area.size(), 0);
}

TEST(StackedContactSurface, VertexAreaOfOneSurfaceDerivesTheOthers) {
    std::vector<ContactSurface> in = {square_surface(0.0), triangle_surface(0.0)};
    in[1].vertex_area = Eigen::Vector3d(7, 8, 9);
    const StackedContactSurface st = stack_contact_surfaces(in);
    ASSERT_EQ(st.vertex_area.size(), 7);
    // Square of side 2 split along 0-2: corners 0 and 2 touch both faces.
    const double third = 2.0 / 3.0;
    // Each half of the square has area 2 and gives 2/3 to each of its corners. Corners 0 and 2
    // collect 4/3, the others 2/3, and the sum is 4, the area of the square.
    EXPECT_DOUBLE_EQ(st.vertex_area[0], 2 * third);
    EXPECT_DOUBLE_EQ(st.vertex_area[1], third);
    EXPECT_DOUBLE_EQ(st.vertex_area[2], 2 * third);
    EXPECT_DOUBLE_EQ(st.vertex_area[3], third);
    EXPECT_EQ(st.vertex_area.tail(3), Eigen::Vector3d(7, 8, 9));
}

TEST(StackedContactSurface, ErrorsNameSurfaceLocalVertices) {
    std::vector<ContactSurface> in = {square_surface(0.0), triangle_surface(0.0), triangle_surface(0.0)};
    in[0].vertex_area = Eigen::Vector4d::Ones();
    // A stray fourth vertex on the third surface is its local vertex 3.
    in[2].mesh.V.conservativeResize(4, 3);
    // The resize keeps the old rows but leaves the new one uninitialised, so it is filled here.
    // The message must say 3, not the stacked index 4 + 3 + 3 = 10.
    in[2].mesh.V.row(3) << 5, 5, 5;
    EXPECT_EQ(error_of([&] { stack_contact_surfaces(in); }),
              "rest_area_weights: vertex 3 has no incident face or edge, so it has no area to derive: drop "
              "unreferenced mesh vertices, or set the surface's `vertex_area` for a surface of bare points");
}

TEST(StackedContactSurface, EmptyListGivesEmptyRecord) {
    const StackedContactSurface st = stack_contact_surfaces(std::span<const ContactSurface>());
    EXPECT_EQ(st.V.rows(), 0);
    EXPECT_EQ(st.E.rows(), 0);
    EXPECT_EQ(st.F.rows(), 0);
    EXPECT_TRUE(st.vertex_surface.empty());
    EXPECT_TRUE(st.surface_offsets.empty());
}

}  // namespace
}  // namespace quoril::contact
