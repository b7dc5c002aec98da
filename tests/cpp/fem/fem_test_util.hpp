#pragma once
// Shared fixtures of the FEM tests: worlds without a simulator, small meshes
// and materials. Test files that lean on them sit in quoril::test.

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/block_spmat_assembler.hpp"
#include "core/energy_term.hpp"
#include "core/material_model.hpp"
#include "core/world.hpp"
#include "geometry/mesh.hpp"
#include "test_support/finite_difference.hpp"
#include "test_support/term_gradient.hpp"

namespace quoril::test {

// A world whose factory builds nothing; for tests that never step.
inline World make_bare_world(WorldConfig config = {}) {
    return World(config, [](Registry&, const WorldConfig&) -> std::unique_ptr<Simulator> {
        throw std::runtime_error("test world: no simulator");
    });
}

inline HexMesh unit_cube_hex() {
    HexMesh m;
    m.vertices.resize(8, 3);
    m.vertices << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1;
    m.hexes.resize(1, 8);
    m.hexes << 0, 1, 2, 3, 4, 5, 6, 7;
    return m;
}

inline TetMesh unit_tet() {
    TetMesh m;
    m.vertices.resize(4, 3);
    m.vertices << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    m.tets.resize(1, 4);
    m.tets << 0, 1, 2, 3;
    return m;
}

// Two unit hexes side by side along x, sharing the face x = 1.
inline HexMesh two_hexes() {
    return make_beam_hex_mesh(Eigen::Vector3d(2, 1, 1), Eigen::Vector3i(2, 1, 1));
}

inline StableNeoHookean snh(double mu = 1e4, double lam = 4e4) { return StableNeoHookean(LameParams{mu, lam}); }

// Runs f and expects an exception of type E whose message is exactly msg.
template <class E, class F>
void expect_throw_message(F&& f, const std::string& msg) {
    try {
        f();
        ADD_FAILURE() << "expected an exception: " << msg;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), msg);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, message: " << e.what();
    }
}

// The term's Hessian at x written out densely from the blocks it pushes
// (n scalar DOFs); also checks the push count against the estimate.
inline Eigen::MatrixXd dense_hessian(EnergyTerm& term, const Eigen::VectorXd& x) {
    BlockSpMatAssembler assembler;
    const std::int64_t estimate = term.hessian_nnz_estimate();
    assembler.begin(estimate);
    term.hessian(x, assembler);
    const BlockAccumulator3& acc = *assembler.accumulator3();
    EXPECT_EQ(acc.count, estimate);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(x.size(), x.size());
    for (std::int64_t k = 0; k < acc.count; ++k) {
        const auto& b = acc.blocks[static_cast<std::size_t>(k)];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) H(3 * b.row + r, 3 * b.col + c) += b.values[static_cast<std::size_t>(3 * r + c)];
    }
    return H;
}

// Central differences of the energy (gradient) and of the gradient (Hessian).
inline Eigen::VectorXd fd_gradient(EnergyTerm& term, const Eigen::VectorXd& x, double h) {
    return quoril::test::fd_gradient([&](const Eigen::VectorXd& y) { return term.energy(y); }, x, h);
}

inline Eigen::MatrixXd fd_hessian(EnergyTerm& term, const Eigen::VectorXd& x, double h) {
    return quoril::test::fd_jacobian([&](const Eigen::VectorXd& y) { return term_gradient(term, y); }, x, h);
}

}  // namespace quoril::test
