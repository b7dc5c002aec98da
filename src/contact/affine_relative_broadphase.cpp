/*
 * Finds candidate face-vertex and edge-edge pairs between bodies by searching trees built once
 * over each body's rest shape. Every query fits an affine map per body to its sampled vertices at
 * x0 and at x1, and pairs up bodies whose swept world boxes overlap. For each such pair, the
 * primitives of one body are carried through the other's inverse maps into its rest frame and
 * looked up in its trees. The group lists, trees and references persist between queries, so they
 * must belong to the mesh and grouping being queried.
 */
#include "contact/affine_relative_broadphase.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quoril::contact {

namespace {

enum SearchKind : std::int32_t {
    a_in_b = 0,     // vertices of a against faces of b
    b_in_a = 1,     // vertices of b against faces of a
    edges_a_b = 2,  // edges of a against edges of b
};

Eigen::Vector3d row_of(const PositionsView& X, std::int32_t i) { return {X(i, 0), X(i, 1), X(i, 2)}; }

void grow(Aabb& b, const Eigen::Vector3d& p) { detail::grow(b, p.x(), p.y(), p.z()); }

}  // namespace

// Farthest-point sampling: each new sample is the vertex farthest from those already chosen, which
// spreads them over the body. With k or fewer vertices, all are returned in their given order.
std::vector<std::int32_t> select_reference_samples(const Eigen::Ref<const Eigen::MatrixXd>& V,
                                                   std::span<const std::int32_t> vertices, std::int32_t k) {
    const auto n = static_cast<std::int32_t>(vertices.size());
    if (n <= k) return {vertices.begin(), vertices.end()};
    auto pos = [&](std::int32_t idx) -> Eigen::Vector3d {
        return V.row(vertices[static_cast<std::size_t>(idx)]).transpose();
    };
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (std::int32_t i = 0; i < n; ++i) mean += pos(i);
    mean /= static_cast<double>(n);

    // The vertex farthest from the mean comes first; the strict comparison gives ties to the
    // earliest one, so the choice is repeatable.
    std::int32_t first = 0;
    double far = -1.0;
    for (std::int32_t i = 0; i < n; ++i) {
        const double d2 = (pos(i) - mean).squaredNorm();
        if (d2 > far) {
            far = d2;
            first = i;
        }
    }
    std::vector<std::int32_t> samples{vertices[static_cast<std::size_t>(first)]};
    // d holds each vertex's squared distance to its nearest sample, so a round only has to measure
    // against the newest one. For points at 0, 1 and 5 on a line and k = 2, the mean is 2, so 5 is
    // taken first and then 0, with distances 25 and 16 for 0 and 1.
    std::vector<double> d(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
    std::int32_t last = first;
    while (static_cast<std::int32_t>(samples.size()) < k) {
        const Eigen::Vector3d c = pos(last);
        std::int32_t best = -1;
        double best_d = -std::numeric_limits<double>::infinity();
        for (std::int32_t i = 0; i < n; ++i) {
            double& di = d[static_cast<std::size_t>(i)];
            di = std::min(di, (pos(i) - c).squaredNorm());
            if (di > best_d) {
                best_d = di;
                best = i;
            }
        }
        // Once every vertex coincides with a sample, nothing new can be gained, and fewer than k
        // samples are returned.
        if (!(best_d > 0.0)) break;
        samples.push_back(vertices[static_cast<std::size_t>(best)]);
        last = best;
    }
    return samples;
}

// Stores what the affine fit needs from the rest shape: the samples' centre, their offsets from
// it, and the inverse of the offsets' regularized Gram matrix. Without samples the reference stays
// empty, and estimate_body_transform then returns a default transform.
BodyReference make_body_reference(const Eigen::Ref<const Eigen::MatrixXd>& V, std::span<const std::int32_t> samples) {
    BodyReference ref;
    if (samples.empty()) return ref;
    ref.samples.assign(samples.begin(), samples.end());
    for (std::int32_t s : samples) ref.center += V.row(s).transpose();
    ref.center /= static_cast<double>(samples.size());
    Eigen::Matrix3d R = Eigen::Matrix3d::Zero();
    for (std::int32_t s : samples) {
        const Eigen::Vector3d o = V.row(s).transpose() - ref.center;
        ref.offsets.push_back(o);
        R += o * o.transpose();
    }
    // Flat, collinear or single samples make R singular. Adding a millionth of its mean diagonal
    // makes it invertible, and the inner floor keeps the term at 1e-18 or more when all offsets
    // are zero.
    ref.regularization = 1e-6 * std::max(1e-12, R.trace() / 3.0);
    ref.inverse_gram = (R + ref.regularization * Eigen::Matrix3d::Identity()).inverse();
    return ref;
}

// Least-squares fit of the linear map that takes the rest offsets to the current ones, pulled
// weakly towards the identity. The same regularization sits in both factors, so at rest D equals R
// and A is the identity; a direction the samples do not span is also mapped to itself.
BodyTransform estimate_body_transform(const BodyReference& reference, const PositionsView& X) {
    BodyTransform tf;
    if (reference.samples.empty()) return tf;
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (std::int32_t s : reference.samples) c += row_of(X, s);
    c /= static_cast<double>(reference.samples.size());
    Eigen::Matrix3d D = Eigen::Matrix3d::Zero();
    for (std::size_t k = 0; k < reference.samples.size(); ++k) {
        D += (row_of(X, reference.samples[k]) - c) * reference.offsets[k].transpose();
    }
    const Eigen::Matrix3d A =
        (D + reference.regularization * Eigen::Matrix3d::Identity()) * reference.inverse_gram;
    tf.inverse_linear = A.inverse();
    // Chosen so that the map takes the rest centre exactly to the current centre c.
    tf.translation = c - A * reference.center;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(A.transpose() * A, Eigen::EigenvaluesOnly);
    // The smallest eigenvalue is the square of A's smallest singular value, so this is the most
    // the inverse map can lengthen a vector. A body squeezed to half along one axis has 0.25 there
    // and a stretch of 2; the floor caps the stretch at 1e12.
    tf.stretch = 1.0 / std::sqrt(std::max(1e-24, eig.eigenvalues()[0]));
    return tf;
}

void AffineRelativeBroadphase::query(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group,
                                     const PositionsView& x0, const PositionsView& x1,
                                     const GroupPairPredicate& is_excluded, double inflation,
                                     BroadphaseCandidates& out) {
    out.clear();
    const EdgeList& E = mesh.E;
    const FaceList& F = mesh.F;
    const Eigen::MatrixXd& V = mesh.V;
    // The vertex, face and edge lists are derived from vertex_group only while there are no
    // groups; later calls reuse them.
    if (groups.count == 0) {
        groups = detail::query_group_lists("AffineRelativeBroadphase::query", vertex_group,
                                           static_cast<std::int32_t>(x0.rows()), E, F);
    }
    const auto nb = static_cast<std::size_t>(groups.count);
    face_trees.resize(nb);
    edge_trees.resize(nb);
    group_face_boxes.resize(nb);
    group_edge_boxes.resize(nb);
    references.resize(nb);
    frames_start.resize(nb);
    frames_end.resize(nb);
    group_boxes.resize(nb);

    // Boxes are taken from the rest positions V, so the trees stay valid however the bodies move.
    // Leaf k stands for entry k of the group's face or edge list, not for a mesh index.
    if (!references_built) {
        for (std::size_t g = 0; g < nb; ++g) {
            auto& fb = group_face_boxes[g];
            fb.resize(groups.faces[g].size());
            for (std::size_t k = 0; k < fb.size(); ++k) {
                const std::int32_t f = groups.faces[g][k];
                Aabb b = Aabb::empty();
                for (int c = 0; c < 3; ++c) grow(b, V.row(F(f, c)).transpose());
                fb[k] = b;
            }
            auto& eb = group_edge_boxes[g];
            eb.resize(groups.edges[g].size());
            for (std::size_t k = 0; k < eb.size(); ++k) {
                const std::int32_t e = groups.edges[g][k];
                Aabb b = Aabb::empty();
                for (int c = 0; c < 2; ++c) grow(b, V.row(E(e, c)).transpose());
                eb[k] = b;
            }
            face_trees[g].build(fb);
            edge_trees[g].build(eb);
            references[g] =
                make_body_reference(V, select_reference_samples(V, groups.vertices[g], samples_per_body));
        }
        references_built = true;
    }

    // Each iteration writes only the slots of its own group, so the groups can run in parallel
    // without locking.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nb, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t g = r.begin(); g != r.end(); ++g) {
            frames_start[g] = estimate_body_transform(references[g], x0);
            frames_end[g] = estimate_body_transform(references[g], x1);
            const auto& verts = groups.vertices[g];
            if (verts.empty()) {
                // A group without vertices still fills its slot, because a leaf index of top_tree
                // is used as the group number.
                group_boxes[g] = Aabb{};
                continue;
            }
            Aabb b = Aabb::empty();
            for (std::int32_t v : verts) {
                // Covering both end positions also covers the straight path between them, since a
                // box is convex.
                detail::grow(b, x0, v);
                detail::grow(b, x1, v);
            }
            detail::inflate(b, inflation);
            group_boxes[g] = b;
        }
    });

    top_tree.build(group_boxes);
    body_pairs.clear();
    for (std::size_t ai = 0; ai < nb; ++ai) {
        const auto a = static_cast<std::int32_t>(ai);
        top_tree.query_overlap(group_boxes[ai], [&](std::int32_t b) {
            // b > a removes a body's hit on itself and keeps each pair once; the predicate
            // therefore sees the smaller group number first.
            if (b > a && !is_excluded(a, b)) body_pairs.push_back({a, b});
        });
    }
    if (body_pairs.empty()) return;

    search_.clear();
    // Vertices against faces needs both directions, while edges against edges is symmetric and is
    // searched once. Each entry carries the pair's index, which the search callback reads back as
    // c.a.
    for (std::size_t k = 0; k < body_pairs.size(); ++k) {
        const auto a = static_cast<std::size_t>(body_pairs[k][0]);
        const auto b = static_cast<std::size_t>(body_pairs[k][1]);
        const auto pk = static_cast<std::int32_t>(k);
        if (!face_trees[b].empty()) {
            search_.add(a_in_b, pk, 0, static_cast<std::int32_t>(groups.vertices[a].size()), search_grain, true);
        }
        if (!face_trees[a].empty()) {
            search_.add(b_in_a, pk, 0, static_cast<std::int32_t>(groups.vertices[b].size()), search_grain, true);
        }
        if (!edge_trees[b].empty()) {
            search_.add(edges_a_b, pk, 0, static_cast<std::int32_t>(groups.edges[a].size()), search_grain, false);
        }
    }

    search_.run(
        [&](const detail::SearchChunk& c, std::vector<CandidatePair>& buf) {
            const CandidatePair& pair = body_pairs[static_cast<std::size_t>(c.a)];
            // q: the body whose primitives are carried; t: the body whose frame and trees are searched.
            const auto q = static_cast<std::size_t>(c.kind == b_in_a ? pair[1] : pair[0]);
            const auto t = static_cast<std::size_t>(c.kind == b_in_a ? pair[0] : pair[1]);
            const BodyTransform& fs = frames_start[t];
            const BodyTransform& fe = frames_end[t];
            // The trees hold uninflated boxes, so the query box takes the margin of both sides. It
            // is measured in the rest frame, where lengths may have grown by up to the stretch:
            // inflation 0.01 with a stretch of 2 gives 0.04. The larger stretch covers both ends
            // of the step.
            const double p = 2.0 * inflation * std::max(fs.stretch, fe.stretch);
            if (c.kind != edges_a_b) {
                const auto& verts = groups.vertices[q];
                const auto& faces = groups.faces[t];
                for (std::int32_t k = c.begin; k != c.end; ++k) {
                    const std::int32_t v = verts[static_cast<std::size_t>(k)];
                    Aabb box = Aabb::empty();
                    // The start position goes through the start frame and the end position through
                    // the end frame, so the box spans only motion relative to body t. Bodies that
                    // move rigidly together give small boxes however far they travel.
                    grow(box, fs.to_reference(row_of(x0, v)));
                    grow(box, fe.to_reference(row_of(x1, v)));
                    detail::inflate(box, p);
                    // A hit h is a position in the body's face list and is turned back into a mesh
                    // face; the pair holds the face first, then the vertex.
                    face_trees[t].query_overlap(
                        box, [&](std::int32_t h) { buf.push_back({faces[static_cast<std::size_t>(h)], v}); });
                }
            } else {
                const auto& edges_q = groups.edges[q];
                const auto& edges_t = groups.edges[t];
                for (std::int32_t k = c.begin; k != c.end; ++k) {
                    const std::int32_t e = edges_q[static_cast<std::size_t>(k)];
                    Aabb box = Aabb::empty();
                    for (int j = 0; j < 2; ++j) {
                        grow(box, fs.to_reference(row_of(x0, E(e, j))));
                        grow(box, fe.to_reference(row_of(x1, E(e, j))));
                    }
                    detail::inflate(box, p);
                    edge_trees[t].query_overlap(box, [&](std::int32_t h) {
                        const std::int32_t e2 = edges_t[static_cast<std::size_t>(h)];
                        // The smaller edge index goes first, so a pair reads the same whichever
                        // body supplied the query edge.
                        buf.push_back({std::min(e, e2), std::max(e, e2)});
                    });
                }
            }
        },
        out);
}

}  // namespace quoril::contact
