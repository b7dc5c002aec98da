/*
 * Creates the MPM body of a world, sets the wall no-slip options and copies the body's data out
 * for the simulator. Adding particles is mostly validation: each refusal comes before the entity
 * is created, so a failed call leaves no partial body behind. The wall settings live in the
 * registry's context rather than on an entity, so there is one set per world. Extraction finds the
 * bodies through the creation-order listing, which the adding call also uses to refuse a second
 * one.
 */
#include "mpm/mpm_api.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/escaped_bytes.hpp"
#include "core/overflow_bound.hpp"
#include "fem/elastic_group.hpp"
#include "fem/solid_components.hpp"
#include "mpm/mpm_grid.hpp"
#include "subspace/subspace_components.hpp"

namespace quoril::mpm {
namespace {

// The test is written as a negated conjunction so that NaN and infinity are refused along with
// zero and negative values.
void check_positive_finite(double v, const char* name) {
    if (!(std::isfinite(v) && v > 0.0))
        throw std::invalid_argument(fmt::format("add_mpm_particles: {} must be finite and > 0; got {}", name, v));
}

// Unlike the check above it accepts 0, so a material may have a zero modulus.
void check_non_negative_finite(double v, const char* name) {
    if (!(std::isfinite(v) && v >= 0.0))
        throw std::invalid_argument(fmt::format("add_mpm_particles: {} must be finite and >= 0; got {}", name, v));
}

// A modulus whose square overflows freezes the body as it does a FEM solid's.
void check_squarable_modulus(double v, const char* name) {
    if (!squarable(v))
        throw std::invalid_argument(fmt::format(
            "add_mpm_particles: {} must be at most {:.4g} in magnitude (a larger modulus overflows the energy), got {}",
            name, largest_squarable(), v));
}

// Appends nine doubles; the identity is symmetric, so the storage order does not matter.
void append_identity(std::vector<double>& m) {
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.insert(m.end(), id, id + 9);
}

}  // namespace

// Each row of positions becomes one particle. All start with zero velocity, an undeformed F and
// the same volume and mass. Bad input throws, and the exception type differs between checks: some
// use runtime_error, others invalid_argument.
Entity add_mpm_particles(World& world, const Eigen::Ref<const Eigen::MatrixXd>& positions,
                         const MpmMaterial& material, const MpmConfig& config, double particle_volume,
                         double friction_mu) {
    if (positions.cols() != 3) throw std::runtime_error("add_mpm_particles: positions must be P x 3");
    // Has to come before the narrowing cast below, which could otherwise turn a large row count
    // into a wrong or negative one.
    if (positions.rows() > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("add_mpm_particles: more particles than a 32-bit count holds");
    const std::int32_t P = static_cast<std::int32_t>(positions.rows());
    if (P <= 0) throw std::runtime_error("add_mpm_particles: empty particle set");

    const std::int32_t model = static_cast<std::int32_t>(material.model);
    // Looked up before the model is tested, so the messages below always have a valid name to
    // print.
    const std::string_view word = material_model_name_word(model);  // throws outside the enum
    if (material.model != MaterialModel::StableNeoHookean && material.model != MaterialModel::QuadraticVolume)
        throw std::runtime_error("add_mpm_particles: an MPM body cannot use the " + std::string(word) +
                                 " material model (supported: stable_neohookean, quadratic_volume)");

    // Lite cells keep only a volume ratio, as a multiple of the identity, so they have no shear
    // for an elastic solid to resist.
    if (config.scheme == MpmScheme::Lite && material.model != MaterialModel::QuadraticVolume)
        throw std::invalid_argument(
            "the MPM Lite scheme supports only the QuadraticVolume (fluid) material model, not " + std::string(word) +
            "; use MpmScheme.Cdpi for an elastic solid");

    // The negated range test also refuses NaN. Lite bodies are exempt from it.
    if (config.scheme != MpmScheme::Lite && !(config.cdpi_domain_scale > 0.0 && config.cdpi_domain_scale < 1.0))
        throw std::invalid_argument(
            "add_mpm_particles: cdpi_domain_scale must be in (0, 1) so the rest CDPI domain is narrower than one "
            "grid cell; got " +
            fmt::format("{:f}", config.cdpi_domain_scale));

    // Values the grid divides by or packs into keys: refused here, not at the first step.
    check_positive_finite(config.cell_size, "cell_size");
    // The transfers weigh by the cell volume h^3: where it overflows the first
    // step fails (or holds the body still), and the body could not be removed.
    if (!std::isfinite(config.cell_size * config.cell_size * config.cell_size))
        throw std::invalid_argument(fmt::format(
            "add_mpm_particles: cell_size must be below {:.4g} m, where its cell volume overflows; got {}",
            std::cbrt(std::numeric_limits<double>::max()), config.cell_size));
    check_positive_finite(particle_volume, "particle_volume");
    check_positive_finite(material.density, "material.density");
    check_non_negative_finite(material.mu, "material.mu");
    check_non_negative_finite(material.lam, "material.lam");
    // The square of mu matters only for the solid model; the fluid energy uses lam alone, so a
    // fluid's mu needs only to be finite and non-negative.
    if (material.model == MaterialModel::StableNeoHookean) check_squarable_modulus(material.mu, "material.mu");
    check_squarable_modulus(material.lam, "material.lam");
    // Kept apart from the sign test below, because NaN < 0 is false and would slip through it.
    if (!std::isfinite(config.particle_contact_radius))
        throw std::invalid_argument("add_mpm_particles: particle_contact_radius must be finite");
    // 0 asks for the radius from particle_volume; a negative one is no radius.
    if (config.particle_contact_radius < 0.0)
        throw std::invalid_argument(fmt::format(
            "add_mpm_particles: particle_contact_radius {} is negative; it must be > 0 m, or 0 for half the cube "
            "root of particle_volume",
            config.particle_contact_radius));
    // Runs over all rows before the key range test, so that test receives finite coordinates only.
    for (std::int32_t i = 0; i < P; ++i) {
        if (!positions.row(i).allFinite())
            throw std::invalid_argument(
                fmt::format("add_mpm_particles: positions must be finite (row {} is not)", i));
    }

    // The cells every particle reaches at rest must have exact keys; the
    // rebuild checks again for particles that move out of range later.
    const double rest_edge = config.cell_size * config.cdpi_domain_scale;
    // Stops at the first particle out of range and names its index. The domain edge passed in is
    // the rest size, for example 0.05 for a cell size of 0.1 and a scale of 0.5.
    for (std::int32_t i = 0; i < P; ++i) {
        const double x[3] = {positions(i, 0), positions(i, 1), positions(i, 2)};
        if (!rest_particle_in_key_range(x, config.scheme, config.cell_size, rest_edge))
            throw std::invalid_argument(fmt::format(
                "add_mpm_particles: particle {} lies beyond the grid's key range (|x / cell_size| must stay below "
                "2^20)",
                i));
    }
    // Negative and non-finite radii are gone by now, so this branch means exactly 0. A
    // particle_volume of 8e-6 has a cube root of 0.02 and gives a radius of 0.01, which a cell
    // size of 0.008 would refuse. An explicit radius is not compared with the cell size here.
    if (!(config.particle_contact_radius > 0.0)) {
        const double radius = 0.5 * std::cbrt(particle_volume);
        if (radius > config.cell_size)
            throw std::invalid_argument(fmt::format(
                "add_mpm_particles: particle_volume {:g} gives a contact radius of {:g} m, more than one cell "
                "(cell_size {:g} m); use a smaller particle_volume or set particle_contact_radius",
                particle_volume, radius, config.cell_size));
    }

    // Checked before the body exists, so a refused call leaves the world as it was.
    if (!(friction_mu >= 0.0)) throw std::invalid_argument("mpm::add_mpm_particles: friction_mu must be >= 0");
    // Infinity passes the >= 0 test above, while NaN has already failed it.
    if (!std::isfinite(friction_mu))
        throw std::invalid_argument("mpm::add_mpm_particles: friction_mu must be finite");
    require_squarable_friction("mpm::add_mpm_particles", friction_mu);

    // The simulator takes one MPM body; a second would be refused at the first
    // step, when no call can remove it any more.
    if (const std::vector<Entity> bodies = particle_bodies_in_creation_order(world.registry); !bodies.empty())
        throw std::invalid_argument("mpm::add_mpm_particles: only one MPM body per simulator is supported (the world "
                                    "already has " +
                                    entity_to_string(bodies.front()) + ")");

    // A subspace body on the generic path addresses reduced coordinates that
    // the particle grid's resizing would move; the first step refuses the pair.
    if (const Storage<SubspaceBody>* reduced = world.registry.find_storage<SubspaceBody>()) {
        // Subspace bodies that do not take the generic path are skipped; the first one that does
        // ends the call with its basis described in the message.
        for (const Entity body : reduced->packed()) {
            const Basis& basis = reduced->get(body).basis;
            if (!subspace::takes_generic_path(basis)) continue;
            throw std::invalid_argument(
                "mpm::add_mpm_particles: MPM particles cannot share a world with a subspace body on the generic "
                "(reduced-block) path (the world already has " +
                entity_to_string(body) + ", whose basis_kind is \"" + escaped_bytes(basis.basis_kind) + "\" with r_modal " +
                std::to_string(basis.r_modal) + " and num_handles " + std::to_string(basis.num_handles) +
                "): the particle grid is resized before every step, which moves the reduced coordinates that its "
                "contact surface, lifts and boundary conditions address. Simulate them in separate worlds, or give "
                "the subspace body a handles basis (basis_kind \"handles\").");
        }
    }

    // The arrays are filled in a local object first, so an allocation failure here happens before
    // any entity exists.
    Registry& reg = world.registry;
    MpmParticles parts;
    const std::size_t n = static_cast<std::size_t>(P);
    parts.positions.resize(3 * n);
    // Rows of the matrix become consecutive triples: particle 2 has its y at index 3 * 2 + 1 = 7.
    for (std::int32_t i = 0; i < P; ++i)
        for (int c = 0; c < 3; ++c) parts.positions[3 * static_cast<std::size_t>(i) + c] = positions(i, c);
    parts.velocities.assign(3 * n, 0.0);
    // Every particle weighs the same, for example a density of 1000 and a volume of 1e-6 give
    // 0.001.
    parts.masses.assign(n, material.density * particle_volume);
    parts.volumes.assign(n, particle_volume);
    parts.deformation_gradients.reserve(9 * n);
    // An identity F means J = 1, so the body starts without elastic energy.
    for (std::size_t i = 0; i < n; ++i) append_identity(parts.deformation_gradients);
    parts.domains.assign(9 * n, 0.0);
    parts.affine_velocities.assign(9 * n, 0.0);

    // Placed before create(), so that if it throws the registry holds no new entity.
    check_structure_open(world, "mpm::add_mpm_particles");
    const Entity e = reg.create();
    reg.emplace<MpmBody>(e);
    // The local arrays are moved from here on and must not be read again.
    reg.emplace<MpmParticles>(e, std::move(parts));
    reg.emplace<MpmMaterial>(e, material);
    // Stored as passed: a contact radius of 0 stays 0, since the radius worked out above served
    // only the size check.
    reg.emplace<MpmConfig>(e, config);
    reg.emplace<BodyTag>(e);
    reg.emplace<FrictionCoefficient>(e, FrictionCoefficient{friction_mu});
    return e;
}

// Replaces the world's no-slip settings. Both config checks come first, so a refused call keeps
// the earlier settings. A beta of 0 is accepted.
void attach_wall_noslip(World& world, const WallNoSlipConfig& config) {
    // A negative or non-finite penalty weight would turn the penalty into a reward.
    if (!(std::isfinite(config.beta) && config.beta >= 0.0))
        throw std::invalid_argument(
            fmt::format("mpm::attach_wall_noslip: config.beta must be finite and >= 0; got {}", config.beta));
    if (config.quad_order != 1 && config.quad_order != 2)
        throw std::invalid_argument(fmt::format(
            "mpm::attach_wall_noslip: config.quad_order must be 1 (centroid) or 2 (edge midpoints); got {}",
            config.quad_order));
    check_structure_open(world, "mpm::attach_wall_noslip");
    // Removes settings from an earlier call, so the latest call wins.
    world.registry.ctx().erase<WallNoSlipConfig>();
    world.registry.ctx().emplace<WallNoSlipConfig>(config);
    // Bumped last, once the new settings are in place.
    bump_structure_stamp(world.registry);
}

// Lists the entities that carry MpmParticles, oldest first; the result is empty when no such
// storage exists.
std::vector<Entity> particle_bodies_in_creation_order(const Registry& registry) {
    std::vector<Entity> bodies;
    const Storage<MpmParticles>* s = registry.find_storage<MpmParticles>();
    if (s == nullptr) return bodies;
    bodies.assign(s->packed().begin(), s->packed().end());
    auto ordinal = [&](Entity e) {
        const CreationOrder* o = registry.try_get<CreationOrder>(e);
        // A body without a CreationOrder sorts after all that have one.
        return o ? o->value : std::numeric_limits<std::uint64_t>::max();
    };
    // The stable sort keeps storage order among equal ordinals. Bodies with ordinals 5, none and 2
    // come out as 2, 5, none.
    std::stable_sort(bodies.begin(), bodies.end(), [&](Entity a, Entity b) { return ordinal(a) < ordinal(b); });
    return bodies;
}

// Gathers the single MPM body's particles, material, config and any kept step state into one
// host-side value. It throws when there is no body, when the bodies hold no particles, or when
// there is more than one.
ParticlesHost extract_particles_host(const Registry& registry) {
    if (!registry.any_of_type<MpmParticles>())
        throw std::runtime_error("mpm::extract_particles_host: world has no MPM bodies");
    const std::vector<Entity> bodies = particle_bodies_in_creation_order(registry);
    ParticlesHost host;
    std::int64_t total = 0;
    // Counts particles over all bodies but takes material, config and entity from the oldest; a
    // missing material or config on it throws.
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        total += registry.get<MpmParticles>(bodies[b]).count();
        if (b == 0) {
            host.material = component_or_throw<MpmMaterial>(registry, bodies[b]);
            host.config = component_or_throw<MpmConfig>(registry, bodies[b]);
            host.body = bodies[b];
        }
    }
    // Tested before the body count, so several bodies that are all empty are reported as no MPM
    // bodies. A non-zero total also proves the list is not empty, which front() below relies on.
    if (total == 0) throw std::runtime_error("mpm::extract_particles_host: world has no MPM bodies");
    if (bodies.size() > 1)
        throw std::runtime_error("mpm::extract_particles_host: only one MPM body per simulator is supported");
    host.particles = registry.get<MpmParticles>(bodies.front());
    // The step state is optional: without one, host.kept stays as it was constructed.
    if (const auto* kept = registry.try_get<MpmStepState>(bodies.front())) host.kept = *kept;
    return host;
}

}  // namespace quoril::mpm
