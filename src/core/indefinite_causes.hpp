#pragma once
// Causes of an indefinite Newton matrix that several modules' terms share.

#include "core/energy_term.hpp"

namespace quoril {

// A muscle actuated below zero pulls itself into compression, whose Hessian
// is indefinite whatever the projection.
inline EnergyTerm::IndefiniteCause negative_actuation_cause() {
    return {"a negative muscle actuation", "keep muscle actuations >= 0"};
}

}  // namespace quoril
