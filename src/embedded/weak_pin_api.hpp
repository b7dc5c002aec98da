#pragma once
// The world side of weak pins: a body carries at most one, addressed by the
// body. Attaching is a structural edit; moving targets and detaching reach
// the solve through the embedded module's refresh at the start of the next
// step.

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/world.hpp"
#include "embedded/embedded_components.hpp"

namespace quoril::embedded {

using TargetRows = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// The gamma a pin gets when the caller names none: enough for the pin's
// Hessian to stay definite on any triangulation, since the pin's quadrature
// follows the voxels.
inline constexpr double default_weak_pin_gamma = 10.0;

// The least gamma attach_weak_pin takes for the body: 2.1 + 2.4 q^2 (rounded
// up to hundredths), q = lam / (lam + 2 mu) the stiffest of its material
// grid. Below about 1.4 (q = 0) to 4 (q near 1) a weak pin on a hex_q1 voxel
// face is not definite at rest (the smallest eigenvalue of one hex's elastic
// and pin matrices changes sign); columns stepped under backward Euler let
// their pins go up to 10 % above that, and quadratic hexes at small q up to
// 2.0 (q = 0) and 2.5 (q = 3 / 7). The bound covers all three orders.
double least_weak_pin_gamma(const World& world, Entity body);

// Puts config and a pin holding a copy of initial_targets on the body
// (replacing an earlier pin whole) and advances the structure stamp.
// std::runtime_error when the body has no EmbeddedSurface; std::invalid_argument
// for targets of the wrong row count or not finite, a face outside the
// surface's triangles or listed twice, a gamma that is not finite and > 0, or
// one below least_weak_pin_gamma.
// A refused call changes nothing.
void attach_weak_pin(World& world, Entity body, NitscheConfig config,
                     const Eigen::Ref<const TargetRows>& initial_targets);

// Copies targets into the pin's matrix; detached and the stamp stay.
void set_pin_targets(World& world, Entity body, const Eigen::Ref<const TargetRows>& targets);

const RowMatX3d& pin_targets(const World& world, Entity body);
bool pin_detached(const World& world, Entity body);
// One-way until a new attach; detaching twice changes nothing.
void detach_weak_pin(World& world, Entity body);

}  // namespace quoril::embedded
