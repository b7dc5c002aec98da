#pragma once
// Shared fixtures of the reduced elastic term tests: bodies of every material
// model, affine-handle and identity bases, and the dense matrix a term pushes.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "core/assembler.hpp"
#include "core/energy_term.hpp"
#include "fem/solid_api.hpp"
#include "subspace/subspace_api.hpp"
#include "subspace/subspace_module_support.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {

inline constexpr MaterialModel all_models[6] = {MaterialModel::StableNeoHookean, MaterialModel::Corotational,
                                                MaterialModel::StableFung,       MaterialModel::NeohookeanBW,
                                                MaterialModel::ARAP,             MaterialModel::QuadraticVolume};

inline std::string model_label(MaterialModel m) { return "model " + std::to_string(static_cast<int>(m)); }

inline constexpr LameParams test_lame{1e4, 4e4};
inline constexpr FungParams test_fung{1e4, 4e4, 2.0, 3e3};

// Calls fn(material object) for the model, with the test parameters.
template <class Fn>
decltype(auto) with_material(MaterialModel m, Fn&& fn) {
    switch (m) {
        case MaterialModel::StableNeoHookean: return fn(StableNeoHookean(test_lame));
        case MaterialModel::Corotational: return fn(Corotational(test_lame));
        case MaterialModel::StableFung: return fn(StableFung(test_fung));
        case MaterialModel::NeohookeanBW: return fn(NeohookeanBW(test_lame));
        case MaterialModel::ARAP: return fn(ARAP(test_lame));
        default: return fn(QuadraticVolume(test_lame));
    }
}

inline Entity add_body(World& w, const HexMesh& m, MaterialModel model, double density, Basis basis,
                       bool project = true) {
    return with_material(model, [&](const auto& mat) {
        return subspace::add_hex_body(w, m, mat, density, std::move(basis), project);
    });
}
inline Entity add_body(World& w, const TetMesh& m, MaterialModel model, double density, Basis basis,
                       bool project = true) {
    return with_material(model, [&](const auto& mat) {
        return subspace::add_tet_body(w, m, mat, density, std::move(basis), project);
    });
}

// The same without the adders' rank check (see add_body_any_rank).
template <class Mesh>
Entity add_body_any_rank(World& w, const Mesh& m, MaterialModel model, double density, Basis basis,
                         bool project = true) {
    return with_material(model, [&](const auto& mat) {
        return add_body_any_rank(w, m, mat, density, std::move(basis), project);
    });
}

// A plain FEM solid of linear elements with lumped mass.
inline Entity add_fem_body(World& w, const HexMesh& m, MaterialModel model, double density) {
    return with_material(model, [&](const auto& mat) {
        return fem::add_hex_solid(w, m, mat, density, ElementOrder::Linear, false);
    });
}
inline Entity add_fem_body(World& w, const TetMesh& m, MaterialModel model, double density) {
    return with_material(model, [&](const auto& mat) {
        return fem::add_tet_solid(w, m, mat, density, ElementOrder::Linear, false);
    });
}

inline const RowMatX3d& rest_of(const HexMesh& m) { return m.vertices; }
inline const RowMatX3d& rest_of(const TetMesh& m) { return m.vertices; }

// B = I, x0 = rest: z is the node displacement.
inline Basis identity_basis(const RowMatX3d& rest) {
    const Eigen::Index n = rest.rows();
    Basis b = translation_basis(rest);
    b.r_modal = static_cast<std::int32_t>(3 * n);
    b.B = Eigen::MatrixXd::Identity(3 * n, 3 * n);
    return b;
}

// K affine handles in the column order of a handles basis: coordinate
// 12k + 3j + c is A_k(c, j), aug = (X, Y, Z, 1), so the translation is last.
// weight(i, k) gives w_k at node i.
template <class Weight>
Basis affine_handles_basis(const RowMatX3d& rest, int K, Weight&& weight) {
    const Eigen::Index n = rest.rows();
    Basis b = translation_basis(rest);
    b.r_modal = 0;
    b.num_handles = K;
    b.B = Eigen::MatrixXd::Zero(3 * n, 12 * K);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double aug[4] = {rest(i, 0), rest(i, 1), rest(i, 2), 1.0};
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < 4; ++j)
                for (int c = 0; c < 3; ++c) b.B(3 * i + c, 12 * k + 3 * j + c) = weight(i, k) * aug[j];
    }
    b.basis_kind = "handles";
    return b;
}

// Weights that differ from node to node, so that handles can bend a body.
inline Basis varied_handles_basis(const RowMatX3d& rest, int K) {
    return affine_handles_basis(rest, K, [&](Eigen::Index i, int k) {
        return 0.3 + 0.5 * std::sin(0.9 * static_cast<double>(i) + 1.7 * k) * std::sin(0.9 * static_cast<double>(i) + 1.7 * k) +
               0.1 * rest(i, 0);
    });
}

// An assembler exposing the scalar and the 12-DOF accumulators.
class ReducedTestAssembler final : public Assembler {
public:
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {
        acc1.reset();
        acc12.reset();
    }
    void finalize(std::span<const std::uint8_t>) override {}
    BlockAccumulator<1, 1>* accumulator1() override { return &acc1; }
    BlockAccumulator<12, 12>* accumulator12() override { return &acc12; }

    BlockAccumulator1 acc1;
    BlockAccumulator12 acc12;
};

// The matrix the term pushes at x, as an x.size() square matrix; checks that
// the push count equals the estimate.
inline Eigen::MatrixXd reduced_dense_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    ReducedTestAssembler a;
    a.begin(0);
    term.hessian(x, a);
    EXPECT_EQ(a.acc1.count + a.acc12.count, term.hessian_nnz_estimate());
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(x.size(), x.size());
    for (std::int64_t k = 0; k < a.acc1.count; ++k) {
        const HessianBlock1& b = a.acc1.blocks[static_cast<std::size_t>(k)];
        H(b.row, b.col) += b.values[0];
    }
    for (std::int64_t k = 0; k < a.acc12.count; ++k) {
        const HessianBlock12& b = a.acc12.blocks[static_cast<std::size_t>(k)];
        for (int s = 0; s < 12; ++s)
            for (int t = 0; t < 12; ++t) H(12 * b.row + s, 12 * b.col + t) += b.values[static_cast<std::size_t>(12 * s + t)];
    }
    return H;
}

// One subspace body declared and initialised by its module, not stepped.
struct BuiltBody {
    World world;
    std::unique_ptr<BuiltModule> built;

    template <class Mesh>
    BuiltBody(const Mesh& mesh, MaterialModel model, Basis basis, bool project = true)
        : world(make_world(gravity_config())) {
        add_body_any_rank(world, mesh, model, 1000.0, std::move(basis), project);
        built = std::make_unique<BuiltModule>(world);
    }
    const SubspaceBodyRuntime& runtime() const { return *built->module.data().runtimes[0]; }
    SubspacePath path() const { return built->module.data().path[0]; }
};

inline HexMesh hex_fixture() { return two_hexes(); }
inline TetMesh tet_fixture() { return make_beam_tet_mesh(Eigen::Vector3d(1.0, 1.0, 1.0), Eigen::Vector3i(1, 1, 1)); }

}  // namespace quoril::test
