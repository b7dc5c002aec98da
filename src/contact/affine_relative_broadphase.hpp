#pragma once
// Candidate search for scenes whose moving surfaces all move affinely. Each
// group (one body's surface) keeps a face tree and an edge tree over its
// reference geometry (the mesh's V at the first query), never refit. At every
// query each body's motion is summarised by an affine map fitted to at most
// eight sample vertices, at x0 and at x1, and body a is tested against body b
// by carrying a's vertices and edges into b's reference frame. Pairs inside
// one body are never reported; exclusions are applied per pair of bodies.
// Unlike the other strategies, a pair of overlapping world boxes is found only
// as far as the fitted maps describe the motion.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "contact/broadphase.hpp"
#include "contact/two_level_broadphase.hpp"
#include "geometry/qbvh.hpp"

namespace quoril::contact {

struct BodyReference {
    std::vector<std::int32_t> samples;     // at most eight vertex indices
    std::vector<Eigen::Vector3d> offsets;  // per sample: reference position - center
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    Eigen::Matrix3d inverse_gram = Eigen::Matrix3d::Identity();  // (sum o o^T + lambda I)^-1
    double regularization = 1.0;                                 // lambda
};

// y = inverse_linear (x - translation) carries a world point into the body's
// reference frame; stretch bounds how much inverse_linear lengthens a vector.
struct BodyTransform {
    Eigen::Matrix3d inverse_linear = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    double stretch = 1.0;

    Eigen::Vector3d to_reference(const Eigen::Vector3d& x) const { return inverse_linear * (x - translation); }
};

// Farthest-point sampling in V: all vertices when there are at most k, else
// starting from the vertex farthest from their mean, stopping early when the
// remaining vertices coincide with samples.
std::vector<std::int32_t> select_reference_samples(const Eigen::Ref<const Eigen::MatrixXd>& V,
                                                   std::span<const std::int32_t> vertices, std::int32_t k);

BodyReference make_body_reference(const Eigen::Ref<const Eigen::MatrixXd>& V, std::span<const std::int32_t> samples);

// Least-squares affine fit of the samples' motion to X, pulled towards the
// identity by the reference's regularization.
BodyTransform estimate_body_transform(const BodyReference& reference, const PositionsView& X);

class AffineRelativeBroadphase final : public Broadphase {
public:
    void query(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
               const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
               BroadphaseCandidates& out) override;
    bool applies_exclusions() const override { return true; }

    static constexpr std::int32_t samples_per_body = 8;
    static constexpr std::int32_t search_grain = 256;

    GroupLists groups;
    std::vector<Qbvh> face_trees;
    std::vector<Qbvh> edge_trees;
    std::vector<std::vector<Aabb>> group_face_boxes;  // reference positions, not inflated
    std::vector<std::vector<Aabb>> group_edge_boxes;
    std::vector<BodyReference> references;
    std::vector<BodyTransform> frames_start;
    std::vector<BodyTransform> frames_end;
    std::vector<Aabb> group_boxes;  // world boxes over x0 and x1, inflated
    Qbvh top_tree;
    std::vector<CandidatePair> body_pairs;  // (a, b), a < b
    bool references_built = false;

private:
    detail::ChunkedSearch search_;
};

}  // namespace quoril::contact
