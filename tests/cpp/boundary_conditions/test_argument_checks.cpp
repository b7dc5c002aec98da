// Bad values given to the boundary-condition world functions are refused at
// the call: the world keeps its entities, components and structure stamp, and
// its bodies move on exactly as in a world that never saw the call.

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bc_test_support.hpp"
#include "boundary_conditions/attach.hpp"
#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/cable_api.hpp"
#include "boundary_conditions/pressure_cavity.hpp"
#include "boundary_conditions/spring_pin.hpp"
#include "boundary_conditions/stitch.hpp"
#include "boundary_conditions/surface_load.hpp"
#include "core/simulator_factory.hpp"
#include "affine/affine_api.hpp"
#include "boundary_conditions/rest_surface.hpp"
#include "core/surface_registry.hpp"
#include "embedded/embedded_api.hpp"
#include "geometry/mesh_topology.hpp"
#include "rods/rod_api.hpp"
#include "shells/shell_api.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A falling unit cube carrying one of each child entity, a shell sheet and a
// rod beside it, and a control cube that nothing refers to.
struct Scene {
    World world;
    Entity cube, sheet, rod, control, pin, load, cavity, cable, length_cable;
    // Also the first face index past the sheet's triangles, which the out-of-range cases pass as a
    // face.
    std::int32_t sheet_triangles = 0;

    // The four bodies are created before the pin, load, cavity and cables. rod_handle() relies on
    // this fixed order: a rod built in another Scene has the same handle, so its text can go into
    // an expected message.
    Scene() : world(make_world(dynamic_config())) {
        cube = add_box(world, {1, 1, 1}, {1, 1, 1});
        // The control spans x = 3 to 4 while the loaded cube spans 0 to 1, so the two do not
        // touch.
        control = fem::add_hex_solid(world, shifted(make_beam_hex_mesh({1, 1, 1}, {1, 1, 1}), 3.0),
                                     StableNeoHookean(LameParams{1e4, 4e4}), 1000.0);
        shells::RowMatXd V(4, 3);
        V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0;
        // Moves the unit sheet to x = -3 to -2 in the plane z = 0; the cable cases choose points
        // on and off the sheet from these bounds.
        V.col(0).array() -= 3.0;
        RowMatX3i F(2, 3);
        F << 0, 1, 2, 0, 2, 3;
        sheet = shells::add_shell(world, V, F, ShellConfig{});
        sheet_triangles = 2;
        Eigen::MatrixXd X(3, 3);
        X << 0, 5, 0, 0.5, 5, 0, 1, 5, 0;
        rod = rods::add_rod(world, X, RodMaterial{});
        // The targets are the rest positions of nodes 0 and 1, so the pin starts with no offset to
        // pull on.
        pin = bc::pin_to_target(world, cube, {0, 1}, world.registry.get<RestPositions>(cube).value.topRows(2), 10.0);
        // Zero traction: the load is there for the set_tractions cases to act on, without pushing
        // the cube itself.
        load = bc::attach_surface_load(world, cube, {0}, RowMatX3d::Zero(1, 3));
        cavity = bc::add_pressure_cavity(world, cube, all_faces(), 0.0);
        // One cable per mode, because set_cable_tension is tried on the Tension cable and
        // set_cable_length on the Length cable.
        cable = bc::add_cable(world, cube, path(), CableMode::Tension, 100.0);
        length_cable = bc::add_cable(world, cube, path(), CableMode::Length, 100.0);
    }

    // Six sides of two triangles each. Valid faces are 0 to 11, so 12 itself is the smallest index
    // past the end.
    static constexpr std::int32_t cube_triangles = 12;
    // The rod's handle: the bodies are the world's first entities.
    static Entity rod_handle() { return Scene().rod; }

    static WorldConfig dynamic_config() {
        WorldConfig c;
        c.timestep = 0.01;
        c.gravity = {0.0, 0.0, -9.81};
        return c;
    }
    // Takes the mesh by value, so a temporary can be passed in and a caller's own mesh keeps its
    // place. The shift is along x alone.
    static HexMesh shifted(HexMesh m, double dx) {
        m.vertices.col(0).array() += dx;
        return m;
    }
    static RowMatX3d path() {
        // A straight segment 0.6 long through the middle of the unit cube, so both points lie
        // inside an element. Cases change one coordinate of it at a time to make one point bad.
        RowMatX3d p(2, 3);
        p << 0.2, 0.5, 0.5, 0.8, 0.5, 0.5;
        return p;
    }
    std::vector<std::int32_t> all_faces() const {
        // Faces 0 to n - 1 together form the cube's whole boundary, which is what a cavity needs
        // to be closed.
        std::vector<std::int32_t> f(static_cast<std::size_t>(fem::read_surface_triangles(world, cube).rows()));
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int32_t>(i);
        return f;
    }

    // Every value a refused call could have touched.
    std::vector<double> values() const {
        // Complements the fingerprint, which sees the number of live entities and the structure
        // stamp: a setter that overwrote a stiffness or target before throwing would show up here.
        // The order of the entries is fixed, so two calls can be compared element by element.
        std::vector<double> out;
        auto put = [&](const RowMatX3d& m) { out.insert(out.end(), m.data(), m.data() + m.size()); };
        put(bc::pin_targets(world, pin));
        out.push_back(bc::pin_stiffness(world, pin));
        put(bc::tractions(world, load));
        // Both modes are read, since a setter meant for one cable must leave the other as it was
        // too.
        for (Entity c : {cable, length_cable}) {
            const Cable& k = world.registry.get<Cable>(c);
            put(k.points);
            out.push_back(k.stiffness);
            out.push_back(k.setpoint);
        }
        out.push_back(world.registry.get<PressureCavity>(cavity).pressure);
        // All four bodies are counted, including the control, so a child or bond attached to the
        // wrong body is noticed as well.
        for (Entity b : {cube, sheet, rod, control}) {
            out.push_back(bc::num_pins(world, b));
            out.push_back(bc::num_cables(world, b));
            const auto* s = world.registry.try_get<StitchBonds>(b);
            const auto* a = world.registry.try_get<AttachBonds>(b);
            // -1 marks a missing component and 0 an empty one. A refused stitch that had already
            // added an empty StitchBonds would therefore change the value from -1 to 0.
            out.push_back(s ? static_cast<double>(s->bonds.size()) : -1.0);
            out.push_back(a ? static_cast<double>(a->bonds.size()) : -1.0);
        }
        return out;
    }
};

// Works on its own copy, so the shared zero1 and zero2 matrices stay zero from one case to the
// next.
RowMatX3d with(RowMatX3d m, Eigen::Index row, int col, double v) {
    m(row, col) = v;
    return m;
}

TEST(BoundaryConditionArguments, BadValuesAreRefusedAtTheCallAndChangeNothing) {
    using S = Scene;
    const std::string P = "boundary_conditions::";
    const RowMatX3d zero1 = RowMatX3d::Zero(1, 3), zero2 = RowMatX3d::Zero(2, 3);
    struct Case {
        std::string name;
        std::function<void(S&)> call;
        std::string message;
    };
    // Each call gets its Scene as an argument, because the cases are listed before the scenes they
    // run on exist. Messages are compared as whole strings, so they also fix which check answers
    // first: an infinite stiffness is reported as not finite, but a NaN one as not > 0. For
    // tractions, finite values are refused as well: 1e155 squared is 1e310, past the largest
    // double of about 1.8e308.
    const std::vector<Case> cases = {
        {"pin target NaN", [&](S& s) { bc::pin_to_target(s.world, s.cube, {0, 1}, with(zero2, 1, 2, nan), 1.0); },
         P + "pin_to_target: targets must be finite (row 1 is not)"},
        {"pin target inf", [&](S& s) { bc::pin_to_target(s.world, s.cube, {0}, with(zero1, 0, 0, -inf), 1.0); },
         P + "pin_to_target: targets must be finite (row 0 is not)"},
        {"pin stiffness inf", [&](S& s) { bc::pin_to_target(s.world, s.cube, {0}, zero1, inf); },
         P + "pin_to_target: stiffness must be finite"},
        {"pin stiffness NaN", [&](S& s) { bc::pin_to_target(s.world, s.cube, {0}, zero1, nan); },
         P + "pin_to_target: stiffness must be > 0"},
        {"set_pin_targets NaN", [&](S& s) { bc::set_pin_targets(s.world, s.pin, with(zero2, 0, 1, nan)); },
         P + "set_pin_targets: targets must be finite (row 0 is not)"},
        {"set_pin_stiffness inf", [&](S& s) { bc::set_pin_stiffness(s.world, s.pin, inf); },
         P + "set_pin_stiffness: stiffness must be finite"},
        {"set_pin_stiffness 0", [&](S& s) { bc::set_pin_stiffness(s.world, s.pin, 0.0); },
         P + "set_pin_stiffness: stiffness must be > 0"},
        {"traction NaN", [&](S& s) { bc::attach_surface_load(s.world, s.cube, {0, 1}, with(zero2, 1, 0, nan)); },
         "attach_surface_load: tractions must be finite (row 1 is not)"},
        {"traction inf", [&](S& s) { bc::attach_surface_load(s.world, s.cube, {0}, with(zero1, 0, 2, inf)); },
         "attach_surface_load: tractions must be finite (row 0 is not)"},
        {"negative load face", [&](S& s) { bc::attach_surface_load(s.world, s.cube, {0, -1}, zero2); },
         "surface load: load_face index out of range for the loaded body"},
        {"load face past a shell's triangles",
         [&](S& s) { bc::attach_surface_load(s.world, s.sheet, {s.sheet_triangles}, zero1); },
         "surface load: load_face index out of range for the loaded body"},
        {"set_tractions inf", [&](S& s) { bc::set_tractions(s.world, s.load, with(zero1, 0, 1, inf)); },
         P + "set_tractions: tractions must be finite (row 0 is not)"},
        // Finite loads whose energy overflows would hold the cube still, unconverged.
        {"traction 1e308", [&](S& s) { bc::attach_surface_load(s.world, s.cube, {0, 1}, with(zero2, 1, 2, 1e308)); },
         "attach_surface_load: tractions row 1 gives a force that overflows the energy (every component must stay "
         "below 1.341e+154)"},
        {"set_tractions -1e155", [&](S& s) { bc::set_tractions(s.world, s.load, with(zero1, 0, 0, -1e155)); },
         P + "set_tractions: tractions row 0 gives a force that overflows the energy (every component must stay "
             "below 1.341e+154)"},
        {"negative cavity face", [&](S& s) { bc::add_pressure_cavity(s.world, s.cube, {-3}, 1.0); },
         "pressure cavity: face index out of range for the body's boundary surface"},
        {"cavity face past a shell's triangles",
         [&](S& s) { bc::add_pressure_cavity(s.world, s.sheet, {0, 1, s.sheet_triangles}, 1.0); },
         "pressure cavity: face index out of range for the body's boundary surface"},
        {"open shell cavity", [&](S& s) { bc::add_pressure_cavity(s.world, s.sheet, {0, 1}, 1.0); },
         "pressure cavity: require_closed_oriented: the faces do not close -- an edge borders only one triangle "
         "(triangle 0)"},
        {"cavity pressure inf", [&](S& s) { bc::set_cavity_pressure(s.world, s.cavity, -inf); },
         "boundary_conditions: cavity pressure must be finite"},
        {"cable point NaN", [&](S& s) { bc::add_cable(s.world, s.cube, with(S::path(), 1, 1, nan)); },
         P + "add_cable: points must be finite (row 1 is not)"},
        {"cable point inf", [&](S& s) { bc::add_cable(s.world, s.cube, with(S::path(), 0, 0, inf)); },
         P + "add_cable: points must be finite (row 0 is not)"},
        {"cable rest length overflows",
         [&](S& s) {
             RowMatX3d p = S::path();
             // Each coordinate is finite, so the per-point check passes, but their difference of
             // 2e308 exceeds the largest double, about 1.8e308, and the length becomes infinite.
             p(0, 0) = -1e308;
             p(1, 0) = 1e308;
             bc::add_cable(s.world, s.cube, p);
         },
         P + "add_cable: points span a rest length that is not finite"},
        {"cable point off a shell",
         [&](S& s) {
             RowMatX3d p(2, 3);
             // Point 0 lies on the sheet and point 1 is 0.1 above it at the same x and y, so the
             // message must name point 1. The two differ so that the path does not have zero
             // length.
             p << -2.5, 0.5, 0.0, -2.5, 0.5, 0.1;
             bc::add_cable(s.world, s.sheet, p);
         },
         "shells::locate_on_midsurface: point 1 lies off the body's rest midsurface"},
        {"cable stiffness inf", [&](S& s) { bc::add_cable(s.world, s.cube, S::path(), CableMode::Length, inf); },
         P + "add_cable: stiffness must be finite"},
        {"cable tension inf", [&](S& s) { bc::set_cable_tension(s.world, s.cable, inf); },
         P + "set_cable_tension: tension must be finite"},
        {"cable tension NaN", [&](S& s) { bc::set_cable_tension(s.world, s.cable, nan); },
         P + "set_cable_tension: tension must be >= 0 (a cable only pulls)"},
        {"cable length inf", [&](S& s) { bc::set_cable_length(s.world, s.length_cable, inf); },
         P + "set_cable_length: target_length must be finite"},
        {"attach stiffness inf", [&](S& s) { bc::attach(s.world, s.sheet, {0}, s.cube, inf); },
         P + "attach: stiffness must be finite and > 0"},
        {"negative attach vertex", [&](S& s) { bc::attach(s.world, s.sheet, {-1}, s.cube, 1.0); },
         P + "attach: follower vertex index out of range"},
        {"stitch off a shell anchor", [&](S& s) { bc::stitch(s.world, s.cube, {0}, s.sheet); },
         "shells::locate_on_midsurface: point 0 lies off the body's rest midsurface"},
        {"negative stitch vertex", [&](S& s) { bc::stitch(s.world, s.sheet, {1, -2}, s.cube); },
         P + "stitch: vertex index out of range"},
        // What the first step would refuse, refused at the call where the
        // bodies' own data tells.
        {"load face past a FEM body's triangles",
         [&](S& s) { bc::attach_surface_load(s.world, s.cube, {0, S::cube_triangles}, zero2); },
         "surface load: load_face index out of range for the loaded body"},
        {"load on a rod", [&](S& s) { bc::attach_surface_load(s.world, s.rod, {0}, zero1); },
         "surface load: load_face index out of range for the loaded body"},
        {"cavity face past a FEM body's triangles",
         [&](S& s) {
             std::vector<std::int32_t> f = s.all_faces();
             // Replaces the last face and keeps the count at 12. The set is then also open, yet
             // the expected message is the one about the index range, so that check has to come
             // first.
             f.back() = S::cube_triangles;
             bc::add_pressure_cavity(s.world, s.cube, f, 1.0);
         },
         "pressure cavity: face index out of range for the body's boundary surface"},
        {"open FEM cavity", [&](S& s) { bc::add_pressure_cavity(s.world, s.cube, {0, 1}, 1.0); },
         "pressure cavity: require_closed_oriented: the faces do not close -- an edge borders only one triangle "
         "(triangle 0)"},
        {"FEM cavity repeating a face",
         [&](S& s) {
             std::vector<std::int32_t> f = s.all_faces();
             // Face 3 is listed twice, so each of its three edges is crossed twice in the same
             // direction although every index is in range.
             f.push_back(3);
             bc::add_pressure_cavity(s.world, s.cube, f, 1.0);
         },
         "pressure cavity: require_closed_oriented: an edge is crossed twice in the same direction -- the faces are "
         "not consistently wound, repeat a triangle, or meet non-manifoldly"},
        {"cavity on a rod", [&](S& s) { bc::add_pressure_cavity(s.world, s.rod, {0}, 1.0); },
         "pressure cavity: the body's boundary surface has no triangles (a rod or MPM body has nothing to enclose a "
         "volume with)"},
        {"cable point outside a FEM body",
         [&](S& s) { bc::add_cable(s.world, s.cube, with(S::path(), 1, 0, 1.5)); },
         "fem::locate_rest_points: point 1 lies inside no rest element of the body"},
        {"cable on a rod", [&](S& s) { bc::add_cable(s.world, s.rod, S::path()); },
         P + "add_cable: " + entity_to_string(Scene::rod_handle()) +
             " does not interpolate rest-space points (no PointProlongation), so it cannot carry a cable"},
        {"stitch to itself", [&](S& s) { bc::stitch(s.world, s.cube, {0}, s.cube); },
         "stitch: a stitched vertex's anchor point depends on another stitched vertex (a body stitched to itself, or "
         "a chain of stitches); anchor every follower on a body that is not itself stitched there"},
        {"stitch onto a rod", [&](S& s) { bc::stitch(s.world, s.cube, {0}, s.rod); },
         "stitch: this anchor body's type does not support stitching"},
        {"stitch off a FEM anchor", [&](S& s) { bc::stitch(s.world, s.sheet, {0}, s.cube); },
         "fem::locate_rest_points: point 0 lies inside no rest element of the body"},
    };

    // What the control cube does when nothing is refused.
    Scene reference;
    // Two steps, the same number each case takes below, so that the positions can be compared
    // directly.
    reference.world.step();
    reference.world.step();
    const RowMatX3d expected = fem::read_positions(reference.world, reference.control);
    // Guards the comparison below: if nothing moved, equal positions would prove nothing. Free
    // fall over 0.02 s is about 9.81 * 0.02 * 0.02 / 2 = 0.002, well past the margin of 0.0001.
    ASSERT_LT(expected.col(2).maxCoeff(), 1.0 - 1e-4);  // it fell

    // A new Scene per case keeps the cases independent: what one call does to its world cannot
    // hide or cause a failure in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        // Both snapshots must be taken before the call. The fingerprint covers entities and
        // structure, the value list the numbers stored in components.
        const WorldFingerprint before = fingerprint(s.world);
        const std::vector<double> values = s.values();
        // The refusal has to be a std::invalid_argument raised by the call itself; the same text
        // coming from the later step would not pass.
        expect_throw_message<std::invalid_argument>([&] { c.call(s); }, c.message);
        EXPECT_TRUE(fingerprint(s.world) == before);
        EXPECT_EQ(s.values(), values);
        // Stepping shows that the refused call left nothing behind that the simulator would trip
        // over when it is built.
        s.world.step();
        s.world.step();
        EXPECT_TRUE(s.world.last_report().converged);
        // Exact equality, with no tolerance: both worlds come from the same constructor and must
        // do the same arithmetic.
        EXPECT_EQ(fem::read_positions(s.world, s.control), expected);
        // The cube the calls were aimed at is compared too, since the control alone would not show
        // a leftover force on its neighbour.
        EXPECT_EQ(fem::read_positions(s.world, s.cube), fem::read_positions(reference.world, reference.cube));
    }
}

// The boundary surface the call checks against is the one the first step
// publishes: the same triangles, in the same order, at the same rest places,
// for every body kind whose surface is known before that step.
TEST(BoundaryConditionArguments, TheSurfaceKnownAtTheCallIsTheOneTheFirstStepPublishes) {
    World world = make_world(Scene::dynamic_config());
    const StableNeoHookean material(LameParams{1e4, 4e4});
    // One lambda per element shape, so the same beam can be added in several element orders; x
    // places each body in its own stretch of the axis.
    auto hex = [&](double x, ElementOrder order) {
        return fem::add_hex_solid(world, Scene::shifted(make_beam_hex_mesh({1, 0.5, 0.5}, {2, 1, 1}), x), material,
                                  1000.0, order);
    };
    auto tet = [&](double x, ElementOrder order) {
        TetMesh m = make_beam_tet_mesh({1, 0.5, 0.5}, {2, 1, 1});
        m.vertices.col(0).array() += x;
        return fem::add_tet_solid(world, m, material, 1000.0, order);
    };
    // The bodies stand two units apart, starting at x = 0. The order matters at the end of the
    // list: the rod is appended last, and the check for empty surfaces below relies on that
    // position.
    std::vector<Entity> bodies = {hex(0, ElementOrder::Linear), hex(2, ElementOrder::Quadratic),
                                  hex(4, ElementOrder::QuadraticSerendipity), tet(6, ElementOrder::Linear),
                                  tet(8, ElementOrder::Quadratic)};
    RowMatX3d V(4, 3);
    V << 10, 0, 0, 11, 0, 0, 10, 1, 0, 10, 0, 1;
    AffineTriangles F(4, 3);
    // The four faces of the tetrahedron, wound outward: 0, 2, 1 has its normal along -z, away from
    // corner 3.
    F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    bodies.push_back(affine::add_affine_body(world, V, F));
    const HexMesh box = Scene::shifted(make_beam_hex_mesh({0.5, 0.5, 0.5}, {1, 1, 1}), 12.0);
    // The triangles index box.vertices directly, so the hex mesh's own vertices can serve as the
    // embedded surface.
    const RowMatX3i box_F = hex_boundary_triangles(box.hexes).F;
    bodies.push_back(embedded::add_embedded_solid(world, embedded::VertexMatrix(box.vertices),
                                                  embedded::TriangleMatrix(box_F), {0.25, {}, 0}, material, 1000.0,
                                                  ElementOrder::Linear, 0.0));
    shells::RowMatXd S(4, 3);
    S << 14, 0, 0, 15, 0, 0, 15, 1, 0, 14, 1, 0;
    RowMatX3i T(2, 3);
    T << 0, 1, 2, 0, 2, 3;
    bodies.push_back(shells::add_shell(world, S, T, ShellConfig{}));
    Eigen::MatrixXd X(3, 3);
    X << 16, 0, 0, 16.5, 0, 0, 17, 0.2, 0;
    bodies.push_back(rods::add_rod(world, X, RodMaterial{}));

    // Filled before the first step, while no simulator has been built, because this is the state
    // in which the world functions do their checks.
    std::vector<bc::RestSurface> known;
    for (const Entity b : bodies) {
        const std::optional<bc::RestSurface> s = bc::rest_surface(world.registry, b);
        // The rod must give a value here as well: a surface known to have no triangles is
        // different from a surface that is not known.
        ASSERT_TRUE(s.has_value()) << entity_to_string(b);
        known.push_back(*s);
    }
    // Building the simulator and taking this step fills the registry read below.
    world.step();
    const SurfaceRegistry* published = world.simulator_data()->find<SurfaceRegistry>();
    ASSERT_NE(published, nullptr);
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        SCOPED_TRACE(entity_to_string(bodies[k]));
        // Entries are matched by owner, so the test does not depend on the order in which the
        // surfaces were published.
        const auto it = std::find_if(published->begin(), published->end(),
                                     [&](const ContactSurface& c) { return c.owner == bodies[k]; });
        ASSERT_NE(it, published->end());
        const bc::RestSurface& s = known[k];
        // Stops the test here on a mismatch, because the loop below uses one row count to index
        // both meshes.
        ASSERT_EQ(s.F.rows(), it->mesh.F.rows());
        // The right side is true for the last body alone, so this demands triangles from every
        // other kind and none from the rod.
        EXPECT_EQ(s.F.rows() == 0, k + 1 == bodies.size());  // only the rod has none
        // Corners are compared by position, each mesh looked up through its own F. The two may
        // number their vertices differently, but triangle j must have the same corners in the same
        // order, since a face index given at the call has to mean the same triangle later.
        for (Eigen::Index j = 0; j < s.F.rows(); ++j)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(s.V.row(s.F(j, c)), it->mesh.V.row(it->mesh.F(j, c))) << "triangle " << j;
    }
}

// A body of no kind the call knows (here a bare BodyTag entity, which no
// module simulates) is only found out when the simulator is built: the first
// step then builds nothing, and once the refused entity is destroyed the world
// steps as one that never had it.
TEST(BoundaryConditionArguments, WhatOnlyTheFirstStepCanRefuseLeavesAWorldThatStepsOnceItIsRemoved) {
    // The add function returns the entity it created so that the test can destroy it. The message
    // is a function of the body because the cable text contains a handle that exists only once the
    // world is built.
    struct Case {
        std::string name;
        std::function<Entity(World&, Entity)> add;
        std::function<std::string(Entity)> message;
    };
    const std::vector<Case> cases = {
        {"load", [](World& w, Entity b) { return bc::attach_surface_load(w, b, {0}, RowMatX3d::Zero(1, 3)); },
         [](Entity) {
             return std::string("surface load: no boundary surface published for the loaded body (its module "
                                "publishes none on this backend)");
         }},
        {"cavity", [](World& w, Entity b) { return bc::add_pressure_cavity(w, b, {0, 1, 2, 3}, 1.0); },
         [](Entity) {
             return std::string("pressure cavity: no boundary surface published for the cavity's body (its module "
                                "publishes none on this backend)");
         }},
        {"cable", [](World& w, Entity b) { return bc::add_cable(w, b, Scene::path()); },
         [](Entity b) {
             return "boundary_conditions::add_cable: " + entity_to_string(b) +
                    " does not interpolate rest-space points (no PointProlongation), so it cannot carry a cable";
         }},
    };
    // One undisturbed step gives the reference, as each world below completes exactly one step
    // after its refused ones.
    World control = make_world(Scene::dynamic_config());
    const Entity control_cube = add_box(control, {1, 1, 1}, {1, 1, 1});
    control.step();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = make_world(Scene::dynamic_config());
        const Entity cube = add_box(world, {1, 1, 1}, {1, 1, 1});
        const Entity bare = world.registry.create();
        // The tag alone marks the entity as a body; it gets no mesh, rest positions or material.
        world.registry.emplace<BodyTag>(bare);
        // This call must succeed: an exception here would leave the test body and fail the test,
        // so the refusal is left to step().
        const Entity refused = c.add(world, bare);
        // The second round shows that the first failure is repeatable: the step tries to build
        // again and refuses with the same message, and the simulator pointer is still null.
        for (int k = 0; k < 2; ++k) {
            expect_throw_message<std::runtime_error>([&] { world.step(); }, c.message(bare));
            EXPECT_EQ(world.simulator, nullptr);
        }
        // Destroys the load, cavity or cable and leaves the bare body in place, so what blocked
        // the step was the child and not the tagged entity.
        world.registry.destroy(refused);
        world.step();
        EXPECT_TRUE(world.last_report().converged);
        // Exact equality with a single control step also shows that the failed steps did not move
        // the cube.
        EXPECT_EQ(fem::read_positions(world, cube), fem::read_positions(control, control_cube));
    }
}

// A shell's faces and cable points are checked against its own mesh at the
// call: faces in range are accepted for a load, a closed shell as a cavity,
// points on the sheet for a cable, and all take part in the first step.
TEST(BoundaryConditionArguments, WhatAShellAcceptsTakesPartInTheFirstStep) {
    Scene s;
    // The faces are given in reverse order, with one traction row for each.
    const Entity load = bc::attach_surface_load(s.world, s.sheet, {1, 0}, RowMatX3d::Zero(2, 3));
    EXPECT_EQ(bc::num_loaded_faces(s.world, load), 2);
    shells::RowMatXd V(4, 3);
    // A right tetrahedron with legs of length 1, so its rest volume is 1/6; the volume check after
    // the step compares against that number.
    V << 6, 0, 0, 7, 0, 0, 6, 1, 0, 6, 0, 1;
    RowMatX3i F(4, 3);
    F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    const Entity tet = shells::add_shell(s.world, V, F, ShellConfig{});
    // All four faces are needed to close the shell; the positive pressure then pushes them
    // outward.
    const Entity cavity = bc::add_pressure_cavity(s.world, tet, {0, 1, 2, 3}, 50.0);
    RowMatX3d on_sheet(2, 3);
    // Relative to the sheet's corner these are (0.1, 0.1) and (0.9, 0.9), up to rounding on the
    // diagonal that its two triangles share.
    on_sheet << -2.9, 0.1, 0.0, -2.1, 0.9, 0.0;
    const Entity cable = bc::add_cable(s.world, s.sheet, on_sheet);
    s.world.step();
    EXPECT_TRUE(s.world.last_report().converged);
    EXPECT_GT(bc::cavity_volume(s.world, cavity), 1.0 / 6.0);  // inflated
    // The sheet falls flat; the cable's points fall with it.
    EXPECT_NEAR(bc::cable_points(s.world, cable)(1, 2), shells::read_positions(s.world, s.sheet)(0, 2), 1e-12);
    // Without this, the comparison above would also hold if sheet and cable had both stayed at z =
    // 0.
    EXPECT_LT(bc::cable_points(s.world, cable)(1, 2), 0.0);
}

// Follower nodes that rest on a shell anchor's midsurface are accepted, and
// the first step moves them with it.
TEST(BoundaryConditionArguments, AStitchOntoAShellAnchorOnItsMidsurfaceIsAccepted) {
    World world = make_world(Scene::dynamic_config());
    const Entity cube = add_box(world, {1, 1, 1}, {1, 1, 1});
    shells::RowMatXd V(4, 3);
    // A 2 by 2 sheet in the plane z = 0 that reaches 0.5 past the cube's bottom on each side, so
    // all four bottom nodes rest on its interior.
    V << -0.5, -0.5, 0, 1.5, -0.5, 0, 1.5, 1.5, 0, -0.5, 1.5, 0;
    RowMatX3i F(2, 3);
    F << 0, 1, 2, 0, 2, 3;
    const Entity sheet = shells::add_shell(world, V, F, ShellConfig{});
    const RowMatX3d& rest = world.registry.get<RestPositions>(cube).value;
    std::vector<std::int32_t> bottom;
    // The exact comparison with 0.0 works because the box has its corner at the origin. The count
    // asserted next would catch nodes lost to rounding: a single hex has 8 nodes, 4 of them at the
    // bottom.
    for (Eigen::Index i = 0; i < rest.rows(); ++i)
        if (rest(i, 2) == 0.0) bottom.push_back(static_cast<std::int32_t>(i));
    ASSERT_EQ(bottom.size(), 4u);
    bc::stitch(world, cube, bottom, sheet);
    world.step();
    const RowMatX3d x = fem::read_positions(world, cube);
    // One sheet vertex stands for the whole sheet, which is expected to stay flat as it falls; the
    // tolerance of 1e-9 bounds any departure from that at the stitched nodes.
    const double z = shells::read_positions(world, sheet)(0, 2);
    // Makes sure the sheet moved, so that the agreement checked next is not just everything
    // resting at zero.
    EXPECT_LT(z, 0.0);
    for (const std::int32_t i : bottom) EXPECT_NEAR(x(i, 2), z, 1e-9);
}

// Bodies whose DOFs are not one position per vertex cannot follow a stitch or
// carry a spring pin, and an embedded body would clamp a cable point far from
// its voxels onto the nearest one: each is refused at the call.
TEST(BoundaryConditionArguments, NonNodalFollowersAndPointsFarFromEmbeddedVoxelsAreRefusedAtTheCall) {
    World world = make_world(Scene::dynamic_config());
    const Entity cube = add_box(world, {1, 1, 1}, {1, 1, 1});
    RowMatX3d V(4, 3);
    V << 10, 0, 0, 11, 0, 0, 10, 1, 0, 10, 0, 1;
    AffineTriangles F(4, 3);
    F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    const Entity tet = affine::add_affine_body(world, V, F);
    // The box spans x = 12 to 12.5, and the distances of the cable points below are measured from
    // the face at 12.5.
    const HexMesh box = Scene::shifted(make_beam_hex_mesh({0.5, 0.5, 0.5}, {1, 1, 1}), 12.0);
    const Entity embedded = embedded::add_embedded_solid(
        world, embedded::VertexMatrix(box.vertices), embedded::TriangleMatrix(hex_boundary_triangles(box.hexes).F),
        {0.25, {}, 0}, StableNeoHookean(LameParams{1e4, 4e4}), 1000.0, ElementOrder::Linear, 0.0);
    RowMatX3d near(2, 3), far(2, 3), very_far(2, 3);
    near << 12.1, 0.25, 0.25, 12.6, 0.25, 0.25;  // 0.1 m past the surface, within one voxel
    // 13.0 is 0.5 m past the box and, on the next line, 112.5 is 100 m past it. These are the
    // distances the two expected messages quote, both above the voxel size of 0.25 m.
    far << 12.1, 0.25, 0.25, 13.0, 0.25, 0.25;
    very_far << 12.1, 0.25, 0.25, 112.5, 0.25, 0.25;
    // Continues the sentence after the follower's handle and kind, which the case itself puts in
    // front.
    const std::string stitch_tail =
        ", whose DOFs are not per-vertex positions; a stitch follower must be a FEM solid, shell or rod (bond other "
        "bodies with attach)";
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    // These calls capture one shared world, so each runs on what the previous ones left, unlike
    // the first test, where every case has its own scene.
    const std::vector<Case> cases = {
        {"stitch an affine follower", [&] { bc::stitch(world, tet, {0}, cube); },
         "stitch: follower " + entity_to_string(tet) + " is an affine body" + stitch_tail},
        {"spring pin on an affine body", [&] { bc::pin_to_target(world, tet, {0}, RowMatX3d::Zero(1, 3), 1.0); },
         entity_to_string(tet) + " has no RestPositions"},
        {"cable 0.5 m past an embedded body", [&] { bc::add_cable(world, embedded, far); },
         "embedded::locate_rest_points: point 1 lies inside no voxel of the body (0.5 m from the nearest, more than "
         "one voxel of 0.25 m)"},
        {"cable 100 m past an embedded body", [&] { bc::add_cable(world, embedded, very_far); },
         "embedded::locate_rest_points: point 1 lies inside no voxel of the body (100 m from the nearest, more than "
         "one voxel of 0.25 m)"},
    };
    // Repeats the same bodies in the same order, which is what allows entity handles, and not just
    // positions, to be compared between the two worlds at the end.
    World reference = make_world(Scene::dynamic_config());
    const Entity ref_cube = add_box(reference, {1, 1, 1}, {1, 1, 1});
    (void)affine::add_affine_body(reference, V, F);
    const Entity ref_embedded = embedded::add_embedded_solid(
        reference, embedded::VertexMatrix(box.vertices), embedded::TriangleMatrix(hex_boundary_triangles(box.hexes).F),
        {0.25, {}, 0}, StableNeoHookean(LameParams{1e4, 4e4}), 1000.0, ElementOrder::Linear, 0.0);
    // A single snapshot is enough for all cases, because none of them may change the world.
    const WorldFingerprint before = fingerprint(world);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the outcome into text: the message of any std::exception, or "(accepted)" if the
        // call returns, so a call that wrongly succeeds is reported as a plain string mismatch.
        // The exception type is not checked here.
        const std::string message = [&] {
            try {
                c.call();
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string("(accepted)");
        }();
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(fingerprint(world) == before);
    }
    // A point within one voxel is taken; both worlds then step alike.
    const Entity cable = bc::add_cable(world, embedded, near);
    // Both worlds should hand out the same handle for their next entity; a difference would reveal
    // that a refused call had created one along the way.
    EXPECT_EQ(bc::add_cable(reference, ref_embedded, near), cable);
    world.step();
    reference.step();
    EXPECT_EQ(fem::read_positions(world, cube), fem::read_positions(reference, ref_cube));
    // As in the first test, confirms that the cube fell, so that the equality above compares
    // moving bodies.
    EXPECT_LT(fem::read_positions(world, cube).col(2).maxCoeff(), 1.0 - 1e-4);
    // The points are 0.5 apart at rest (12.1 to 12.6). If the second had been placed on the box's
    // face at 12.5, the length would be about 0.4.
    EXPECT_GT(bc::cable_length(world, cable), 0.4);
}

}  // namespace
}  // namespace quoril::test
