#include "fem/material_validation.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quoril::fem {

namespace {

[[noreturn]] void refuse(std::string_view scope, const char* channel, std::size_t index) {
    throw std::invalid_argument(std::string(scope) + ": material parameter " + channel + " is not finite at grid value " +
                                std::to_string(index) +
                                " (a Poisson ratio of 0.5 or -1 gives an infinite Lame parameter)");
}

}  // namespace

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
