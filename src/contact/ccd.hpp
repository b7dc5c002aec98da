#pragma once
// Continuous collision step limit of the contact term: along the straight
// motion of the surface points from X0 to X1, the largest fraction of the
// step for which no candidate edge pair or face-vertex pair comes within its
// minimum separation (additive CCD, conservative), and the bound from moving
// vertices against contact planes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "contact/broadphase.hpp"
#include "contact/collision_mesh.hpp"
#include "contact/distance_kernels.hpp"

namespace quoril::contact {

// What the step bound reads of the contact term's surface.
struct CcdMeshData {
    const CollisionMesh* mesh = nullptr;           // rest positions V, edges E, faces F
    std::span<const std::int32_t> vertex_surface;  // surface of each vertex
    std::span<const double> surface_offsets;       // contact offset of each surface
    std::span<const std::int32_t> component_root;  // connected component of each vertex (over E)
    double dhat = 0.0;
};

// Minimum separation xi of a pair whose vertices are, in order, a0 a1 b0 b1
// (edge_edge) or p t0 t1 t2: the offsets of the two sides; 0 for a pair
// within one connected piece that is already closer than xi + dhat at rest.
double pair_minimum_separation(const CcdMeshData& data, const std::array<std::int32_t, 4>& vertices, bool edge_edge);

// Squared distance of the pair: segments by their closest features, with the
// closest end-point pair standing in when that gives 0 (edge_edge); the point
// and the triangle's closest feature otherwise (its edges when it has no area).
double ccd_pair_distance(const std::array<Vec3, 4>& points, bool edge_edge);

// Most passes of one pair's additive CCD; a pair still approaching after
// them limits the step to the time it reached.
inline constexpr long kMaxCcdPasses = 1L << 20;

// Additive CCD of one pair moving linearly from `start` to `end`: a time in
// [0, 1] up to which the pair keeps more than xi apart, or 1 when the pair
// sets no limit (no relative motion, already within xi, or it could only
// limit beyond t_c). Conservative also for a zero-area triangle; 0 when the
// start positions are not finite.
double additive_ccd(const std::array<Vec3, 4>& start, const std::array<Vec3, 4>& end, bool edge_edge, double xi,
                    double t_c);

// Pair i of the tested candidates: i < ee.size() an edge pair, else face-vertex
// pair i - ee.size().
double candidate_time_of_impact(const CcdMeshData& data, const PositionsView& X0, const PositionsView& X1,
                                std::span<const CandidatePair> ee, std::span<const CandidatePair> fv, std::size_t i,
                                double t_c);

// Smallest candidate_time_of_impact over all pairs (1 when there is none);
// the same for any number of threads.
double mesh_pair_step_bound(const CcdMeshData& data, const PositionsView& X0, const PositionsView& X1,
                            std::span<const CandidatePair> ee, std::span<const CandidatePair> fv);

// Bound from every listed vertex against every plane (origin, outward normal
// of any length): a vertex heading for a plane stops after covering 80 % of
// its gap beyond its offset; one lying on a plane may only leave it along the
// normal. 1 when nothing limits.
double plane_step_bound(const PositionsView& X0, const PositionsView& X1, std::span<const std::int32_t> plane_vertices,
                        std::span<const double> vertex_offsets, const Eigen::Ref<const Eigen::MatrixX3d>& origins,
                        const Eigen::Ref<const Eigen::MatrixX3d>& normals);

// Removes the edge pairs with an end vertex of each edge on the same curve
// (curve index >= 0) less than four contact offsets apart in arc length (the
// offset of the first edge's vertex's surface); the rest keep their order.
void filter_curve_neighbours(const EdgeList& E, std::span<const std::int32_t> vertex_curve,
                             std::span<const double> vertex_arc_length, std::span<const std::int32_t> vertex_surface,
                             std::span<const double> surface_offsets, std::vector<CandidatePair>& ee);

}  // namespace quoril::contact
