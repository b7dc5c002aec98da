/*
 * Rejects elastic parameters by throwing std::invalid_argument with a message that starts with the
 * caller's scope. A scalar modulus and ratio pair is checked directly and again after conversion,
 * while grids get either a finiteness test or a full range test. The grid checks walk the values
 * in index order and stop at the first offender, so one call reports one problem. Nothing is
 * modified or stored, and returning normally means acceptance.
 */
#include "fem/material_validation.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/overflow_bound.hpp"

namespace quoril::fem {

namespace {

// The grid index is printed even for a grid of one value, unlike in refuse_value.
[[noreturn]] void refuse(std::string_view scope, const char* channel, std::size_t index) {
    throw std::invalid_argument(std::string(scope) + ": material parameter " + channel + " is not finite at grid value " +
                                std::to_string(index) +
                                " (a Poisson ratio of 0.5 or -1 gives an infinite Lame parameter)");
}

[[noreturn]] void refuse_value(std::string_view scope, const char* name, const char* range, double value,
                               std::size_t index, std::size_t count) {
    // A single-value grid is a uniform material, so its message leaves the index out.
    std::string where = count > 1 ? fmt::format(" at grid value {}", index) : std::string();
    throw std::invalid_argument(fmt::format("{}: {} must be {}, got {}{}", scope, name, range, value, where));
}

// A finite modulus whose square overflows still freezes the body: refused
// with the bound it must stay under.
void check_squarable(std::string_view scope, const char* name, double value, std::size_t i, std::size_t count) {
    // The range text is a temporary string that lives until the end of the call, and refuse_value
    // copies it into the exception message before that.
    if (!squarable(value))
        refuse_value(scope, name,
                     fmt::format("at most {:.4g} in magnitude (a larger modulus overflows the energy)",
                                 largest_squarable())
                         .c_str(),
                     value, i, count);
}

// mu >= 0 and the bulk modulus lam + 2 mu / 3 >= 0, each finite.
void check_lame_pair(std::string_view scope, const char* mu_name, double mu, double lam, std::size_t i,
                     std::size_t count, bool reads_mu, bool reads_lam) {
    // mu goes first because the lower bound for lam is computed from it, and a NaN mu would make
    // that bound meaningless.
    if (reads_mu && !(std::isfinite(mu) && mu >= 0.0))
        refuse_value(scope, mu_name, "finite and >= 0 (0: no shear stiffness)", mu, i, count);
    if (reads_mu) check_squarable(scope, mu_name, mu, i, count);
    if (!reads_lam) return;
    // With mu = 3 the floor is -2: lam = -2 passes with a bulk modulus of exactly 0, and lam =
    // -2.5 is refused. A model that ignores mu reads lam as the bulk modulus itself, hence the
    // floor of 0.
    const double floor = reads_mu ? -2.0 * mu / 3.0 : 0.0;
    if (!(std::isfinite(lam) && lam >= floor)) {
        if (reads_mu)
            refuse_value(scope, "lam",
                         fmt::format("finite and >= -2 {} / 3 = {} (a bulk modulus >= 0)", mu_name, floor).c_str(), lam,
                         i, count);
        // Reached only when mu is not read, since refuse_value above does not return.
        refuse_value(scope, "lam", "finite and >= 0 (the bulk modulus; 0: no stiffness)", lam, i, count);
    }
    check_squarable(scope, "lam", lam, i, count);
}

// A graded field sampled at a NaN or infinite origin gives NaN parameters.
void check_origin(std::string_view scope, const std::array<double, 3>& origin) {
    for (const double o : origin)
        if (!std::isfinite(o))
            throw std::invalid_argument(fmt::format("{}: the material grid's origin must be finite, got ({}, {}, {})",
                                                    scope, origin[0], origin[1], origin[2]));
}

}  // namespace

void check_young_poisson(std::string_view scope, double E, double nu) {
    if (!(std::isfinite(E) && E > 0.0))
        throw std::invalid_argument(fmt::format("{}: youngs_modulus must be finite and > 0, got {}", scope, E));
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. Both ends are excluded because the conversion divides by 1 + nu and 1 - 2 nu.
    if (!(nu > -1.0 && nu < 0.5))
        throw std::invalid_argument(fmt::format("{}: poisson_ratio must lie in (-1, 0.5), got {}", scope, nu));
    // Near 0.5 (or -1) a large modulus overflows lam (or mu) itself.
    const LameParams l = young_poisson_to_lame(E, nu);
    // lam comes first, so a pair that overflows both parameters is reported under lam.
    const std::pair<const char*, double> derived[] = {{"lam", l.lam}, {"mu", l.mu}};
    for (const auto& [name, value] : derived)
        if (!squarable(value))
            throw std::invalid_argument(fmt::format(
                "{}: youngs_modulus {} with poisson_ratio {} gives {} = {}, a stiffness that overflows the energy "
                "(the Lame parameters must stay below {:.4g} in magnitude)",
                scope, E, nu, name, value, largest_squarable()));
}

void check_material_stiffness(std::string_view scope, MaterialModel model, const GridField<LameParams>& field) {
    // The channel a model ignores is passed along but not tested, so it may hold any value, even
    // NaN.
    const bool reads_mu = model != MaterialModel::QuadraticVolume;
    const bool reads_lam = model != MaterialModel::ARAP;
    check_origin(scope, field.origin);
    const std::size_t n = field.values.size();
    for (std::size_t i = 0; i < n; ++i)
        check_lame_pair(scope, "mu", field.values[i].mu, field.values[i].lam, i, n, reads_mu, reads_lam);
}

void check_material_stiffness(std::string_view scope, const GridField<FungParams>& field) {
    check_origin(scope, field.origin);
    const std::size_t n = field.values.size();
    for (std::size_t i = 0; i < n; ++i) {
        const FungParams& p = field.values[i];
        // The bound uses mu0 alone. It gives lam + mu0 >= mu0 / 3, and the checks below make gamma
        // mu1 / 2 nonnegative, so the law's volume stiffness lam + mu0 + gamma mu1 / 2 cannot be
        // negative.
        check_lame_pair(scope, "mu0", p.mu0, p.lam, i, n, true, true);
        // Zero is accepted because the exponential is then 1 and its energy term gamma / 2 (e - 1)
        // vanishes.
        if (!(std::isfinite(p.mu1) && p.mu1 >= 0.0))
            refuse_value(scope, "mu1", "finite and >= 0 (0: no hardening)", p.mu1, i, n);
        check_squarable(scope, "mu1", p.mu1, i, n);
        if (!(std::isfinite(p.gamma) && p.gamma >= 0.0))
            refuse_value(scope, "gamma", "finite and >= 0 (0: no hardening)", p.gamma, i, n);
    }
}

// Tests finiteness only; signs and ranges are left to check_material_stiffness. Channel order
// decides the reported name: a ratio of 0.5 gives a finite mu = E / 3 and so names lam, while -1
// makes both infinite and names mu.
void check_material_finite(std::string_view scope, const GridField<LameParams>& field) {
    for (std::size_t i = 0; i < field.values.size(); ++i) {
        const LameParams& p = field.values[i];
        if (!std::isfinite(p.mu)) refuse(scope, "mu", i);
        if (!std::isfinite(p.lam)) refuse(scope, "lam", i);
    }
}

void check_material_finite(std::string_view scope, const GridField<FungParams>& field) {
    for (std::size_t i = 0; i < field.values.size(); ++i) {
        const FungParams& p = field.values[i];
        if (!std::isfinite(p.mu0)) refuse(scope, "mu0", i);
        if (!std::isfinite(p.lam)) refuse(scope, "lam", i);
        if (!std::isfinite(p.mu1)) refuse(scope, "mu1", i);
        if (!std::isfinite(p.gamma)) refuse(scope, "gamma", i);
    }
}

}  // namespace quoril::fem
