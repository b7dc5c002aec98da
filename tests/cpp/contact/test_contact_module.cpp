/*
 * Tests how the contact module turns a world's planes, walls, exclusions and friction into one
 * gathered data block, and how contact becomes an energy term. Most tests fill a world, then run
 * the module's initialize through a small fixture and inspect the gathered data or the registry it
 * is published in. Worlds must be filled before that fixture is built, because gathering happens
 * inside initialize. Two later tests go through the world's first step instead, where bad contact
 * setups surface as exceptions. Expected failures are matched on exception type and message, so
 * rewording a message breaks these tests.
 */
#include "contact/contact_module.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contact/contact_components.hpp"
#include "contact/contact_module_spec.hpp"
#include "contact/contact_world.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "world_side_test_support.hpp"

namespace quoril::test {
namespace {

using contact::BroadphaseKind;
using contact::Config;
using contact::ContactModule;
using contact::ContactObserver;
using contact::ContactWorldData;


// One right triangle parallel to the xy plane at height z. Callers pass different heights to keep
// several walls apart.
contact::WallVertices triangle_vertices(double z) {
    contact::WallVertices V(3, 3);
    V << 0, 0, z, 1, 0, z, 0, 1, z;
    return V;
}
// Indexes the three rows of triangle_vertices in order, which is counter-clockwise seen from +z.
contact::WallTriangles one_triangle() {
    contact::WallTriangles F(1, 3);
    F << 0, 1, 2;
    return F;
}

// Moves ownership from the base pointer to a derived one. The cast runs while m still owns the
// object; release then gives it up without deleting it, so the returned pointer is the sole owner.
std::unique_ptr<ContactModule> make_module() {
    std::unique_ptr<SimModule> m = make_contact_module_spec().cpu_factory(WorldConfig{});
    auto* cm = dynamic_cast<ContactModule*>(m.get());
    EXPECT_NE(cm, nullptr);
    m.release();
    return std::unique_ptr<ContactModule>(cm);
}

// Runs initialize on a fresh table; the table must outlive the module's use.
struct Initialized {
    // Members are destroyed in reverse order, so the registry, which holds a pointer to the
    // module's data, goes away before the module does. All three exist before the constructor body
    // calls initialize.
    std::unique_ptr<ContactModule> module = make_module();
    StateLayout layout;
    SimDataRegistry published;
    explicit Initialized(Registry& registry) { module->initialize(registry, WorldConfig{}, layout, published); }
};

using PairSet = std::multiset<std::pair<Entity, Entity>>;
// Puts the smaller entity first, so (b, a) and (a, b) compare equal and tests do not depend on the
// order within a pair. The multiset keeps duplicates, so a pair gathered twice still fails the
// comparison.
PairSet unordered_pairs(const ContactWorldData& d) {
    PairSet out;
    for (const auto& p : d.pair_exclusions) out.emplace(std::min(p.a, p.b), std::max(p.a, p.b));
    return out;
}

TEST(ContactModuleSpec, BuildsAModuleInItsInitialState) {
    const ModuleSpec spec = make_contact_module_spec();
    EXPECT_EQ(spec.name, "contact");
    WorldConfig odd;
    odd.timestep = -1.0;  // ignored
    std::unique_ptr<SimModule> m = spec.cpu_factory(odd);
    auto* cm = dynamic_cast<ContactModule*>(m.get());
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->name(), "contact");
    // These are the values before initialize has run: contact is off, the settings are the
    // defaults, and no world data exists yet.
    EXPECT_FALSE(cm->contact_enabled());
    EXPECT_EQ(cm->config().dhat, Config{}.dhat);
    EXPECT_EQ(cm->config().broadphase, BroadphaseKind::FlatQbvh);
    EXPECT_EQ(cm->world_data(), nullptr);
    EXPECT_EQ(cm->observer(), nullptr);

    StateLayout layout;
    Registry registry;
    cm->declare_state(layout, registry, WorldConfig{});
    // Contact adds no state blocks of its own, answers -1 when asked for the size of this block,
    // and supplies none of the four stages.
    EXPECT_TRUE(layout.blocks.empty());
    EXPECT_EQ(cm->query_block_size("fem_displacement"), -1);
    EXPECT_EQ(cm->make_predictor_stage(), nullptr);
    EXPECT_EQ(cm->make_integrate_stage(), nullptr);
    EXPECT_EQ(cm->make_sync_in_stage(), nullptr);
    EXPECT_EQ(cm->make_sync_out_stage(), nullptr);
}

TEST(ContactModule, GathersPlanesInCreationOrder) {
    World world = make_world(WorldConfig{});
    // Encodes k in the origin, the normal and the friction, so each gathered row shows which plane
    // it came from. The normal has length k, which also shows that it is stored without being
    // normalized.
    const auto plane = [&](double k) {
        return contact::add_plane(world, Eigen::Vector3d(k, 0, 0), Eigen::Vector3d(0, 0, k), 0.1 * k);
    };
    const Entity p = plane(1);
    const Entity dropped = plane(9);
    const Entity q = plane(2);
    const Entity r = plane(3);
    world.registry.destroy(dropped);  // moves r into dropped's slot
    // Removal fills the gap with the last element, so {p, dropped, q, r} becomes {p, r, q}. The
    // assertion guards the premise of the test: if storage order matched creation order, the
    // checks below could not tell the two apart.
    const auto& packed = world.registry.find_storage<ContactPlane>()->packed();
    ASSERT_EQ(packed, (std::vector<Entity>{p, r, q}));  // storage order differs from creation order
    contact::enable(world);

    Initialized init(world.registry);
    const contact::Planes& planes = init.module->world_data()->planes;
    Eigen::Matrix<double, 3, 3> origins, normals;
    origins << 1, 0, 0, 2, 0, 0, 3, 0, 0;
    normals << 0, 0, 1, 0, 0, 2, 0, 0, 3;
    EXPECT_EQ(Eigen::MatrixXd(planes.origins), Eigen::MatrixXd(origins));
    EXPECT_EQ(Eigen::MatrixXd(planes.normals), Eigen::MatrixXd(normals));
    // The products repeat the arithmetic in the plane lambda because the comparison is exact: 0.1
    // * 3 in doubles is slightly more than the literal 0.3.
    EXPECT_EQ(planes.friction_mu, Eigen::Vector3d(0.1 * 1, 0.1 * 2, 0.1 * 3));
}

TEST(ContactModule, NoPlaneGivesAnEmptyPlaneSet) {
    World world = make_world(WorldConfig{});
    add_cube(world);
    contact::enable(world);
    Initialized init(world.registry);
    const contact::Planes& planes = init.module->world_data()->planes;
    // With no planes the matrices are 0 by 3, not 0 by 0, so the column count holds even for an
    // empty set.
    EXPECT_EQ(planes.origins.rows(), 0);
    EXPECT_EQ(planes.origins.cols(), 3);
    EXPECT_EQ(planes.normals.rows(), 0);
    EXPECT_EQ(planes.normals.cols(), 3);
    EXPECT_EQ(planes.friction_mu.size(), 0);
}

TEST(ContactModule, GathersExclusionsFrictionAndSelfContact) {
    World world = make_world(WorldConfig{});
    const Entity a = add_cube(world, Eigen::Vector3d(0, 0, 0), 0.1);
    const Entity b = add_cube(world, Eigen::Vector3d(2, 0, 0), 0.0);
    const Entity c = add_cube(world, Eigen::Vector3d(4, 0, 0), 0.2);
    const Entity w1 = contact::add_wall(world, "w1", triangle_vertices(-1), one_triangle(), 0.3);
    const Entity w2 = contact::add_wall(world, "w2", triangle_vertices(-2), one_triangle());
    const Entity w3 = contact::add_wall(world, "w3", triangle_vertices(-3), one_triangle());
    // Only a and b are excluded by hand. Every wall pair in the expected set below is added by
    // gathering itself.
    contact::exclude_body_pair(world, a, b);
    contact::set_self_contact(world, c, false);
    contact::exclude_body_from_contact(world, b);
    contact::enable(world);

    Initialized init(world.registry);
    const ContactWorldData& d = *init.module->world_data();
    EXPECT_EQ(unordered_pairs(d), (PairSet{{a, b}, {std::min(w1, w2), std::max(w1, w2)},
                                           {std::min(w1, w3), std::max(w1, w3)},
                                           {std::min(w2, w3), std::max(w2, w3)}}));
    // Bodies with zero friction are listed too, including the two walls that pass no coefficient,
    // and b keeps its entry although it is excluded from contact.
    std::multiset<std::pair<Entity, double>> friction;
    for (const auto& f : d.body_friction) friction.emplace(f.entity, f.friction_mu);
    EXPECT_EQ(friction, (std::multiset<std::pair<Entity, double>>{
                            {a, 0.1}, {b, 0.0}, {c, 0.2}, {w1, 0.3}, {w2, 0.0}, {w3, 0.0}}));
    // Only c was switched off explicitly; the three walls join the list without any call.
    EXPECT_EQ(std::multiset<Entity>(d.no_self_contact.begin(), d.no_self_contact.end()),
              (std::multiset<Entity>{c, w1, w2, w3}));
    EXPECT_EQ(d.excluded_bodies, std::vector<Entity>{b});
}

TEST(ContactModule, KWallsGiveEveryWallPairOnce) {
    // Covers the edge cases first: the pair count k * (k - 1) / 2 gives 0, 0, 1, 3 and 6 for k
    // from 0 to 4. Contact is never enabled here, so the result also shows that walls are gathered
    // regardless.
    for (int k = 0; k <= 4; ++k) {
        SCOPED_TRACE(k);
        World world = make_world(WorldConfig{});
        std::vector<Entity> walls;
        for (int i = 0; i < k; ++i) walls.push_back(contact::add_wall(world, "w", triangle_vertices(i), one_triangle()));
        Initialized init(world.registry);
        const ContactWorldData& d = *init.module->world_data();
        PairSet expected;
        for (int i = 0; i < k; ++i)
            for (int j = i + 1; j < k; ++j) expected.emplace(std::min(walls[i], walls[j]), std::max(walls[i], walls[j]));
        EXPECT_EQ(d.pair_exclusions.size(), static_cast<std::size_t>(k * (k - 1) / 2));
        EXPECT_EQ(unordered_pairs(d), expected);
        EXPECT_EQ(std::multiset<Entity>(d.no_self_contact.begin(), d.no_self_contact.end()),
                  std::multiset<Entity>(walls.begin(), walls.end()));
    }
}

TEST(ContactModule, ReadsSettingsAndObserverFromTheContext) {
    const auto obs = std::make_shared<ContactObserver>();
    const struct {
        const char* what;
        std::function<void(World&)> setup;
        bool enabled;
        BroadphaseKind kind;
        double dhat;
        // Says whether obs is the expected observer; when false, the module must hold none.
        bool observer;
    } cases[] = {
        {"not enabled", [](World&) {}, false, BroadphaseKind::FlatQbvh, 0.001, false},
        {"defaults", [](World& w) { contact::enable(w); }, true, BroadphaseKind::FlatQbvh, 0.001, false},
        {"two-level with observer",
         [&](World& w) {
             Config c;
             c.broadphase = BroadphaseKind::TwoLevel;
             c.dhat = 0.02;
             contact::enable(w, c, obs);
         },
         true, BroadphaseKind::TwoLevel, 0.02, true},
        {"marker without stored settings", [](World& w) { w.registry.ctx().emplace<ContactEnabled>(); }, true,
         BroadphaseKind::FlatQbvh, 0.001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world = make_world(WorldConfig{});
        c.setup(world);
        Initialized init(world.registry);
        EXPECT_EQ(init.module->contact_enabled(), c.enabled);
        EXPECT_EQ(init.module->config().broadphase, c.kind);
        EXPECT_EQ(init.module->config().dhat, c.dhat);
        EXPECT_EQ(init.module->observer(), c.observer ? obs : nullptr);
        ASSERT_NE(init.module->world_data(), nullptr);  // gathered either way
        // The registry must hand out the address of the module's own data, not a copy.
        EXPECT_EQ(init.published.find<ContactWorldData>(), init.module->world_data());
    }
}

TEST(ContactModule, SecondPublicationFailsAndKeepsWhatTheModuleHeld) {
    World world = make_world(WorldConfig{});
    contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    Initialized init(world.registry);
    const ContactWorldData* first = init.module->world_data();

    // Both changes would show if the failed call replaced anything: a second plane row, and
    // contact switched on. The checks below expect one row and contact still off.
    contact::add_plane(world, Eigen::Vector3d::Ones(), Eigen::Vector3d::UnitZ());
    contact::enable(world);
    // Passing the same registry again makes the second publication collide with the first.
    expect_throw<std::runtime_error>(
        [&] { init.module->initialize(world.registry, WorldConfig{}, init.layout, init.published); },
        "SimDataRegistry:  is published by two modules; exactly one may own it");
    EXPECT_EQ(init.module->world_data(), first);
    EXPECT_EQ(init.published.find<ContactWorldData>(), first);
    EXPECT_EQ(first->planes.origins.rows(), 1);  // still alive and unchanged
    EXPECT_FALSE(init.module->contact_enabled());
}

TEST(ContactModule, DisabledContactContributesNoTerm) {
    World world = make_world(WorldConfig{});
    contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    Initialized init(world.registry);
    // The plane is gathered even though contact is off, so the empty term list below comes from
    // the disabled state and not from missing geometry.
    EXPECT_EQ(init.module->world_data()->planes.origins.rows(), 1);
    // No surface registry is published either: it is not even looked up.
    EXPECT_TRUE(init.module->make_energy_terms(init.layout, init.published, WorldConfig{}).empty());
}

TEST(ContactModule, EnergyTermsRunThePolicyBeforeTheTermBuilder) {
    World world = make_world(WorldConfig{});
    // A bare entity with only the body tag, so the surface must be supplied by hand below.
    const Entity body = world.registry.create();
    world.registry.emplace<BodyTag>(body);
    contact::enable(world);
    Initialized init(world.registry);

    // Each of the three failures is cured by the step that follows it, which pins the order of the
    // checks: the registry must be published, then hold a surface, then have usable areas.
    expect_throw<std::runtime_error>(
        [&] { init.module->make_energy_terms(init.layout, init.published, WorldConfig{}); },
        "contact requires , which no module published (check the spec order)");

    // Published by address, so the surface and the area added later are seen without publishing
    // again.
    SurfaceRegistry surfaces;
    init.published.publish(&surfaces);
    expect_throw<std::runtime_error>(
        [&] { init.module->make_energy_terms(init.layout, init.published, WorldConfig{}); },
        "make_ipc_term: no producer module published a contact surface");

    // A surface of one bare point: the term builder needs its rest area.
    surfaces.push_back(deformable_surface(body));
    expect_throw<std::runtime_error>(
        [&] { init.module->make_energy_terms(init.layout, init.published, WorldConfig{}); },
        "rest_area_weights: vertex 0 has no incident face or edge, so it has no area to derive: drop unreferenced "
        "mesh vertices, or set the surface's `vertex_area` for a surface of bare points");
    // One area value for the single vertex replaces the area that cannot be derived from faces or
    // edges.
    surfaces.back().vertex_area = Eigen::VectorXd::Ones(1);
    const auto terms = init.module->make_energy_terms(init.layout, init.published, WorldConfig{});
    // Asserted, not just expected, because the next line indexes the first term.
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0]->name(), "ipc_contact");
}

// The whole path from the world's first step: factory, modules, surfaces,
// contact policy, then the term builder.
TEST(ContactModule, FirstStepRunsThePolicy) {
    {
        // A solid, a plane and a wall: the world builds and steps.
        World world = make_world(WorldConfig{});
        add_cube(world);
        contact::add_plane(world, Eigen::Vector3d(0, 0, -1), Eigen::Vector3d::UnitZ(), 0.5);
        contact::add_wall(world, "w", triangle_vertices(-2), one_triangle(), 0.2);
        contact::enable(world);
        world.step();
        // The simulator is built on the first step, so a non-null pointer shows that the build
        // went through.
        EXPECT_NE(world.simulator, nullptr);
    }
    const struct {
        const char* what;
        std::function<void(World&)> setup;
        std::string message;
        // Defaults to false, so a case that leaves it out expects std::runtime_error.
        bool invalid_argument = false;
    } cases[] = {
        {"every surface excluded",
         [](World& w) {
             // The cube is the only body, so excluding it leaves no surface to collide.
             contact::exclude_body_from_contact(w, add_cube(w));
             contact::enable(w);
         },
         "make_ipc_term: every contact surface belongs to a body passed to exclude_body_from_contact, leaving "
         "nothing to collide. Leave contact::enable uncalled instead."},
        {"the configured broadphase reaches the policy",
         [](World& w) {
             // The expected message names Entity{0}, so the cube must stay the first entity
             // created in this world.
             add_cube(w);
             Config c;
             c.broadphase = BroadphaseKind::AffineRelative;
             contact::enable(w, c);
         },
         "make_ipc_term: BroadphaseKind::AffineRelative needs every contact surface to move affinely, but Entity{0} "
         "deforms; use BroadphaseKind::TwoLevel",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world = make_world(WorldConfig{});
        c.setup(world);
        // The exception type is a template argument, fixed at compile time, so the flag has to
        // select between two calls.
        if (c.invalid_argument) {
            expect_throw<std::invalid_argument>([&] { world.step(); }, c.message);
        } else {
            expect_throw<std::runtime_error>([&] { world.step(); }, c.message);
        }
        // A failed first step must leave no simulator behind.
        EXPECT_EQ(world.simulator, nullptr);
    }
}

TEST(ContactModule, FrictionOnASurfacelessBodyFailsTheFirstStep) {
    World world = make_world(WorldConfig{});
    // Gives the world a real contact surface, so the failure comes from the ghost's friction and
    // not from an empty surface set.
    add_cube(world);
    const Entity ghost = world.registry.create();
    world.registry.emplace<BodyTag>(ghost);
    // The ghost carries the body tag but no geometry. Setting the coefficient is accepted here;
    // the error appears only at the first step.
    contact::set_body_friction(world, ghost, 0.5);
    contact::enable(world);
    expect_throw<std::runtime_error>([&] { world.step(); },
                                     "contact: the friction coefficient on body " + entity_to_string(ghost) +
                                         " cannot be applied -- the body publishes no contact surface. Build it with "
                                         "friction_mu = 0, or give it a surface.");
}

}  // namespace
}  // namespace quoril::test
