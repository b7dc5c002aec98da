/*
 * Checks the calls that put MPM particles and a no-slip wall into a World, and the call that reads
 * the particles back. A test builds a fresh world, makes the call, then inspects the registry
 * components, the error message, or the structure stamp, a counter that moves when an accepted
 * call changes the world. The stamp has to be read before the call under test, because refused
 * calls are judged by it staying the same. The later tests follow a body into
 * extract_particles_host, which world.step() also reaches, and cover the limit of one MPM body per
 * world.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "contact/contact_components.hpp"
#include "fem/solid_components.hpp"
#include "mpm/mpm_api.hpp"
#include "mpm/mpm_test_support.hpp"
#include "rods/rod_api.hpp"
#include "rods/rod_components.hpp"

namespace quoril {
namespace {

using mpm_test::message_of;

// NaN fails every ordered comparison, so it exposes a range check written as "reject if x < 0",
// which would let it through.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Holds one particle per row. The comma initializer fills row by row, so particle 0 is (0.21,
// 0.22, 0.23) and particle 1 is (0.31, 0.27, 0.25), although Eigen stores the matrix by columns.
Eigen::MatrixXd two_particles() {
    Eigen::MatrixXd X(2, 3);
    X << 0.21, 0.22, 0.23, 0.31, 0.27, 0.25;
    return X;
}

TEST(MpmApi, NewBodyComponents) {
    World world = make_world(WorldConfig{});
    MpmMaterial mat = mpm_test::solid_material(2e3, 3e3, 800.0);
    MpmConfig cfg = mpm_test::cdpi_config(0.1, 0.4);
    cfg.particle_contact_radius = 0.02;
    // Read before the call, so that the later comparison proves the add was noted as a structural
    // change.
    const std::uint64_t stamp = structure_stamp(world.registry);
    const Entity e = mpm::add_mpm_particles(world, two_particles(), mat, cfg, 1e-3, 0.3);
    EXPECT_GT(structure_stamp(world.registry), stamp);
    Registry& r = world.registry;
    ASSERT_TRUE((r.all_of<MpmBody, MpmParticles, MpmMaterial, MpmConfig, BodyTag, FrictionCoefficient>(e)));
    const MpmParticles& p = r.get<MpmParticles>(e);
    ASSERT_EQ(p.count(), 2);
    // The component stores coordinate r of particle p at 3 * p + r. A raw copy of Eigen's
    // column-major data would start 0.21, 0.31, 0.22 and fail here.
    const std::vector<double> pos{0.21, 0.22, 0.23, 0.31, 0.27, 0.25};
    EXPECT_EQ(p.positions, pos);
    EXPECT_EQ(p.velocities, std::vector<double>(6, 0.0));
    // Mass is density times particle volume, 800 * 1e-3 = 0.8 for both particles. The expected
    // value is the same product, so it can be compared without a tolerance.
    EXPECT_EQ(p.masses, std::vector<double>(2, 800.0 * 1e-3));
    EXPECT_EQ(p.volumes, std::vector<double>(2, 1e-3));
    // A new particle is undeformed, so its nine deformation gradient values form the identity
    // matrix.
    const std::vector<double> id{1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(std::vector<double>(p.deformation_gradients.begin() + 9 * i, p.deformation_gradients.begin() + 9 * i + 9),
                  id);
    // Domains start as zeros, nine values per particle. init_grid_from_host later replaces them
    // with the rest edge on the diagonal.
    EXPECT_EQ(p.domains, std::vector<double>(18, 0.0));
    EXPECT_EQ(p.affine_velocities, std::vector<double>(18, 0.0));
    EXPECT_EQ(r.get<MpmMaterial>(e).mu, 2e3);
    EXPECT_EQ(r.get<MpmMaterial>(e).model, MaterialModel::StableNeoHookean);
    EXPECT_EQ(r.get<MpmConfig>(e).cdpi_domain_scale, 0.4);
    EXPECT_EQ(r.get<MpmConfig>(e).particle_contact_radius, 0.02);
    EXPECT_EQ(r.get<FrictionCoefficient>(e).value, 0.3);
}

// Pins the default records because other tests pass MpmMaterial{} as it is. Its QuadraticVolume
// model with mu = 0 is a fluid, which both the Cdpi and the Lite scheme accept.
TEST(MpmApi, DefaultsOfTheRecords) {
    const MpmMaterial m;
    EXPECT_EQ(m.density, 1000.0);
    EXPECT_EQ(m.mu, 0.0);
    EXPECT_EQ(m.lam, 1e6);
    EXPECT_EQ(m.model, MaterialModel::QuadraticVolume);
    const MpmConfig c;
    EXPECT_EQ(c.scheme, MpmScheme::Cdpi);
    EXPECT_EQ(c.cell_size, 0.05);
    EXPECT_EQ(c.cdpi_domain_scale, 0.5);
    EXPECT_TRUE(c.project_positive_definite);
    EXPECT_EQ(c.particle_contact_radius, 0.0);
    const ParticlesHost h;
    EXPECT_EQ(h.count(), 0);
    EXPECT_EQ(h.body, null_entity);
}

// One refused call. The edit receives valid arguments by reference and spoils what the case is
// about, so the expected message can be traced to that change.
struct BadCase {
    const char* label;
    std::function<void(Eigen::MatrixXd&, MpmMaterial&, MpmConfig&, double&)> edit;
    // Wrong shapes, an empty set and an unsupported material model give runtime_error. Numbers out
    // of range, and a solid under the Lite scheme, give invalid_argument.
    bool invalid_argument;  // else runtime_error
    std::string message;
};

// Every refused call leaves the world as it was, and a rod in the same world
// still falls afterwards.
TEST(MpmApi, BadInputLeavesTheWorldUnchanged) {
    // Some cases also fix the order of the checks. The 0 x 4 matrix is both empty and misshapen,
    // and the column message must win. A cell size of 1e-300 is finite and positive, so it passes
    // the cell size check, but 0.21 / 1e-300 is about 2.1e299 and fails the key range. A volume of
    // 1e30 is finite too, and is refused through the radius derived from it: 0.5 * cbrt(1e30) =
    // 5e9 m against a cell of 0.1 m.
    const std::vector<BadCase> cases = {
        {"two columns", [](auto& X, auto&, auto&, auto&) { X = Eigen::MatrixXd::Zero(3, 2); }, false,
         "add_mpm_particles: positions must be P x 3"},
        {"four columns", [](auto& X, auto&, auto&, auto&) { X = Eigen::MatrixXd::Zero(0, 4); }, false,
         "add_mpm_particles: positions must be P x 3"},
        {"no rows", [](auto& X, auto&, auto&, auto&) { X = Eigen::MatrixXd::Zero(0, 3); }, false,
         "add_mpm_particles: empty particle set"},
        {"corotational", [](auto&, auto& m, auto&, auto&) { m.model = MaterialModel::Corotational; }, false,
         "add_mpm_particles: an MPM body cannot use the corotational material model (supported: "
         "stable_neohookean, quadratic_volume)"},
        {"arap", [](auto&, auto& m, auto&, auto&) { m.model = MaterialModel::ARAP; }, false,
         "add_mpm_particles: an MPM body cannot use the arap material model (supported: stable_neohookean, "
         "quadratic_volume)"},
        {"model outside the enum", [](auto&, auto& m, auto&, auto&) { m.model = static_cast<MaterialModel>(17); },
         false, "constitutive: unknown MaterialModel"},
        {"scale 0", [](auto&, auto&, auto& c, auto&) { c.cdpi_domain_scale = 0.0; }, true,
         "add_mpm_particles: cdpi_domain_scale must be in (0, 1) so the rest CDPI domain is narrower than one grid "
         "cell; got 0.000000"},
        {"scale 1", [](auto&, auto&, auto& c, auto&) { c.cdpi_domain_scale = 1.0; }, true,
         "add_mpm_particles: cdpi_domain_scale must be in (0, 1) so the rest CDPI domain is narrower than one grid "
         "cell; got 1.000000"},
        {"scale NaN", [](auto&, auto&, auto& c, auto&) { c.cdpi_domain_scale = nan; }, true,
         "add_mpm_particles: cdpi_domain_scale must be in (0, 1) so the rest CDPI domain is narrower than one grid "
         "cell; got nan"},
        {"NaN position", [](auto& X, auto&, auto&, auto&) { X(1, 2) = nan; }, true,
         "add_mpm_particles: positions must be finite (row 1 is not)"},
        {"infinite position", [](auto& X, auto&, auto&, auto&) { X(0, 0) = -inf; }, true,
         "add_mpm_particles: positions must be finite (row 0 is not)"},
        {"cell size 0", [](auto&, auto&, auto& c, auto&) { c.cell_size = 0.0; }, true,
         "add_mpm_particles: cell_size must be finite and > 0; got 0"},
        {"cell size negative", [](auto&, auto&, auto& c, auto&) { c.cell_size = -0.1; }, true,
         "add_mpm_particles: cell_size must be finite and > 0; got -0.1"},
        {"cell size infinite", [](auto&, auto&, auto& c, auto&) { c.cell_size = inf; }, true,
         "add_mpm_particles: cell_size must be finite and > 0; got inf"},
        {"particle volume 0", [](auto&, auto&, auto&, auto& v) { v = 0.0; }, true,
         "add_mpm_particles: particle_volume must be finite and > 0; got 0"},
        {"particle volume NaN", [](auto&, auto&, auto&, auto& v) { v = nan; }, true,
         "add_mpm_particles: particle_volume must be finite and > 0; got nan"},
        {"density 0", [](auto&, auto& m, auto&, auto&) { m.density = 0.0; }, true,
         "add_mpm_particles: material.density must be finite and > 0; got 0"},
        {"mu negative", [](auto&, auto& m, auto&, auto&) { m.mu = -1.0; }, true,
         "add_mpm_particles: material.mu must be finite and >= 0; got -1"},
        {"lam NaN", [](auto&, auto& m, auto&, auto&) { m.lam = nan; }, true,
         "add_mpm_particles: material.lam must be finite and >= 0; got nan"},
        {"contact radius NaN", [](auto&, auto&, auto& c, auto&) { c.particle_contact_radius = nan; }, true,
         "add_mpm_particles: particle_contact_radius must be finite"},
        {"beyond the key range", [](auto& X, auto&, auto&, auto&) { X(1, 0) += 0.1 * (1 << 20); }, true,
         "add_mpm_particles: particle 1 lies beyond the grid's key range (|x / cell_size| must stay below 2^20)"},
        {"below the key range under Lite",
         [](auto& X, auto& m, auto& c, auto&) {
             c.scheme = MpmScheme::Lite;
             // The starting material is a solid, which Lite refuses by itself. Switching to the
             // fluid model leaves the key range as the one rule broken.
             m.model = MaterialModel::QuadraticVolume;
             // Lite takes floor(x / h - 0.5) as its lowest cell. Here x / h = 2.3 - 2^20 - 2 =
             // -2^20 + 0.3, so that cell is -2^20 - 1, one below the smallest index a key can
             // hold.
             X(0, 2) -= 0.1 * ((1 << 20) + 2);
         },
         true, "add_mpm_particles: particle 0 lies beyond the grid's key range (|x / cell_size| must stay below 2^20)"},
        {"cell size 1e-300", [](auto&, auto&, auto& c, auto&) { c.cell_size = 1e-300; }, true,
         "add_mpm_particles: particle 0 lies beyond the grid's key range (|x / cell_size| must stay below 2^20)"},
        {"a Lite solid",
         [](auto&, auto&, auto& c, auto&) { c.scheme = MpmScheme::Lite; }, true,
         "the MPM Lite scheme supports only the QuadraticVolume (fluid) material model, not stable_neohookean; use "
         "MpmScheme.Cdpi for an elastic solid"},
        {"contact radius beyond a cell", [](auto&, auto&, auto&, auto& v) { v = 1e30; }, true,
         "add_mpm_particles: particle_volume 1e+30 gives a contact radius of 5e+09 m, more than one cell (cell_size "
         "0.1 m); use a smaller particle_volume or set particle_contact_radius"},
    };
    for (const BadCase& bc : cases) {
        SCOPED_TRACE(bc.label);
        // A new world for each case keeps a body accepted by mistake from spoiling the cases after
        // it.
        World world = make_world(WorldConfig{});
        Eigen::MatrixXd rod(3, 3);
        rod << 0, 0, 1, 0.1, 0, 1, 0.2, 0, 1;
        // The rod is added before the stamp and entity count are read, so it belongs to the state
        // that must survive the refusal.
        const Entity control = rods::add_rod(world, rod, RodMaterial{});
        const std::size_t alive = world.registry.alive();
        const std::uint64_t stamp = structure_stamp(world.registry);

        Eigen::MatrixXd X = two_particles();
        // The unedited arguments form a valid call. Were one of them bad, a case could fail for a
        // reason other than its own edit.
        MpmMaterial mat = mpm_test::solid_material();
        MpmConfig cfg = mpm_test::cdpi_config();
        double volume = 1e-3;
        bc.edit(X, mat, cfg, volume);
        // Stays false when nothing is thrown, so a call that wrongly succeeds is reported here and
        // again through the empty msg.
        bool right_type = false;
        std::string msg;
        try {
            mpm::add_mpm_particles(world, X, mat, cfg, volume, 0.0);
        } catch (const std::invalid_argument& e) {
            // std::invalid_argument derives from std::logic_error, not from std::runtime_error, so
            // neither handler can take the other's exception.
            right_type = bc.invalid_argument;
            msg = e.what();
        } catch (const std::runtime_error& e) {
            right_type = !bc.invalid_argument;
            msg = e.what();
        }
        EXPECT_TRUE(right_type);
        EXPECT_EQ(msg, bc.message);
        // The count reveals an entity left behind by a half-finished add, and the stamp reveals a
        // structural change that was recorded before the refusal.
        EXPECT_EQ(world.registry.alive(), alive);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_FALSE(world.registry.any_of_type<MpmBody>());
        EXPECT_FALSE(world.registry.any_of_type<MpmParticles>());

        // Stepping shows that the world still simulates. Rod node 1 started at z = 1 and must have
        // dropped below it.
        world.step();
        EXPECT_LT(world.registry.get<RodPositions>(control).value(1, 2), 1.0);
    }
}

// The scale sizes the CDPI particle domain, so under Lite even values that Cdpi refuses, including
// NaN, must be accepted.
TEST(MpmApi, LiteDoesNotTestTheDomainScale) {
    for (double s : {0.0, 1.0, nan}) {
        World world = make_world(WorldConfig{});
        MpmConfig cfg = mpm_test::cdpi_config(0.1, s);
        cfg.scheme = MpmScheme::Lite;
        EXPECT_NO_THROW(mpm::add_mpm_particles(world, two_particles(), MpmMaterial{}, cfg, 1e-3, 0.0));
    }
}

// The last keyable cells are accepted at the call and stepped; an explicit
// contact radius lifts the derived-radius bound.
TEST(MpmApi, EdgesOfTheKeyRangeAndTheDerivedRadius) {
    // The largest index a key holds is 2^20 - 1, and a cell also needs the node one above it. The
    // last usable cell is therefore 2^20 - 2, and top is that cell's lower face.
    const double h = 0.1, top = h * ((1 << 20) - 2);
    for (MpmScheme scheme : {MpmScheme::Cdpi, MpmScheme::Lite}) {
        SCOPED_TRACE(static_cast<int>(scheme));
        MpmConfig cfg = mpm_test::cdpi_config(h, 0.5);
        cfg.scheme = scheme;
        Eigen::MatrixXd X(1, 3);
            // Both schemes end with node 2^20 - 1. Cdpi sits at the middle of cell 2^20 - 2, and
            // its corners, 0.025 to either side, stay inside. Lite at top starts from floor(2^20 -
            // 2.5) = 2^20 - 3 and adds the next cell, 2^20 - 2.
            X << 0.05, 0.05, scheme == MpmScheme::Lite ? top : top + 0.05;
        World world = make_world(WorldConfig{});
        EXPECT_NO_THROW(mpm::add_mpm_particles(world, X, mpm_test::fluid_material(), cfg, 1e-3, 0.0));
        EXPECT_NO_THROW(world.step());
        // One cell further, the highest node would be 2^20, which no longer fits its field, so the
        // same particle must be refused.
        X(0, 2) += h;
        World other = make_world(WorldConfig{});
        EXPECT_THROW(mpm::add_mpm_particles(other, X, mpm_test::fluid_material(), cfg, 1e-3, 0.0),
                     std::invalid_argument);
    }
    // A derived radius just under one cell passes, one just above does not.
    // (A world takes one MPM body: each accepted one gets its own.)
    MpmConfig cfg = mpm_test::cdpi_config(0.1, 0.5);
    // The derived radius is 0.5 * cbrt(volume), which equals the 0.1 cell at volume 0.008. So
    // 0.0079 gives about 0.0996 and passes, while 0.0081 gives about 0.1004 and throws.
    World world = make_world(WorldConfig{}), just_above = make_world(WorldConfig{}), lifted = make_world(WorldConfig{});
    EXPECT_NO_THROW(mpm::add_mpm_particles(world, two_particles(), MpmMaterial{}, cfg, 0.0079, 0.0));
    EXPECT_THROW(mpm::add_mpm_particles(just_above, two_particles(), MpmMaterial{}, cfg, 0.0081, 0.0),
                 std::invalid_argument);
    // With an explicit radius the volume no longer decides. Volume 1.0 would derive a radius of
    // 0.5, five cells wide, yet the call is accepted.
    cfg.particle_contact_radius = 0.01;
    EXPECT_NO_THROW(mpm::add_mpm_particles(lifted, two_particles(), MpmMaterial{}, cfg, 1.0, 0.0));
}

// Friction has its own two messages. NaN fails the ">= 0" test and gets that message, while
// infinity passes it and is caught by the test for finite values.
TEST(MpmApi, BadFrictionIsRefusedBeforeTheBodyExists) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double mu : {-0.5, nan, inf}) {
        World world = make_world(WorldConfig{});
        const std::uint64_t stamp = structure_stamp(world.registry);
        EXPECT_EQ(message_of([&] {
                      mpm::add_mpm_particles(world, two_particles(), MpmMaterial{}, mpm_test::cdpi_config(), 1e-3, mu);
                  }),
                  mu == inf ? "mpm::add_mpm_particles: friction_mu must be finite"
                            : "mpm::add_mpm_particles: friction_mu must be >= 0");
        // The lookup may return null when no storage exists for the type. An existing but empty
        // storage is just as good a sign that no body was made.
        const Storage<MpmBody>* s = world.registry.find_storage<MpmBody>();
        EXPECT_TRUE(s == nullptr || s->size() == 0u);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
    }
}

// The wall setting belongs to the world as a whole: a second call replaces the first, and each
// accepted call moves the stamp by exactly one.
TEST(MpmApi, WallNoSlipLastCallWinsAndAdvancesTheStamp) {
    World world = make_world(WorldConfig{});
    const std::uint64_t s0 = structure_stamp(world.registry);
    mpm::attach_wall_noslip(world, WallNoSlipConfig{2.0, 2});
    const std::uint64_t s1 = structure_stamp(world.registry);
    mpm::attach_wall_noslip(world, WallNoSlipConfig{3.0, 1});
    const std::uint64_t s2 = structure_stamp(world.registry);
    EXPECT_EQ(s1, s0 + 1);
    EXPECT_EQ(s2, s1 + 1);
    const WallNoSlipConfig* w = find_wall_noslip_config(world.registry);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->beta, 3.0);
    EXPECT_EQ(w->quad_order, 1);
    // A refused beta must change neither the stamp nor the stored settings, so the values from the
    // second call remain in force.
    for (double beta : {-1.0, nan, inf}) {
        EXPECT_THROW(mpm::attach_wall_noslip(world, WallNoSlipConfig{beta, 1}), std::invalid_argument);
        EXPECT_EQ(structure_stamp(world.registry), s2);
        EXPECT_EQ(find_wall_noslip_config(world.registry)->beta, 3.0);
    }
    EXPECT_EQ(message_of([&] { mpm::attach_wall_noslip(world, WallNoSlipConfig{-2.0, 1}); }),
              "mpm::attach_wall_noslip: config.beta must be finite and >= 0; got -2");
}

// Follows the read-back from an empty world, through one valid body, to the error cases of a
// missing component and a second body.
TEST(MpmApi, ExtractParticlesHost) {
    World world = make_world(WorldConfig{});
    EXPECT_EQ(message_of([&] { mpm::extract_particles_host(world.registry); }),
              "mpm::extract_particles_host: world has no MPM bodies");
    MpmMaterial mat = mpm_test::fluid_material(5e3, 900.0);
    const Entity e = mpm::add_mpm_particles(world, two_particles(), mat, mpm_test::cdpi_config(0.2), 2e-3, 0.0);
    // The host record gathers the entity, its particles, material and config, so later grid setup
    // can work from it without the registry.
    const ParticlesHost h = mpm::extract_particles_host(world.registry);
    EXPECT_EQ(h.body, e);
    EXPECT_EQ(h.count(), 2);
    EXPECT_EQ(h.material.lam, 5e3);
    EXPECT_EQ(h.config.cell_size, 0.2);
    EXPECT_EQ(h.particles.positions, world.registry.get<MpmParticles>(e).positions);
    // Each mass is 900 * 2e-3 = 1.8, computed when the body was added and carried over unchanged.
    EXPECT_EQ(h.particles.masses, std::vector<double>(2, 1.8));

    // A body without its material record raises the missing-component error.
    World broken = make_world(WorldConfig{});
    const Entity b = mpm::add_mpm_particles(broken, two_particles(), mat, mpm_test::cdpi_config(), 1e-3, 0.0);
    // Taking away one component the extraction needs must give an error that names both the entity
    // and the component.
    broken.registry.remove<MpmConfig>(b);
    EXPECT_EQ(message_of([&] { mpm::extract_particles_host(broken.registry); }),
              entity_to_string(b) + " has no MpmConfig");

    // A second body is refused at the call, leaving the world as it was.
    const std::uint64_t stamp = structure_stamp(world.registry);
    EXPECT_EQ(message_of([&] { mpm::add_mpm_particles(world, two_particles(), mat, mpm_test::cdpi_config(), 1e-3, 0.0); }),
              "mpm::add_mpm_particles: only one MPM body per simulator is supported (the world already has " +
                  entity_to_string(e) + ")");
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    // The refused add must not appear in the creation order either; the first body is still the
    // sole entry.
    EXPECT_EQ(mpm::particle_bodies_in_creation_order(world.registry), std::vector<Entity>{e});
    // One made behind the adder's back is still refused when the simulator is built.
    const Entity second = world.registry.create();
    // These emplace calls go round add_mpm_particles and its one-body check, so extraction has to
    // count the bodies itself.
    world.registry.emplace<MpmBody>(second);
    world.registry.emplace<MpmParticles>(second, world.registry.get<MpmParticles>(e));
    world.registry.emplace<MpmMaterial>(second, mat);
    world.registry.emplace<MpmConfig>(second, mpm_test::cdpi_config());
    world.registry.emplace<BodyTag>(second);
    EXPECT_EQ(message_of([&] { mpm::extract_particles_host(world.registry); }),
              "mpm::extract_particles_host: only one MPM body per simulator is supported");
    // Stepping reports the same text as the direct call, which shows that the simulator gets its
    // particles through extract_particles_host.
    EXPECT_EQ(message_of([&] { world.step(); }),
              "mpm::extract_particles_host: only one MPM body per simulator is supported");
}

}  // namespace
}  // namespace quoril
