#pragma once
// Axis-aligned box of one primitive, in double precision.

#include <limits>

#include <Eigen/Core>

namespace quoril {

struct Aabb {
    Eigen::Vector3d min{Eigen::Vector3d::Zero()};  // lower corner x, y, z
    Eigen::Vector3d max{Eigen::Vector3d::Zero()};  // upper corner x, y, z

    // An inverted box that any expand() replaces.
    static Aabb empty() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {Eigen::Vector3d::Constant(inf), Eigen::Vector3d::Constant(-inf)};
    }

    static Aabb point(const Eigen::Vector3d& p) { return {p, p}; }

    void expand(const Eigen::Vector3d& p) {
        min = min.cwiseMin(p);
        max = max.cwiseMax(p);
    }

    void expand(const Aabb& b) {
        min = min.cwiseMin(b.min);
        max = max.cwiseMax(b.max);
    }

    // Closed test: touching boxes overlap.
    bool overlaps(const Aabb& b) const {
        return (max.array() >= b.min.array()).all() && (min.array() <= b.max.array()).all();
    }
};

}  // namespace quoril
