#pragma once
// The point functions (energy density, stress, stress derivative) of each
// material model, by MaterialModel value.

#include "core/material_model.hpp"
#include "fem/material_arap.hpp"
#include "fem/material_corotational.hpp"
#include "fem/material_neohookean_bw.hpp"
#include "fem/material_quadratic_volume.hpp"
#include "fem/material_stable_fung.hpp"
#include "fem/material_stable_neohookean.hpp"

namespace quoril {

template <MaterialModel M>
struct ConstitutiveLaw;
template <>
struct ConstitutiveLaw<MaterialModel::StableNeoHookean> {
    using type = constitutive::StableNeoHookean;
};
template <>
struct ConstitutiveLaw<MaterialModel::Corotational> {
    using type = constitutive::Corotational;
};
template <>
struct ConstitutiveLaw<MaterialModel::StableFung> {
    using type = constitutive::StableFung;
};
template <>
struct ConstitutiveLaw<MaterialModel::NeohookeanBW> {
    using type = constitutive::NeohookeanBW;
};
template <>
struct ConstitutiveLaw<MaterialModel::ARAP> {
    using type = constitutive::ARAP;
};
template <>
struct ConstitutiveLaw<MaterialModel::QuadraticVolume> {
    using type = constitutive::QuadraticVolume;
};

}  // namespace quoril
