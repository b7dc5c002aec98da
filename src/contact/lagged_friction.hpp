#pragma once
// Lagged friction set-up: at the start of a solve every active contact
// stencil is frozen into a friction record (normal force, tangent basis,
// closest-point coordinates, lagged node positions) that the friction
// sub-terms evaluate through the solve.

#include <cstdint>
#include <span>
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

// The normal force at squared distance d2 as the Newton model linearised at
// squared distance d2_lin gives it: the force there plus its derivative in
// the distance times the distance moved, negative where the model pulls the
// contact. A solve ends on a state within its tolerance (about tolerance x
// dt) of the minimiser, and a stiff barrier's force at that state can be far
// off the force that acted; the linear model's force is balanced by the
// smooth inertial and elastic forces and does not carry that sensitivity. A
// d2_lin that is not a finite number >= 0 gives the force at d2.
double linear_normal_force(double d2, double d2_lin, double kappa, double scale, double xhat, double offset_sq);

// Each rewrites set from the active stencils of its kind at the lagged
// positions X (n x 3, column-major). Degenerate primitives (a zero-length
// edge, a zero-area face, exactly parallel edges) get finite coordinates of
// a nearest feature instead of 0 / 0. With X_lin (the positions at which the
// last Newton model was linearised, n x 3) the normal forces are the ones that
// model gives at X (linear_normal_force), negative where it pulls, for the
// caller to settle (settled_normal_force); without it, the forces at X.
void build_friction_vv(StencilSet<FrictionRecordVV>& set, const std::vector<PairStencil>& vv,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt,
                       const PositionsView* X_lin = nullptr);
void build_friction_ev(StencilSet<FrictionRecordEV>& set, const std::vector<PairStencil>& ev,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt,
                       const PositionsView* X_lin = nullptr);
// Pairs whose mollifier threshold exceeds |ea x eb|^2 get no record.
void build_friction_ee(StencilSet<FrictionRecordEE>& set, const std::vector<EdgeEdgeStencil>& ee,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt,
                       const PositionsView* X_lin = nullptr);
void build_friction_fv(StencilSet<FrictionRecordFV>& set, const std::vector<PairStencil>& fv,
                       const CollisionMesh& mesh, const PositionsView& X, double kappa, double dhat, double epsv_dt,
                       const PositionsView* X_lin = nullptr);

// A pull is no contact force: clamped alone, the model's pulls at one
// contact would load its neighbours with the force the model balanced
// against them. So per contact pair (key[i] of record i) every negative
// force goes to 0 and the rest are scaled so that their sum is the model's
// net normal force between the pair, or 0 where that net pulls.
// pairs: scratch, sorted (key, signed sum, pushed sum).
struct PairForces {
    std::vector<std::int64_t> keys;
    std::vector<double> net;
    std::vector<double> pushed;
};
void sum_pair_forces(PairForces& pairs, std::span<const std::int64_t> key, std::span<const double> w,
                     std::span<const double> lambda);
double settled_normal_force(const PairForces& pairs, std::int64_t key, double lambda);

}  // namespace quoril::contact
