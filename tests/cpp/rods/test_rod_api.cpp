/*
 * Exercises the rod and muscle calls on small worlds: what a successful call stores, what a
 * refused call reports, and that a refusal leaves no trace. Successful calls are checked through
 * the registry components and through the structure stamp, a counter compared before and after
 * each change. Most value refusals go through expect_refused, which runs the call on a fresh
 * HangingRod, compares the exception text, then steps that world and compares its motion with a
 * reference computed once. Shape, index and missing-component refusals instead compare the message
 * and the stored state in a local world. The expected messages are literal, so a change to their
 * wording or number formatting has to be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/factorization_note.hpp"
#include "core/parent_body.hpp"
#include "fem/solid_components.hpp"
#include "rods/rod_test_support.hpp"

namespace quoril::rods {
namespace {

using test::message_of;

TEST(RodApi, AddRodStoresComponentsAndAdvancesTheStamp) {
    World world = make_world(WorldConfig{});
    const Eigen::MatrixXd X = test::straight_polyline(4, 0.3);
    RodMaterial mat;
    mat.radius = 0.02;
    // Read just before add_rod, because the expectation is a rise of exactly one for the whole
    // call, however many components it attaches.
    const std::uint64_t before = structure_stamp(world.registry);
    const Entity e = add_rod(world, X, mat, 0.25);
    EXPECT_EQ(structure_stamp(world.registry), before + 1);
    const Registry& reg = world.registry;
    EXPECT_TRUE((reg.all_of<BodyTag, RestPositions, RodPositions, RodVelocities, RodBody, RodPinnedVertices,
                            RodPinnedTwists, FrictionCoefficient>(e)));
    EXPECT_TRUE(reg.get<RestPositions>(e).value.isApprox(X));
    EXPECT_TRUE(reg.get<RodPositions>(e).value.isApprox(X));
    EXPECT_TRUE(reg.get<RodVelocities>(e).value.isZero());
    // Exact comparison is fine here and for friction: both values are stored as given, with no
    // arithmetic in between.
    EXPECT_EQ(reg.get<RodBody>(e).material.radius, 0.02);
    EXPECT_EQ(reg.get<FrictionCoefficient>(e).value, 0.25);
    EXPECT_TRUE(read_positions(world, e).isApprox(X));
}

TEST(RodApi, AddRodRefusesBadShapesAndCreatesNothing) {
    World world = make_world(WorldConfig{});
    // One vertex, two columns, and no rows at all. These matrices have a size but uninitialised
    // coefficients, so the refusal has to depend on the shape alone.
    for (const auto& X : {Eigen::MatrixXd(1, 3), Eigen::MatrixXd(5, 2), Eigen::MatrixXd(0, 3)}) {
        EXPECT_EQ(message_of([&] { add_rod(world, X, RodMaterial{}); }), "rods::add_rod: X must be (num_verts >= 2, 3)");
    }
    // The world started empty, so zero entities and a zero stamp show that none of the three calls
    // created something and removed it again: that would have moved the stamp.
    EXPECT_EQ(world.registry.alive(), 0u);
    EXPECT_EQ(structure_stamp(world.registry), 0u);
    add_rod(world, test::straight_polyline(2, 1.0), RodMaterial{});  // two vertices are enough
    EXPECT_EQ(world.registry.alive(), 1u);
}

// A world with one rod hanging from its first vertex, the control body of the
// refusal tables: a refused call must leave it moving exactly as in a world
// where the call never happened.
struct HangingRod {
    World world = make_world(test::config_with(TimeStepping::BackwardEuler, 0.01));
    Entity rod = null_entity;
    Entity muscle = null_entity;
    HangingRod() {
        rod = add_rod(world, test::curved_polyline(5), RodMaterial{});
        // Holds one end, so the rest of the rod swings down under load and the free tip at vertex
        // 4 can serve as the sign of motion.
        pin_vertices(world, rod, {0});
        // The muscle gives the activation tests a target. Its activation of 0.25 is the value a
        // refused set_muscle_activation must leave in place.
        muscle = add_rod_muscle(world, rod, {0, 4}, 1.0, 0.5, 0.0, 0.0, 0.25);
    }
    // Advances the world it is called on by three steps of 0.01 s, so counts and stamps that
    // describe the state before stepping must be read first.
    Eigen::MatrixXd stepped() {
        for (int s = 0; s < 3; ++s) world.step();
        return read_positions(world, rod);
    }
};

// Runs `call` on a fresh control world, expects std::invalid_argument with
// `message`, and checks that the world kept its entities and stamp and that
// its rod moves as in an untouched control world.
void expect_refused(const std::function<void(HangingRod&)>& call, const std::string& message,
                    const std::string& label) {
    // Built at the first call and kept for the later ones, so each case steps only its own world.
    // The reference rests on HangingRod alone, and any change to that struct moves both sides
    // together.
    static const Eigen::MatrixXd reference = HangingRod().stepped();
    HangingRod w;
    const std::size_t alive = w.world.registry.alive();
    const std::uint64_t stamp = structure_stamp(w.world.registry);
    // A call that returns normally records a failure and carries on, so the state checks below
    // still run. The std::invalid_argument handler must stand first, since the std::exception
    // handler would also catch it and report a wrong type.
    try {
        call(w);
        ADD_FAILURE() << label << ": no exception";
    } catch (const std::invalid_argument& ex) {
        EXPECT_EQ(std::string(ex.what()), message) << label;
    } catch (const std::exception& ex) {
        ADD_FAILURE() << label << ": wrong exception type: " << ex.what();
    }
    // Checked before stepping, so that a difference can only come from the refused call.
    EXPECT_EQ(w.world.registry.alive(), alive) << label;
    EXPECT_EQ(structure_stamp(w.world.registry), stamp) << label;
    const Eigen::MatrixXd P = w.stepped();
    // Equality is exact, with no tolerance: a leftover entity or a changed value that shifts one
    // coordinate by a single bit shows up. It relies on equal worlds stepping identically, and a
    // NaN on either side fails as well.
    EXPECT_EQ(P, reference) << label;
    // Guards against an empty comparison, since two worlds that stood still would also be equal.
    // The tip starts at z = 0.05 * 4 * 4 * 0.1 = 0.08, so it has to end below 0.0799.
    EXPECT_LT(P(4, 2), test::curved_polyline(5)(4, 2) - 1e-4) << label;  // it does fall
}

TEST(RodApi, AddRodRefusesBadValuesBeforeCreatingAnything) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::string friction = "rods::add_rod: friction_mu must be >= 0";
    // Both inputs are finite, but E pi r^2 = 1e300 * pi * 1e12 is about 3e312, beyond the largest
    // double of about 1.8e308, hence the inf in the text.
    const std::string overflow =
        "rods::add_rod: material.youngs_modulus 1e+300 with radius 1000000 gives a stretch stiffness E pi r^2 of inf N, "
        "which is not finite (lower the modulus or the radius)";
    auto field = [](const char* name, const char* rule) {
        return std::string("rods::add_rod: material.") + name + " must be finite and " + rule;
    };
    // Each edit starts from a default RodMaterial, so a row spoils only what it names and the
    // message can be traced to that field.
    struct Case {
        const char* label;
        std::function<void(RodMaterial&)> edit;
        double friction_mu;
        std::string message;
    };
    // The friction rows pin the order of the checks: NaN fails the >= 0 comparison and gets that
    // message, while infinity passes it and is caught as not finite. For the radius of 1e-90, r^4
    // is 1e-360, below the smallest positive double of about 5e-324, so the bending stiffness
    // becomes exactly 0.
    const Case cases[] = {
        {"friction -1", [](RodMaterial&) {}, -1.0, friction},
        {"friction nan", [](RodMaterial&) {}, nan, friction},
        {"friction inf", [](RodMaterial&) {}, inf, "rods::add_rod: friction_mu must be finite"},
        {"E 0", [](RodMaterial& m) { m.youngs_modulus = 0.0; }, 0.0, field("youngs_modulus", "> 0")},
        {"E -1", [](RodMaterial& m) { m.youngs_modulus = -1.0; }, 0.0, field("youngs_modulus", "> 0")},
        {"E nan", [](RodMaterial& m) { m.youngs_modulus = nan; }, 0.0, field("youngs_modulus", "> 0")},
        {"E inf", [](RodMaterial& m) { m.youngs_modulus = inf; }, 0.0, field("youngs_modulus", "> 0")},
        {"nu -1", [](RodMaterial& m) { m.poisson_ratio = -1.0; }, 0.0, field("poisson_ratio", "> -1")},
        {"nu nan", [](RodMaterial& m) { m.poisson_ratio = nan; }, 0.0, field("poisson_ratio", "> -1")},
        {"nu inf", [](RodMaterial& m) { m.poisson_ratio = inf; }, 0.0, field("poisson_ratio", "> -1")},
        {"radius 0", [](RodMaterial& m) { m.radius = 0.0; }, 0.0, field("radius", "> 0")},
        {"radius -0.01", [](RodMaterial& m) { m.radius = -0.01; }, 0.0, field("radius", "> 0")},
        {"radius nan", [](RodMaterial& m) { m.radius = nan; }, 0.0, field("radius", "> 0")},
        {"density 0", [](RodMaterial& m) { m.density = 0.0; }, 0.0, field("density", "> 0")},
        {"density inf", [](RodMaterial& m) { m.density = inf; }, 0.0, field("density", "> 0")},
        {"unknown discretization", [](RodMaterial& m) { m.discretization = static_cast<RodDiscretization>(3); }, 0.0,
         "rods::add_rod: material.discretization is not a known rod discretization"},
        // Finite fields whose products leave the doubles, named by the fields that give them: r^4 underflows,
        // E itself overflows what the solver squares.
        {"radius 1e-90", [](RodMaterial& m) { m.radius = 1e-90; }, 0.0,
         "rods::add_rod: material.youngs_modulus 1000000 with radius 1e-90 gives a bending stiffness E pi r^4 / 4 "
         "that underflows to 0 N m^2: the rod would have a mode nothing holds (raise the radius or the modulus)"},
        {"E 1e300, radius 1e6", [](RodMaterial& m) { m.youngs_modulus = 1e300; m.radius = 1e6; }, 0.0, overflow},
    };
    for (const Case& c : cases) {
        // A new material for each case keeps one row's edit from leaking into the next.
        RodMaterial mat;
        c.edit(mat);
        expect_refused([&](HangingRod& w) { add_rod(w.world, test::straight_polyline(3, 1.0), mat, c.friction_mu); },
                       c.message, c.label);
    }
    const std::string edges = "rods::add_rod: every edge of X must have a positive finite length";
    for (int bad = 0; bad < 3; ++bad) {
        Eigen::MatrixXd X = test::straight_polyline(3, 1.0);
        // Row 1 and row 2 then coincide and edge 1 has length 0. The NaN case spoils both edges
        // through their shared vertex, and the infinity case only the last edge.
        if (bad == 0) X.row(2) = X.row(1);  // a zero-length edge
        if (bad == 1) X(1, 2) = nan;
        if (bad == 2) X(2, 0) = inf;
        expect_refused([&](HangingRod& w) { add_rod(w.world, X, RodMaterial{}); }, edges, "X case " + std::to_string(bad));
    }
    // An edge far shorter than its neighbour, or too short for its length
    // squared to stay finite, fails every step.
    struct Short {
        const char* label;
        double length;
        std::string message;
    };
    // The neighbour edge is 1 m long, so the ratio equals the short length and both placeholders
    // receive the same digits.
    const auto ratio = [](const char* length, const char* r) {
        return fmt::format("rods::add_rod: edge 1 is degenerate ({} m long against its neighbour edge 0 of 1 m: the "
                           "ratio {} is below 1.819e-12, too short for any step to factor)",
                           length, r);
    };
    // The value 1.8e-12 lies just under the limit of 1.819e-12; its counterpart 1.85e-12, just
    // over it, is accepted further down. Together they bracket the limit.
    for (const Short& c : {Short{"edge 1e-100", 1e-100, ratio("1e-100", "1e-100")},
                           Short{"edge just outside the ratio", 1.8e-12, ratio("1.8e-12", "1.8e-12")}}) {
        Eigen::MatrixXd X(3, 3);
        // Edge 0 runs 1 m along x and edge 1 turns a right angle into y, so the fold check has no
        // part in the refusal.
        X << 0, 0, 0, 1, 0, 0, 1, c.length, 0;
        expect_refused([&](HangingRod& w) { add_rod(w.world, X, RodMaterial{}); }, c.message, c.label);
    }
    // Both edges are 1e-160 m, so their ratio is 1 and only the absolute limit can refuse them.
    // The length squared is 1e-320, whose reciprocal of 1e320 overflows; at 7.458e-155 m the
    // reciprocal of the square is just about the largest double.
    Eigen::MatrixXd minute = 1e-160 * test::straight_polyline(3, 2.0);
    expect_refused([&](HangingRod& w) { add_rod(w.world, minute, RodMaterial{}); },
                   "rods::add_rod: edge 0 is too short to simulate (1e-160 m: the rod's terms divide by its length "
                   "squared, which overflows below 7.458e-155 m)",
                   "edge 1e-160");
    // A rod that folds back on itself has no curvature binormal at the fold.
    const std::string fold = "rods::add_rod: consecutive edges of X must not point in opposite directions (the rod "
                             "folds back on itself at vertex ";
    // The vertex is the one shared by the two opposed edges, and it is part of the expected
    // message.
    struct Fold {
        const char* label;
        Eigen::MatrixXd X;
        std::string vertex;
    };
    Eigen::MatrixXd back(3, 3), later(5, 3), slanted(4, 3), near(4, 3);
    back << 0, 0, 0, 1, 0, 0, 0.5, 0, 0;
    // The first turn, from z to y, is a right angle and the second is straight; only the last
    // edge, from y = 2 back to y = -3, reverses. The check must therefore walk the whole rod and
    // report vertex 3.
    later << 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0, -3, 1;
    // Edge 1 is -2 times edge 0 along a direction that has no exact unit vector in doubles, so a
    // test for a cosine of exactly -1 could miss it.
    slanted << 0, 0, 0, 0.3, 0.2, -0.1, -0.3, -0.2, 0.1, -0.6, -0.4, 0.2;
    // Edge 1 is (-1e-7, 1e-13, 0), and 1e-13 / 1e-7 gives the angle of 1e-6 rad. An almost
    // complete reversal counts as a fold too.
    near << 0, 0, 0, 1, 0, 0, 1 - 1e-7, 1e-13, 0, 1, 1, 0;  // 1e-6 rad short of a reversal
    for (const Fold& f : {Fold{"fold at 1", back, "1"}, Fold{"fold at 3", later, "3"},
                          Fold{"fold at 1 of a slanted line", slanted, "1"}, Fold{"nearly folded", near, "1"}})
        expect_refused([&](HangingRod& w) { add_rod(w.world, f.X, RodMaterial{}); }, fold + f.vertex + ")", f.label);
    // The limits themselves are accepted.
    World world = make_world(WorldConfig{});
    Eigen::MatrixXd hairpin(4, 3);  // a sharp turn, 1e-4 rad short of a reversal
    // Vertex 1 turns back to within 1e-4 rad and vertex 2 to within 2e-4 rad. With the refused
    // case at 1e-6 rad, this places the limit somewhere between 1e-6 and 1e-4.
    hairpin << 0, 0, 0, 1, 0, 0, 0, 1e-4, 0, 1, 2e-4, 0;
    EXPECT_NO_THROW(add_rod(world, hairpin, RodMaterial{}));
    Eigen::MatrixXd short_edge(3, 3), at_ratio(3, 3);
    short_edge << 0, 0, 0, 1, 0, 0, 1, 1e-6, 0;
    at_ratio << 0, 0, 0, 1, 0, 0, 1, 1.85e-12, 0;
    EXPECT_NO_THROW(add_rod(world, short_edge, RodMaterial{}));
    // At the ratio the bend's rounding outweighs the inertia of the three
    // vertices at the default timestep (a free step fails to factor), but a
    // pin added later holds it: taken, with a note that names the edge.
    const Entity taken = add_rod(world, at_ratio, RodMaterial{});
    const FactorizationNote* note = world.registry.try_get<FactorizationNote>(taken);
    // Must be an ASSERT: the next line dereferences the pointer, and try_get gives null when the
    // component is absent.
    ASSERT_NE(note, nullptr);
    // Compares only the first 44 characters, the part that names the edge and the two lengths, so
    // the rest of the note may be reworded freely.
    EXPECT_EQ(note->text.substr(0, 44), "its edge 1 (1.85e-12 m beside edge 0 of 1 m)");
    WorldConfig fine_config;
    // A shorter timestep strengthens the inertia, which implicit stepping weights by 1 / dt^2, and
    // the softer material below weakens the bend. Only acceptance is checked here, not whether a
    // note is attached.
    fine_config.timestep = 1e-5;
    World fine = make_world(fine_config);
    RodMaterial soft;
    soft.youngs_modulus = 1.0;
    EXPECT_NO_THROW(add_rod(fine, at_ratio, soft));
    WorldConfig static_config;
    // The same geometry must also be accepted by a world that is configured for static stepping.
    static_config.time_stepping = TimeStepping::Static;
    World still = make_world(static_config);
    EXPECT_NO_THROW(add_rod(still, at_ratio, RodMaterial{}));
    RodMaterial edge;
    // Just inside the open bound at -1. The friction of 0.0 passed below sits on a closed bound
    // and is accepted as it is.
    edge.poisson_ratio = -0.99;
    EXPECT_NO_THROW(add_rod(world, test::straight_polyline(3, 1.0), edge, 0.0));
    // Friction above 1 is legal: the checks ask for a finite value that is not negative, and 5.0
    // is both.
    EXPECT_TRUE(world.registry.all_of<FrictionCoefficient>(add_rod(world, test::straight_polyline(3, 1.0), {}, 5.0)));
}

TEST(RodApi, PinsMergeSortedAndBumpTheStamp) {
    World world = make_world(WorldConfig{});
    const Entity e = add_rod(world, test::straight_polyline(5, 1.0), RodMaterial{});
    std::uint64_t s = structure_stamp(world.registry);
    // The duplicate 4 collapses and the order is not kept. The stamp rises by one for the call,
    // not by one for each index.
    pin_vertices(world, e, {4, 1, 4});
    EXPECT_EQ(structure_stamp(world.registry), ++s);
    pin_vertices(world, e, {2});
    EXPECT_EQ(structure_stamp(world.registry), ++s);
    // The second call adds to the first instead of replacing it: {1, 4} and {2} give {1, 2, 4}.
    EXPECT_EQ(world.registry.get<RodPinnedVertices>(e).value, (std::vector<std::int32_t>{1, 2, 4}));
    pin_twist(world, e, {3, 0, 3});
    EXPECT_EQ(structure_stamp(world.registry), ++s);
    EXPECT_EQ(world.registry.get<RodPinnedTwists>(e).value, (std::vector<std::int32_t>{0, 3}));
}

// The simulation skips a pin outside its rod, which would let the rod fall, so
// the call refuses it and names the index and the count it had to stay under.
TEST(RodApi, PinsOutsideTheRodAreRefusedAtTheCall) {
    World world = make_world(WorldConfig{});
    const Entity e = add_rod(world, test::straight_polyline(5, 1.0), RodMaterial{});  // 5 vertices, 4 edges
    // Gives both lists a known content of {0}, so a refused call that stored part of its input
    // would be visible.
    pin_vertices(world, e, {0});
    pin_twist(world, e, {0});
    const std::uint64_t stamp = structure_stamp(world.registry);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // The batches {1, 5} and {2, 4} mix a valid index with a bad one, so all indices must be
    // checked before any is stored. The 64-bit index 2^32 + 1 would become the valid vertex 1 if
    // it were narrowed first. Edge 4 is refused although vertex 4 exists, because 5 vertices make
    // 4 edges.
    const std::vector<Case> cases = {
        {"vertex one past the end", [&] { pin_vertices(world, e, {1, 5}); },
         "rods::pin_vertices: index 5 is outside the rod's 5 vertices (valid: 0 to 4)"},
        {"negative vertex", [&] { pin_vertices(world, e, {-1}); },
         "rods::pin_vertices: index -1 is outside the rod's 5 vertices (valid: 0 to 4)"},
        {"vertex beyond 32 bits", [&] { pin_vertices(world, e, {(std::int64_t(1) << 32) + 1}); },
         "rods::pin_vertices: index 4294967297 is outside the rod's 5 vertices (valid: 0 to 4)"},
        {"edge index equal to the vertex count", [&] { pin_twist(world, e, {2, 4}); },
         "rods::pin_twist: index 4 is outside the rod's 4 edges (valid: 0 to 3)"},
        {"negative edge", [&] { pin_twist(world, e, {-3}); },
         "rods::pin_twist: index -3 is outside the rod's 4 edges (valid: 0 to 3)"},
    };
    for (const Case& c : cases) {
        // Adds the case name to the failures of this iteration, since the expectations themselves
        // carry no label.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(c.call), c.message);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(world.registry.get<RodPinnedVertices>(e).value, (std::vector<std::int32_t>{0}));
        EXPECT_EQ(world.registry.get<RodPinnedTwists>(e).value, (std::vector<std::int32_t>{0}));
    }
    // The last vertex and the last edge are inside.
    pin_vertices(world, e, {4});
    pin_twist(world, e, {3});
    EXPECT_EQ(world.registry.get<RodPinnedTwists>(e).value, (std::vector<std::int32_t>{0, 3}));
}

TEST(RodApi, MissingComponentMessages) {
    World world = make_world(WorldConfig{});
    const Entity rod = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    // A muscle is an entity without rod positions or pin lists, which makes it the wrong kind of
    // target for the rod calls below, as the rod is for the muscle calls.
    const Entity muscle = add_rod_muscle(world, rod, {0, 2}, 10.0, 1.0, 0.0);
    const Entity plain = world.registry.create();
    const std::uint64_t stamp = structure_stamp(world.registry);
    const std::string m = entity_to_string(muscle);
    EXPECT_EQ(message_of([&] { read_positions(world, muscle); }), m + " has no RodPositions");
    EXPECT_EQ(message_of([&] { pin_vertices(world, plain, {0}); }), entity_to_string(plain) + " has no RodPinnedVertices");
    EXPECT_EQ(message_of([&] { pin_twist(world, muscle, {0}); }), m + " has no RodPinnedTwists");
    EXPECT_EQ(message_of([&] { muscle_length(world, rod); }), entity_to_string(rod) + " has no RodMuscleState");
    EXPECT_EQ(message_of([&] { set_muscle_activation(world, rod, 1.0); }), entity_to_string(rod) + " has no RodMuscle");
    // The handle now refers to a dead entity, and the message changes from a missing component to
    // an entity that is not in this world.
    world.registry.destroy(plain);
    EXPECT_EQ(message_of([&] { read_positions(world, plain); }),
              entity_to_string(plain) + " is not an entity of this world");
    // Failed pins left the lists and the stamp alone (destroy added one).
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    EXPECT_TRUE(world.registry.get<RodPinnedTwists>(rod).value.empty());
}

TEST(RodApi, MusclesStoreTheirPathAndRestLength) {
    World world = make_world(WorldConfig{});
    const Entity rod = add_rod(world, test::curved_polyline(5), RodMaterial{});
    const Eigen::MatrixXd P = read_positions(world, rod);
    const std::uint64_t before = structure_stamp(world.registry);
    // The path visits vertex 2 twice. Unlike a pin list, it must keep its order and its repeats,
    // since each consecutive pair is a segment of the muscle.
    const Entity m = add_rod_muscle(world, rod, {0, 2, 4, 2}, 50.0, 0.3, 0.05, 0.2, 0.5);
    EXPECT_EQ(structure_stamp(world.registry), before + 1);
    const RodMuscle& rm = world.registry.get<RodMuscle>(m);
    EXPECT_EQ(rm.path_vertices, (std::vector<std::int32_t>{0, 2, 4, 2}));
    EXPECT_EQ(rm.cos_pennation, std::cos(0.2));
    EXPECT_EQ(world.registry.get<ParentBody>(m).body, rod);
    // The segments are 0-2, 2-4 and 4-2, so the distance between vertices 2 and 4 counts twice.
    const double L0 = (P.row(2) - P.row(0)).norm() + 2 * (P.row(4) - P.row(2)).norm();
    EXPECT_NEAR(muscle_length(world, m), L0, 1e-14);
    // No step has run yet, so the force reads 0 although the activation is already 0.5.
    EXPECT_EQ(muscle_force(world, m), 0.0);
    EXPECT_EQ(muscle_activation(world, m), 0.5);

    // A path from a vertex to itself is accepted and has length 0; only the number of entries is
    // held to at least two, not the number of distinct vertices.
    const Entity same = add_rod_muscle(world, rod, {3, 3}, 1.0, 1.0, 0.0);
    EXPECT_EQ(muscle_length(world, same), 0.0);

    const std::uint64_t s = structure_stamp(world.registry);
    // Activation is not capped at 1. Changing it alters a value and not the structure, so the
    // stamp stays where it was.
    set_muscle_activation(world, m, 2.0);
    EXPECT_EQ(muscle_activation(world, m), 2.0);
    EXPECT_EQ(structure_stamp(world.registry), s);
}

TEST(RodApi, MuscleRefusalsCreateNothing) {
    World world = make_world(WorldConfig{});
    const Entity rod = add_rod(world, test::straight_polyline(5, 1.0), RodMaterial{});
    const std::size_t alive = world.registry.alive();
    const std::uint64_t stamp = structure_stamp(world.registry);
    struct Case {
        std::vector<std::int64_t> path;
        const char* message;
    };
    // Index 5 equals the vertex count and is the first one out of range. An index of 2^32 would
    // wrap to vertex 0 if it were narrowed to 32 bits before the range check.
    const Case cases[] = {
        {{}, "rods::add_rod_muscle: path_vertices must have >= 2 vertices"},
        {{1}, "rods::add_rod_muscle: path_vertices must have >= 2 vertices"},
        {{0, 5}, "rods::add_rod_muscle: path vertex out of range for its rod"},
        {{-1, 2}, "rods::add_rod_muscle: path vertex out of range for its rod"},
        {{0, std::int64_t(1) << 32}, "rods::add_rod_muscle: path vertex out of range for its rod"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_of([&] { add_rod_muscle(world, rod, c.path, 1.0, 1.0, 0.0); }), c.message);
    const Entity plain = world.registry.create();
    EXPECT_EQ(message_of([&] { add_rod_muscle(world, plain, {0, 1}, 1.0, 1.0, 0.0); }),
              entity_to_string(plain) + " has no RodPositions");
    // The one extra entity and the one extra stamp step belong to the plain entity created above,
    // not to a refused muscle.
    EXPECT_EQ(world.registry.alive(), alive + 1);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
}

TEST(RodApi, MuscleValuesAreCheckedBeforeCreatingAnything) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The double nearest to pi/2. Its cosine is about 6e-17, still positive, so a check on the
    // sign of the cosine would let it pass; the bound has to be put on the angle.
    constexpr double half_pi = 1.5707963267948966;
    struct Case {
        const char* label;
        double f_max, l_opt, slack, pennation, activation;
        const char* message;
    };
    const char* const f_max = "rods::add_rod_muscle: f_max must be finite and >= 0";
    const char* const l_opt = "rods::add_rod_muscle: l_opt must be finite and > 0";
    const char* const pennation = "rods::add_rod_muscle: pennation must be finite with |pennation| < pi/2";
    const char* const activation = "rods::add_rod_muscle: activation must be finite";
    // A slack of NaN or minus infinity gets the finiteness message, and only finite negative
    // values get the >= 0 one. In the tension rows, activation 0.5 does not reduce 1e300 because
    // the factor is max(1, 0.5) = 1, while 1e150 * 1e10 = 1e160. The limit of 1.341e154 is about
    // the square root of the largest double.
    const Case cases[] = {
        {"f_max -1", -1.0, 0.3, 0.0, 0.0, 0.5, f_max},
        {"f_max nan", nan, 0.3, 0.0, 0.0, 0.5, f_max},
        {"f_max inf", inf, 0.3, 0.0, 0.0, 0.5, f_max},
        {"l_opt 0", 10.0, 0.0, 0.0, 0.0, 0.5, l_opt},
        {"l_opt -0.3", 10.0, -0.3, 0.0, 0.0, 0.5, l_opt},
        {"l_opt nan", 10.0, nan, 0.0, 0.0, 0.5, l_opt},
        {"l_opt inf", 10.0, inf, 0.0, 0.0, 0.5, l_opt},
        {"slack nan", 10.0, 0.3, nan, 0.0, 0.5, "rods::add_rod_muscle: l_tendon_slack must be finite"},
        {"slack -inf", 10.0, 0.3, -inf, 0.0, 0.5, "rods::add_rod_muscle: l_tendon_slack must be finite"},
        {"slack -0.1", 10.0, 0.3, -0.1, 0.0, 0.5, "rods::add_rod_muscle: l_tendon_slack must be >= 0"},
        {"slack -5", 10.0, 0.3, -5.0, 0.0, 0.5, "rods::add_rod_muscle: l_tendon_slack must be >= 0"},
        {"pennation pi/2", 10.0, 0.3, 0.0, half_pi, 0.5, pennation},
        {"pennation -pi/2", 10.0, 0.3, 0.0, -half_pi, 0.5, pennation},
        {"pennation 2", 10.0, 0.3, 0.0, 2.0, 0.5, pennation},
        {"pennation nan", 10.0, 0.3, 0.0, nan, 0.5, pennation},
        {"activation nan", 10.0, 0.3, 0.0, 0.0, nan, activation},
        {"activation inf", 10.0, 0.3, 0.0, 0.0, -inf, activation},
        // Finite, but the tension f_max cos(pennation) max(1, |activation|) overflows the residual.
        {"f_max 1e300", 1e300, 0.3, 0.0, 0.0, 0.5,
         "rods::add_rod_muscle: f_max 1e+300 with activation 0.5 gives a tension of 1e+300 that overflows the energy "
         "(f_max * cos(pennation) * max(1, |activation|) must stay below 1.341e+154 N)"},
        {"activation 1e10", 1e150, 0.3, 0.0, 0.0, 1e10,
         "rods::add_rod_muscle: f_max 1e+150 with activation 10000000000 gives a tension of 1e+160 that overflows the "
         "energy (f_max * cos(pennation) * max(1, |activation|) must stay below 1.341e+154 N)"},
        // The path is ~0.3 m long: a 1 mm fibre is stretched so far that its
        // passive force overflows at once.
        {"l_opt 1e-3", 10.0, 1e-3, 0.0, 0.0, 0.5,
         "rods::add_rod_muscle: the Hill force at the current path length is not finite (l_opt too short for the "
         "path)"},
    };
    for (const Case& c : cases)
        expect_refused(
            [&](HangingRod& w) {
                add_rod_muscle(w.world, w.rod, {0, 2, 4}, c.f_max, c.l_opt, c.slack, c.pennation, c.activation);
            },
            c.message, c.label);

    for (double a : {nan, inf, -inf})
        expect_refused(
            [&](HangingRod& w) {
                // The stored activation is checked while the exception is in flight, then the bare
                // throw passes the same exception on, so expect_refused still sees its type and
                // message.
                try {
                    set_muscle_activation(w.world, w.muscle, a);
                } catch (...) {
                    EXPECT_EQ(muscle_activation(w.world, w.muscle), 0.25);
                    throw;
                }
            },
            "rods::set_muscle_activation: activation must be finite", "set_muscle_activation");

    // Edge values are accepted: f_max 0, a zero slack, a steep pennation.
    World world = make_world(WorldConfig{});
    const Entity rod = add_rod(world, test::straight_polyline(5, 1.0), RodMaterial{});
    // A pennation of 1.5 is just under pi/2 and has a cosine of about 0.07. With f_max at 0 the
    // muscle can exert no force but is still a valid one.
    EXPECT_NO_THROW(add_rod_muscle(world, rod, {0, 4}, 0.0, 1.0, 0.0, 1.5, 1.0));
}

TEST(RodApi, NumMusclesCountsOnlyTheBodysMuscles) {
    World world = make_world(WorldConfig{});
    const Entity a = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    const Entity b = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    // Asked before any muscle exists in this world: the count must be 0 and not an error.
    EXPECT_EQ(num_muscles(world, a), 0);  // no muscle pool yet
    add_rod_muscle(world, a, {0, 1}, 1.0, 1.0, 0.0);
    add_rod_muscle(world, a, {1, 2}, 1.0, 1.0, 0.0);
    add_rod_muscle(world, b, {0, 2}, 1.0, 1.0, 0.0);
    // Three muscles exist, so counting without looking at the parent body would give 3 for both
    // rods.
    EXPECT_EQ(num_muscles(world, a), 2);
    EXPECT_EQ(num_muscles(world, b), 1);
    const Entity plain = world.registry.create();
    EXPECT_EQ(num_muscles(world, plain), 0);
    // This handle was not created by the world. Counting answers 0 for it, whereas read_positions
    // throws when it is given a destroyed entity.
    EXPECT_EQ(num_muscles(world, make_entity(1000, 0)), 0);
}

}  // namespace
}  // namespace quoril::rods
