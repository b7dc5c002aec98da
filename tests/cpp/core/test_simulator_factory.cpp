/*
 * Checks how a world's contents become a list of simulation modules, and how such a list becomes a
 * simulator. Table rows fill a registry through small builder functions, then compare the module
 * names or the error text that default_module_specs gives; failing rows are repeated through
 * World::step. The make_simulator tests pass hand-written specs instead, so backend choice and
 * refusals show without real physics modules. Error texts are compared in full, so a change of
 * wording in the library must be repeated here.
 */
#include "core/simulator_factory.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "affine/affine_components.hpp"
#include "boundary_conditions/bc_components.hpp"
#include "contact/contact_components.hpp"
#include "core/implicit_simulator.hpp"
#include "embedded/embedded_components.hpp"
#include "fem/fem_components.hpp"
#include "mpm/mpm_components.hpp"
#include "rods/rod_components.hpp"
#include "shells/shell_components.hpp"
#include "subspace/subspace_components.hpp"
#include "simulation_test_support.hpp"

namespace quoril::test {
namespace {

using Names = std::vector<std::string>;

// Keeps the order of the specs, because the tests compare order as well as membership.
Names names_of(const std::vector<ModuleSpec>& specs) {
    Names out;
    for (const ModuleSpec& s : specs) out.push_back(s.name);
    return out;
}

// Builders of world contents, each on an entity of its own.
template <class T>
std::function<void(Registry&)> with() {
    // Emplaces T without arguments on a fresh entity, so using the same builder twice gives two
    // separate bodies, as the row with two shells needs.
    return [](Registry& r) { r.emplace<T>(r.create()); };
}
void fem_solid(Registry& r) { r.emplace<BodyMaterialModel>(r.create()); }
void subspace_body(Registry& r) {
    r.emplace<SubspaceBody>(r.create());
    const Entity solid = r.create();
    r.emplace<BodyMaterialModel>(solid);
    // This marker keeps the solid from counting as a FEM body although it has a material: the row
    // that uses this builder alone expects only the subspace module, and a free solid has to be
    // added before fem is listed.
    r.emplace<SubspaceOwned>(solid);
}
// What contact::enable leaves in the registry context.
void contact_on(Registry& r) {
    r.ctx().emplace<contact::Config>();
    r.ctx().emplace<ContactEnabled>();
}
void wall_noslip(Registry& r) { r.ctx().emplace<WallNoSlipConfig>(); }
void embedded_body(Registry& r) {
    const Entity e = r.create();
    r.emplace<BodyMaterialModel>(e);
    r.emplace<EmbeddedSurface>(e);
}
void adaptive_embedded_on_fem(Registry& r) {
    const Entity e = r.create();
    r.emplace<BodyMaterialModel>(e);
    EmbeddedSurface s;
    s.voxel_mesh = std::make_shared<VoxelMesh>();
    // The voxel mesh with a hanging node is what sets this builder apart from embedded_body. It
    // makes the expected list gain boundary_conditions after fem and embedded.
    s.voxel_mesh->hanging_nodes.push_back(HangingNode{5, {0, 1}, {0.5, 0.5}});
    r.emplace<EmbeddedSurface>(e, std::move(s));
}

// Expected when a wall or plane has no consumer. A wall is consumed by contact, or by an MPM body
// together with the wall no-slip setting; the rows accept a plane only with contact.
const char* const contact_geometry =
    "World::step: the world has contact geometry (contact::add_wall / contact::add_plane) with nothing to consume it: "
    "contact::enable was not called (and no MPM wall no-slip reads the walls).";
const char* const embedded_without_fem =
    "World::step: the world has embedded bodies (EmbeddedSurface component present) but no FEM body (a fem mesh fem "
    "still drives); embedded bodies are FEM-backed and need a fem body to attach to";
const char* const stitch_without_owner =
    "World::step: the world has a StitchBonds but no FEM, shell, or rod body to own the follower; a stitch follower's "
    "stitched verts must be nodal DOFs the solver eliminates";
const char* const nothing =
    "World::step: nothing to simulate. The world carries no fem / shell / embedded / subspace / affine / rod / mpm "
    "bodies. Add bodies with e.g. `fem::add_hex_solid` / `shells::add_shell` / `subspace::add_hex_body` / "
    "`mpm::add_mpm_particles` before stepping.";

// One table row. The builders in contents run in order on the same registry, and then either the
// module names or the error text is compared, never both.
struct ListingCase {
    const char* what;
    std::vector<std::function<void(Registry&)>> contents;
    Names expected;             // when error is empty
    std::string error = {};
};

TEST(DefaultSimulatorFactory, ListsModulesFromTheWorldsContents) {
    const auto fem = &fem_solid;
    // The module order is fixed and does not depend on the order of insertion: rows that add the
    // MPM body first still expect mpm last. Contact and static_wall lead, the bodies follow, and
    // boundary_conditions comes after the bodies it may act on, with only mpm behind it.
    const std::vector<ListingCase> cases = {
        {"one FEM solid", {fem}, {"fem"}},
        {"FEM, contact, plane", {fem, contact_on, with<ContactPlane>()}, {"contact", "fem"}},
        {"FEM, contact, plane, wall",
         {fem, contact_on, with<ContactPlane>(), with<ContactWall>()},
         {"contact", "static_wall", "fem"}},
        {"wall, MPM with wall no-slip", {with<ContactWall>(), with<MpmBody>(), wall_noslip}, {"static_wall", "mpm"}},
        {"wall, MPM with wall no-slip, plane",
         {with<ContactWall>(), with<MpmBody>(), wall_noslip, with<ContactPlane>()},
         {},
         contact_geometry},
        {"wall, MPM without wall no-slip", {with<ContactWall>(), with<MpmBody>()}, {}, contact_geometry},
        {"wall no-slip set but no MPM body", {fem, with<ContactWall>(), wall_noslip}, {}, contact_geometry},
        {"plane without contact", {fem, with<ContactPlane>()}, {}, contact_geometry},
        {"contact and no body", {contact_on}, {"contact"}},
        {"subspace body alone", {subspace_body}, {"subspace"}},
        {"subspace body and a free FEM solid", {subspace_body, fem}, {"subspace", "fem"}},
        {"embedded body with rods but no FEM solid",
         {[](Registry& r) { r.emplace<EmbeddedSurface>(r.create()); }, with<RodBody>()},
         {},
         embedded_without_fem},
        {"embedded body on a subspace-owned solid",
         {[](Registry& r) {
             // The surface sits on a solid that has a material but is owned by the subspace body,
             // so no FEM body is left for it to attach to. A check for the material alone would
             // wrongly accept this world.
             const Entity e = r.create();
             r.emplace<BodyMaterialModel>(e);
             r.emplace<SubspaceOwned>(e);
             r.emplace<EmbeddedSurface>(e);
             r.emplace<SubspaceBody>(r.create());
         }},
         {},
         embedded_without_fem},
        {"embedded body on a FEM solid", {embedded_body}, {"fem", "embedded"}},
        {"stitch between two shells", {with<ShellConfig>(), with<ShellConfig>(), with<StitchBonds>()},
         {"shells", "boundary_conditions"}},
        {"stitch with rods only", {with<RodBody>(), with<StitchBonds>()}, {"rods", "boundary_conditions"}},
        {"stitch with affine bodies only", {with<AffineBody>(), with<StitchBonds>()}, {}, stitch_without_owner},
        {"adaptive embedded body", {adaptive_embedded_on_fem}, {"fem", "embedded", "boundary_conditions"}},
        {"attach bond", {fem, with<AttachBonds>()}, {"fem", "boundary_conditions"}},
        {"surface load", {fem, with<SurfaceLoad>()}, {"fem", "boundary_conditions"}},
        {"spring pin", {fem, with<SpringPin>()}, {"fem", "boundary_conditions"}},
        {"pressure cavity", {fem, with<PressureCavity>()}, {"fem", "boundary_conditions"}},
        {"cable", {fem, with<Cable>()}, {"fem", "boundary_conditions"}},
        {"every body kind with a boundary condition",
         {with<MpmBody>(), with<RodBody>(), embedded_body, with<ShellConfig>(), subspace_body, with<AffineBody>(),
          with<SpringPin>()},
         {"affine", "subspace", "fem", "shells", "embedded", "rods", "boundary_conditions", "mpm"}},
        {"every body kind, contact and a wall",
         {with<MpmBody>(), with<RodBody>(), embedded_body, with<ShellConfig>(), subspace_body, with<AffineBody>(),
          with<SpringPin>(), with<ContactWall>(), contact_on},
         {"contact", "static_wall", "affine", "subspace", "fem", "shells", "embedded", "rods", "boundary_conditions",
          "mpm"}},
        {"empty world", {}, {}, nothing},
        {"only an entity without components", {[](Registry& r) { r.create(); }}, {}, nothing},
        {"emptied pool", {[](Registry& r) { r.destroy(r.create()); }, [](Registry& r) {
                              // Adding and then removing the component leaves a RodBody storage
                              // that exists but is empty. The listing must therefore ask whether a
                              // component is present, not whether its storage was ever created.
                              const Entity e = r.create();
                              r.emplace<RodBody>(e);
                              r.remove<RodBody>(e);
                          }},
         {},
         nothing},
        {"contact geometry reported before the embedded fault",
         {with<ContactPlane>(), [](Registry& r) { r.emplace<EmbeddedSurface>(r.create()); }},
         {},
         contact_geometry},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each row keeps components and context settings of one row from changing
        // the modules of the next.
        World world = make_world(WorldConfig{});
        for (const auto& add : c.contents) add(world.registry);
        if (c.error.empty()) {
            EXPECT_EQ(names_of(default_module_specs(world.registry)), c.expected);
        } else {
            // The listing is called directly first and then through step, which has to pass the
            // same text on unchanged.
            EXPECT_EQ(message_of([&] { default_module_specs(world.registry); }), c.error);
            // The world keeps no simulator and can be fixed and stepped again.
            EXPECT_EQ(message_of([&] { world.step(); }), c.error);
            EXPECT_EQ(world.simulator, nullptr);
        }
    }
}

TEST(DefaultSimulatorFactory, EverySpecCarriesItsModuleName) {
    World world = make_world(WorldConfig{});
    // A braced list in a range-based for needs a single element type. The with<T>() builders
    // already return std::function, so the plain functions are converted explicitly to match.
    for (auto add : {with<MpmBody>(), with<RodBody>(), std::function<void(Registry&)>(embedded_body),
                     with<ShellConfig>(), std::function<void(Registry&)>(subspace_body), with<AffineBody>(),
                     with<SpringPin>(), with<ContactWall>(), std::function<void(Registry&)>(contact_on)})
        add(world.registry);
    for (const ModuleSpec& s : default_module_specs(world.registry)) {
        SCOPED_TRACE(s.name);
        // Only the presence of a factory is checked; no module is built here.
        EXPECT_TRUE(static_cast<bool>(s.cpu_factory));
    }
}

TEST(MakeWorld, InstallsTheDefaultFactory) {
    WorldConfig cfg;
    cfg.timestep = 0.005;
    World world = make_world(cfg);
    EXPECT_EQ(world.factory, &default_simulator_factory);
    EXPECT_EQ(world.config.timestep, 0.005);
    // An empty world can be made without complaint. The module list is first needed by step, so
    // that is where the error appears, and no half-built simulator is left behind.
    EXPECT_EQ(message_of([&] { world.step(); }), nothing);
    EXPECT_EQ(world.simulator, nullptr);
}

// --- sim::make_simulator -------------------------------------------------

ModuleSpec recording_spec(std::vector<Backend>* seen) {
    // Records the backend that the factory is given, once per module built. The pointer is
    // captured as is, so the vector must outlive the spec. The log is static because the module
    // receives its address and lives on after this lambda returns; the modules built here
    // therefore share one log.
    return {"rec", [seen](const WorldConfig& cfg) -> std::unique_ptr<SimModule> {
                seen->push_back(cfg.backend);
                static CallLog log;
                return std::make_unique<ScriptedModule>("rec", &log);
            }};
}

TEST(MakeSimulator, ResolvesAutoToCpu) {
    for (Backend b : {Backend::AUTO, Backend::CPU}) {
        std::vector<Backend> seen;
        WorldConfig cfg;
        cfg.backend = b;
        World world(cfg, &default_simulator_factory);
        // Two specs are passed so that the resolved backend is seen to reach both factories. With
        // AUTO requested, seen must hold CPU twice, which shows that the choice is made before the
        // modules are built.
        std::unique_ptr<Simulator> s = sim::make_simulator(world.registry, cfg, {recording_spec(&seen), recording_spec(&seen)});
        EXPECT_EQ(s->backend(), Backend::CPU);
        // The cast to a reference throws std::bad_cast if the result is not an ImplicitSimulator,
        // so this line checks the concrete type as well as the stored configuration.
        EXPECT_EQ(dynamic_cast<ImplicitSimulator&>(*s).config().backend, Backend::CPU);
        EXPECT_EQ(seen, (std::vector<Backend>{Backend::CPU, Backend::CPU}));
    }
}

TEST(MakeSimulator, RefusesWhatThisBuildCannotRun) {
    std::vector<Backend> seen;
    // The flag empty leaves out the recording spec, and no_factory adds a spec without a factory,
    // so a row can combine a backend fault with a module fault and show which one is reported.
    struct Case {
        Backend backend;
        bool empty;
        bool no_factory;
        std::string message;
    };
    // The CUDA and Accelerate rows expect a build compiled without those backends. The two casts
    // produce values outside the known backends, one above and one below, and both must end in the
    // unknown-backend error.
    const Case cases[] = {
        {Backend::CPU, true, false, "sim::make_simulator: at least one ModuleSpec must be provided"},
        {Backend::CUDA, false, false, "sim::make_simulator: this build does not include the CUDA backend"},
        {Backend::ACCELERATE, false, false,
         "sim::make_simulator: Accelerate backend not compiled (configure with -DQUORIL_BUILD_ACCELERATE=ON)"},
        {static_cast<Backend>(4), false, false, "sim::make_simulator: unknown backend"},
        {static_cast<Backend>(-1), false, false, "sim::make_simulator: unknown backend"},
        {Backend::AUTO, false, true, "sim::make_simulator: module 'phantom' has no CPU factory"},
        // The backend is refused before any module is built.
        {Backend::CUDA, false, true, "sim::make_simulator: this build does not include the CUDA backend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        WorldConfig cfg;
        cfg.backend = c.backend;
        World world(cfg, &default_simulator_factory);
        std::vector<ModuleSpec> specs;
        if (!c.empty) specs.push_back(recording_spec(&seen));
        if (c.no_factory) specs.push_back({"phantom", {}});
        // The vector is shared by the rows, and the specs hold a pointer to it, so it is emptied
        // in place just before the call that is measured.
        seen.clear();
        EXPECT_EQ(message_of([&] { sim::make_simulator(world.registry, cfg, specs); }), c.message);
        // The AUTO row is left out because its backend is accepted: the recording spec stands
        // before 'phantom', so its module may already have been built when the missing factory is
        // found.
        if (c.backend != Backend::AUTO) {
            EXPECT_TRUE(seen.empty());
        }
    }
}

TEST(MakeSimulator, SimulatorRefusesAnEmptyModuleList) {
    World world(WorldConfig{}, &default_simulator_factory);
    // The constructor has its own check for an empty list, separate from the one in
    // make_simulator, so building the simulator directly is refused too.
    EXPECT_EQ(message_of([&] { ImplicitSimulator(WorldConfig{}, {}, world.registry); }),
              "ImplicitSimulator: at least one SimModule must be provided");
}

}  // namespace
}  // namespace quoril::test
