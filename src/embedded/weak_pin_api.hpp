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

// The least gamma attach_weak_pin takes for the body: a + b q^3 (rounded
// up to hundredths), q = lam / (lam + 2 mu) the stiffest of its material
// grid, b = 1.9, a = 1.5 on linear hexes and 1.85 on quadratic ones: just
// above the least gamma at which a column pinned on whole voxel
// faces, the worst placement measured, is definite at rest for every E.
// Below it no step can hold a body at rest on the pin. Above it the pin
// stiffens itself where the state needs more (stretch, a gap, a Newton matrix
// that will not factorise), so stiff and soft bodies share the bound.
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
