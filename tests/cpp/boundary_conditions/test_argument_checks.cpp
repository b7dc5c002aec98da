// Bad values given to the boundary-condition world functions are refused at
// the call: the world keeps its entities, components and structure stamp, and
// its bodies move on exactly as in a world that never saw the call.

#include <functional>
#include <limits>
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
#include "shells/shell_api.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A falling unit cube carrying one of each child entity, a shell sheet beside
// it, and a control cube that nothing refers to.
struct Scene {
    World world;
    Entity cube, sheet, control, pin, load, cavity, cable, length_cable;
    std::int32_t sheet_triangles = 0;

    Scene() : world(make_world(dynamic_config())) {
        cube = add_box(world, {1, 1, 1}, {1, 1, 1});
        control = fem::add_hex_solid(world, shifted(make_beam_hex_mesh({1, 1, 1}, {1, 1, 1}), 3.0),
                                     StableNeoHookean(LameParams{1e4, 4e4}), 1000.0);
        shells::RowMatXd V(4, 3);
        V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0;
        V.col(0).array() -= 3.0;
        RowMatX3i F(2, 3);
        F << 0, 1, 2, 0, 2, 3;
        sheet = shells::add_shell(world, V, F, ShellConfig{});
        sheet_triangles = 2;
        pin = bc::pin_to_target(world, cube, {0, 1}, world.registry.get<RestPositions>(cube).value.topRows(2), 10.0);
        load = bc::attach_surface_load(world, cube, {0}, RowMatX3d::Zero(1, 3));
        cavity = bc::add_pressure_cavity(world, cube, all_faces(), 0.0);
        cable = bc::add_cable(world, cube, path(), CableMode::Tension, 100.0);
        length_cable = bc::add_cable(world, cube, path(), CableMode::Length, 100.0);
    }

    static WorldConfig dynamic_config() {
        WorldConfig c;
        c.timestep = 0.01;
        c.gravity = {0.0, 0.0, -9.81};
        return c;
    }
    static HexMesh shifted(HexMesh m, double dx) {
        m.vertices.col(0).array() += dx;
        return m;
    }
    static RowMatX3d path() {
        RowMatX3d p(2, 3);
        p << 0.2, 0.5, 0.5, 0.8, 0.5, 0.5;
        return p;
    }
    std::vector<std::int32_t> all_faces() const {
        std::vector<std::int32_t> f(static_cast<std::size_t>(fem::read_surface_triangles(world, cube).rows()));
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int32_t>(i);
        return f;
    }

    // Every value a refused call could have touched.
    std::vector<double> values() const {
        std::vector<double> out;
        auto put = [&](const RowMatX3d& m) { out.insert(out.end(), m.data(), m.data() + m.size()); };
        put(bc::pin_targets(world, pin));
        out.push_back(bc::pin_stiffness(world, pin));
        put(bc::tractions(world, load));
        for (Entity c : {cable, length_cable}) {
            const Cable& k = world.registry.get<Cable>(c);
            put(k.points);
            out.push_back(k.stiffness);
            out.push_back(k.setpoint);
        }
        out.push_back(world.registry.get<PressureCavity>(cavity).pressure);
        for (Entity b : {cube, sheet, control}) {
            out.push_back(bc::num_pins(world, b));
            out.push_back(bc::num_cables(world, b));
            const auto* s = world.registry.try_get<StitchBonds>(b);
            const auto* a = world.registry.try_get<AttachBonds>(b);
            out.push_back(s ? static_cast<double>(s->bonds.size()) : -1.0);
            out.push_back(a ? static_cast<double>(a->bonds.size()) : -1.0);
        }
        return out;
    }
};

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
             p(0, 0) = -1e308;
             p(1, 0) = 1e308;
             bc::add_cable(s.world, s.cube, p);
         },
         P + "add_cable: points span a rest length that is not finite"},
        {"cable point off a shell",
         [&](S& s) {
             RowMatX3d p(2, 3);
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
    };

    // What the control cube does when nothing is refused.
    Scene reference;
    reference.world.step();
    reference.world.step();
    const RowMatX3d expected = fem::read_positions(reference.world, reference.control);
    ASSERT_LT(expected.col(2).maxCoeff(), 1.0 - 1e-4);  // it fell

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const WorldFingerprint before = fingerprint(s.world);
        const std::vector<double> values = s.values();
        expect_throw_message<std::invalid_argument>([&] { c.call(s); }, c.message);
        EXPECT_TRUE(fingerprint(s.world) == before);
        EXPECT_EQ(s.values(), values);
        s.world.step();
        s.world.step();
        EXPECT_TRUE(s.world.last_report().converged);
        EXPECT_EQ(fem::read_positions(s.world, s.control), expected);
        EXPECT_EQ(fem::read_positions(s.world, s.cube), fem::read_positions(reference.world, reference.cube));
    }
}

// A shell's faces and cable points are checked against its own mesh at the
// call: faces in range are accepted for a load, a closed shell as a cavity,
// points on the sheet for a cable, and all take part in the first step.
TEST(BoundaryConditionArguments, WhatAShellAcceptsTakesPartInTheFirstStep) {
    Scene s;
    const Entity load = bc::attach_surface_load(s.world, s.sheet, {1, 0}, RowMatX3d::Zero(2, 3));
    EXPECT_EQ(bc::num_loaded_faces(s.world, load), 2);
    shells::RowMatXd V(4, 3);
    V << 6, 0, 0, 7, 0, 0, 6, 1, 0, 6, 0, 1;
    RowMatX3i F(4, 3);
    F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    const Entity tet = shells::add_shell(s.world, V, F, ShellConfig{});
    const Entity cavity = bc::add_pressure_cavity(s.world, tet, {0, 1, 2, 3}, 50.0);
    RowMatX3d on_sheet(2, 3);
    on_sheet << -2.9, 0.1, 0.0, -2.1, 0.9, 0.0;
    const Entity cable = bc::add_cable(s.world, s.sheet, on_sheet);
    s.world.step();
    EXPECT_TRUE(s.world.last_report().converged);
    EXPECT_GT(bc::cavity_volume(s.world, cavity), 1.0 / 6.0);  // inflated
    // The sheet falls flat; the cable's points fall with it.
    EXPECT_NEAR(bc::cable_points(s.world, cable)(1, 2), shells::read_positions(s.world, s.sheet)(0, 2), 1e-12);
    EXPECT_LT(bc::cable_points(s.world, cable)(1, 2), 0.0);
}

// Follower nodes that rest on a shell anchor's midsurface are accepted, and
// the first step moves them with it.
TEST(BoundaryConditionArguments, AStitchOntoAShellAnchorOnItsMidsurfaceIsAccepted) {
    World world = make_world(Scene::dynamic_config());
    const Entity cube = add_box(world, {1, 1, 1}, {1, 1, 1});
    shells::RowMatXd V(4, 3);
    V << -0.5, -0.5, 0, 1.5, -0.5, 0, 1.5, 1.5, 0, -0.5, 1.5, 0;
    RowMatX3i F(2, 3);
    F << 0, 1, 2, 0, 2, 3;
    const Entity sheet = shells::add_shell(world, V, F, ShellConfig{});
    const RowMatX3d& rest = world.registry.get<RestPositions>(cube).value;
    std::vector<std::int32_t> bottom;
    for (Eigen::Index i = 0; i < rest.rows(); ++i)
        if (rest(i, 2) == 0.0) bottom.push_back(static_cast<std::int32_t>(i));
    ASSERT_EQ(bottom.size(), 4u);
    bc::stitch(world, cube, bottom, sheet);
    world.step();
    const RowMatX3d x = fem::read_positions(world, cube);
    const double z = shells::read_positions(world, sheet)(0, 2);
    EXPECT_LT(z, 0.0);
    for (const std::int32_t i : bottom) EXPECT_NEAR(x(i, 2), z, 1e-9);
}

}  // namespace
}  // namespace quoril::test
