#pragma once
// Thin elements against a direct solve's rounding. An element whose
// stiffness a Cholesky factorisation rounds (by about eps k) past what the mass
// of its nodes holds over dt^2 fails to factor where nothing else holds it;
// a lone element (one that shares no node with the rest of its body) has only
// its own mass. A pin, a support or a contact added later can hold it, so no
// such element is refused at the call: a step that cannot factor raises, is
// taken back, and names the element and the cure from the note below. Only
// degenerate geometry (the rest shape bound) is refused when it is added.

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

// The note for a step that failed to factor at `dt` (nodes of kind `kind`):
// on the lone element that its own mass holds least, else on the attached
// element whose stiffness most outweighs the mass of its nodes; an empty text
// if none does (and always in a static world, which has no inertia to weigh).
// A pass over every element: worked out only once a factorisation has failed.
FactorizationNote thin_element_note(SolidDiscretization kind, double dt, const RowMatX3d& nodes,
                                    const Eigen::Ref<const ElementRows>& elements, const RestLame& lame,
                                    double density, bool consistent);

}  // namespace quoril::fem
