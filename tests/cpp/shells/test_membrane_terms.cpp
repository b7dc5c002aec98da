/*
 * Tests the assembled membrane energy terms of both material models on small grid shells. A mesh
 * is added to a World, the rest data is extracted from its registry, and a term is built from the
 * first membrane group; states are then packed behind a prefix that belongs to no shell, so
 * indexing errors show up. Energies are compared with closed forms, derivatives with finite
 * differences, and Hessian blocks through a recording assembler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "shell_term_test_support.hpp"
#include "shells/membrane_terms.hpp"

namespace quoril::shells {
namespace {

using namespace test;

// Counted in scalars, while Hessian blocks count nodes, so it has to be a multiple of 3; the
// layout test converts it with kOffset / 3 = 1.
constexpr std::int32_t kOffset = 3;  // one foreign node before the shells

struct Fixture {
    World world = make_shell_world();
    ShellHost host;
    // The shell has to be in the registry before the host is extracted, since the host is filled
    // from it. With the default n = 2 the grid has 8 triangles. The thickness of 0.01 returns as a
    // factor in the closed-form energy check.
    Fixture(MembraneModel model, bool curved, int n = 2) {
        const auto m = grid_mesh(n, curved);
        ShellConfig c;
        c.membrane_model = model;
        c.thickness = 0.01;
        add_shell(world, m.V, m.F, c);
        host = extract_shell_host(world.registry);
    }
    std::unique_ptr<EnergyTerm> term(bool project) const {
        return make_shell_membrane_term(project, host.membrane_groups.at(0), host.vertex_count(), kOffset);
    }
    // Eigen's Random draws from std::rand, so seeding right before it makes the state depend on
    // the arguments alone. Coordinates move by at most noise in absolute terms, and noise = 0
    // gives the rest positions.
    Eigen::VectorXd state(double noise, unsigned seed = 1) const {
        std::srand(seed);
        RowMatX3d x = host.rest_positions;
        x.array() += noise * RowMatX3d::Random(x.rows(), 3).array();
        return pack_state(kOffset, x);
    }
};

struct ModelCase {
    MembraneModel model;
    const char* name;
};
const ModelCase kModels[] = {{MembraneModel::Koiter, "shell_membrane_koiter"},
                             {MembraneModel::NeoHookean, "shell_membrane_neohookean"}};

TEST(MembraneTerms, GradientAndExactHessianMatchCentralDifferences) {
    for (const ModelCase& mc : kModels)
        for (bool curved : {false, true}) {
            SCOPED_TRACE(std::string(mc.name) + (curved ? " curved" : " flat"));
            Fixture f(mc.model, curved);
            // Unprojected, because a clamped Hessian is no longer the derivative of the gradient
            // and could not match the differences.
            auto term = f.term(false);
            EXPECT_EQ(term->name(), mc.name);
            const Eigen::VectorXd x = f.state(0.08);
            const Eigen::VectorXd g = term_gradient(*term, x);
            EXPECT_LT(relative_error(g, fd_gradient(*term, x, 1e-6)), 1e-6);
            // Exactly zero, not just small: the term must not write to the node in front of the
            // shell.
            EXPECT_EQ(g.head(kOffset).norm(), 0.0);
            const Eigen::MatrixXd H = term_hessian(*term, x);
            EXPECT_LT(relative_error(H, fd_hessian(*term, x, 1e-6)), 1e-5);
            EXPECT_LT(relative_error(H, H.transpose()), 1e-14);
        }
}

TEST(MembraneTerms, ProjectedHessianIsPositiveSemidefinite) {
    for (const ModelCase& mc : kModels) {
        SCOPED_TRACE(mc.name);
        Fixture f(mc.model, true);
        auto exact = f.term(false);
        auto projected = f.term(true);
        // Compressed to 80 %: the Koiter flip mode goes negative.
        Eigen::VectorXd x = f.state(0.03, 7);
        // Scales the shell's entries only and leaves the foreign prefix as it is.
        x.tail(x.size() - kOffset) *= 0.8;
        const Eigen::MatrixXd Hp = term_hessian(*projected, x);
        EXPECT_GE(min_eigenvalue(Hp), -1e-9 * Hp.norm());
        // Shows that the compressed state really is indefinite without projection. Otherwise the
        // check above could pass with a projection that does nothing.
        if (mc.model == MembraneModel::Koiter) {
            const Eigen::MatrixXd He = term_hessian(*exact, x);
            EXPECT_LT(min_eigenvalue(He), -1e-6 * He.norm());
        }
    }
}

TEST(MembraneTerms, RigidMotionsAndReflectionsCarryNoEnergy) {
    for (const ModelCase& mc : kModels)
        for (bool curved : {false, true}) {
            Fixture f(mc.model, curved);
            auto term = f.term(true);
            const Eigen::Matrix3d R =
                Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
            const Eigen::Vector3d t(0.3, -2.0, 5.0);
            // A mirrored sheet keeps all its edge lengths, and a membrane energy depends only on
            // in-plane lengths and angles, so the reflection must cost nothing either. The
            // rotation and shift are applied after the mirror.
            for (double mirror : {1.0, -1.0}) {
                RowMatX3d x = f.host.rest_positions;
                x.col(0) *= mirror;
                for (Eigen::Index v = 0; v < x.rows(); ++v) x.row(v) = (R * x.row(v).transpose() + t).transpose();
                const Eigen::VectorXd s = pack_state(kOffset, x);
                EXPECT_NEAR(term->energy(s), 0.0, 1e-12);
                EXPECT_LT(term_gradient(*term, s).norm(), 1e-8);
            }
        }
}

TEST(MembraneTerms, UniformStretchMatchesClosedForm) {
    for (const ModelCase& mc : kModels) {
        Fixture f(mc.model, false);
        auto term = f.term(true);
        const double k = 1.2;
        const Eigen::VectorXd x = pack_state(kOffset, RowMatX3d(k * f.host.rest_positions));
        const double mu = f.host.membrane_groups[0].rest[0].mu, lambda = f.host.membrane_groups[0].rest[0].lambda;
        // A flat sheet scaled by k has s1 = s2 = k. With k = 1.2, k^2 - 1 = 0.44, so Koiter gives
        // 0.0968 (mu + lambda). Neo-Hookean gives mu / 2 * (2.88 + 0.4823 - 3), about 0.181 mu,
        // where k^-4 is the squared thickness stretch that preserves volume.
        const double W = mc.model == MembraneModel::Koiter
                             ? mu / 2 * std::pow(k * k - 1, 2) + lambda / 2 * std::pow(k * k - 1, 2)
                             : mu / 2 * (2 * k * k + std::pow(k, -4) - 3);
        // Energy density times rest area 1 times thickness 0.01.
        EXPECT_NEAR(term->energy(x), W * 1.0 * 0.01, 1e-9 * W);
    }
}

TEST(MembraneTerms, CollapsedTriangleNeoHookeanIsInfinite) {
    Fixture f(MembraneModel::NeoHookean, false, 1);
    auto term = f.term(true);
    RowMatX3d x = f.host.rest_positions;
    // With zero area the inverse-area part of the Neo-Hookean density diverges, whereas the Koiter
    // density is a polynomial and stays finite. Both fixtures use the same flat n = 1 grid, so
    // this x fits the second one too.
    x.col(1).setZero();  // every triangle flattened onto a segment
    EXPECT_TRUE(std::isinf(term->energy(pack_state(kOffset, x))));
    Fixture k(MembraneModel::Koiter, false, 1);
    EXPECT_TRUE(std::isfinite(k.term(true)->energy(pack_state(kOffset, x))));
}

TEST(MembraneTerms, HessianLayoutAndErrors) {
    Fixture f(MembraneModel::Koiter, false);
    auto term = f.term(true);
    // Eight triangles with 3 x 3 vertex pairs give 72 blocks. Shared vertex pairs are not merged,
    // as the recorded count below confirms.
    EXPECT_EQ(term->hessian_nnz_estimate(), 9 * 8);
    EXPECT_EQ(term->capability_flag(), 1);
    EXPECT_EQ(term->max_step(f.state(0), f.state(0), 0.7), 0.7);
    RecordingAssembler a;
    term->hessian(f.state(0.01), a);
    EXPECT_EQ(a.acc3.count, 72);
    const auto tri = f.host.membrane_groups[0].triangles.row(1);
    // Nine blocks per triangle, stored row by row: 9 skips triangle 0, and 5 = 3 * 1 + 2 is local
    // row 1, column 2 of triangle 1. Both indices are shifted by the one foreign node.
    EXPECT_EQ(a.acc3.blocks[9 + 5].row, kOffset / 3 + tri[1]);
    EXPECT_EQ(a.acc3.blocks[9 + 5].col, kOffset / 3 + tri[2]);

    // Set up so that it offers no 3x3 accumulator, which the term must report by name and not skip
    // silently.
    RecordingAssembler none(false, true);
    try {
        term->hessian(f.state(0), none);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "EnergyTerm 'shell_membrane_koiter' wants a BlockSize=3 accumulator but "
                                         "the active Assembler doesn't expose one");
    }
    ShellMembraneGroup bad;
    // One past the highest enumerator, NeoHookean = 1; the factory must refuse it and not fall
    // back to a model.
    bad.model = 2;
    try {
        (void)make_shell_membrane_term(true, bad, 0, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "shells: unknown MembraneModel");
    }
}

TEST(MembraneTerms, SameResultOnOneAndEightThreads) {
    // A 12 x 12 grid gives 288 triangles, enough to be divided among eight threads.
    Fixture f(MembraneModel::NeoHookean, true, 12);
    auto term = f.term(true);
    const Eigen::VectorXd x = f.state(0.01, 3);
    expect_thread_independent(*term, x);
}

}  // namespace
}  // namespace quoril::shells
