// The reduced elastic terms: energy, gradient and Hessian of all 24 classes
// against central differences, positive semi-definite projection, the handles
// path against the generic one, rigid motions, the element kernels at rest,
// the factories, and the deterministic element reduction.

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "subspace/elastic_element_reduction.hpp"
#include "subspace/subspace_elastic_term.hpp"
#include "subspace/subspace_elastic_support.hpp"
#include "subspace/subspace_module_support.hpp"

namespace quoril::test {
namespace {

// Non-zero, so that a term which ignored its offset would read and write the wrong entries, and a
// multiple of 12, the block size of the handles path.
constexpr std::int32_t offset = 12;

// The body's coordinates z at [offset, offset + r), other entries arbitrary.
Eigen::VectorXd state_with(const Eigen::VectorXd& z) {
    // Four entries follow the body's range. For r = 5 the vector has 21 entries, with z at 12 to
    // 16 and 17 to 20 belonging to nobody.
    Eigen::VectorXd x(offset + z.size() + 4);
    // The filler is non-zero so that a term reading outside its own range would give a wrong
    // energy or gradient.
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = 0.7 * std::cos(1.1 * static_cast<double>(i));
    x.segment(offset, z.size()) = z;
    return x;
}

// A smooth, deterministic state in which no entry exceeds scale in magnitude. With scale 0.03 the
// first entry is 0.03 * sin(0.2), about 0.006.
Eigen::VectorXd deformed_z(std::int32_t r, double scale) {
    Eigen::VectorXd z(r);
    for (std::int32_t i = 0; i < r; ++i) z[i] = scale * std::sin(1.3 * i + 0.2);
    return z;
}

double min_eigenvalue(const Eigen::MatrixXd& H) {
    // The solver reads one triangle only, so the average with the transpose lets both halves of H
    // count.
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(0.5 * (H + H.transpose())).eigenvalues().minCoeff();
}

// Selects the element kind and the evaluation path. The four combinations, each taken with every
// material model, cover the term classes.
struct ClassCase {
    bool hex;
    bool handles;
};

std::string label(const ClassCase& c, MaterialModel m) {
    return std::string(c.hex ? "hex_q1" : "tet_p1") + (c.handles ? " handles " : " generic ") + model_label(m);
}

// Builds the single body that the case describes and calls fn once with it. Mesh and body are
// locals, so fn must not keep a reference to them. Handle cases have two handles, hence r = 24;
// the others have five modal columns, hence r = 5.
template <class Fn>
void for_each_body(const ClassCase& c, MaterialModel m, bool project, Fn&& fn) {
    if (c.hex) {
        const HexMesh mesh = hex_fixture();
        BuiltBody body(mesh, m, c.handles ? varied_handles_basis(mesh.vertices, 2) : modal_basis(mesh.vertices, 5),
                       project);
        fn(body);
    } else {
        const TetMesh mesh = tet_fixture();
        BuiltBody body(mesh, m, c.handles ? varied_handles_basis(mesh.vertices, 2) : modal_basis(mesh.vertices, 5),
                       project);
        fn(body);
    }
}

// The body's own path picks the factory, while project is passed separately. One body can
// therefore supply both a projected and an unprojected term.
std::unique_ptr<EnergyTerm> term_for(const BuiltBody& body, bool project) {
    return body.path() == SubspacePath::Handles
               ? subspace::make_subspace_handles_elastic_term(body.runtime(), project, offset)
               : subspace::make_subspace_elastic_term(body.runtime(), project, offset);
}

TEST(SubspaceElasticTerm, AllClassesAgainstCentralDifferences) {
    for (ClassCase c : {ClassCase{true, false}, ClassCase{false, false}, ClassCase{true, true}, ClassCase{false, true}}) {
        for (MaterialModel m : all_models) {
            SCOPED_TRACE(label(c, m));
            // Projection stays off for the difference checks: a projected Hessian is in general
            // not the derivative of the gradient.
            for_each_body(c, m, false, [&](BuiltBody& body) {
                ASSERT_EQ(body.path(), c.handles ? SubspacePath::Handles : SubspacePath::Generic);
                const std::int32_t r = body.runtime().basis.reduced_size();
                auto term = term_for(body, false);
                EXPECT_EQ(term->name(), "subspace_elastic");
                EXPECT_EQ(term->capability_flag(), 1);
                // The handles path counts 12 x 12 blocks and the generic path counts scalars: r =
                // 24 gives 4, r = 5 gives 25.
                EXPECT_EQ(term->hessian_nnz_estimate(), c.handles ? (r / 12) * (r / 12) : r * r);
                const Eigen::VectorXd x = state_with(deformed_z(r, c.handles ? 0.03 : 0.02));
                const double E = term->energy(x);
                ASSERT_TRUE(std::isfinite(E));
                EXPECT_EQ(term->max_step(x, x, 0.75), 0.75);

                const Eigen::VectorXd g = term_gradient(*term, x);
                const Eigen::VectorXd g_fd = fd_gradient(*term, x, 1e-6);
                // The 1 in the bound keeps the tolerance meaningful if the gradient is small; for
                // large gradients the check is relative.
                EXPECT_LT((g - g_fd).norm(), 1e-6 * (1.0 + g.norm()));
                // A gradient near zero would let the comparison above pass without testing
                // anything.
                EXPECT_GT(g.norm(), 1.0);
                // Only the body's own coordinates change.
                EXPECT_EQ(g.head(offset).norm(), 0.0);
                EXPECT_EQ(g.tail(4).norm(), 0.0);

                const Eigen::MatrixXd H = reduced_dense_hessian(*term, x);
                const Eigen::MatrixXd H_fd = fd_hessian(*term, x, 1e-6);
                EXPECT_LT((H - H_fd).norm(), 1e-6 * (1.0 + H.norm()));
                // Rows before and after the body's range must be exactly zero, not merely small,
                // since nothing may be pushed there.
                EXPECT_EQ(H.topRows(offset).norm() + H.bottomRows(4).norm(), 0.0);

                // The projected Hessian of the same state is never indefinite.
                auto projected = term_for(body, true);
                const Eigen::MatrixXd Hp = reduced_dense_hessian(*projected, x).block(offset, offset, r, r);
                // The eigenvalue solver leaves round-off around zero eigenvalues, so the bound is
                // slightly negative and scales with the matrix.
                EXPECT_GE(min_eigenvalue(Hp), -1e-9 * Hp.norm());
                // Projection acts on the Hessian alone, hence the exact comparison of the
                // energies.
                EXPECT_EQ(projected->energy(x), E);
            });
        }
    }
}

// A strongly compressed body: the unprojected Hessian turns indefinite, the
// projected one stays positive semi-definite (inverted elements included).
TEST(SubspaceElasticTerm, ProjectionKeepsCompressedAndInvertedBodiesSemiDefinite) {
    const HexMesh mesh = hex_fixture();
    // NeohookeanBW is left out because its energy is NaN once an element is inverted, as a later
    // test shows.
    for (MaterialModel m : {MaterialModel::StableNeoHookean, MaterialModel::Corotational, MaterialModel::ARAP,
                            MaterialModel::QuadraticVolume, MaterialModel::StableFung}) {
        SCOPED_TRACE(model_label(m));
        BuiltBody body(mesh, m, identity_basis(mesh.vertices));
        const std::int32_t r = body.runtime().basis.reduced_size();
        // The height of each node is multiplied by squash: 0.3 flattens the body to 30 percent,
        // and -0.2 turns it inside out.
        for (double squash : {0.3, -0.2}) {
            Eigen::VectorXd z(r);
            for (Eigen::Index i = 0; i < mesh.vertices.rows(); ++i) {
                // The identity basis makes z the node displacements. These small sideways parts
                // differ from node to node, so the elements are not all deformed alike.
                z[3 * i] = 0.02 * std::sin(1.0 * i);
                z[3 * i + 1] = 0.01 * std::cos(2.0 * i);
                // A displacement of (squash - 1) times the height puts the node at squash times
                // the height: for 0.3, Z - 0.7 Z = 0.3 Z.
                z[3 * i + 2] = (squash - 1.0) * mesh.vertices(i, 2);
            }
            const Eigen::VectorXd x = state_with(z);
            const Eigen::MatrixXd Hp =
                reduced_dense_hessian(*term_for(body, true), x).block(offset, offset, r, r);
            ASSERT_TRUE(Hp.allFinite());
            EXPECT_GE(min_eigenvalue(Hp), -1e-9 * Hp.norm());
            if (m == MaterialModel::StableNeoHookean || m == MaterialModel::QuadraticVolume) {
                const Eigen::MatrixXd H = reduced_dense_hessian(*term_for(body, false), x).block(offset, offset, r, r);
                // Shows that projection had something to remove here. The threshold is a thousand
                // times the round-off allowance used above, so a negative value of that size is
                // genuine.
                EXPECT_LT(min_eigenvalue(H), -1e-6 * H.norm());
            }
        }
    }
}

TEST(SubspaceElasticTerm, HandlesPathEqualsGenericPathOnTheSameBody) {
    for (bool hex : {true, false}) {
        for (MaterialModel m : all_models) {
            SCOPED_TRACE(std::string(hex ? "hex " : "tet ") + model_label(m));
            for_each_body(ClassCase{hex, true}, m, true, [&](BuiltBody& body) {
                const std::int32_t r = body.runtime().basis.reduced_size();
                const Eigen::VectorXd x = state_with(deformed_z(r, 0.03));
                for (bool project : {false, true}) {
                    auto handles = subspace::make_subspace_handles_elastic_term(body.runtime(), project, offset);
                    // The generic term also accepts a handles body and treats its basis as a plain
                    // matrix with r columns, which makes it a reference for the specialised path.
                    auto generic = subspace::make_subspace_elastic_term(body.runtime(), project, offset);
                    const double E = handles->energy(x);
                    // The two paths group the same arithmetic differently, so they agree to
                    // round-off and not bit for bit.
                    EXPECT_NEAR(E, generic->energy(x), 1e-12 * std::abs(E));
                    const Eigen::VectorXd g = term_gradient(*handles, x);
                    EXPECT_LT((g - term_gradient(*generic, x)).norm(), 1e-11 * g.norm());
                    const Eigen::MatrixXd H = reduced_dense_hessian(*handles, x);
                    EXPECT_LT((H - reduced_dense_hessian(*generic, x)).norm(), 1e-11 * H.norm());
                    // The entries coupling two components come from one value.
                    for (std::int32_t i = 0; i < r; ++i)
                        for (std::int32_t j = 0; j < r; ++j)
                            if (i % 3 != j % 3) {
                                ASSERT_EQ(H(offset + i, offset + j), H(offset + j, offset + i));
                            }
                }
            });
        }
    }
}

// A handle with zero weight at every node gets exact zeros, pushed explicitly.
TEST(SubspaceElasticTerm, HandleWithoutWeightsReceivesExactZeros) {
    const TetMesh mesh = tet_fixture();
    const Basis basis = affine_handles_basis(mesh.vertices, 2, [&](Eigen::Index i, int k) {
        // The first handle's weight varies over the body and the second one's is zero, so only the
        // first 12 of the 24 coordinates move any node.
        return k == 0 ? 1.0 + 0.2 * mesh.vertices(i, 0) : 0.0;
    });
    BuiltBody body(mesh, MaterialModel::StableNeoHookean, basis);
    auto term = term_for(body, true);
    ASSERT_EQ(body.path(), SubspacePath::Handles);
    const Eigen::VectorXd x = state_with(deformed_z(24, 0.05));
    const Eigen::VectorXd g = term_gradient(*term, x);
    EXPECT_GT(g.segment(offset, 12).norm(), 1.0);
    // Exact equality is justified because every contribution to these entries has a zero weight as
    // a factor.
    EXPECT_EQ(g.segment(offset + 12, 12).norm(), 0.0);
    const Eigen::MatrixXd H = reduced_dense_hessian(*term, x);
    EXPECT_GT(H.block(offset, offset, 12, 12).norm(), 1.0);
    // The first block is the idle handle's rows across both handles, the second its columns, so
    // the coupling blocks are checked as well as the diagonal one.
    EXPECT_EQ(H.block(offset + 12, offset, 12, 24).norm() + H.block(offset, offset + 12, 24, 12).norm(), 0.0);
}

// One inverted element: NeohookeanBW turns NaN, the other laws stay finite.
TEST(SubspaceElasticTerm, InvertedElementIsNaNOnlyUnderTheLogarithmicLaw) {
    const TetMesh mesh = unit_tet();
    for (MaterialModel m : all_models) {
        SCOPED_TRACE(model_label(m));
        BuiltBody body(mesh, m, identity_basis(mesh.vertices));
        Eigen::VectorXd z = Eigen::VectorXd::Zero(12);
        // Index 11 is 3 * 3 + 2, the z component of node 3 under the identity basis.
        z[11] = -1.5;  // node 3 through the opposite face
        const Eigen::VectorXd x = state_with(z);
        auto term = term_for(body, false);
        const double E = term->energy(x);
        const Eigen::VectorXd g = term_gradient(*term, x);
        if (m == MaterialModel::NeohookeanBW) {
            // The logarithm of a negative volume ratio is NaN, and it must reach the caller
            // through both the energy and the gradient.
            EXPECT_TRUE(std::isnan(E));
            EXPECT_FALSE(g.allFinite());
        } else {
            EXPECT_TRUE(std::isfinite(E));
            EXPECT_TRUE(g.allFinite());
            // The Hessian is tested with projection, so the eigenvalue treatment of an inverted
            // element has to stay finite too.
            EXPECT_TRUE(reduced_dense_hessian(*term_for(body, true), x).allFinite());
        }
    }
}

// A rigid motion in z: no energy (StableFung: its rest value) and no force.
TEST(SubspaceElasticTerm, RigidMotionsCarryNoEnergyOrGradient) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(0.3, -0.2, 0.5);
    auto run = [&](const auto& mesh) {
        const RowMatX3d& X = rest_of(mesh);
        const Eigen::Index n = X.rows();
        for (MaterialModel m : all_models) {
            for (bool handles : {false, true}) {
                SCOPED_TRACE(model_label(m) + (handles ? " handles" : " generic"));
                // A single handle with weight 1 everywhere moves the whole body by one affine map,
                // enough to represent any rigid motion exactly.
                Basis basis = handles ? affine_handles_basis(X, 1, [](Eigen::Index, int) { return 1.0; })
                                      : identity_basis(X);
                BuiltBody body(mesh, m, basis);
                Eigen::VectorXd z;
                if (handles) {
                    z.resize(12);
                    for (int j = 0; j < 3; ++j)
                        for (int c = 0; c < 3; ++c) z[3 * j + c] = R(c, j) - (c == j ? 1.0 : 0.0);
                    for (int c = 0; c < 3; ++c) z[9 + c] = t[c];
                } else {
                    z.resize(3 * n);
                    for (Eigen::Index i = 0; i < n; ++i)
                        z.segment<3>(3 * i) = R * X.row(i).transpose() + t - X.row(i).transpose();
                }
                auto term = term_for(body, true);
                const Eigen::VectorXd x0 = state_with(Eigen::VectorXd::Zero(z.size()));
                const Eigen::VectorXd x = state_with(z);
                const double scale = test_lame.mu * 2.0;  // mu times the body's volume, at most
                const double E0 = term->energy(x0);
                // This law has a positive energy at rest, so a rigid motion is compared with that
                // value; for the other laws both energies must vanish.
                if (m == MaterialModel::StableFung) {
                    EXPECT_GT(E0, 0.0);
                    EXPECT_NEAR(term->energy(x), E0, 1e-10 * scale);
                } else {
                    EXPECT_NEAR(E0, 0.0, 1e-12 * scale);
                    EXPECT_NEAR(term->energy(x), 0.0, 1e-10 * scale);
                }
                EXPECT_LT(term_gradient(*term, x).lpNorm<Eigen::Infinity>(), 1e-9 * scale);
                // The rest state is checked as well: StableFung's non-zero rest energy must come
                // without any force.
                EXPECT_LT(term_gradient(*term, x0).lpNorm<Eigen::Infinity>(), 1e-9 * scale);
            }
        }
    };
    run(hex_fixture());
    run(tet_fixture());
}

// At z = 0 StableFung holds m^2 / (2 l) per unit volume, m = mu0 + gamma mu1 / 2, l = lam + m.
TEST(SubspaceElasticTerm, StableFungRestEnergyIsItsGroundStateConstant) {
    const FungParams p = test_fung;
    const double mm = p.mu0 + 0.5 * p.gamma * p.mu1;
    const double l = p.lam + mm;
    const HexMesh hex = hex_fixture();
    BuiltBody body(hex, MaterialModel::StableFung, modal_basis(hex.vertices, 3));
    // The trailing 2.0 is the volume of the hex fixture, which turns the energy per unit volume
    // into the energy of the body.
    EXPECT_NEAR(term_for(body, true)->energy(state_with(Eigen::VectorXd::Zero(3))), mm * mm / (2.0 * l) * 2.0,
                1e-9 * mm);
}

TEST(SubspaceElasticTerm, HandleTableKeepsOneValuePerNodeHandleAndColumn) {
    const HexMesh mesh = hex_fixture();
    const Basis b = varied_handles_basis(mesh.vertices, 3);
    const subspace::HandleTable T = subspace::extract_handle_table(b.B);
    // Twelve nodes give the rows, and three handles with four columns each give the 12 columns.
    ASSERT_EQ(T.rows(), 12);
    ASSERT_EQ(T.cols(), 12);
    for (Eigen::Index i = 0; i < 12; ++i)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 4; ++j) EXPECT_EQ(T(i, 4 * k + j), b.B(3 * i + 2, 12 * k + 3 * j + 2));
    // Five columns are not a whole number of handles, and the two rows tried next are not a whole
    // number of nodes. Both yield an empty table instead of an error.
    EXPECT_EQ(subspace::extract_handle_table(Eigen::MatrixXd::Zero(36, 5)).size(), 0);
    EXPECT_EQ(subspace::extract_handle_table(Eigen::MatrixXd::Zero(2, 24)).size(), 0);
    // The handles term keeps it; the generic one keeps none.
    BuiltBody body(mesh, MaterialModel::ARAP, b);
    auto* handles = dynamic_cast<subspace::SubspaceHandlesElasticTerm<SolidDiscretization::hex_q1, MaterialModel::ARAP>*>(
        subspace::make_subspace_handles_elastic_term(body.runtime(), false, 24).release());
    auto* generic = dynamic_cast<subspace::SubspaceElasticTerm<SolidDiscretization::hex_q1, MaterialModel::ARAP>*>(
        subspace::make_subspace_elastic_term(body.runtime(), true, 5).release());
    ASSERT_TRUE(handles && generic);
    // The raw pointers were released from the factories' results to reach the concrete types;
    // ownership is taken up again here, once both casts are known to have succeeded.
    std::unique_ptr<EnergyTerm> own_h(handles), own_g(generic);
    EXPECT_EQ(handles->handle_table(), T);
    EXPECT_EQ(generic->handle_table().size(), 0);
    EXPECT_EQ(handles->dof_offset(), 24);
    EXPECT_FALSE(handles->project_positive_definite());
    EXPECT_TRUE(generic->project_positive_definite());
    // Three handles give 3 * 3 blocks, whereas the generic term counts all 36 * 36 scalars for the
    // same basis.
    EXPECT_EQ(handles->hessian_nnz_estimate(), 9);
    EXPECT_EQ(generic->hessian_nnz_estimate(), 36 * 36);
}

// Modal and handle columns in one basis: the generic path over all r of them.
TEST(SubspaceElasticTerm, GenericBodyWithModalAndHandleColumns) {
    const HexMesh mesh = hex_fixture();
    Basis basis = modal_basis(mesh.vertices, 3);
    const Basis handles = varied_handles_basis(mesh.vertices, 1);
    // Resizing keeps the three modal columns but leaves the twelve new ones uninitialised, so the
    // next line has to fill all of them.
    basis.B.conservativeResize(Eigen::NoChange, 15);
    basis.B.rightCols(12) = handles.B;
    basis.num_handles = 1;
    BuiltBody body(mesh, MaterialModel::NeohookeanBW, basis);
    // One handle among the columns is not enough for the handles path: the modal columns send the
    // whole body to the generic one.
    ASSERT_EQ(body.path(), SubspacePath::Generic);
    auto term = term_for(body, false);
    EXPECT_EQ(term->hessian_nnz_estimate(), 225);
    const Eigen::VectorXd x = state_with(deformed_z(15, 0.02));
    const Eigen::VectorXd g = term_gradient(*term, x);
    EXPECT_LT((g - fd_gradient(*term, x, 1e-6)).norm(), 1e-6 * (1.0 + g.norm()));
    const Eigen::MatrixXd H = reduced_dense_hessian(*term, x);
    EXPECT_LT((H - fd_hessian(*term, x, 1e-6)).norm(), 1e-6 * (1.0 + H.norm()));
}

TEST(SubspaceElasticTerm, FactoriesRefuseOtherElementsAndModels) {
    // A bare runtime without a module: the factories get only a basis and an elastic group.
    SubspaceBodyRuntime rt;
    rt.basis = translation_basis(unit_cube_hex().vertices);
    rt.elastic_group = make_elastic_group_tet_p2(0, 1);
    const std::string msg = "subspace: the reduced elastic term needs a Q1 hex or P1 tet body, got elastic_tet_p2_stable_neohookean";
    expect_throw_message<std::runtime_error>([&] { subspace::make_subspace_elastic_term(rt, true, 0); }, msg);
    expect_throw_message<std::runtime_error>([&] { subspace::make_subspace_handles_elastic_term(rt, true, 0); }, msg);
    rt.elastic_group->material = 9;  // the element kind is tested first
    expect_throw_message<std::runtime_error>([&] { subspace::make_subspace_elastic_term(rt, true, 0); }, msg);
    rt.elastic_group = make_elastic_group_hex_q1(0, 1);
    // The element kind is acceptable now, so the unknown material value is what raises the error,
    // with the same text from both factories.
    rt.elastic_group->material = 6;
    for (bool handles : {false, true})
        expect_throw_message<std::runtime_error>(
            [&] {
                handles ? subspace::make_subspace_handles_elastic_term(rt, true, 0)
                        : subspace::make_subspace_elastic_term(rt, true, 0);
            },
            "constitutive: unknown MaterialModel");
}

// No elements: zero energy, g untouched, and still the full count of zeros.
TEST(SubspaceElasticTerm, EmptyGroupPushesZerosOnly) {
    for (bool handles : {false, true}) {
        SubspaceBodyRuntime rt;
        rt.basis = handles ? varied_handles_basis(unit_cube_hex().vertices, 2) : modal_basis(unit_cube_hex().vertices, 4);
        // The second argument is the element count, zero here, while the basis keeps its full
        // size.
        rt.elastic_group = make_elastic_group_hex_q1(static_cast<std::int32_t>(MaterialModel::Corotational), 0);
        auto term = handles ? subspace::make_subspace_handles_elastic_term(rt, true, offset)
                            : subspace::make_subspace_elastic_term(rt, true, offset);
        const std::int32_t r = rt.basis.reduced_size();
        const Eigen::VectorXd x = state_with(deformed_z(r, 0.1));
        EXPECT_EQ(term->energy(x), 0.0);
        // Starting from x instead of zero reveals a gradient that overwrites or clears g; the term
        // may only add to it.
        Eigen::VectorXd g = x;
        term->gradient(x, g);
        EXPECT_EQ(g, x);
        ReducedTestAssembler a;
        a.begin(0);
        term->hessian(x, a);
        // Pushes are counted even when their value is zero: two handles give 2 * 2 blocks and four
        // modal columns give 4 * 4 scalars. The number of entries thus depends on the basis and
        // not on the elements.
        EXPECT_EQ(a.acc1.count + a.acc12.count, handles ? 4 : 16);
        EXPECT_EQ(reduced_dense_hessian(*term, x).norm(), 0.0);
    }
}

TEST(SubspaceElasticTerm, MissingAccumulatorFailsBeforeAnyWork) {
    // Implements only the three methods required here and offers no accumulator of any block size,
    // so each path fails on the one it asks for.
    class NoAccumulators final : public Assembler {
    public:
        void analyze(const StateLayout&) override {}
        void begin(std::int64_t) override {}
        void finalize(std::span<const std::uint8_t>) override {}
    } none;
    const HexMesh mesh = hex_fixture();
    BuiltBody body(mesh, MaterialModel::StableNeoHookean, varied_handles_basis(mesh.vertices, 1));
    const Eigen::VectorXd x = state_with(Eigen::VectorXd::Zero(12));
    expect_throw_message<std::runtime_error>(
        [&] { subspace::make_subspace_elastic_term(body.runtime(), true, offset)->hessian(x, none); },
        "EnergyTerm 'subspace_elastic' wants a BlockSize=1 accumulator but the active Assembler doesn't expose one");
    expect_throw_message<std::runtime_error>(
        [&] { subspace::make_subspace_handles_elastic_term(body.runtime(), true, offset)->hessian(x, none); },
        "EnergyTerm 'subspace_elastic' wants a BlockSize=12 accumulator but the active Assembler doesn't expose one");
}

// ---- the deterministic reduction ----

std::vector<std::pair<int, int>> leaves_of(std::int32_t n) {
    // Leaves may run on several threads at once, so the shared list needs a lock; the partial
    // value v belongs to the reduction and needs none.
    std::mutex mutex;
    std::vector<std::pair<int, int>> leaves;
    auto leaf = [&](std::int32_t b, std::int32_t e, double& v) {
        std::lock_guard<std::mutex> lock(mutex);
        leaves.emplace_back(b, e);
        // Each leaf adds 1 to a sum that starts from 0, so the reduced result is the number of
        // leaf calls and can be checked against the list.
        v += 1.0;
    };
    const double calls = subspace::deterministic_element_reduce(n, 0.0, leaf);
    EXPECT_EQ(calls, static_cast<double>(leaves.size()));
    // Threads finish in no fixed order. Sorting makes the list comparable.
    std::sort(leaves.begin(), leaves.end());
    return leaves;
}

// The split tree written out: halves at b + (e - b) / 2 down to the grain.
double reference_sum(const std::vector<double>& v, int b, int e, int grain) {
    // For nine values and a grain of 8 the range splits at 0 + 9 / 2 = 4 into [0, 4) and [4, 9);
    // eight values stay in one leaf.
    if (e - b > grain) {
        const int m = b + (e - b) / 2;
        const double left = reference_sum(v, b, m, grain);
        return left + reference_sum(v, m, e, grain);
    }
    double s = 0.0;
    // Adds from left to right starting at zero, as the leaf in the test does. Another order could
    // round differently and break the exact comparison.
    for (int i = b; i < e; ++i) s = s + v[static_cast<std::size_t>(i)];
    return s;
}

TEST(SubspaceElasticReduction, SplitTreeDependsOnlyOnTheElementCount) {
    EXPECT_EQ(subspace::elastic_reduction_grain(512), 8);
    // The grain is n / 64 rounded up, but at least 8: 513 / 64 gives 9, and 1000 / 64 = 15.6 gives
    // 16.
    EXPECT_EQ(subspace::elastic_reduction_grain(513), 9);
    EXPECT_EQ(subspace::elastic_reduction_grain(1000), 16);
    EXPECT_EQ(subspace::elastic_reduction_grain(6400), 100);
    EXPECT_EQ(leaves_of(8), (std::vector<std::pair<int, int>>{{0, 8}}));
    EXPECT_EQ(leaves_of(9), (std::vector<std::pair<int, int>>{{0, 4}, {4, 9}}));
    EXPECT_TRUE(leaves_of(0).empty());
    for (std::int32_t n : {512, 513, 6400, 6439}) {
        const auto leaves = leaves_of(n);
        // From 512 elements on, six rounds of halving give 64 leaves, whose sizes differ by at
        // most one: 6439 elements give leaves of 100 or 101.
        ASSERT_EQ(leaves.size(), 64u) << n;
        for (const auto& [b, e] : leaves) {
            EXPECT_GE(e - b, n / 64);
            EXPECT_LE(e - b, (n + 63) / 64);
        }
    }
    for (std::int32_t n : {9, 300, 512}) {
        for (const auto& [b, e] : leaves_of(n)) {
            // Below the switch the grain is 8, so the smallest range that still splits has nine
            // elements, and its smaller half has four.
            EXPECT_GE(e - b, 4);
            EXPECT_LE(e - b, 8);
        }
    }
    // The sum is the tree's, bit for bit, on one thread and on all.
    for (std::int32_t n : {7, 511, 512, 513, 5000}) {
        std::vector<double> v(static_cast<std::size_t>(n));
        // Terms of varying size and sign make the rounded sum sensitive to the order of addition,
        // so a different tree would be likely to show.
        for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = 1.0 / (i + 1.0) + 1e-3 * std::sin(i);
        auto leaf = [&](std::int32_t b, std::int32_t e, double& s) {
            for (std::int32_t i = b; i < e; ++i) s = s + v[static_cast<std::size_t>(i)];
        };
        const double expected = reference_sum(v, 0, n, subspace::elastic_reduction_grain(n));
        EXPECT_EQ(subspace::deterministic_element_reduce(n, 0.0, leaf), expected);
        // The limit lasts until the end of this loop pass, so the next n starts on all threads
        // again.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        EXPECT_EQ(subspace::deterministic_element_reduce(n, 0.0, leaf), expected);
    }
}

// Everything a term produces at one state, kept together so that two runs can be compared exactly.
struct Evaluation {
    double E;
    Eigen::VectorXd g;
    Eigen::MatrixXd H;
};

Evaluation evaluate(EnergyTerm& term, const Eigen::VectorXd& x) {
    return {term.energy(x), term_gradient(term, x), reduced_dense_hessian(term, x)};
}

// Bit-identical on one thread and on all, below and above the grain switch.
TEST(SubspaceElasticTerm, OneThreadAndAllThreadsAgreeBitForBit) {
    auto run = [](const auto& mesh, MaterialModel m, bool handles) {
        BuiltBody body(mesh, m, handles ? varied_handles_basis(rest_of(mesh), 2) : modal_basis(rest_of(mesh), 6));
        auto term = term_for(body, true);
        // The cells of these meshes are only 0.1 wide, so the state is scaled down compared with
        // the other tests.
        const Eigen::VectorXd x = state_with(deformed_z(body.runtime().basis.reduced_size(), 0.004));
        const Evaluation all = evaluate(*term, x);
        Evaluation one;
        {
            // The inner scope ends the limit before the comparisons; the first evaluation above
            // ran without it.
            tbb::global_control cap(tbb::global_control::max_allowed_parallelism, 1);
            one = evaluate(*term, x);
        }
        EXPECT_EQ(all.E, one.E);
        EXPECT_EQ(all.g, one.g);
        EXPECT_EQ(all.H, one.H);
        // Two infinite energies would compare equal, so finiteness is checked separately.
        EXPECT_TRUE(std::isfinite(all.E));
    };
    // 8 * 8 * 8 = 512 is the last count with a grain of 8, and 27 * 19 * 1 = 513 is the first with
    // a grain of 9.
    for (const Eigen::Vector3i& res : {Eigen::Vector3i(8, 8, 8), Eigen::Vector3i(27, 19, 1)}) {
        SCOPED_TRACE("hexes " + std::to_string(res.prod()));
        const HexMesh hex = make_beam_hex_mesh(res.cast<double>() * 0.1, res);
        run(hex, MaterialModel::StableNeoHookean, false);
        run(hex, MaterialModel::Corotational, true);
    }
    // With six tets per cell the counts are 510 and 516, again one on each side of the switch at
    // 512.
    for (const int cells : {85, 86}) {
        SCOPED_TRACE("tets " + std::to_string(6 * cells));
        const TetMesh tet = make_beam_tet_mesh(Eigen::Vector3d(0.1 * cells, 0.1, 0.1), Eigen::Vector3i(cells, 1, 1));
        run(tet, MaterialModel::StableFung, false);
        run(tet, MaterialModel::NeohookeanBW, true);
    }
}

}  // namespace
}  // namespace quoril::test
