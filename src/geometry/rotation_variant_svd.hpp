#pragma once
// SVD of a deformation gradient with U and V kept proper rotations: the sign of
// det F is carried by the last singular value, so sigma0 >= sigma1 >= |sigma2|
// and I3 = sigma0 sigma1 sigma2 = det F (the signed volume ratio).

#include "geometry/mat3_kernels.hpp"

namespace quoril {

struct RotationVariantSvd {
    Mat3 U;                 // det U >= 0
    Eigen::Vector3d sigma;  // only sigma[2] may be negative
    Mat3 V;                 // det V >= 0
    Mat3 F;                 // the input
    Mat3 R;                 // U V^T
    Mat3 S;                 // V diag(sigma) V^T, F = R S
    double I1;              // sigma0 + sigma1 + sigma2 (trace of S)
    double I2;              // sigma0^2 + sigma1^2 + sigma2^2 (|F|^2)
    double I3;              // sigma0 sigma1 sigma2 (det F)
};

RotationVariantSvd rotation_variant_svd(const Mat3& F);

}  // namespace quoril
