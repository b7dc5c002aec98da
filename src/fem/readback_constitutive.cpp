/*
 * Computes one von Mises stress and one energy density per hex element, as averages over its eight
 * quadrature points. Each material law supplies a pointwise energy and a matching stress; a shared
 * loop gathers the element, forms F at each point, calls the chosen point function and averages
 * with rest-volume weights. An element writes only its own entries of values and weights, so
 * disjoint ranges can run at the same time.
 */
#include "fem/readback_constitutive.hpp"

#include <cmath>

#include "geometry/grid_sampling.hpp"
#include "geometry/rotation_variant_svd.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril::fem::stress {

using MM = MaterialModel;

namespace {

double squared_norm(const Mat3& F) { return F.squaredNorm(); }

}  // namespace

template <>
double point_energy_density<MM::StableNeoHookean>(const Mat3& F, const LameParams& p) {
    const double J = det3(F);
    return (p.mu / 2.0) * (squared_norm(F) - 3.0) - p.mu * (J - 1.0) + ((p.lam + p.mu) / 2.0) * (J - 1.0) * (J - 1.0);
}
template <>
Mat3 point_stress<MM::StableNeoHookean>(const Mat3& F, const LameParams& p) {
    const double J = det3(F);
    return p.mu * F + ((p.lam + p.mu) * (J - 1.0) - p.mu) * cofactor3(F);
}

// The mu factor equals the sum of (sigma_i - 1)^2: singular values 2, 1, 1 give I2 = 6 and I1 = 4,
// and 6 - 8 + 3 = 1.
template <>
double point_energy_density<MM::Corotational>(const Mat3& F, const LameParams& p) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    const double I1 = svd.sigma.sum();
    const double I2 = svd.sigma.squaredNorm();
    return p.mu * (I2 - 2.0 * I1 + 3.0) + (p.lam / 2.0) * (I1 - 3.0) * (I1 - 3.0);
}
template <>
Mat3 point_stress<MM::Corotational>(const Mat3& F, const LameParams& p) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    const double I1 = svd.sigma.sum();
    // This is 2 mu (F - R) + lam (I1 - 3) R with the R terms collected.
    return 2.0 * p.mu * F + (p.lam * (I1 - 3.0) - 2.0 * p.mu) * svd.R;
}

namespace {
struct FungModuli {
    double mu_eff, lam_eff, hardening;
};
FungModuli fung_moduli(const Mat3& F, const FungParams& p) {
    // For mu0 = 2, mu1 = 0.5, gamma = 4 and lam = 3 this gives mu_eff = 3 and lam_eff = 6. The
    // hardening factor is 1 at rest, where |F|^2 = 3.
    const double mu_eff = p.mu0 + p.mu1 * p.gamma / 2.0;
    return {mu_eff, p.lam + mu_eff, std::exp(p.mu1 * (squared_norm(F) - 3.0) / 2.0)};
}
}  // namespace

template <>
double point_energy_density<MM::StableFung>(const Mat3& F, const FungParams& p) {
    const FungModuli m = fung_moduli(F, p);
    const double J = det3(F);
    // At rest r is -mu_eff / lam_eff, so the rest energy is mu_eff^2 / (2 lam_eff) and not zero;
    // the moduli above give 9 / 12 = 0.75.
    const double r = J - 1.0 - m.mu_eff / m.lam_eff;
    return (p.mu0 / 2.0) * (squared_norm(F) - 3.0) + (p.gamma / 2.0) * (m.hardening - 1.0) + (m.lam_eff / 2.0) * r * r;
}
template <>
Mat3 point_stress<MM::StableFung>(const Mat3& F, const FungParams& p) {
    const FungModuli m = fung_moduli(F, p);
    const double J = det3(F);
    // The volume slope lam_eff r is multiplied out, which removes the division by lam_eff. At rest
    // the F and cofactor coefficients are mu_eff and -mu_eff and cancel.
    return (p.mu0 + (p.gamma * p.mu1 / 2.0) * m.hardening) * F + (m.lam_eff * (J - 1.0) - m.mu_eff) * cofactor3(F);
}

// Precondition: J > 0, because of the logarithm.
template <>
double point_energy_density<MM::NeohookeanBW>(const Mat3& F, const LameParams& p) {
    const double lnJ = std::log(det3(F));
    return (p.mu / 2.0) * (squared_norm(F) - 3.0) - p.mu * lnJ + (p.lam / 2.0) * lnJ * lnJ;
}
template <>
Mat3 point_stress<MM::NeohookeanBW>(const Mat3& F, const LameParams& p) {
    const double J = det3(F);
    const double lnJ = std::log(J);
    // The derivative of ln J with respect to F is cof F / J, which is where the division comes
    // from.
    return p.mu * F + ((p.lam * lnJ - p.mu) / J) * cofactor3(F);
}

// The same as the corotational energy with lam = 0.
template <>
double point_energy_density<MM::ARAP>(const Mat3& F, const LameParams& p) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    return p.mu * (svd.sigma.squaredNorm() - 2.0 * svd.sigma.sum() + 3.0);
}
template <>
Mat3 point_stress<MM::ARAP>(const Mat3& F, const LameParams& p) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    // Vanishes for a pure rotation, where F equals R.
    return 2.0 * p.mu * (F - svd.R);
}

// Only volume change counts: a shear that keeps J = 1 has neither energy nor stress under this
// law.
template <>
double point_energy_density<MM::QuadraticVolume>(const Mat3& F, const LameParams& p) {
    const double J = det3(F);
    return (p.lam / 2.0) * (J - 1.0) * (J - 1.0);
}
template <>
Mat3 point_stress<MM::QuadraticVolume>(const Mat3& F, const LameParams& p) {
    return p.lam * (det3(F) - 1.0) * cofactor3(F);
}

// Converts P to the Cauchy stress P F^T / J, removes the mean and takes sqrt(3/2 s:s). A uniaxial
// sigma = diag(3, 0, 0) has mean 1 and deviator (2, -1, -1), so the result is sqrt(1.5 * 6) = 3. J
// must not be zero.
double cauchy_von_mises(const Mat3& P, const Mat3& F, double J) {
    const Mat3 PFt = P * F.transpose();
    const Mat3 sigma = PFt / J;
    const double m = (sigma(0, 0) + sigma(1, 1) + sigma(2, 2)) / 3.0;
    const Mat3 s = sigma - m * Mat3::Identity();
    return std::sqrt(1.5 * s.squaredNorm());
}

namespace {

// Returns one parameter set per quadrature point, in the order evaluate_range indexes them.
template <class P>
std::array<P, 8> sample_params(const Eigen::Matrix<double, 8, 3>& X, const GridField<P>& grid) {
    if constexpr (std::is_same_v<P, FungParams>) return sample_fung_grid_hex_q1(X, grid);
    else return sample_lame_grid_hex_q1(X, grid);
}

// The shared frame: gather, accept points, volume-weighted mean.
template <class P, class PointFn>
void evaluate_range(const ReadbackInputs<P>& in, const tbb::blocked_range<std::int32_t>& range, PointFn&& point) {
    for (std::int32_t e = range.begin(); e < range.end(); ++e) {
        Eigen::Matrix<double, 8, 3> X, x;
        for (int a = 0; a < 8; ++a) {
            const std::int32_t node = in.elements(e, a);
            X.row(a) = in.rest_positions.row(node);
            x.row(a) = in.positions.row(node);
        }
        std::array<P, 8> params;
        // A uniform material uses the same set at all eight points and skips the grid sampling.
        if (in.unit_material) params.fill(in.unit_params);
        else params = sample_params(X, in.grid);
        double vol = 0.0, acc = 0.0;
        for (int q = 0; q < 8; ++q) {
            const QuadraturePoint& qp = in.quadrature[static_cast<std::size_t>(q)];
            const Eigen::Matrix<double, 8, 3> G = hex_q1_shape_gradients(qp.xi, qp.eta, qp.zeta);
            const Mat3 J0 = hex_q1_deformation_gradient(X, G);
            const double d0 = det3(J0);
            // The negated test also drops a NaN determinant. Accepted points thus have a positive
            // rest Jacobian to divide by and to weight with.
            if (!(d0 > 0.0)) continue;
            const Eigen::Matrix<double, 8, 3> B = hex_q1_physical_gradients(G, J0);
            const Mat3 F = hex_q1_deformation_gradient(x, B);
            const double J = det3(F);
            // The Cauchy stress divides by J, so nearly flat points are left out; inverted ones
            // with a clearly negative J stay. The energy average skips the same points, so both
            // quantities use equal weights.
            if (std::abs(J) < 1e-12) continue;
            const double f = point(F, J, params[static_cast<std::size_t>(q)]);
            // Weights are rest volumes: point values 2 and 4 with volumes 1 and 3 average to 14 /
            // 4 = 3.5.
            const double c = qp.weight * d0;
            vol += c;
            acc += f * c;
        }
        // With no accepted point both value and weight are 0, which avoids 0 / 0. Otherwise the
        // weight is the volume of the accepted points, which can be less than the whole element's.
        in.values[static_cast<std::size_t>(e)] = vol > 0.0 ? acc / vol : 0.0;
        in.weights[static_cast<std::size_t>(e)] = vol;
    }
}

}  // namespace

template <MaterialModel M>
void von_mises_range<M>::operator()(const tbb::blocked_range<std::int32_t>& range) const {
    evaluate_range(inputs, range, [](const Mat3& F, double J, const typename MaterialModelTraits<M>::Params& p) {
        return cauchy_von_mises(point_stress<M>(F, p), F, J);
    });
}

template <MaterialModel M>
void energy_density_range<M>::operator()(const tbb::blocked_range<std::int32_t>& range) const {
    evaluate_range(inputs, range, [](const Mat3& F, double, const typename MaterialModelTraits<M>::Params& p) {
        return point_energy_density<M>(F, p);
    });
}

// The call operators are defined in this file, so each law has to be instantiated here for other
// files to link against it. A new law needs its two point specializations above this line and an
// entry in the list.
#define QUORIL_READBACK_INSTANTIATE(M)        \
    template struct von_mises_range<M>;      \
    template struct energy_density_range<M>;
QUORIL_READBACK_INSTANTIATE(MM::StableNeoHookean)
QUORIL_READBACK_INSTANTIATE(MM::Corotational)
QUORIL_READBACK_INSTANTIATE(MM::StableFung)
QUORIL_READBACK_INSTANTIATE(MM::NeohookeanBW)
QUORIL_READBACK_INSTANTIATE(MM::ARAP)
QUORIL_READBACK_INSTANTIATE(MM::QuadraticVolume)
#undef QUORIL_READBACK_INSTANTIATE

}  // namespace quoril::fem::stress
