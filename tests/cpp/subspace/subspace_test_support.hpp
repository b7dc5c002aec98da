#pragma once
// Shared fixtures of the subspace tests: bases over small meshes, worlds that
// step, temporary files and a NumPy oracle run through python3.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/block_accumulator.hpp"
#include "core/simulator_factory.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"
#include "subspace/basis.hpp"
#include "subspace/subspace_api.hpp"

namespace quoril::test {

// The push of a handles term at dof offset 24 of a two-handle state: the four
// 12 x 12 blocks of expected at block rows and columns 2 and 3, row by row.
inline void expect_two_handle_blocks(const BlockAccumulator12& acc, const Eigen::MatrixXd& expected) {
    ASSERT_EQ(acc.count, 4);
    const std::vector<std::pair<int, int>> positions = {{2, 2}, {2, 3}, {3, 2}, {3, 3}};
    for (std::size_t k = 0; k < 4; ++k) {
        const HessianBlock12& b = acc.blocks[k];
        EXPECT_EQ(b.row, positions[k].first);
        EXPECT_EQ(b.col, positions[k].second);
        const int I = b.row - 2, J = b.col - 2;
        for (int t = 0; t < 12; ++t)
            for (int c = 0; c < 12; ++c)
                EXPECT_EQ(b.values[static_cast<std::size_t>(12 * t + c)], expected(12 * I + t, 12 * J + c));
    }
}

// Three columns moving every node along x, y and z.
inline Basis translation_basis(const RowMatX3d& rest) {
    const Eigen::Index n = rest.rows();
    Basis b;
    b.num_nodes = static_cast<std::int32_t>(n);
    b.r_modal = 3;
    b.x0.resize(3 * n);
    b.B = Eigen::MatrixXd::Zero(3 * n, 3);
    for (Eigen::Index j = 0; j < n; ++j) {
        for (int c = 0; c < 3; ++c) {
            b.x0[3 * j + c] = rest(j, c);
            b.B(3 * j + c, c) = 1.0;
        }
    }
    b.basis_kind = "modal";
    return b;
}

// K affine handles: B[3i+c, 12k+3j+c] = w_k(i) aug_j(i), aug = (1, x, y, z),
// with weights that vary over nodes and sum to 1 at every node.
inline Basis handles_basis(const RowMatX3d& rest, int K) {
    const Eigen::Index n = rest.rows();
    Basis b;
    b.num_nodes = static_cast<std::int32_t>(n);
    b.num_handles = K;
    b.x0.resize(3 * n);
    b.B = Eigen::MatrixXd::Zero(3 * n, 12 * K);
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::VectorXd w(K);
        for (int k = 0; k < K; ++k) w[k] = 1.0 + static_cast<double>((i + k) % 3);
        w /= w.sum();
        const double aug[4] = {1.0, rest(i, 0), rest(i, 1), rest(i, 2)};
        for (int c = 0; c < 3; ++c) {
            b.x0[3 * i + c] = rest(i, c);
            for (int k = 0; k < K; ++k)
                for (int j = 0; j < 4; ++j) b.B(3 * i + c, 12 * k + 3 * j + c) = w[k] * aug[j];
        }
    }
    b.basis_kind = "handles";
    return b;
}

// A basis of r columns of smooth, distinct values over the mesh.
inline Basis modal_basis(const RowMatX3d& rest, int r) {
    const Eigen::Index n = rest.rows();
    Basis b = translation_basis(rest);
    b.r_modal = r;
    b.B.resize(3 * n, r);
    for (Eigen::Index i = 0; i < 3 * n; ++i)
        for (int j = 0; j < r; ++j) b.B(i, j) = std::sin(0.7 * static_cast<double>(i) + 1.3 * j) + (i % 3 == j % 3);
    return b;
}

// Handles whose weights vary irregularly from node to node, so the 12 K
// columns stay independent on a mesh of at least 4 K nodes.
inline Basis generic_handles_basis(const RowMatX3d& rest, int K) {
    Basis b = handles_basis(rest, K);
    for (Eigen::Index i = 0; i < rest.rows(); ++i) {
        const double aug[4] = {1.0, rest(i, 0), rest(i, 1), rest(i, 2)};
        for (int k = 0; k < K; ++k) {
            const double s = std::sin(1.1 * static_cast<double>(i) + 2.3 * k + 0.3);
            for (int j = 0; j < 4; ++j)
                for (int c = 0; c < 3; ++c) b.B(3 * i + c, 12 * k + 3 * j + c) = (1.0 + s * s) * aug[j];
        }
    }
    return b;
}

// Attaches `basis` to a new linear solid as the adders do, without their
// rank check: layout and operator tests use bases wider than their small
// meshes can carry with full rank, and never step.
template <class Mesh, class Material>
Entity add_body_any_rank(World& world, const Mesh& mesh, const Material& material, double density, Basis basis,
                         bool project_positive_definite = true) {
    Entity e;
    if constexpr (std::is_same_v<Mesh, HexMesh>)
        e = fem::add_hex_solid(world, mesh, material, density);
    else
        e = fem::add_tet_solid(world, mesh, material, density);
    subspace::emplace_subspace_owned(world, e);
    subspace::emplace_reduced_state(world, e, ReducedState{Eigen::VectorXd::Zero(basis.reduced_size())});
    subspace::emplace_subspace_body(world, e, SubspaceBody{std::move(basis), project_positive_definite});
    return e;
}

inline WorldConfig gravity_config(TimeStepping scheme = TimeStepping::BackwardEuler) {
    WorldConfig config;
    config.timestep = 0.01;
    config.gravity = {0.5, -1.0, -9.81};
    config.time_stepping = scheme;
    return config;
}

// A path in the system's temporary directory, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& stem) {
        static int counter = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("quoril_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                    .string();
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs a Python script with python3; its exit status (0 = success).
inline int run_python(const std::string& script) {
    TempFile file("script.py");
    {
        std::ofstream out(file.path());
        out << script;
    }
    const std::string cmd = "python3 '" + file.path() + "' 1>&2";
    return std::system(cmd.c_str());
}

inline bool numpy_available() {
    static const bool ok = std::system("python3 -c 'import numpy' >/dev/null 2>&1") == 0;
    return ok;
}

}  // namespace quoril::test
