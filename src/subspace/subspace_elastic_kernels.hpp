#pragma once
// Per-element energy, nodal gradient and Hessian of a Q1 hex or P1 tet under
// one material model, for the reduced elastic terms. The densities, stresses
// and stress derivatives are the FEM constitutive laws'; only the element
// frame lives here. Element positions X are 3 x n (column a = node a), so the
// gradient f = dE/dx_e and the rows of K_e number component c of node a as
// 3a + c.

#include <algorithm>
#include <cstdint>

#include <Eigen/Core>

#include "core/material_model.hpp"
#include "fem/constitutive_law.hpp"
#include "fem/elastic_element_data.hpp"
#include "fem/elastic_hessian.hpp"
#include "fem/element_kinematics.hpp"

namespace quoril::subspace {

template <SolidDiscretization K, MaterialModel M>
struct ElasticElementKernel {
    static constexpr int n = ElementKindTraits<K>::n;
    static constexpr int Q = ElementKindTraits<K>::Q;
    static constexpr int C = 3 * n;
    using Record = ElasticElementDataOf<K, M>;
    using Law = typename ConstitutiveLaw<M>::type;
    using Positions = Eigen::Matrix<double, 3, n>;
    using Gradient = Eigen::Matrix<double, 3, n>;
    using Hessian = Eigen::Matrix<double, C, C>;

    // Column a of X: the position of the element's node nodes[a] in x.
    static void gather(const double* x, const std::int32_t* nodes, Positions& X) {
        quoril::detail::gather_positions<n>(x, nodes, X);
    }

    static double energy(const Positions& X, const Record& d) {
        double E = 0.0;
        for (int q = 0; q < Q; ++q) {
            Mat3 F;
            quoril::detail::deformation_gradient<n>(X, d.dN_dX[q].data(), F);
            E += Law::energy_density(F, d.params[q]) * d.w_detJ[q];
        }
        return E;
    }

    // f(c, a) = sum_q w_q sum_k P_q(c, k) dN_a/dX_k.
    static void gradient(const Positions& X, const Record& d, Gradient& f) {
        f.setZero();
        for (int q = 0; q < Q; ++q) {
            const double* G = d.dN_dX[q].data();
            Mat3 F;
            quoril::detail::deformation_gradient<n>(X, G, F);
            const Mat3 wP = d.w_detJ[q] * Law::stress(F, d.params[q]);
            quoril::detail::accumulate_nodal_forces<n>(wP, G, f);
        }
    }

    // K_e from zero: the upper triangle point by point, mirrored once at the
    // end, so K_e is symmetric to the last bit.
    static void hessian(const Positions& X, const Record& d, bool project, Hessian& Ke) {
        double* k = Ke.data();
        std::fill(k, k + C * C, 0.0);
        Mat9 D;
        for (int q = 0; q < Q; ++q) {
            const double* G = d.dN_dX[q].data();
            Mat3 F;
            quoril::detail::deformation_gradient<n>(X, G, F);
            Law::stress_derivative(F, d.params[q], project, D);
            // Fills row-major upper entries; K_e is symmetric, so the storage
            // order does not matter once mirrored.
            accumulate_point_hessian<n>(G, D, d.w_detJ[q], k);
        }
        for (int r = 0; r < C; ++r)
            for (int c = r + 1; c < C; ++c) k[c * C + r] = k[r * C + c];
    }
};

template <MaterialModel M>
using HexQ1Kernel = ElasticElementKernel<SolidDiscretization::hex_q1, M>;
template <MaterialModel M>
using TetP1Kernel = ElasticElementKernel<SolidDiscretization::tet_p1, M>;

// dE_e/dx_e of a Q1 hex, node-major.
template <MaterialModel M>
inline void hex_q1_element_gradient(const typename HexQ1Kernel<M>::Positions& X,
                                    const typename HexQ1Kernel<M>::Record& record,
                                    typename HexQ1Kernel<M>::Gradient& f) {
    HexQ1Kernel<M>::gradient(X, record, f);
}

// d^2E_e/dx_e^2 of a Q1 hex (24 x 24) and of a P1 tet (12 x 12); with project
// every point's dP/dF is replaced by its positive semi-definite part.
template <MaterialModel M>
inline void hex_q1_element_hessian(const typename HexQ1Kernel<M>::Positions& X,
                                   const typename HexQ1Kernel<M>::Record& record, bool project,
                                   typename HexQ1Kernel<M>::Hessian& Ke) {
    HexQ1Kernel<M>::hessian(X, record, project, Ke);
}
template <MaterialModel M>
inline void tet_p1_element_hessian(const typename TetP1Kernel<M>::Positions& X,
                                   const typename TetP1Kernel<M>::Record& record, bool project,
                                   typename TetP1Kernel<M>::Hessian& Ke) {
    TetP1Kernel<M>::hessian(X, record, project, Ke);
}

}  // namespace quoril::subspace
