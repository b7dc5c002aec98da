// The affine module: its ModuleSpec, the "affine" block, the initial state, DOF
// locations, published data and the list of energy terms.

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_module.hpp"
#include "affine/affine_module_spec.hpp"
#include "affine_test_meshes.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "core/world.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_components.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

// Holds what a module needs around it when no simulator is there. The module is declared last and
// therefore destroyed first, while the layout, registry and surfaces it was given still exist.
struct Built {
    StateLayout layout;
    SimDataRegistry data;
    SurfaceRegistry surfaces;
    std::unique_ptr<SimModule> module;
    // The cast is unchecked, so module must hold an affine module by the time this is called.
    AffineModule& affine() { return static_cast<AffineModule&>(*module); }
};

// A padding block in front makes the "affine" block start past DOF 0.
void build(Built& out, World& world, const WorldConfig& config, bool pad, bool with_surfaces) {
    // The order matters: the module declares its block, the layout then allocates x, and only
    // after that can initialize write the rest state into it.
    out.module = make_affine_module_spec().cpu_factory(config);
    if (pad) out.layout.add_block(StateBlock{"pad", 2, 3, BlockKind::Nodal, 1.0});
    out.module->declare_state(out.layout, world.registry, config);
    out.layout.allocate_state();
    // Has to precede initialize, which is when the module adds its contact surfaces.
    if (with_surfaces) out.data.publish<SurfaceRegistry>(&out.surfaces);
    out.module->initialize(world.registry, config, out.layout, out.data);
}

std::vector<std::string> term_names(Built& b, const WorldConfig& config) {
    std::vector<std::string> names;
    // The terms live only as long as this loop, so their names are copied into strings.
    for (const auto& t : b.module->make_energy_terms(b.layout, b.data, config)) names.emplace_back(t->name());
    return names;
}

TEST(AffineModule, SpecBuildsAModuleWithoutHost) {
    const ModuleSpec spec = make_affine_module_spec();
    EXPECT_EQ(spec.name, "affine");
    auto module = spec.cpu_factory(WorldConfig{});
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->name(), "affine");
    // The host comes into being in declare_state, not in the constructor, so callers have to
    // expect null before that.
    EXPECT_EQ(static_cast<AffineModule&>(*module).host(), nullptr);
    EXPECT_EQ(module->query_block_size("affine"), -1);

    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    add_affine_body(world, cube.V, cube.F);
    // The default modules are chosen from what the registry contains; one affine body is enough to
    // select this module and no other.
    const auto specs = default_module_specs(world.registry);
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].name, "affine");
}

TEST(AffineModule, DeclaresTheBlockAndWritesTheRestState) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube(Eigen::Vector3d(1.0, 0.0, -2.0));
    const auto box = test::box_surface(Eigen::Vector3d(1.0, 2.0, 4.0));
    // Despite the names, late is created first and becomes body 0, and early_free becomes body 1.
    const Entity late = add_affine_body(world, box.V, box.F);
    const Entity early_free = add_affine_body(world, cube.V, cube.F);
    // An existing DOF location is replaced.
    world.registry.emplace<BodyDofLocation>(early_free, BodyDofLocation{9, 9, 9});

    WorldConfig config;
    config.timestep = 0.02;
    config.gravity = {1.0, 2.0, 3.0};
    config.time_stepping = TimeStepping::BDF2;
    Built b;
    build(b, world, config, true, false);

    const BlockId id = b.layout.block_id_required("affine");
    // The padding block was added first and has id 0.
    EXPECT_EQ(id, 1);
    const StateBlock& block = b.layout.block("affine");
    EXPECT_EQ(block.count, 2);
    EXPECT_EQ(block.dofs_per_node, 12);
    EXPECT_EQ(block.kind, BlockKind::Nodal);
    EXPECT_EQ(block.scale, 1.0);
    const std::int32_t o = b.layout.block_offset("affine");
    // The padding has 2 * 3 = 6 DOFs, so the block cannot simply follow it. Its start is moved up
    // to a multiple of 12, which lets a body be addressed as a whole 12-DOF node.
    EXPECT_EQ(o % 12, 0);
    EXPECT_GT(o, 0);

    const AffineHost& host = *b.affine().host();
    EXPECT_EQ(host.bodies.entities, (std::vector<Entity>{late, early_free}));
    EXPECT_EQ(host.timestep, 0.02);
    // BDF2 has no history before the first step, so the effective timestep is still the full 0.02
    // and not 2/3 of it.
    EXPECT_EQ(host.effective_timestep, 0.02);
    EXPECT_EQ(host.gravity, Eigen::Vector3d(1.0, 2.0, 3.0));
    EXPECT_EQ(host.time_stepping, TimeStepping::BDF2);
    EXPECT_FALSE(host.has_history);
    const Eigen::Vector3d centres[2] = {Eigen::Vector3d(0.5, 1.0, 2.0), Eigen::Vector3d(1.5, 0.5, -1.5)};
    for (std::int32_t k = 0; k < 2; ++k) {
        Vector12d rest;
        rest << centres[k], 1, 0, 0, 0, 1, 0, 0, 0, 1;
        EXPECT_TRUE(b.layout.x.segment<12>(o + 12 * k).isApprox(rest, 1e-14));
        // All the stored states start from rest, so the first step sees no spurious motion between
        // them.
        for (const AffineStates* s : {&host.state, &host.previous_state, &host.predicted_state, &host.base_state})
            EXPECT_EQ(s->col(k), host.rest_state.col(k));
        EXPECT_TRUE(host.velocity.col(k).isZero(0.0));
        EXPECT_TRUE(host.previous_velocity.col(k).isZero(0.0));
        const BodyDofLocation& loc = world.registry.get<BodyDofLocation>(host.bodies.entities[static_cast<std::size_t>(k)]);
        EXPECT_EQ(loc.block, id);
        // first_node counts nodes inside the block, not DOFs. Body k starts at DOF o + 12 * k, and
        // each body is one node.
        EXPECT_EQ(loc.first_node, k);
        EXPECT_EQ(loc.node_count, 1);
    }
    // Writing the rest state must not spill into the padding in front of the block.
    EXPECT_TRUE(b.layout.x.head(o).isZero(0.0));
    EXPECT_EQ(b.data.find<AffineHost>(), b.affine().host());
    for (Entity e : host.bodies.entities) EXPECT_TRUE(world.registry.any_of<PointProlongation>(e));
}

TEST(AffineModule, NoBodiesNoBlockButTheHostIsPublished) {
    World world = make_world(WorldConfig{});
    Built b;
    build(b, world, WorldConfig{}, false, true);
    // An empty block is left out altogether, so code that looks up "affine" has to check for it
    // first. The published host still tells readers that there are no bodies.
    EXPECT_FALSE(b.layout.has_block("affine"));
    ASSERT_NE(b.affine().host(), nullptr);
    EXPECT_EQ(b.data.find<AffineHost>(), b.affine().host());
    EXPECT_TRUE(b.surfaces.empty());
    EXPECT_TRUE(term_names(b, WorldConfig{}).empty());
}

TEST(AffineModule, SecondPublisherOfTheHostIsRefused) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    add_affine_body(world, cube.V, cube.F);
    Built b;
    AffineHost other;
    // Publishing another host first makes the module the second publisher, so the conflict appears
    // in initialize.
    b.data.publish<AffineHost>(&other);
    b.module = make_affine_module(WorldConfig{});
    b.module->declare_state(b.layout, world.registry, WorldConfig{});
    b.layout.allocate_state();
    try {
        b.module->initialize(world.registry, WorldConfig{}, b.layout, b.data);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "SimDataRegistry:  is published by two modules; exactly one may own it");
    }
}

TEST(AffineModule, ContactSurfacesOnlyWhenCollected) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    const Entity b0 = add_affine_body(world, cube.V, cube.F);
    const Entity b1 = add_affine_body(world, cube.V, cube.F);
    {
        Built b;
        // The surface registry is not published here, so the module finds nowhere to put surfaces
        // and has to go on without it.
        build(b, world, WorldConfig{}, false, false);
        EXPECT_TRUE(b.surfaces.empty());
    }
    Built b;
    build(b, world, WorldConfig{}, true, true);
    ASSERT_EQ(b.surfaces.size(), 2u);
    EXPECT_EQ(b.surfaces[0].owner, b0);
    EXPECT_EQ(b.surfaces[1].owner, b1);
    for (const ContactSurface& s : b.surfaces) {
        EXPECT_EQ(s.parent_block_id, b.layout.block_id_required("affine"));
        // Both surfaces carry the start of the whole block, not the offset of their own body.
        EXPECT_EQ(s.lift.dof_offset, b.layout.block_offset("affine"));
    }
}

TEST(AffineModule, TermListFollowsTheTimeStepping) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    add_affine_body(world, cube.V, cube.F);
    const std::vector<std::string> with_inertia = {"affine_inertia", "affine_gravity", "affine_orthogonality"};
    const std::vector<std::string> without_inertia = {"affine_gravity", "affine_orthogonality"};
    struct Case {
        TimeStepping scheme;
        const std::vector<std::string>* names;
    };
    // Only Static drops the inertia term; QuasiStatic keeps it. Each case points to a list
    // declared outside the loop, so the lists outlive the cases.
    for (const Case& c : {Case{TimeStepping::BackwardEuler, &with_inertia}, Case{TimeStepping::BDF2, &with_inertia},
                          Case{TimeStepping::QuasiStatic, &with_inertia}, Case{TimeStepping::Static, &without_inertia}}) {
        WorldConfig config;
        config.time_stepping = c.scheme;
        Built b;
        build(b, world, config, false, false);
        EXPECT_EQ(term_names(b, config), *c.names);
    }
}

TEST(AffineModule, JointTermsFollowTheBodyTerms) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    const Entity b0 = add_affine_body(world, cube.V, cube.F);
    const Entity b1 = add_affine_body(world, cube.V, cube.F);
    // The revolute joint is created before the spherical one, but the expected list has the
    // spherical term first. Terms are therefore ordered by joint kind, not by creation.
    add_revolute_joint(world, b0, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), b1);
    add_spherical_joint(world, b0, Eigen::Vector3d::Zero());
    Built b;
    build(b, world, WorldConfig{}, false, false);
    EXPECT_EQ(term_names(b, WorldConfig{}),
              (std::vector<std::string>{"affine_inertia", "affine_gravity", "affine_orthogonality", "affine_spherical",
                                        "affine_revolute"}));
}

TEST(AffineModule, ActuatorAndMuscleTermsComeLast) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    const Entity b0 = add_affine_body(world, cube.V, cube.F);
    const Entity b1 = add_affine_body(world, cube.V, cube.F);
    const Entity j = add_revolute_joint(world, b0, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), b1);
    // The actuator refers to the joint, not to a body, and gets a term of its own besides the one
    // for the joint.
    add_actuator(world, j);
    AffineLineMuscle m;
    m.bodies = {b0, b1};
    m.points = {Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX()};
    add_line_muscle(world, m);
    Built b;
    build(b, world, WorldConfig{}, false, false);
    EXPECT_EQ(term_names(b, WorldConfig{}),
              (std::vector<std::string>{"affine_inertia", "affine_gravity", "affine_orthogonality", "affine_revolute",
                                        "affine_revolute_actuator", "affine_muscle"}));
}

TEST(AffineModule, CommandsFlowInAndResultsFlowOut) {
    WorldConfig config;
    config.timestep = 0.01;
    // Without gravity, any motion after the steps comes from the actuator and the muscle.
    config.gravity = {0.0, 0.0, 0.0};
    World world = make_world(config);
    const auto cube = test::unit_cube();
    const auto other = test::unit_cube(Eigen::Vector3d(3.0, 0.0, 0.0));
    const Entity b0 = add_affine_body(world, cube.V, cube.F);
    const Entity b1 = add_affine_body(world, other.V, other.F);
    // The two points span a vertical axis through the middle of body 0. No second body is given,
    // so the hinge is fixed to the world.
    const Entity j = add_revolute_joint(world, b0, Eigen::Vector3d(0.5, 0.5, 0.0), Eigen::Vector3d(0.5, 0.5, 1.0));
    const Entity act = add_actuator(world, j);
    AffineLineMuscle m;
    m.bodies = {b0, b1};
    // The points are 2 apart at rest, more than l_opt plus l_tendon_slack = 1.7, so the muscle
    // starts out stretched. Its line crosses the hinge axis, so at the start it exerts no turning
    // moment on body 0.
    m.points = {Eigen::Vector3d(1.0, 0.5, 0.5), Eigen::Vector3d(3.0, 0.5, 0.5)};
    m.f_max = 50.0;
    m.l_opt = 1.5;
    m.l_tendon_slack = 0.2;
    const Entity mus = add_line_muscle(world, m);
    // Both commands are set before the first step, which is also the step that builds the
    // simulator, so they have to survive that.
    set_actuator_target(world, act, 0.4);
    set_muscle_activation(world, mus, 1.0);
    for (int n = 0; n < 3; ++n) world.step();

    const AffineBodyTransform& t0 = world.registry.get<AffineBodyTransform>(b0);
    const AffineBodyTransform& t1 = world.registry.get<AffineBodyTransform>(b1);
    // The actuator turned body 0 about +z; the published value is that angle.
    const double angle = std::atan2(t0.A(1, 0), t0.A(0, 0));
    // The entries A(1, 0) and A(0, 0) are the sine and cosine of a turn about z. The lower bound
    // rules out a body that has not moved, for which the next check would compare zero with zero.
    EXPECT_GT(angle, 1e-4);
    // The tolerance is relative because A may deform slightly and need not be an exact rotation.
    EXPECT_NEAR(actuator_value(world, act), angle, 1e-3 * angle);
    // The published path is the via-points carried by the published transforms.
    const RowMatX3d& path = muscle_path(world, mus);
    ASSERT_EQ(path.rows(), 2);
    // The published transform acts on world rest coordinates as A X + t. Its t is zero at rest,
    // unlike the translation in the state, which is the centre of mass.
    const Eigen::Vector3d p0 = t0.A * m.points[0] + t0.t, p1 = t1.A * m.points[1] + t1.t;
    EXPECT_TRUE(path.row(0).transpose().isApprox(p0, 1e-12));
    EXPECT_TRUE(path.row(1).transpose().isApprox(p1, 1e-12));
    // The length has to match the published path of the same step, not that of an earlier one.
    EXPECT_NEAR(muscle_length(world, mus), (p1 - p0).norm(), 1e-12);
    EXPECT_LT(t1.t.x(), 0.0);  // the muscle pulled body 1 toward body 0
    EXPECT_GT(muscle_force(world, mus), 0.0);
}

TEST(AffineModule, CompileErrorsLeaveTheSimulatorUnbuilt) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    const Entity b0 = add_affine_body(world, cube.V, cube.F);
    // A bare entity without an affine body, so the module cannot map it to a body index.
    const Entity stranger = world.registry.create();
    // Past the world API, which refuses such a joint at the call.
    test::raw_joint(world, AffineJointKind::Spherical, b0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
                    Eigen::Vector3d::Zero(), stranger);
    try {
        // The simulator is built inside the first step, so an error in the joint data comes out
        // here.
        world.step();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "affine joint referencesbody_j: " + entity_to_string(stranger) + " is not a body of this module");
    }
    // After a failed build the world holds no half-built simulator, and the body keeps its initial
    // transform.
    EXPECT_EQ(world.simulator, nullptr);
    EXPECT_TRUE(world.registry.get<AffineBodyTransform>(b0).A.isIdentity(0.0));
}

TEST(AffineModule, DeclareStateReplacesTheHost) {
    World world = make_world(WorldConfig{});
    const auto cube = test::unit_cube();
    add_affine_body(world, cube.V, cube.F);
    AffineModule module;
    StateLayout first, second;
    module.declare_state(first, world.registry, WorldConfig{});
    // A marker value that must vanish, proving that the second declare_state starts from a new
    // host and does not update the old one.
    module.host()->timestep = 5.0;
    add_affine_body(world, cube.V, cube.F);
    // A fresh layout is used because the first already contains an "affine" block. The host is
    // fetched again afterwards, since a pointer kept from before the call would refer to the
    // replaced one.
    module.declare_state(second, world.registry, WorldConfig{});
    EXPECT_EQ(module.host()->body_count, 2);
    EXPECT_EQ(module.host()->timestep, 1.0 / 60.0);
    EXPECT_EQ(second.block("affine").count, 2);
}

}  // namespace
}  // namespace quoril::affine
