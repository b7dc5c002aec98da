// Creating embedded solids: the components they carry, the refused inputs
// (which leave the world as it was) and the read-backs.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/simulator_factory.hpp"
#include "embedded/embedded_api.hpp"
#include "embedded_test_support.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

using embedded::add_embedded_solid;
using embedded::VoxelGridConfig;

// Feeds the same ball in through a row-major detour, then reads the components back and compares
// them exactly, not within a tolerance. The rest nodes and hexes must be the voxel mesh's own,
// while V0 and F must be the input surface untouched. For the Linear order no nodes are added, so
// the prolongation's hex node count equals the voxel mesh's node count.
TEST(AddEmbeddedSolid, LinearBodyCarriesTheVoxelMeshAndTheSurface) {
    World world = make_world(WorldConfig{});
    const Surface s = icosphere({0.1, 0.0, 0.0}, 0.3, 1);
    // A row-major copy of the same input: read by row and column alike.
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> V_rows = s.V;
    const VertexMatrix V = V_rows;
    // Taken just before the call, so the check below pins the whole creation to a single increment
    // of the stamp, however many components the body receives.
    const std::uint64_t stamp = structure_stamp(world.registry);
    const Entity body = add_embedded_solid(world, V, s.F, {0.1, {}, 0}, soft_material(), 1000.0,
                                           ElementOrder::Linear, -0.0);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    const EmbeddedSurface& es = world.registry.get<EmbeddedSurface>(body);
    const VoxelMesh& mesh = *es.voxel_mesh;
    EXPECT_EQ(world.registry.get<RestPositions>(body).value, mesh.nodes);
    EXPECT_EQ(world.registry.get<HexElements>(body).value, mesh.hexes);
    EXPECT_EQ(es.voxel_size, 0.1);
    EXPECT_EQ(es.V0, RowMatX3d(s.V));
    EXPECT_EQ(es.F, RowMatX3i(s.F));
    // Compares addresses, not contents: the lookup must be the cell index inside this body's voxel
    // mesh, so a separate copy with equal entries would fail.
    EXPECT_EQ(es.coord_to_elem.get(), &mesh.cell_index);
    EXPECT_EQ(es.order, ElementOrder::Linear);
    EXPECT_EQ(es.prolongation->hex_node_count, mesh.nodes.rows());
    EXPECT_TRUE(world.registry.all_of<EmbeddedBodyTag>(body));
    const double mu = world.registry.get<FrictionCoefficient>(body).value;
    // This holds for -0.0 as well, since the two zeros compare equal; only the sign bit below
    // tells them apart. The same equality lets -0.0 pass the rule that friction must be >= 0.
    EXPECT_EQ(mu, 0.0);
    EXPECT_TRUE(std::signbit(mu));  // -0.0 stored unchanged
    EXPECT_EQ(embedded::surface_triangles(world, body), RowMatX3i(s.F));
}

// Both quadratic orders add nodes to the voxel corners, and the prolongation must count the
// promoted set. If it kept the corner count, nodal fields of the body's real length would not
// match it. A fresh world per order keeps the two bodies apart.
TEST(AddEmbeddedSolid, QuadraticBodiesUsePromotedNodes) {
    const Surface s = icosphere({0, 0, 0}, 0.3, 1);
    for (ElementOrder order : {ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity}) {
        World world = make_world(WorldConfig{});
        const Entity body = add_embedded_solid(world, s.V, s.F, {0.2, {}, 0}, soft_material(), 1000.0, order, 0.4);
        const EmbeddedSurface& es = world.registry.get<EmbeddedSurface>(body);
        const auto rest_rows = world.registry.get<RestPositions>(body).value.rows();
        // The voxel mesh keeps its corner nodes alone; the promoted nodes appear in the body's
        // rest positions, hence strictly more rows.
        EXPECT_GT(rest_rows, es.voxel_mesh->nodes.rows());
        EXPECT_EQ(es.prolongation->hex_node_count, rest_rows);
        EXPECT_EQ(es.prolongation->nodes_per_point, order == ElementOrder::Quadratic ? 27 : 20);
        EXPECT_EQ(world.registry.get<FrictionCoefficient>(body).value, 0.4);
    }
}

// Every refused call: its message, no new entity or component, the same
// stamp; the control body in the same world still falls afterwards.
TEST(AddEmbeddedSolid, BadInputTableLeavesTheWorldUnchanged) {
    World world = make_world(WorldConfig{});
    // This body must exist before the first snapshot: the checks below count exactly one BodyTag,
    // and its fall at the end shows that the world can still step after the refusals.
    const Entity control = fem::add_hex_solid(world, make_beam_hex_mesh({0.2, 0.2, 0.2}, {1, 1, 1}), soft_material(),
                                              1000.0);
    const Surface s = box_surface({0, 0, 0}, {1, 1, 1});
    VertexMatrix nan_v = s.V;
    nan_v(2, 0) = std::numeric_limits<double>::quiet_NaN();
    // Row 3 and value 99 come back in the expected message. The box has 8 vertices, so the valid
    // range is [0, 8).
    TriangleMatrix bad_f = s.F;
    bad_f(3, 1) = 99;
    const TriangleMatrix no_f(0, 3);
    TriangleMatrix inward_f = s.F;
    // Swapping two corners reverses a triangle: (a, b, c) becomes (a, c, b). Done to the whole
    // matrix, the surface stays closed and consistently wound but its signed volume becomes -1, so
    // the winding check is reached rather than the edge check.
    inward_f.col(1).swap(inward_f.col(2));
    // Dropping the last triangle leaves its three edges with one user each; the message names one
    // of them, edge (3, 5).
    const TriangleMatrix open_f = s.F.topRows(s.F.rows() - 1);
    auto fine = [](const Eigen::Vector3d&) { return 0.25; };
    // Answers for points with x up to 0.4 and throws beyond, so the exception can arise with the
    // sizing queries already under way. For 0.5 cells on this unit box, the centre x = 0.25 is
    // answered and x = 0.75 is refused.
    auto raising = [](const Eigen::Vector3d& p) -> double {
        if (p.x() > 0.4) throw std::domain_error("sizing field refuses this point");
        return 0.25;
    };
    // One refused call. The matrices are held by value so that each row carries its own altered
    // input, and `what` labels the row in failure output.
    struct Case {
        const char* what;
        VertexMatrix V;
        TriangleMatrix F;
        VoxelGridConfig grid;
        double density;
        ElementOrder order;
        double friction;
        std::string message;
    };
    // Each row spoils one argument and keeps the others valid, so the message shows which check
    // fired. NaN and infinite sizes differ: NaN > 0 is false, so NaN gets the "> 0" message, while
    // infinity passes that test and needs the separate finiteness check. The NaN sizing row
    // reports (0.25, 0.25, 0.25), the centre of the first 0.5 cell at the origin.
    const Case cases[] = {
        {"index", s.V, bad_f, {0.5, {}, 0}, 1000, ElementOrder::Linear, 0,
         "voxelize_trimesh: triangle 3 of F refers to vertex 99, outside [0, 8)"},
        {"NaN vertex", nan_v, s.F, {0.5, {}, 0}, 1000, ElementOrder::Linear, 0,
         "voxelize_trimesh: vertex 2 of V has a non-finite coordinate"},
        {"adaptive index", s.V, bad_f, {0.5, fine, 1}, 1000, ElementOrder::Linear, 0,
         "adaptive_voxelize_trimesh: triangle 3 of F refers to vertex 99, outside [0, 8)"},
        {"two columns", s.V.leftCols(2), s.F, {0.5, {}, 0}, 1000, ElementOrder::Linear, 0,
         "voxelize_trimesh: V must be Nx3 and F must be Nx3"},
        {"zero size", s.V, s.F, {0.0, {}, 0}, 1000, ElementOrder::Linear, 0,
         "embedded::add_embedded_solid: grid.base_voxel_size must be > 0"},
        {"negative size", s.V, s.F, {-0.5, {}, 0}, 1000, ElementOrder::Linear, 0,
         "embedded::add_embedded_solid: grid.base_voxel_size must be > 0"},
        {"NaN size", s.V, s.F, {std::nan(""), {}, 0}, 1000, ElementOrder::Linear, 0,
         "embedded::add_embedded_solid: grid.base_voxel_size must be > 0"},
        {"infinite size", s.V, s.F, {INFINITY, {}, 0}, 1000, ElementOrder::Linear, 0,
         "embedded::add_embedded_solid: grid.base_voxel_size must be finite"},
        {"negative friction", s.V, s.F, {0.5, {}, 0}, 1000, ElementOrder::Linear, -1.0,
         "embedded::add_embedded_solid: friction_mu must be >= 0"},
        {"NaN friction", s.V, s.F, {0.5, {}, 0}, 1000, ElementOrder::Linear, std::nan(""),
         "embedded::add_embedded_solid: friction_mu must be >= 0"},
        {"density", s.V, s.F, {0.5, {}, 0}, 0.0, ElementOrder::Linear, 0, "fem: a hex_q1 body needs a positive density"},
        {"negative max_level", s.V, s.F, {0.5, fine, -1}, 1000, ElementOrder::Linear, 0,
         "adaptive_voxelize_trimesh: max_level must be >= 0"},
        {"inward winding", s.V, inward_f, {0.5, {}, 0}, 1000, ElementOrder::Linear, 0,
         "embedded::add_embedded_solid: the surface encloses 1 m^3 with its normals pointing in (negative signed "
         "volume): its triangles wind inward; reverse each triangle's vertex order"},
        {"open surface", s.V, open_f, {0.5, {}, 0}, 1000, ElementOrder::Linear, 0,
         "embedded::add_embedded_solid: edge (3, 5) is used by 1 triangle; the surface must be closed and consistently "
         "wound, sharing every edge between exactly two triangles running along it in opposite directions"},
        {"NaN sizing", s.V, s.F, {0.5, [](const Eigen::Vector3d&) { return std::nan(""); }, 2}, 1000,
         ElementOrder::Linear, 0,
         "embedded::add_embedded_solid: sizing_field returned nan at (0.25, 0.25, 0.25); it must return a target "
         "edge length"},
    };
    // Compares a new snapshot with the earlier one, then looks at two storages directly. The
    // surface storage may be absent, because no embedded body has yet been made in this world, so
    // a null pointer passes as well as an empty storage.
    auto check_unchanged = [&](const WorldSnapshot& before, const char* what) {
        EXPECT_EQ(WorldSnapshot(world), before) << what;
        const Storage<EmbeddedSurface>* es = world.registry.find_storage<EmbeddedSurface>();
        EXPECT_TRUE(es == nullptr || es->empty()) << what;
        EXPECT_EQ(world.registry.storage<BodyTag>().size(), 1u) << what;
    };
    for (const Case& c : cases) {
        // Taken anew for each case, so a change is reported against the call that made it instead
        // of against a later one.
        const WorldSnapshot before(world);
        // A call that returns normally reaches ADD_FAILURE. An exception of another type is not
        // caught here and ends the test as a failure, so the type is checked along with the text.
        try {
            add_embedded_solid(world, c.V, c.F, c.grid, soft_material(), c.density, c.order, c.friction);
            ADD_FAILURE() << c.what;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
        check_unchanged(before, c.what);
    }
    // Adaptive grids refuse the quadratic orders, naming both options.
    for (ElementOrder order : {ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity}) {
        const WorldSnapshot before(world);
        try {
            // The grid and the order are each valid alone: the same sizing function is used
            // elsewhere with Linear, and quadratic bodies work on a uniform grid. Only the pair is
            // refused, so the message has to mention both arguments.
            add_embedded_solid(world, s.V, s.F, {0.5, fine, 1}, soft_material(), 1000.0, order);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("sizing_field"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("order"), std::string::npos);
        }
        check_unchanged(before, "adaptive quadratic");
    }
    {
        const WorldSnapshot before(world);
        // The caller's own exception must come out with its type kept. A std::domain_error is not
        // a std::invalid_argument, so wrapping it in the module's usual refusal would fail here.
        EXPECT_THROW(add_embedded_solid(world, s.V, s.F, {0.5, raising, 2}, soft_material(), 1000.0),
                     std::domain_error);
        check_unchanged(before, "raising sizing field");
        try {
            // An empty F has no bad index and no open edge, so it is refused later, once the
            // voxelization has given no cells. That outcome is a std::runtime_error, unlike the
            // argument checks above.
            add_embedded_solid(world, s.V, no_f, {0.5, {}, 0}, soft_material(), 1000.0);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "embedded::add_embedded_solid: voxelization produced zero hex cells (try a smaller "
                         "base_voxel_size)");
        }
        check_unchanged(before, "zero cells");
    }
    const double z0 = world.registry.get<Positions>(control).value.col(2).mean();
    world.step();
    world.step();
    // Nothing holds the control body up, so its mean height must drop by more than 1e-4 in two
    // steps; a world left unable to step would keep it at z0.
    EXPECT_LT(world.registry.get<Positions>(control).value.col(2).mean(), z0 - 1e-4);
}

// An inward-wound surface was only warned about; it is refused now (see the refusal table above).
TEST(AddEmbeddedSolid, WarningsOfZeroCellsAndClampedVertices) {
    World world = make_world(WorldConfig{});
    {
        LogCapture log;
        const Surface s = box_surface({0.1, 0.1, 0.1}, {0.9, 0.9, 0.9});
        add_embedded_solid(world, s.V, s.F, {0.2, {}, 0}, soft_material(), 1000.0);
        // The good box logs nothing. This also makes the next comparison exact, since the capture
        // goes on collecting and its whole text must then be the one warning from the refused
        // call.
        EXPECT_EQ(log.text(), "");
        EXPECT_THROW(add_embedded_solid(world, s.V, TriangleMatrix(0, 3), {0.2, {}, 0}, soft_material(), 1000.0),
                     std::runtime_error);
        EXPECT_EQ(log.text(),
                  "[warning] [embedded] voxelization produced zero cells \u2014 voxel size (0.2) may be larger than the "
                  "input mesh\n");
    }
    {
        // A stray vertex no voxel holds is clamped onto the nearest hex.
        Surface s = box_surface({0.1, 0.1, 0.1}, {0.9, 0.9, 0.9});
        // Keeps the first eight rows; the new ninth row is uninitialized until the next line fills
        // it. No triangle uses vertex 8, so the box stays closed and passes the surface checks,
        // yet the vertex still needs a prolongation row.
        s.V.conservativeResize(9, 3);
        s.V.row(8) << 3.0, 0.5, 0.5;
        LogCapture log;
        add_embedded_solid(world, s.V, s.F, {0.2, {}, 0}, soft_material(), 1000.0);
        EXPECT_EQ(log.text(), "[warning] [embedded] 1 boundary vertices clamped to nearest hex\n");
    }
}

TEST(EmbeddedReadBacks, PlainFemBodiesAndFieldLengths) {
    World world = make_world(WorldConfig{});
    const Entity solid = fem::add_hex_solid(world, make_beam_hex_mesh({1, 1, 1}, {1, 1, 1}), soft_material(), 1000.0);
    // A body without an embedded surface reads back as empty instead of throwing, and so does an
    // entity id that was never created. Even a field of the right length for this one-cell solid,
    // 8 values, gives an empty result.
    EXPECT_EQ(embedded::read_embedded_surface(world, solid).rows(), 0);
    EXPECT_EQ(embedded::surface_triangles(world, solid).rows(), 0);
    EXPECT_EQ(embedded::prolong_nodal_field(world, solid, Eigen::VectorXd::Ones(8)).size(), 0);
    EXPECT_EQ(embedded::read_embedded_surface(world, Entity{12345}).rows(), 0);

    const Surface s = icosphere({0, 0, 0}, 0.3, 1);
    const Entity body = add_embedded_solid(world, s.V, s.F, {0.2, {}, 0}, soft_material(), 1000.0);
    const auto n = world.registry.get<RestPositions>(body).value.rows();
    const Eigen::VectorXd ones = embedded::prolong_nodal_field(world, body, Eigen::VectorXd::Ones(n));
    ASSERT_EQ(ones.size(), s.V.rows());
    // Interpolation weights must sum to 1 at each surface vertex, so a constant field of ones
    // comes back as ones up to rounding.
    EXPECT_LT((ones.array() - 1.0).abs().maxCoeff(), 1e-14);
    try {
        // One value too many must be refused: the length has to match the node count exactly, and
        // the message reports both numbers.
        embedded::prolong_nodal_field(world, body, Eigen::VectorXd::Ones(n + 1));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "embedded::prolong_nodal_field: nodal field length (" + std::to_string(n + 1) +
                                             ") must equal the hex-node count (" + std::to_string(n) + ")");
    }
}

}  // namespace
}  // namespace quoril::test
