/*
 * Builds the tables that express surface points of several bodies through reduced coordinates.
 * Both builders check their input first, then walk the points in order: v_offsets gives the
 * point's body, surf_to_full its node within that body, and the node's basis rows and rest
 * position fill the output. The dense builder stores three full basis rows per point and needs the
 * same r for all bodies. The affine builder stores a run of handle entries per point, located
 * through row_starts, so bodies may differ in their number of handles.
 */
#include "subspace/subspace_jacobian.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quoril::subspace {

namespace {

using Lists = std::vector<std::vector<std::int32_t>>;

// Must run before the per-body checks, which index these lists by body. v_offsets has one entry
// more than there are bodies, because body b ends where b + 1 starts.
void check_shapes(const char* scope, const char* node_list_name, const std::vector<SubspaceLift>& lifts,
                  const Lists& surf_to_full, const std::vector<std::int32_t>& v_offsets,
                  const std::vector<std::int32_t>& node_list) {
    const std::size_t m = lifts.size();
    if (m == 0) throw std::invalid_argument(std::string(scope) + ": empty body list");
    if (surf_to_full.size() != m || node_list.size() != m || v_offsets.size() != m + 1)
        throw std::invalid_argument(std::string(scope) + ": lifts / surf_to_full / " + node_list_name +
                                    " / v_offsets shapes disagree");
    if (v_offsets[0] != 0) throw std::invalid_argument(std::string(scope) + ": v_offsets must start at 0");
}

// A list size is never negative, so passing this for each body also proves v_offsets
// non-decreasing, as the binary search for a point's body requires. Bodies with 3 and 2 points
// need {0, 3, 5}.
void check_counts(const char* scope, std::size_t i, const Lists& surf_to_full,
                  const std::vector<std::int32_t>& v_offsets) {
    const std::int64_t count = static_cast<std::int64_t>(v_offsets[i + 1]) - v_offsets[i];
    if (count != static_cast<std::int64_t>(surf_to_full[i].size()))
        throw std::invalid_argument(std::string(scope) + ": body " + std::to_string(i) +
                                    " surf_to_full size != v_offsets-derived count");
}

// The body of point j: the last b with v_offsets[b] <= j.
std::size_t body_of_point(const std::vector<std::int32_t>& v_offsets, std::int32_t j) {
    // Finds the first offset above j and steps back one. This passes over bodies without points:
    // for {0, 3, 3, 5} and j = 3 the first larger offset is at index 3, so the body is 2 and not
    // the empty body 1.
    const auto it = std::upper_bound(v_offsets.begin(), v_offsets.end(), j);
    return static_cast<std::size_t>(it - v_offsets.begin()) - 1;
}

Eigen::Vector3d rest_of(const Eigen::VectorXd& x0, std::int32_t n) {
    return x0.segment<3>(3 * static_cast<Eigen::Index>(n));
}

}  // namespace

// Each body must have exactly r basis columns, since dofs_per_node is one number for the whole
// lift. The nodes in surf_to_full must be body-local, from 0 to N - 1.
Lift build_subspace_jacobian(const std::vector<SubspaceLift>& lifts, const Lists& surf_to_full,
                             const std::vector<std::int32_t>& v_offsets, const std::vector<std::int32_t>& body_node,
                             std::int32_t r, std::int32_t dof_offset) {
    static constexpr const char* scope = "build_subspace_jacobian";
    check_shapes(scope, "body_node", lifts, surf_to_full, v_offsets, body_node);
    for (std::size_t i = 0; i < lifts.size(); ++i) {
        const std::string lift = std::string(scope) + ": lift " + std::to_string(i);
        // The null test comes first because the next checks dereference both pointers.
        if (lifts[i].x0 == nullptr || lifts[i].B == nullptr) throw std::invalid_argument(lift + " has null x0 or B");
        if (lifts[i].B->rows() != lifts[i].x0->size()) throw std::invalid_argument(lift + " B rows != x0 size");
        if (lifts[i].B->cols() != r) throw std::invalid_argument(lift + " B cols != group r");
        check_counts(scope, i, surf_to_full, v_offsets);
    }
    Lift out;
    out.block_id = -1;
    out.dofs_per_node = r;
    out.dof_offset = dof_offset;
    const std::int32_t P = v_offsets.back();
    out.num_points = P;
    // Without points the per-point arrays stay empty, but the offset and node size are already
    // set.
    if (P == 0) return out;
    out.body_row.resize(static_cast<std::size_t>(P));
    out.dense.resize(static_cast<std::size_t>(P));
    out.vertex_const.resize(static_cast<std::size_t>(P));
    for (std::int32_t j = 0; j < P; ++j) {
        const std::size_t b = body_of_point(v_offsets, j);
        const std::int32_t n = surf_to_full[b][static_cast<std::size_t>(j - v_offsets[b])];
        const auto jj = static_cast<std::size_t>(j);
        out.body_row[jj] = body_node[b];
        // Node n owns rows 3n to 3n + 2 of the basis: node 4 has rows 12 to 14.
        out.dense[jj] = lifts[b].B->middleRows(3 * static_cast<Eigen::Index>(n), 3);
        out.vertex_const[jj] = rest_of(*lifts[b].x0, n);
    }
    return out;
}

// Works in two passes over the points: the first counts entries to build row_starts, the second
// fills them. Columns are checked only for being a multiple of 12; the handles structure itself is
// a precondition.
Lift build_subspace_affine_jacobian(const std::vector<SubspaceLift>& lifts, const Lists& surf_to_full,
                                    const std::vector<std::int32_t>& v_offsets,
                                    const std::vector<std::int32_t>& handle_node_base, std::int32_t dof_offset) {
    static constexpr const char* scope = "build_subspace_affine_jacobian";
    check_shapes(scope, "handle_node_base", lifts, surf_to_full, v_offsets, handle_node_base);
    for (std::size_t i = 0; i < lifts.size(); ++i) {
        const std::string lift = std::string(scope) + ": lift " + std::to_string(i);
        if (lifts[i].x0 == nullptr || lifts[i].B == nullptr) throw std::invalid_argument(lift + " has null x0 or B");
        if (lifts[i].B->rows() != lifts[i].x0->size()) throw std::invalid_argument(lift + " B rows != x0 size");
        const Eigen::Index c = lifts[i].B->cols();
        if (c % 12 != 0)
            throw std::invalid_argument(lift + " B cols (" + std::to_string(c) +
                                        ") is not a multiple of 12 (not a handles basis)");
        check_counts(scope, i, surf_to_full, v_offsets);
    }
    Lift out;
    out.block_id = -1;
    out.dofs_per_node = 12;
    out.dof_offset = dof_offset;
    const std::int32_t P = v_offsets.back();
    out.num_points = P;
    out.row_starts.assign(static_cast<std::size_t>(P) + 1, 0);
    // A running sum of handle counts, so point j owns entries row_starts[j] up to row_starts[j +
    // 1] - 1. Two points on a body with 2 handles and one on a body with 1 handle give {0, 2, 4,
    // 5}.
    for (std::int32_t j = 0; j < P; ++j) {
        const std::size_t b = body_of_point(v_offsets, j);
        const auto K = static_cast<std::int32_t>(lifts[b].B->cols() / 12);
        out.row_starts[static_cast<std::size_t>(j) + 1] = out.row_starts[static_cast<std::size_t>(j)] + K;
    }
    out.entries.resize(static_cast<std::size_t>(out.row_starts.back()));
    out.vertex_const.resize(static_cast<std::size_t>(P));
    for (std::int32_t j = 0; j < P; ++j) {
        const std::size_t b = body_of_point(v_offsets, j);
        const std::int32_t n = surf_to_full[b][static_cast<std::size_t>(j - v_offsets[b])];
        const Eigen::MatrixXd& B = *lifts[b].B;
        const auto K = static_cast<std::int32_t>(B.cols() / 12);
        const Eigen::Index row = 3 * static_cast<Eigen::Index>(n);
        // Under the handles structure the y and z rows repeat row 3n's coefficients.
        for (std::int32_t k = 0; k < K; ++k) {
            LiftEntry& e = out.entries[static_cast<std::size_t>(out.row_starts[static_cast<std::size_t>(j)] + k)];
            e.node = handle_node_base[b] + k;
            // Reads the x row alone, at the first column of each of the handle's four column
            // triples. For k = 1 the weight is in column 12 and the offset in columns 15, 18 and
            // 21. The offset is taken as stored, so any weight factor in those columns is already
            // part of it.
            e.weight = B(row, 12 * k);
            e.offset = Eigen::Vector3d(B(row, 12 * k + 3), B(row, 12 * k + 6), B(row, 12 * k + 9));
        }
        out.vertex_const[static_cast<std::size_t>(j)] = rest_of(*lifts[b].x0, n);
    }
    return out;
}

}  // namespace quoril::subspace
