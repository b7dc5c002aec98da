#pragma once
// How far a solid may be stretched before its elastic forces overflow, and the
// loads that would stretch it that far.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "core/overflow_bound.hpp"
#include "core/registry.hpp"
#include "fem/solid_components.hpp"

namespace quoril {

// The largest stretch (deformed over rest length) a solid of P-wave modulus
// 2 mu + lam (Pa) may be given: its volumetric stress grows as the modulus
// times J, J up to stretch^3, and reaches the nodes through the cofactor of F
// (stretch^2), so its force density grows as modulus * stretch^5, which the
// solver squares. Far past any physical stretch.
inline double largest_solid_stretch(double p_wave_modulus) {
    return std::pow(largest_squarable() / std::max(p_wave_modulus, 1.0), 0.2);
}

// The stiffest P-wave modulus 2 mu + lam (Pa) of a solid's material grid
// (with a Fung body's hardening modulus); 0 for a body without one.
inline double stiffest_p_wave_modulus(const Registry& reg, Entity body) {
    double m = 0.0;
    if (const auto* grid = reg.try_get<GridField<LameParams>>(body))
        for (const LameParams& p : grid->values) m = std::max(m, (p.mu + p.mu) + p.lam);
    if (const auto* grid = reg.try_get<GridField<FungParams>>(body))
        for (const FungParams& p : grid->values) m = std::max(m, ((p.mu0 + p.mu0) + p.lam) + p.mu1);
    return m;
}

// A load whose stress on a solid is `stress` (Pa) stretches it, at the first
// Newton iterate, by about stress / modulus; past largest_solid_stretch the
// trial states overflow the elastic energy, every step fails, and the solid
// stays held until the load is put back. std::invalid_argument
// "<scope>: <name> <value> <unit> gives a stress of ... that would stretch
// ...". No bound for a body without a solid material grid (0 modulus).
inline void require_holdable_stress(const char* scope, const char* name, double value, const char* unit,
                                    double stress, double modulus) {
    if (!(modulus > 0.0)) return;
    const double bound = modulus * largest_solid_stretch(modulus);
    if (std::abs(stress) <= bound) return;
    throw std::invalid_argument(fmt::format(
        "{}: {} {} {} gives a stress of {:.4g} Pa on a solid of 2 mu + lam = {:.4g} Pa, which would stretch it by "
        "{:.4g} and overflow its elastic energy (the stress must stay below 2 mu + lam times a stretch of {:.4g}, "
        "{:.4g} Pa)",
        scope, name, value, unit, std::abs(stress), modulus, std::abs(stress) / modulus,
        largest_solid_stretch(modulus), bound));
}

}  // namespace quoril
