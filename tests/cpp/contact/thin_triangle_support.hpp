#pragma once
// Thin triangles in random placements for the distance and step-bound
// tests: a sliver (apex over the inside of its long edge) or a needle (apex
// over an end of it), of height aspect x length, turned by a random
// rotation, often moved off the origin, corners in random order.

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace quoril::contact::test {

struct ThinTriangle {
    std::array<Eigen::Vector3d, 3> t;  // corners, in the order handed out
    Eigen::Matrix3d R;
    Eigen::Vector3d origin;
    double length = 1.0, aspect = 0.0, apex = 0.5;  // apex: fraction along the long edge

    // The point of the local frame (x along the long edge, y across towards
    // the apex, z up), all three in units of length.
    Eigen::Vector3d at(double x, double y, double z) const { return origin + R * (length * Eigen::Vector3d(x, y, z)); }
    // A point over the inside of the triangle from barycentric weights a, b
    // of the two base corners (a + b < 1), height z.
    Eigen::Vector3d over(double a, double b, double z) const {
        const double c = 1.0 - a - b;
        return at(b + c * apex, c * aspect, z);
    }
};

inline ThinTriangle random_thin_triangle(std::mt19937& rng, double aspect) {
    std::uniform_real_distribution<double> u(0.0, 1.0), m(-1.0, 1.0);
    ThinTriangle tri;
    tri.aspect = aspect;
    tri.length = std::pow(10.0, m(rng));  // 0.1 to 10
    tri.apex = u(rng) < 0.3 ? (u(rng) < 0.5 ? 0.0 : 1.0) : u(rng);
    tri.R = Eigen::Quaterniond(m(rng), m(rng), m(rng), m(rng)).normalized().toRotationMatrix();
    tri.origin = u(rng) < 0.5 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(3 * m(rng), 3 * m(rng), 3 * m(rng));
    tri.t = {tri.at(0, 0, 0), tri.at(1, 0, 0), tri.at(tri.apex, aspect, 0)};
    std::shuffle(tri.t.begin(), tri.t.end(), rng);
    return tri;
}

}  // namespace quoril::contact::test
