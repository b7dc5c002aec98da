#pragma once
// Material models, element kinds and orders shared by every body module, and
// the six material classes the body-adding functions take.

#include <cstdint>
#include <utility>

#include "geometry/grid_field.hpp"
#include "geometry/material_params.hpp"

namespace quoril {

enum class MaterialModel : std::int32_t {
    StableNeoHookean = 0,
    Corotational = 1,
    StableFung = 2,
    NeohookeanBW = 3,
    ARAP = 4,
    QuadraticVolume = 5,
};

enum class SolidDiscretization : std::int32_t {
    hex_q1 = 0,
    tet_p1 = 1,
    tet_p2 = 2,
    hex_q2_serendipity = 3,
    hex_q2 = 4,
};

enum class ElementOrder : std::int32_t { Linear = 0, Quadratic = 1, QuadraticSerendipity = 2 };

// A material object carries its parameters as one grid over the body's rest
// space; which class it is selects the body's MaterialModel.
template <MaterialModel M, class P>
struct MaterialOf {
    using Params = P;
    static constexpr MaterialModel model = M;
    GridField<P> field;

    MaterialOf() = default;
    explicit MaterialOf(GridField<P> f) : field(std::move(f)) {}
    // The uniform grid of one value.
    explicit MaterialOf(const P& uniform) : field(uniform) {}
};

using StableNeoHookean = MaterialOf<MaterialModel::StableNeoHookean, LameParams>;
using Corotational = MaterialOf<MaterialModel::Corotational, LameParams>;
using StableFung = MaterialOf<MaterialModel::StableFung, FungParams>;
using NeohookeanBW = MaterialOf<MaterialModel::NeohookeanBW, LameParams>;
using ARAP = MaterialOf<MaterialModel::ARAP, LameParams>;
using QuadraticVolume = MaterialOf<MaterialModel::QuadraticVolume, LameParams>;

}  // namespace quoril
