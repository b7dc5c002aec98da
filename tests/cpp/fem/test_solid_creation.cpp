/*
 * Checks what creating a hex or tet solid leaves in a world's registry and which inputs are
 * refused. The early tests build a body and read its components back by entity: element type, node
 * arrays, material grid, mass tag and friction. A long table then sends bad arguments through one
 * shared world, comparing each message and confirming that entity count, structure stamp and
 * storage sizes stay put. The last two tests take shapes that creation accepts but a time step may
 * fail to factor, and resolve the body's FactorizationNote on demand to see which element it names
 * and what cure it offers. Every test makes its own world, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <limits>

#include <fmt/format.h>

#include "core/factorization_note.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

// Both values go in as bad vertex coordinates, densities and friction values. NaN matters as a
// separate case because it compares false with everything, so a plain "less than zero" check would
// let it through.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// The defaults are tested here as much as the arguments: a call with only mesh, material and
// density gives linear elements, no LumpedMass tag, zero friction and an empty pin list. The
// expected mu of 1e4 is what snh() supplies when called without arguments.
TEST(SolidCreation, LinearHexCarriesEveryComponent) {
    World world = make_bare_world();
    const HexMesh m = unit_cube_hex();
    const Entity e = fem::add_hex_solid(world, m, snh(), 1000.0);
    const Registry& r = world.registry;
    EXPECT_EQ(r.get<RestPositions>(e).value, m.vertices);
    EXPECT_EQ(r.get<Positions>(e).value, m.vertices);
    EXPECT_TRUE(r.get<Velocities>(e).value.isZero());
    // isZero also holds for a matrix with no rows, so the row count is what shows that all eight
    // nodes received a velocity.
    EXPECT_EQ(r.get<Velocities>(e).value.rows(), 8);
    EXPECT_EQ(r.get<HexElements>(e).value, m.hexes);
    EXPECT_EQ(r.get<Density>(e).value, 1000.0);
    EXPECT_EQ(r.get<BodyMaterialModel>(e).value, 0);
    EXPECT_TRUE(r.get<PinnedNode>(e).value.empty());
    EXPECT_FALSE(r.all_of<LumpedMass>(e));
    EXPECT_TRUE(r.all_of<BodyTag>(e));
    EXPECT_EQ(r.get<FrictionCoefficient>(e).value, 0.0);
    EXPECT_EQ(r.get<GridField<LameParams>>(e).values.size(), 1u);
    EXPECT_EQ(r.get<GridField<LameParams>>(e).values[0].mu, 1e4);
    // The extra parentheses are needed because the preprocessor would otherwise split the template
    // argument list at its commas and hand the macro too many arguments.
    EXPECT_FALSE((r.any_of<TetElements, TetP2Elements, HexQ2Elements, HexQ2SerendipityElements>(e)));
}

// Node counts show that nodes on a shared face are merged. One quadratic hex has 3*3*3 = 27 nodes
// and one serendipity hex 8 corners + 12 edge nodes = 20. Two hexes joined at a face share 9 nodes
// in the first case, 2*27 - 9 = 45, and 4 corners + 4 edge nodes in the second, 2*20 - 8 = 32.
TEST(SolidCreation, OrdersPickElementComponentAndNodeCount) {
    World world = make_bare_world();
    const HexMesh one = unit_cube_hex();
    const HexMesh two = test::two_hexes();
    const Entity q2 = fem::add_hex_solid(world, one, snh(), 1.0, ElementOrder::Quadratic);
    const Entity s = fem::add_hex_solid(world, one, snh(), 1.0, ElementOrder::QuadraticSerendipity);
    const Entity q2b = fem::add_hex_solid(world, two, snh(), 1.0, ElementOrder::Quadratic);
    const Entity sb = fem::add_hex_solid(world, two, snh(), 1.0, ElementOrder::QuadraticSerendipity);
    const Entity t2 = fem::add_tet_solid(world, unit_tet(), snh(), 1.0, ElementOrder::Quadratic);
    const Registry& r = world.registry;
    EXPECT_EQ(r.get<HexQ2Elements>(q2).value.rows(), 1);
    EXPECT_EQ(r.get<RestPositions>(q2).value.rows(), 27);
    EXPECT_EQ(r.get<HexQ2SerendipityElements>(s).value.rows(), 1);
    EXPECT_EQ(r.get<Positions>(s).value.rows(), 20);
    EXPECT_EQ(r.get<RestPositions>(q2b).value.rows(), 45);
    EXPECT_EQ(r.get<RestPositions>(sb).value.rows(), 32);
    EXPECT_EQ(r.get<Velocities>(sb).value.rows(), 32);
    // This has to be an ASSERT, since the loop below reads row 0 and must not run if the matrix
    // has no row.
    ASSERT_EQ(r.get<TetP2Elements>(t2).value.rows(), 1);
    // A lone tet has 4 corners and 6 edge nodes, so its ten entries are expected to be simply 0 to
    // 9, corners and added nodes numbered without gaps.
    for (int a = 0; a < 10; ++a) EXPECT_EQ(r.get<TetP2Elements>(t2).value(0, a), a);
    EXPECT_FALSE(r.all_of<HexElements>(q2));
}

// The material's class alone decides the integer model id and the type of the parameter grid.
// ARAP, Corotational, NeohookeanBW and QuadraticVolume get different ids though they take the same
// LameParams, so the id is what tells them apart. These numbers are a contract: renumbering the
// models breaks this test.
TEST(SolidCreation, MaterialClassStampsModelAndGrid) {
    World world = make_bare_world();
    const HexMesh m = unit_cube_hex();
    const Entity f = fem::add_hex_solid(world, m, StableFung(FungParams{1, 2, 3, 4}), 1.0);
    const Entity a = fem::add_hex_solid(world, m, ARAP(LameParams{5, 6}), 1.0);
    const Entity c = fem::add_tet_solid(world, unit_tet(), Corotational(LameParams{5, 6}), 1.0);
    const Entity b = fem::add_tet_solid(world, unit_tet(), NeohookeanBW(LameParams{5, 6}), 1.0);
    const Entity q = fem::add_tet_solid(world, unit_tet(), QuadraticVolume(LameParams{5, 6}), 1.0);
    const Registry& r = world.registry;
    EXPECT_EQ(r.get<BodyMaterialModel>(f).value, 2);
    EXPECT_TRUE(r.all_of<GridField<FungParams>>(f));
    EXPECT_FALSE(r.all_of<GridField<LameParams>>(f));
    // The four Fung parameters are all different, so reading 4 back as gamma also shows that they
    // were not swapped on the way.
    EXPECT_EQ(r.get<GridField<FungParams>>(f).values[0].gamma, 4.0);
    EXPECT_EQ(r.get<BodyMaterialModel>(a).value, 4);
    EXPECT_TRUE(r.all_of<GridField<LameParams>>(a));
    EXPECT_EQ(r.get<BodyMaterialModel>(c).value, 1);
    EXPECT_EQ(r.get<BodyMaterialModel>(b).value, 3);
    EXPECT_EQ(r.get<BodyMaterialModel>(q).value, 5);
}

TEST(SolidCreation, LumpedMassTagAndFriction) {
    World world = make_bare_world();
    // The sixth argument is false for lumped mass. Leaving it out, as the first test does, gives a
    // body without the LumpedMass tag.
    const Entity e = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0, ElementOrder::Linear, false, 0.3);
    EXPECT_TRUE(world.registry.all_of<LumpedMass>(e));
    EXPECT_EQ(world.registry.get<FrictionCoefficient>(e).value, 0.3);
}

TEST(SolidCreation, CopiesTheMeshAndTheGrid) {
    World world = make_bare_world();
    HexMesh m = unit_cube_hex();
    StableNeoHookean mat = snh();
    const Entity e = fem::add_hex_solid(world, m, mat, 1.0);
    // The caller's mesh and material are changed only after the body exists. If the registry
    // shared storage with either, the 42 or the -1 would show up in the checks below.
    m.vertices(0, 0) = 42.0;
    mat.field.values[0].mu = -1.0;
    EXPECT_EQ(world.registry.get<RestPositions>(e).value(0, 0), 0.0);
    EXPECT_EQ(world.registry.get<GridField<LameParams>>(e).values[0].mu, 1e4);
}

TEST(SolidCreation, EntitiesAdvanceTheStructureStamp) {
    World world = make_bare_world();
    const std::uint64_t before = structure_stamp(world.registry);
    fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    // A body carries many components, yet adding it moves the stamp by exactly one, so the stamp
    // counts bodies added here and not component writes.
    EXPECT_EQ(structure_stamp(world.registry), before + 1);
}

// Failures are reported in argument order and leave the world as it was.
TEST(SolidCreation, ArgumentErrorsInOrderLeaveWorldUnchanged) {
    HexMesh bad_index = unit_cube_hex();
    // The cube has vertices 0 to 7, so 8 is the smallest index that is out of range and catches an
    // off-by-one in the bound.
    bad_index.hexes(0, 5) = 8;
    HexMesh negative_index = unit_cube_hex();
    negative_index.hexes(0, 0) = -1;
    HexMesh nonfinite = unit_cube_hex();
    nonfinite.vertices(3, 1) = nan_value;
    HexMesh vertices_only = unit_cube_hex();
    // Vertices stay and only the elements go, which separates "no elements" from a mesh that is
    // empty altogether.
    vertices_only.hexes.resize(0, 8);
    TetMesh tet_bad_index = unit_tet();
    tet_bad_index.tets(0, 3) = 4;
    TetMesh tet_inf = unit_tet();
    tet_inf.vertices(0, 2) = inf_value;
    const HexMesh cube = unit_cube_hex();
    const TetMesh tet = unit_tet();
    // The cast makes an enumerator value that the creation functions must reject; a switch over
    // the known orders alone would fall through on it.
    const auto bad_order = static_cast<ElementOrder>(3);
    HexMesh mirrored = unit_cube_hex();
    mirrored.vertices.col(2) *= -1.0;  // corners 4..7 below corners 0..3
    HexMesh collapsed = unit_cube_hex();
    collapsed.vertices.col(2).setZero();
    // A cube whose top face is pushed through its bottom at one corner only:
    // positive volume, but inverted near that corner.
    HexMesh folded = unit_cube_hex();
    // Corner 6 moves from height 1 to -1, so at local coordinates x, y in [0, 1] the determinant
    // is 1 - 2xy. Its integral is 1 - 2/4 = 0.5, a positive volume, but near x = y = 1 it falls to
    // -1. Hence a volume check alone cannot catch this shape.
    folded.vertices.row(6) << 1.0, 1.0, -1.0;
    // Two tets, the second listed in mirrored order.
    TetMesh two_tets;
    two_tets.vertices.resize(5, 3);
    two_tets.vertices << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1;
    two_tets.tets.resize(2, 4);
    // The second tet runs 1, 3, 2, 4. Its edges from vertex 1 are (-1, 0, 1), (-1, 1, 0) and (0,
    // 1, 1), whose determinant is -2, giving the volume -2/6 = -0.333333 expected in the table.
    two_tets.tets << 0, 1, 2, 3, 1, 3, 2, 4;
    TetMesh flat = unit_tet();
    // Dropping the apex into the base plane gives a volume of exactly zero, which must be refused
    // just like a negative one.
    flat.vertices(3, 2) = 0.0;
    // Positive volumes too flat for any step: the apex 1e-12, 1e-100 or a
    // subnormal above the opposite face; a square 1e-100 high whose nodes are
    // listed from a grid (x, then y, then z).
    const auto sliver = [](double h) {
        // For this shape det J is h, the volume h/6 and the longest edge sqrt(2), so the measure
        // is h / 2.828. With h = 1e-12 that is 3.536e-13. The bound of 1.819e-12 is therefore
        // crossed at h = 5.145e-12, which is why the table uses 5.1e-12 and the accepted shapes
        // 5.2e-12.
        TetMesh m = unit_tet();
        m.vertices(3, 2) = h;
        return m;
    };
    // Here the volume and det J both equal h and the longest edge counts as 1, since face
    // diagonals are not edges of a hex. The measure is then h itself, so 1.8e-12 is refused and
    // 1.85e-12 taken.
    const auto flat_hex = [](double h) {
        HexMesh m = unit_cube_hex();
        m.vertices.resize(8, 3);
        m.vertices << 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, h, 1, 0, h, 0, 1, h, 1, 1, h;
        m.hexes.resize(1, 8);
        // The vertices above run in grid order while an element lists each face as a ring, so the
        // last two of each four are swapped. Listing them 0, 1, 2, 3 would cross the face over and
        // test a different error.
        m.hexes << 0, 1, 3, 2, 4, 5, 7, 6;
        return m;
    };
    // The second of two tets, so the message names its index.
    TetMesh good_then_sliver;
    good_then_sliver.vertices.resize(5, 3);
    good_then_sliver.vertices << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1e-12;
    good_then_sliver.tets.resize(2, 4);
    good_then_sliver.tets << 0, 1, 2, 3, 0, 1, 2, 4;
    // Numbers arrive as finished text, so the expected message also pins how many digits each one
    // is printed with. The bound is spelled out too, so changing it means changing this string and
    // the heights chosen on either side of it.
    const auto degenerate = [](const char* kind, int e, const char* volume, const char* edge, const char* measure) {
        return fmt::format("fem::add_{}_solid: element {} is degenerate (rest volume {} m^3 against longest edge {} m: "
                           "det J / L^3 is {}, below 1.819e-12, too flat for any step to factor)",
                           kind, e, volume, edge, measure);
    };

    // Each call takes the world as an argument instead of making one, so that all failures hit the
    // same populated world.
    struct Case {
        const char* what;
        std::function<void(World&)> call;
        std::string message;
    };
    // Several cases carry more than one fault to fix which is reported first. "hex order" also has
    // a bad index and a negative density, "hex index" and "hex empty" a negative density, and "hex
    // zero density" a negative friction. Elements without vertices must report an empty mesh, not
    // an index out of range. The lambdas capture the meshes above by reference, so the table must
    // not outlive this test body.
    const Case cases[] = {
        {"hex order", [&](World& w) { fem::add_hex_solid(w, bad_index, snh(), -1.0, bad_order); },
         "fem::add_hex_solid: unknown ElementOrder"},
        {"hex negative order", [&](World& w) { fem::add_hex_solid(w, cube, snh(), 1.0, static_cast<ElementOrder>(-1)); },
         "fem::add_hex_solid: unknown ElementOrder"},
        {"tet serendipity on empty mesh",
         [&](World& w) { fem::add_tet_solid(w, TetMesh{}, snh(), 1.0, ElementOrder::QuadraticSerendipity); },
         "fem::add_tet_solid: QuadraticSerendipity is hex-only; use Quadratic for a P2 tet"},
        {"tet order", [&](World& w) { fem::add_tet_solid(w, tet, snh(), 1.0, bad_order); },
         "fem::add_tet_solid: unknown ElementOrder"},
        {"hex index", [&](World& w) { fem::add_hex_solid(w, bad_index, snh(), -1.0, ElementOrder::Quadratic); },
         "fem::add_hex_solid: element 0 refers to vertex 8, outside [0, 8)"},
        {"hex negative index", [&](World& w) { fem::add_hex_solid(w, negative_index, snh(), 1.0); },
         "fem::add_hex_solid: element 0 refers to vertex -1, outside [0, 8)"},
        {"hex nan vertex", [&](World& w) { fem::add_hex_solid(w, nonfinite, snh(), 1.0); },
         "fem::add_hex_solid: vertex 3 has a non-finite coordinate"},
        {"tet index", [&](World& w) { fem::add_tet_solid(w, tet_bad_index, snh(), 1.0, ElementOrder::Quadratic); },
         "fem::add_tet_solid: element 0 refers to vertex 4, outside [0, 4)"},
        {"tet inf vertex", [&](World& w) { fem::add_tet_solid(w, tet_inf, snh(), 1.0); },
         "fem::add_tet_solid: vertex 0 has a non-finite coordinate"},
        {"hex empty", [&](World& w) { fem::add_hex_solid(w, HexMesh{}, snh(), -1.0); },
         "fem: a hex_q1 body needs a non-empty mesh"},
        {"hex elements without vertices",
         [&](World& w) { fem::add_hex_solid(w, HexMesh{RowMatX3d(0, 3), cube.hexes}, snh(), 1.0, ElementOrder::Quadratic); },
         "fem: a hex_q2 body needs a non-empty mesh"},
        {"tet elements without vertices",
         [&](World& w) { fem::add_tet_solid(w, TetMesh{RowMatX3d(0, 3), tet.tets}, snh(), 1.0); },
         "fem: a tet_p1 body needs a non-empty mesh"},
        {"hex no elements", [&](World& w) { fem::add_hex_solid(w, vertices_only, snh(), 1.0); },
         "fem: a hex_q1 body needs a non-empty mesh"},
        {"hex q2 no elements", [&](World& w) { fem::add_hex_solid(w, vertices_only, snh(), 1.0, ElementOrder::Quadratic); },
         "fem: a hex_q2 body needs a non-empty mesh"},
        {"hex serendipity no elements",
         [&](World& w) { fem::add_hex_solid(w, vertices_only, snh(), 1.0, ElementOrder::QuadraticSerendipity); },
         "fem: a hex_q2_serendipity body needs a non-empty mesh"},
        {"tet empty", [&](World& w) { fem::add_tet_solid(w, TetMesh{}, snh(), 1.0); },
         "fem: a tet_p1 body needs a non-empty mesh"},
        {"tet p2 empty", [&](World& w) { fem::add_tet_solid(w, TetMesh{}, snh(), 1.0, ElementOrder::Quadratic); },
         "fem: a tet_p2 body needs a non-empty mesh"},
        {"hex zero density", [&](World& w) { fem::add_hex_solid(w, cube, snh(), 0.0, ElementOrder::Linear, true, -1.0); },
         "fem: a hex_q1 body needs a positive density"},
        {"hex nan density", [&](World& w) { fem::add_hex_solid(w, cube, snh(), nan_value, ElementOrder::Quadratic); },
         "fem: a hex_q2 body needs a positive density"},
        {"tet inf density", [&](World& w) { fem::add_tet_solid(w, tet, snh(), inf_value); },
         "fem: a tet_p1 body needs a positive density"},
        {"tet negative density", [&](World& w) { fem::add_tet_solid(w, tet, snh(), -2.0, ElementOrder::Quadratic); },
         "fem: a tet_p2 body needs a positive density"},
        {"hex negative friction",
         [&](World& w) { fem::add_hex_solid(w, cube, snh(), 1.0, ElementOrder::Linear, true, -0.1); },
         "fem::add_hex_solid: friction_mu must be >= 0"},
        {"hex nan friction",
         [&](World& w) { fem::add_hex_solid(w, cube, snh(), 1.0, ElementOrder::Quadratic, true, nan_value); },
         "fem::add_hex_solid: friction_mu must be >= 0"},
        {"tet inf friction", [&](World& w) { fem::add_tet_solid(w, tet, snh(), 1.0, ElementOrder::Linear, true, inf_value); },
         "fem::add_tet_solid: friction_mu must be >= 0"},
        {"hex mirrored", [&](World& w) { fem::add_hex_solid(w, mirrored, snh(), 1.0); },
         "fem::add_hex_solid: element 0 has a non-positive rest volume (-1)"},
        {"hex folded", [&](World& w) { fem::add_hex_solid(w, folded, snh(), 1.0, ElementOrder::QuadraticSerendipity); },
         "fem::add_hex_solid: element 0 is inverted inside (its rest volume is 0.5 but its Jacobian is not positive at "
         "every quadrature point)"},
        {"hex q2 collapsed", [&](World& w) { fem::add_hex_solid(w, collapsed, snh(), 1.0, ElementOrder::Quadratic); },
         "fem::add_hex_solid: element 0 has a non-positive rest volume (0)"},
        {"tet mirrored second", [&](World& w) { fem::add_tet_solid(w, two_tets, snh(), 1.0); },
         "fem::add_tet_solid: element 1 has a non-positive rest volume (-0.333333)"},
        {"tet p2 flat", [&](World& w) { fem::add_tet_solid(w, flat, snh(), 1.0, ElementOrder::Quadratic); },
         "fem::add_tet_solid: element 0 has a non-positive rest volume (0)"},
        {"tet sliver 1e-12", [&](World& w) { fem::add_tet_solid(w, sliver(1e-12), snh(), 1.0); },
         degenerate("tet", 0, "1.66667e-13", "1.41421", "3.536e-13")},
        {"second tet a sliver", [&](World& w) { fem::add_tet_solid(w, good_then_sliver, snh(), 1.0); },
         degenerate("tet", 1, "1.66667e-13", "1.41421", "3.536e-13")},
        {"tet p2 sliver 1e-100",
         [&](World& w) { fem::add_tet_solid(w, sliver(1e-100), snh(), 1.0, ElementOrder::Quadratic); },
         degenerate("tet", 0, "1.66667e-101", "1.41421", "3.536e-101")},
        {"tet subnormal sliver", [&](World& w) { fem::add_tet_solid(w, sliver(1e-310), snh(), 1.0); },
         degenerate("tet", 0, "1.66667e-311", "1.41421", "3.536e-311")},
        {"tet sliver just outside", [&](World& w) { fem::add_tet_solid(w, sliver(5.1e-12), snh(), 1.0); },
         degenerate("tet", 0, "8.5e-13", "1.41421", "1.803e-12")},
        {"hex flat 1e-100", [&](World& w) { fem::add_hex_solid(w, flat_hex(1e-100), snh(), 1.0); },
         degenerate("hex", 0, "1e-100", "1", "1e-100")},
        {"hex q2 flat 1e-100",
         [&](World& w) { fem::add_hex_solid(w, flat_hex(1e-100), snh(), 1.0, ElementOrder::Quadratic); },
         degenerate("hex", 0, "1e-100", "1", "1e-100")},
        {"hex serendipity flat just outside",
         [&](World& w) { fem::add_hex_solid(w, flat_hex(1.8e-12), snh(), 1.0, ElementOrder::QuadraticSerendipity); },
         degenerate("hex", 0, "1.8e-12", "1", "1.8e-12")},
        {"hex incompressible", [&](World& w) { fem::add_hex_solid(w, cube, StableNeoHookean(young_poisson_to_lame(1e6, 0.5)), 1.0); },
         "fem::add_hex_solid: material parameter lam is not finite at grid value 0 (a Poisson ratio of 0.5 or -1 "
         "gives an infinite Lame parameter)"},
        {"tet nan fung", [&](World& w) { fem::add_tet_solid(w, tet, StableFung(FungParams{1.0, 1.0, nan_value, 1.0}), 1.0); },
         "fem::add_tet_solid: material parameter mu1 is not finite at grid value 0 (a Poisson ratio of 0.5 or -1 "
         "gives an infinite Lame parameter)"},
    };
    World world = make_bare_world();
    fem::add_hex_solid(world, cube, snh(), 1.0);  // a body that must survive every failure
    // The baselines are taken after the first body is in, so they describe a world that already
    // has storage for its components; the storage lookups in the loop are dereferenced and rely on
    // that.
    const std::size_t alive = world.registry.alive();
    const std::uint64_t stamp = structure_stamp(world.registry);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The checks after this call run for each case, so something left behind is reported under
        // the trace of the case that caused it.
        expect_throw_message<std::invalid_argument>([&] { c.call(world); }, c.message);
        EXPECT_EQ(world.registry.alive(), alive);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        // An unchanged entity count would not reveal a component left in storage, so two storages
        // are counted directly; each must still hold only the first body's entry.
        EXPECT_EQ(world.registry.find_storage<Positions>()->size(), 1u);
        EXPECT_EQ(world.registry.find_storage<FrictionCoefficient>()->size(), 1u);
    }
    // The nearest shapes that step are taken: just inside the bound, slivers
    // that step at the default timestep, tiny and large well-shaped tets.
    // Alone, the slivers step only at a timestep short enough for their own
    // inertia to hold them, and a quadratic tet only on lumped mass (its
    // consistent mass is singular, and so is its lone sliver's matrix).
    TetMesh tiny = unit_tet(), large = unit_tet();
    // The measure divides a volume by a length cubed, so size cancels out: both scaled tets keep 1
    // / 2.828 = 0.354. A bound on the volume itself would wrongly refuse the tiny one, whose
    // volume is about 1.7e-19.
    tiny.vertices *= 1e-6;
    large.vertices *= 1e3;
    WorldConfig short_step;
    short_step.timestep = 1e-9;
    World fine = make_bare_world(short_step);
    // 5.2e-12 / 2.828 is 1.838e-12, just above the bound, where 5.1e-12 in the table gave
    // 1.803e-12.
    EXPECT_NO_THROW(fem::add_tet_solid(fine, sliver(5.2e-12), snh(), 1.0));
    EXPECT_NO_THROW(fem::add_tet_solid(fine, sliver(1e-7), snh(), 1.0, ElementOrder::Quadratic, false));
    EXPECT_NO_THROW(fem::add_hex_solid(fine, flat_hex(1.85e-12), snh(), 1.0, ElementOrder::QuadraticSerendipity));
    EXPECT_NO_THROW(fem::add_hex_solid(world, flat_hex(1e-6), snh(), 1.0));
    EXPECT_NO_THROW(fem::add_tet_solid(world, tiny, snh(), 1.0));
    EXPECT_NO_THROW(fem::add_tet_solid(world, large, snh(), 1.0));
}

// A lone element holds its stiffest mode with nothing but its own mass; once
// a direct solve's rounding of that stiffness outweighs it, a free step fails
// to factor. A pin added later can hold it (three pinned nodes of a sliver
// leave only its apex), so it is taken, and the body's note, worked out when
// a step fails, names it and the cure. A static world has no inertia to weigh.
TEST(SolidCreation, LoneElementsTooThinForTheirMassAreTakenAndNamedWhenAStepFails) {
    WorldConfig config;
    config.timestep = 0.01;
    World world = make_bare_world(config);
    // The arguments are mu = E / (2(1 + nu)) and lambda = E nu / ((1 - 2 nu)(1 + nu)), about 38462
    // and 57692 here.
    const StableNeoHookean soft = snh(1e5 / 2.6, 1e5 * 0.3 / (0.4 * 1.3));  // E 1e5, nu 0.3
    fem::add_hex_solid(world, unit_cube_hex(), soft, 1000.0);
    const auto sliver = [](double h) {
        TetMesh m = unit_tet();
        m.vertices(3, 2) = h;
        return m;
    };
    HexMesh flat = unit_cube_hex();
    // Only the top face has z above 0.5, so it is lowered to 1e-10 and the volume becomes 1e-10.
    // At density 1000 that is the 1e-07 kg in the expected note.
    for (Eigen::Index i = 0; i < flat.vertices.rows(); ++i)
        if (flat.vertices(i, 2) > 0.5) flat.vertices(i, 2) = 1e-10;
    TetMesh on_cube = make_beam_tet_mesh({1, 1, 1}, {1, 1, 1});
    {
        // The first three entries start at -1 to mark corners not found yet. The fourth is the
        // current row count, which becomes the apex's index once a vertex is appended, so it must
        // be read before the resize.
        std::array<std::int32_t, 4> tet{-1, -1, -1, static_cast<std::int32_t>(on_cube.vertices.rows())};
        const double base[3][3] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
        // Corners are found by position, so the test does not depend on how the beam mesh numbers
        // its nodes.
        for (int k = 0; k < 3; ++k)
            for (Eigen::Index i = 0; i < on_cube.vertices.rows(); ++i)
                if ((on_cube.vertices.row(i) - Eigen::RowVector3d(base[k][0], base[k][1], base[k][2])).norm() < 1e-12)
                    tet[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(i);
        // A corner that was not found would still be -1 and end up as a vertex index, so the test
        // stops here instead.
        ASSERT_GE(*std::min_element(tet.begin(), tet.end()), 0);
        // conservativeResize keeps the existing rows; a plain resize would not keep the cube's
        // vertices when the row count changes.
        on_cube.vertices.conservativeResize(on_cube.vertices.rows() + 1, 3);
        on_cube.vertices.bottomRows<1>() << 0.0, 0.0, 1.0 + 1e-10;
        on_cube.tets.conservativeResize(on_cube.tets.rows() + 1, 4);
        on_cube.tets.bottomRows<1>() << tet[0], tet[1], tet[2], tet[3];
    }
    // Looks at the note twice: as stored, where its text must still be empty, and after resolving
    // it against the registry and config. Only the start of the text is compared, as the rest
    // holds computed figures. The ASSERT leaves just this lambda, so later bodies are still
    // tested.
    const auto named = [&](Entity body, const std::string& start, const std::string& cure) {
        const FactorizationNote* note = world.registry.try_get<FactorizationNote>(body);
        ASSERT_NE(note, nullptr) << start;
        EXPECT_TRUE(note->text.empty()) << "worked out only when a step fails";
        const FactorizationNote resolved = note->resolved(world.registry, body, world.config);
        EXPECT_EQ(resolved.text.substr(0, start.size()), start);
        EXPECT_EQ(resolved.cure, cure) << start;
    };
    const std::string sliver_cure = "pin its broad face (all but one of its corners) or thicken it, or take a smaller "
                                    "time step";
    // With h = 1e-10 the volume is 1e-10 / 6 = 1.66667e-11 and the mass at density 1000 is
    // 1.667e-08 kg, the figures in the expected text.
    named(fem::add_tet_solid(world, sliver(1e-10), soft, 1000.0),
          "its element 0 (rest volume 1.66667e-11 m^3, 1.667e-08 kg on its nodes) shares no node with the rest of "
          "the body, and only that mass holds its rigid motion at dt = 0.01 s (16 eps k dt^2 / m is ",
          sliver_cure);
    // 5.145e-12 is the height where the degeneracy bound lies for this shape (1.819e-12 * 2.828),
    // so one percent more is about the thinnest tet creation still takes.
    named(fem::add_tet_solid(world, sliver(1.01 * 5.145e-12), soft, 1000.0), "its element 0 (rest volume",
          sliver_cure);
    named(fem::add_hex_solid(world, flat, soft, 1000.0),
          "its element 0 (rest volume 1e-10 m^3, 1e-07 kg on its nodes) shares no node", sliver_cure);
    named(fem::add_tet_solid(world, sliver(1e-5), soft, 1000.0, ElementOrder::Quadratic),
          "its element 0 (rest volume 1.66667e-06 m^3, ", sliver_cure);
    // Thicker (2.5e-5), only its rigid motion fails, which a pin on its base holds.
    named(fem::add_tet_solid(world, sliver(7e-5), soft, 1000.0, ElementOrder::Quadratic), "its element 0 (rest ",
          "pin it or rest it on a contact, or take a smaller time step");
    // This and the next two calls only show that the body is accepted; their notes are not
    // examined.
    EXPECT_NO_THROW(fem::add_tet_solid(world, sliver(1e-5), soft, 1000.0, ElementOrder::Quadratic, false));
    EXPECT_NO_THROW(fem::add_tet_solid(world, on_cube, soft, 1000.0));
    // The longest edge cubed is 2^1.5, so this height makes det J / L^3 come out at 1e-8.
    EXPECT_NO_THROW(fem::add_tet_solid(world, sliver(1e-8 * std::pow(2.0, 1.5)), soft, 1000.0));
    // The same sliver as the first one named above now has to resolve to an empty text, so the
    // result depends on the world's time stepping and not on shape alone.
    config.time_stepping = TimeStepping::Static;
    World still = make_bare_world(config);
    const Entity held = fem::add_tet_solid(still, sliver(1e-10), soft, 1000.0);
    EXPECT_TRUE(still.registry.get<FactorizationNote>(held).resolved(still.registry, held, still.config).text.empty());
}

// An element that shares a node is left to the step, which pins and contacts
// may hold; the body's note names its thinnest such element for a failed
// factorisation's message. A body of two pieces names its lone piece by its
// own index.
TEST(SolidCreation, AnAttachedThinElementIsNamedByTheNoteAndSoIsALonePiece) {
    WorldConfig config;
    config.timestep = 0.01;
    World world = make_bare_world(config);
    const StableNeoHookean soft = snh(1e5 / 2.6, 1e5 * 0.3 / (0.4 * 1.3));  // E 1e5, nu 0.3
    const StableNeoHookean steel = snh(2e11 / 2.6, 2e11 * 0.3 / (0.4 * 1.3));
    const double a = 2e-3;  // a steel cube of 2 mm
    TetMesh cube = make_beam_tet_mesh({a, a, a}, {1, 1, 1});
    // The counts are taken before anything is appended, so n and m are also the indices of the
    // first added vertex and element. They are reused for the unit cubes below, which works
    // because those have the same divisions.
    const Eigen::Index n = cube.vertices.rows(), m = cube.tets.rows();
    // The tolerance scales with the edge a, since a fixed one could be too coarse or too fine for
    // a 2 mm cube. The lambda reads cube by reference, so it searches whatever mesh cube holds
    // when it is called.
    const auto corner = [&](double x, double y, double z) {
        for (Eigen::Index i = 0; i < n; ++i)
            if ((cube.vertices.row(i) - Eigen::RowVector3d(x, y, z)).norm() < 1e-12 * a)
                return static_cast<std::int32_t>(i);
        return std::int32_t{-1};
    };
    // A sliver of det J / L^3 = 1e-11 standing on the top face, which every step failed to factor.
    const double h = 1e-11 * std::pow(std::sqrt(2.0) * a, 3) / (a * a);
    TetMesh attached = cube;
    attached.vertices.conservativeResize(n + 1, 3);
    // The longest edge is sqrt(2) a and det J is a * a * h, so the measure of 1e-11 gives h =
    // 2.828e-11 * a, about 5.7e-14 m. That is above the 1.819e-12 bound, so creation accepts the
    // element, and far above the spacing of doubles near 0.002, so a + h keeps it.
    attached.vertices.row(n) << 0.0, 0.0, a + h;
    attached.tets.conservativeResize(m + 1, 4);
    attached.tets.row(m) << corner(0, 0, a), corner(a, 0, a), corner(0, a, a), static_cast<std::int32_t>(n);
    // Stops if a corner lookup gave -1, before that value reaches the mesh of a body.
    ASSERT_GE(attached.tets.row(m).minCoeff(), 0);
    const Entity body = fem::add_tet_solid(world, attached, steel, 7800.0);
    const auto resolved = [&](Entity b) {
        const FactorizationNote* n = world.registry.try_get<FactorizationNote>(b);
        // A body without a note gives an empty one, so the checks below treat "no note" and "a
        // note with nothing to say" alike.
        return n == nullptr ? FactorizationNote{} : n->resolved(world.registry, b, world.config);
    };
    const FactorizationNote resolved_note = resolved(body);
    // Points at the local copy and not into the registry, so it stays valid while more bodies are
    // added below.
    const FactorizationNote* note = &resolved_note;
    // The sliver was appended last, so its index is m; naming any of the cube's own elements would
    // fail the prefix check.
    const std::string start = fmt::format("its element {} (rest volume ", m);
    EXPECT_EQ(note->text.substr(0, start.size()), start);
    EXPECT_NE(note->text.find("is the thinnest for that mass at dt = 0.01 s (16 eps k dt^2 / m is "), std::string::npos);
    // The advice differs from that for a lone piece: nothing is said about pinning a broad face,
    // since this element is joined to the cube.
    EXPECT_EQ(note->cure, "thicken it or mesh around it, or take a smaller time step");
    // Neither a well-shaped cube nor the same sliver on a soft unit cube, whose nodes' mass holds it, has one.
    EXPECT_TRUE(resolved(fem::add_tet_solid(world, cube, steel, 7800.0)).text.empty());
    TetMesh unit = make_beam_tet_mesh({1, 1, 1}, {1, 1, 1});
    unit.vertices.conservativeResize(n + 1, 3);
    unit.vertices.row(n) << 0.0, 0.0, 1.0 + 1e-10;
    // The connectivity of the steel mesh is reused on the larger cube. This depends on the mesh
    // builder numbering nodes by its divisions and not by the size, and on the new apex again
    // being vertex n.
    unit.tets = attached.tets;
    EXPECT_TRUE(resolved(fem::add_tet_solid(world, unit, soft, 1000.0)).text.empty());
    // From here cube is the unit cube, with the same node and element counts n and m, and it
    // serves as the first piece of the body below.
    cube = make_beam_tet_mesh({1, 1, 1}, {1, 1, 1});

    // The same sliver apart from the cube is a piece by itself.
    TetMesh apart = cube;
    apart.vertices.conservativeResize(n + 4, 3);
    // The four new vertices start at x = 3, clear of the unit cube, and the new element uses only
    // them, so it shares no node with the rest.
    apart.vertices.bottomRows<4>() << 3, 0, 0, 4, 0, 0, 3, 1, 0, 3, 0, 1e-10;
    apart.tets.conservativeResize(m + 1, 4);
    apart.tets.row(m) << n, n + 1, n + 2, n + 3;
    const FactorizationNote lone = resolved(fem::add_tet_solid(world, apart, soft, 1000.0));
    // The volume and mass equal those of the lone 1e-10 sliver in the previous test, but the index
    // must be m and not 0: it counts elements over the whole body, not within the detached piece.
    const std::string lone_start = fmt::format("its element {} (rest volume 1.66667e-11 m^3, 1.667e-08 kg on", m);
    EXPECT_EQ(lone.text.substr(0, lone_start.size()), lone_start);
}

}  // namespace
}  // namespace quoril::test
