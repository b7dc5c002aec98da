#pragma once
// Rest weights of contact pairs: the share of rest area (or, on bare curves,
// of rest length) that each vertex and edge of a contact mesh stands for.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace quoril::contact {

// Edge and face tables of contact meshes: one row per primitive, column-major.
using EdgeList = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 2>;
using FaceList = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3>;

struct RestAreaWeights {
    Eigen::VectorXd vertex_weights;  // one per vertex
    Eigen::VectorXd edge_weights;    // one per edge
};

// A vertex gets one third of the area of each face it is a corner of; a vertex
// on edges only gets half the length of each of its edges; a non-empty
// vertex_area replaces the vertex weights outright. An edge gets one third of
// the area of each face using it, or its length when no face does.
// Throws std::runtime_error for a vertex_area of the wrong size, a face edge
// missing from E, or (without vertex_area) a vertex on no face and no edge.
RestAreaWeights rest_area_weights(const Eigen::Ref<const Eigen::MatrixXd>& V,
                                  const Eigen::Ref<const EdgeList>& E,
                                  const Eigen::Ref<const FaceList>& F,
                                  const Eigen::Ref<const Eigen::VectorXd>& vertex_area);

namespace detail {

// Sorted (min, max) vertex-pair keys of an edge table; a repeated pair keeps
// its lowest edge index, so lookups return the listing faces refer to.
class EdgeKeyIndex {
public:
    explicit EdgeKeyIndex(const Eigen::Ref<const EdgeList>& E);
    // Index of the edge joining a and b (either order), -1 when there is none.
    std::int32_t find(std::int32_t a, std::int32_t b) const;

private:
    struct Entry {
        std::uint64_t key;
        std::int32_t edge;
    };
    std::vector<Entry> entries_;
};

}  // namespace detail

}  // namespace quoril::contact
