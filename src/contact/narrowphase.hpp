#pragma once
// Turns broadphase candidates into the active contact stencils: every
// candidate is measured at the current positions, kept when closer than the
// activation distance, and classified by the pair of features actually
// closest. Vertex-vertex and edge-vertex stencils reached from several
// candidates are merged, their weights summed.

#include <cstdint>
#include <vector>

#include "contact/broadphase.hpp"
#include "contact/collision_mesh.hpp"
#include "contact/distance_kernels.hpp"

namespace quoril::contact {

enum class StencilKind : std::int32_t { none = 0, vv = 1, ev = 2, ee = 3, fv = 4 };

// vv: i < j the two vertices; ev: i the edge, j the vertex; fv: i the face,
// j the vertex. The last three fields are filled by the contact term.
struct PairStencil {
    std::int32_t i = 0;
    std::int32_t j = 0;
    double weight = 0.0;
    double offset_sum = 0.0;
    double dhat = 0.0;
    double friction_mu = 0.0;
};

struct EdgeEdgeStencil {
    std::int32_t edge_a = 0;
    std::int32_t edge_b = 0;
    double weight = 0.0;
    double mollifier_threshold = 0.0;
    EdgeEdgeRegion region = EdgeEdgeRegion::a0_b0;
    double offset_sum = 0.0;
    double dhat = 0.0;
    double friction_mu = 0.0;
};

// The classification of one candidate; unused fields are 0, none is all 0.
struct ClassifiedCandidate {
    StencilKind kind = StencilKind::none;
    std::int32_t i = 0;
    std::int32_t j = 0;
    double weight = 0.0;
    double mollifier_threshold = 0.0;
    EdgeEdgeRegion region = EdgeEdgeRegion::a0_b0;
};

// Closest features of segments (a0, a1) and (b0, b1), with their squared
// distance in d2. The distance is off the true one by no more than rounding
// at any scale and any angle: parallelism is judged relative to the edges'
// lengths, and nearly parallel edges are measured between actual points of
// the two segments (ends against segments, and where the edges cross, the
// point of one nearest the other's line). Zero-length and nearly parallel
// edges get the point-point or point-line region of their nearest end, whose
// formula is within (angle x length) of d2. The narrowphase and the step
// bound both measure edge pairs through here, so activation and CCD agree.
EdgeEdgeRegion edge_edge_closest_features(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1,
                                          double& d2);

inline EdgeEdgeRegion edge_edge_distance_type(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1) {
    double d2;
    return edge_edge_closest_features(a0, a1, b0, b1, d2);
}

// Squared distance of p to the segment (e0, e1); a zero-length segment is its end.
inline double point_segment_distance(const Vec3& p, const Vec3& e0, const Vec3& e1) {
    const Vec3 e = e1 - e0;
    const double L = e.squaredNorm();
    const double s = (p - e0).dot(e);
    if (!(L > 0.0) || s <= 0.0) return (p - e0).squaredNorm();
    if (s >= L) return (p - e1).squaredNorm();
    return point_line_distance(p, e0, e1);
}

// Squared distance of p to the feature of triangle (t0, t1, t2) that
// point_triangle_distance_type names.
double point_triangle_distance(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2,
                               PointTriangleRegion region);

// Squared distance of segments (a0, a1) and (b0, b1) by their closest features.
inline double segment_segment_distance(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1) {
    double d2;
    edge_edge_closest_features(a0, a1, b0, b1, d2);
    return d2;
}

class ActiveStencils {
public:
    std::vector<PairStencil> vv;
    std::vector<PairStencil> ev;
    std::vector<EdgeEdgeStencil> ee;
    std::vector<PairStencil> fv;
    bool use_area_weights = false;

    // Refills the four lists from the candidates at positions (N x 3,
    // column-major). A candidate is active when its squared distance is not
    // at least activation_distance^2 (so a NaN distance is active). The order
    // of the lists follows the order of the candidates only.
    void narrowphase(const BroadphaseCandidates& candidates, const CollisionMesh& mesh, const PositionsView& positions,
                     double activation_distance);

    // One call: a flat broadphase at positions with inflation
    // activation_distance / 2, then narrowphase.
    void build(const CollisionMesh& mesh, const PositionsView& positions, double activation_distance);

private:
    // Open-addressing map from a 64-bit pair key to a stencil position,
    // emptied at every call and kept for its capacity.
    class PairIndex {
    public:
        void reset(std::size_t expected);
        // Position stored under key, or insert value and return -1.
        std::int32_t find_or_insert(std::uint64_t key, std::int32_t value);

    private:
        std::vector<std::uint64_t> keys_;
        std::vector<std::int32_t> values_;  // -1: empty slot
        std::size_t mask_ = 0;
    };

    std::vector<ClassifiedCandidate> fv_records_;
    std::vector<ClassifiedCandidate> ee_records_;
    std::vector<ClassifiedCandidate> ev_records_;
    std::vector<CandidatePair> derived_ev_;
    PairIndex vv_index_;
    PairIndex ev_index_;
    BroadphaseCandidates build_candidates_;
};

}  // namespace quoril::contact
