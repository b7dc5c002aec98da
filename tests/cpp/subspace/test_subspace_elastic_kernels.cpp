// The element kernels at rest, where the singular values repeat, and under a
// uniform stretch: finite, the closed-form rest stiffness, and the derivative
// of the element gradient.

#include <gtest/gtest.h>

#include "subspace/subspace_elastic_kernels.hpp"
#include "subspace/subspace_elastic_support.hpp"

namespace quoril::test {
namespace {

// Kernels at rest (repeated singular values): finite, and equal to the
// contraction of the rest stress derivative m (I9 + T) + l' vec(I) vec(I)^T,
// with and without projection. Uniformly stretched: finite, and the
// unprojected kernel is the derivative of the element gradient.
template <SolidDiscretization K, MaterialModel M>
void check_kernel(const ElasticGroup& base_group, const double* rest) {
    using Kernel = subspace::ElasticElementKernel<K, M>;
    constexpr int C = Kernel::C;
    const auto& group = static_cast<const ElasticGroupImpl<K, M>&>(base_group);
    const auto& rec = group.element_data[0];
    typename Kernel::Positions X;
    Kernel::gather(rest, group.connectivity.data(), X);

    double m = 0.0, l = 0.0;
    if constexpr (M == MaterialModel::StableFung) {
        const FungParams& p = rec.params[0];
        m = p.mu0 + 0.5 * p.gamma * p.mu1;
        l = p.lam + 0.5 * p.gamma * p.mu1 * p.mu1;
    } else {
        const LameParams& p = rec.params[0];
        m = M == MaterialModel::QuadraticVolume ? 0.0 : p.mu;
        l = M == MaterialModel::ARAP ? 0.0 : p.lam;
    }
    Mat9 A = m * Mat9::Identity();
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) A(i + 3 * c, c + 3 * i) += m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) A(4 * i, 4 * j) += l;
    typename Kernel::Hessian expected;
    expected.setZero();
    for (int q = 0; q < Kernel::Q; ++q) accumulate_point_hessian<Kernel::n>(rec.dN_dX[q].data(), A, rec.w_detJ[q], expected.data());
    double* e = expected.data();  // filled row by row, upper triangle
    for (int r = 0; r < C; ++r)
        for (int c = r + 1; c < C; ++c) e[c * C + r] = e[r * C + c];

    for (bool project : {false, true}) {
        typename Kernel::Hessian Ke;
        Kernel::hessian(X, rec, project, Ke);
        ASSERT_TRUE(Ke.allFinite());
        EXPECT_LT((Ke - expected).norm(), 1e-9 * expected.norm()) << "project " << project;
        EXPECT_EQ(Ke, Ke.transpose());
    }

    // Uniform stretch: three equal singular values away from 1.
    const typename Kernel::Positions Xs = 1.2 * X;
    typename Kernel::Hessian Ke;
    Kernel::hessian(Xs, rec, true, Ke);
    EXPECT_TRUE(Ke.allFinite());
    Kernel::hessian(Xs, rec, false, Ke);
    ASSERT_TRUE(Ke.allFinite());
    const double h = 1e-6;
    for (int j = 0; j < C; ++j) {
        typename Kernel::Positions Xp = Xs, Xm = Xs;
        Xp.data()[j] += h;
        Xm.data()[j] -= h;
        typename Kernel::Gradient fp, fm;
        Kernel::gradient(Xp, rec, fp);
        Kernel::gradient(Xm, rec, fm);
        const Eigen::Matrix<double, C, 1> col =
            (Eigen::Map<const Eigen::Matrix<double, C, 1>>(fp.data()) - Eigen::Map<const Eigen::Matrix<double, C, 1>>(fm.data())) /
            (2.0 * h);
        EXPECT_LT((col - Ke.col(j)).norm(), 1e-6 * Ke.norm()) << "column " << j;
    }
}

TEST(SubspaceElasticKernels, FiniteAtRestAndUnderUniformStretch) {
    auto run = [](const auto& mesh, auto kind) {
        for (MaterialModel m : all_models) {
            SCOPED_TRACE(model_label(m));
            BuiltBody body(mesh, m, modal_basis(rest_of(mesh), 2));
            const SubspaceBodyRuntime& rt = body.runtime();
            dispatch_material_model(static_cast<std::int32_t>(m), [&](auto model) {
                check_kernel<decltype(kind)::value, decltype(model)::value>(*rt.elastic_group, rt.basis.x0.data());
            });
        }
    };
    run(hex_fixture(), std::integral_constant<SolidDiscretization, SolidDiscretization::hex_q1>{});
    run(tet_fixture(), std::integral_constant<SolidDiscretization, SolidDiscretization::tet_p1>{});
}

}  // namespace
}  // namespace quoril::test
