#pragma once
// Lone elements against a direct solve's rounding. An element that shares its
// nodes with no other element of its body forms a piece of its own: nothing
// but its own mass holds it at a step, and once a Cholesky factorisation's
// rounding of its stiffness (about eps k) outweighs the mass over dt^2, its
// step fails to factor. A pin or a contact added later can hold its rigid
// motion, which is all that fails in a well-shaped element: such an element
// is taken, and a step that cannot factor raises naming it. A sliver's own
// deformation modes span more than double precision resolves even with its
// rigid motion held; only that is refused at the call. A quadratic tet on
// consistent mass, whose mass matrix is singular, is refused below a shape
// measure under which no time step let it factor free.
// An element that shares a node is left to the step: its neighbours, pins and
// contacts may hold it, and a step that cannot factor raises and is taken back.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "core/factorization_note.hpp"
#include "core/material_model.hpp"
#include "geometry/mesh.hpp"

namespace quoril::fem {

// The Lame pair (mu, lam) of the material's stiffness at rest at a point.
using RestLame = std::function<std::pair<double, double>(const Eigen::Vector3d&)>;

using ElementRows = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Throws std::invalid_argument naming the first lone element of `elements`
// (nodes of kind `kind`) that no step at `dt` can factor, held or not; a
// static world (pass dt = 0) has no inertia to weigh and is never refused.
// Otherwise returns a note for a failed factorisation's message (empty text if
// none): on the taken lone element that its own mass holds least, else on the
// attached element whose stiffness most outweighs the mass of its nodes.
FactorizationNote require_lone_elements_hold(const char* scope, SolidDiscretization kind, double dt,
                                       const RowMatX3d& nodes, const Eigen::Ref<const ElementRows>& elements,
                                       const RestLame& lame, double density, bool consistent);

}  // namespace quoril::fem
