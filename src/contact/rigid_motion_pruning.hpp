#pragma once
// Pruning of collision candidates before the continuous collision step
// bound: a pair is dropped when it cannot come within its minimum separation
// during the step, judged from each vertex's displacement (pairs of two
// surfaces) or its deviation from its surface's best-fit rigid motion (pairs
// within one surface).

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "contact/ccd.hpp"
#include "contact/vertex_motion.hpp"

namespace quoril::contact {

// Unordered surface pairs (a <= b) that never collide; (s, s) means that
// surface s does not collide with itself.
using SurfacePairSet = std::set<std::pair<std::int32_t, std::int32_t>>;

// The proper rotation that best carries offsets p onto offsets q, from the
// cross-covariance H = sum p q^T; the last singular direction is flipped when
// the plain product would be a reflection.
Eigen::Matrix3d best_fit_rotation(const Eigen::Matrix3d& H);

// Per-point bounds on how far each point strays from what its pair test
// assumes, plus each surface's fit.
struct RigidMotionBounds {
    std::vector<SurfaceRigidFit> fits;    // identity and zero centres where no fit is made
    std::vector<double> displacement;     // per point
    std::vector<double> rigid_residual;   // per point; 0 when no fit is needed
    // Per surface: cos(theta / 2) for the fit's rotation angle theta, the
    // least factor by which straight-line interpolation of that rotation
    // shortens a distance within the surface over the step.
    std::vector<double> rotation_factor;
};

// Fits every surface whose self contact is on (all surfaces when no fit is
// needed are left at the identity) and measures every point.
void measure_rigid_motion_bounds(const CcdMeshData& data, const SurfacePairSet& excluded, const PositionsView& X0,
                                 const PositionsView& X1, RigidMotionBounds& bounds);

bool edge_edge_prunable(const CcdMeshData& data, const CandidatePair& pair, const PositionsView& X0,
                        const RigidMotionBounds& bounds);
bool face_vertex_prunable(const CcdMeshData& data, const CandidatePair& pair, const PositionsView& X0,
                          const RigidMotionBounds& bounds);

// Removes the prunable pairs from both lists, keeping the order of the rest.
void prune_by_rigid_motion(const CcdMeshData& data, const SurfacePairSet& excluded, const PositionsView& X0,
                           const PositionsView& X1, std::vector<CandidatePair>& ee, std::vector<CandidatePair>& fv,
                           RigidMotionBounds& scratch);

}  // namespace quoril::contact
