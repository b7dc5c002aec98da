/*
 * Builds a constant stiffness matrix from a shell's rest mesh and serves it as an energy term.
 * Assembly runs once per matrix: cotangent weights and boundary rows give L, lumped areas weight
 * it, and the product K depends on rest positions alone. The term then applies that K to x, y and
 * z separately, so the energy is quadratic, the gradient linear and the Hessian the same at every
 * x. Evaluation reads the matrix through a reference, without copying or changing it.
 */
#include "shells/quadratic_bending.hpp"

#include <vector>

#include <Eigen/Geometry>

#include "core/accumulator_access.hpp"

namespace quoril::shells {

Eigen::SparseMatrix<double> build_quadratic_bending_matrix(const ShellTopology& topology, const RowMatX3d& X,
                                                           double thickness, double mu, double lambda) {
    using Triplet = Eigen::Triplet<double, int>;
    const auto n = static_cast<int>(X.rows());
    const std::int32_t T = topology.triangle_count;
    std::vector<Triplet> triplets;
    // An upper bound: a triangle emits 12 triplets and a boundary edge 6.
    triplets.reserve(static_cast<std::size_t>(12) * static_cast<std::size_t>(T + topology.boundary_edge_count));
    Eigen::VectorXd m = Eigen::VectorXd::Zero(n);
    auto x = [&](std::int32_t v) -> Eigen::Vector3d { return X.row(v).transpose(); };

    for (std::int32_t t = 0; t < T; ++t) {
        const std::int32_t i[3] = {topology.triangles(t, 0), topology.triangles(t, 1), topology.triangles(t, 2)};
        const double area = 0.5 * (x(i[1]) - x(i[0])).cross(x(i[2]) - x(i[0])).norm();
        for (int c = 0; c < 3; ++c) m[i[c]] += area / 3.0;
        for (int k = 1; k <= 3; ++k) {
            const std::int32_t a = i[k - 1], b = i[k % 3], c = i[(k + 1) % 3];
            const Eigen::Vector3d p = x(a) - x(c), q = x(b) - x(c);
            // Half the cotangent of the angle at c, the corner opposite edge ab. With corners
            // (0,0), (1,0), (0,1) each leg faces 45 degrees and gets 0.5, while the hypotenuse
            // faces the right angle and gets 0. A zero-area triangle would divide by zero here.
            const double w = 0.5 * p.dot(q) / p.cross(q).norm();
            triplets.emplace_back(a, b, w);
            // Subtracting w on the diagonal keeps every row sum at zero, so translations cost no
            // energy.
            triplets.emplace_back(a, a, -w);
            triplets.emplace_back(b, a, w);
            triplets.emplace_back(b, b, -w);
        }
    }

    // Boundary rows: half the edge length times the outward normal
    // derivative on the adjacent triangle, so affine functions of a flat
    // rest mesh are annihilated at boundary vertices too.
    for (std::int32_t e = 0; e < topology.edge_count; ++e) {
        if (!topology.boundary_edge[e]) continue;
        const std::int32_t q0 = topology.edges(e, 0), q1 = topology.edges(e, 1);
        const std::int32_t tri = topology.edge_triangles(e, 0);
        std::int32_t f = -1;
        for (int c = 0; c < 3; ++c) {
            const std::int32_t v = topology.triangles(tri, c);
            if (v != q0 && v != q1) f = v;
        }
        if (f < 0) continue;
        auto cot = [](const Eigen::Vector3d& u, const Eigen::Vector3d& v) { return u.dot(v) / u.cross(v).norm(); };
        const double cot0 = cot(x(f) - x(q0), x(q1) - x(q0));
        const double cot1 = cot(x(q0) - x(q1), x(f) - x(q1));
        // The gradient is constant on the triangle, so both ends get the same row. For q0 = (0,0),
        // q1 = (1,0), f = (0,1), cot0 is 0 and cot1 is 1; u = y then gives -0.5, half the unit
        // length times the outward slope -1.
        for (const std::int32_t M : {q0, q1}) {
            triplets.emplace_back(M, q1, 0.5 * cot0);
            triplets.emplace_back(M, q0, 0.5 * cot1);
            triplets.emplace_back(M, f, -0.5 * (cot0 + cot1));
        }
    }

    Eigen::SparseMatrix<double> L(n, n);
    // Duplicate entries are summed, which merges the contributions of neighbouring triangles and
    // boundary edges.
    L.setFromTriplets(triplets.begin(), triplets.end());
    Eigen::VectorXd minv(n);
    // A vertex in no triangle has zero mass; a zero inverse drops its row instead of producing
    // infinity.
    for (int v = 0; v < n; ++v) minv[v] = m[v] > 0.0 ? 1.0 / m[v] : 0.0;
    const Eigen::SparseMatrix<double> ML = minv.asDiagonal() * L;
    // The boundary rows make L unsymmetric, so the transpose matters: it is what makes K
    // symmetric.
    Eigen::SparseMatrix<double> K = Eigen::SparseMatrix<double>(L.transpose()) * ML;
    K *= (2.0 * mu + lambda) * thickness * thickness * thickness / 12.0;
    K.makeCompressed();
    return K;
}

ShellQuadraticBendingTerm::ShellQuadraticBendingTerm(const Eigen::SparseMatrix<double>& matrix_,
                                                     std::int32_t position_offset_)
    : position_offset(position_offset_), matrix(matrix_), vertex_count(matrix_.rows()) {}

namespace {

// y = K u_c for coordinate c, u_c gathered from x with stride 3.
void apply_coordinate(const Eigen::SparseMatrix<double>& K, const Eigen::VectorXd& x, std::int32_t offset, int c,
                      Eigen::VectorXd& u, Eigen::VectorXd& y) {
    // u and y must already hold n entries; y is overwritten, not accumulated.
    const Eigen::Index n = K.rows();
    for (Eigen::Index k = 0; k < n; ++k) u[k] = x[offset + 3 * k + c];
    y.setZero();
    for (int col = 0; col < K.outerSize(); ++col)
        for (Eigen::SparseMatrix<double>::InnerIterator it(K, col); it; ++it) y[it.row()] += it.value() * u[col];
}

}  // namespace

double ShellQuadraticBendingTerm::energy(const Eigen::VectorXd& x) {
    if (vertex_count == 0) return 0.0;
    Eigen::VectorXd u(vertex_count), y(vertex_count);
    double e = 0.0;
    for (int c = 0; c < 3; ++c) {
        apply_coordinate(matrix, x, position_offset, c, u, y);
        e += 0.5 * u.dot(y);
    }
    return e;
}

// K u is the full derivative of 0.5 u^T K u only because K is symmetric. The result is added to g,
// leaving what it already holds.
void ShellQuadraticBendingTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    if (vertex_count == 0) return;
    Eigen::VectorXd u(vertex_count), y(vertex_count);
    for (int c = 0; c < 3; ++c) {
        apply_coordinate(matrix, x, position_offset, c, u, y);
        for (Eigen::Index k = 0; k < vertex_count; ++k) g[position_offset + 3 * k + c] += y[k];
    }
}

std::int64_t ShellQuadraticBendingTerm::hessian_nnz_estimate() const { return matrix.nonZeros(); }

void ShellQuadraticBendingTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name());
    const std::int64_t start = acc.reserve_hessian_blocks(matrix.nonZeros());
    // Blocks are indexed by vertex and position_offset by scalar, so the offset must be a multiple
    // of 3.
    const std::int32_t p = position_offset / 3;
    std::int64_t j = start;
    for (int col = 0; col < matrix.outerSize(); ++col) {
        for (Eigen::SparseMatrix<double>::InnerIterator it(matrix, col); it; ++it, ++j) {
            auto& blk = acc.blocks[static_cast<std::size_t>(j)];
            blk.row = p + static_cast<std::int32_t>(it.row());
            blk.col = p + col;
            blk.values.fill(0.0);
            // Coordinates do not couple, so each entry of K becomes that value times the 3x3
            // identity. Both triangles of K are written, one block per stored entry, which fills
            // the reserved range exactly.
            blk.values[0] = blk.values[4] = blk.values[8] = it.value();
        }
    }
}

std::unique_ptr<ShellQuadraticBendingTerm> make_shell_quadratic_bending_term(
    const Eigen::SparseMatrix<double>& matrix, std::int32_t position_offset) {
    return std::make_unique<ShellQuadraticBendingTerm>(matrix, position_offset);
}

}  // namespace quoril::shells
