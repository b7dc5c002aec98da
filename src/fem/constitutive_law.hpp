#pragma once
// The point functions (energy density, stress, stress derivative) of each
// material model, by MaterialModel value.

#include <cstddef>
#include <tuple>

#include "core/material_model.hpp"
#include "fem/material_arap.hpp"
#include "fem/material_corotational.hpp"
#include "fem/material_neohookean_bw.hpp"
#include "fem/material_quadratic_volume.hpp"
#include "fem/material_stable_fung.hpp"
#include "fem/material_stable_neohookean.hpp"

namespace quoril {

// The law of each model, in MaterialModel order.
template <MaterialModel M>
struct ConstitutiveLaw {
    using type = std::tuple_element_t<static_cast<std::size_t>(M),
                                      std::tuple<constitutive::StableNeoHookean, constitutive::Corotational,
                                                 constitutive::StableFung, constitutive::NeohookeanBW,
                                                 constitutive::ARAP, constitutive::QuadraticVolume>>;
};

}  // namespace quoril
