/*
 * Picks the mesh points lying near a coordinate plane and turns an empty pick into an exception
 * that tells the caller where the body actually is.
 */
#include "geometry/face_selection.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace quoril {

std::vector<std::int32_t> select_face(const RowMatX3d& rest, int axis, double coord, double tol,
                                      std::string_view scope, std::string_view point) {
    std::vector<std::int32_t> selected;
    // Strict comparison: with coord 1 and tol 0.5 a point at 1.5 is left out, and tol 0 selects
    // nothing.
    for (Eigen::Index i = 0; i < rest.rows(); ++i)
        if (tol > std::abs(rest(i, axis) - coord)) selected.push_back(static_cast<std::int32_t>(i));
    if (selected.empty()) {
        const auto along = rest.col(axis);
        // minCoeff needs at least one coefficient, so a body without points prints "empty".
        const std::string extent =
            along.size() > 0 ? fmt::format("[{}, {}]", along.minCoeff(), along.maxCoeff()) : std::string("empty");
        throw std::invalid_argument(fmt::format(
            "{}: no {} lies within tol = {} of coord = {} on axis {}; the body's rest extent along axis {} is {}", scope,
            point, tol, coord, axis, axis, extent));
    }
    return selected;
}

}  // namespace quoril
