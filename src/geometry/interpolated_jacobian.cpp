/*
 * Composes two linear maps, so that blended points depend directly on the DOFs of the source lift.
 * Each point walks its stencil row and collects scaled copies of the source rows, as sparse
 * entries or as one summed dense matrix, depending on whether the source has dense matrices.
 * Constants are blended alongside in both cases. Rows are appended in point order, which keeps
 * row_starts, dense and body_row aligned with the point index.
 */
#include "geometry/interpolated_jacobian.hpp"

#include <stdexcept>
#include <string>

namespace quoril::surface {

Lift build_interpolated_jacobian(const Lift& source, const PointStencils& stencils) {
    const std::int32_t num = stencils.num_points();
    // A non-empty dense list switches the whole result to dense; sparse source entries are then
    // not copied, matching how Lift::position evaluates such a lift.
    const bool dense_source = !source.dense.empty();
    const bool has_const = !source.vertex_const.empty();

    Lift out;
    out.block_id = source.block_id;
    out.dofs_per_node = source.dofs_per_node;
    out.dof_offset = source.dof_offset;
    out.num_points = num;
    out.row_starts.reserve(static_cast<std::size_t>(num) + 1);
    out.row_starts.push_back(0);
    if (has_const) out.vertex_const.assign(static_cast<std::size_t>(num), Eigen::Vector3d::Zero());
    if (dense_source) {
        out.dense.reserve(static_cast<std::size_t>(num));
        out.body_row.reserve(static_cast<std::size_t>(num));
    }

    for (std::int32_t i = 0; i < num; ++i) {
        const auto ii = static_cast<std::size_t>(i);
        const std::int32_t begin = stencils.row_starts[ii];
        const std::int32_t end = stencils.row_starts[ii + 1];
        const auto row_begin = out.entries.size();
        if (dense_source) {
            // Without an entry the point would have no dense matrix and shift every later one.
            if (begin == end) {
                throw std::runtime_error("surface::build_interpolated_jacobian: point " + std::to_string(i) +
                                         " has no stencil entries over a dense source lift");
            }
            // The first stencil node fixes the body row and column count that the point's other
            // nodes must match, because the sum is multiplied by a single DOF segment.
            const auto m0 = static_cast<std::size_t>(stencils.nodes[static_cast<std::size_t>(begin)]);
            out.body_row.push_back(source.body_row[m0]);
            out.dense.push_back(Eigen::Matrix<double, 3, Eigen::Dynamic>::Zero(3, source.dense[m0].cols()));
        }
        for (std::int32_t s = begin; s < end; ++s) {
            const auto m = static_cast<std::size_t>(stencils.nodes[static_cast<std::size_t>(s)]);
            const double l = stencils.weights[static_cast<std::size_t>(s)];
            if (has_const) out.vertex_const[ii] += l * source.vertex_const[m];
            if (dense_source) {
                if (source.body_row[m] != out.body_row.back()) {
                    throw std::runtime_error("surface::build_interpolated_jacobian: point " + std::to_string(i) +
                                             " blends dense vertices of different body rows");
                }
                if (source.dense[m].cols() != out.dense.back().cols()) {
                    throw std::runtime_error("surface::build_interpolated_jacobian: point " + std::to_string(i) +
                                             " blends dense vertices of different reduced sizes");
                }
                out.dense.back() += l * source.dense[m];
            } else if (l != 0.0) {  // NaN counts as non-zero
                const auto mi = static_cast<std::int32_t>(m);
                for (std::int32_t k = source.row_begin(mi); k < source.row_end(mi); ++k) {
                    const LiftEntry& e = source.entries[static_cast<std::size_t>(k)];
                    // Scans only the entries this point has added so far; refusing a repeat leaves
                    // at most one entry per node in a row.
                    for (auto q = row_begin; q < out.entries.size(); ++q) {
                        if (out.entries[q].node == e.node) {
                            throw std::runtime_error(
                                "surface::build_interpolated_jacobian: point " + std::to_string(i) +
                                " reaches parent node " + std::to_string(e.node) +
                                " through two source vertices; the source vertices of a point must have "
                                "distinct parent nodes");
                        }
                    }
                    // Weight and offset scale together: stencil weight 0.25 on an entry of weight
                    // 0.5 stores 0.125.
                    out.entries.push_back({e.node, l * e.weight, l * e.offset});
                }
            }
        }
        // Closes the row even when nothing was added; over a dense source this stays 0, giving
        // empty sparse rows that row_begin and row_end can still index.
        out.row_starts.push_back(static_cast<std::int32_t>(out.entries.size()));
    }
    return out;
}

}  // namespace quoril::surface
