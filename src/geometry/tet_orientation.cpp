#include "geometry/tet_orientation.hpp"

#include <cmath>

#include "geometry/mat3_kernels.hpp"

namespace quoril {

double tet_orientation(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                       const Eigen::Vector3d& d) {
    if (!(a.allFinite() && b.allFinite() && c.allFinite() && d.allFinite())) return 0.0;
    Mat3 D;
    D.col(0) = b - a;
    D.col(1) = c - a;
    D.col(2) = d - a;
    // Differences of finite doubles overflow only past the largest double;
    // halving both points first keeps them finite and scales every column alike.
    if (!D.allFinite()) {
        D.col(0) = 0.5 * b - 0.5 * a;
        D.col(1) = 0.5 * c - 0.5 * a;
        D.col(2) = 0.5 * d - 0.5 * a;
    }
    for (int j = 0; j < 3; ++j) {
        const double m = D.col(j).cwiseAbs().maxCoeff();
        if (m == 0.0) return 0.0;
        const int e = std::ilogb(m);
        for (int i = 0; i < 3; ++i) D(i, j) = std::ldexp(D(i, j), -e);
    }
    return det3(D);
}

}  // namespace quoril
