#include "geometry/rotation_variant_svd.hpp"

#include <limits>

#include <Eigen/SVD>

namespace quoril {

RotationVariantSvd rotation_variant_svd(const Mat3& F) {
    RotationVariantSvd r;
    r.F = F;
    if (!F.allFinite()) {
        // The decomposition leaves its outputs unset for such input: report NaN
        // everywhere instead of reading them.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        r.U = r.V = r.R = r.S = Mat3::Constant(nan);
        r.sigma = Eigen::Vector3d::Constant(nan);
        r.I1 = r.I2 = r.I3 = nan;
        return r;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // spurious: finite input always sets every output
    // A square input needs no QR preconditioning.
    const Eigen::JacobiSVD<Mat3, Eigen::NoQRPreconditioner> svd(F, Eigen::ComputeFullU | Eigen::ComputeFullV);
    r.U = svd.matrixU();
    r.V = svd.matrixV();
    r.sigma = svd.singularValues();
#pragma GCC diagnostic pop
    // Keep U and V rotations; the reflection goes into the smallest singular value.
    if (det3(r.U) < 0.0) {
        r.U.col(2) = -r.U.col(2);
        r.sigma[2] = -r.sigma[2];
    }
    if (det3(r.V) < 0.0) {
        r.V.col(2) = -r.V.col(2);
        r.sigma[2] = -r.sigma[2];
    }
    r.R.noalias() = r.U * r.V.transpose();
    r.S.noalias() = r.V * r.sigma.asDiagonal() * r.V.transpose();
    r.I1 = r.sigma[0] + r.sigma[1] + r.sigma[2];
    r.I2 = r.sigma[0] * r.sigma[0] + r.sigma[1] * r.sigma[1] + r.sigma[2] * r.sigma[2];
    r.I3 = r.sigma[0] * r.sigma[1] * r.sigma[2];
    return r;
}

}  // namespace quoril
