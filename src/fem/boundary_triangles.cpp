/*
 * Turns quadratic tet and hex connectivity into flat triangles over the outer surface. Three
 * public functions, one per element kind, pass a ring table and an emitter to a shared template.
 * The template counts how often each face occurs, keyed by its sorted corner ids, and calls the
 * emitter for faces met exactly once. The emitters read node ids in ring order, so the rings alone
 * decide the winding of the output.
 */
#include "fem/boundary_triangles.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace quoril {
namespace {

// Face rings: corners and edge nodes alternating, counter-clockwise seen from
// outside; the 27-node hex adds the face centre.
constexpr std::array<std::array<int, 6>, 4> tet_rings{{
    {1, 5, 2, 9, 3, 8}, {0, 7, 3, 9, 2, 6}, {0, 4, 1, 8, 3, 7}, {0, 6, 2, 5, 1, 4},
}};
// Even slots hold corners and odd slots the node on the edge between the corners either side, the
// last one closing the ring. The emitters and the census both rely on this alternation.
constexpr std::array<std::array<int, 8>, 6> hex_rings{{
    {0, 11, 3, 10, 2, 9, 1, 8},
    {4, 12, 5, 13, 6, 14, 7, 15},
    {0, 8, 1, 17, 5, 12, 4, 16},
    {2, 10, 3, 19, 7, 14, 6, 18},
    {0, 16, 4, 15, 7, 19, 3, 11},
    {1, 9, 2, 18, 6, 13, 5, 17},
}};
// Indexed by the same face number as hex_rings, so the two tables must be reordered together.
constexpr std::array<int, 6> hex_face_centres{20, 21, 22, 23, 24, 25};

// Element and face stay those of the first sighting; only count changes afterwards. That is
// enough, because a face is emitted only when its first sighting was its last.
struct Occurrence {
    std::int32_t element = 0;
    std::int32_t face = 0;
    std::int32_t count = 0;
};

// K must equal the corners per face, since it sizes the key. Two tets sharing a face give 8
// sightings under 7 keys; the shared key reaches count 2 and drops out, leaving 6 faces. No rows
// give a 0 x 3 result.
template <int K, class Ring, class Emit>
RowMatX3i boundary(const std::int32_t* data, Eigen::Index rows, int stride, const Ring& rings, Emit emit) {
    constexpr int ring_len = std::tuple_size_v<typename Ring::value_type>;
    constexpr int corners = ring_len / 2;
    std::map<std::array<std::int32_t, K>, Occurrence> census;
    for (Eigen::Index e = 0; e < rows; ++e) {
        // Steps by the stride, not the node count, because a Ref may view rows that lie further
        // apart than their length.
        const std::int32_t* row = data + e * stride;
        for (int f = 0; f < static_cast<int>(rings.size()); ++f) {
            std::array<std::int32_t, K> key{};
            for (int c = 0; c < corners; ++c) key[c] = row[rings[f][2 * c]];
            // Neighbours list a shared face from different starting corners and in opposite
            // directions; sorting makes their keys equal.
            std::sort(key.begin(), key.end());
            auto [it, inserted] = census.try_emplace(key, Occurrence{static_cast<std::int32_t>(e), f, 0});
            ++it->second.count;
        }
    }
    std::vector<std::array<std::int32_t, 3>> tris;
    for (const auto& [key, occ] : census) {
        // Faces met three or more times are skipped as well.
        if (occ.count != 1) continue;
        emit(data + static_cast<Eigen::Index>(occ.element) * stride, occ.face, tris);
    }
    RowMatX3i out(static_cast<Eigen::Index>(tris.size()), 3);
    for (std::size_t t = 0; t < tris.size(); ++t)
        for (int c = 0; c < 3; ++c) out(static_cast<Eigen::Index>(t), c) = tris[t][c];
    return out;
}

}  // namespace

RowMatX3i tet_p2_boundary_triangles(
    const Eigen::Ref<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 10, Eigen::RowMajor>>& elements) {
    return boundary<3>(elements.data(), elements.rows(), static_cast<int>(elements.outerStride()), tet_rings,
                       [](const std::int32_t* row, int f, std::vector<std::array<std::int32_t, 3>>& tris) {
                           const auto& r = tet_rings[f];
                           const std::int32_t a = row[r[0]], ab = row[r[1]], b = row[r[2]], bc = row[r[3]],
                                              c = row[r[4]], ca = row[r[5]];
                           tris.push_back({a, ab, ca});
                           tris.push_back({ab, b, bc});
                           tris.push_back({ca, bc, c});
                           // The middle triangle joins the three edge nodes in ring order, so it
                           // winds like the three corner ones.
                           tris.push_back({ab, bc, ca});
                       });
}

RowMatX3i hex_q2_serendipity_boundary_triangles(
    const Eigen::Ref<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 20, Eigen::RowMajor>>& elements) {
    return boundary<4>(elements.data(), elements.rows(), static_cast<int>(elements.outerStride()), hex_rings,
                       [](const std::int32_t* row, int f, std::vector<std::array<std::int32_t, 3>>& tris) {
                           const auto& r = hex_rings[f];
                           const std::int32_t c0 = row[r[0]], m01 = row[r[1]], c1 = row[r[2]], m12 = row[r[3]],
                                              c2 = row[r[4]], m23 = row[r[5]], c3 = row[r[6]], m30 = row[r[7]];
                           tris.push_back({c0, m01, m30});
                           tris.push_back({c1, m12, m01});
                           tris.push_back({c2, m23, m12});
                           tris.push_back({c3, m30, m23});
                           // After the four corner triangles a quadrilateral of edge nodes
                           // remains, split here along m01 to m23.
                           tris.push_back({m01, m12, m23});
                           tris.push_back({m01, m23, m30});
                       });
}

RowMatX3i hex_q2_boundary_triangles(
    const Eigen::Ref<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 27, Eigen::RowMajor>>& elements) {
    return boundary<4>(elements.data(), elements.rows(), static_cast<int>(elements.outerStride()), hex_rings,
                       [](const std::int32_t* row, int f, std::vector<std::array<std::int32_t, 3>>& tris) {
                           const auto& r = hex_rings[f];
                           const std::int32_t C = row[hex_face_centres[f]];
                           // A fan around the face centre; the modulo joins the last edge node, s
                           // = 7, back to the corner at slot 0.
                           for (int s = 0; s < 8; ++s) tris.push_back({C, row[r[s]], row[r[(s + 1) % 8]]});
                       });
}

}  // namespace quoril
