/*
 * Computes the winding number of a closed triangle surface by summing signed solid angles over a
 * bounding-box tree. The constructor builds the tree, works out each node's leftover directed
 * edges from its children's, and packs them into start_ and edges_. A query walks down from the
 * root and uses those edges wherever the point is outside a node's box. Boxes are taken from the
 * vertices once while queries read the vertices again, so V must not change after construction.
 */
#include "geometry/surface_winding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <Eigen/Geometry>

namespace quoril {

double signed_solid_angle(const Eigen::Vector3d& p, const Eigen::Vector3d& a0, const Eigen::Vector3d& b0,
                          const Eigen::Vector3d& c0) {
    const Eigen::Vector3d a = a0 - p, b = b0 - p, c = c0 - p;
    const double la = a.norm(), lb = b.norm(), lc = c.norm();
    // The quotient num / den is the tangent of half the solid angle; atan2 keeps the right branch
    // when den is negative, for angles above 2 pi. Unit vectors along the three axes seen from the
    // origin give num = den = 1 and so pi / 2, an eighth of the sphere.
    const double num = a.dot(b.cross(c));
    const double den = la * lb * lc + a.dot(b) * lc + a.dot(c) * lb + b.dot(c) * la;
    return 2.0 * std::atan2(num, den);
}

SurfaceWinding::SurfaceWinding(const RowMatX3d& V, std::vector<Eigen::Vector3i> triangles)
    : V_(&V), triangles_(std::move(triangles)) {
    const auto n = static_cast<std::int32_t>(triangles_.size());
    std::vector<Aabb> boxes(static_cast<std::size_t>(n), Aabb::empty());
    for (std::int32_t t = 0; t < n; ++t)
        for (int k = 0; k < 3; ++k)
            boxes[static_cast<std::size_t>(t)].expand(V.row(triangles_[t][k]).transpose().eval());
    build_binary_bvh(tree_, boxes);
    const std::size_t nodes = tree_.nodes.size();
    // Boundaries bottom-up: children before parents, in a post-order walk.
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> boundary(nodes);
    std::vector<std::pair<std::int32_t, bool>> stack{{0, false}};
    std::vector<std::array<std::int32_t, 3>> keyed;  // (low, high, +1 forward / -1 back)
    while (!stack.empty()) {
        const auto [i, expanded] = stack.back();
        stack.pop_back();
        const BinaryBvhNode& node = tree_.nodes[static_cast<std::size_t>(i)];
        auto& out = boundary[static_cast<std::size_t>(i)];
        if (node.primitive >= 0) {
            const Eigen::Vector3i& f = triangles_[static_cast<std::size_t>(node.primitive)];
            // An edge with equal ends has no direction and spans no area in a fan, so it is
            // dropped.
            for (int k = 0; k < 3; ++k)
                if (f[k] != f[(k + 1) % 3]) out.emplace_back(f[k], f[(k + 1) % 3]);
            continue;
        }
        if (!expanded) {
            // The node goes on the stack below its children, so it comes up again only when both
            // their boundaries are complete.
            stack.push_back({i, true});
            stack.push_back({node.left, false});
            stack.push_back({node.right, false});
            continue;
        }
        // Edges the two halves run along in opposite directions cancel.
        keyed.clear();
        for (const std::int32_t c : {node.left, node.right}) {
            // Both directions of an edge share one key: 3 to 7 becomes (3, 7, 1) and 7 to 3
            // becomes (3, 7, -1).
            for (const auto& [u, v] : boundary[static_cast<std::size_t>(c)])
                keyed.push_back(u < v ? std::array<std::int32_t, 3>{u, v, 1} : std::array<std::int32_t, 3>{v, u, -1});
            boundary[static_cast<std::size_t>(c)].shrink_to_fit();
        }
        // Sorting puts equal keys side by side, so one scan can net them.
        std::sort(keyed.begin(), keyed.end());
        for (std::size_t j = 0; j < keyed.size();) {
            std::size_t e = j;
            std::int32_t net = 0;
            for (; e < keyed.size() && keyed[e][0] == keyed[j][0] && keyed[e][1] == keyed[j][1]; ++e)
                net += keyed[e][2];
            // Surplus runs are kept with their multiplicity, which matters where more than two
            // triangles meet: directions 1, 1, -1 on (3, 7) leave one edge from 3 to 7.
            for (; net > 0; --net) out.emplace_back(keyed[j][0], keyed[j][1]);
            for (; net < 0; ++net) out.emplace_back(keyed[j][1], keyed[j][0]);
            j = e;
        }
    }
    // Prefix sums over the edge counts; the extra last element closes the last node's range.
    start_.assign(nodes + 1, 0);
    for (std::size_t i = 0; i < boundary.size(); ++i)
        start_[i + 1] = start_[i] + static_cast<std::int64_t>(boundary[i].size());
    edges_.reserve(static_cast<std::size_t>(start_.back()));
    for (const auto& b : boundary) edges_.insert(edges_.end(), b.begin(), b.end());
}

double SurfaceWinding::winding(const Eigen::Vector3d& p) const {
    if (tree_.nodes.empty()) return 0.0;
    const RowMatX3d& V = *V_;
    // Popping one node and pushing two adds at most one entry per level, so 128 slots serve leaves
    // up to 127 levels below the root; a deeper tree needs a larger array.
    std::array<std::int32_t, 128> stack;
    int top = 0;
    stack[static_cast<std::size_t>(top++)] = 0;
    double sum = 0.0;
    while (top > 0) {
        const std::int32_t i = stack[static_cast<std::size_t>(--top)];
        const BinaryBvhNode& node = tree_.nodes[static_cast<std::size_t>(i)];
        if (node.primitive >= 0) {
            const Eigen::Vector3i& f = triangles_[static_cast<std::size_t>(node.primitive)];
            sum += signed_solid_angle(p, V.row(f[0]).transpose(), V.row(f[1]).transpose(), V.row(f[2]).transpose());
            continue;
        }
        // A margin keeps the fans' apex side clear of points on the box.
        const Eigen::Vector3d pad = 1e-9 * (node.box.max - node.box.min) + Eigen::Vector3d::Constant(1e-300);
        const bool outside = ((p - node.box.min).array() < -pad.array()).any() ||
                             ((node.box.max - p).array() < -pad.array()).any();
        if (!outside) {
            stack[static_cast<std::size_t>(top++)] = node.left;
            stack[static_cast<std::size_t>(top++)] = node.right;
            continue;
        }
        const Eigen::Vector3d centre = 0.5 * (node.box.min + node.box.max);
        for (std::int64_t e = start_[static_cast<std::size_t>(i)]; e < start_[static_cast<std::size_t>(i) + 1]; ++e) {
            const auto [u, v] = edges_[static_cast<std::size_t>(e)];
            // The order centre, u, v keeps the patch's winding, so fans and leaf triangles add
            // with the same sign.
            sum += signed_solid_angle(p, centre, V.row(u).transpose(), V.row(v).transpose());
        }
    }
    // With outward winding this is about 1 inside the surface and 0 outside.
    return sum / (4.0 * std::numbers::pi);
}

}  // namespace quoril
