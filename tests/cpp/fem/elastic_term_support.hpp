#pragma once
// Small structured meshes of every element kind with hand-built per-element
// quadrature records, for the elastic-term tests and benchmarks. The records
// are computed here from the reference shape gradients and the kinds' rules,
// independently of the solid extraction.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <memory>
#include <string>

#include "core/assembler.hpp"
#include "core/material_model.hpp"
#include "fem/elastic_element_data.hpp"
#include "geometry/quadrature.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril::test {

using RowMatX3 = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

struct TestMesh {
    RowMatX3 rest;                   // N x 3
    std::vector<std::int32_t> conn;  // m rows of n node ids
    std::vector<bool> boundary;      // per node: on the box boundary (or in no element)
    std::int32_t n = 0;              // nodes per element
    std::int32_t elements() const { return n == 0 ? 0 : std::int32_t(conn.size()) / n; }
    std::int32_t nodes() const { return std::int32_t(rest.rows()); }
};

// Reference-space rule of a kind: per point the n x 3 reference gradients and
// the weight.
template <int N>
struct ReferencePoint {
    Eigen::Matrix<double, N, 3> dN;
    double weight;
};

template <SolidDiscretization K>
std::vector<ReferencePoint<ElementKindTraits<K>::n>> reference_rule() {
    constexpr int n = ElementKindTraits<K>::n;
    std::vector<ReferencePoint<n>> out;
    if constexpr (K == SolidDiscretization::hex_q1) {
        for (const QuadraturePoint& p : gauss_legendre_2x2x2())
            out.push_back({hex_q1_shape_gradients(p.xi, p.eta, p.zeta), p.weight});
    } else if constexpr (K == SolidDiscretization::tet_p1) {
        out.push_back({tet_p1_shape_gradients(), 1.0 / 6.0});
    } else if constexpr (K == SolidDiscretization::tet_p2) {
        const double a = 0.1381966011250105, b = 0.5854101966249684;
        const double pts[4][3] = {{a, a, a}, {b, a, a}, {a, b, a}, {a, a, b}};
        for (const auto& p : pts) out.push_back({tet_p2_shape_gradients(p[0], p[1], p[2]), 1.0 / 24.0});
    } else if constexpr (K == SolidDiscretization::hex_q2_serendipity) {
        for (const QuadraturePoint& p : gauss_legendre_3x3x3())
            out.push_back({hex_q2_serendipity_shape_gradients(p.xi, p.eta, p.zeta), p.weight});
    } else {
        for (const QuadraturePoint& p : gauss_legendre_3x3x3())
            out.push_back({hex_q2_shape_gradients(p.xi, p.eta, p.zeta), p.weight});
    }
    return out;
}

namespace detail {

inline void perturb(RowMatX3& X, const std::vector<bool>& boundary, double amount, unsigned seed) {
    if (amount == 0.0) return;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-amount, amount);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        if (boundary[std::size_t(i)]) continue;
        for (int k = 0; k < 3; ++k) X(i, k) += u(rng);
    }
}

// Lattice of (a+1)(b+1)(c+1) points with spacing h; boundary flags.
inline void lattice(int a, int b, int c, double h, RowMatX3& X, std::vector<bool>& boundary) {
    X.resize((a + 1) * (b + 1) * (c + 1), 3);
    boundary.assign(std::size_t(X.rows()), false);
    for (int k = 0; k <= c; ++k)
        for (int j = 0; j <= b; ++j)
            for (int i = 0; i <= a; ++i) {
                const int id = (k * (b + 1) + j) * (a + 1) + i;
                X.row(id) << i * h, j * h, k * h;
                boundary[std::size_t(id)] = i == 0 || j == 0 || k == 0 || i == a || j == b || k == c;
            }
}

}  // namespace detail

// A box of nx x ny x nz cells of edge 1 in the element kind; interior nodes
// moved by up to `distortion` in each coordinate (boundary nodes stay on the
// box, so affine fields are reproduced exactly by every kind).
template <SolidDiscretization K>
TestMesh make_box_mesh(int nx, int ny, int nz, double distortion = 0.0, unsigned seed = 7) {
    TestMesh mesh;
    mesh.n = ElementKindTraits<K>::n;
    if constexpr (K == SolidDiscretization::hex_q1 || K == SolidDiscretization::tet_p1 ||
                  K == SolidDiscretization::tet_p2) {
        detail::lattice(nx, ny, nz, 1.0, mesh.rest, mesh.boundary);
        auto id = [&](int i, int j, int k) { return (k * (ny + 1) + j) * (nx + 1) + i; };
        std::vector<std::array<std::int32_t, 4>> tets;
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const std::int32_t c[8] = {id(i, j, k),         id(i + 1, j, k),         id(i + 1, j + 1, k),
                                               id(i, j + 1, k),     id(i, j, k + 1),         id(i + 1, j, k + 1),
                                               id(i + 1, j + 1, k + 1), id(i, j + 1, k + 1)};
                    if constexpr (K == SolidDiscretization::hex_q1) {
                        mesh.conn.insert(mesh.conn.end(), c, c + 8);
                    } else {
                        const int split[6][4] = {{0, 1, 2, 6}, {0, 2, 3, 6}, {0, 3, 7, 6},
                                                 {0, 7, 4, 6}, {0, 4, 5, 6}, {0, 5, 1, 6}};
                        for (const auto& s : split) tets.push_back({c[s[0]], c[s[1]], c[s[2]], c[s[3]]});
                    }
                }
        // Positive orientation.
        for (auto& t : tets) {
            Eigen::Matrix3d E;
            for (int a = 0; a < 3; ++a) E.col(a) = (mesh.rest.row(t[a + 1]) - mesh.rest.row(t[0])).transpose();
            if (E.determinant() < 0) std::swap(t[1], t[2]);
        }
        if constexpr (K == SolidDiscretization::tet_p1) {
            for (const auto& t : tets) mesh.conn.insert(mesh.conn.end(), t.begin(), t.end());
        } else if constexpr (K == SolidDiscretization::tet_p2) {
            std::map<std::pair<int, int>, std::int32_t> mid;
            std::vector<Eigen::RowVector3d> extra;
            std::vector<bool> extra_boundary;
            const std::int32_t base = std::int32_t(mesh.rest.rows());
            for (const auto& t : tets) {
                std::int32_t row[10] = {t[0], t[1], t[2], t[3]};
                for (int m = 0; m < 6; ++m) {
                    const int a = t[tet_p2_edge_nodes[m][0]], b = t[tet_p2_edge_nodes[m][1]];
                    const auto key = std::make_pair(std::min(a, b), std::max(a, b));
                    auto it = mid.find(key);
                    if (it == mid.end()) {
                        it = mid.emplace(key, base + std::int32_t(extra.size())).first;
                        extra.push_back(0.5 * (mesh.rest.row(a) + mesh.rest.row(b)));
                        extra_boundary.push_back(mesh.boundary[std::size_t(a)] && mesh.boundary[std::size_t(b)]);
                    }
                    row[4 + m] = it->second;
                }
                mesh.conn.insert(mesh.conn.end(), row, row + 10);
            }
            mesh.rest.conservativeResize(base + Eigen::Index(extra.size()), 3);
            for (std::size_t e = 0; e < extra.size(); ++e) {
                mesh.rest.row(base + Eigen::Index(e)) = extra[e];
                // A midpoint of two boundary nodes may still be interior (a
                // face diagonal through the box); test its position.
                const Eigen::RowVector3d p = extra[e];
                const bool on = p.x() < 1e-12 || p.y() < 1e-12 || p.z() < 1e-12 || p.x() > nx - 1e-12 ||
                                p.y() > ny - 1e-12 || p.z() > nz - 1e-12;
                mesh.boundary.push_back(on);
            }
        }
    } else {
        // Quadratic hexes on a lattice of half spacing.
        detail::lattice(2 * nx, 2 * ny, 2 * nz, 0.5, mesh.rest, mesh.boundary);
        auto id = [&](int i, int j, int k) { return (k * (2 * ny + 1) + j) * (2 * nx + 1) + i; };
        std::vector<bool> used(std::size_t(mesh.rest.rows()), false);
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                    for (int a = 0; a < mesh.n; ++a) {
                        const auto& r = hex_reference_nodes[std::size_t(a)];
                        const std::int32_t v = id(2 * i + 1 + int(r[0]), 2 * j + 1 + int(r[1]), 2 * k + 1 + int(r[2]));
                        mesh.conn.push_back(v);
                        used[std::size_t(v)] = true;
                    }
        // Lattice points no element uses count as boundary (never moved).
        for (std::size_t v = 0; v < used.size(); ++v)
            if (!used[v]) mesh.boundary[v] = true;
    }
    detail::perturb(mesh.rest, mesh.boundary, distortion, seed);
    return mesh;
}

// Records of every element: physical gradients dN/dX = dN/dxi J^-1 and
// weight times det J at each point, params(e, q) as material.
template <SolidDiscretization K, class P>
std::vector<ElasticElementData<ElementKindTraits<K>::n, ElementKindTraits<K>::Q, P>> make_element_data(
    const TestMesh& mesh, const std::function<P(int, int)>& params) {
    constexpr int n = ElementKindTraits<K>::n;
    constexpr int Q = ElementKindTraits<K>::Q;
    const auto rule = reference_rule<K>();
    std::vector<ElasticElementData<n, Q, P>> out(std::size_t(mesh.elements()));
    for (int e = 0; e < mesh.elements(); ++e) {
        Eigen::Matrix<double, n, 3> X;
        for (int a = 0; a < n; ++a) X.row(a) = mesh.rest.row(mesh.conn[std::size_t(e * n + a)]);
        for (int q = 0; q < Q; ++q) {
            const Eigen::Matrix3d J = X.transpose() * rule[std::size_t(q)].dN;
            const double detJ = J.determinant();
            if (!(detJ > 0)) throw std::runtime_error("test mesh: degenerate element");
            out[std::size_t(e)].grad(q) = rule[std::size_t(q)].dN * J.inverse();
            out[std::size_t(e)].w_detJ[q] = rule[std::size_t(q)].weight * detJ;
            out[std::size_t(e)].params[q] = params(e, q);
        }
    }
    return out;
}

// Random graded parameters: mu in [1, 2], lam in [1, 3]; Fung adds
// mu1 in [0.3, 0.8] and gamma in [0.5, 1.5].
template <class P>
std::function<P(int, int)> random_params(unsigned seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng](int, int) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if constexpr (std::is_same_v<P, FungParams>) {
            FungParams p;
            p.mu0 = 1.0 + u(*rng);
            p.lam = 1.0 + 2.0 * u(*rng);
            p.mu1 = 0.3 + 0.5 * u(*rng);
            p.gamma = 0.5 + u(*rng);
            return p;
        } else {
            return LameParams{1.0 + u(*rng), 1.0 + 2.0 * u(*rng)};
        }
    };
}

// An assembler with only a BlockSize=3 accumulator (or none).
class TestAssembler final : public Assembler {
public:
    explicit TestAssembler(bool with3 = true) : with3_(with3) {}
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t count) override {
        acc.reset();
        acc.grow_to(count);
    }
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<3, 3>* accumulator3() override { return with3_ ? &acc : nullptr; }

    // The dense sum of the reserved blocks (scalar index 3 row + r).
    Eigen::MatrixXd dense(Eigen::Index dofs) const {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(dofs, dofs);
        for (std::int64_t s = 0; s < acc.count; ++s) {
            const HessianBlock3& b = acc.blocks[std::size_t(s)];
            if (b.row < 0) continue;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) H(3 * b.row + r, 3 * b.col + c) += b.values[std::size_t(3 * r + c)];
        }
        return H;
    }

    BlockAccumulator<3, 3> acc;

private:
    bool with3_;
};

}  // namespace quoril::test

namespace quoril::test {

// One (element kind, material model) class of the family.
template <SolidDiscretization K, MaterialModel M>
struct TermCase {
    static constexpr SolidDiscretization kind = K;
    static constexpr MaterialModel model = M;
    static constexpr int n = ElementKindTraits<K>::n;
    static constexpr int Q = ElementKindTraits<K>::Q;
    using Params = typename MaterialModelTraits<M>::Params;
    using Data = ElasticElementDataOf<K, M>;
};

// A small distorted box per kind, with interior nodes.
template <SolidDiscretization K>
TestMesh small_mesh(unsigned seed = 7) {
    switch (K) {
        case SolidDiscretization::hex_q1: return make_box_mesh<K>(2, 2, 2, 0.12, seed);
        case SolidDiscretization::tet_p1: return make_box_mesh<K>(2, 2, 2, 0.12, seed);
        case SolidDiscretization::tet_p2: return make_box_mesh<K>(1, 1, 2, 0.05, seed);
        case SolidDiscretization::hex_q2_serendipity: return make_box_mesh<K>(2, 2, 2, 0.04, seed);
        case SolidDiscretization::hex_q2: return make_box_mesh<K>(1, 1, 2, 0.04, seed);
    }
    return {};
}

// rest A^T + t + noise, as a flat state of 3 DOFs per node.
inline Eigen::VectorXd deformed_state(const TestMesh& mesh, const Eigen::Matrix3d& A, const Eigen::Vector3d& t,
                                      double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-noise, noise);
    Eigen::VectorXd x(3 * mesh.nodes());
    for (int i = 0; i < mesh.nodes(); ++i) {
        const Eigen::Vector3d p = A * mesh.rest.row(i).transpose() + t;
        for (int k = 0; k < 3; ++k) x[3 * i + k] = p[k] + (noise > 0 ? u(rng) : 0.0);
    }
    return x;
}

inline Eigen::Matrix3d random_matrix(std::mt19937& rng, double scale) {
    std::uniform_real_distribution<double> u(-scale, scale);
    Eigen::Matrix3d M;
    for (int i = 0; i < 9; ++i) M.data()[i] = u(rng);
    return M;
}

inline Eigen::Matrix3d random_rotation(std::mt19937& rng) {
    std::normal_distribution<double> g;
    Eigen::Quaterniond q(g(rng), g(rng), g(rng), g(rng));
    return q.normalized().toRotationMatrix();
}

}  // namespace quoril::test
