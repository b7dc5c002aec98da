/*
 * Derives contact weights from the rest shape by lumping face areas and edge lengths onto edges
 * and vertices. A sorted index of the edges lets the face loop turn each triangle side into an
 * edge number. That loop must finish before the edge loop, which falls back to an edge's length
 * where no face contributed. The vertex loop comes last because it chooses between the sums the
 * other two leave behind.
 */
#include "contact/rest_area_weights.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

namespace quoril::contact {

namespace detail {

namespace {

// The smaller vertex goes in the high half, so both directions of an edge share one key: (7, 2)
// and (2, 7) both give 2 * 2^32 + 7.
std::uint64_t pair_key(std::int32_t a, std::int32_t b) {
    const std::int32_t lo = std::min(a, b);
    const std::int32_t hi = std::max(a, b);
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(lo)) << 32) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi));
}

}  // namespace

EdgeKeyIndex::EdgeKeyIndex(const Eigen::Ref<const EdgeList>& E) {
    const auto ne = static_cast<std::int32_t>(E.rows());
    entries_.resize(static_cast<std::size_t>(ne));
    for (std::int32_t e = 0; e < ne; ++e) {
        entries_[static_cast<std::size_t>(e)] = {pair_key(E(e, 0), E(e, 1)), e};
    }
    // Ties broken by index: the first entry of a key is its lowest edge.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.key < b.key || (a.key == b.key && a.edge < b.edge);
    });
}

// Binary search over the sorted entries, -1 when the pair is absent. If an edge is listed twice,
// only its lowest index is ever returned, so the later copy receives no face area.
std::int32_t EdgeKeyIndex::find(std::int32_t a, std::int32_t b) const {
    const std::uint64_t key = pair_key(a, b);
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const Entry& e, std::uint64_t k) { return e.key < k; });
    if (it == entries_.end() || it->key != key) return -1;
    return it->edge;
}

}  // namespace detail

namespace {

// Running sums that distinguish "nothing added yet" from a sum of zero.
constexpr double kNone = -1.0;

// The marker cannot be mistaken for a real sum because the areas and lengths added here are never
// negative. A degenerate face adds 0 and still counts as a contribution.
void add_to(double& sum, double value) {
    if (sum == kNone) sum = 0.0;
    sum += value;
}

// A missing coordinate reads as 0, which lifts a planar mesh into 3D so that the cross product
// below works.
double coord(const Eigen::Ref<const Eigen::MatrixXd>& V, std::int32_t v, Eigen::Index k) {
    return k < V.cols() ? V(v, k) : 0.0;
}

}  // namespace

RestAreaWeights rest_area_weights(const Eigen::Ref<const Eigen::MatrixXd>& V,
                                  const Eigen::Ref<const EdgeList>& E,
                                  const Eigen::Ref<const FaceList>& F,
                                  const Eigen::Ref<const Eigen::VectorXd>& vertex_area) {
    const auto nv = static_cast<std::int32_t>(V.rows());
    const auto ne = static_cast<std::int32_t>(E.rows());
    const auto nf = static_cast<std::int32_t>(F.rows());
    if (vertex_area.size() != 0 && vertex_area.size() != nv) {
        throw std::runtime_error("rest_area_weights: vertex_area size != vertex count");
    }

    const detail::EdgeKeyIndex edge_index(E);
    std::vector<double> vertex_face_sum(static_cast<std::size_t>(nv), kNone);
    std::vector<double> edge_face_sum(static_cast<std::size_t>(ne), kNone);

    for (std::int32_t f = 0; f < nf; ++f) {
        const std::int32_t c[3] = {F(f, 0), F(f, 1), F(f, 2)};
        Eigen::Vector3d p[3];
        for (int k = 0; k < 3; ++k) {
            p[k] = Eigen::Vector3d(coord(V, c[k], 0), coord(V, c[k], 1), coord(V, c[k], 2));
        }
        // One third of the triangle's area: legs 3 and 4 at a right angle give a cross product of
        // 12, an area of 6 and a share of 2. Each corner and each side receives this share, so
        // either set of three adds up to the whole face.
        const double a3 = (p[1] - p[0]).cross(p[2] - p[0]).norm() / 6.0;
        for (int k = 0; k < 3; ++k) {
            const std::int32_t e = edge_index.find(c[k], c[(k + 1) % 3]);
            if (e < 0) throw std::runtime_error("rest_area_weights: face edge not in edge list");
            add_to(edge_face_sum[static_cast<std::size_t>(e)], a3);
            add_to(vertex_face_sum[static_cast<std::size_t>(c[k])], a3);
        }
    }

    RestAreaWeights out;
    out.edge_weights.resize(ne);
    std::vector<double> vertex_edge_sum(static_cast<std::size_t>(nv), kNone);
    for (std::int32_t e = 0; e < ne; ++e) {
        const std::int32_t a = E(e, 0);
        const std::int32_t b = E(e, 1);
        const double l = (V.row(a) - V.row(b)).norm();
        const double face_sum = edge_face_sum[static_cast<std::size_t>(e)];
        // An edge with only degenerate faces keeps weight 0 here instead of taking its length.
        out.edge_weights[e] = face_sum != kNone ? face_sum : l;
        add_to(vertex_edge_sum[static_cast<std::size_t>(a)], 0.5 * l);
        add_to(vertex_edge_sum[static_cast<std::size_t>(b)], 0.5 * l);
    }

    // Given areas replace only the vertex weights, and returning here also spares isolated
    // vertices the error below.
    if (vertex_area.size() != 0) {
        out.vertex_weights = vertex_area;
        return out;
    }
    out.vertex_weights.resize(nv);
    for (std::int32_t v = 0; v < nv; ++v) {
        const double face_sum = vertex_face_sum[static_cast<std::size_t>(v)];
        const double edge_sum = vertex_edge_sum[static_cast<std::size_t>(v)];
        // Faces take precedence over edges. A vertex on no face, between edges of length 2 and 4,
        // gets 1 + 2 = 3.
        if (face_sum != kNone) {
            out.vertex_weights[v] = face_sum;
        } else if (edge_sum != kNone) {
            out.vertex_weights[v] = edge_sum;
        } else {
            throw std::runtime_error(
                "rest_area_weights: vertex " + std::to_string(v) +
                " has no incident face or edge, so it has no area to derive: drop unreferenced mesh "
                "vertices, or set the surface's `vertex_area` for a surface of bare points");
        }
    }
    return out;
}

}  // namespace quoril::contact
