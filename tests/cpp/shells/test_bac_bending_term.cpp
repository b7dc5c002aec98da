/*
 * Checks the bending term assembled over a whole shell: its derivatives, the semidefinite
 * projection, invariance under rigid motion, the slot order of the pushed blocks, the step bound
 * and independence of the thread count. Fixture registers a grid as a shell, extracts the host
 * data and hands out terms and states that share the same offsets. Its states hold three scalars
 * that belong to no vertex, then the positions, then the director angles. The single-triangle test
 * builds its own world with offsets chosen by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "shell_term_test_support.hpp"
#include "shells/bac_bending_term.hpp"

namespace quoril::shells {
namespace {

using namespace test;

// Not zero, so a term that forgets its offset fails, and a multiple of three, so that kOffset / 3
// = 1 is a whole block index.
constexpr std::int32_t kOffset = 3;

// The shell has to be added before the host is extracted, and the director offset follows from the
// host's vertex count. For n = 2 there are 9 vertices, so alpha_offset = 3 + 27 = 30.
struct Fixture {
    World world = make_shell_world();
    ShellHost host;
    std::int32_t alpha_offset = 0;
    Fixture(bool curved, int n = 2) {
        const auto m = grid_mesh(n, curved);
        ShellConfig c;
        c.thickness = 0.02;
        add_shell(world, m.V, m.F, c);
        host = extract_shell_host(world.registry);
        alpha_offset = kOffset + 3 * host.vertex_count();
    }
    std::unique_ptr<EnergyTerm> term(bool project) const {
        return make_shell_bac_bending_term(project, *host.bac, kOffset, alpha_offset);
    }
    Eigen::VectorXd state(double noise, double angles, unsigned seed = 1) const {
        // Eigen's Random draws from std::rand, so seeding here makes each state repeatable.
        // Positions are drawn before angles, even when noise is 0, so the angles for a seed do not
        // depend on the noise level.
        std::srand(seed);
        RowMatX3d x = host.rest_positions;
        x.array() += noise * RowMatX3d::Random(x.rows(), 3).array();
        return pack_state(kOffset, x, angles * Eigen::VectorXd::Random(host.director_count()));
    }
};

TEST(BacBendingTerm, GradientAndExactHessianMatchCentralDifferences) {
    for (bool curved : {false, true}) {
        SCOPED_TRACE(curved ? "curved" : "flat");
        Fixture f(curved);
        auto term = f.term(false);
        const Eigen::VectorXd x = f.state(0.05, 0.2);
        const Eigen::VectorXd g = term_gradient(*term, x);
        EXPECT_LT(relative_error(g, fd_gradient(*term, x, 1e-6)), 1e-6);
        // The leading scalars belong to no vertex, so the term must leave their gradient exactly
        // zero.
        EXPECT_EQ(g.head(kOffset).norm(), 0.0);
        // Guards against an empty check: the directors have to take part in the energy at this
        // state.
        EXPECT_GT(g.tail(f.host.director_count()).norm(), 0.0);
        const Eigen::MatrixXd H = term_hessian(*term, x);
        EXPECT_LT(relative_error(H, fd_hessian(*term, x, 1e-6)), 1e-5);
        EXPECT_LT(relative_error(H, H.transpose()), 1e-12);
    }
}

TEST(BacBendingTerm, ProjectedHessianIsPositiveSemidefinite) {
    for (bool curved : {false, true}) {
        Fixture f(curved);
        auto term = f.term(true);
        for (unsigned seed : {1u, 2u, 3u}) {
            const Eigen::MatrixXd H = term_hessian(*term, f.state(0.1, 0.4, seed));
            // Rounding can push a zero eigenvalue slightly below zero, so the slack grows with the
            // size of H.
            EXPECT_GE(min_eigenvalue(H), -1e-9 * H.norm());
        }
    }
}

TEST(BacBendingTerm, RestAndRigidMotionsCarryNoEnergy) {
    for (bool curved : {false, true}) {
        Fixture f(curved);
        auto term = f.term(true);
        const Eigen::VectorXd rest = f.state(0.0, 0.0);
        // The exact value is zero, which leaves no scale for a relative test, hence the absolute
        // limits.
        EXPECT_NEAR(term->energy(rest), 0.0, 1e-18);
        EXPECT_LT(term_gradient(*term, rest).norm(), 1e-12);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(1.1, Eigen::Vector3d(-1, 2, 0.5).normalized()).toRotationMatrix();
        RowMatX3d x = f.host.rest_positions;
        for (Eigen::Index v = 0; v < x.rows(); ++v)
            x.row(v) = (R * x.row(v).transpose() + Eigen::Vector3d(4, 5, 6)).transpose();
        // The director values stay zero: they are angles relative to the sheet, so a rigid motion
        // does not change them.
        const Eigen::VectorXd moved = pack_state(kOffset, x, Eigen::VectorXd::Zero(f.host.director_count()));
        // Bending the sheet costs energy; moving it rigidly does not.
        const Eigen::VectorXd bent = f.state(0.05, 0.0);
        // The bent state supplies the scale for the moved one, whose energy and gradient are zero
        // only up to rounding.
        const double e_bent = term->energy(bent);
        EXPECT_GT(e_bent, 0.0);
        EXPECT_LT(term->energy(moved), 1e-12 * e_bent);
        EXPECT_LT(term_gradient(*term, moved).norm(), 1e-7 * term_gradient(*term, bent).norm());
    }
}

TEST(BacBendingTerm, HessianSlotsAndAccumulatorErrors) {
    Fixture f(true);
    auto term = f.term(true);
    // One stencil joins six vertices and three directors. That gives 6 * 6 = 36 blocks between
    // vertices, 6 * 3 = 18 couplings each way and 3 * 3 = 9 director entries.
    const std::int64_t S = f.host.bac->stencils.rows();
    EXPECT_EQ(term->name(), "shell_bac_bending");
    // The estimate counts the 3x3 blocks alone, not the couplings or the director entries.
    EXPECT_EQ(term->hessian_nnz_estimate(), 36 * S);
    EXPECT_EQ(term->capability_flag(), 0);
    RecordingAssembler a;
    term->hessian(f.state(0.02, 0.1), a);
    EXPECT_EQ(a.acc3.count, 36 * S);
    EXPECT_EQ(a.acc31.count, 18 * S);
    EXPECT_EQ(a.acc13.count, 18 * S);
    EXPECT_EQ(a.acc1.count, 9 * S);
    // Entries 0 to 5 of a stencil row are vertex indices, 6 to 8 director indices. Stencil 1 is
    // used so that the slot base of a stencil is tested too.
    const auto row = f.host.bac->stencils.row(1);
    // Slots run as 36 * stencil + 6 * i + j: slot 52 is stencil 1, vertex 2 against vertex 4.
    EXPECT_EQ(a.acc3.blocks[36 + 6 * 2 + 4].row, kOffset / 3 + row[2]);
    EXPECT_EQ(a.acc3.blocks[36 + 6 * 2 + 4].col, kOffset / 3 + row[4]);
    const auto& first_coupling = a.acc31.blocks[18];
    EXPECT_EQ(first_coupling.row, kOffset / 3 + row[0]);
    EXPECT_EQ(first_coupling.col, f.alpha_offset + row[6]);
    // Here the director is the outer index: 18 + 6 * 2 + 5 = 35 is the last slot of stencil 1.
    const auto& mirrored = a.acc13.blocks[18 + 6 * 2 + 5];  // last director, last vertex
    EXPECT_EQ(mirrored.row, f.alpha_offset + row[8]);
    EXPECT_EQ(mirrored.col, kOffset / 3 + row[5]);
    const auto& last_scalar = a.acc1.blocks[9 + 8];
    EXPECT_EQ(last_scalar.row, f.alpha_offset + row[8]);
    EXPECT_EQ(last_scalar.col, f.alpha_offset + row[8]);

    for (bool with3 : {false, true}) {
        // Exactly one kind of accumulator is offered in each pass, and the message has to name the
        // other.
        RecordingAssembler partial(with3, !with3);
        try {
            term->hessian(f.state(0, 0), partial);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("EnergyTerm 'shell_bac_bending' wants a BlockSize=") +
                                                 (with3 ? "1" : "3") +
                                                 " accumulator but the active Assembler doesn't expose one");
        }
        // The term must check for both accumulators before it reserves slots, so a failed call
        // leaves the 3x3 one empty.
        EXPECT_EQ(partial.acc3.count, 0);
    }
}

TEST(BacBendingTerm, SingleTriangleAcrossEntriesStayZero) {
    World world = make_shell_world();
    RowMatXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    RowMatX3i F(1, 3);
    F << 0, 1, 2;
    add_shell(world, V, F, ShellConfig{});
    const ShellHost host = extract_shell_host(world.registry);
    // With 3 vertices from offset 0, the director angles start at 9 and the state has 12 entries.
    auto term = make_shell_bac_bending_term(false, *host.bac, 0, 9);
    Eigen::VectorXd x(12);
    x << 0, 0, 0.1, 1, 0, 0, 0, 1.2, -0.1, 0.2, -0.3, 0.1;
    const Eigen::VectorXd g = term_gradient(*term, x);
    EXPECT_LT(relative_error(g, fd_gradient(*term, x, 1e-7)), 1e-6);
    RecordingAssembler a;
    term->hessian(x, a);
    // All three edges are on the boundary, so local vertices 3 to 5 do not exist. Their block rows
    // must hold exact zeros, whatever the column.
    for (int i = 3; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            for (double v : a.acc3.blocks[std::size_t(6 * i + j)].values) EXPECT_EQ(v, 0.0);
}

TEST(BacBendingTerm, StepBoundKeepsHalfAnglesAwayFromThePole) {
    Fixture f(false);
    auto term = f.term(true);
    // Pins the type the factory builds; the calls below go through the base interface.
    auto* outer = dynamic_cast<ShellBacBendingTerm*>(term.get());
    ASSERT_NE(outer, nullptr);
    const Eigen::VectorXd x = f.state(0.0, 0.0);
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(x.size());
    // A feasible end point leaves the step alone.
    dx.tail(f.host.director_count()).setConstant(0.5);
    // On the flat sheet the dihedral angles are zero, so the half angles end at 0.5 in size, well
    // below 0.99 pi/2 = 1.5551, and the full step comes back unchanged.
    EXPECT_EQ(term->max_step(x, dx, 1.0), 1.0);
    // Turning one director by 3 rad crosses 0.99 pi/2 at t = 0.5183627878...
    dx.setZero();
    dx[f.alpha_offset + 2] = 3.0;
    const double t = term->max_step(x, dx, 1.0);
    EXPECT_NEAR(t, 1.5550883635269477 / 3.0, 1e-11);
    // The result may fall short of the crossing by a hair but must never pass it, or the accepted
    // point would be outside the bound.
    EXPECT_LE(t, 1.5550883635269477 / 3.0);
    // A state already beyond the bound admits no step.
    Eigen::VectorXd bad = x;
    // 1.56 lies between the bound 1.5551 and the pole at 1.5708: the tangent is still finite, but
    // the state is already infeasible.
    bad[f.alpha_offset] = 1.56;
    EXPECT_EQ(term->max_step(bad, dx, 1.0), 0.0);
    // Folding the sheet: every accepted point of the path stays feasible.
    std::srand(5);
    Eigen::VectorXd fold = Eigen::VectorXd::Random(x.size()) * 3.0;
    fold.head(kOffset).setZero();
    const double tf = term->max_step(x, fold, 1.0);
    EXPECT_GT(tf, 0.0);
    EXPECT_LT(tf, 1.0);
    // A second term on the same data and offsets answers the feasibility question directly. The
    // two checks place the bound between tf and tf + 2e-12, so the step is neither too long nor
    // needlessly short.
    ShellBacStencilTerm inner(true, *f.host.bac, kOffset, f.alpha_offset);
    EXPECT_TRUE(inner.step_feasible(x, fold, tf));
    EXPECT_FALSE(inner.step_feasible(x, fold, tf + 2e-12));
}

TEST(BacBendingTerm, SameResultOnOneAndEightThreads) {
    // n = 10 gives 200 triangles, so there is more than a handful of stencils to share out among
    // threads.
    Fixture f(true, 10);
    auto term = f.term(true);
    const Eigen::VectorXd x = f.state(0.01, 0.1, 9);
    expect_thread_independent(*term, x);
}

}  // namespace
}  // namespace quoril::shells
