/*
 * Raises linear hex and tet meshes to quadratic ones by adding nodes at averages of corner
 * positions. One template walks the elements in order, copies their corner ids and asks a
 * NodeBuilder for the remaining nodes. The builder remembers edges and faces by their corner ids,
 * so neighbouring elements receive the same node. The node matrix is copied out after the last
 * element, when the list is complete.
 */
#include "fem/mesh_promotion.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

namespace quoril {
namespace {

using Key = std::array<std::int32_t, 4>;

// Row j fills local column 8 + j of a promoted hex, so reordering rows changes the element's node
// order.
constexpr std::array<std::array<int, 2>, 12> hex_edges{{
    {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
}};
// Row order fixes columns 20 to 25; the order within a row has no effect, because face() sorts the
// ids.
constexpr std::array<std::array<int, 4>, 6> hex_faces{{
    {0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 4, 7, 3}, {1, 2, 6, 5},
}};
constexpr std::array<std::array<int, 2>, 6> tet_edges{{
    {0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3},
}};

// The growing node list of one promotion and its edge/face sharing map.
class NodeBuilder {
public:
    // Input vertices go in first and keep their indices, so corner ids can be copied unchanged.
    // The reserve is only a guess, and the list may outgrow it.
    explicit NodeBuilder(const RowMatX3d& vertices) {
        nodes_.reserve(static_cast<std::size_t>(vertices.rows()) * 2);
        for (Eigen::Index i = 0; i < vertices.rows(); ++i) nodes_.push_back(vertices.row(i).transpose());
    }

    std::int32_t edge(std::int32_t a, std::int32_t b) {
        const std::int32_t lo = std::min(a, b), hi = std::max(a, b);
        // Edge 5-2 becomes {2, 5, 0, 0}. Face keys are sorted ascending, so a key with a positive
        // id ahead of zeros cannot match one, and edges and faces can share the map.
        const Key key{lo, hi, 0, 0};
        auto it = shared_.find(key);
        if (it != shared_.end()) return it->second;
        const std::int32_t id = append((nodes_[lo] + nodes_[hi]) * 0.5);
        shared_.emplace(key, id);
        return id;
    }

    std::int32_t face(Key key) {
        // Neighbours list a shared face from different starting corners and in opposite
        // directions; {7, 3, 2, 6} and {3, 7, 6, 2} both become {2, 3, 6, 7}.
        std::sort(key.begin(), key.end());
        auto it = shared_.find(key);
        if (it != shared_.end()) return it->second;
        const std::int32_t id =
            append((((nodes_[key[0]] + nodes_[key[1]]) + nodes_[key[2]]) + nodes_[key[3]]) * 0.25);
        shared_.emplace(key, id);
        return id;
    }

    // Not entered in the sharing map, because a cell centre belongs to one element.
    std::int32_t centre(const std::int32_t* corners) {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (int a = 0; a < 8; ++a) sum += nodes_[corners[a]];
        return append(sum * 0.125);
    }

    RowMatX3d take() const {
        RowMatX3d out(static_cast<Eigen::Index>(nodes_.size()), 3);
        for (std::size_t i = 0; i < nodes_.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = nodes_[i].transpose();
        return out;
    }

private:
    std::int32_t append(const Eigen::Vector3d& p) {
        // Tested before the push, so the index returned below still fits in int32.
        if (nodes_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::length_error("promote: the promoted mesh has more nodes than int32 indices can address");
        // Copy first: push_back may reallocate the storage p refers into.
        const Eigen::Vector3d q = p;
        nodes_.push_back(q);
        return static_cast<std::int32_t>(nodes_.size() - 1);
    }

    std::vector<Eigen::Vector3d> nodes_;
    std::map<Key, std::int32_t> shared_;
};

// k must equal the number of columns written: 27 for a hex with faces and centre, 20 without, 10
// for a tet. Two hexes sharing a face promote to 12 + 20 + 11 + 2 = 45 nodes at k = 27.
template <int Corners, class Elements>
PromotedMesh promote(const RowMatX3d& vertices, const Elements& elements, int k, bool faces_and_centre) {
    NodeBuilder builder(vertices);
    PromotedMesh out;
    out.elements.resize(elements.rows(), k);
    for (Eigen::Index e = 0; e < elements.rows(); ++e) {
        std::int32_t c[8];
        for (int a = 0; a < Corners; ++a) c[a] = elements(e, a);
        // A plain pointer can address the whole row because the matrix is row-major.
        std::int32_t* row = out.elements.row(e).data();
        for (int a = 0; a < Corners; ++a) row[a] = c[a];
        if constexpr (Corners == 8) {
            for (int j = 0; j < 12; ++j) row[8 + j] = builder.edge(c[hex_edges[j][0]], c[hex_edges[j][1]]);
            if (faces_and_centre) {
                for (int f = 0; f < 6; ++f)
                    row[20 + f] = builder.face(
                        Key{c[hex_faces[f][0]], c[hex_faces[f][1]], c[hex_faces[f][2]], c[hex_faces[f][3]]});
                row[26] = builder.centre(c);
            }
        } else {
            for (int j = 0; j < 6; ++j) row[4 + j] = builder.edge(c[tet_edges[j][0]], c[tet_edges[j][1]]);
        }
    }
    out.nodes = builder.take();
    return out;
}

}  // namespace

PromotedMesh promote_hex_q1_to_q2(const HexMesh& mesh) { return promote<8>(mesh.vertices, mesh.hexes, 27, true); }

PromotedMesh promote_hex_q1_to_serendipity(const HexMesh& mesh) {
    return promote<8>(mesh.vertices, mesh.hexes, 20, false);
}

PromotedMesh promote_tet_p1_to_p2(const TetMesh& mesh) { return promote<4>(mesh.vertices, mesh.tets, 10, false); }

}  // namespace quoril
