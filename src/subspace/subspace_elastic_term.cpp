/*
 * Supplies the position maps and dense per-element products of the reduced elastic energy, and
 * builds the energy term for a body. Rows of B or of the handle table are gathered per element,
 * and the nodal gradient and Hessian are multiplied through them and added to sums that the caller
 * must have sized and zeroed. The handle-pair products hold six component blocks, which a separate
 * step expands to the full matrix.
 */
#include "subspace/subspace_elastic_term.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace quoril::subspace {

// Reads only the x row of each node and every third column, which suffices when B is in the
// group-major handle layout. Node 2, handle 1, j = 3 gives T(2, 7) = B(6, 21).
HandleTable extract_handle_table(const Eigen::MatrixXd& B) {
    const Eigen::Index N = B.rows() / 3;
    const Eigen::Index K = B.cols() / 12;
    if (N == 0 || K == 0) return HandleTable(N, 4 * K);
    HandleTable T(N, 4 * K);
    for (Eigen::Index i = 0; i < N; ++i)
        for (Eigen::Index k = 0; k < K; ++k)
            for (int j = 0; j < 4; ++j) T(i, 4 * k + j) = B(3 * i, 12 * k + 3 * j);
    return T;
}

Eigen::VectorXd generic_full_positions(const Basis& basis, const double* z) {
    const Eigen::Index r = basis.r_modal + 12 * static_cast<Eigen::Index>(basis.num_handles);
    Eigen::VectorXd pos = basis.x0;
    // With r = 0 the result is a copy of x0 and z is not read; 10 modal columns and 2 handles give
    // r = 34.
    if (r > 0) pos.noalias() += basis.B.leftCols(r) * Eigen::Map<const Eigen::VectorXd>(z, r);
    return pos;
}

Eigen::VectorXd handles_full_positions(const Basis& basis, const HandleTable& table, const double* z) {
    Eigen::VectorXd pos = basis.x0;
    const Eigen::Index m = table.cols();
    if (m == 0 || table.rows() == 0) return pos;
    using RowMatX3 = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
    // This map views pos itself, so the product is added in place. Row 4k + j of the z view starts
    // at z[12k + 3j].
    Eigen::Map<RowMatX3> x(pos.data(), table.rows(), 3);
    x.noalias() += table * Eigen::Map<const RowMatX3>(z, m, 3);
    return pos;
}

void gather_basis_rows(const Eigen::MatrixXd& B, const std::int32_t* nodes, int n, Eigen::MatrixXd& Be) {
    for (int a = 0; a < n; ++a)
        for (int c = 0; c < 3; ++c) Be.row(3 * a + c) = B.row(3 * Eigen::Index(nodes[a]) + c);
}

void gather_table_rows(const HandleTable& T, const std::int32_t* nodes, int n, Eigen::MatrixXd& Te) {
    for (int a = 0; a < n; ++a) Te.row(a) = T.row(nodes[a]);
}

void project_element_gradient(const Eigen::MatrixXd& Be, const double* f, Eigen::VectorXd& value) {
    value.noalias() += Be.transpose() * Eigen::Map<const Eigen::VectorXd>(f, Be.rows());
}

void project_element_hessian(const Eigen::MatrixXd& Be, const double* Ke, Eigen::MatrixXd& KB,
                             Eigen::MatrixXd& value) {
    const Eigen::Index c = Be.rows();
    KB.noalias() = Eigen::Map<const Eigen::MatrixXd>(Ke, c, c) * Be;
    value.noalias() += Be.transpose() * KB;
}

void project_handle_gradient(const Eigen::MatrixXd& Te, const double* f,
                             Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>& value) {
    using RowMatX3 = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
    value.noalias() += Te.transpose() * Eigen::Map<const RowMatX3>(f, Te.rows(), 3);
}

namespace {
// Projection and assembly both index these pairs by k, so the order must stay common to the two.
// The three lower pairs follow from the symmetry of Ke.
constexpr int pair_row[6] = {0, 0, 0, 1, 1, 2};
constexpr int pair_col[6] = {0, 1, 2, 1, 2, 2};
}  // namespace

void project_handle_pair_hessian(const Eigen::MatrixXd& Te, const double* Ke, Eigen::MatrixXd& W,
                                 Eigen::MatrixXd& value) {
    const int n = static_cast<int>(Te.rows());
    const Eigen::Index m = Te.cols();
    const int C = 3 * n;
    // n <= 8: the node blocks of one component pair fit on the stack.
    double block[64];
    for (int k = 0; k < 6; ++k) {
        // For n = 4, k = 4 (components 1 and 2), a = 1 and b = 0 this reads Ke[4 + 12 * 2] =
        // Ke[28].
        for (int b = 0; b < n; ++b)
            for (int a = 0; a < n; ++a) block[a + n * b] = Ke[(3 * a + pair_row[k]) + C * (3 * b + pair_col[k])];
        W.middleCols(k * m, m).noalias() = Eigen::Map<const Eigen::MatrixXd>(block, n, n) * Te;
    }
    value.noalias() += Te.transpose() * W;
}

Eigen::MatrixXd assemble_handle_pair_hessian(const Eigen::MatrixXd& pairs) {
    const Eigen::Index m = pairs.rows();
    Eigen::MatrixXd H(3 * m, 3 * m);
    for (int k = 0; k < 6; ++k) {
        const int c = pair_row[k], d = pair_col[k];
        for (Eigen::Index j = 0; j < m; ++j) {
            for (Eigen::Index i = 0; i < m; ++i) {
                const double v = pairs(i, k * m + j);
                H(3 * i + c, 3 * j + d) = v;
                // The (d, c) block is the transpose of the (c, d) block, hence the swapped
                // indices: i = 1, j = 0 with components 0 and 2 writes H(3, 2) and H(2, 3). Equal
                // components need no mirror, as the loops visit both (i, j) and (j, i).
                if (c != d) H(3 * j + d, 3 * i + c) = v;
            }
        }
    }
    return H;
}

namespace {

// The body's group once its kind and material passed, kind first.
const ElasticGroup& checked_group(const SubspaceBodyRuntime& runtime) {
    const ElasticGroup* group = runtime.elastic_group.get();
    if (!group) throw std::logic_error("subspace: the body's runtime holds no element group");
    if (group->kind != static_cast<std::int32_t>(SolidDiscretization::hex_q1) &&
        group->kind != static_cast<std::int32_t>(SolidDiscretization::tet_p1))
        throw std::runtime_error("subspace: the reduced elastic term needs a Q1 hex or P1 tet body, got " +
                                 group->name);
    if (group->material < 0 || group->material > 5) throw std::runtime_error("constitutive: unknown MaterialModel");
    return *group;
}

// Turns the group's run-time kind and material into template arguments, so that the term's static
// cast to ElasticGroupImpl matches the group. A temporary handle table is moved into the term
// through extra, so the inner lambda must run only once.
template <template <SolidDiscretization, MaterialModel> class Term, class... Extra>
std::unique_ptr<EnergyTerm> make_term(const SubspaceBodyRuntime& runtime, bool project, std::int32_t dof_offset,
                                      Extra&&... extra) {
    const ElasticGroup& group = checked_group(runtime);
    auto for_kind = [&](auto kind) -> std::unique_ptr<EnergyTerm> {
        return dispatch_material_model(group.material, [&](auto model) -> std::unique_ptr<EnergyTerm> {
            return std::make_unique<Term<decltype(kind)::value, decltype(model)::value>>(
                dof_offset, runtime, project, std::forward<Extra>(extra)...);
        });
    };
    using S = SolidDiscretization;
    if (group.kind == static_cast<std::int32_t>(S::hex_q1)) return for_kind(std::integral_constant<S, S::hex_q1>{});
    // checked_group lets only two kinds through, so what remains here is P1 tet.
    return for_kind(std::integral_constant<S, S::tet_p1>{});
}

}  // namespace

// The term stores plain pointers to the runtime and its element group, so both must outlive it.
std::unique_ptr<EnergyTerm> make_subspace_elastic_term(const SubspaceBodyRuntime& runtime,
                                                       bool project_positive_definite, std::int32_t dof_offset) {
    return make_term<SubspaceElasticTerm>(runtime, project_positive_definite, dof_offset);
}

std::unique_ptr<EnergyTerm> make_subspace_handles_elastic_term(const SubspaceBodyRuntime& runtime,
                                                               bool project_positive_definite,
                                                               std::int32_t dof_offset) {
    checked_group(runtime);  // nothing is extracted for a body the term refuses
    // The table is copied out of B at this point, so a later change to B does not reach the term's
    // table.
    return make_term<SubspaceHandlesElasticTerm>(runtime, project_positive_definite, dof_offset,
                                                 extract_handle_table(runtime.basis.B));
}

}  // namespace quoril::subspace
