#include "embedded/weak_pin_api.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/overflow_bound.hpp"
#include "fem/solid_components.hpp"
#include "geometry/material_params.hpp"

namespace quoril::embedded {

namespace {

// Row count first (the shape message), then finiteness.
void check_targets(const char* fn, const char* param, const Eigen::Ref<const TargetRows>& targets,
                   Eigen::Index rows, const char* shape_message) {
    if (targets.rows() != rows) throw std::invalid_argument(shape_message);
    for (Eigen::Index r = 0; r < targets.rows(); ++r)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(targets(r, c)))
                throw std::invalid_argument(std::string(fn) + ": " + param + " must be finite (row " +
                                            std::to_string(r) + " is not)");
}

// The stiffest ratio q = lam / (lam + 2 mu) of the body's material grid, in
// [0, 1]; 0 for a body without a Lame or Fung grid.
double stiffest_volumetric_ratio(const Registry& reg, Entity body) {
    auto ratio = [](double mu, double lam) {
        const double q = lam / (lam + 2.0 * mu);
        return std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 1.0;
    };
    double q = 0.0;
    if (const auto* grid = reg.try_get<GridField<LameParams>>(body))
        for (const LameParams& p : grid->values) q = std::max(q, ratio(p.mu, p.lam));
    if (const auto* grid = reg.try_get<GridField<FungParams>>(body))
        for (const FungParams& p : grid->values) q = std::max(q, ratio(p.mu0, p.lam));
    return q;
}

// The stiffest P-wave modulus 2 mu + lam (Pa) of the body's material grid; 0
// for a body without a Lame or Fung grid.
double stiffest_p_wave_modulus(const Registry& reg, Entity body) {
    double m = 0.0;
    if (const auto* grid = reg.try_get<GridField<LameParams>>(body))
        for (const LameParams& p : grid->values) m = std::max(m, (p.mu + p.mu) + p.lam);
    if (const auto* grid = reg.try_get<GridField<FungParams>>(body))
        for (const FungParams& p : grid->values) m = std::max(m, (p.mu0 + p.mu0) + p.lam);
    return m;
}

// The pin's penalty stiffness at rest, (2 mu + lam) gamma h (N/m): a
// quadrature point of weight ~h^2 holds its gap with (2 mu + lam) gamma / h.
// The step's Hessian carries it and its residual carries it times the gap;
// the solver squares both.
double penalty_stiffness(const Registry& reg, Entity body, double gamma, double voxel_size) {
    return stiffest_p_wave_modulus(reg, body) * gamma * voxel_size;
}

// Refuses a target whose gap from the origin, or whose pull at the pin's
// penalty stiffness, overflows the energy (the gap the step starts from is
// the target less a point of the body).
void require_targets_reachable(const char* fn, const char* param, const Eigen::Ref<const TargetRows>& targets,
                               double stiffness) {
    for (Eigen::Index r = 0; r < targets.rows(); ++r)
        for (int c = 0; c < 3; ++c) {
            const double t = targets(r, c);
            if (!squarable(t) || !squarable(stiffness * t))
                throw std::invalid_argument(fmt::format(
                    "{}: {} row {} has a component of {} m, which with the pin's penalty stiffness (2 mu + lam) "
                    "gamma h = {:.4g} N/m gives a pull that overflows the energy (|target| and the stiffness times "
                    "|target| must stay below {:.4g})",
                    fn, param, r, t, stiffness, largest_squarable()));
        }
}

// a + b q^3 by the surface's element order, rounded up to hundredths: just
// above the least gamma at which a column pinned on whole voxel faces (the
// worst placement measured; a face that cuts its voxels needs less) is
// definite at rest, 1.21 to 3.12 on linear hexes for q = 0 to 0.96 and 1.79
// to 3.47 on quadratic ones. Below it a body held by the pin has no resting
// state. Linear hexes keep at least 1.5: at small q, steps between the rest
// bound and that end unconverged now and then.
double least_gamma_at(double q, ElementOrder order) {
    const bool linear = order == ElementOrder::Linear;
    const double a = linear ? 1.5 : 1.85, b = 1.9;
    return std::ceil(100.0 * (a + b * q * q * q)) / 100.0;
}

}  // namespace

double least_weak_pin_gamma(const World& world, Entity body) {
    const EmbeddedSurface* surface = world.registry.try_get<EmbeddedSurface>(body);
    return least_gamma_at(stiffest_volumetric_ratio(world.registry, body),
                          surface ? surface->order : ElementOrder::Quadratic);
}

void attach_weak_pin(World& world, Entity body, NitscheConfig config,
                     const Eigen::Ref<const TargetRows>& initial_targets) {
    Registry& reg = world.registry;
    const EmbeddedSurface* surface = reg.try_get<EmbeddedSurface>(body);
    if (!surface)
        throw std::runtime_error(
            "embedded::attach_weak_pin: body has no EmbeddedSurface — did you call add_embedded_solid?");
    check_targets("embedded::attach_weak_pin", "initial_targets", initial_targets, surface->V0.rows(),
                  "embedded::attach_weak_pin: initial_targets must have shape (n_input_verts, 3) matching the body's "
                  "EmbeddedSurface");
    const std::int64_t faces = surface->F.rows();
    // A face listed twice would be held twice as hard as the pin's stability allows.
    std::vector<std::int64_t> first_listed;
    if (!config.pin_faces.empty()) first_listed.assign(static_cast<std::size_t>(faces), -1);
    for (std::size_t k = 0; k < config.pin_faces.size(); ++k) {
        const std::int32_t f = config.pin_faces[k];
        if (f < 0 || f >= faces)
            throw std::invalid_argument("embedded::attach_weak_pin: pin_faces[" + std::to_string(k) + "] = " +
                                        std::to_string(f) + " is outside the surface's triangles [0, " +
                                        std::to_string(faces) + ")");
        std::int64_t& seen = first_listed[static_cast<std::size_t>(f)];
        if (seen >= 0)
            throw std::invalid_argument("embedded::attach_weak_pin: pin_faces[" + std::to_string(k) + "] = " +
                                        std::to_string(f) + " repeats pin_faces[" + std::to_string(seen) +
                                        "]; list each face once");
        seen = static_cast<std::int64_t>(k);
    }
    if (!(config.gamma > 0.0) || !std::isfinite(config.gamma))
        throw std::invalid_argument("embedded::attach_weak_pin: gamma must be finite and > 0");
    const double q = stiffest_volumetric_ratio(world.registry, body);
    const double least = least_gamma_at(q, surface->order);
    if (config.gamma < least)
        throw std::invalid_argument(fmt::format(
            "embedded::attach_weak_pin: gamma = {:g} is below {:g}, the least that keeps a weak pin on this body's "
            "material (lam / (lam + 2 mu) up to {:.3f}) and element order definite at rest; below it the pin's own "
            "traction term outweighs its penalty and a pinned body has no resting state",
            config.gamma, least, q));
    const double stiffness = penalty_stiffness(reg, body, config.gamma, surface->voxel_size);
    if (!squarable(stiffness))
        throw std::invalid_argument(fmt::format(
            "embedded::attach_weak_pin: gamma = {:g} with the body's 2 mu + lam = {:.4g} Pa and voxel size {:g} m "
            "gives a penalty stiffness (2 mu + lam) gamma h = {:.4g} N/m that overflows the energy (it must stay "
            "below {:.4g} N/m, so gamma below {:.4g})",
            config.gamma, stiffest_p_wave_modulus(reg, body), surface->voxel_size, stiffness, largest_squarable(),
            largest_squarable() / (stiffest_p_wave_modulus(reg, body) * surface->voxel_size)));
    require_targets_reachable("embedded::attach_weak_pin", "initial_targets", initial_targets, stiffness);

    check_structure_open(world, "embedded::attach_weak_pin");
    // set_pin_targets and detach_weak_pin address the pin by its body, so a
    // second one could never be told from the first. A detached pin may be
    // replaced (before the first step; after it any attach is refused).
    if (const NitschePin* held = reg.try_get<NitschePin>(body); held && !held->detached)
        throw std::invalid_argument(
            "embedded::attach_weak_pin: the body already carries a weak pin, and a body carries at most one; move "
            "its targets with set_pin_targets, or detach it with detach_weak_pin before attaching another");
    NitschePin pin{RowMatX3d(initial_targets), false};
    reg.emplace_or_replace<NitscheConfig>(body, std::move(config));
    reg.emplace_or_replace<NitschePin>(body, std::move(pin));
    bump_structure_stamp(reg);
}

void set_pin_targets(World& world, Entity body, const Eigen::Ref<const TargetRows>& targets) {
    NitschePin& pin = component_or_throw<NitschePin>(world.registry, body);
    check_targets("embedded::set_pin_targets", "targets", targets, pin.targets.rows(),
                  "embedded::set_pin_targets: shape mismatch (expected (n_input_verts, 3) matching the original "
                  "targets)");
    const Registry& reg = world.registry;
    const EmbeddedSurface* surface = reg.try_get<EmbeddedSurface>(body);
    const NitscheConfig* config = reg.try_get<NitscheConfig>(body);
    if (surface && config)
        require_targets_reachable("embedded::set_pin_targets", "targets", targets,
                                  penalty_stiffness(reg, body, config->gamma, surface->voxel_size));
    pin.targets = targets;
}

const RowMatX3d& pin_targets(const World& world, Entity body) {
    return component_or_throw<NitschePin>(world.registry, body).targets;
}

bool pin_detached(const World& world, Entity body) {
    return component_or_throw<NitschePin>(world.registry, body).detached;
}

void detach_weak_pin(World& world, Entity body) { component_or_throw<NitschePin>(world.registry, body).detached = true; }

}  // namespace quoril::embedded
