#pragma once
// Lagged friction set-up: at the start of a solve every active contact
// stencil is frozen into a friction record (normal force, tangent basis,
// closest-point coordinates, lagged node positions) that the friction
// sub-terms evaluate through the solve.

#include <cstdint>
#include <vector>

#include "contact/broadphase.hpp"
#include "contact/collision_mesh.hpp"
#include "contact/friction_kernels.hpp"
#include "contact/narrowphase.hpp"
#include "contact/stencil_set.hpp"

namespace quoril::contact {

// |d/dd| of kappa scale b(d^2 - offset_sq) for activation xhat: the normal
// force magnitude of a stencil at squared distance d2 (0 outside the barrier).
double lagged_normal_force(double d2, double kappa, double scale, double xhat, double offset_sq);

// Each rewrites set from the active stencils of its kind at the lagged
// positions X (n x 3, column-major). Degenerate primitives (a zero-length
// edge, a zero-area face, exactly parallel edges) get finite coordinates of
// a nearest feature instead of 0 / 0.
void build_friction_vv(StencilSet<FrictionRecordVV>& set, const std::vector<PairStencil>& vv,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt);
void build_friction_ev(StencilSet<FrictionRecordEV>& set, const std::vector<PairStencil>& ev,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt);
// Pairs whose mollifier threshold exceeds |ea x eb|^2 get no record.
void build_friction_ee(StencilSet<FrictionRecordEE>& set, const std::vector<EdgeEdgeStencil>& ee,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt);
void build_friction_fv(StencilSet<FrictionRecordFV>& set, const std::vector<PairStencil>& fv,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt);

}  // namespace quoril::contact
