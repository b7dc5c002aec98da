/*
 * Turns the contents of a registry into a running simulator. default_module_specs looks at which
 * component types are present and lists the modules they need, throwing when something in the
 * world would have no module to act on it; make_simulator then builds each module and hands them
 * all to an ImplicitSimulator. The order of the list matters, because modules declare their state
 * in that order and one that requires published data must come after its publisher. make_world
 * only passes default_simulator_factory on, so the modules are chosen when that function is
 * called.
 */
#include "core/simulator_factory.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "affine/affine_components.hpp"
#include "affine/affine_module_spec.hpp"
#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/bc_module.hpp"
#include "contact/contact_components.hpp"
#include "contact/contact_module_spec.hpp"
#include "core/implicit_simulator.hpp"
#include "embedded/embedded_components.hpp"
#include "embedded/embedded_module_spec.hpp"
#include "fem/fem_components.hpp"
#include "fem/fem_module_spec.hpp"
#include "mpm/mpm_components.hpp"
#include "mpm/mpm_module_spec.hpp"
#include "rods/rod_components.hpp"
#include "rods/rods_module_spec.hpp"
#include "shells/shell_components.hpp"
#include "shells/shells_module_spec.hpp"
#include "subspace/subspace_components.hpp"
#include "subspace/subspace_module_spec.hpp"

namespace quoril {

namespace sim {

// Returns for AUTO and CPU and throws for everything else. The switch works on the integer value,
// so a number that matches no enumerator reaches the default case.
void check_backend_available(Backend backend) {
    switch (static_cast<std::int32_t>(backend)) {
        case static_cast<std::int32_t>(Backend::AUTO):
        case static_cast<std::int32_t>(Backend::CPU):
            return;
        case static_cast<std::int32_t>(Backend::CUDA):
            throw std::runtime_error("sim::make_simulator: this build does not include the CUDA backend");
        case static_cast<std::int32_t>(Backend::ACCELERATE):
            throw std::runtime_error(
                "sim::make_simulator: Accelerate backend not compiled (configure with -DQUORIL_BUILD_ACCELERATE=ON)");
        default:
            throw std::runtime_error("sim::make_simulator: unknown backend");
    }
}

// Builds one module per spec, in the order given, for callers with their own list as well as for
// default_simulator_factory.
std::unique_ptr<Simulator> make_simulator(Registry& registry, const WorldConfig& config,
                                          const std::vector<ModuleSpec>& specs) {
    if (specs.empty()) throw std::runtime_error("sim::make_simulator: at least one ModuleSpec must be provided");

    check_backend_available(config.backend);
    WorldConfig resolved = config;
    // From here on AUTO is settled, so module factories and the simulator only ever see CPU.
    resolved.backend = Backend::CPU;

    std::vector<std::unique_ptr<SimModule>> modules;
    modules.reserve(specs.size());
    for (const ModuleSpec& spec : specs) {
        // A spec without a factory stops the build; modules already made are released with the
        // vector.
        if (!spec.cpu_factory)
            throw std::runtime_error("sim::make_simulator: module '" + spec.name + "' has no CPU factory");
        modules.push_back(spec.cpu_factory(resolved));
    }
    return std::make_unique<ImplicitSimulator>(resolved, std::move(modules), registry);
}

}  // namespace sim

namespace {

// True when at least one entity with a BodyMaterialModel is not marked SubspaceOwned. With two
// solids, one of them marked, the fem module is still needed; with both marked it is not.
bool has_fem_solid(const Registry& registry) {
    const Storage<BodyMaterialModel>* solids = registry.find_storage<BodyMaterialModel>();
    if (solids == nullptr) return false;
    const Storage<SubspaceOwned>* owned = registry.find_storage<SubspaceOwned>();
    for (Entity e : *solids) {
        // A missing SubspaceOwned storage means no entity was ever marked, so the first solid
        // decides.
        if (owned == nullptr || !owned->contains(e)) return true;
    }
    return false;
}

}  // namespace

// Checks and additions depend on their order here: nodal_owner changes its meaning on the way
// down, and the position of each push_back is the module order.
std::vector<ModuleSpec> default_module_specs(const Registry& registry) {
    static const char* const contact_geometry_message =
        "World::step: the world has contact geometry (contact::add_wall / contact::add_plane) with nothing to consume "
        "it: contact::enable was not called (and no MPM wall no-slip reads the walls).";

    std::vector<ModuleSpec> specs;

    // any_of_type is false for a storage emptied by removals, so geometry that was added and later
    // removed asks for no module.
    const bool walls = registry.any_of_type<ContactWall>();
    const bool planes = registry.any_of_type<ContactPlane>();
    const bool contact = contact_enabled(registry);
    const bool mpm_bodies = world_has_mpm_bodies(registry);
    const bool wall_noslip = mpm_bodies && find_wall_noslip_config(registry) != nullptr;
    // Walls need contact or MPM no-slip to read them. With contact on, both modules are added;
    // with no-slip alone, just the static walls. A wall and a plane under no-slip without contact
    // still throw, since nothing would read the plane.
    if (walls) {
        if (contact) {
            specs.push_back(make_contact_module_spec());
            specs.push_back(make_static_wall_module_spec());
        } else if (wall_noslip && !planes) {
            specs.push_back(make_static_wall_module_spec());
        } else {
            throw std::runtime_error(contact_geometry_message);
        }
    } else if (contact) {
        specs.push_back(make_contact_module_spec());
    } else if (planes) {
        throw std::runtime_error(contact_geometry_message);
    }

    if (registry.any_of_type<AffineBody>()) specs.push_back(make_affine_module_spec());
    if (registry.any_of_type<SubspaceBody>()) specs.push_back(make_subspace_module_spec());

    // Only the fem module owns nodal bodies an embedded body can attach to;
    // rods join the owners of stitch followers further down.
    bool nodal_owner = false;
    if (has_fem_solid(registry)) {
        specs.push_back(make_fem_module_spec());
        nodal_owner = true;
    }
    const bool shells = world_has_shell_bodies(registry);
    if (shells) specs.push_back(make_shells_module_spec());
    if (registry.any_of_type<EmbeddedSurface>()) {
        // At this point nodal_owner can only come from the fem module. Moving the rods block above
        // this test would let a world with rods but no FEM solid through.
        if (!nodal_owner)
            throw std::runtime_error(
                "World::step: the world has embedded bodies (EmbeddedSurface component present) but no FEM body (a "
                "fem mesh fem still drives); embedded bodies are FEM-backed and need a fem body to attach to");
        specs.push_back(make_embedded_module_spec());
    }
    if (registry.any_of_type<RodBody>()) {
        specs.push_back(make_rods_module_spec());
        nodal_owner = true;
    }

    const bool adaptive = has_adaptive_embedded_body(registry);
    const bool stitches = registry.any_of_type<StitchBonds>();
    // Shells are tested by themselves because they do not set nodal_owner, which would have let
    // embedded bodies attach to them.
    if (stitches && !shells && !nodal_owner)
        throw std::runtime_error(
            "World::step: the world has a StitchBonds but no FEM, shell, or rod body to own the follower; a stitch "
            "follower's stitched verts must be nodal DOFs the solver eliminates");
    // One boundary conditions module serves all these components, so it is added once however many
    // kinds are present. It follows the modules that own the bodies it acts on.
    if (adaptive || stitches || registry.any_of_type<AttachBonds>() || registry.any_of_type<SurfaceLoad>() ||
        registry.any_of_type<SpringPin>() || registry.any_of_type<PressureCavity>() || registry.any_of_type<Cable>())
        specs.push_back(make_boundary_conditions_module_spec());

    if (mpm_bodies) specs.push_back(make_mpm_module_spec());

    if (specs.empty())
        throw std::runtime_error(
            "World::step: nothing to simulate. The world carries no fem / shell / embedded / subspace / affine / rod / "
            "mpm bodies. Add bodies with e.g. `fem::add_hex_solid` / `shells::add_shell` / `subspace::add_hex_body` / "
            "`mpm::add_mpm_particles` before stepping.");
    return specs;
}

// Reads the registry at the moment of the call, so bodies must have been added by then.
std::unique_ptr<Simulator> default_simulator_factory(Registry& registry, const WorldConfig& config) {
    return sim::make_simulator(registry, config, default_module_specs(registry));
}

// Checks the backend right away, so an unavailable one is reported here instead of when the
// simulator is built.
World make_world(const WorldConfig& config) {
    sim::check_backend_available(config.backend);
    return World(config, &default_simulator_factory);
}

}  // namespace quoril
