/*
 * Tests the calls that create a shell body and edit its start state by reading back the components
 * they leave in the World's registry. A body is created with add_shell, and later calls find their
 * component on that entity, so its kind and validity matter. Creating and pinning raise the
 * registry's structure stamp, while setting positions or velocities leaves it alone. Refused calls
 * must leave the world as it was, and their messages are compared word for word, including the
 * numbers in them.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "test_support/log_capture.hpp"
#include "core/logger.hpp"
#include "fem/solid_components.hpp"
#include "shell_kernel_test_support.hpp"
#include "shells/shell_api.hpp"

namespace quoril::shells {
namespace {

using test::LogCapture;

using kernel_test::error_of;

// The simulator factory throws, so a test that reached for a simulator would fail at once; these
// tests need only the registry.
World make_world() {
    return World(WorldConfig{}, [](Registry&, const WorldConfig&) -> std::unique_ptr<Simulator> {
        throw std::runtime_error("test world: no simulator");
    });
}


// The unit square's corners in z = 0 and its centre raised to 0.1.
struct Pyramid {
    // Dynamic column count, unlike the fixed three of RowMatX3d, which lets the refusal test pass
    // two or four columns.
    RowMatXd V;
    RowMatX3i F;
    Pyramid() {
        V.resize(5, 3);
        V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, 0.5, 0.1;
        F.resize(4, 3);
        F << 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4;
    }
};

// Same triangles as the pyramid, so the two differ only in the height of vertex 4.
Pyramid flat_square() {
    Pyramid p;
    p.V(4, 2) = 0.0;
    return p;
}

// Entity count and structure stamp, to show a failure changed nothing.
struct Snapshot {
    // The count reveals a leaked entity and the stamp a structural edit. Component values are not
    // covered, so the tests compare positions, velocities and pins separately.
    std::size_t alive;
    std::uint64_t stamp;
    explicit Snapshot(const World& w) : alive(w.registry.alive()), stamp(structure_stamp(w.registry)) {}
    bool operator==(const Snapshot&) const = default;
};

TEST(ShellApi, FreshBodyCarriesItsComponents) {
    World w = make_world();
    const Pyramid p;
    ShellConfig cfg;
    cfg.thickness = 0.02;
    cfg.membrane_model = MembraneModel::NeoHookean;
    const std::uint64_t stamp = structure_stamp(w.registry);
    const Entity e = add_shell(w, p.V, p.F, cfg, 0.4);
    EXPECT_EQ(structure_stamp(w.registry), stamp + 1);  // the creation alone
    EXPECT_EQ(read_positions(w, e), RowMatX3d(p.V));
    EXPECT_EQ(read_triangles(w, e), p.F);
    const Registry& r = w.registry;
    EXPECT_NE(r.try_get<BodyTag>(e), nullptr);
    EXPECT_EQ(r.try_get<RestPositions>(e)->value, RowMatX3d(p.V));
    EXPECT_EQ(r.try_get<ShellVelocities>(e)->value, RowMatX3d::Zero(5, 3));
    EXPECT_EQ(r.try_get<ShellConfig>(e)->thickness, 0.02);
    EXPECT_EQ(r.try_get<ShellConfig>(e)->membrane_model, MembraneModel::NeoHookean);
    EXPECT_TRUE(r.try_get<ShellPinnedVertices>(e)->value.empty());
    EXPECT_TRUE(r.try_get<ShellPinnedAlphaEdges>(e)->value.empty());
    EXPECT_EQ(r.try_get<FrictionCoefficient>(e)->value, 0.4);
    EXPECT_TRUE(world_has_shell_bodies(r));
    // Zero friction is accepted.
    EXPECT_EQ(w.registry.try_get<FrictionCoefficient>(add_shell(w, p.V, p.F, cfg, 0.0))->value, 0.0);
}

TEST(ShellApi, ConfigDefaults) {
    const ShellConfig c;
    EXPECT_EQ(c.youngs_modulus, 100000.0);
    EXPECT_EQ(c.poisson_ratio, 0.3);
    EXPECT_EQ(c.thickness, 0.001);
    EXPECT_EQ(c.density, 1000.0);
    EXPECT_EQ(c.membrane_model, MembraneModel::Koiter);
    EXPECT_EQ(c.bending_model, BendingModel::Bac);
    EXPECT_FALSE(c.strain_limit);
    EXPECT_EQ(c.strain_limit_ratio, 1.1);
    // The numbers behind the enumerators are pinned too, because a model can also travel as a
    // plain integer, as in ShellMembraneGroup::model.
    EXPECT_EQ(static_cast<int>(BendingModel::QuadraticLagrange), 1);
    EXPECT_EQ(static_cast<int>(MembraneModel::NeoHookean), 1);
}

// Every refused body leaves the world as it was: no entity, no stamp change.
TEST(ShellApi, RefusedBodiesLeaveTheWorldUnchanged) {
    const Pyramid p;
    RowMatX3i bad_index = p.F;
    // With five vertices the valid indices are 0 to 4, so 5 is the smallest index that is too
    // large.
    bad_index(2, 1) = 5;
    RowMatX3i negative = p.F;
    negative(0, 0) = -1;
    struct Case {
        RowMatXd V;
        RowMatX3i F;
        double mu;
        // Picks the exception type: a wrong matrix shape or an empty F raises runtime_error, a bad
        // friction value or vertex index raises invalid_argument. NaN is in the table because it
        // fails every comparison: a test for mu < 0 would let it through, one for mu >= 0 doesn't.
        bool invalid_argument;
        std::string message;
    };
    const Case cases[] = {
        {RowMatXd::Zero(5, 2), p.F, 0.0, false, "shells::add_shell: V must have 3 columns"},
        {RowMatXd::Zero(5, 4), p.F, 0.0, false, "shells::add_shell: V must have 3 columns"},
        {p.V, RowMatX3i(0, 3), 0.0, false, "shells::add_shell: F has no triangles"},
        {p.V, p.F, -0.1, true, "shells::add_shell: friction_mu must be >= 0"},
        {p.V, p.F, std::numeric_limits<double>::quiet_NaN(), true, "shells::add_shell: friction_mu must be >= 0"},
        {p.V, bad_index, 0.0, true, "shells::add_shell: triangle 2 refers to vertex 5, outside [0, 5)"},
        {p.V, negative, 0.0, true, "shells::add_shell: triangle 0 refers to vertex -1, outside [0, 5)"},
    };
    for (const Case& c : cases) {
        // A new world for each case, so an entity left behind by one refusal can't hide in the
        // next.
        World w = make_world();
        const Snapshot before(w);
        auto call = [&] { add_shell(w, c.V, c.F, ShellConfig{}, c.mu); };
        if (c.invalid_argument) {
            EXPECT_EQ(error_of<std::invalid_argument>(call), c.message);
        } else {
            EXPECT_EQ(error_of<std::runtime_error>(call), c.message);
        }
        EXPECT_TRUE(Snapshot(w) == before) << c.message;
        EXPECT_FALSE(world_has_shell_bodies(w.registry));
    }
}

TEST(ShellApi, PlaneDeviation) {
    const Pyramid p;
    // c = (0.5, 0.5, 0.02), normal z, largest distance 0.08, D = sqrt(2.01).
    EXPECT_NEAR(shell_plane_deviation(p.V), 0.08 / std::sqrt(2.01), 1e-14);
    EXPECT_EQ(shell_plane_deviation(flat_square().V), 0.0);
    // Six equal points have a bounding box of zero size, so the ratio would be 0 / 0; the result
    // must be 0.
    RowMatX3d same = RowMatX3d::Constant(6, 3, 2.5);
    EXPECT_EQ(shell_plane_deviation(same), 0.0);
    RowMatX3d three(3, 3);
    // Three points lie in one plane however tilted it is, so the result must be exactly zero.
    three << 0, 0, 0, 1, 0, 5, 0, 1, -3;
    EXPECT_EQ(shell_plane_deviation(three), 0.0);
    // Unchanged by translation and uniform scaling (the box diagonal is axis-aligned, so not by rotation).
    const RowMatX3d moved = ((3.0 * RowMatX3d(p.V)).rowwise() + Eigen::RowVector3d(4, 5, 6)).eval();
    EXPECT_NEAR(shell_plane_deviation(moved), 0.08 / std::sqrt(2.01), 1e-12);
}

TEST(ShellApi, QuadraticBendingWarnsAboutCurvedRestMeshes) {
    ShellConfig qb;
    qb.bending_model = BendingModel::QuadraticLagrange;
    {
        World w = make_world();
        LogCapture log;
        const Entity e = add_shell(w, Pyramid().V, Pyramid().F, qb);
        // 0.08 / sqrt(2.01) is 0.0564, the same ratio as in the test above. The comparison covers
        // the whole captured log, so a second message would fail it, and the body must be created
        // in spite of the warning.
        EXPECT_EQ(log.text(),
                  "[warning] [shells] QB(PL) bending assumes a flat rest midsurface, but this mesh deviates from its "
                  "best-fit plane by 0.0564 of its bounding-box diagonal; the rest state will not be stress-free\n");
        EXPECT_NE(w.registry.try_get<ShellConfig>(e), nullptr);
    }
    RowMatXd tri(3, 3);
    tri << 0, 0, 0, 1, 0, 0, 0, 1, 7;
    RowMatX3i one(1, 3);
    one << 0, 1, 2;
    Pyramid tiny = flat_square();
    // Raising one of five points by h moves the mean by h / 5, leaving that point 0.8 h from the
    // plane. The box diagonal is close to sqrt(2), so this h gives a deviation of 0.99e-6.
    tiny.V(4, 2) = 1e-6 * std::sqrt(2.0) * 0.99 / 0.8;  // deviation just under 1e-6
    struct Quiet {
        RowMatXd V;
        RowMatX3i F;
        BendingModel model;
    };
    // Silent for different reasons: exactly flat, just under the threshold, a single triangle that
    // is planar whatever its heights, and a curved mesh with the other bending model.
    for (const Quiet& q : {Quiet{flat_square().V, flat_square().F, BendingModel::QuadraticLagrange},
                           Quiet{tiny.V, tiny.F, BendingModel::QuadraticLagrange},
                           Quiet{tri, one, BendingModel::QuadraticLagrange},
                           Quiet{Pyramid().V, Pyramid().F, BendingModel::Bac}}) {
        World w = make_world();
        LogCapture log;
        ShellConfig c;
        c.bending_model = q.model;
        add_shell(w, q.V, q.F, c);
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_LT(shell_plane_deviation(RowMatX3d(tiny.V)), 1e-6);
    // Confirms that the tiny case does deviate by a measurable amount, so its silence comes from
    // the threshold.
    EXPECT_GT(shell_plane_deviation(RowMatX3d(tiny.V)), 0.5e-6);
}

TEST(ShellApi, StartStateEdits) {
    World w = make_world();
    const Pyramid p;
    const Entity e = add_shell(w, p.V, p.F, ShellConfig{});
    const std::uint64_t stamp = structure_stamp(w.registry);
    RowMatX3d X = RowMatX3d(p.V).array() + 1.0;
    set_initial_positions(w, e, X);
    EXPECT_EQ(read_positions(w, e), X);
    // The edit moves the start state only; the rest shape stays as it was created.
    EXPECT_EQ(w.registry.try_get<RestPositions>(e)->value, RowMatX3d(p.V));
    const RowMatX3d v = RowMatX3d::Constant(5, 3, 0.25);
    set_velocity(w, e, v);
    EXPECT_EQ(w.registry.try_get<ShellVelocities>(e)->value, v);
    EXPECT_EQ(structure_stamp(w.registry), stamp);

    // Six rows are too many and four too few for five vertices. Both calls must be refused before
    // anything is written, so the earlier values are read back after them.
    EXPECT_EQ(error_of([&] { set_initial_positions(w, e, RowMatX3d::Zero(6, 3)); }),
              "shells::set_initial_positions: shape mismatch (expected (num_verts, 3))");
    EXPECT_EQ(read_positions(w, e), X);
    EXPECT_EQ(error_of([&] { set_velocity(w, e, RowMatX3d::Zero(4, 3)); }), "shells::set_velocity: row count mismatch");
    EXPECT_EQ(w.registry.try_get<ShellVelocities>(e)->value, v);
}

// The first step's inertia energy starts at 0.5 sum m |v|^2: a uniform
// velocity gives 0.5 M |v|^2 with M = density * thickness * area, and the
// speed that reaches the bound (a quarter of the largest double) is taken a
// little below and refused a little above. Components whose square overflows
// are refused on their own.
TEST(ShellApi, SetVelocityRefusesAKineticEnergyThatOverflows) {
    World w = make_world();
    RowMatXd V(4, 3);
    V << 0, 0, 0, 2, 0, 0, 2, 0.5, 0, 0, 0.5, 0;  // area 1
    RowMatX3i F(2, 3);
    F << 0, 1, 2, 0, 2, 3;
    ShellConfig c;
    c.thickness = 0.5;
    c.density = 2e4;  // M = 1e4 kg
    const Entity e = add_shell(w, V, F, c);
    // Solves 0.5 M v^2 = max / 4 with M = 1e4, which gives about 9.48e151 m/s.
    const double v_star = std::sqrt(2.0 * (std::numeric_limits<double>::max() / 4.0) / 1e4);
    // A unit vector, since 0.36 + 0.64 = 1, so the scale factor below is the speed itself.
    const Eigen::RowVector3d direction(0.6, 0.0, -0.8);
    set_velocity(w, e, (0.999 * v_star * direction).replicate(4, 1));
    const RowMatX3d taken = w.registry.get<ShellVelocities>(e).value;
    // 1.001 times the speed gives 1.002 times the energy: 4.494e307 becomes 4.503e307, as the
    // message says.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { set_velocity(w, e, (1.001 * v_star * direction).replicate(4, 1)); }),
              "shells::set_velocity: v gives the body a kinetic energy of 4.503e+307 J, which overflows the energy "
              "(it must stay below 4.494e+307 J); its fastest vertex, row 0, moves at 9.49e+151 m/s");
    RowMatX3d one = RowMatX3d::Zero(4, 3);
    // (2e154)^2 = 4e308 is beyond the largest double, about 1.8e308, so the sum would already be
    // infinite. The limit in the message is the square root of that largest value, and the
    // negative sign shows that magnitudes are compared.
    one(2, 1) = -2e154;
    EXPECT_EQ(error_of<std::invalid_argument>([&] { set_velocity(w, e, one); }),
              "shells::set_velocity: v row 2 has a component of -2e+154 m/s, whose square overflows the energy "
              "(every component must stay below 1.341e+154 m/s)");
    EXPECT_EQ(w.registry.get<ShellVelocities>(e).value, taken);
}

TEST(ShellApi, PinVerticesMergesAndBumpsTheStamp) {
    World w = make_world();
    const Entity e = add_shell(w, Pyramid().V, Pyramid().F, ShellConfig{});
    // A reference to the stored list, so each later merge is visible through it.
    const auto& pins = w.registry.try_get<ShellPinnedVertices>(e)->value;
    std::uint64_t stamp = structure_stamp(w.registry);
    struct Step {
        std::vector<std::int32_t> add, expect;
    };
    // The steps go from duplicates in unsorted input to a plain insertion, an empty request and a
    // mix of old and new vertices. The list stays sorted and unique, and the stamp rises by one
    // per call even when nothing is added.
    for (const Step& s : {Step{{4, 2, 4}, {2, 4}}, Step{{3}, {2, 3, 4}}, Step{{}, {2, 3, 4}}, Step{{3, 2, 0}, {0, 2, 3, 4}}}) {
        pin_vertices(w, e, s.add);
        EXPECT_EQ(pins, s.expect);
        EXPECT_EQ(structure_stamp(w.registry), ++stamp);
    }
}

TEST(ShellApi, PinFaceSelectsByRestPositions) {
    World w = make_world();
    RowMatXd V(5, 3);
    // The x values are 0, 0.5, 1e-6, 2e-7 and 1, which puts vertices 0, 2 and 3 at or within 1e-6
    // of the plane x = 0.
    V << 0, 0, 0, 0.5, 0, 0, 1e-6, 1, 0, 2e-7, 2, 0, 1, 1, 0;
    RowMatX3i F(2, 3);
    F << 0, 1, 2, 2, 3, 4;
    const Entity e = add_shell(w, V, F, ShellConfig{});
    // Moving the placed state does not change what is selected.
    set_initial_positions(w, e, RowMatX3d::Constant(5, 3, 9.0));
    const auto& pins = w.registry.try_get<ShellPinnedVertices>(e)->value;
    std::uint64_t stamp = structure_stamp(w.registry);
    // Strict: tol 0 selects nothing, which is refused as the sheet would fall unpinned.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { pin_face(w, e, 0, 0.0, 0.0); }),
              "shells::pin_face: no vertex lies within tol = 0 of coord = 0 on axis 0; the body's rest extent along "
              "axis 0 is [0, 1]");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { pin_face(w, e, 2, 0.5, 0.25); }),
              "shells::pin_face: no vertex lies within tol = 0.25 of coord = 0.5 on axis 2; the body's rest extent "
              "along axis 2 is [0, 0]");
    EXPECT_TRUE(pins.empty());
    EXPECT_EQ(structure_stamp(w.registry), stamp);
    pin_face(w, e, 0, 0.0, 1e-6);  // vertex 2 lies exactly at tol and is left out
    EXPECT_EQ(pins, (std::vector<std::int32_t>{0, 3}));
    EXPECT_EQ(structure_stamp(w.registry), ++stamp);
    // Uses the default tolerance. Vertices 2 and 4 have y = 1 and join the earlier 0 and 3,
    // because a second face adds to the pins and doesn't replace them.
    pin_face(w, e, 1, 1.0);
    EXPECT_EQ(pins, (std::vector<std::int32_t>{0, 2, 3, 4}));
}

TEST(ShellApi, MissingComponentsAndBadAxes) {
    World w = make_world();
    const Entity shell = add_shell(w, Pyramid().V, Pyramid().F, ShellConfig{});
    // A body of another kind: rest positions but no shell components.
    const Entity other = w.registry.create();
    w.registry.emplace<RestPositions>(other, RestPositions{RowMatX3d::Zero(3, 3)});
    // Created and destroyed again, which leaves a handle that was once valid but no longer names
    // an entity.
    const Entity dead = w.registry.create();
    w.registry.destroy(dead);
    const std::string has_no = entity_to_string(other) + " has no ";
    const std::string gone = entity_to_string(dead) + " is not an entity of this world";

    for (const std::int32_t axis : {3, -1}) {
        const Snapshot before(w);
        // The entity is dead on purpose: getting the axis message shows that the axis is checked
        // before the entity is looked up.
        EXPECT_EQ(error_of<std::invalid_argument>([&] { pin_face(w, dead, axis, 0.0, 1.0); }),
                  "shells::pin_face: axis must be 0, 1, or 2");
        EXPECT_TRUE(Snapshot(w) == before);
    }
    const Snapshot before(w);
    // This entity does hold RestPositions, so pin_face has to name the pin list as the missing
    // part.
    EXPECT_EQ(error_of([&] { pin_face(w, other, 0, 0.0, 1.0); }), has_no + "shells::ShellPinnedVertices");
    EXPECT_EQ(error_of([&] { pin_vertices(w, other, {0}); }), has_no + "shells::ShellPinnedVertices");
    EXPECT_EQ(error_of([&] { set_initial_positions(w, other, RowMatX3d::Zero(3, 3)); }), has_no + "shells::ShellPositions");
    EXPECT_EQ(error_of([&] { set_velocity(w, other, RowMatX3d::Zero(3, 3)); }), has_no + "shells::ShellVelocities");
    EXPECT_EQ(error_of([&] { read_positions(w, other); }), has_no + "shells::ShellPositions");
    EXPECT_EQ(error_of([&] { read_triangles(w, other); }), has_no + "shells::ShellTriangles");
    EXPECT_EQ(error_of([&] { pin_face(w, dead, 0, 0.0, 1.0); }), gone);
    EXPECT_EQ(error_of([&] { read_positions(w, dead); }), gone);
    EXPECT_TRUE(Snapshot(w) == before);
    // The real shell in the same world must not pick up pins from the refused calls.
    EXPECT_TRUE(w.registry.try_get<ShellPinnedVertices>(shell)->value.empty());
}

}  // namespace
}  // namespace quoril::shells
